/*
 * Checks the statistics against a database: what counting writes to stats_daily, stats_total and
 * stats_node, what reopening a database without those tables fills in, and what the reports read
 * back. Counts go in through stats_add or post_msg and are mostly read with plain SQL, so the
 * counting is tested apart from the reports. A day is keyed as yyyymmdd in local time; the tests
 * that name a date therefore pin the zone, and the report test moves the clock between counts. A
 * guard on the database is given up before the next call that takes the database itself.
 */
#include "tests/support/db_fixture.hpp"
#include "db/stats.hpp"
#include "db/msgs.hpp"
#include "db/sql.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

#include "base/log.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Reads one day's row by position, so the SELECT must list the columns in the order of the fields
// of StatCounters. A day without a row comes back as all zeros; a test that must tell the two
// apart counts the rows instead.
StatCounters day_row(const Db& db, int64_t day) {
  DbGuard g(db);
  Stmt st(g,
          "SELECT calls, new_users, posts, emails, uploads, upload_bytes, downloads, "
          "download_bytes, minutes FROM stats_daily WHERE day=?1");
  st.binds(day);
  if (!st.step()) return {};
  return {st.int64(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4),
          st.int64(5), st.int64(6), st.int64(7), st.int64(8)};
}

// The records of one logger: its name and the message.
struct Records : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::pair<std::string, std::string>> taken;
  void sink_it_(const spdlog::details::log_msg& m) override {
    // Name and payload are views into the log call's own buffers, so both are copied before the
    // call returns.
    taken.emplace_back(std::string(m.logger_name.data(), m.logger_name.size()),
                       std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

// A count that fails is a warning of the statistics' own logger; the
// caller goes on.
TEST_F(DbTest, AFailedCountIsLoggedUnderTheStatisticsName) {
  const std::shared_ptr<spdlog::logger> log = module_log("kestrove::stats");
  const auto caught = std::make_shared<Records>();
  // The logger outlives this test, so the sink has to come off again. That happens before the
  // first ASSERT, which would leave the test early, and pop_back takes the right sink only while
  // nothing else adds one in between.
  log->sinks().push_back(caught);
  // The trigger makes any insert into stats_daily fail with a known text. The guard is a temporary
  // that ends with this statement, so it is not held while stats_add runs.
  db_exec(db_lock(db).conn(),
          "CREATE TRIGGER no_stats BEFORE INSERT ON stats_daily BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  stats_add(db, {StatKind::Call, 1});
  log->sinks().pop_back();
  ASSERT_EQ(caught->taken.size(), 1u);
  EXPECT_EQ(caught->taken[0].first, "kestrove::stats");
  EXPECT_EQ(caught->taken[0].second.rfind("statistics: ", 0), 0u) << caught->taken[0].second;
  EXPECT_NE(caught->taken[0].second.find("disk full"), std::string::npos) << caught->taken[0].second;
}

TEST_F(DbTest, EachKindRaisesItsCounters) {
  const int64_t day = today_yyyymmdd();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM stats_daily"), 0);
  // The amount means something different by kind. Uploads of 0 and -50 bytes count as two uploads
  // and leave upload_bytes at 0; minutes of -5 and 12 give 12; the 123 of NewUser is not added, as
  // new_users rises by one; and the 3 of Call is the node, whose row in stats_node reaches 2.
  stats_add(db, {StatKind::Upload, 0});
  stats_add(db, {StatKind::Upload, -50});
  stats_add(db, {StatKind::Download, 700});
  stats_add(db, {StatKind::Minutes, -5});
  stats_add(db, {StatKind::Minutes, 12});
  stats_add(db, {StatKind::NewUser, 123});
  stats_add(db, {StatKind::Post, 0});
  stats_add(db, {StatKind::Email, 0});
  stats_add(db, {StatKind::Call, 3});
  stats_add(db, {StatKind::Call, 3});
  EXPECT_EQ(day_row(db, day), (StatCounters{2, 1, 1, 1, 2, 0, 1, 700, 12}));
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_node WHERE node=3"), 2);
  EXPECT_EQ(query_int(db, "SELECT minutes FROM stats_total"), 12);
  EXPECT_EQ(query_int(db, "SELECT upload_bytes FROM stats_total"), 0);
}

TEST_F(DbTest, UncountNeverGoesBelowZero) {
  DbGuard g(db);
  stats_uncount_call(g.conn(), 20200101, 1);  // no row for that day: only the total
  g.unlock();
  // Uncounting on a day that has no row must not create one, and the total stays at 0 instead of
  // going to -1.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM stats_daily"), 0);
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 0);
  stats_add(db, {StatKind::Call, 1});
  DbGuard g2(db);
  // The total falls from 1 to 0, but today's row keeps its call because the day given is another
  // one.
  stats_uncount_call(g2.conn(), 20200101, 1);
  g2.unlock();
  EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 0);
  EXPECT_EQ(day_row(db, today_yyyymmdd()).calls, 1);
}

TEST_F(DbTest, PostsCountOnlyLocalMessagesOfUsers) {
  struct Case {
    const char* area;
    const char* origin;
    int64_t from_user;
    int64_t posts, emails;
  };
  // The last two numbers are what the message adds, not the totals. The mail area is matched in
  // any case ("MaIl" is an email), the origin exactly ("LOCAL" counts nowhere), and a message from
  // user 0 is not counted.
  const Case cases[] = {
      {"general", "local", 1, 1, 0}, {"mail", "local", 1, 0, 1}, {"MaIl", "local", 2, 0, 1},
      {"general", "ftn", 1, 0, 0},   {"general", "local", 0, 0, 0}, {"general", "LOCAL", 1, 0, 0},
  };
  // Running sums, so each message is also checked for leaving the other counter alone. They end at
  // 1 post and 2 emails.
  int64_t posts = 0, emails = 0;
  for (const auto& c : cases) {
    auto m = make_msg(c.area, "x", c.from_user);
    m.origin = c.origin;
    post_msg(db, m);
    posts += c.posts;
    emails += c.emails;
    EXPECT_EQ(query_int(db, "SELECT posts FROM stats_total"), posts) << c.area << c.origin;
    EXPECT_EQ(query_int(db, "SELECT emails FROM stats_total"), emails) << c.area << c.origin;
  }
}

TEST(StatsBackfill, RaisedFromTheRowsOnceWhenTheTablesAppear) {
  auto dir = make_temp_dir();
  auto file = dir / "kestrove.db";
  auto clock = std::make_shared<ManualClock>(1'700'000'000);
  set_clock(clock);
  {
    Db db = db_open(file);
    DbGuard g(db);
    db_exec(g.conn(),
            "INSERT INTO users (alias, password, created, calls) VALUES ('a', '!', 1690000000, "
            "300), ('b', '!', 1690000000, 200);"
            "INSERT INTO users (alias, password, created, level) VALUES ('Sysop', '!', 1690000000, 99);"
            // An upload, a file the sysop copied into the area, and one
            // found with no name at all.
            "INSERT INTO files (area, name, size, uploader, date) VALUES ('MAIN', 'up.zip', 100, 'A', "
            "1690000000), ('MAIN', 'copied.zip', 900, 'Sysop', 1690000000), ('MAIN', 'found.zip', 5, '', "
            "1690000000);");
    // Twenty calls an hour apart, ten on node 1 and ten on node 2. They span 19 hours and may
    // cross midnight in the local zone, which is why the daily rows are checked by their sum.
    for (int i = 0; i < 20; ++i)
      Stmt(g,
           "INSERT INTO callers (user, alias, location, node, conn, time) VALUES (1, 'a', '', "
           "?1, 'Telnet', ?2)")
          .binds(1 + i % 2, 1'690'000'000 + i * 3600)
          .run();
    // As a database from before the statistics had them.
    db_exec(g.conn(), "DROP TABLE stats_daily; DROP TABLE stats_total; DROP TABLE stats_node;");
  }
  {
    Db db = db_open(file);
    // The total comes from the users' own counts, 300 + 200, and not from the 20 rows in callers,
    // which feed only the daily and node tables.
    EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 500);
    EXPECT_EQ(query_int(db, "SELECT SUM(calls) FROM stats_daily"), 20);
    EXPECT_EQ(query_int(db, "SELECT SUM(calls) FROM stats_node"), 20);
    EXPECT_EQ(query_int(db, "SELECT new_users FROM stats_total"), 3);
    EXPECT_EQ(query_int(db, "SELECT since FROM stats_total"), 1'690'000'000);
    // Only up.zip counts: its uploader 'A' matches the alias 'a' in another case. The sysop's copy
    // and the file without an uploader add neither an upload nor bytes.
    EXPECT_EQ(query_int(db, "SELECT SUM(uploads) FROM stats_daily"), 1);
    EXPECT_EQ(query_int(db, "SELECT SUM(upload_bytes) FROM stats_daily"), 100);
    // Rows a restart finds that were not counted as they came (an account
    // made outside a call, calls of a copied database) raise nothing later.
    DbGuard g(db);
    db_exec(g.conn(),
            "INSERT INTO users (alias, password, created, calls) VALUES ('c', '!', 1700000000, 1000);"
            "INSERT INTO callers (user, alias, location, node, conn, time) VALUES (4, 'c', '', 1, 'Telnet', "
            "1700000000);");
  }
  // The tables exist by now, so neither open may fill them again. A second fill would show here as
  // 1500 calls, 21 daily calls and 4 new users.
  for (int open = 0; open < 2; ++open) {
    Db db = db_open(file);
    EXPECT_EQ(query_int(db, "SELECT calls FROM stats_total"), 500) << open;
    EXPECT_EQ(query_int(db, "SELECT SUM(calls) FROM stats_daily"), 20) << open;
    EXPECT_EQ(query_int(db, "SELECT new_users FROM stats_total"), 3) << open;
  }
  set_clock(nullptr);
  std::filesystem::remove_all(dir);
}

TEST(StatsDayKey, LocalDateOrTodayForImpossibleTimes) {
  FixedZone zone("UTC0");
  // 20:58 on 9 March 2024 in UTC: 2024 * 10000 + 3 * 100 + 9.
  EXPECT_EQ(stats_day_key(1710017880), 20240309);
  EXPECT_EQ(stats_day_key(0), 19700101);
  EXPECT_EQ(stats_day_key(INT64_MAX), today_yyyymmdd());
  EXPECT_EQ(stats_day_key(INT64_MIN), today_yyyymmdd());
  auto clauses = stats_set_clauses({{"calls", 1}, {"upload_bytes", 9}});
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_EQ(clauses[0].first, "calls=calls+?");
  EXPECT_EQ(clauses[1], (std::pair<std::string, int64_t>{"upload_bytes=upload_bytes+?", 9}));
}

TEST_F(DbTest, ReportsByNodeTimeAndDay) {
  FixedZone zone("UTC");
  using namespace std::chrono;
  // A fresh store: nothing counted, every report empty or zero.
  EXPECT_TRUE(stats_calls_by_node(db).empty());
  const CallsByTime none = stats_calls_by_hour_weekday(db);
  EXPECT_EQ(none.by_hour, (std::array<int64_t, 24>{}));
  EXPECT_EQ(none.by_weekday, (std::array<int64_t, 7>{}));
  EXPECT_TRUE(stats_daily_range(db, 0).empty());

  const int64_t monday_noon = 1'797'249'600;  // 14 Dec 2026 12:00 UTC
  clock->set_unix(monday_noon - 86400);
  stats_add(db, {StatKind::Call, 1});
  stats_add(db, {StatKind::Upload, 1536});
  clock->set_unix(monday_noon);
  stats_add(db, {StatKind::Call, 2});
  stats_add(db, {StatKind::Call, 2});
  // Each entry is the node, its calls today and its calls in all. Node 1 was called the day
  // before, so it has 0 today and 1 in all.
  EXPECT_EQ(stats_calls_by_node(db), (std::vector<NodeCalls>{{1, 0, 1}, {2, 2, 2}}));

  // The range ends today and runs oldest first, with days that have no row filled in as zeros.
  // Index 12 is therefore 13 December and index 13 is the 14th.
  const auto days = stats_daily_range(db, 14);
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(days.front().date, year_month_day{2026y / December / 1});
  EXPECT_EQ(days.back().date, year_month_day{2026y / December / 14});
  EXPECT_EQ(days[12].counters, (StatCounters{1, 0, 0, 0, 1, 1536, 0, 0, 0}));
  EXPECT_EQ(days[13].counters.calls, 2);
  EXPECT_EQ(days[0].counters, StatCounters{});
  EXPECT_EQ(stats_date_key(days[0].date), 20261201);

  // Sunday 13 Dec 23:59 and Monday 10:00 (local time).
  {
    DbGuard g(db);
    for (int64_t t : {monday_noon - 12 * 3600 - 60, monday_noon - 2 * 3600, monday_noon - 2 * 3600 + 5})
      Stmt(g, "INSERT INTO callers (user, alias, location, node, conn, time) VALUES (1, 'a', '', 1, 'Telnet', ?1)")
          .binds(t)
          .run();
  }
  const CallsByTime by = stats_calls_by_hour_weekday(db);
  EXPECT_EQ(by.by_hour[23], 1);
  EXPECT_EQ(by.by_hour[10], 2);
  EXPECT_EQ(by.by_weekday[0], 1);
  EXPECT_EQ(by.by_weekday[1], 2);
  // The hour and weekday report reads the callers rows. The three calls counted at noon through
  // stats_add are not in it, or this sum would be above 3.
  EXPECT_EQ(std::accumulate(by.by_hour.begin(), by.by_hour.end(), int64_t(0)), 3);
}
