#include "textkit/cp437.hpp"

#include <gtest/gtest.h>

#include <set>

namespace textkit {
namespace {

TEST(Cp437Table, MatchesThePublishedCodePageAtItsKnownPoints) {
  struct Case {
    uint8_t byte;
    char32_t ch;
  };
  // Points that home-made tables get wrong most often.
  const Case cases[] = {
      {0x00, 0x0020}, {0x01, 0x263A}, {0x14, 0x00B6}, {0x15, 0x00A7}, {0x41, U'A'},
      {0x7F, 0x2302}, {0x80, 0x00C7}, {0x9E, 0x20A7}, {0x9F, 0x0192}, {0xA9, 0x2310},
      {0xB0, 0x2591}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xE6, 0x00B5}, {0xED, 0x03C6},
      {0xEE, 0x03B5}, {0xF9, 0x2219}, {0xFA, 0x00B7}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
  };
  for (const Case& c : cases) EXPECT_EQ(cp437_char(c.byte), c.ch) << int(c.byte);
  for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(cp437_char(uint8_t(b)), char32_t(b));
}

TEST(Cp437Table, EveryByteButTheSpaceHasACharacterOfItsOwn) {
  std::set<char32_t> seen;
  for (int b = 1; b < 256; ++b) EXPECT_TRUE(seen.insert(cp437_char(uint8_t(b))).second) << b;
}

TEST(Cp437Lookup, GivesEveryByteBackFromItsCharacter) {
  EXPECT_EQ(cp437_byte(U' '), 0);  // the lowest of the two spaces
  for (int b = 1; b < 256; ++b) {
    if (b == 0x20) continue;
    EXPECT_EQ(cp437_byte(cp437_char(uint8_t(b))), b) << b;
    EXPECT_EQ(cp437_high_byte(cp437_char(uint8_t(b))), b >= 0x80 ? std::optional<uint8_t>(b) : std::nullopt)
        << b;
  }
  for (char32_t none : {char32_t(0x20AC), char32_t(0x2013), char32_t(0x0080), char32_t(0x10FFFF)}) {
    EXPECT_EQ(cp437_byte(none), std::nullopt);
    EXPECT_EQ(cp437_high_byte(none), std::nullopt);
  }
}

}  // namespace
}  // namespace textkit
