// Vidaradevo Zarozadiz, the minefield: the board and its rules (pure logic,
// no input, output, clock or database) and the game callers play.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

struct Session;

// ---- The board ----------------------------------------------------------------

// Squares are numbered row by row: column x of row y is x + y * width.
struct MinesBoard {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t shaft_count = 0;
  std::vector<uint8_t> shafts;
  std::vector<uint8_t> opened;
  std::vector<uint8_t> flagged;
  std::vector<uint8_t> counts;  // shafts among the neighbours, for every square
  bool placed = false;
  std::optional<uint64_t> lost_at;  // the shaft that was opened
  bool operator==(const MinesBoard&) const = default;
};

struct MinesOpenResult {
  enum class Kind : uint8_t { Nothing, Opened, Shaft };
  Kind kind = Kind::Nothing;
  uint64_t value = 0;  // squares opened, or the shaft's square
  bool operator==(const MinesOpenResult&) const = default;
  static MinesOpenResult nothing() { return {}; }
  static MinesOpenResult opened_n(uint64_t n) { return {Kind::Opened, n}; }
  static MinesOpenResult shaft(uint64_t at) { return {Kind::Shaft, at}; }
};

// The one generator of both games (SplitMix64): a seed always gives the same
// board or field.
uint64_t splitmix64_next(uint64_t& state);

// At most width * height - 1 shafts.
MinesBoard mines_board_new(uint64_t width, uint64_t height, uint64_t shafts);
// North-west, north, north-east, west, east, south-west, south, south-east;
// those off the grid left out.
std::vector<uint64_t> mines_neighbours(uint64_t width, uint64_t height, uint64_t index);
// Places the shafts from the generator, keeping `first` (and its neighbours
// when there is room) clear, and fills in the counts.
void mines_place_shafts(MinesBoard& b, uint64_t& state, std::optional<uint64_t> first);
// The board of the day key (YYYYMMDD), the same for everyone, opened at its
// clearest square nearest the centre.
MinesBoard mines_daily_board(int64_t day);
MinesOpenResult mines_open(MinesBoard& b, uint64_t index);
// Opens the neighbours of an open number whose flags match its count.
MinesOpenResult mines_chord(MinesBoard& b, uint64_t index);
// False (and no change) on an open square.
bool mines_toggle_flag(MinesBoard& b, uint64_t index);
void mines_flag_all_shafts(MinesBoard& b);
bool mines_is_won(const MinesBoard& b);
uint64_t mines_flags_placed(const MinesBoard& b);
// "C12": row letter from A, column number from 1.
std::optional<uint64_t> mines_parse_square(const MinesBoard& b, std::string_view text);
// The colour code and character that draw one square.
std::pair<std::string, char32_t> mines_square_glyph(const MinesBoard& b, uint64_t index,
                                                    bool reveal, bool line_mode);

// ---- The game -----------------------------------------------------------------

struct MinesGame {
  MinesBoard board;
  std::optional<int64_t> claim_day;  // a scored daily try, taken at the first opening
  std::string title;
  std::optional<std::string> board_key;  // the score table a win goes into
};

// How a play ended. `claim_refused`: the daily try had been used meanwhile
// (on another node), so the play is not scored.
struct MinesPlayEnd {
  enum class Kind : uint8_t { LeftOrLost, Won };
  Kind kind = Kind::LeftOrLost;
  int64_t ms = 0;
  bool claim_refused = false;
};

// The built-in door "minefield".
boost::asio::awaitable<void> mines_entry(Session& s);
// The main menu loop; returns when the caller chooses Q.
boost::asio::awaitable<void> play_mines(Session& s);
boost::asio::awaitable<void> mines_show_scores(Session& s, std::string title, std::string board_key,
                                               std::optional<int64_t> new_score);
// The two ways of playing one board (on a copy of the game).
boost::asio::awaitable<MinesPlayEnd> mines_play_screen(Session& s, MinesGame game);
boost::asio::awaitable<MinesPlayEnd> mines_play_lines(Session& s, MinesGame game);
// The plain-text board of the line mode.
std::string mines_board_text(const MinesGame& g, int64_t elapsed_ms, bool reveal);

}  // namespace kestrove
