// The number readers every typed number goes through: no sign where none is
// allowed, nothing beyond 64 bits, nothing but digits; and the column and
// trimming helpers of on-screen text; the full Unicode upper case.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/text.hpp"
#include "base/textfit.hpp"
#include "base/unicase.hpp"

using namespace kestrove;

TEST(TypedNumbers, SignsRangesAndJunk) {
  struct Case {
    const char* text;
    std::optional<uint64_t> digits, unsigned_;
    std::optional<int64_t> signed_;
  };
  constexpr auto i64max = std::numeric_limits<int64_t>::max();
  constexpr auto i64min = std::numeric_limits<int64_t>::min();
  constexpr auto u64max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"042", 42, 42, 42},
      {"+7", std::nullopt, 7, 7},
      {"-7", std::nullopt, std::nullopt, -7},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775807", uint64_t(i64max), uint64_t(i64max), i64max},
      {"9223372036854775808", uint64_t(i64max) + 1, uint64_t(i64max) + 1, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::nullopt, i64min},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", u64max, u64max, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_digits(c.text), c.digits) << c.text;
    EXPECT_EQ(parse_unsigned(c.text), c.unsigned_) << c.text;
    EXPECT_EQ(parse_signed(c.text), c.signed_) << c.text;
  }
}

TEST(OutsideText, ControlBytesCodesAndDirectionControlsGoAndLengthIsBounded) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      // A hostile SSH banner as libssh reports it: nothing left to drive the console.
      {"SSH client banner: SSH-2.0-\x1b[2J\x1b]0;owned\x07", 80, "SSH client banner: SSH-2.0-]0;owned"},
      {"tab\tcr\rlf\ndel\x7f", 80, "tabcrlfdel"},
      {"c1 \xC2\x9B" "1m", 80, "c1 1m"},                                       // U+009B, the one-byte CSI
      {"raw \x9b" "1m \xff\xfe", 80, "raw \xEF\xBF\xBD" "1m \xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8
      {"caf\xC3\xA9 \xE2\x94\x80", 80, "caf\xC3\xA9 \xE2\x94\x80"},
      {"abcdef", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // cut between characters
      {"abc", 3, "abc"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(outside_text(std::string(100000, 'x')).size(), 80u);
}

// Columns on screen count characters: a name with accents or box drawing
// must pad and cut like a plain one, and a cut never splits a character.
TEST(TextColumns, WidthsCountCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t width;
    std::string right, left, cut, exact;
  };
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string box = "\xE2\x94\x80";    // ─, three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
  const Case cases[] = {
      {"ab", 4, "ab  ", "  ab", "ab", "ab  "},
      {"abcdef", 4, "abcdef", "abcdef", "abcd", "abcd"},
      {"abcd", 4, "abcd", "abcd", "abcd", "abcd"},
      {"", 2, "  ", "  ", "", "  "},
      {"caf" + e, 6, "caf" + e + "  ", "  caf" + e, "caf" + e, "caf" + e + "  "},
      {e + e + e, 2, e + e + e, e + e + e, e + e, e + e},
      {box + clef + "x", 2, box + clef + "x", box + clef + "x", box + clef, box + clef},
      {box + clef, 3, box + clef + " ", " " + box + clef, box + clef, box + clef + " "},
      {"ab", 0, "ab", "ab", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pad_right(c.text, c.width), c.right) << c.text << " " << c.width;
    EXPECT_EQ(pad_left(c.text, c.width), c.left) << c.text << " " << c.width;
    EXPECT_EQ(cut_chars(c.text, c.width), c.cut) << c.text << " " << c.width;
    EXPECT_EQ(pad_cut(c.text, c.width), c.exact) << c.text << " " << c.width;
  }
}

// trimmed takes any Unicode white space off the ends; trim_ascii_space only
// space, tab, CR and LF, for the callers that keep other white space.
TEST(Trimming, UnicodeAndAsciiWhiteSpace) {
  struct Case {
    std::string text, unicode, ascii;
  };
  const std::string nbsp = "\xC2\xA0";      // U+00A0
  const std::string ideo = "\xE3\x80\x80";  // U+3000
  const Case cases[] = {
      {" \t a b \r\n", "a b", "a b"},
      {nbsp + "x" + ideo, "x", nbsp + "x" + ideo},
      {" " + ideo + " x " + nbsp + " ", "x", ideo + " x " + nbsp},
      {"\v\fx\f", "x", "\v\fx\f"},
      {"  ", "", ""},
      {"", "", ""},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmed(c.text), c.unicode) << c.text;
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii) << c.text;
  }
}

TEST(CallerLines, ControlCodesAreDropped) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"\x1b[2Jwiped", "[2Jwiped"},
      {"tab\there", "tabhere"},
      {"c1\xc2\x9b" "31mred", "c131mred"},
      {"\x01rcolour\x07", "rcolour"},
      {"  caf\xc3\xa9  ", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_caller_line(c.typed), c.want) << c.typed;
}

// Upper case as imported passwords and the "|U" modifier of screen codes use
// it: one character may become several.
TEST(UnicodeCase, UpperIsTheFullMapping) {
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_upper("Ärger mit ǆ"), "ÄRGER MIT Ǆ");
  EXPECT_EQ(unicode_upper("ﬁ"), "FI");
}
