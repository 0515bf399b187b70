// The caller statistics store: its tables, the counters and the backfill.
#include "db/stats.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/internal.hpp"

namespace kestrove {

namespace {
// A failed count is logged under the statistics' own name.
constexpr auto stats_log = &module_logger<"kestrove::stats">;
}  // namespace

// The position in this list is the counter's index everywhere below: counter() must name its
// fields in the same order, the backfill's sources refer to it by number (4 is uploads, 5
// upload_bytes), and the inserts bind by it. A new counter also means changing each loop bound of
// 9 and the written-out placeholders.
const char* const kStatColumns[9] = {"calls",     "new_users",      "posts",
                                     "emails",    "uploads",        "upload_bytes",
                                     "downloads", "download_bytes", "minutes"};

namespace {

// Column definitions shared by stats_daily and stats_total. The default of 0 lets stats_bump
// create a row from its key alone and then add to it.
std::string counter_defs() {
  std::string c;
  for (int i = 0; i < 9; ++i) {
    if (i) c += ", ";
    c += kStatColumns[i];
    c += " INTEGER NOT NULL DEFAULT 0";
  }
  return c;
}

// The select and insert list in index order, which is what lets counters_at read the columns by
// position.
std::string column_names() {
  std::string c;
  for (int i = 0; i < 9; ++i) {
    if (i) c += ", ";
    c += kStatColumns[i];
  }
  return c;
}

// c=MAX(c, excluded.c) for every counter.
std::string max_assignments() {
  // In the upsert the bare name is the stored value and excluded the one being inserted: a stored
  // 5 against a new 3 stays 5.
  std::string m;
  for (int i = 0; i < 9; ++i) {
    if (i) m += ", ";
    m += std::string(kStatColumns[i]) + "=MAX(" + kStatColumns[i] + ", excluded." +
         kStatColumns[i] + ")";
  }
  return m;
}

// SQL for the local calendar day of a Unix time, as a number like 20240307. x is pasted into the
// statement as an expression, a column name or a CASE, so it must be SQL text and not a value. A
// NULL time gives a NULL day.
std::string day_of(const std::string& x) {
  return "CAST(strftime('%Y%m%d', " + x + ", 'unixepoch', 'localtime') AS INTEGER)";
}

// Amounts are added to running counters, so a negative one would lower them.
int64_t nonneg(int64_t v) { return v < 0 ? 0 : v; }

// Maps an event to the counters it raises and by how much. An upload of 500 bytes gives uploads 1
// and upload_bytes 500. The value is bytes for transfers and minutes for Minutes; for a Call it is
// the node, which stats_bump uses itself.
std::vector<std::pair<std::string, int64_t>> columns_for(const StatKind& k) {
  switch (k.tag) {
    case StatKind::Call: return {{"calls", 1}};
    case StatKind::NewUser: return {{"new_users", 1}};
    case StatKind::Post: return {{"posts", 1}};
    case StatKind::Email: return {{"emails", 1}};
    case StatKind::Upload: return {{"uploads", 1}, {"upload_bytes", nonneg(k.value)}};
    case StatKind::Download: return {{"downloads", 1}, {"download_bytes", nonneg(k.value)}};
    case StatKind::Minutes: return {{"minutes", nonneg(k.value)}};
  }
  return {};
}

// Gives a reference, so the same lookup serves to fill a counter and to read it. The index is not
// checked and must be 0 to 8.
int64_t& counter(StatCounters& c, int i) {
  int64_t* f[9] = {&c.calls,     &c.new_users, &c.posts,          &c.emails, &c.uploads,
                   &c.upload_bytes, &c.downloads, &c.download_bytes, &c.minutes};
  return *f[i];
}

// First column of the first row, with no row or a NULL taken as 0: SUM over an empty table is
// NULL.
int64_t single(sqlite3* conn, const std::string& sql) {
  Stmt st(conn, sql);
  if (!st.step() || st.is_null(0)) return 0;
  return st.int64(0);
}

}  // namespace

// Turns each column and amount into an addition such as "calls=calls+?" paired with the amount to
// bind. The column name goes into the SQL as it is, so it must come from a fixed list.
std::vector<std::pair<std::string, int64_t>> stats_set_clauses(
    const std::vector<std::pair<std::string, int64_t>>& columns) {
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(columns.size());
  for (const auto& [col, amount] : columns) out.emplace_back(col + "=" + col + "+?", amount);
  return out;
}

// Adds one event to today's row and to the all-time row, and for a call to the node's row too. It
// works on a connection the caller already holds, so it can run beside the statement that stored
// the event.
void stats_bump(sqlite3* conn, StatKind kind) {
  const int64_t day = today_yyyymmdd();
  auto clauses = stats_set_clauses(columns_for(kind));
  std::string set;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) set += ", ";
    set += clauses[i].first;
  }
  // The UPDATE below changes nothing when the day has no row, so one with zero counters is made
  // first; an existing row is left alone.
  Stmt(conn, "INSERT OR IGNORE INTO stats_daily (day) VALUES (?1)").binds(day).run();
  {
    // The bare ? of the clauses are numbered 1, 2 and so on from the left, so the amounts bind
    // from 1. The day is written in as a number and takes no parameter.
    Stmt st(conn, "UPDATE stats_daily SET " + set + " WHERE day=" + std::to_string(day));
    for (size_t i = 0; i < clauses.size(); ++i) st.bind(static_cast<int>(i) + 1, clauses[i].second);
    st.run();
  }
  // The start time is stored only when the single total row is first made; later events leave it
  // as it was.
  Stmt(conn, "INSERT OR IGNORE INTO stats_total (id, since) VALUES (1, ?1)").binds(now_unix()).run();
  {
    Stmt st(conn, "UPDATE stats_total SET " + set + " WHERE id=1");
    for (size_t i = 0; i < clauses.size(); ++i) st.bind(static_cast<int>(i) + 1, clauses[i].second);
    st.run();
  }
  if (kind.tag == StatKind::Call) {
    Stmt(conn,
         "INSERT INTO stats_node (day, node, calls) VALUES (?1, ?2, 1) "
         "ON CONFLICT(day, node) DO UPDATE SET calls=calls+1")
        .binds(day, kind.value)
        .run();
  }
}

