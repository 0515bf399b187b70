#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "db/events.hpp"
#include "events/events.hpp"
#include "tests/support/server_fixture.hpp"

namespace kestrove::testing {
namespace {

namespace fs = std::filesystem;

// 2026-12-14 00:00:00 UTC
constexpr int64_t kDay = 1'797'206'400;

TEST(EventDueTest, DailyAndIntervalTable) {
  FixedZone zone("UTC");
  auto clock = std::make_shared<ManualClock>(kDay);
  set_clock(clock);
  const fs::path dir = make_temp_dir();
  {
    Db db = db_open(dir / "k.db");
    struct Step {
      int64_t at;  // seconds after kDay
      bool due;
      const char* record;
    };
    struct Case {
      Event e;
      std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // Added at 14:00 with time 03:00: marked done today, runs tomorrow once.
        {{.name = "a", .time = "03:00"},
         {{14 * 3600, false, "2026-12-14"}, {86400 + 2 * 3600, false, "2026-12-14"},
          {86400 + 3 * 3600, true, "2026-12-15"}, {86400 + 3 * 3600 + 30, false, "2026-12-15"}}},
        // Added at 14:00 with time 23:30: "never", runs at its minute.
        {{.name = "b", .time = "23:30"},
         {{14 * 3600, false, "never"}, {23 * 3600 + 1799, false, "never"}, {23 * 3600 + 1800, true, "2026-12-14"}}},
        // No colon or not a number: never on its own.
        {{.name = "c", .time = "0300"}, {{5 * 3600, false, nullptr}}},
        {{.name = "d", .time = "x:00"}, {{5 * 3600, false, nullptr}}},
        // Interval of 60 minutes: first tick, then 60 minutes after the start.
        {{.name = "e", .every_minutes = 60},
         {{0, true, "1797206400"}, {3599, false, "1797206400"}, {3600, true, "1797210000"}}},
    };
    for (const auto& c : cases) {
      for (const auto& st : c.steps) {
        clock->set_unix(kDay + st.at);
        EXPECT_EQ(event_due(db, c.e), st.due) << c.e.name << " at " << st.at;
        auto rec = kv_get(db, "event:" + c.e.name);
        if (st.record) EXPECT_EQ(rec.value_or("<none>"), st.record) << c.e.name << " at " << st.at;
        else EXPECT_FALSE(rec) << c.e.name;
      }
    }
    // An interval whose record lies ahead (clock set back) waits it out.
    kv_set(db, "event:f", std::to_string(kDay + 600));
    clock->set_unix(kDay);
    EXPECT_FALSE(event_due(db, {.name = "f", .every_minutes = 15}));
    clock->set_unix(kDay + 600 + 900);
    EXPECT_TRUE(event_due(db, {.name = "f", .every_minutes = 15}));
  }
  set_clock(nullptr);
  fs::remove_all(dir);
}

TEST(OutputTailTest, KeepsLastNonBlankLinesAndCharacters) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += i % 5 < 3 ? "   \r\n" : "line " + std::to_string(i) + "  \r\n";
  const std::string tail = output_tail(text, 20);
  EXPECT_EQ(tail.substr(0, 7), "line 3\n");  // the 20 non-blank lines are 3,4,8,9,...,48,49
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 49");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 19);
  const std::string long_line(3000, 'x');
  EXPECT_EQ(output_tail(long_line + "y", 20), std::string(1999, 'x') + "y");
}

TEST(ShellCommandTest, ExitStatusAndOutputInFolder) {
  const fs::path dir = make_temp_dir();
  auto r = run_shell_command("pwd; echo err >&2; exit 3", dir);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 3);
  EXPECT_EQ(r.output, fs::canonical(dir).string() + "\nerr\n");
  auto k = run_shell_command("kill -9 $$", dir);
  EXPECT_FALSE(k.code);
  EXPECT_EQ(k.signal, 9);
  fs::remove_all(dir);
}

class EventRunTest : public ServerTest {
 protected:
  void run(boost::asio::awaitable<void> aw) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }
};

TEST_F(EventRunTest, DISABLED_RunNowRequestRunsCommandAndRecordsIt) {
  Server& s = make_server(
      "[bbs]\nnodes = 2\n[[event]]\nname = \"Nightly\"\ntime = \"03:00\"\nrun = \"echo hi; exit 2\"\n"
      "enabled = false\n");
  EXPECT_EQ(request_event_run(s, "nope", "web").value_or(""), "There is no event called nope.");
  EXPECT_FALSE(request_event_run(s, "NIGHTLY", "web"));
  EXPECT_EQ(request_event_run(s, "nightly", "web").value_or(""), "Nightly is already waiting to run or running.");
  EXPECT_EQ(event_state_text("Nightly"), "waiting");
  auto item = events.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "event:Nightly\tweb");
  EXPECT_FALSE(events.try_receive());
  run(scheduler_serve(server, *item));
  auto runs = load_event_runs(db, std::string("Nightly"), 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].code, 2);
  EXPECT_EQ(runs[0].result, "exit code 2");
  EXPECT_EQ(runs[0].output, "hi");
  EXPECT_EQ(runs[0].who, "web");
  EXPECT_EQ(event_state_text("Nightly"), "");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text='event Nightly started (web)'"), 1);
  // The scheduler gone: the request fails and leaves nothing waiting.
  events = Receiver<std::string>();
  EXPECT_EQ(request_event_run(s, "Nightly", "web").value_or(""), "The event thread isn't running.");
  EXPECT_EQ(event_state_text("Nightly"), "");
}

