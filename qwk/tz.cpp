#include "qwk/tz.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "qwk/utf8.hpp"

namespace qwk {

namespace {
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr int64_t kMinYear = -9999, kMaxYear = 9999;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

bool CivilTime::valid() const {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
         hour < 24 && minute < 60 && second < 60;
}

// The well-known era-based conversion between days and civil dates.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_seconds(int64_t seconds) {
  int64_t days = floor_div(seconds, 86400);
  int64_t secs = seconds - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int32_t>(yoe + era * 400 + (c.month <= 2));
  c.hour = static_cast<uint32_t>(secs / 3600);
  c.minute = static_cast<uint32_t>(secs / 60 % 60);
  c.second = static_cast<uint32_t>(secs % 60);
  return c;
}

CivilTime QwkTime::local() const { return civil_from_seconds(seconds + offset); }

std::optional<QwkTime> fixed_offset_local(const CivilTime& local, int32_t offset_seconds) {
  if (!local.valid() || local.year < kMinYear || local.year > kMaxYear) return std::nullopt;
  int64_t wall = days_from_civil(local.year, local.month, local.day) * 86400 + local.hour * 3600 +
                 local.minute * 60 + local.second;
  QwkTime t{wall - offset_seconds, offset_seconds};
  int32_t utc_year = civil_from_seconds(t.seconds).year;
  if (utc_year < kMinYear || utc_year > kMaxYear) return std::nullopt;
  return t;
}

int32_t tz_code_minutes(uint16_t code) {
  int16_t signed_code = static_cast<int16_t>(code);
  if (signed_code >= -1000 && signed_code <= 1000) return signed_code;
  int32_t minutes = code & 0x0FFF;
  if (code & 0x6000) minutes = -minutes;  // west of UTC, or a US zone
  if (code & 0x8000) minutes += 60;       // daylight saving time
  return minutes;
}

uint16_t tz_code_for_offset(int32_t offset_seconds) {
  if (offset_seconds > -60 && offset_seconds < 60) return 0;
  uint32_t minutes = static_cast<uint32_t>(std::abs(offset_seconds) / 60) & 0x0FFF;
  return static_cast<uint16_t>((offset_seconds > 0 ? 0x1000 : 0x2000) + minutes);
}

uint16_t tz_code_for_time(const QwkTime& t, std::optional<uint16_t> stored) {
  if (stored && tz_code_minutes(*stored) == t.offset / 60) return *stored;
  return tz_code_for_offset(t.offset);
}

std::optional<uint16_t> parse_tz_code(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : token) {
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<int32_t> two_digit_number(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  char a = text[0], b = text[1];
  if (!digit(b)) return std::nullopt;
  if (digit(a)) return (a - '0') * 10 + (b - '0');
  if (a == '+') return b - '0';
  if (a == '-') return -(b - '0');
  return std::nullopt;
}

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

std::optional<uint16_t> when_written_zone(std::string_view text) {
  auto words = split_whitespace(text);
  if (words.size() < 2) return std::nullopt;
  return parse_tz_code(words[1]);
}

std::optional<QwkTime> when_written_parse(std::string_view text) {
  auto words = split_whitespace(text);
  if (words.empty()) return std::nullopt;
  std::string_view token = words[0];
  std::optional<uint16_t> code = words.size() >= 2 ? parse_tz_code(words[1]) : std::nullopt;

  std::string_view digits = leading_digits(token);
  if (digits.size() < 12) return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    uint32_t v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<uint32_t>(digits[i] - '0');
    return v;
  };
  CivilTime local;
  local.year = static_cast<int32_t>(num(0, 4));
  local.month = num(4, 2);
  local.day = num(6, 2);
  local.hour = num(8, 2);
  local.minute = num(10, 2);
  local.second = digits.size() >= 14 ? num(12, 2) : 0;
  if (!local.valid()) return std::nullopt;

  std::string_view zone = token.substr(digits.size());
  int64_t offset_minutes;
  if (!zone.empty() && (zone[0] == 'Z' || zone[0] == 'z')) {
    offset_minutes = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-') && utf8_length(zone) >= 5) {
    std::string_view rest = zone.substr(1);
    for (size_t i = 0; i < 4; ++i)
      if (static_cast<uint8_t>(rest[i]) >= 0x80) return std::nullopt;
    auto hours = two_digit_number(rest.substr(0, 2));
    auto minutes = two_digit_number(rest.substr(2, 2));
    if (!hours || !minutes) return std::nullopt;
    offset_minutes = *hours * 60 + *minutes;
    if (zone[0] == '-') offset_minutes = -offset_minutes;
  } else {
    offset_minutes = code ? tz_code_minutes(*code) : 0;
  }
  int64_t offset = offset_minutes * 60;
  if (offset < -kMaxOffsetSeconds || offset > kMaxOffsetSeconds) offset = 0;
  return fixed_offset_local(local, static_cast<int32_t>(offset));
}

namespace {
std::string format_compact(const CivilTime& c) {
  std::string year = c.year < 0 ? fmt::format("-{:04}", -static_cast<int64_t>(c.year))
                                : fmt::format("{:04}", c.year);
  return fmt::format("{}{:02}{:02}{:02}{:02}{:02}", year, c.month, c.day, c.hour, c.minute,
                     c.second);
}
}  // namespace

std::string when_written_format(const QwkTime& t, uint16_t code) {
  std::string first = format_compact(t.local());
  if (t.offset >= 60 || t.offset <= -60) {
    int32_t minutes = std::abs(t.offset) / 60;
    first += fmt::format("{}{:02}{:02}", t.offset <= -60 ? '-' : '+', minutes / 60, minutes % 60);
  } else {
    first += 'Z';
  }
  return fmt::format("{:<20} {:04x}", first, code);
}

}  // namespace qwk