// Takes the write lock itself, so a caller that already holds it must use stats_bump instead. A
// failure is only logged: the event being counted goes on regardless.
void stats_add(const Db& db, StatKind kind) {
  try {
    DbGuard g(db);
    stats_bump(g.conn(), kind);
  } catch (const std::exception& e) {
    stats_log()->warn("statistics: {}", to_error(e).joined());
  }
}

// Counts only messages written here by a known user; those with another origin or without a user
// id are passed over. Mail goes to the emails counter and not to posts.
void stats_count_post(sqlite3* conn, const Msg& m) noexcept {
  if (m.origin != "local" || m.from_user < 1) return;
  try {
    stats_bump(conn, {ascii_iequals(m.area, "MAIL") ? StatKind::Email : StatKind::Post, 0});
  } catch (const std::exception& e) {
    // A post stays stored whether or not it could be counted.
    stats_log()->warn("statistics: {}", to_error(e).joined());
  }
}

// Takes back what stats_bump added for one call, in the same three tables. The day is passed in
// because a call counted before midnight has to come off that day and not today. Counters stop at
// 0, and a missing row is simply not updated.
void stats_uncount_call(sqlite3* conn, int64_t day, int64_t node) {
  Stmt(conn, "UPDATE stats_daily SET calls=MAX(calls-1,0) WHERE day=?1").binds(day).run();
  Stmt(conn, "UPDATE stats_total SET calls=MAX(calls-1,0) WHERE id=1").run();
  Stmt(conn, "UPDATE stats_node SET calls=MAX(calls-1,0) WHERE day=?1 AND node=?2")
      .binds(day, node)
      .run();
}

