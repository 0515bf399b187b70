// Keys from the bytes the caller sends: the wait for the next byte with its
// idle warning, time limit and node messages, then Enter, control keys,
// escape sequences, CP437 and UTF-8 characters.
#include "term/term.hpp"
#include "term/term_internal.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/charset.hpp"
#include "term/notices.hpp"
#include "term/styled.hpp"
#include "term/textfold.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

using namespace term_detail;

namespace {

constexpr uint32_t kEscByteMs = 80;
constexpr uint32_t kUtf8ByteMs = 200;
constexpr size_t kEscCollectMax = 8;

constexpr std::string_view kTimeUp = "Your time is up for today. Goodbye.";
constexpr std::string_view kIdleWarning = "Are you still there? Press a key.";
constexpr std::string_view kIdleGoodbye = "No key pressed for a while. Goodbye.";

// Says goodbye; the caller then ends the call with "out of time".
awaitable<void> say_time_is_up(Term& t) {
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kTimeUp));
  co_await term_flush(t);
}

bool deadline_passed(const Term& t) { return t.deadline && t.waits().now() >= *t.deadline; }

// Shows every node message already waiting, in normal colour.
awaitable<void> show_messages(Term& t) {
  if (!t.messages) co_return;
  while (auto received = t.messages->try_receive()) {
    // A request withdrawn while it waited here is no longer news.
    std::optional<std::string> m = notice_shown(std::move(*received));
    if (!m) continue;
    // Shown inside a key wait: a page pause here would take the key the
    // caller types for the prompt being waited on.
    const bool saved_paging = t.paging;
    t.paging = false;
    struct Restore {
      Term& t;
      bool paging;
      ~Restore() { t.paging = paging; }
    } restore{t, saved_paging};
    CellAttr saved = t.attr;
    std::string text;
    text.reserve(m->size() + 8);
    text += "\r\n";
    text += term_styled_line(t, Style::Plain, *m);
    // A sender's long alias must not break a word at the screen's edge.
    co_await term_print(t, fold_words(text, t.cols));
    t.attr = saved;
  }
}

// The next byte for a key: from `input`, else waiting for it. The wait ends
// only for a byte, a node message, or the next deadline that matters (the
// idle warning or hang-up, the end of the caller's time): an idle caller
// costs nothing in between.
awaitable<uint8_t> next_key_byte(Term& t) {
  if (!t.input.empty()) co_return pop_input(t);
  const auto idle_start = t.waits().now();
  bool warned = false;
  // A sysop's hang-up comes with a message, its flag set just before or
  // just after it: after a message the flag is looked at once more a little
  // later, in case it came second.
  std::optional<TimerSource::time_point> recheck;
  auto next_check = idle_start + t.periodic_check_every;
  bool watch_messages = t.messages && *t.messages;
  for (;;) {
    if (t.periodic_check && t.waits().now() >= next_check) {
      co_await t.periodic_check();
      next_check = t.waits().now() + t.periodic_check_every;
    }
    if (deadline_passed(t)) {
      co_await say_time_is_up(t);
      hang_up(t, Error::out_of_time());
    }
    co_await show_messages(t);
    if (t.put_off && t.put_off->load()) {
      co_await show_messages(t);
      co_await term_flush(t);
      hang_up(t, Error::disconnected("put off by the sysop"));
    }
    // Showing a message looks for a Ctrl-C, which takes in what the caller
    // typed meanwhile: that is the key.
    if (!t.input.empty()) co_return pop_input(t);
    auto until = idle_start + t.idle_hangup;
    if (!warned) until = std::min(until, idle_start + t.idle_warn);
    if (t.deadline) until = std::min(until, *t.deadline);
    if (recheck) until = std::min(until, *recheck);
    if (t.periodic_check) until = std::min(until, next_check);
    recheck.reset();
    Woke why = co_await wait_for_input(t, until, watch_messages);
    if (why == Woke::Input) co_return pop_input(t);
    if (why == Woke::NoMessages) {
      watch_messages = false;  // every sender is gone
      continue;
    }
    if (why == Woke::Message) {
      recheck = t.waits().now() + 1s;
      continue;
    }
    auto idle = t.waits().now() - idle_start;
    if (!warned && idle >= t.idle_warn) {
      warned = true;
      t.output.push_back('\a');
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice, kIdleWarning));
    }
    if (idle >= t.idle_hangup) {
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kIdleGoodbye));
      co_await term_flush(t);
      hang_up(t, Error::idle());
    }
  }
}

