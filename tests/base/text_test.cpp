// The number readers every typed number goes through: no sign where none is
// allowed, nothing beyond 64 bits, nothing but digits.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/text.hpp"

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

TEST(OutsideText, ControlBytesReplacedAndLengthBounded) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      // A hostile SSH banner as libssh reports it: nothing left to drive the console.
      {"SSH client banner: SSH-2.0-\x1b[2J\x1b]0;owned\x07", 80,
       "SSH client banner: SSH-2.0-?[2J?]0;owned?"},
      {"tab\tcr\rlf\ndel\x7f", 80, "tab?cr?lf?del?"},
      {"c1 \xC2\x9B" "1m", 80, "c1 ?1m"},             // U+009B, the one-byte CSI
      {"raw \x9b" "1m \xff\xfe", 80, "raw ?1m ??"},  // not UTF-8
      {"caf\xC3\xA9 \xE2\x94\x80", 80, "caf\xC3\xA9 \xE2\x94\x80"},
      {"abcdef", 3, "abc..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},  // cut between characters
      {"abc", 3, "abc"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(outside_text(std::string(100000, 'x')).size(), 83u);
}
