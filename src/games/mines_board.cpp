// The minefield's board rules. Pure logic: the same seed and moves always
// give the same board, and the daily board depends on its day key alone.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "games/mines.hpp"

namespace kestrove {

// Steps the caller's state by a fixed odd constant and returns a mixed copy of it. The state
// changes in place, so a run of calls on one variable gives a repeatable sequence; unsigned
// overflow simply wraps.
uint64_t splitmix64_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Makes an empty grid whose four arrays share one index, x + y * width. No shafts are laid here:
// mines_place_shafts does that later, once the first square is known.
MinesBoard mines_board_new(uint64_t width, uint64_t height, uint64_t shafts) {
  MinesBoard b;
  b.width = width;
  b.height = height;
  const uint64_t n = width * height;
  // At least one square stays free of shafts, so 100 shafts asked of a 9 x 9 board become 80. The
  // zero case keeps n - 1 from wrapping round to a huge number.
  b.shaft_count = std::min(shafts, n == 0 ? 0 : n - 1);
  b.shafts.assign(n, 0);
  b.opened.assign(n, 0);
  b.flagged.assign(n, 0);
  b.counts.assign(n, 0);
  return b;
}

// Gives the squares touching this one: eight inside the board, fewer at an edge. On a board 9
// wide, index 0 gives 1, 9 and 10. The width must not be zero, as it divides the index.
std::vector<uint64_t> mines_neighbours(uint64_t width, uint64_t height, uint64_t index) {
  std::vector<uint64_t> out;
  out.reserve(8);
  // Signed, so that a step left from column 0 gives -1 and fails the range test instead of
  // wrapping.
  const int64_t x = static_cast<int64_t>(index % width);
  const int64_t y = static_cast<int64_t>(index / width);
  for (int64_t dy = -1; dy <= 1; ++dy)
    for (int64_t dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int64_t nx = x + dx;
      const int64_t ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= static_cast<int64_t>(width) ||
          ny >= static_cast<int64_t>(height))
        continue;
      out.push_back(static_cast<uint64_t>(nx) + static_cast<uint64_t>(ny) * width);
    }
  return out;
}

// Lists the squares that may hold a shaft, picks from them by a partial shuffle, then works out
// every square's number. The state moves on by one step for each shaft placed.
void mines_place_shafts(MinesBoard& b, uint64_t& state, std::optional<uint64_t> first) {
  const uint64_t n = b.width * b.height;
  std::vector<uint8_t> keep(n, 0);
  if (first) {
    keep[*first] = 1;
    // Nine is the first square and its eight neighbours. With room to spare they all stay clear,
    // so the first opening has count 0 and spreads; on a tighter board only the square itself is
    // kept.
    if (n >= b.shaft_count + 9)
      for (uint64_t nb : mines_neighbours(b.width, b.height, *first)) keep[nb] = 1;
  }
  std::vector<uint64_t> free;
  free.reserve(n);
  for (uint64_t i = 0; i < n; ++i)
    if (!keep[i]) free.push_back(i);
  const uint64_t len = free.size();
  const uint64_t k = std::min(b.shaft_count, len);
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t r = splitmix64_next(state);
    // Picks from the part of the list not yet used, so no square is chosen twice. As i < k <= len,
    // the divisor is at least 1.
    const uint64_t j = i + r % (len - i);
    std::swap(free[i], free[j]);
    b.shafts[free[i]] = 1;
  }
  // Stores the number really placed, because mines_is_won subtracts it from the size of the board.
  b.shaft_count = k;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t c = 0;
    for (uint64_t nb : mines_neighbours(b.width, b.height, i)) c += b.shafts[nb];
    b.counts[i] = c;
  }
  b.placed = true;
}

MinesBoard mines_daily_board(int64_t day) {
  MinesBoard b = mines_board_new(16, 16, 40);
  uint64_t state = static_cast<uint64_t>(day) ^ 0x601DF1E1D0000000ull;
  mines_place_shafts(b, state, std::nullopt);
  // Looks for the safe square with the lowest number and, among equals, the one nearest the
  // middle. The strict comparisons leave a full tie with the lower index, so the choice is the
  // same everywhere.
  std::optional<uint64_t> best;
  double best_dist = 0;
  for (uint64_t i = 0; i < b.width * b.height; ++i) {
    if (b.shafts[i]) continue;
    // Measures from the middle of the square to the middle of the board: columns 7 and 8 give -0.5
    // and 0.5, equally near.
    const double dx = static_cast<double>(i % b.width) + 0.5 - 8.0;
    const double dy = static_cast<double>(i / b.width) + 0.5 - 8.0;
    const double sx = dx * dx;
    const double sy = dy * dy;
    const double dist = sx + sy;
    if (!best || b.counts[i] < b.counts[*best] ||
        (b.counts[i] == b.counts[*best] && dist < best_dist)) {
      best = i;
      best_dist = dist;
    }
  }
  if (best) mines_open(b, *best);
  return b;
}

