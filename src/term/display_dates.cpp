// Date and time texts: message dates, ages, zone offsets and durations.
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "base/text.hpp"
#include "textkit/line.hpp"
#include "term/display.hpp"

namespace kestrove {

namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The calendar range of the dates shown (the years -262143 to 262142);
// times outside it have no text.
constexpr int64_t kMinDays = -96'465'658;  // -262143-01-01
constexpr int64_t kMaxDays = 95'026'601;   // 262142-12-31

struct Civil {
  int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civil_from_days(int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March the leap day falls
  // at a year's end, so the month formulas below need no leap test.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first: z = -1 gives era -1, and doe
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For 1970-01-01, doe is 135080, yoe 369, doy 306 and mp 10,
  // which gives day 1 of month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they take the next calendar year: 1969
  // becomes 1970 in the example above.
  return {y + (m <= 2), m, d};
}

// Rounds toward minus infinity: -1 over 86400 gives -1, so a second before 1970 lands at 23:59:59
// of the day before. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string format_datetime_long(int64_t t, int32_t offset_minutes) {
  int64_t off = int64_t(offset_minutes) * 60;
  // An offset of a whole day or more is dropped and the time shown as UTC: 1439 minutes is kept,
  // 1440 is not.
  if (off < -86399 || off > 86399) off = 0;
  // Times near the ends of the 64-bit range cannot be moved safely.
  if (t < INT64_MIN / 2 || t > INT64_MAX / 2) return "";
  int64_t local = t + off;
  int64_t days = floor_div(local, 86400);
  if (days < kMinDays || days > kMaxDays) return "";
  int64_t secs = local - days * 86400;
  Civil c = civil_from_days(days);
  // The remainder of a negative day count is negative, hence the added 7: day -1 gives 10 % 7 = 3,
  // a Wednesday.
  int weekday = int(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // The sign is written apart so that four digits still follow it: year -5 becomes -0005.
  std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{} {} {:02} {} {:02}:{:02}:{:02}", kWeekdays[weekday], kMonths[c.month - 1],
                     c.day, year, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string format_time_ago(int64_t t) {
  int64_t now = now_unix();
  // A time in the future counts as now; a far-off past one saturates.
  int64_t age = 0;
  // Tests for overflow before subtracting, since now - t can pass INT64_MAX when t is negative.
  if (t < now) age = (t < 0 && now > INT64_MAX + t) ? INT64_MAX : now - t;
  if (age < 3600) {
    // Rounds to the nearest minute: 29 seconds give 0 minutes, 30 give 1, and 3599 give 60.
    int64_t n = (age + 30) / 60;
    return n == 1 ? "1 minute ago" : fmt::format("{} minutes ago", n);
  }
  if (age < 86400) return fmt::format("{:.1f} hours ago", double(age) / 3600.0);
  if (age < 5184000) return fmt::format("{:.1f} days ago", double(age) / 86400.0);
  // A month counts as 30 days. This branch starts at 60 days, so the number is at least 2 and
  // needs no singular.
  return fmt::format("{} months ago", int64_t(std::round(double(age) / 2592000.0)));
}

std::string format_utc_offset(int32_t offset_minutes) {
  if (offset_minutes == 0) return "UTC";
  // Widened before the sign is changed, because the lowest int32_t has no positive counterpart.
  // -330 gives UTC-0530.
  int64_t a = offset_minutes < 0 ? -int64_t(offset_minutes) : int64_t(offset_minutes);
  return fmt::format("UTC{}{:02}{:02}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string timezone_label(const Config& settings) {
  // A configured name wins over the machine's own zone; without one the label is the offset in
  // force now, in hours and minutes.
  if (!settings.main.bbs.timezone_name.empty()) return settings.main.bbs.timezone_name;
  std::time_t now = std::time_t(now_unix());
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return "+00:00";
  long off = tm.tm_gmtoff;
  long a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// Hours do not wrap at a day: 1500 minutes give 25:00. Negative input counts as 0.
std::string format_hours_minutes(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::string format_minutes_words(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  int64_t days = minutes / 1440;
  int64_t in_day = minutes % 1440;
  int64_t hours = in_day / 60;
  int64_t rest = minutes % 60;
  std::string out;
  auto add = [&](int64_t n, const char* unit, bool plural) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}{}", n, unit, plural ? "s" : "");
  };
  if (minutes >= 1440) add(days, "day", minutes >= 2880);
  if (in_day >= 60) add(hours, "hour", in_day >= 120);
  // Zero minutes are named just when no larger unit was written: 1440 gives "1 day", 0 gives "0
  // minutes", 1501 gives "1 day 1 hour 1 minute".
  if (rest > 0) add(rest, "minute", rest != 1);
  else if (out.empty()) add(0, "minute", true);
  return out;
}

// The names of a header often come from a network packet: shown as text.
std::string format_msg_sender(const Msg& m) {
  if (m.from_net.empty()) return outside_text(m.from_name, textkit::kLineChars);
  return outside_text(m.from_name, textkit::kLineChars) + " (" + outside_text(m.from_net, textkit::kLineChars) + ")";
}

std::string format_msg_recipient(const Msg& m) {
  if (m.to_net.empty()) return outside_text(m.to_name, textkit::kLineChars);
  return outside_text(m.to_name, textkit::kLineChars) + " (" + outside_text(m.to_net, textkit::kLineChars) + ")";
}


}  // namespace kestrove