int64_t stats_day_key(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // The cast back catches a time that time_t cannot hold. That, a failed conversion or a year
  // outside 0 to 9999 falls back to today's key.
  if (static_cast<int64_t>(t) != unix_secs || !localtime_r(&t, &tm) || tm.tm_year + 1900 < 0 ||
      tm.tm_year + 1900 > 9999)
    return today_yyyymmdd();
  // tm counts years from 1900 and months from 0: tm_year 124, tm_mon 2 and tm_mday 7 give
  // 20240307.
  return static_cast<int64_t>(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

void stats_backfill(sqlite3* conn) {
  // The counters are raised from the other tables once, when their tables
  // first appear (a database older than them). Later they count as things
  // happen; raising them again at every open would count the rows anew.
  const bool existed =
      single(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='stats_total'") > 0;
  const std::string c = counter_defs();
  // Runs at every call, after the check for stats_total above, which would otherwise find the
  // table just made. The CHECK on id holds stats_total to one row.
  db_exec(conn, ("CREATE TABLE IF NOT EXISTS stats_daily (day INTEGER PRIMARY KEY, " + c + ");" +
                 "CREATE TABLE IF NOT EXISTS stats_total (id INTEGER PRIMARY KEY CHECK (id = 1), "
                 "since INTEGER NOT NULL, " + c + ");" +
                 "CREATE TABLE IF NOT EXISTS stats_node (day INTEGER NOT NULL, node INTEGER NOT "
                 "NULL, calls INTEGER NOT NULL DEFAULT 0,\nPRIMARY KEY(day, node));")
                    .c_str());
  if (existed) return;

  db_transaction(conn, [&] {
    std::map<int64_t, StatCounters> days;
    struct Source {
      std::string sql;
      int count_col;  // counter filled by the count
      int sum_col;    // counter filled by the sum, or -1
    };
    // Each query gives day, count and sum, one row per local day. Nothing here fills downloads,
    // download_bytes or minutes, so those stay 0 in the days made by the backfill.
    const Source sources[] = {
        {"SELECT " + day_of("time") + ", COUNT(*), 0 FROM callers GROUP BY 1", 0, -1},
        {"SELECT " + day_of("CASE WHEN first_on > 0 THEN first_on ELSE created END") +
             ", COUNT(*), 0 FROM users WHERE created > 0 GROUP BY 1",
         1, -1},
        {"SELECT " + day_of("date") +
             ", COUNT(*), 0 FROM msgs WHERE origin='local' AND from_user > 0 AND area <> 'MAIL' "
             "GROUP BY 1",
         2, -1},
        {"SELECT " + day_of("date") +
             ", COUNT(*), 0 FROM msgs WHERE origin='local' AND from_user > 0 AND area = 'MAIL' "
             "GROUP BY 1",
         3, -1},
        // Uploads by callers: the files the sysop copied into an area are
        // listed under a sysop's name (or none) and were never uploaded.
        {"SELECT " + day_of("date") +
             ", COUNT(*), SUM(size) FROM files WHERE uploader <> '' AND EXISTS (SELECT 1 FROM users u "
             "WHERE u.alias = files.uploader COLLATE NOCASE AND u.level < 90) GROUP BY 1",
         4, 5},
    };
    for (const auto& s : sources) {
      Stmt st(conn, s.sql);
      while (st.step()) {
        // A time that cannot be turned into a day comes out as NULL, and int64 would throw on it.
        if (st.is_null(0)) continue;
        int64_t day = st.int64(0);
        if (day <= 0) continue;
        // Sources that share a day meet in one entry. Plain assignment is enough, since a query
        // gives each day once and no two sources fill the same counter.
        auto& entry = days[day];
        counter(entry, s.count_col) = st.int64(1);
        if (s.sum_col >= 0) counter(entry, s.sum_col) = st.is_null(2) ? 0 : st.int64(2);
      }
    }

    const std::string names = column_names();
    const std::string m = max_assignments();
    {
      Stmt up(conn, "INSERT INTO stats_daily (day, " + names +
                        ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(day) DO UPDATE SET " +
                        m);
      for (auto& [day, counts] : days) {
        // A statement that has been run must be reset before it takes new bindings. The old values
        // survive the reset, but all ten are bound again for each day.
        up.reset();
        up.bind(1, day);
        // The day is ?1, so counter i is ?(i+2): calls at ?2, minutes at ?10.
        for (int i = 0; i < 9; ++i) up.bind(i + 2, counter(counts, i));
        up.run();
      }
    }
    // WHERE true is there for SQLite's parser: without it, the ON of ON CONFLICT after a SELECT
    // can be read as a join condition.
    db_exec(conn, ("INSERT INTO stats_node (day, node, calls) SELECT " + day_of("time") +
                   ", node, COUNT(*) FROM callers WHERE true GROUP BY 1, 2\n"
                   "ON CONFLICT(day, node) DO UPDATE SET calls=MAX(calls, excluded.calls)")
                      .c_str());

    // Sums the daily rows, so it gives the right figures only after they have been written above.
    auto S = [&](const char* col) {
      return single(conn, std::string("SELECT SUM(") + col + ") FROM stats_daily");
    };
    auto U = [&](const char* sql) { return single(conn, sql); };
    StatCounters t;
    // The day rows and the users' own totals can differ, and the larger wins: 40 calls by day
    // against 100 in the user records gives 100. The all-time row can therefore exceed the sum of
    // the days.
    t.calls = std::max(S("calls"), U("SELECT SUM(calls) FROM users"));
    t.new_users = std::max(S("new_users"), U("SELECT COUNT(*) FROM users"));
    t.posts = S("posts");
    t.emails = S("emails");
    t.uploads = std::max(S("uploads"), U("SELECT SUM(uploads) FROM users"));
    t.upload_bytes = std::max(S("upload_bytes"), U("SELECT SUM(upload_bytes) FROM users"));
    // Downloads are also counted per file, which gives a third figure to compare.
    t.downloads = std::max({S("downloads"), U("SELECT SUM(downloads) FROM users"),
                            U("SELECT SUM(downloads) FROM files")});
    t.download_bytes = std::max(S("download_bytes"), U("SELECT SUM(download_bytes) FROM users"));
    t.minutes = S("minutes");
    int64_t since = U(
        "SELECT MIN(t) FROM (SELECT MIN(time) AS t FROM callers UNION ALL SELECT MIN(created) "
        "FROM users WHERE created > 0)");
    // With no callers and no dated accounts the minimum is NULL, which single turns into 0, and
    // counting starts now.
    if (since <= 0) since = now_unix();

    Stmt tot(conn, "INSERT INTO stats_total (id, since, " + names +
                       ") VALUES (1, ?1, ?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE "
                       "SET since=MIN(since, excluded.since), " +
                       m);
    tot.bind(1, since);
    for (int i = 0; i < 9; ++i) tot.bind(i + 2, counter(t, i));
    tot.run();
  });
}

// ---- Reports ----------------------------------------------------------------

namespace {

// Reads nine counters from the current row, starting at column `first`: 1 where since or day comes
// before them, 0 where they stand alone.
StatCounters counters_at(const Stmt& st, int first) {
  StatCounters c;
  for (int i = 0; i < 9; ++i) counter(c, i) = st.int64(first + i);
  return c;
}

std::chrono::year_month_day local_today() {
  const int64_t key = today_yyyymmdd();
  // Splits the key by division: 20240307 gives 2024, then 202403 % 100 = 3, then 7.
  return std::chrono::year_month_day{std::chrono::year{int(key / 10000)}, std::chrono::month{unsigned(key / 100 % 100)},
                                     std::chrono::day{unsigned(key % 100)}};
}

}  // namespace

std::pair<StatCounters, int64_t> stats_total_row(const Db& db) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT since, " + column_names() + " FROM stats_total WHERE id=1");
  if (!st.step()) return {StatCounters{}, now_unix()};
  return {counters_at(st, 1), st.int64(0)};
}

StatCounters stats_day_row(const Db& db) {
  int64_t day = today_yyyymmdd();
  DbReadGuard g(db);
  Stmt st(g, "SELECT " + column_names() + " FROM stats_daily WHERE day=?1");
  st.binds(day);
  // A day gets its row with its first event, so no row means all zeros.
  if (!st.step()) return StatCounters{};
  return counters_at(st, 0);
}

// Builds the same key as stats_day_key. Keys sort as the dates do, so a range can be compared as
// integers, but they have gaps at month ends and cannot be used to count days.
int64_t stats_date_key(std::chrono::year_month_day date) {
  return int64_t(int(date.year())) * 10000 + int64_t(unsigned(date.month())) * 100 + unsigned(date.day());
}

// Lists every node that has a row on any day, so one without calls today still appears, with 0 for
// today.
std::vector<NodeCalls> stats_calls_by_node(const Db& db) {
  const int64_t today = today_yyyymmdd();
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT node, SUM(CASE WHEN day=?1 THEN calls ELSE 0 END), SUM(calls) FROM stats_node GROUP BY node "
          "ORDER BY node");
  st.binds(today);
  std::vector<NodeCalls> out;
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.int64(2)});
  return out;
}

