// The statistics @-codes of screen files, from the total and today's rows.
#include <tuple>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "db/stats.hpp"
#include "session/db_atcodes.hpp"

namespace kestrove {

namespace {

enum class Which { Total, Today };
enum class StatField { Calls, NewUsers, Posts, Emails, Uploads, UploadBytes, Downloads, DownloadBytes, Minutes, Since };

struct StatCode {
  std::string_view name;
  Which which;
  StatField field;
};

constexpr StatCode kCodes[] = {
    {"TCALLS", Which::Total, StatField::Calls},
    {"TOTALCALLS", Which::Total, StatField::Calls},
    {"STATS.LOGONS", Which::Total, StatField::Calls},
    {"TODAYCALLS", Which::Today, StatField::Calls},
    {"CALLSTODAY", Which::Today, StatField::Calls},
    {"STATS.LTODAY", Which::Today, StatField::Calls},
    {"STATS.LOGONS_TODAY", Which::Today, StatField::Calls},
    {"TNEWUSERS", Which::Total, StatField::NewUsers},
    {"TODAYUSERS", Which::Today, StatField::NewUsers},
    {"NEWUSERSTODAY", Which::Today, StatField::NewUsers},
    {"STATS.NUSERS", Which::Today, StatField::NewUsers},
    {"TPOSTS", Which::Total, StatField::Posts},
    {"STATS.POSTS", Which::Total, StatField::Posts},
    {"TODAYPOSTS", Which::Today, StatField::Posts},
    {"STATS.PTODAY", Which::Today, StatField::Posts},
    {"TEMAIL", Which::Total, StatField::Emails},
    {"STATS.EMAIL", Which::Total, StatField::Emails},
    {"TODAYEMAIL", Which::Today, StatField::Emails},
    {"STATS.ETODAY", Which::Today, StatField::Emails},
    {"TUPLOADS", Which::Total, StatField::Uploads},
    {"STATS.ULS", Which::Total, StatField::Uploads},
    {"TODAYUPLOADS", Which::Today, StatField::Uploads},
    {"STATS.UTODAY", Which::Today, StatField::Uploads},
    {"STATS.ULB", Which::Total, StatField::UploadBytes},
    {"STATS.ULBTODAY", Which::Today, StatField::UploadBytes},
    {"TDOWNLOADS", Which::Total, StatField::Downloads},
    {"STATS.DLS", Which::Total, StatField::Downloads},
    {"TODAYDOWNLOADS", Which::Today, StatField::Downloads},
    {"STATS.DTODAY", Which::Today, StatField::Downloads},
    {"STATS.DLB", Which::Total, StatField::DownloadBytes},
    {"STATS.DLBTODAY", Which::Today, StatField::DownloadBytes},
    {"TMINUTES", Which::Total, StatField::Minutes},
    {"STATS.TIMEON", Which::Total, StatField::Minutes},
    {"TODAYMINUTES", Which::Today, StatField::Minutes},
    {"STATS.TTODAY", Which::Today, StatField::Minutes},
    {"STATS.SINCE", Which::Total, StatField::Since},
};

int64_t counter_of(const StatCounters& c, StatField f) {
  switch (f) {
    case StatField::Calls: return c.calls;
    case StatField::NewUsers: return c.new_users;
    case StatField::Posts: return c.posts;
    case StatField::Emails: return c.emails;
    case StatField::Uploads: return c.uploads;
    case StatField::UploadBytes: return c.upload_bytes;
    case StatField::Downloads: return c.downloads;
    case StatField::DownloadBytes: return c.download_bytes;
    case StatField::Minutes: return c.minutes;
    case StatField::Since: return 0;
  }
  return 0;
}

// The server-local date "%d %b %Y" ("14 Dec 2026").
std::string format_day_month_year(int64_t unix_secs) {
  return format_local_time(unix_secs, "%d %b %Y");
}

}  // namespace

bool is_stats_at_code(std::string_view name) {
  for (const auto& c : kCodes)
    if (c.name == name) return true;
  return false;
}

std::optional<std::string> stats_atcode_value(const Db& db, std::string_view name) {
  const StatCode* code = nullptr;
  for (const auto& c : kCodes)
    if (c.name == name) code = &c;
  if (!code) return std::nullopt;

  StatCounters counters;
  int64_t since = 0;
  if (code->which == Which::Total) {
    std::tie(counters, since) = stats_total_row(db);
  } else {
    counters = stats_day_row(db);
  }
  if (code->field == StatField::Since) return format_day_month_year(since);
  int64_t v = counter_of(counters, code->field);
  if (code->field == StatField::UploadBytes || code->field == StatField::DownloadBytes)
    return format_byte_size(v);
  return std::to_string(v);
}

}  // namespace kestrove
