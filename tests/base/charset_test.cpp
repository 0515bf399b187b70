/*
 * Checks the CP437 and UTF-8 conversions against each other, against ICU and against hand-written
 * cases. The CP437 tests take bytes through the table or through UTF-8 text and back, so a
 * mismatch between the two directions shows as a byte that does not return. The UTF-8 test feeds
 * in broken sequences and fixes how many replacement characters come out.
 */
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

#include "base/charset.hpp"

using namespace kestrove;

TEST(Cp437, EveryByteRoundTripsThroughUtf8) {
  for (int b = 0; b < 256; ++b) {
    std::string one(1, char(b));
    std::string utf8 = cp437_to_utf8(one);
    EXPECT_TRUE(utf8_valid(utf8)) << b;
    EXPECT_EQ(encode_cp437(utf8), one) << "byte " << b;
  }
}

TEST(Cp437, TableCharactersGiveTheirBytesBack) {
  for (int b = 1; b < 256; ++b) {
    // Byte 127 holds U+2302, which encodes to '?' and not back to 127; byte 0, a plain space in
    // the table, is left out by the loop's start. Both entries are checked by hand below.
    if (b == 127) continue;
    EXPECT_EQ(char_to_cp437(cp437_table[b]), b) << "byte " << b;
  }
  EXPECT_EQ(cp437_table[0], U' ');
  EXPECT_EQ(cp437_table[127], U'\u2302');
}

TEST(Cp437, UpperHalfMatchesIcuCodePage437) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("ibm-437", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  for (int b = 128; b < 256; ++b) {
    char in = char(b);
    UChar out[4];
    // ICU calls do nothing when err already holds a failure, so it is cleared before each one.
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &err);
    ASSERT_TRUE(U_SUCCESS(err));
    ASSERT_EQ(n, 1);
    // ICU gives GREEK SMALL LETTER MU for 0xE6; the published table has
    // MICRO SIGN.
    char32_t want = b == 0xE6 ? U'\u00B5' : char32_t(out[0]);
    EXPECT_EQ(cp437_table[b], want) << "byte " << b;
  }
  ucnv_close(conv);
}

TEST(Cp437, CharactersWithoutAByteAndStandIns) {
  struct Case {
    char32_t c;
    uint8_t byte;
  };
  const Case cases[] = {
      {U'\u00E9', 130}, {U'\u20AC', '?'}, {U'\u2013', '-'}, {U'\u2014', '-'},
      {U'\u2019', '\''}, {U'\u201C', '"'}, {U'\u2026', '.'}, {U'\u2302', '?'},
      {U'\u263A', 1},   {U'\u2190', 27},  {U'\u221A', 251}, {U'A', 'A'},
      {U'\U0001F600', '?'},
  };
  for (const auto& c : cases) EXPECT_EQ(char_to_cp437(c.c), c.byte) << std::hex << uint32_t(c.c);
  // Here 0 means "no byte", where char_to_cp437 gives '?' for the same character.
  EXPECT_EQ(cp437_code_byte(U'\u2302'), 0);
  EXPECT_EQ(cp437_code_byte(U'\u255A'), 200);
}

TEST(Cp437, ControlBytesStayControlBytes) {
  // Whole strings keep their control bytes: 0x1B stays an escape, although char_to_cp437 gives
  // that same byte, 27, for the arrow U+2190.
  EXPECT_EQ(cp437_to_utf8("\r\n\x1b\x7f"), "\r\n\x1b\x7f");
  EXPECT_EQ(cp437_to_utf8("\xcd"), "\xE2\x95\x90");  // U+2550
  EXPECT_EQ(encode_cp437("caf\xC3\xA9 \xE2\x82\xAC"), "caf\x82 ?");
}

TEST(Utf8, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const char32_t R = kReplacementChar;
  // A sequence that starts well and is cut short gives one replacement (E2 82), but bytes that can
  // begin no valid sequence give one each (E0 80 AF gives three).
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", {R, R}},                // overlong "/"
      {"\xE0\x80\xAF", {R, R, R}},         // overlong, three bytes
      {"\xED\xA0\x80", {R, R, R}},         // a surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},  // past U+10FFFF
      {"\xE2\x82", {R}},                   // cut short
      {"\xE2\x82x", {R, U'x'}},            // cut short by ASCII
      {"\x80x", {R, U'x'}},                // stray continuation byte
      {"\xFF", {R}},
  };
  for (const auto& c : cases) {
    std::u32string got;
    // utf8_next moves pos past what it consumed; the loop ends only because even a bad byte moves
    // it on.
    size_t pos = 0;
    while (pos < c.bytes.size()) got.push_back(utf8_next(c.bytes, pos));
    EXPECT_EQ(got, c.chars) << c.bytes;
    // Validity is read off the expected characters, which works as long as no case holds a genuine
    // U+FFFD; that one is checked on its own below.
    bool all_valid = c.chars.find(R) == std::u32string::npos;
    EXPECT_EQ(utf8_valid(c.bytes), all_valid) << c.bytes;
  }
  EXPECT_TRUE(utf8_valid("\xEF\xBF\xBD"));  // the replacement character itself
  EXPECT_EQ(utf8_encode(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x82\xAC"), 3u);
}
