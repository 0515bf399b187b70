#include "qwk/tz.hpp"

#include <gtest/gtest.h>

namespace qwk {
namespace {

QwkTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, int offset) {
  auto t = fixed_offset_local(CivilTime{y, mo, d, h, mi, s}, offset);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(ZoneCode, MinutesByTheFlagRules) {
  struct Case {
    uint16_t code;
    int32_t minutes;
  } cases[] = {
      {0x412C, -300},  // US zone, 300
      {0xC12C, -240},  // US zone with daylight saving
      {0x103C, 60},    // east
      {0x212C, -300},  // west
      {120, 120},      // small numbers are minutes
      {0xFF88, -120},  // -120 as a signed number
      {1000, 1000},
      {0x0FFF, 4095},  // no flags, outside a day
      {0x803C, 120},   // daylight on an east offset
  };
  for (const auto& c : cases) EXPECT_EQ(tz_code_minutes(c.code), c.minutes) << std::hex << c.code;
}

TEST(ZoneCode, MadeFromOffsets) {
  EXPECT_EQ(tz_code_for_offset(0), 0);
  EXPECT_EQ(tz_code_for_offset(59), 0);
  EXPECT_EQ(tz_code_for_offset(-59), 0);
  EXPECT_EQ(tz_code_for_offset(3600), 0x103C);
  EXPECT_EQ(tz_code_for_offset(-5 * 3600), 0x212C);
  // A stored code is kept only when it still names the time's offset.
  QwkTime east = at(2024, 3, 5, 14, 7, 9, 3600);
  EXPECT_EQ(tz_code_for_time(east, 0x003C), 0x003C);
  EXPECT_EQ(tz_code_for_time(east, 0x412C), 0x103C);
  EXPECT_EQ(tz_code_for_time(east, std::nullopt), 0x103C);
}

TEST(ZoneCode, TokenReading) {
  EXPECT_EQ(parse_tz_code("212c"), 0x212C);
  EXPECT_EQ(parse_tz_code("+412C"), 0x412C);
  EXPECT_EQ(parse_tz_code("0"), 0);
  EXPECT_EQ(parse_tz_code("10000"), std::nullopt);
  EXPECT_EQ(parse_tz_code("xyz"), std::nullopt);
  EXPECT_EQ(parse_tz_code("+"), std::nullopt);
  EXPECT_EQ(parse_tz_code("-1"), std::nullopt);
}

TEST(WhenWritten, ParsesDesignatorsAndCodes) {
  struct Case {
    const char* text;
    std::optional<QwkTime> want;
  } cases[] = {
      {"202401151030", at(2024, 1, 15, 10, 30, 0, 0)},
      {"20240115103000+0530 0", at(2024, 1, 15, 10, 30, 0, 5 * 3600 + 1800)},
      {"20240115103000 412c", at(2024, 1, 15, 10, 30, 0, -5 * 3600)},
      {"20240115103000+05", at(2024, 1, 15, 10, 30, 0, 0)},
      {"20240115103000+05 412c", at(2024, 1, 15, 10, 30, 0, -5 * 3600)},
      {"20240115103000+0x30", std::nullopt},
      {"20240230103000Z", std::nullopt},
      {"2024011510", std::nullopt},
      {"", std::nullopt},
      {"20240115103000z 212c", at(2024, 1, 15, 10, 30, 0, 0)},
      {"20240115103000-0500", at(2024, 1, 15, 10, 30, 0, -5 * 3600)},
      // A 13th digit is not seconds.
      {"2024011510301Z", at(2024, 1, 15, 10, 30, 0, 0)},
      // A code outside a day counts as offset 0.
      {"20240115103000 0fff", at(2024, 1, 15, 10, 30, 0, 0)},
      // '+' and one digit read as a two-digit number.
      {"20240115103000-+5+0", at(2024, 1, 15, 10, 30, 0, -5 * 3600)},
      {"20240115103000+05\xC3\xA9" "0", std::nullopt},
      {"20240115103000+05\xC3\xA9", at(2024, 1, 15, 10, 30, 0, 0)},
      {"20240115243000Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(when_written_parse(c.text), c.want) << c.text;
}

TEST(WhenWritten, FormatsAsTheKeyLineWants) {
  EXPECT_EQ(when_written_format(at(2024, 1, 15, 10, 30, 0, -5 * 3600), 0x412C),
            "20240115103000-0500  412c");
  EXPECT_EQ(when_written_format(at(2024, 1, 15, 10, 30, 0, 0), 0), "20240115103000Z      0000");
  EXPECT_EQ(when_written_format(at(2024, 1, 15, 10, 30, 0, 30), 0), "20240115103000Z      0000");
  EXPECT_EQ(when_written_format(at(2024, 1, 15, 10, 30, 0, -90), 0x2001),
            "20240115103000-0001  2001");
}

TEST(WhenWritten, RoundTripsWholeMinuteOffsets) {
  for (int offset : {0, 3600, -5 * 3600, 5 * 3600 + 1800, -(9 * 3600 + 30 * 60), 14 * 3600}) {
    QwkTime t = at(1999, 12, 31, 23, 59, 58, offset);
    auto back = when_written_parse(when_written_format(t, tz_code_for_offset(offset)));
    ASSERT_TRUE(back) << offset;
    EXPECT_EQ(*back, t) << offset;
  }
  // Seconds of an offset are lost: written as Z, read back at offset 0.
  QwkTime odd = at(2024, 6, 1, 12, 0, 0, 7);
  auto back = when_written_parse(when_written_format(odd, 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offset, 0);
  EXPECT_EQ(back->local(), odd.local());
}

TEST(WhenWritten, ZoneWordIsReadEvenWithADesignator) {
  EXPECT_EQ(when_written_zone("20240305140709Z 212c"), 0x212C);
  EXPECT_EQ(when_written_zone("20240305140709Z"), std::nullopt);
  EXPECT_EQ(when_written_zone("20240305140709Z nothex"), std::nullopt);
}

TEST(Dates, CivilConversionAgreesBothWays) {
  for (int64_t s : {int64_t{0}, int64_t{951782400} /* 2000-02-29 */, int64_t{-86400},
                    int64_t{253402300799} /* 9999-12-31 23:59:59 */, int64_t{1709647629}}) {
    CivilTime c = civil_from_seconds(s);
    auto back = fixed_offset_local(c, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seconds, s);
  }
  EXPECT_EQ(civil_from_seconds(1709647629), (CivilTime{2024, 3, 5, 14, 7, 9}));
  EXPECT_FALSE(fixed_offset_local(CivilTime{2023, 2, 29, 0, 0, 0}, 0));
  EXPECT_FALSE(fixed_offset_local(CivilTime{9999, 12, 31, 23, 0, 0}, -7200));  // past year 9999
}

TEST(Dates, SmallHelpers) {
  EXPECT_EQ(two_digit_number("07"), 7);
  EXPECT_EQ(two_digit_number("+7"), 7);
  EXPECT_EQ(two_digit_number("-7"), -7);
  EXPECT_EQ(two_digit_number("7"), std::nullopt);
  EXPECT_EQ(two_digit_number("a7"), std::nullopt);
  EXPECT_EQ(two_digit_number("7a"), std::nullopt);
  EXPECT_EQ(leading_digits("2024x1"), "2024");
  EXPECT_EQ(leading_digits("x"), "");
}

}  // namespace
}  // namespace qwk
