#include "rules/users/userrules.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>

#include "config/config.hpp"
#include "db/records.hpp"
#include "rules/access.hpp"
#include "rules/users/guest.hpp"

namespace kestrove {

std::string normalize_flags(std::string_view text) {
  std::array<bool, 26> seen{};
  for (char c : text) {
    if (c >= 'a' && c <= 'z') seen[size_t(c - 'a')] = true;
    if (c >= 'A' && c <= 'Z') seen[size_t(c - 'A')] = true;
  }
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i]) out += char('A' + i);
  return out;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Digits only, `min` to `max` of them.
std::optional<unsigned> read_digits(std::string_view t, size_t min, size_t max) {
  if (t.size() < min || t.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parse_calendar_date(std::string_view text) {
  const size_t a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = read_digits(text.substr(0, a), 4, 4);
  auto m = read_digits(text.substr(a + 1, b - a - 1), 1, 2);
  auto d = read_digits(text.substr(b + 1), 1, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > month_days(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d) * 86400;
}

std::string utc_date_text(int64_t unix_secs) {
  // 253402300799 is 9999-12-31 23:59:59 UTC.
  if (unix_secs <= 0 || unix_secs > 253402300799) return "";
  const int64_t z = unix_secs / 86400 + 719468;
  const int64_t era = z / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

namespace {

std::optional<std::tm> local_tm(int64_t unix_secs) {
  if (unix_secs > int64_t(std::numeric_limits<time_t>::max())) return std::nullopt;
  const time_t t = time_t(unix_secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  // Beyond four-digit years the platform's text is not a date we show.
  if (int64_t(tm.tm_year) + 1900 > 262143) return std::nullopt;
  return tm;
}

}  // namespace

std::string date_or_never(int64_t unix_secs) {
  if (unix_secs < 1) return "never";
  const std::optional<std::tm> tm = local_tm(unix_secs);
  if (!tm) return "";
  return fmt::format("{:04}-{:02}-{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

std::string date_time_or_never(int64_t unix_secs) {
  if (unix_secs < 1) return "never";
  const std::optional<std::tm> tm = local_tm(unix_secs);
  if (!tm) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min);
}

std::optional<int64_t> local_day_start(std::string_view text) {
  const std::optional<int64_t> utc = parse_calendar_date(text);
  if (!utc) return std::nullopt;
  const std::string want = utc_date_text(*utc);
  if (want.empty()) return std::nullopt;
  // Local offsets lie within a day of UTC. Walk the minutes from a day
  // before and take the first whose local date is the day: a skipped
  // midnight gives the first minute after the jump, a doubled one the first.
  auto date_at = [](int64_t t) { return date_or_never(t); };
  int64_t t = *utc - 26 * 3600;
  const int64_t stop = *utc + 26 * 3600;
  // Coarse steps of 15 minutes (every offset in use is a multiple), then
  // back minute by minute, then second by second for the odd historic ones.
  while (t <= stop && date_at(t) < want) t += 900;
  if (t > stop || date_at(t) != want) return std::nullopt;
  while (date_at(t - 60) == want && t - 60 > *utc - 26 * 3600) t -= 60;
  while (date_at(t - 1) == want && t - 1 > *utc - 26 * 3600) t -= 1;
  return t;
}

uint8_t user_level(int64_t level) {
  return level < 0 ? uint8_t(0) : level > kMaxUserLevel ? kMaxUserLevel : uint8_t(level);
}

void apply_validation_set(User& u, const ValidationSet& set, int64_t now) {
  u.level = user_level(set.level);
  u.flags[0] = normalize_flags(set.flags1);
  u.exempt = normalize_flags(set.exempt);
  u.restrict = normalize_flags(set.restrict);
  if (set.minutes != 0) u.minutes_per_day = set.minutes;
  int64_t sum = 0;
  if (__builtin_add_overflow(u.credits, set.credits, &sum))
    sum = set.credits < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  u.credits = sum < 1 ? 0 : sum;
  if (set.expire_days != 0) {
    int64_t expire = 0;
    if (__builtin_add_overflow(now, int64_t(set.expire_days) * 86400, &expire))
      expire = std::numeric_limits<int64_t>::max();
    u.expire = expire;
  } else {
    u.expire = 0;
  }
}

std::string user_status_word(const User& u, uint8_t new_user_level, int64_t now) {
  if (u.deleted) return "deleted";
  if (u.level >= 90) return "sysop";
  if (is_guest(u)) return "guest";
  if (u.expire > 0 && u.expire < now) return "expired";
  if (u.level == new_user_level) return "new";
  return "";
}

const std::vector<std::pair<char, std::string>>& exemption_letter_names() {
  static const std::vector<std::pair<char, std::string>> names{
      {'A', "anonymous posts"},
      {'C', "page the sysop any time"},
      {'D', "download without credits or ratio"},
      {'E', "account never expires"},
      {'G', "on several nodes at once"},
      {'H', "no inactivity hang-up"},
      {'I', "hang up other nodes"},
      {'L', "unlimited logons a day"},
      {'N', "log on to locked nodes"},
      {'P', "permanent: never expires or removed"},
      {'R', "manage any file"},
      {'T', "no time limit"},
      {'X', "doors cost no credits"}};
  return names;
}

const std::vector<std::pair<char, std::string>>& restriction_letter_names() {
  static const std::vector<std::pair<char, std::string>> names{
      {'A', "no colour codes in posts"},
      {'B', "no beeps"},
      {'C', "no chat"},
      {'D', "no downloads"},
      {'E', "no e-mail (except to the sysop)"},
      {'G', "guest: no settings, GUEST in ARS"},
      {'J', "no quoting"},
      {'K', "can't read sent mail"},
      {'L', "one logon a day"},
      {'M', "no netmail"},
      {'N', "no posting on networked areas"},
      {'P', "no posting"},
      {'Q', "QWK network node"},
      {'R', "can't edit own file descriptions"},
      {'S', "can't e-mail the sysop"},
      {'T', "no file section"},
      {'U', "no uploads"},
      {'W', "no auto-message"},
      {'X', "no doors"}};
  return names;
}

}  // namespace kestrove
