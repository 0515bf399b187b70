#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ftn/message.hpp"

using namespace ftn;

TEST(FtnCharset, NamesReadByTheirFirstWord) {
  struct Case {
    const char* value;
    FtnCharset want;
  };
  const Case cases[] = {
      {"UTF-8 4", FtnCharset::Utf8},     {"utf8", FtnCharset::Utf8},
      {"LATIN-1 2", FtnCharset::Latin1}, {"iso-8859-1", FtnCharset::Latin1},
      {"cp1252 2", FtnCharset::Latin1},  {"ASCII 1", FtnCharset::Ascii},
      {"CP850 2", FtnCharset::Cp437},    {"IBMPC 2", FtnCharset::Cp437},
      {"", FtnCharset::Cp437},           {"  latin1  ", FtnCharset::Latin1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_charset_name(c.value), c.want);
  }
  EXPECT_EQ(charset_chrs_text(FtnCharset::Cp437), "CP437 2");
  EXPECT_EQ(charset_chrs_text(FtnCharset::Utf8), "UTF-8 4");
  EXPECT_EQ(charset_chrs_text(FtnCharset::Latin1), "LATIN-1 2");
  EXPECT_EQ(charset_chrs_text(FtnCharset::Ascii), "ASCII 1");
}

TEST(FtnCharset, Cp437RoundTripsEveryByteAndKeepsControls) {
  EXPECT_EQ(decode_text("\x01\x41\xB0\xE1", FtnCharset::Cp437), "\u0001A\u2591\u00DF");
  EXPECT_EQ(encode_text("\u0001A\u2591\u00DF", FtnCharset::Cp437), "\x01\x41\xB0\xE1");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(cp437_encode(cp437_decode(all)), all);
  EXPECT_EQ(decode_text("\x80\xFF", FtnCharset::Ascii), "\u00C7\u00A0");
  EXPECT_TRUE(fits_cp437(cp437_decode(all)));
}

TEST(FtnCharset, EncodingReplacesWhatTheSetCannotHold) {
  const std::string euro = "\u20AC";
  EXPECT_EQ(encode_text(euro, FtnCharset::Cp437), "?");
  EXPECT_EQ(encode_text(euro, FtnCharset::Ascii), "?");
  EXPECT_EQ(encode_text(euro, FtnCharset::Latin1), "?");
  EXPECT_EQ(encode_text(euro, FtnCharset::Utf8), "\xE2\x82\xAC");
  EXPECT_EQ(encode_text("\u00E9", FtnCharset::Cp437), "\x82");
  EXPECT_EQ(encode_text("\u00E9", FtnCharset::Latin1), "\xE9");
  EXPECT_FALSE(fits_cp437("a" + euro));
  // Look-alikes with a byte of their own.
  EXPECT_EQ(encode_text("\u03B2", FtnCharset::Cp437), "\xE1");
  EXPECT_EQ(decode_text("\xE1", FtnCharset::Cp437), "\u00DF");
  EXPECT_EQ(encode_text("\u03D5\u2205", FtnCharset::Cp437), "\xED\xED");
  EXPECT_TRUE(fits_cp437("\u03B2"));
  EXPECT_EQ(cp437_encode_char(U'\u00E9'), 0x82);
  EXPECT_EQ(cp437_encode_char(U'\u20AC'), std::nullopt);
}

TEST(FtnCharset, DecodingNeverFails) {
  EXPECT_EQ(decode_text("\xC3\x28", FtnCharset::Utf8), "\uFFFD(");
  EXPECT_EQ(decode_text("\xE9t\xE9", FtnCharset::Latin1), "\u00E9t\u00E9");
  EXPECT_EQ(decode_text("\xF0\x9F\x98", FtnCharset::Utf8), "\uFFFD");
  EXPECT_EQ(decode_text("a\xFF" "b", FtnCharset::Utf8), "a\uFFFD" "b");
}

TEST(FtnDate, ReadsBothFormsAndRefusesWhatIsNoDate) {
  struct Case {
    const char* text;
    std::optional<LocalDateTime> want;
  };
  const Case cases[] = {
      {"05 Mar 24  09:07:02", LocalDateTime{2024, 3, 5, 9, 7, 2}},
      {"Mon  1 Jan 86 02:34", LocalDateTime{1986, 1, 1, 2, 34, 0}},
      {"01 JAN 24 10:00", LocalDateTime{2024, 1, 1, 10, 0, 0}},
      {"01 Jan 24 12:34:60", LocalDateTime{2024, 1, 1, 12, 34, 59}},
      {"01 Jan 24 12:34:xx", LocalDateTime{2024, 1, 1, 12, 34, 0}},
      {"01 Jan 79 00:00", LocalDateTime{2079, 1, 1, 0, 0, 0}},
      {"01 Jan 80 00:00", LocalDateTime{1980, 1, 1, 0, 0, 0}},
      {"01 Jan 2024 00:00 extra", LocalDateTime{2024, 1, 1, 0, 0, 0}},
      {"29 Feb 24 00:00", LocalDateTime{2024, 2, 29, 0, 0, 0}},
      {"Mon, 01 Jan 24 10:00:00", std::nullopt},
      {"31 Feb 24 10:00:00", std::nullopt},
      {"29 Feb 23 10:00:00", std::nullopt},
      {"01 Jan 24 24:00:00", std::nullopt},
      {"01 Jan 24 12:60:00", std::nullopt},
      {"01 Jan 24 12", std::nullopt},
      {"00 Jan 24 12:00", std::nullopt},
      {"01 Janu 24 12:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ftn_parse_date(c.text), c.want);
  }
}

TEST(FtnDate, WritesNineteenCharacters) {
  EXPECT_EQ(ftn_format_date({2024, 3, 5, 9, 7, 2}), "05 Mar 24  09:07:02");
  EXPECT_EQ(ftn_format_date({2005, 12, 31, 23, 59, 59}), "31 Dec 05  23:59:59");
  EXPECT_EQ(ftn_format_date({2100, 1, 1, 0, 0, 0}).size(), 19u);
}

TEST(FtnDate, TzutcOffsets) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  const Case cases[] = {{"0200", 7200}, {"+0200", 7200}, {"++0200", 7200},
                        {"-0130", -5400}, {" 0000 ", 0}, {"200", 0},
                        {"02:00", 0},    {"--0200", 0},   {"+02000", 0},
                        {"9999", 99 * 3600 + 99 * 60}, {"-1200", -43200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(tzutc_offset(c.value), c.want);
  }
}

TEST(FtnDate, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-10", 1);
  tzset();
  // 2025-01-05 04:03:09 UTC is 14:03:09 at UTC+10, a Sunday.
  const LocalDateTime t = local_date_time_from_unix(1736049789);
  EXPECT_EQ(t, (LocalDateTime{2025, 1, 5, 14, 3, 9}));
  EXPECT_EQ(weekday_of(t), 0u);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
