/*
 * Gives the games a key wait that watches for idle callers, text helpers for score tables, random
 * seeds, and a holder that quiets the terminal during play. A game calls the wait in a loop with
 * its own idle_ref, which moves only when a key arrives, so many short waits add up to one idle
 * time. HeldTerminal takes the pending messages and paging setting when made, and restore gives
 * them back.
 */
#include "games/mod.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "session/session.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {


}  // namespace

awaitable<std::optional<Key>> game_wait_key(Session& s, TimerSource::time_point& idle_ref,
                                            uint64_t wait_ms) {
  // Tested once for each call, so short waits make a put-off take effect sooner.
  if (s.put_off && s.put_off->load()) throw Error::disconnected("put off by the sysop");
  Term& t = s.term;
  const uint32_t ms = wait_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait_ms);
  std::optional<Key> k = co_await term_get_key_timeout(t, ms);
  const auto now = t.waits().now();
  if (k) {
    idle_ref = now;
    co_return k;
  }
  const auto idle = now > idle_ref ? now - idle_ref : TimerSource::time_point::duration::zero();
  if (idle >= t.idle_hangup) {
    const std::string goodbye = fmt::format("\r\n{}No key pressed for a while. Goodbye.{}\r\n",
                                            term_style(t, Style::Refusal), term_style(t, Style::Plain));
    co_await term_print(t, goodbye);
    // Sent before the throw, so the goodbye goes out ahead of the hang-up.
    co_await term_flush(t);
    t.hung_up = true;
    throw Error::idle();
  }
  co_return std::nullopt;
}

// Tenths are cut, not rounded: 65480 gives 1:05.4 and 9870 gives 9.8s.
std::string format_ms(int64_t ms) {
  if (ms >= 60000)
    return fmt::format("{}:{:02}.{}", ms / 60000, (ms / 1000) % 60, (ms / 100) % 10);
  return fmt::format("{}.{}s", ms / 1000, (ms / 100) % 10);
}

std::string score_date(int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%d %b %y", &tm);
  return std::string(buf, n);
}

// Counts characters rather than bytes, so accented names still line up.
std::string fit_left(std::string_view text, uint16_t n) {
  size_t pos = 0;
  size_t taken = 0;
  while (pos < text.size() && taken < n) {
    utf8_next(text, pos);
    ++taken;
  }
  std::string out(text.substr(0, pos));
  out.append(n - taken, ' ');
  return out;
}

int64_t now_millis() { return now_unix_ms(); }

uint64_t game_random_u64() {
  uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
    throw Error("the secure random source failed");
  return r;
}

HeldTerminal::HeldTerminal(Term& term) : t(term), messages(std::move(term.messages)), paging(term.paging) {
  t.messages.reset();
  t.paging = false;
}

void HeldTerminal::restore() {
  t.paging = paging;
  t.messages = std::move(messages);
  messages.reset();
  t.lines = 0;
}

}  // namespace kestrove