// Opens one square and, where no shaft touches it, the whole clear patch around it. An opened or
// flagged square, or a lost board, is left as it was.
MinesOpenResult mines_open(MinesBoard& b, uint64_t index) {
  if (b.opened[index] || b.flagged[index] || b.lost_at) return MinesOpenResult::nothing();
  if (b.shafts[index]) {
    b.opened[index] = 1;
    b.lost_at = index;
    return MinesOpenResult::shaft(index);
  }
  // An explicit stack: the largest board would recurse 480 deep.
  std::vector<uint64_t> stack{index};
  uint64_t opened = 0;
  while (!stack.empty()) {
    const uint64_t p = stack.back();
    stack.pop_back();
    // Several neighbours may stack the same square before it is popped, so it is tested again here
    // to be counted once. Flagged squares stay shut when a patch spreads.
    if (b.opened[p] || b.flagged[p] || b.shafts[p]) continue;
    b.opened[p] = 1;
    ++opened;
    // Only squares with count 0 spread further; the numbered rim of a patch is opened but not
    // passed.
    if (b.counts[p] == 0)
      for (uint64_t nb : mines_neighbours(b.width, b.height, p))
        if (!b.opened[nb]) stack.push_back(nb);
  }
  return MinesOpenResult::opened_n(opened);
}

// Opens around a number once exactly that many neighbours are flagged. The flags are only counted,
// not checked, so a misplaced one can lose the game.
MinesOpenResult mines_chord(MinesBoard& b, uint64_t index) {
  if (!b.opened[index] || b.counts[index] == 0 || b.lost_at) return MinesOpenResult::nothing();
  const std::vector<uint64_t> around = mines_neighbours(b.width, b.height, index);
  uint64_t flags = 0;
  for (uint64_t nb : around) flags += b.flagged[nb];
  if (flags != b.counts[index]) return MinesOpenResult::nothing();
  uint64_t total = 0;
  std::optional<uint64_t> shaft;
  for (uint64_t nb : around) {
    const MinesOpenResult r = mines_open(b, nb);
    if (r.kind == MinesOpenResult::Kind::Opened) total += r.value;
    if (r.kind == MinesOpenResult::Kind::Shaft) {
      // Every unflagged neighbour is opened, the shafts among them too.
      shaft = r.value;
      // mines_open refuses every square while lost_at is set, so it is cleared to let the
      // remaining neighbours open. It is set again after the loop, to the last shaft found.
      b.lost_at.reset();
    }
  }
  if (shaft) {
    b.lost_at = shaft;
    return MinesOpenResult::shaft(*shaft);
  }
  if (total > 0) return MinesOpenResult::opened_n(total);
  return MinesOpenResult::nothing();
}

bool mines_toggle_flag(MinesBoard& b, uint64_t index) {
  if (b.opened[index]) return false;
  b.flagged[index] = b.flagged[index] ? 0 : 1;
  return true;
}

void mines_flag_all_shafts(MinesBoard& b) { b.flagged = b.shafts; }

// Flags play no part in winning: a 9 x 9 board with 10 shafts is won at 71 opened squares. A lost
// board is ruled out first, since its opened shaft would be counted as well.
bool mines_is_won(const MinesBoard& b) {
  if (b.lost_at || !b.placed) return false;
  const uint64_t open = static_cast<uint64_t>(std::count(b.opened.begin(), b.opened.end(), 1));
  return open == b.width * b.height - b.shaft_count;
}

uint64_t mines_flags_placed(const MinesBoard& b) {
  return static_cast<uint64_t>(std::count(b.flagged.begin(), b.flagged.end(), 1));
}

namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reads a row letter and a column counted from 1, in either case and with spaces allowed between
// them. On a board 16 wide, "C12" is row 2, so 2 * 16 + 12 - 1 = 43.
std::optional<uint64_t> mines_parse_square(const MinesBoard& b, std::string_view text) {
  text = trim_ws(text);
  if (text.empty()) return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(text.front());
  if (!std::isalpha(c) || c >= 0x80) return std::nullopt;
  const uint64_t row = static_cast<uint64_t>(std::toupper(c) - 'A');
  std::string_view rest = trim_ws(text.substr(1));
  // std::from_chars takes no plus sign, so one is skipped by hand.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char d : rest)
    if (d < '0' || d > '9') return std::nullopt;
  uint64_t number = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // A number too large for 64 bits ends here as an error rather than as a wrapped column.
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return std::nullopt;
  if (row >= b.height || number == 0 || number > b.width) return std::nullopt;
  return row * b.width + number - 1;
}

// The order of the tests matters: the shaft that ended the game comes before other shafts, and a
// flag that gets past the shaft tests on a revealed board must be a wrong one, drawn as X.
std::pair<std::string, char32_t> mines_square_glyph(const MinesBoard& b, uint64_t index,
                                                    bool reveal, bool line_mode) {
  const bool shaft = b.shafts[index] != 0;
  const bool flag = b.flagged[index] != 0;
  if (reveal && shaft && b.lost_at == index) return {"\001h\001y\0011", U'*'};
  if (reveal && shaft && flag) return {"\001h\001g", U'F'};
  if (reveal && shaft) return {"\001h\001r", U'*'};
  if (reveal && flag) return {"\001h\001m", U'X'};
  if (!reveal && flag) return {"\001h\001r", U'F'};
  if (b.opened[index]) {
    static const char* const kColours[9] = {"\001n\001w", "\001h\001b", "\001n\001g",
                                            "\001h\001r", "\001n\001b", "\001n\001r",
                                            "\001n\001c", "\001n\001m", "\001h\001w"};
    const uint8_t c = std::min<uint8_t>(b.counts[index], 8);
    return {kColours[c], c == 0 ? U' ' : char32_t(U'0' + c)};
  }
  return {"\001n\001w", line_mode ? U'.' : U'\u2592'};
}

}  // namespace kestrove
