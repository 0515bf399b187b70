// QWK dates and time zones: the HEADERS.DAT "WhenWritten" value, the 16-bit
// zone codes that travel with messages, and date-times at a fixed UTC offset.
// Everything here is pure: no clock and no local time-zone database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qwk {

// A calendar date and wall-clock time to the second (proleptic Gregorian).
struct CivilTime {
  int32_t year = 1970;
  uint32_t month = 1;  // 1-12
  uint32_t day = 1;    // 1-31
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;

  // True when the date exists and the time lies within one day.
  bool valid() const;
  bool operator==(const CivilTime&) const = default;
};

// One instant plus the writer's offset. The instant is whole seconds since
// 1970-01-01 00:00:00 UTC; the offset is seconds east of UTC, kept within
// plus or minus 86399.
struct QwkTime {
  int64_t seconds = 0;
  int32_t offset = 0;

  // The wall-clock time this instant shows at its own offset.
  CivilTime local() const;
  bool operator==(const QwkTime&) const = default;
};

// Offsets beyond a day either way count as 0.
inline constexpr int32_t kMaxOffsetSeconds = 86399;

// Days since 1970-01-01 of a (proleptic Gregorian) date, and back.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
CivilTime civil_from_seconds(int64_t seconds);

// The date-time with that offset that shows this wall-clock time; none when
// the wall-clock time is impossible or the instant falls outside the years
// -9999 to 9999.
std::optional<QwkTime> fixed_offset_local(const CivilTime& local, int32_t offset_seconds);

// Minutes east of UTC of a QWK zone code.
int32_t tz_code_minutes(uint16_t code);
// The code this system makes for an offset: 0 under one minute either way,
// 0x1000 + minutes east, 0x2000 + minutes west (minutes in the low 12 bits).
uint16_t tz_code_for_offset(int32_t offset_seconds);
// The code written beside a time: the stored code when its offset equals the
// time's offset in whole minutes (truncated toward zero), else the code made
// from the time's offset.
uint16_t tz_code_for_time(const QwkTime& t, std::optional<uint16_t> stored);
// A zone code token: hexadecimal digits of either case, one leading '+'
// allowed, at most 16 bits.
std::optional<uint16_t> parse_tz_code(std::string_view token);

// The first two characters as a signed whole number: two digits give 0-99,
// '+' and a digit 0-9, '-' and a digit -9-0; anything else gives none.
std::optional<int32_t> two_digit_number(std::string_view text);
// The leading run of ASCII digits (possibly empty).
std::string_view leading_digits(std::string_view text);

// Reads a WhenWritten value (date-time token, then an optional zone code).
std::optional<QwkTime> when_written_parse(std::string_view text);
// The zone code of a WhenWritten value (its second word), when it reads.
std::optional<uint16_t> when_written_zone(std::string_view text);
// "YYYYMMDDHHMMSS" and "Z" or the offset as +HHMM/-HHMM, padded to 20
// characters, a blank and the code as four lower-case hexadecimal digits.
std::string when_written_format(const QwkTime& t, uint16_t code);

}  // namespace qwk