std::optional<Key> match_sequence(std::string_view s) {
  struct Row {
    std::string_view seq;
    KeyKind kind;
  };
  static constexpr Row table[] = {
      {"A", KeyKind::Up},        {"B", KeyKind::Down},       {"C", KeyKind::Right},
      {"D", KeyKind::Left},      {"H", KeyKind::Home},       {"F", KeyKind::End},
      {"K", KeyKind::End},       {"V", KeyKind::PgUp},       {"U", KeyKind::PgDn},
      {"@", KeyKind::Insert},    {"c", KeyKind::CtrlRight},  {"d", KeyKind::CtrlLeft},
      {"1~", KeyKind::Home},     {"7~", KeyKind::Home},      {"2~", KeyKind::Insert},
      {"3~", KeyKind::Delete},   {"4~", KeyKind::End},       {"8~", KeyKind::End},
      {"5~", KeyKind::PgUp},     {"6~", KeyKind::PgDn},      {"5C", KeyKind::CtrlRight},
      {"1;5C", KeyKind::CtrlRight}, {"5D", KeyKind::CtrlLeft}, {"1;5D", KeyKind::CtrlLeft},
  };
  for (const auto& r : table)
    if (r.seq == s) return Key::of(r.kind);
  return std::nullopt;
}

// The rest of an escape sequence after ESC; none when the sequence was
// dropped (unknown, or a cursor position report that set the size).
awaitable<std::optional<Key>> decode_escape(Term& t) {
  auto next = co_await term_read_byte_within(t, kEscByteMs);
  if (!next) co_return Key::of(KeyKind::Esc);
  if (*next != '[' && *next != 'O') {
    t.input.push_front(*next);
    co_return Key::of(KeyKind::Esc);
  }
  std::string seq;
  for (;;) {
    auto b = co_await term_read_byte_within(t, kEscByteMs);
    if (!b) break;
    seq.push_back(char(*b));
    if (*b >= 64 && *b <= 126) break;
    if (seq.size() > kEscCollectMax) break;
  }
  if (auto k = match_sequence(seq)) co_return k;
  if (!seq.empty() && seq.back() == 'R') {
    if (auto rc = parse_row_col(std::string_view(seq).substr(0, seq.size() - 1))) {
      t.rows = clamp_rows(std::max<uint16_t>(rc->first, 5));
      t.cols = clamp_cols(std::max<uint16_t>(rc->second, 20));
    }
  }
  co_return std::nullopt;
}

// The further bytes of a UTF-8 character. A byte that cannot begin one is
// dropped alone, and a byte that cannot continue one ends the attempt and is
// read again as the next key, so a stray byte never swallows a real key.
awaitable<std::optional<char32_t>> decode_utf8(Term& t, uint8_t lead) {
  int len = utf8_sequence_length(lead);
  if (len <= 1) co_return std::nullopt;
  std::string s(1, char(lead));
  for (int k = 1; k < len; ++k) {
    auto b = co_await term_read_byte_within(t, kUtf8ByteMs);
    if (!b) co_return std::nullopt;
    if ((*b & 0xC0) != 0x80) {
      t.input.push_front(*b);
      co_return std::nullopt;
    }
    s.push_back(char(*b));
  }
  if (!utf8_valid(s)) co_return std::nullopt;
  size_t pos = 0;
  co_return utf8_next(s, pos);
}

}  // namespace

awaitable<std::optional<uint8_t>> term_read_byte_within(Term& t, uint32_t ms) {
  if (!t.input.empty()) co_return pop_input(t);
  co_await term_wait_input(t, std::chrono::milliseconds(ms));
  if (!t.input.empty()) co_return pop_input(t);
  co_return std::nullopt;
}

