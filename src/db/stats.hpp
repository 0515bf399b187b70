// The caller statistics store: running counts of calls, new users, posts,
// e-mails, transfers and minutes, per day (stats_daily), per node and day
// (stats_node, calls only) and in all (stats_total). Counting never stands in
// the way of the work being counted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace kestrove {

class Db;
struct Msg;

// One thing to count, with its value: the node for Call, the size in bytes
// for Upload and Download, the minutes for Minutes; ignored otherwise.
struct StatKind {
  enum Tag { Call, NewUser, Post, Email, Upload, Download, Minutes };
  Tag tag;
  int64_t value = 0;
};

// The nine counters in their column order.
struct StatCounters {
  int64_t calls = 0;
  int64_t new_users = 0;
  int64_t posts = 0;
  int64_t emails = 0;
  int64_t uploads = 0;
  int64_t upload_bytes = 0;
  int64_t downloads = 0;
  int64_t download_bytes = 0;
  int64_t minutes = 0;
  bool operator==(const StatCounters&) const = default;
};

// The counter columns, in order.
extern const char* const kStatColumns[9];

// Counts one thing under the Db lock (the caller must not hold it). Never
// fails: a failure goes to the process log as "statistics: " and the error.
void stats_add(const Db& db, StatKind kind);
// The counting itself, for callers that already hold the lock.
void stats_bump(sqlite3* conn, StatKind kind);
// "calls=calls+?" and its amount, for each (column, amount).
std::vector<std::pair<std::string, int64_t>> stats_set_clauses(
    const std::vector<std::pair<std::string, int64_t>>& columns);
// Counts a stored local message as a post or an e-mail (caller holds the
// lock); a failure is dropped.
void stats_count_post(sqlite3* conn, const Msg& m) noexcept;
// Takes one call back from a day, the total and the day's node row, never
// below 0 (caller holds the lock).
void stats_uncount_call(sqlite3* conn, int64_t day, int64_t node);
// The local calendar day of a Unix time as YYYYMMDD (today's for a time that
// is no calendar date).
int64_t stats_day_key(int64_t unix_secs);
// Creates the tables when missing and then, only then, raises them to the
// counts the other tables show; at later opens it changes nothing.
void stats_backfill(sqlite3* conn);

// ---- Reading the counts ----

// The all-time counters and the time counting began (now when there is no
// row yet).
std::pair<StatCounters, int64_t> stats_total_row(const Db& db);
// Today's counters (all 0 when there is no row).
StatCounters stats_day_row(const Db& db);

// ---- Reports for the sysop's statistics screens ----

struct NodeCalls {
  int64_t node = 0;
  int64_t today = 0;
  int64_t total = 0;
  bool operator==(const NodeCalls&) const = default;
};
struct DailyStats {
  std::chrono::year_month_day date;  // server-local
  StatCounters counters;
  bool operator==(const DailyStats&) const = default;
};
struct CallsByTime {
  std::array<int64_t, 24> by_hour{};    // local hour 0-23
  std::array<int64_t, 7> by_weekday{};  // local weekday, 0 Sunday
};

// A date as its day key YYYYMMDD.
int64_t stats_date_key(std::chrono::year_month_day date);
// Every node that ever had a counted call, by node: its calls today and in all.
std::vector<NodeCalls> stats_calls_by_node(const Db& db);
// The callers rows counted by local hour and weekday of the call.
CallsByTime stats_calls_by_hour_weekday(const Db& db);
// Exactly n days, oldest first and today last; a day without a row is all 0.
// Empty for n of 0 or less.
std::vector<DailyStats> stats_daily_range(const Db& db, int64_t n);

}  // namespace kestrove
