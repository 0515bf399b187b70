#include "textkit/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace textkit {
namespace {

struct Decoded {
  std::vector<char32_t> chars;
  std::vector<size_t> ends;  // where each character's bytes end
};

Decoded decode(std::string_view s) {
  Decoded d;
  size_t pos = 0;
  while (pos < s.size()) {
    d.chars.push_back(utf8_next(s, pos));
    d.ends.push_back(pos);
  }
  return d;
}

constexpr char32_t R = kReplacement;

TEST(Utf8Decode, ReplacesEachDamagedSequenceByItsLongestValidPrefix) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<char32_t> chars;
    std::vector<size_t> ends;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "Ab", {U'A', U'b'}, {1, 2}, true},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}, {2, 5, 9}, true},
      {"the edges", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {0x80, 0xFFFF, 0x10FFFF}, {2, 5, 9}, true},
      {"a real replacement character", "\xEF\xBF\xBD", {R}, {3}, true},
      {"overlong leads C0 C1", "\xC0\xAF", {R, R}, {1, 2}, false},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}, {1, 2, 3}, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {R, R, R, R}, {1, 2, 3, 4}, false},
      {"surrogate", "\xED\xA0\x80", {R, R, R}, {1, 2, 3}, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, {1, 2, 3, 4}, false},
      {"lead F5", "\xF5\x80", {R, R}, {1, 2}, false},
      {"stray continuation", "a\x80" "b", {U'a', R, U'b'}, {1, 2, 3}, false},
      {"cut short by the end", "\xE2\x82", {R}, {2}, false},
      {"cut short by ASCII", "\xF0\x9F\x98" "A", {R, U'A'}, {3, 4}, false},
      {"long ASCII run, then damage", std::string(17, 'x') + "\xFF", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.chars.empty()) {
      const Decoded d = decode(c.bytes);
      EXPECT_EQ(d.chars, c.chars);
      EXPECT_EQ(d.ends, c.ends);
      EXPECT_EQ(utf8_length(c.bytes), c.chars.size());
    }
    EXPECT_EQ(utf8_valid(c.bytes), c.valid);
  }
}

TEST(Utf8Decode, EveryScalarValueRoundTripsAndNothingElseIsEncoded) {
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    utf8_append(one, c);
    ASSERT_EQ(int(one.size()), utf8_sequence_length(uint8_t(one[0]))) << uint32_t(c);
    size_t pos = 0;
    ASSERT_EQ(utf8_next(one, pos), c) << uint32_t(c);
    ASSERT_EQ(pos, one.size());
    all += one;
  }
  EXPECT_TRUE(utf8_valid(all));
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    std::string out;
    utf8_append(out, bad);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << uint32_t(bad);
  }
}

TEST(Utf8Valid, AgreesWithDecodingOverEveryTwoByteText) {
  // Valid exactly when decoding gives no replacement for damage.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{char(a), char(b)};
      const Decoded d = decode(s);
      bool clean = true;
      for (char32_t c : d.chars) clean = clean && c != R;
      ASSERT_EQ(utf8_valid(s), clean) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace textkit