namespace {

// The first key wait after a choice (Term::enter_after_choice): an Enter
// that came before it, with the LF or NUL of its line end, is the
// choice's. What has come already is read in without waiting; an Enter
// that comes once the wait has begun is an answer to what is on screen.
awaitable<void> pass_over_choice_enter(Term& t) {
  if (!std::exchange(t.enter_after_choice, false)) co_return;
  if (t.input.empty()) co_await term_wait_input(t, std::chrono::milliseconds(0));
  if (t.input.empty() || (t.input.front() != 13 && t.input.front() != 10)) co_return;
  t.after_cr = t.input.front() == 13;
  t.input.pop_front();
  // Its LF or NUL too when it came with it, so that a wait with a time
  // limit does not go on to wait without one for the key after it.
  if (t.after_cr && !t.input.empty() && (t.input.front() == 10 || t.input.front() == 0)) {
    t.input.pop_front();
    t.after_cr = false;
  }
}

}  // namespace

awaitable<Key> term_get_key(Term& t) {
  co_await pass_over_choice_enter(t);
  for (;;) {
    term_apply_window_size(t);
    bool afresh = false;
    while (!afresh) {
      uint8_t b = co_await next_key_byte(t);
      t.lines = 0;
      if (t.after_cr) {
        t.after_cr = false;
        if (b == 0 || b == 10) continue;
      }
      if (b == 0 || (b >= 28 && b <= 31)) continue;
      if (b == 13) {
        t.after_cr = true;
        co_return Key::of(KeyKind::Enter);
      }
      if (b == 10) co_return Key::of(KeyKind::Enter);
      if (b == 8 || b == 127) co_return Key::of(KeyKind::Backspace);
      if (b == 9) co_return Key::of(KeyKind::Tab);
      if (b == 27) {
        if (auto k = co_await decode_escape(t)) co_return *k;
        afresh = true;
        continue;
      }
      if (b < 27) co_return Key::ctrl(char(b + 64));
      if (b < 127) co_return Key::character(b);
      if (!t.utf8) co_return Key::character(cp437_table[b]);
      if (auto c = co_await decode_utf8(t, b)) co_return Key::character(*c);
    }
  }
}

awaitable<std::optional<Key>> term_get_key_timeout(Term& t, uint32_t ms) {
  co_await pass_over_choice_enter(t);
  if (deadline_passed(t)) {
    co_await say_time_is_up(t);
    hang_up(t, Error::out_of_time());
  }
  if (t.input.empty()) {
    bool came = co_await term_wait_input(t, std::chrono::milliseconds(ms));
    if (!came) co_return std::nullopt;
  }
  Key k = co_await term_get_key(t);
  co_return k;
}

namespace {

// A key within `d` (none: no limit), or none; with `other`, also none once
// it holds.
awaitable<std::optional<Key>> key_within(Term& t, std::optional<std::chrono::milliseconds> d,
                                         const std::function<bool()>* other) {
  // (No co_await inside && or ||: g++ 12 miscompiles it.)
  co_await pass_over_choice_enter(t);
  if (t.input.empty()) {
    const auto until = d ? t.waits().now() + *d : TimerSource::time_point::max();
    Woke why = co_await wait_for_input(t, until, false, other);
    if (why != Woke::Input) co_return std::nullopt;
  }
  if (t.after_cr) {
    while (!t.input.empty() && (t.input.front() == 10 || t.input.front() == 0)) {
      t.input.pop_front();
      t.after_cr = false;
    }
    if (t.input.empty()) co_return std::nullopt;
  }
  Key k = co_await term_get_key(t);
  co_return k;
}

}  // namespace

awaitable<std::optional<Key>> term_get_key_within(Term& t, std::chrono::milliseconds d) {
  auto k = co_await key_within(t, d, nullptr);
  co_return k;
}

awaitable<std::optional<Key>> term_get_key_or(Term& t, std::optional<std::chrono::milliseconds> d,
                                              std::function<bool()> ready) {
  auto k = co_await key_within(t, d, &ready);
  co_return k;
}

awaitable<char32_t> term_get_key_from(Term& t, std::string_view allowed,
                                      std::optional<char32_t> enter_key) {
  for (;;) {
    Key k = co_await term_get_key(t);
    if (k.kind == KeyKind::Char) {
      char32_t c = upper_ascii_char(k.ch);
      bool in = c < 128 ? allowed.find(char(c)) != std::string_view::npos
                        : allowed.find(utf8_encode(c)) != std::string_view::npos;
      if (in) co_return c;
    } else if (k.kind == KeyKind::Enter) {
      if (enter_key) co_return *enter_key;
    } else if (k == Key::ctrl('C')) {
      if (allowed.find('Q') != std::string_view::npos) co_return U'Q';
    }
  }
}

}  // namespace kestrove