TEST_F(EventRunTest, DISABLED_BuiltinJobRunAndUnknownJob) {
  make_server("[bbs]\nnodes = 1\n[[event]]\nname = \"bk\"\nevery_minutes = 5\nrun = \"backup\"\n");
  run(scheduler_tick(server));
  auto runs = load_event_runs(db, std::nullopt, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].result, "done");
  EXPECT_NE(runs[0].output.find("backup made in "), std::string::npos) << runs[0].output;
  run(scheduler_serve(server, "Ftn-Toss"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text='Ftn-Toss: unknown job Ftn-Toss'"), 1);
  // A second tick within the interval runs nothing.
  run(scheduler_tick(server));
  EXPECT_EQ(load_event_runs(db, std::nullopt, 10).size(), 1u);
}

TEST_F(EventRunTest, BackupKeepsNewestDatedFolders) {
  FixedZone zone("UTC");
  clock->set_unix(kDay);
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\nbackup_keep = 0\n");
  std::ofstream(dir / "NOTES.TOML") << "x";
  std::ofstream(dir / "kestrove.toml.new") << "x";
  const fs::path base = dir / "data" / "backup";
  for (const char* n : {"20261201", "20261202", "old", "2026120"}) fs::create_directories(base / n);
  const std::string summary = make_backup(*current_config(s), db);
  EXPECT_NE(summary.find("2 settings files)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("; 2 old backups removed"), std::string::npos) << summary;
  EXPECT_TRUE(fs::exists(base / "20261214" / "kestrove.db"));
  EXPECT_TRUE(fs::exists(base / "20261214" / "NOTES.TOML"));
  EXPECT_FALSE(fs::exists(base / "20261214" / "kestrove.toml.new"));
  EXPECT_FALSE(fs::exists(base / "20261201"));
  EXPECT_TRUE(fs::exists(base / "old"));
  EXPECT_TRUE(fs::exists(base / "2026120"));
}

TEST_F(EventRunTest, FailedBackupIsAFailedRun) {
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\nbackup_dir = \"blocker/b\"\n");
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  EXPECT_THROW(run_job(s, "backup"), Error);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'backup failed: creating %'"), 1);
}

TEST_F(EventRunTest, DISABLED_PurgeSparesTheProtected) {
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\npurge_inactive_days = 365\n");
  const int64_t now = now_unix();
  auto add = [&](const char* alias, int64_t created, int64_t last_on, uint8_t level = 20,
                 const char* exempt = "", const char* restrict = "") {
    User u = create_user(db, alias, "secretpw", level, 60);
    User after = u;
    after.created = created;
    after.last_on = last_on;
    after.exempt = exempt;
    after.restrict = restrict;
    save_user_changes(db, u, after);
    return u.id;
  };
  const int64_t old = now - 400 * 86400;
  const int64_t gone = add("Gone", old, old);
  const int64_t never = add("Never", old, 0);
  add("Fresh", now - 10 * 86400, 0);
  add("Sysop2", old, old, 90);
  add("Exempt", old, old, 20, "p");
  add("GuestLike", old, old, 20, "", "g");
  add("Guest", old, old);
  auto listed = purge_inactive_users(s, true, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users WHERE deleted=1"), 0);
  auto removed = purge_inactive_users(s, false, 0);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].id, gone);
  EXPECT_EQ(removed[1].id, never);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users WHERE deleted=1"), 2);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text='inactive users: 2 removed (after 365 days without a call)'"), 1);
}

TEST(EventTextTest, DurationAndWhen) {
  EXPECT_EQ(run_duration_text(100, 159), "59s");
  EXPECT_EQ(run_duration_text(100, 160), "1m00s");
  EXPECT_EQ(run_duration_text(100, 100), "0s");
  EXPECT_EQ(run_duration_text(100, 0), "-");
  EXPECT_EQ(event_when_text({.time = "03:00"}), "daily 03:00");
  EXPECT_EQ(event_when_text({.every_minutes = 15}), "every 15 min");
  EXPECT_EQ(event_when_text({}), "no time set");
}

}  // namespace
}  // namespace kestrove::testing