// Counts the rows of the callers table and not the counters, so it covers just the calls that
// table holds.
CallsByTime stats_calls_by_hour_weekday(const Db& db) {
  CallsByTime r;
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT CAST(strftime('%H', time, 'unixepoch', 'localtime') AS INTEGER), CAST(strftime('%w', time, "
          "'unixepoch', 'localtime') AS INTEGER), COUNT(*)\nFROM callers GROUP BY 1, 2");
  while (st.step()) {
    const int64_t h = st.int64(0), w = st.int64(1), k = st.int64(2);
    // Groups are hour and weekday pairs, so one hour can come up seven times and has to be added
    // up. Weekday 0 is Sunday.
    if (h >= 0 && h <= 23) r.by_hour[size_t(h)] += k;
    if (w >= 0 && w <= 6) r.by_weekday[size_t(w)] += k;
  }
  return r;
}

// Gives one entry per day, oldest first and ending today, with zeros for days that have no row. A
// count of 0 or less gives an empty list.
std::vector<DailyStats> stats_daily_range(const Db& db, int64_t n) {
  if (n <= 0) return {};
  using namespace std::chrono;
  // Past the calendar's reach the range is cut to the days it has.
  n = std::min<int64_t>(n, 3'000'000);
  const sys_days today{local_today()};
  // Today is one of the n days: with n = 7 on the 10th, the first is the 4th.
  const sys_days first = today - days{n - 1};
  std::map<int64_t, StatCounters> rows;
  {
    DbReadGuard g(db);
    Stmt st(g, "SELECT day, " + column_names() + " FROM stats_daily WHERE day >= ?1 AND day <= ?2");
    st.binds(stats_date_key(year_month_day{first}), stats_date_key(year_month_day{today}));
    while (st.step()) rows[st.int64(0)] = counters_at(st, 1);
  }
  std::vector<DailyStats> out;
  out.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    // Stepping in real days and converting each to its key carries the walk correctly over month
    // and year ends.
    const year_month_day d{first + days{i}};
    const auto it = rows.find(stats_date_key(d));
    out.push_back({d, it == rows.end() ? StatCounters{} : it->second});
  }
  return out;
}

}  // namespace kestrove
