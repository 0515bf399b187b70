// What the terminal's sources share: the bounds of the typed-ahead input and
// of the screen size, the hang-up, and the one wait for input (term_wait.cpp)
// that the key reads and the probe build on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "base/error.hpp"
#include "base/timer.hpp"
#include "term/term.hpp"

namespace kestrove::term_detail {

inline uint16_t clamp_cols(uint16_t c) { return std::min(c, kMaxTermCols); }
inline uint16_t clamp_rows(uint16_t r) { return std::min(r, kMaxTermRows); }

// Keeps typed-ahead input bounded; the newest bytes of a flood are dropped.
inline void trim_input(Term& t) {
  if (t.input.size() > kMaxInputBytes) t.input.resize(kMaxInputBytes);
}

inline uint8_t pop_input(Term& t) {
  uint8_t b = t.input.front();
  t.input.pop_front();
  return b;
}

[[noreturn]] inline void hang_up(Term& t, Error e) {
  t.hung_up = true;
  throw std::move(e);
}

inline char32_t upper_ascii_char(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Keeps the cause of a failed read of the caller's connection, which
// ends the call as a hang-up, in the debug log.
void log_read_failure(const std::exception& e);

// What ended a wait for input.
enum class Woke { Input, Time, Message, NoMessages, Other, Ended };

// Flushes, then takes what the caller sends into `input`, waiting until
// `until` and, with `messages`, until a node message is queued (or every
// sender is gone); with `other`, also until it holds (looked at first and
// after each call of a term_waker). The connection's end ends the call.
boost::asio::awaitable<Woke> wait_for_input(Term& t, TimerSource::time_point until, bool messages,
                                            const std::function<bool()>* other = nullptr);

}  // namespace kestrove::term_detail
