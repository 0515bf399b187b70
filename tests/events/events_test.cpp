/*
 * Tests the event scheduler, its built-in jobs, the backups and the nightly upkeep. The plain
 * tests call the helpers for due times, shell commands and display texts directly. Those on
 * EventRunTest build a server from TOML text, take a SchedulerState from start(), then push queue
 * items, ticks or single jobs through run(), which blocks until the coroutine is over. Results are
 * read back from the run records, the log table, kv and the disk. Where time matters a manual
 * clock supplies it, so a test picks the hour itself. The network settings files have to be
 * written before start(), which reads them.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "db/events.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "cli/features.hpp"
#include "events/events.hpp"
#include "ftn/toss.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/server_fixture.hpp"

namespace kestrove::testing {
namespace {

namespace fs = std::filesystem;

// 2026-12-14 00:00:00 UTC
constexpr int64_t kDay = 1'797'206'400;

// Pins both kinds of schedule against the record kept in kv under "event:" plus the name.
// event_due is not a pure question: it writes that record as it answers, so the steps of a case
// build on each other and their order matters.
TEST(EventDueTest, DailyAndIntervalTable) {
  FixedZone zone("UTC");
  auto clock = std::make_shared<ManualClock>(kDay);
  set_clock(clock);
  const fs::path dir = make_temp_dir();
  {
    // The database lives in this inner block so that it is closed before remove_all deletes the
    // folder it lies in.
    Db db = db_open(dir / "k.db");
    struct Step {
      int64_t at;  // seconds after kDay
      bool due;
      // The kv value expected after the call. Daily events store a local date or "never", interval
      // events the Unix time of their last start, and nullptr means that no record may have been
      // written.
      const char* record;
    };
    struct Case {
      Event e;
      std::vector<Step> steps;
    };
    // The cases share one database, so each needs a name of its own or it would meet another's
    // record. Fields that an initializer leaves out take their defaults, which is why the
    // missing-initializer warning is turned off at the top.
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
        // Each case starts its own count from kDay, so the clock jumps back between cases. That
        // does no harm, since a record belongs to one event name.
        clock->set_unix(kDay + st.at);
        EXPECT_EQ(event_due(db, c.e), st.due) << c.e.name << " at " << st.at;
        auto rec = kv_get(db, "event:" + c.e.name);
        if (st.record) EXPECT_EQ(rec.value_or("<none>"), st.record) << c.e.name << " at " << st.at;
        else EXPECT_FALSE(rec) << c.e.name;
      }
    }
    // A record far in the past is simply long ago.
    kv_set(db, "event:g", "-9223372036854775808");
    // The record is the smallest int64, so a plain "now minus record" would overflow. The event
    // must still come out as due rather than as one that lies ahead.
    EXPECT_TRUE(event_due(db, {.name = "g", .every_minutes = 15}));
    // An interval whose record lies ahead (clock set back) waits it out.
    kv_set(db, "event:f", std::to_string(kDay + 600));
    // The record is ten minutes ahead of the clock, so the event is not due. It becomes due 900
    // seconds after the record, at kDay + 1500, and not 900 seconds after the clock was set back.
    clock->set_unix(kDay);
    EXPECT_FALSE(event_due(db, {.name = "f", .every_minutes = 15}));
    clock->set_unix(kDay + 600 + 900);
    EXPECT_TRUE(event_due(db, {.name = "f", .every_minutes = 15}));
  }
  set_clock(nullptr);
  fs::remove_all(dir);
}

// output_tail first drops blank lines and trailing blanks, then keeps the last n lines, and holds
// the result to its last 2000 characters.
TEST(OutputTailTest, KeepsLastNonBlankLinesAndCharacters) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += i % 5 < 3 ? "   \r\n" : "line " + std::to_string(i) + "  \r\n";
  const std::string tail = output_tail(text, 20);
  EXPECT_EQ(tail.substr(0, 7), "line 3\n");  // the 20 non-blank lines are 3,4,8,9,...,48,49
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 49");
  // 20 lines are joined by 19 line feeds: none follows the last line, and the carriage returns are
  // gone too.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 19);
  const std::string long_line(3000, 'x');
  // 3001 characters on one line are cut to 2000 from the front, which leaves 1999 x and the final
  // y.
  EXPECT_EQ(output_tail(long_line + "y", 20), std::string(1999, 'x') + "y");
  // Characters, not bytes, are counted; damaged UTF-8 becomes U+FFFD and
  // Unicode blanks at a line's end go.
  EXPECT_EQ(output_tail(std::string(2500, 'a') + "\xc3\xa9", 1), std::string(1999, 'a') + "\xc3\xa9");
  // The byte ff is not valid UTF-8 and turns into U+FFFD. The no-break space after it is stripped,
  // and the second line, a lone ideographic space, counts as blank and vanishes.
  EXPECT_EQ(output_tail("a\xff\xc2\xa0\n\xe3\x80\x80\n", 5), "a\xef\xbf\xbd");
}


// Covers the three ways a command can end: with an exit code, by a signal, in which case code
// stays empty and signal is set, or by never starting, which throws.
TEST(ShellCommandTest, ExitStatusOutputAndStartFailures) {
  const fs::path dir = make_temp_dir();
  auto r = run_shell_command("pwd; echo err >&2; exit 3", dir);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 3);
  // Standard error lands in the same output as standard output, in the order written. The folder
  // is made canonical because pwd may print it with symbolic links resolved.
  EXPECT_EQ(r.output, fs::canonical(dir).string() + "\nerr\n");
  auto k = run_shell_command("kill -9 $$", dir);
  EXPECT_FALSE(k.code);
  EXPECT_EQ(k.signal, 9);
  // The server ignores SIGPIPE; a command gets the default again.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec. Without the reset in the child, the kill would do
  // nothing, the shell would reach "exit 0" and code would hold 0 instead of being empty.
  auto p = run_shell_command("kill -PIPE $$; exit 0", dir);
  ::signal(SIGPIPE, old);
  EXPECT_FALSE(p.code);
  EXPECT_EQ(p.signal, SIGPIPE);
  // A working folder that is not there is a failure to start, not an exit code.
  try {
    run_shell_command("true", dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "entering " + (dir / "missing").string() + ": No such file or directory");
  }
  fs::remove_all(dir);
}

// Runs a coroutine to its end on an io_context of its own, its waits on
// the fixture's manual clock.
class EventRunTest : public ServerTest {
 protected:
  // Blocks until the coroutine has ended and hands its exception to the caller. The error is kept
  // aside first and thrown last, so that the io_context is gone and the timers are unset even when
  // the coroutine fails.
  void run(boost::asio::awaitable<void> aw) {
    auto timers = std::make_shared<FakeTimers>(clock);
    set_timers(timers);
    std::exception_ptr error;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
      timers->run(io);
    }
    set_timers(nullptr);
    if (error) std::rethrow_exception(error);
  }
  // Runs scheduler_start and returns the state it produced. run takes an awaitable without a
  // value, so the state comes out through a reference to the local st, which outlives the
  // coroutine because run waits for it. Server and target are passed as parameters, not captured,
  // so they are held in the coroutine's own frame.
  SchedulerState start() {
    SchedulerState st;
    run([](std::shared_ptr<Server> s, SchedulerState& out) -> boost::asio::awaitable<void> {
      auto begin = scheduler_start(s);
      out = co_await std::move(begin);
    }(server, st));
    return st;
  }
  // Handles one queue item as the scheduler would: either "event:name", with an optional tab and
  // requester, or the bare name of a job. A job that fails here ends up as a log line, not as an
  // exception.
  void serve(SchedulerState& st, const std::string& item) { run(scheduler_serve(server, st, item)); }
  void tick(SchedulerState& st) { run(scheduler_tick(server, st)); }
  // Runs a job directly, past the queue. Unlike serve, a failure comes out as an exception, so a
  // test can check the error text itself.
  void job(const std::string& name, const SchedulerState& st) { run(run_job(JobContext{name, st.settings, server})); }
  // Counts log lines whose text equals the given one in full. For a line with a changing part, the
  // tests query with LIKE instead.
  int64_t log_count(const std::string& text) {
    DbReadGuard g(db);
    Stmt st(g, "SELECT COUNT(*) FROM log WHERE text=?1");
    st.binds(text);
    return st.step() ? st.int64(0) : 0;
  }
  std::vector<std::string> log_lines() {
    DbReadGuard g(db);
    Stmt st(g, "SELECT text FROM log ORDER BY id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  // Writes a file below the BBS folder, replacing an earlier one and creating the folders above
  // it. The stream is a temporary, so the text is flushed and closed when the statement ends and
  // can be read at once.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  }
};

// Follows a "run now" request from the web to the run record: the request marks the event as
// waiting and queues an item, and serving that item runs the command and clears the mark. The
// event is disabled and has a time, yet a request still runs it.
TEST_F(EventRunTest, RunNowRequestRunsCommandAndRecordsIt) {
  Server& s = make_server(
      "[bbs]\nnodes = 2\n[[event]]\nname = \"Nightly\"\ntime = \"03:00\"\nrun = \"echo hi; exit 2\"\n"
      "enabled = false\n");
  auto st = start();
  EXPECT_EQ(request_event_run(s, "nope", "web").value_or(""), "There is no event called nope.");
  // An empty result means the request was accepted. Names match without regard to case, but the
  // log and the queue item carry the configured spelling, Nightly.
  EXPECT_FALSE(request_event_run(s, "NIGHTLY", "web"));
  EXPECT_EQ(request_event_run(s, "nightly", "web").value_or(""), "Nightly is already waiting to run or running.");
  EXPECT_EQ(event_state_text("Nightly"), "waiting");
  EXPECT_EQ(log_count("web asked to run event Nightly now"), 1);
  auto item = events.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "event:Nightly\tweb");
  EXPECT_FALSE(events.try_receive());
  serve(st, *item);
  auto runs = load_event_runs(db, std::string("Nightly"), 10);
  ASSERT_EQ(runs.size(), 1u);
  // Any exit code but 0 makes the run failed. The output is stored trimmed, "hi" without its line
  // feed.
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].code, 2);
  EXPECT_EQ(runs[0].result, "exit code 2");
  EXPECT_EQ(runs[0].output, "hi");
  EXPECT_EQ(runs[0].who, "web");
  EXPECT_EQ(event_state_text("Nightly"), "");
  EXPECT_EQ(log_count("event Nightly started (web)"), 1);
  EXPECT_EQ(log_count("event Nightly: exit code 2"), 1);
  // No requester named: "sysop"; a name no longer configured clears its wait.
  serve(st, "event:nightly");
  EXPECT_EQ(log_count("event Nightly started (sysop)"), 1);
  // Accepted again, since the earlier run is over. Its item is taken off the queue but not served,
  // so Nightly stays marked as waiting until it is cleared by hand below.
  EXPECT_FALSE(request_event_run(s, "Nightly", "web"));
  (void)events.try_receive();
  serve(st, "event:Gone\tweb");
  EXPECT_EQ(log_count("event Gone: not in the settings any more"), 1);
  // The scheduler gone: the request fails and leaves nothing waiting.
  clear_waiting_request("Nightly");
  // Assigning a fresh receiver drops the one the server sends to, as if the event thread had
  // ended. The mark had to be cleared first, or the request would be turned down as already
  // waiting.
  events = Receiver<std::string>();
  EXPECT_EQ(request_event_run(s, "Nightly", "web").value_or(""), "The event thread isn't running.");
  EXPECT_EQ(event_state_text("Nightly"), "");
}

// An event whose run text names a built-in job runs that job instead of a shell command, and the
// log lines the job wrote become the run's output.
TEST_F(EventRunTest, BuiltinJobRunAndUnknownJob) {
  make_server("[bbs]\nnodes = 1\n[[event]]\nname = \"bk\"\nevery_minutes = 5\nrun = \"backup\"\n");
  auto st = start();
  // An interval event without a record is due at once, so the first tick already runs the backup.
  tick(st);
  auto runs = load_event_runs(db, std::nullopt, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].result, "done");
  EXPECT_EQ(runs[0].output.find("backup made in "), 0u) << runs[0].output;
  // Job names, unlike event names, are matched by case: "ftn-toss" is a job, "Ftn-Toss" is not. No
  // run record comes of it, as the count of 1 below shows.
  serve(st, "Ftn-Toss");
  EXPECT_EQ(log_count("Ftn-Toss: unknown job Ftn-Toss"), 1);
  // A second tick within the interval runs nothing; five minutes on it runs.
  tick(st);
  EXPECT_EQ(load_event_runs(db, std::nullopt, 10).size(), 1u);
  clock->advance(std::chrono::minutes(5));
  tick(st);
  EXPECT_EQ(load_event_runs(db, std::nullopt, 10).size(), 2u);
}

// A run is recorded when it begins, so one cut short by a stop stays open in the table.
// scheduler_start closes such leftovers as failed.
TEST_F(EventRunTest, InterruptedRunsAreClosedAtStart) {
  make_server("[bbs]\nnodes = 1\n");
  const int64_t id = start_event_run(db, "x", "timed");
  start();
  auto runs = load_event_runs(db, std::string("x"), 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, id);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].result, "the BBS stopped while it ran");
  // An open run would show "-". "0s" proves that an end was stored, here the same moment as the
  // start because the manual clock has not moved.
  EXPECT_EQ(run_duration_text(runs[0]), "0s");
}

// The mark a built-in job's output is read after: the newest id, 0 for an
// empty log, and none when the log does not read (never 0, which would take
// every older line for the job's).
TEST_F(EventRunTest, TheLogMarkIsNoneWhenTheLogDoesNotRead) {
  make_server("[bbs]\nnodes = 1\n");
  { DbGuard g(db); db_exec(g.conn(), "DELETE FROM log"); }
  EXPECT_EQ(max_log_id(db), std::optional<int64_t>(0));
  db_log(db, 0, "one");
  db_log(db, 0, "two");
  const std::optional<int64_t> mark = max_log_id(db);
  ASSERT_TRUE(mark && *mark > 0);
  // The mark itself is excluded: only lines with a greater id are returned. One below the newest
  // id therefore gives just "two".
  EXPECT_EQ(node0_log_after(db, *mark - 1), std::vector<std::string>{"two"});
  { DbGuard g(db); db_exec(g.conn(), "DROP TABLE log"); }
  EXPECT_EQ(max_log_id(db), std::nullopt);
}

// Waits that end at once, moving the clock to their end, and count
// themselves: the test acts at the n-th wait, with nothing else running.
class CountingTimers final : public TimerSource {
 public:
  CountingTimers(std::shared_ptr<ManualClock> c, std::function<void(int)> on_wait)
      : clock_(std::move(c)), on_wait_(std::move(on_wait)) {}
  time_point now() const override { return clock_->now_steady(); }
  // Never suspends, so the waiting coroutine goes straight on. The callback runs before the clock
  // moves, which means that a change made in wait n is seen by the look that follows that wait. A
  // deadline already past leaves the clock alone, so time cannot run backwards.
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    on_wait_(++waits_);
    if (t > clock_->now_steady()) clock_->advance(t - clock_->now_steady());
    co_return;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::function<void(int)> on_wait_;
  // Raised before it is passed on, so the first wait is number 1 and a case can use 0 for "never".
  int waits_ = 0;
};

// An exclusive event is recorded at once but holds back its command while any node is in a door,
// looking again after each wait. The looks are ten seconds apart: three waits give a start at 30
// seconds, and the limit is 3600.
TEST_F(EventRunTest, ExclusiveEventWaitsForTheDoors) {
  struct Case {
    const char* what;
    int door_left_in_wait;  // 0: never
    int64_t started_after;  // seconds after the run was recorded
  };
  const Case cases[] = {
      {"the door is left during the third wait: the fourth look finds it free", 3, 30},
      {"the door stays taken: after an hour of looks the run goes on", 0, 3600},
  };
  make_server("[bbs]\nnodes = 2\n[[event]]\nname = \"ex\"\nrun = \"true\"\nexclusive = true\n");
  auto st = start();
  for (const auto& c : cases) {
    {
      DbGuard g(db);
      // Both tables are emptied so that the queries below can find nothing but this case's run and
      // its "started" line.
      db_exec(g.conn(), "DELETE FROM log; DELETE FROM event_runs;");
    }
    // Puts node 1 into a door. This is repeated for each case because the first one clears the
    // map.
    server->node_doors.with([](auto& m) { m[1] = "lord"; });
    auto counting = std::make_shared<CountingTimers>(clock, [&](int n) {
      if (n == c.door_left_in_wait) server->node_doors.with([](auto& m) { m.clear(); });
    });
    const int64_t t0 = now_unix();
    {
      boost::asio::io_context io;
      set_timers(counting);
      const Event ev = current_config(*server)->main.event.front();
      boost::asio::co_spawn(io, run_event(server, ev, "timed", st.settings), boost::asio::detached);
      io.run();
      set_timers(nullptr);
    }
    auto runs = load_event_runs(db, std::string("ex"), 1);
    ASSERT_EQ(runs.size(), 1u) << c.what;
    // The run's start is the time it was recorded, before any waiting. When the command really
    // began is told by the time of the log line, checked further down.
    EXPECT_EQ(runs[0].start, t0) << c.what;
    EXPECT_EQ(runs[0].status, "ok") << c.what;
    DbReadGuard g(db);
    Stmt q(g, "SELECT time FROM log WHERE text='event ex started'");
    ASSERT_TRUE(q.step()) << c.what;
    EXPECT_EQ(q.int64(0) - t0, c.started_after) << c.what;
  }
}

// A FidoNet setup whose one link polls a port where nothing answers.
std::string ftn_toml(int port) {
  return "system_name = \"Test BBS\"\nsysop = \"Jane Doe\"\ninbound = \"in\"\nsecure_inbound = \"secure\"\n"
         "outbound = \"out\"\ntemp = \"tmp\"\norigin = \"Test BBS, somewhere\"\nlisten = \"\"\ntimeout_secs = 5\n"
         "[[network]]\nname = \"FidoNet\"\naddress = \"2:250/100\"\n"
         "[[link]]\nnetwork = \"FidoNet\"\naddress = \"2:250/1\"\nhost = \"127.0.0.1:" +
         std::to_string(port) + "\"\n";
}
// Two hubs, the second switched off. The first host line is replaced by the test that needs a
// port, so its wording must stay in step with the search there.
constexpr const char* kQwkToml =
    "[node]\nqwk_id = \"MYBBS\"\nbbs_name = \"My BBS\"\ninet_addr = \"bbs.example\"\nwork_dir = \"data/qnet\"\n"
    "[[hub]]\nid = \"HUB1\"\nhost = \"h\"\npassword = \"p\"\npoll_minutes = 0\n"
    "[[hub]]\nid = \"OFF\"\nhost = \"h\"\npassword = \"p\"\nenabled = false\n";

TEST_F(EventRunTest, JobsWithoutTheirNetworkSettings) {
  make_server("[bbs]\nnodes = 1\n");
  auto st = start();
  EXPECT_FALSE(st.settings.ftn);
  EXPECT_FALSE(st.settings.qwk);
  // Without settings these jobs return quietly. The check of the whole log further down shows that
  // they wrote nothing either, while ftn-poll leaves a line saying why it did nothing.
  for (const char* name : {"export", "ftn-toss", "qwk-exchange", "ftn-toss:x"}) EXPECT_NO_THROW(job(name, st)) << name;
  job("ftn-poll", st);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"FidoNet is not set up (no ftn.toml)"});
  // No feature registration is needed: the job reaches the BBS list itself.
  EXPECT_FALSE(server->features);
  try {
    job("bbslist", st);
    ADD_FAILURE() << "bbslist succeeded while switched off";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "the BBS list is switched off ([bbslist] enabled = false in kestrove.toml)");
  }
}

// Runs the network jobs against a port that refuses calls. Each of them succeeds: a link or hub
// that cannot be reached is a log line, not a failed job, and a poll still tosses afterwards.
TEST_F(EventRunTest, NetworkJobsRunAndReport) {
  make_server("[bbs]\nnodes = 1\n");
  server->features = build_features();
  // A port bound but not listening: a call there is refused at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket closed(io);
  closed.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free one. The socket stays open to the end of the test, so no
  // other program can take the port and answer.
  closed.bind({boost::asio::ip::address_v4::loopback(), 0});
  write("ftn.toml", ftn_toml(closed.local_endpoint().port()));
  // The hub's FTP server is that port too.
  std::string qwk_toml = kQwkToml;
  // Ten is the length of the text searched for, host = "h" with its quotes. find stops at the
  // first match, so HUB1 gets the address and port while OFF keeps its host.
  qwk_toml.replace(qwk_toml.find("host = \"h\""), 10,
                   "host = \"127.0.0.1\"\nport = " + std::to_string(closed.local_endpoint().port()));
  write("qwk.toml", qwk_toml);
  auto st = start();
  ASSERT_TRUE(st.settings.ftn);
  ASSERT_TRUE(st.settings.qwk);
  struct Case {
    const char* job;
    const char* error;  // nullptr: success
    std::vector<std::string> lines;  // what it wrote, starts of lines
  };
  const std::vector<Case> cases = {
      {"export", nullptr, {}},
      {"ftn-toss", nullptr, {"tossed 0 echomail, 0 netmail, 0 dupes, 0 too old, bad areas []"}},
      {"ftn-poll", nullptr,
       {"binkp 2:250/1: I/O error: Connection refused", "tossed 0 echomail, 0 netmail, 0 dupes, 0 too old"}},
      // The hub is found without regard to case and named as configured.
      {"qwk-exchange:hub1", nullptr, {"QWK hub1: I/O error: Connection refused"}},
      {"qwk-exchange:OFF", nullptr, {"QWK OFF: hub OFF is switched off in qwk.toml (enabled = false)"}},
      {"qwk-exchange:", nullptr, {"QWK : no hub  in qwk.toml"}},
  };
  for (const auto& c : cases) {
    { DbGuard g(db); db_exec(g.conn(), "DELETE FROM log"); }
    std::optional<std::string> error;
    try {
      job(c.job, st);
    } catch (const Error& e) {
      error = e.joined();
    }
    EXPECT_EQ(error.value_or("<ok>"), c.error ? c.error : "<ok>") << c.job;
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.job;
    // rfind with position 0 looks for the text at the very start, so it works as a prefix test.
    // The rest of a line may vary.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << c.job << ": " << lines[i];
  }
  // From the queue: one hub's failure is its line, not a failed job.
  { DbGuard g(db); db_exec(g.conn(), "DELETE FROM log"); }
  serve(st, "qwk-exchange:hub1");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"QWK hub1: I/O error: Connection refused"});
}

// A poll whose scan fails fails at once: no link is called, nothing tossed.
TEST_F(EventRunTest, AFailedScanStopsThePoll) {
  make_server("[bbs]\nnodes = 1\n");
  server->features = build_features();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket closed(io);
  closed.open(boost::asio::ip::tcp::v4());
  closed.bind({boost::asio::ip::address_v4::loopback(), 0});
  write("ftn.toml", ftn_toml(closed.local_endpoint().port()));
  auto st = start();
  ASSERT_TRUE(st.settings.ftn);
  { DbGuard g(db); db_exec(g.conn(), "DELETE FROM log"); }
  // Another scan holds the scan lock.
  const ftn::RunLock held(dir / "tmp" / "scan.lock", "scan");
  try {
    job("ftn-poll", st);
    ADD_FAILURE() << "the poll went on after its scan failed";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined().rfind("scan: ", 0), 0u) << e.joined();
  }
  // An empty log proves that the poll stopped there: a refused call and a toss would each have
  // left a line.
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

// A settings file that does not load must not keep the scheduler from starting. That network stays
// unset, and one log line per file, FidoNet first, gives the reason.
TEST_F(EventRunTest, BrokenNetworkSettingsAreReportedAndLeftOff) {
  make_server("[bbs]\nnodes = 1\n");
  write("ftn.toml", "system_name = 1\n");
  write("qwk.toml", "[node]\n");
  auto st = start();
  EXPECT_FALSE(st.settings.ftn);
  EXPECT_FALSE(st.settings.qwk);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("FidoNet settings: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("QWK settings: qwk.toml: config: ", 0), 0u) << lines[1];
}

// Checks the whole path of a DOS event: the program's arguments and environment, the configuration
// written for it, how its exit code is recorded, and the time limit.
TEST_F(EventRunTest, DosEventRunsDosboxWithItsConfiguration) {
  // A stand-in for DOSBox: keeps its arguments, its environment and the
  // configuration file, and ends with 3 (or hangs, for the time limit).
  const fs::path fake = dir / "fakedosbox";
  // The script's second argument is the configuration file, since the first is "-conf". "exec
  // sleep" replaces the shell instead of starting a child, so stopping the program's process also
  // ends the sleep.
  write("fakedosbox",
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
        "echo \"$SDL_VIDEODRIVER $SDL_AUDIODRIVER\" > \"$(dirname \"$0\")/env.txt\"\n"
        "cp \"$2\" \"$(dirname \"$0\")/conf.txt\"\n[ -n \"$HANG\" ] && exec sleep 600\nexit 3\n");
  ::chmod(fake.c_str(), 0755);
  // The second event is marked as DOS too, but its run text is the name of a built-in job, to show
  // which of the two wins.
  make_server("[bbs]\nnodes = 1\n[dosbox]\nprogram = \"" + fake.string() +
              "\"\nmemsize = 32\n[[event]]\nname = \"dos\"\nrun = \"TW2.BAT /X\"\ndir = \"games/tw2\"\ndos = true\n"
              "[[event]]\nname = \"toss\"\nrun = \"ftn-toss\"\ndos = true\n");
  fs::create_directories(dir / "dos");
  auto st = start();
  serve(st, "event:dos");
  auto runs = load_event_runs(db, std::string("dos"), 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].code, 3);
  EXPECT_EQ(runs[0].result, "DOSBox finished (3)");
  EXPECT_EQ(runs[0].output, "");
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const Config c = *current_config(*server);
  const fs::path work = nodes_dir(c) / "event";
  EXPECT_EQ(slurp(dir / "args.txt"), "-conf\n" + (work / "dosbox-event.conf").string() + "\n-noconsole\n-exit\n");
  // SDL's dummy drivers let DOSBox run without a screen or sound device.
  EXPECT_EQ(slurp(dir / "env.txt"), "dummy dummy\n");
  const std::string conf = slurp(dir / "conf.txt");
  // The whole file is compared, so a change to any setting or to the drive order shows here. Drive
  // e is the doors folder, and "games/tw2" below it becomes "cd \games\tw2".
  EXPECT_EQ(conf, "[dosbox]\nmemsize=32\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n"
                  "[speaker]\npcspeaker=false\n[serial]\nserial1=disabled\nserial2=disabled\n[dos]\n"
                  "[autoexec]\n@echo off\nmount c \"" + (dir / "dos").string() + "\"\nmount d \"" +
                      work.string() + "\"\nmount e \"" + xtrn_dir(c).lexically_normal().string() +
                      "\"\ne:\ncd \\games\\tw2\ncall TW2.BAT /X\nexit\n");
  // An empty folder, or one outside the doors folder, gives a lone
  // backslash; no DOS drive folder, no "mount c".
  fs::remove_all(dir / "dos");
  for (const char* d : {"", "/elsewhere"}) {
    Event e{.name = "x", .run = "GO", .dir = d, .dos = true};
    const std::string t = dos_event_config(c, e);
    EXPECT_NE(t.find("\ncd \\\ncall GO\n"), std::string::npos) << d << t;
    EXPECT_EQ(t.find("mount c"), std::string::npos);
  }
  // A built-in job name runs the job, not DOSBox.
  serve(st, "event:toss");
  EXPECT_EQ(load_event_runs(db, std::string("toss"), 1).at(0).result, "done");
  // The time limit stops the program and fails the run.
  setenv("HANG", "1", 1);
  // Calls run_event directly to pass a limit of one second. HANG is set beforehand because the
  // script gets it through the inherited environment.
  run(run_event(server, c.main.event.front(), "timed", st.settings, std::chrono::seconds(1)));
  unsetenv("HANG");
  // The event has run twice by now. Asking for one record gives the newest, the stopped run, which
  // has no exit code.
  runs = load_event_runs(db, std::string("dos"), 1);
  EXPECT_EQ(runs[0].result, "DOS job ran for 1 seconds; stopped");
  EXPECT_EQ(runs[0].code, std::nullopt);
}

// The limit on kept backups counts folders named by an eight-digit date. With one to keep, today's
// 20261214 stays and the two older ones go, while "old" and the seven-digit "2026120" are not
// touched.
TEST_F(EventRunTest, BackupKeepsNewestDatedFolders) {
  FixedZone zone("UTC");
  clock->set_unix(kDay);
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\nbackup_keep = 1\n");
  std::ofstream(dir / "NOTES.TOML") << "x";
  std::ofstream(dir / "kestrove.toml.new") << "x";
  const fs::path base = dir / "data" / "backup";
  for (const char* n : {"20261201", "20261202", "old", "2026120"}) fs::create_directories(base / n);
  const std::string summary = make_backup(*current_config(s), db);
  // The two files are kestrove.toml and NOTES.TOML: the ending is matched without regard to case.
  // "kestrove.toml.new" ends differently and is left out.
  EXPECT_NE(summary.find("2 settings files)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("; 2 old backups removed"), std::string::npos) << summary;
  EXPECT_TRUE(fs::exists(base / "20261214" / "kestrove.db"));
  EXPECT_TRUE(fs::exists(base / "20261214" / "NOTES.TOML"));
  EXPECT_FALSE(fs::exists(base / "20261214" / "kestrove.toml.new"));
  EXPECT_FALSE(fs::exists(base / "20261201"));
  EXPECT_TRUE(fs::exists(base / "old"));
  EXPECT_TRUE(fs::exists(base / "2026120"));
}

// menus.toml lies in the menus folder: the backup holds it, and of a stray
// one left in the BBS folder by an older layout, the one the system reads.
TEST_F(EventRunTest, BackupHoldsTheMenusFileOfTheMenusFolder) {
  FixedZone zone("UTC");
  clock->set_unix(kDay);
  Server& s = make_server("[bbs]\nnodes = 1\n");
  fs::create_directories(dir / "menus");
  std::ofstream(dir / "menus" / "menus.toml") << "[[menu]]\ncode = \"main\"\n";
  std::ofstream(dir / "menus.toml") << "# stray\n";
  const std::string summary = make_backup(*current_config(s), db);
  EXPECT_NE(summary.find("(database "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", 2 settings files)"), std::string::npos) << summary;  // kestrove.toml and menus.toml
  const fs::path copy = dir / "data" / "backup" / "20261214" / "menus.toml";
  std::ifstream in(copy);
  std::stringstream text;
  text << in.rdbuf();
  // The copy lies directly in the dated folder, where both files would have the same name. The
  // content tells which of them was taken.
  EXPECT_EQ(text.str(), "[[menu]]\ncode = \"main\"\n");
}

// Backups hold what the database does: the owner's only when made, and
// mended at start when found wider.
TEST_F(EventRunTest, BackupsAreTheOwnersOnly) {
  // A mask of 022 would leave new files readable by others, so the narrow modes checked below must
  // come from the backup code. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  FixedZone zone("UTC");
  clock->set_unix(kDay);
  Server& s = make_server("[bbs]\nnodes = 1\n");
  std::ofstream(dir / "links.toml") << "password = \"seven\"\n";
  make_backup(*current_config(s), db);
  // Returns the permission bits, or octal 1000 when stat fails. The mask 0777 can never yield that
  // value, so a missing file cannot pass as a match.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 01000u;
  };
  const fs::path base = dir / "data" / "backup";
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(base / "20261214"), 0700u);
  EXPECT_EQ(mode_of(base / "20261214" / "kestrove.db"), 0600u);
  EXPECT_EQ(mode_of(base / "20261214" / "links.toml"), 0600u);
  // One left by an earlier version, readable by all.
  fs::create_directories(base / "20261201");
  std::ofstream(base / "20261201" / "kestrove.db") << "x";
  fs::permissions(base / "20261201", fs::perms(0755));
  fs::permissions(base / "20261201" / "kestrove.db", fs::perms(0644));
  mend_backup_modes(*current_config(s), db);
  EXPECT_EQ(mode_of(base / "20261201"), 0700u);
  EXPECT_EQ(mode_of(base / "20261201" / "kestrove.db"), 0600u);
  ::umask(old_mask);
}

// The backup folder would have to lie below a plain file, so creating it fails. The reason must
// appear both in the run's result and in the log.
TEST_F(EventRunTest, FailedBackupIsAFailedRun) {
  make_server("[bbs]\nnodes = 1\n[maintenance]\nbackup_dir = \"blocker/b\"\n[[event]]\nname = \"bk\"\nrun = \"backup\"\n");
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto st = start();
  serve(st, "event:bk");
  auto runs = load_event_runs(db, std::string("bk"), 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].result.rfind("backup failed: creating ", 0), 0u) << runs[0].result;
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'backup failed: creating %'"), 1);
}

// What reaches one module's logger: (logger name, text).
class CaughtRecords final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<std::string, std::string>> taken;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // Both texts are copied because a log_msg merely points at them, and they may be gone after
    // the call.
    taken.emplace_back(std::string(m.logger_name.begin(), m.logger_name.end()),
                       std::string(m.payload.begin(), m.payload.end()));
  }
  void flush_() override {}
};

// The scheduler's and the upkeep's process-log records go out under the
// events module, so a filter on it (KESTROVE_LOG=kestrove::events=...)
// takes them.
TEST_F(EventRunTest, SchedulerAndUpkeepRecordsCarryTheEventsModule) {
  make_server("[bbs]\nnodes = 1\n[maintenance]\nbackup_dir = \"blocker/b\"\n[[event]]\nname = \"bk\"\nrun = \"backup\"\n");
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto st = start();
  const std::shared_ptr<spdlog::logger> events_log = module_log("kestrove::events");
  const auto caught = std::make_shared<CaughtRecords>();
  // The sink joins the module's shared logger, so a record sent through another logger would not
  // be caught. It is the last one added, and pop_back takes it off again at the end.
  events_log->sinks().push_back(caught);
  const struct {
    const char* what;
    std::string item, record;
  } cases[] = {
      {"a job that fails", "Ftn-Toss", "job Ftn-Toss: unknown job Ftn-Toss"},
      {"a backup that fails", "event:bk", "backup failed: creating "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    caught->taken.clear();
    serve(st, c.item);
    const auto found = std::find_if(caught->taken.begin(), caught->taken.end(),
                                    [&](const auto& r) { return r.second.starts_with(c.record); });
    ASSERT_NE(found, caught->taken.end());
    EXPECT_EQ(found->first, "kestrove::events");
  }
  events_log->sinks().pop_back();
}

// An account goes when its last call, or its creation if it never called, is longer ago than the
// limit. Each further account differs in one point that spares it: age, level, exemption,
// restriction, the name guest, or being online.
TEST_F(EventRunTest, PurgeSparesTheProtected) {
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\npurge_inactive_days = 365\n");
  const int64_t now = now_unix();
  auto add = [&](const char* alias, int64_t created, int64_t last_on, uint8_t level = 20,
                 const char* exempt = "", const char* restrict = "") {
    User u = create_user(db, alias, "secretpw", level, 60);
    User after = u;
    after.last_on = last_on;
    after.exempt = exempt;
    after.restrict = restrict;
    save_user_changes(db, u, after);
    // The account's age is not a field a call changes: set it directly.
    DbGuard g(db);
    Stmt(g, "UPDATE users SET created=?2 WHERE id=?1").binds(u.id, created).run();
    return u.id;
  };
  // 400 days is past the limit of 365, so these accounts would go if nothing protected them.
  const int64_t old = now - 400 * 86400;
  const int64_t gone = add("Gone", old, old);
  const int64_t never = add("Never", old, 0);
  add("Fresh", now - 10 * 86400, 0);
  add("Sysop2", old, old, 90);
  add("Exempt", old, old, 20, "p");
  add("GuestLike", old, old, 20, "", "g");
  add("guest", old, old);
  const int64_t online = add("Online", old, old);
  auto node = arrive(s);
  ASSERT_TRUE(node);
  node_logon(s, *node, "Online", "", online, false);
  // With true the call just lists the candidates: no account is marked and nothing is logged, as
  // the next two checks show.
  auto listed = purge_inactive_users(s, true, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users WHERE deleted=1"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log"), 0);
  auto removed = purge_inactive_users(s, false, 0);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].id, gone);
  EXPECT_EQ(removed[1].id, never);
  // Removed accounts keep their rows and are marked as deleted.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM users WHERE deleted=1"), 2);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text='inactive users: 2 removed (after 365 days without a call)'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'removed inactive user #% Never (last on %)'"), 1);
}

// Upkeep trims areas to their message limit, prunes old log lines and makes a backup. When one
// step fails the others still run, and the error is thrown at the end.
TEST_F(EventRunTest, NightlyUpkeepTrimsPrunesAndBacksUp) {
  Server& s = make_server("[bbs]\nnodes = 1\n[maintenance]\nmin_free_mb = 0\n");
  write("areas.toml", "[[group]]\nname = \"Main\"\n[[group.area]]\ncode = \"general\"\nname = \"General\"\nmax_msgs = 2\n"
                      "[[group.area]]\ncode = \"other\"\nname = \"Other\"\n");
  // areas.toml was written after the server had been made, so the settings are loaded again and
  // swapped in.
  server->settings.set(std::make_shared<const Config>(load()));
  for (int i = 0; i < 5; ++i) post_msg(db, make_msg("general", "m" + std::to_string(i)));
  post_msg(db, make_msg("other", "kept"));
  {
    DbGuard g(db);
    // 5184000 seconds are 60 days. A line exactly that old stays and one a second older goes. The
    // margin can be this fine because the manual clock stands still between the insert and the
    // upkeep.
    Stmt(g, "INSERT INTO log (time, node, text) VALUES (?1, 3, 'old line')").binds(now_unix() - 5184001).run();
    Stmt(g, "INSERT INTO log (time, node, text) VALUES (?1, 3, 'recent line')").binds(now_unix() - 5184000).run();
  }
  run_maintenance(s);
  // Five posts with a limit of 2 leave two, hence the "3 old messages removed" below. The area
  // "other" sets no limit and keeps its message.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='GENERAL'"), 2);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='OTHER'"), 1);
  EXPECT_EQ(log_count("old line"), 0);
  EXPECT_EQ(log_count("recent line"), 1);
  EXPECT_EQ(log_count("nightly maintenance: 3 old messages removed"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'backup made in %'"), 1);
  // A failed step is in the activity log with its chain; the backup is still made.
  {
    DbGuard g(db);
    db_exec(g.conn(), "DROP TABLE msgs");
  }
  EXPECT_THROW(run_maintenance(s), Error);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'nightly maintenance failed: trimming area general: %'"), 1);
  // The count is 2 because the first upkeep's backup line is still there.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text LIKE 'backup made in %'"), 2);
}

TEST_F(EventRunTest, DailyEventRunsOnceAtItsMinute) {
  FixedZone zone("UTC");
  clock->set_unix(kDay + 2 * 3600);
  make_server("[bbs]\nnodes = 1\n[maintenance]\nmin_free_mb = 0\n[[event]]\nname = \"d\"\ntime = \"03:00\"\nrun = \"true\"\n");
  auto st = start();
  // This early tick matters: an event first seen after its time counts as done for that day, so
  // its first run would be a day later.
  tick(st);  // 02:00: seen, not run
  clock->set_unix(kDay + 3 * 3600 - 30);
  tick(st);
  EXPECT_TRUE(load_event_runs(db, std::string("d"), 5).empty());
  clock->set_unix(kDay + 3 * 3600);
  tick(st);
  tick(st);  // a missed tick arriving at once runs nothing more
  clock->set_unix(kDay + 3 * 3600 + 30);
  tick(st);
  EXPECT_EQ(load_event_runs(db, std::string("d"), 5).size(), 1u);
  EXPECT_EQ(log_count("event d: finished"), 1);
}

TEST_F(EventRunTest, LowDiskSpaceWarnsOnceADay) {
  FixedZone zone("UTC");
  clock->set_unix(kDay);
  // The threshold is the largest int64 in megabytes, more than any disk has free. Turned into
  // bytes it would not fit an int64, and the warning must come all the same.
  Server& s = make_server("[bbs]\nnodes = 1\nsysop = \"Boss\"\n[maintenance]\nmin_free_mb = 9223372036854775807\n");
  const Config c = *current_config(s);
  const auto line = check_disk_space(c, s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("low disk space: ", 0), 0u);
  EXPECT_EQ(log_count(*line), 1);
  EXPECT_EQ(kv_get(db, "disk-warned").value_or(""), "2026-12-14");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND to_name='Boss' AND to_user=1"), 1);
  // The date stored under "disk-warned" holds back a second warning on the same day. A day later
  // the stored date differs and the warning comes again.
  EXPECT_FALSE(check_disk_space(c, s));
  clock->set_unix(kDay + 86400);
  EXPECT_TRUE(check_disk_space(c, s));
}

TEST(EventTextTest, DurationStartAndWhen) {
  FixedZone zone("UTC");
  auto run = [](int64_t start, int64_t end) { return EventRun{.start = start, .end = end}; };
  EXPECT_EQ(run_duration_text(run(100, 159)), "59s");
  EXPECT_EQ(run_duration_text(run(100, 160)), "1m00s");
  EXPECT_EQ(run_duration_text(run(100, 285)), "3m05s");
  EXPECT_EQ(run_duration_text(run(100, 100)), "0s");
  // An end before the start, as after the clock was set back, counts as no time at all. An end of
  // 0 is different: it means still running and gives "-".
  EXPECT_EQ(run_duration_text(run(100, 50)), "0s");
  EXPECT_EQ(run_duration_text(run(100, 0)), "-");
  EXPECT_EQ(format_run_start(kDay + 3 * 3600 + 7), "14 Dec 03:00:07");
  EXPECT_EQ(format_run_start(0), "-");
  EXPECT_EQ(event_when_text({.time = "03:00"}), "daily 03:00");
  EXPECT_EQ(event_when_text({.every_minutes = 15}), "every 15 min");
  EXPECT_EQ(event_when_text({}), "no time set");
}

// Checks the text for an event's next run: a bare time for today, a weekday in front for another
// day, "now" when it is due, "-" when the time cannot be used.
TEST(EventTextTest, NextRunTable) {
  FixedZone zone("UTC");
  auto clock = std::make_shared<ManualClock>(kDay);
  set_clock(clock);
  const fs::path dir = make_temp_dir();
  {
    Db db = db_open(dir / "k.db");
    struct Case {
      Event e;
      std::optional<std::string> record;
      int64_t at;  // seconds after kDay (Monday 14 Dec 2026)
      const char* text;
    };
    // In the rows for "b", a last start at 00:50 plus 15 minutes gives 01:05. One at 00:40 would
    // have been followed at 00:55, already past at 01:00, so it shows "now". The last row starts
    // from 23:30 and crosses midnight, hence "Tue 00:30".
    const std::vector<Case> cases = {
        {{.name = "a", .time = "03:00"}, "2026-12-14", 4 * 3600, "Tue 03:00"},  // ran today
        {{.name = "a", .time = "03:00"}, std::nullopt, 2 * 3600, "03:00"},
        {{.name = "a", .time = "03:00"}, std::nullopt, 4 * 3600, "Tue 03:00"},
        {{.name = "a", .time = "03:00"}, "2026-12-13", 4 * 3600, "now"},
        {{.name = "a", .time = " 3 : 00 "}, "never", 2 * 3600, "03:00"},
        {{.name = "a", .time = "24:00"}, std::nullopt, 0, "-"},
        {{.name = "a", .time = "0300"}, std::nullopt, 0, "-"},
        {{.name = "a"}, std::nullopt, 0, "-"},
        {{.name = "a", .time = "03:00", .enabled = false}, std::nullopt, 0, "off"},
        {{.name = "b", .every_minutes = 15}, std::to_string(kDay + 3600 - 600), 3600, "01:05"},
        {{.name = "b", .every_minutes = 15}, std::to_string(kDay + 3600 - 1200), 3600, "now"},
        {{.name = "b", .every_minutes = 15}, "x", 3600, "now"},
        {{.name = "b", .every_minutes = 15}, std::nullopt, 3600, "now"},
        {{.name = "b", .every_minutes = 60}, std::to_string(kDay + 86400 - 1800), 86400 - 60, "Tue 00:30"},
    };
    for (const auto& c : cases) {
      {
        DbGuard g(db);
        // Emptied for each row because many share a name, and a row without a record must really
        // find none.
        db_exec(g.conn(), "DELETE FROM kv");
      }
      if (c.record) kv_set(db, "event:" + c.e.name, *c.record);
      clock->set_unix(kDay + c.at);
      EXPECT_EQ(event_schedule_text(db, c.e), c.text) << c.e.time << " " << c.record.value_or("-") << " at " << c.at;
    }
  }
  set_clock(nullptr);
  fs::remove_all(dir);
}

// Turns local dates and times into Unix time on the two days when the clocks change. A time
// skipped in spring is moved on by an hour, and of a time that comes twice in autumn the earlier
// is taken.
TEST(EventTextTest, LocalTimesAcrossSummerTime) {
  FixedZone zone("Europe/Berlin");
  // 29 Mar 2026: 02:00 to 03:00 does not exist; 25 Oct 2026: 02:00 to 03:00 twice.
  EXPECT_EQ(local_datetime_at(2026, 3, 29, 2, 30), local_datetime_at(2026, 3, 29, 3, 30));
  const auto fall = local_datetime_at(2026, 10, 25, 2, 30);
  ASSERT_TRUE(fall);
  EXPECT_EQ(*fall, 1792888200);  // 00:30 UTC, the first 02:30 (summer time)
  // In winter Berlin is one hour ahead of UTC, so 23:30 there is 22:30 UTC.
  EXPECT_EQ(local_datetime_at(2026, 12, 14, 23, 30).value_or(0), kDay + 22 * 3600 + 1800);
}

}  // namespace
}  // namespace kestrove::testing
