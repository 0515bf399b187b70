/*
 * Checks the rules of the mines board without any screen or database. Squares are numbered row by
 * row from 0, and a board keeps parallel vectors for shafts, counts, opened and flagged, which the
 * tests set directly to reach a wanted position. Placement is checked against its seed, then
 * opening, chording, flags and winning are run on small hand-made boards, and lastly square names
 * and glyphs are compared with tables.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "games/mines.hpp"

namespace kestrove {
namespace {

using Kind = MinesOpenResult::Kind;

// The vectors hold 0 or 1 per square, so the sum is the number of set squares. The int start value
// makes the adding happen in int, so it does not wrap at 255 as a byte would.
uint64_t count_set(const std::vector<uint8_t>& v) {
  return static_cast<uint64_t>(std::accumulate(v.begin(), v.end(), 0));
}

// A board with shafts exactly where asked, counts filled in.
MinesBoard board_with(uint64_t w, uint64_t h, std::vector<uint64_t> shafts) {
  // The shaft total is given at creation and must match the list. All shafts are set before the
  // counting loop, because each count reads the squares around it; marking the board placed stops
  // it from looking like one still waiting for its first opening.
  MinesBoard b = mines_board_new(w, h, shafts.size());
  for (uint64_t i : shafts) b.shafts[i] = 1;
  for (uint64_t i = 0; i < w * h; ++i) {
    uint8_t c = 0;
    for (uint64_t n : mines_neighbours(w, h, i)) c += b.shafts[n];
    b.counts[i] = c;
  }
  b.placed = true;
  return b;
}

TEST(MinesBoard, GeneratorIsSplitMix64) {
  uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);
  // The state is advanced in place, so the second draw below carries on from this value rather
  // than repeating the first.
  EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(splitmix64_next(state), 0x6E789E6AA1B965F4ull);
}

TEST(MinesBoard, NeighboursInReadingOrderAndClippedAtEdges) {
  // Square 40 is row 4, column 4 of a 9 x 9 board, so it has all eight neighbours. Corners 0 and
  // 80 have three each, with none wrapped round from the far side.
  EXPECT_EQ(mines_neighbours(9, 9, 40), (std::vector<uint64_t>{30, 31, 32, 39, 41, 48, 49, 50}));
  EXPECT_EQ(mines_neighbours(9, 9, 0), (std::vector<uint64_t>{1, 9, 10}));
  EXPECT_EQ(mines_neighbours(9, 9, 80), (std::vector<uint64_t>{70, 71, 79}));
  EXPECT_EQ(mines_neighbours(1, 1, 0), (std::vector<uint64_t>{}));
}

TEST(MinesBoard, PlacementKeepsTheFirstSquareClear) {
  struct Case {
    uint64_t w, h, shafts, first;
    bool block_clear;  // the 3 x 3 block around the first square too
  };
  const Case cases[] = {
      {9, 9, 10, 40, true},   {9, 9, 10, 0, true},   {16, 16, 40, 136, true},
      {30, 16, 99, 255, true}, {30, 16, 99, 479, true},
      {3, 3, 5, 4, false},  // 9 squares < 5 + 9: only the square itself
      {4, 4, 16, 5, false},  // as many as squares: n - 1, the first one kept
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1ull, 2ull, 0xdeadbeefull}) {
      MinesBoard b = mines_board_new(c.w, c.h, c.shafts);
      uint64_t state = seed;
      mines_place_shafts(b, state, c.first);
      // At most every square but the first can hold a shaft: 4 x 4 asked for 16 gets 15.
      const uint64_t want = std::min(c.shafts, c.w * c.h - 1);
      EXPECT_EQ(b.shaft_count, want);
      EXPECT_EQ(count_set(b.shafts), want);
      EXPECT_TRUE(b.placed);
      EXPECT_EQ(b.shafts[c.first], 0);
      if (c.block_clear) {
        // A count of 0 on the first square means that opening it starts a flood instead of showing
        // a lone number.
        EXPECT_EQ(b.counts[c.first], 0);
        for (uint64_t n : mines_neighbours(c.w, c.h, c.first)) EXPECT_EQ(b.shafts[n], 0);
      }
      // Exactly one draw per shaft.
      uint64_t replay = seed;
      // Drawing the same number of times from the same seed must end in the same state. An extra
      // draw, such as a retry after hitting a taken square, would show up here.
      for (uint64_t i = 0; i < b.shaft_count; ++i) splitmix64_next(replay);
      EXPECT_EQ(state, replay);
      for (uint64_t i = 0; i < c.w * c.h; ++i) {
        uint8_t n = 0;
        for (uint64_t nb : mines_neighbours(c.w, c.h, i)) n += b.shafts[nb];
        EXPECT_EQ(b.counts[i], n);
      }
    }
  }
  // Too little room, any first square: 3 x 3 with 5 shafts is crowded.
  MinesBoard b = mines_board_new(3, 3, 5);
  uint64_t st = 9;
  mines_place_shafts(b, st, 4);
  EXPECT_EQ(b.shaft_count, 5u);
}

TEST(MinesBoard, TheSameSeedGivesTheSameBoard) {
  MinesBoard a = mines_board_new(16, 16, 40);
  MinesBoard b = mines_board_new(16, 16, 40);
  // Placement advances the state it is given, so each board needs its own copy of the seed;
  // sharing one would give the second board later draws.
  uint64_t s1 = 77, s2 = 77;
  mines_place_shafts(a, s1, 17);
  mines_place_shafts(b, s2, 17);
  EXPECT_EQ(a, b);
}

TEST(MinesBoard, DailyBoardIsFixedByItsDay) {
  const MinesBoard b = mines_daily_board(20250101);
  EXPECT_EQ(b, mines_daily_board(20250101));
  EXPECT_NE(b.shafts, mines_daily_board(20250102).shafts);
  EXPECT_EQ(b.shaft_count, 40u);
  // G is row 6 and 11 is column index 10, so on a board 16 wide the square is 6 * 16 + 10 = 106.
  // It is already open with a count of 0, so the day's board starts with a flooded patch.
  EXPECT_EQ(mines_parse_square(b, "G11"), 106u);
  EXPECT_EQ(b.counts[106], 0);
  EXPECT_EQ(b.opened[106], 1);
  for (uint64_t i = 0; i < 256; ++i) {
    if (b.opened[i]) {
      EXPECT_EQ(b.shafts[i], 0);
    }
  }
  EXPECT_FALSE(b.lost_at);
}

TEST(MinesBoard, Opening) {
  // 4 x 3, shafts at 3 and 11 (the right column's ends); 7 lies behind
  // the numbers 2, 6 and 10, so no flood reaches it.
  //   0 1 2 [3]
  //   4 5 6  7
  //   8 9 10 [11]
  struct Case {
    std::string what;
    std::vector<uint64_t> flags;
    std::vector<uint64_t> pre_open;
    uint64_t at;
    MinesOpenResult want;
    uint64_t opened_after;
  };
  // From square 0 the flood opens the 12 squares less the two shafts and square 7, which makes 9.
  // A flag on 4 takes one more away, leaving 8, since the flood still gets round it through 1 and
  // 5.
  const Case cases[] = {
      {"flood from a 0 stops at numbers", {}, {}, 0, MinesOpenResult::opened_n(9), 9},
      {"a number opens alone", {}, {}, 2, MinesOpenResult::opened_n(1), 1},
      {"a flag stops the flood", {4}, {}, 0, MinesOpenResult::opened_n(8), 8},
      {"an open square", {}, {2}, 2, MinesOpenResult::nothing(), 1},
      {"a flagged square", {0}, {}, 0, MinesOpenResult::nothing(), 0},
      {"a shaft", {}, {}, 3, MinesOpenResult::shaft(3), 1},
  };
  for (const Case& c : cases) {
    MinesBoard b = board_with(4, 3, {3, 11});
    for (uint64_t f : c.flags) b.flagged[f] = 1;
    for (uint64_t o : c.pre_open) b.opened[o] = 1;
    EXPECT_EQ(mines_open(b, c.at), c.want) << c.what;
    EXPECT_EQ(count_set(b.opened), c.opened_after) << c.what;
  }
  // After a loss nothing opens.
  MinesBoard b = board_with(4, 3, {3, 11});
  mines_open(b, 3);
  EXPECT_EQ(b.lost_at, 3u);
  EXPECT_EQ(mines_open(b, 0), MinesOpenResult::nothing());
  EXPECT_FALSE(mines_is_won(b));
  // A flag taken off opens normally later.
  MinesBoard f = board_with(4, 3, {3, 11});
  f.flagged[4] = 1;
  mines_open(f, 0);
  EXPECT_EQ(f.opened[4], 0);
  EXPECT_TRUE(mines_toggle_flag(f, 4));
  EXPECT_EQ(mines_open(f, 4), MinesOpenResult::opened_n(1));
  EXPECT_FALSE(mines_is_won(f));
  // The flood opened 8 squares and the unflagged 4 made 9; square 7 is the tenth and last without
  // a shaft, so the win comes only now.
  EXPECT_EQ(mines_open(f, 7), MinesOpenResult::opened_n(1));  // behind the numbers
  EXPECT_TRUE(mines_is_won(f));
}

TEST(MinesBoard, Chording) {
  // 3 x 3, shafts at 0 and 2; square 1 counts 2, square 4 counts 2.
  struct Case {
    std::string what;
    std::vector<uint64_t> flags;
    uint64_t at;
    bool open_first;
    MinesOpenResult want;
    std::optional<uint64_t> lost;
  };
  // Square 4 touches all the others, so with two right flags the chord opens 8 - 2 = 6. The number
  // of flags must equal the count exactly; their positions are not checked, which is why two wrong
  // flags set off the shafts.
  const Case cases[] = {
      {"closed square", {}, 4, false, MinesOpenResult::nothing(), {}},
      {"too few flags", {0}, 4, true, MinesOpenResult::nothing(), {}},
      {"too many flags", {0, 2, 6}, 4, true, MinesOpenResult::nothing(), {}},
      {"flags match", {0, 2}, 4, true, MinesOpenResult::opened_n(6), {}},
      // Wrong flags on 6 and 8: both shafts open, the last one (2) is lost.
      {"wrong flags", {6, 8}, 4, true, MinesOpenResult::shaft(2), 2},
  };
  for (const Case& c : cases) {
    MinesBoard b = board_with(3, 3, {0, 2});
    for (uint64_t f : c.flags) b.flagged[f] = 1;
    if (c.open_first) b.opened[c.at] = 1;
    EXPECT_EQ(mines_chord(b, c.at), c.want) << c.what;
    EXPECT_EQ(b.lost_at, c.lost) << c.what;
    if (c.lost) {
      // The chord does not stop at the first shaft: each unflagged square ends up open, and only
      // the two flagged ones stay closed.
      for (uint64_t i = 0; i < 9; ++i)
        EXPECT_EQ(b.opened[i], b.flagged[i] ? 0 : 1) << c.what << " square " << i;
    }
  }
  // A 0 never chords.
  MinesBoard z = board_with(3, 3, {0});
  // Square 8 does not touch the shaft at 0, so its count is 0. No flags around it would match that
  // count, yet the chord must still do nothing.
  mines_open(z, 8);
  EXPECT_EQ(mines_chord(z, 8), MinesOpenResult::nothing());
}

TEST(MinesBoard, WinFlagsAndAll) {
  MinesBoard fresh = mines_board_new(3, 3, 1);
  EXPECT_FALSE(mines_is_won(fresh));
  MinesBoard b = board_with(3, 3, {0});
  EXPECT_TRUE(mines_toggle_flag(b, 4));
  EXPECT_TRUE(mines_toggle_flag(b, 4));
  EXPECT_EQ(b.flagged[4], 0);
  b.flagged[1] = 1;  // a wrong flag does not stop the win
  // The flagged square 1 is skipped by floods and is not in this list, so one square without a
  // shaft is still closed and the board is not won until it is opened below.
  for (uint64_t i : {2, 3, 4, 5, 6, 7, 8}) mines_open(b, i);
  // Square 4 is open by now, and an open square takes no flag.
  EXPECT_FALSE(mines_toggle_flag(b, 4));
  EXPECT_FALSE(mines_is_won(b));
  b.flagged[1] = 0;
  mines_open(b, 1);
  EXPECT_TRUE(mines_is_won(b));
  mines_flag_all_shafts(b);
  EXPECT_EQ(b.flagged, b.shafts);
  EXPECT_EQ(mines_flags_placed(b), 1u);
}

TEST(MinesBoard, SquareNames) {
  const MinesBoard b = mines_board_new(12, 16, 10);
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // Row and column make the index: C12 on a board 12 wide is 2 * 12 + 11 = 35. The column
  // 18446744073709551617 is 2^64 + 1, which would wrap round to a valid column 1 if overflow went
  // unnoticed.
  const Case cases[] = {
      {"C12", 2 * 12 + 11},  {"c12", 2 * 12 + 11}, {"  C12 ", 2 * 12 + 11}, {"C 12", 2 * 12 + 11},
      {"A1", 0},             {"P12", 15 * 12 + 11}, {"C+5", 2 * 12 + 4},
      {"C0", {}},            {"C-1", {}},           {"C13", {}},             {"Q1", {}},
      {"12C", {}},           {"", {}},              {"   ", {}},             {"C", {}},
      {"C+", {}},            {"C1x", {}},           {"C99999999999999999999", {}},
      {"C18446744073709551617", {}},                {"\303\2511", {}},       {"x C12", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(mines_parse_square(b, c.text), c.want) << c.text;
}

TEST(MinesBoard, Glyphs) {
  // 3 x 1: shaft at 0 and 2, square 1 counts 2.
  struct Case {
    std::string what;
    bool shaft0_flag, shaft0_open, mid_open, mid_flag, reveal, line_mode;
    uint64_t at;
    std::string colour;
    char32_t ch;
  };
  // An octal escape takes at most three digits, so "\0011" is the byte 1 followed by the character
  // '1'. The same flag on shaft 0 is drawn differently once the board is revealed, as the second
  // and fifth rows show.
  const Case cases[] = {
      {"lost shaft", false, true, false, false, true, false, 0, "\001h\001y\0011", U'*'},
      {"flagged shaft", true, false, false, false, true, false, 0, "\001h\001g", U'F'},
      {"other shaft", false, false, false, false, true, false, 2, "\001h\001r", U'*'},
      {"wrong flag", false, false, false, true, true, false, 1, "\001h\001m", U'X'},
      {"flag in play", true, false, false, false, false, false, 0, "\001h\001r", U'F'},
      {"an open 2", false, false, true, false, false, false, 1, "\001n\001g", U'2'},
      {"closed, full screen", false, false, false, false, false, false, 1, "\001n\001w", U'\u2592'},
      {"closed, line mode", false, false, false, false, false, true, 1, "\001n\001w", U'.'},
  };
  for (const Case& c : cases) {
    MinesBoard b = board_with(3, 1, {0, 2});
    b.flagged[0] = c.shaft0_flag;
    if (c.shaft0_open) {
      b.opened[0] = 1;
      b.lost_at = 0;
    }
    b.opened[1] = c.mid_open;
    b.flagged[1] = c.mid_flag;
    const auto [colour, ch] = mines_square_glyph(b, c.at, c.reveal, c.line_mode);
    EXPECT_EQ(colour, c.colour) << c.what;
    EXPECT_EQ(ch, c.ch) << c.what;
  }
  const char32_t digits[] = {U' ', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8'};
  const std::string colours[] = {"\001n\001w", "\001h\001b", "\001n\001g", "\001h\001r", "\001n\001b",
                                 "\001n\001r", "\001n\001c", "\001n\001m", "\001h\001w"};
  for (uint8_t n = 0; n <= 8; ++n) {
    // A single square has no neighbours, so the count is written by hand to reach each digit from
    // 0 to 8; 0 is drawn as a space.
    MinesBoard b = mines_board_new(1, 1, 0);
    b.opened[0] = 1;
    b.counts[0] = n;
    const auto g = mines_square_glyph(b, 0, false, false);
    EXPECT_EQ(g.first, colours[n]);
    EXPECT_EQ(g.second, digits[n]);
  }
}

}  // namespace
}  // namespace kestrove
