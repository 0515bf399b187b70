// What the two built-in games share: the key wait of their play loops (the
// sysop's end of the call and the idle hang-up around one short timed read),
// stop-watch and score-table texts, and the current time in milliseconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timer.hpp"
#include "term/term.hpp"

namespace kestrove {

struct Session;

// One timed key read of a game loop. Ends with "put off by the sysop" when
// the sysop has ended the call (checked first, even with a key waiting),
// with the terminal's errors, or with "idle" once no key has come for the
// terminal's idle hang-up time since `idle_ref`, which every key moves.
boost::asio::awaitable<std::optional<Key>> game_wait_key(Session& s,
                                                         TimerSource::time_point& idle_ref,
                                                         uint64_t wait_ms);

// 42750 gives "42.7s", 65300 gives "1:05.3"; tenths are cut, not rounded.
std::string format_ms(int64_t ms);
// The local date of a Unix time as "05 Mar 25"; empty when it has none.
std::string score_date(int64_t unix_secs);
// The first n characters of the text, padded with spaces to n.
std::string fit_left(std::string_view text, uint16_t n);
// The current UTC time in Unix milliseconds.
int64_t now_millis();
// A number from the system's secure random source.
uint64_t game_random_u64();

// Holds the caller's node messages and paging back for the length of a
// game, so nothing prints over its screen; restore() puts them back.
struct HeldTerminal {
  explicit HeldTerminal(Term& t);
  void restore();
  Term& t;
  std::optional<Receiver<std::string>> messages;
  bool paging;
};

}  // namespace kestrove
