// The statistics @-codes of screen files, from the total and today's rows.
#include <tuple>

#include "base/clock.hpp"
#include "term/display.hpp"
#include "db/stats.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace {

// Turns a statistics code's name into the text shown for it. One constant table maps each name to
// a row (the running total or today) and a counter in it; both public lookups scan that table, so
// they agree on which names exist. The value lookup then reads just the row it needs from the
// database and formats the counter as a date, a byte size or a plain number.
enum class Which { Total, Today };
enum class Field { Calls, NewUsers, Posts, Emails, Uploads, UploadBytes, Downloads, DownloadBytes, Minutes, Since };

struct StatCode {
  std::string_view name;
  Which which;
  Field field;
};

// A new name for an existing counter needs only a row here. Several names may share one meaning,
// but each name should appear once. The wording does not tell the period: STATS.NUSERS is today's
// count, while STATS.POSTS is the total.
constexpr StatCode kCodes[] = {
    {"TCALLS", Which::Total, Field::Calls},
    {"TOTALCALLS", Which::Total, Field::Calls},
    {"STATS.LOGONS", Which::Total, Field::Calls},
    {"TODAYCALLS", Which::Today, Field::Calls},
    {"CALLSTODAY", Which::Today, Field::Calls},
    {"STATS.LTODAY", Which::Today, Field::Calls},
    {"STATS.LOGONS_TODAY", Which::Today, Field::Calls},
    {"TNEWUSERS", Which::Total, Field::NewUsers},
    {"TODAYUSERS", Which::Today, Field::NewUsers},
    {"NEWUSERSTODAY", Which::Today, Field::NewUsers},
    {"STATS.NUSERS", Which::Today, Field::NewUsers},
    {"TPOSTS", Which::Total, Field::Posts},
    {"STATS.POSTS", Which::Total, Field::Posts},
    {"TODAYPOSTS", Which::Today, Field::Posts},
    {"STATS.PTODAY", Which::Today, Field::Posts},
    {"TEMAIL", Which::Total, Field::Emails},
    {"STATS.EMAIL", Which::Total, Field::Emails},
    {"TODAYEMAIL", Which::Today, Field::Emails},
    {"STATS.ETODAY", Which::Today, Field::Emails},
    {"TUPLOADS", Which::Total, Field::Uploads},
    {"STATS.ULS", Which::Total, Field::Uploads},
    {"TODAYUPLOADS", Which::Today, Field::Uploads},
    {"STATS.UTODAY", Which::Today, Field::Uploads},
    {"STATS.ULB", Which::Total, Field::UploadBytes},
    {"STATS.ULBTODAY", Which::Today, Field::UploadBytes},
    {"TDOWNLOADS", Which::Total, Field::Downloads},
    {"STATS.DLS", Which::Total, Field::Downloads},
    {"TODAYDOWNLOADS", Which::Today, Field::Downloads},
    {"STATS.DTODAY", Which::Today, Field::Downloads},
    {"STATS.DLB", Which::Total, Field::DownloadBytes},
    {"STATS.DLBTODAY", Which::Today, Field::DownloadBytes},
    {"TMINUTES", Which::Total, Field::Minutes},
    {"STATS.TIMEON", Which::Total, Field::Minutes},
    {"TODAYMINUTES", Which::Today, Field::Minutes},
    {"STATS.TTODAY", Which::Today, Field::Minutes},
    {"STATS.SINCE", Which::Total, Field::Since},
};

// Since is a date kept outside the counters, so it yields 0 here; the caller handles it before
// calling.
int64_t pick(const StatCounters& c, Field f) {
  switch (f) {
    case Field::Calls: return c.calls;
    case Field::NewUsers: return c.new_users;
    case Field::Posts: return c.posts;
    case Field::Emails: return c.emails;
    case Field::Uploads: return c.uploads;
    case Field::UploadBytes: return c.upload_bytes;
    case Field::Downloads: return c.downloads;
    case Field::DownloadBytes: return c.download_bytes;
    case Field::Minutes: return c.minutes;
    case Field::Since: return 0;
  }
  return 0;
}

}  // namespace

std::string format_day_month_year(int64_t unix_secs) {
  return format_local_time(unix_secs, "%d %b %Y");
}

// Compares the whole name, case included, without touching the database.
bool is_stats_at_code(std::string_view name) {
  for (const auto& c : kCodes)
    if (c.name == name) return true;
  return false;
}

// None means the name is not in the table. For example, TODAYPOSTS selects today's row and its
// posts counter, so 12 posts give "12".
std::optional<std::string> stats_atcode_value(const Db& db, std::string_view name) {
  const StatCode* code = nullptr;
  for (const auto& c : kCodes)
    if (c.name == name) code = &c;
  if (!code) return std::nullopt;

  StatCounters counters;
  // Only the total row fills this in, so a Since code paired with Today would format time 0.
  int64_t since = 0;
  if (code->which == Which::Total) {
    std::tie(counters, since) = stats_total_row(db);
  } else {
    counters = stats_day_row(db);
  }
  // Must come before pick, which would turn the date into 0.
  if (code->field == Field::Since) return format_day_month_year(since);
  int64_t v = pick(counters, code->field);
  if (code->field == Field::UploadBytes || code->field == Field::DownloadBytes)
    return format_byte_size(v);
  return std::to_string(v);
}

}  // namespace kestrove
