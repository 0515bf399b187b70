// The top-level task with small test listeners (bind, accept, close), its
// stop paths, the runtime, blocking work, channels and the process log.
#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <regex>
#include <thread>

#include "base/blocking.hpp"
#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_fixture.hpp"
#include "net/net.hpp"
#include "server/run.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ServerTest;

// A listener as the real ones behave: bind (failure: "<name>: bind <addr>"),
// log the port it listens on, then accept and close each connection.
asio::awaitable<void> test_listener(std::string name, std::shared_ptr<Server>, std::string address) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  try {
    auto colon = address.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message()).with(name + ": bind " + address);
  }
  spdlog::info("{} listening on {}", name, acceptor.local_endpoint().port());
  for (;;) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

ListenerFn listener_named(std::string name) {
  return [name](std::shared_ptr<Server> s, std::string a) { return test_listener(name, std::move(s), std::move(a)); };
}

asio::awaitable<void> returns_at_once(std::shared_ptr<Server>, std::string) { co_return; }
asio::awaitable<void> throws_a_fault(std::shared_ptr<Server>, std::string) {
  throw std::logic_error("index out of range");
  co_return;
}

// Runs server_main on its own runtime in the background.
class RunningServer {
 public:
  RunningServer(Config c, Db db, std::optional<StopSignal> stop, ServerTasks tasks) : runtime_(2) {
    done_ = std::async(std::launch::async, [this, c = std::move(c), db, stop = std::move(stop),
                                            tasks = std::move(tasks)]() mutable {
      runtime_.block_on(server_main(std::move(c), std::move(db), std::move(stop), std::move(tasks)));
    });
  }
  ~RunningServer() {
    if (done_.valid()) done_.wait();
  }
  // True when server_main has returned (its exception rethrown).
  bool finished_within(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    done_.get();
    return true;
  }

 private:
  Runtime runtime_;
  std::future<void> done_;
};

// One connection to the port: true when it was accepted and closed by the
// other end.
bool accepted_and_closed(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof;
}

bool refuses(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::connection_refused;
}

uint16_t port_in(const std::string& message) {
  return static_cast<uint16_t>(std::stoi(message.substr(message.rfind(' ') + 1)));
}

class ServerRunTest : public ServerTest {
 protected:
  Config settings(const std::string& toml) {
    write_settings(toml);
    Config c = load();
    open_db(c);
    return c;
  }
};

TEST_F(ServerRunTest, ABusyAddressEndsOnlyItsListener) {
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  // A port free a moment ago: the settings take no port 0.
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string free_addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  Config c = settings("[servers]\ntelnet = \"" + busy_addr + "\"\nrlogin = \"" + free_addr +
                      "\"\nssh = \"\"\nweb = \"\"\n");

  LogCapture log;
  auto [stop_tx, stop_rx] = make_channel<bool>();
  ServerTasks tasks;
  tasks.listeners = {{"telnet", &Servers::telnet, listener_named("telnet")},
                     {"rlogin", &Servers::rlogin, listener_named("rlogin")}};
  RunningServer run(c, db, std::move(stop_rx), tasks);

  auto listening = log.wait_for("rlogin listening on ");
  ASSERT_TRUE(listening);
  const std::string failure = "telnet: bind " + busy_addr + ": Address already in use";
  // The console says it as the activity log does.
  ASSERT_TRUE(log.wait_for("telnet listener stopped: " + failure));
  EXPECT_TRUE(accepted_and_closed(port_in(*listening)));
  EXPECT_TRUE(accepted_and_closed(port_in(*listening)));

  stop_tx.send(true);
  ASSERT_TRUE(run.finished_within(30s));
  EXPECT_EQ(log.count("telnet listener stopped: " + failure), 1u);
  EXPECT_EQ(log.count("stopping (service)"), 1u);
  auto rows = recent_log(db, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node, 0);
  EXPECT_EQ(rows[0].text, "telnet listener stopped: " + failure);
  // Dropping the task set aborted the listener that was still serving.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!refuses(port_in(*listening)) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(refuses(port_in(*listening)));
}

// Every listener started has ended: the run stops with an error (the exit
// status a service manager sees), though the rest could still run.
TEST_F(ServerRunTest, NoListenerLeftEndsTheRunWithAnError) {
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  Config c = settings("[servers]\ntelnet = \"" + busy_addr + "\"\nssh = \"127.0.0.1:1\"\nweb = \"127.0.0.1:2\"\n");

  LogCapture log;
  ServerTasks tasks;
  tasks.scheduler = hold_event_queue;  // runs on: the set never empties
  tasks.listeners = {{"telnet", &Servers::telnet, listener_named("telnet")},
                     {"ssh", &Servers::ssh, returns_at_once},
                     {"web", &Servers::web, throws_a_fault}};
  RunningServer run(c, db, std::nullopt, tasks);
  try {
    run.finished_within(30s);
    ADD_FAILURE() << "the run ended without an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), kNoListenerLeft);
  }

  auto msgs = log.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), kNoListenerLeft);
  EXPECT_EQ(log.count("nothing left running"), 0u);
  EXPECT_EQ(log.count("telnet listener stopped: telnet: bind " + busy_addr + ": Address already in use"), 1u);
  EXPECT_EQ(log.count("web: the task failed unexpectedly: index out of range"), 1u);
  // Only the error reaches the activity log; a task that returned says nothing.
  auto rows = recent_log(db, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "telnet listener stopped: telnet: bind " + busy_addr + ": Address already in use");
  for (const auto& l : log.lines()) {
    if (l.find(kNoListenerLeft) != std::string::npos) {
      EXPECT_NE(l.find("ERROR"), std::string::npos) << l;
    }
  }
}

TEST_F(ServerRunTest, ADroppedServiceSenderStopsTheServer) {
  Config c = settings("[servers]\ntelnet = \"\"\nssh = \"\"\nweb = \"\"\n");
  LogCapture log;
  auto [stop_tx, stop_rx] = make_channel<bool>();
  RunningServer run(c, db, std::move(stop_rx), server_tasks(testing::full_features()));
  ASSERT_TRUE(log.wait_for("Kestrove 0.3.7 starting in "));
  // The scheduler keeps the set from emptying: the server waits for a stop.
  EXPECT_FALSE(run.finished_within(20ms));
  stop_tx = Sender<bool>();
  ASSERT_TRUE(run.finished_within(30s));
  EXPECT_EQ(log.count("stopping (service)"), 1u);
  EXPECT_EQ(log.count("nothing left running"), 0u);
}

TEST_F(ServerRunTest, EmptyAddressesStartNoListener) {
  Config c = settings("[servers]\ntelnet = \"\"\nssh = \"\"\nweb = \"\"\n");
  LogCapture log;
  auto [stop_tx, stop_rx] = make_channel<bool>();
  ServerTasks tasks = server_tasks(testing::full_features());
  for (auto field : {&Servers::telnet, &Servers::rlogin, &Servers::ssh, &Servers::web, &Servers::ftp})
    tasks.listeners.push_back({"unexpected", field, throws_a_fault});
  RunningServer run(c, db, std::move(stop_rx), tasks);
  ASSERT_TRUE(log.wait_for("Kestrove"));
  stop_tx.send(true);
  ASSERT_TRUE(run.finished_within(30s));
  EXPECT_EQ(log.count("unexpected: the task failed unexpectedly: index out of range"), 0u);
  EXPECT_EQ(log.count("stopping (service)"), 1u);
}

TEST_F(ServerRunTest, StartBannerAndTheNoUsersWarning) {
  for (bool with_user : {false, true}) {
    Config c = settings("[servers]\ntelnet = \"\"\nssh = \"\"\nweb = \"\"\n");
    if (with_user && count_users(db) == 0) {
      User u = user_default();
      u.alias = "Sysop";
      u.level = 99;
      import_user(db, std::nullopt, u);  // no password hashing: quicker
    }
    LogCapture log;
    auto [stop_tx, stop_rx] = make_channel<bool>();
    RunningServer run(c, db, std::move(stop_rx), server_tasks(testing::full_features()));
    ASSERT_TRUE(log.wait_for("Kestrove"));
    stop_tx.send(true);
    ASSERT_TRUE(run.finished_within(30s));
    auto msgs = log.messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Kestrove 0.3.7 starting in " + c.home.string());
    // It says how the sysop's account is made, naming the board's folder.
    const std::string warning =
        "No users yet: the first person to sign up at this machine (telnet, SSH or rlogin from 127.0.0.1 or ::1; "
        "type New at the login) becomes the sysop; a first caller from elsewhere gets the new-user level. Or run: "
        "kestrove user add NAME 99 -d " +
        std::filesystem::absolute(c.home).lexically_normal().string();
    EXPECT_EQ(log.count(warning), with_user ? 0u : 1u) << with_user;
  }
}

TEST_F(ServerRunTest, AFailedUserCountStartsNothing) {
  Config c = settings("[servers]\ntelnet = \"127.0.0.1:1\"\n");
  testing::raw_exec(db.path(), "PRAGMA foreign_keys=OFF; DROP TABLE users;");
  LogCapture log;
  ServerTasks tasks;
  tasks.listeners = {{"telnet", &Servers::telnet, listener_named("telnet")}};
  RunningServer run(c, db, std::nullopt, tasks);
  EXPECT_THROW(run.finished_within(30s), Error);
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("listening"), std::string::npos) << m;
}

// ---- Runtime, blocking work and channels -------------------------------------

// A settings write killed half-way (SIGKILL, SIGXFSZ) leaves NAME.new; the
// next start removes exactly those, each with a line, and nothing else.
TEST_F(ServerRunTest, SettingsLeftoversAreRemovedAtStart) {
  Config c = settings("[servers]\ntelnet = \"\"\nssh = \"\"\nweb = \"\"\n");
  const fs::path menus = menus_dir(c);
  fs::create_directories(menus);
  for (const fs::path& p : {dir / "kestrove.toml.new", dir / "files.toml.new", menus / "menus.toml.new",
                            dir / "notes.toml.new", dir / "kestrove.toml.new-1234", dir / "kestrove.toml.bak"})
    std::ofstream(p) << "half";
  fs::create_directories(dir / "areas.toml.new");
  fs::create_symlink(dir / "kestrove.toml", dir / "doors.toml.new");

  LogCapture log;
  const std::vector<fs::path> removed = remove_settings_leftovers(c);
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / "kestrove.toml.new", dir / "files.toml.new",
                                            menus / "menus.toml.new"}));
  for (const fs::path& p : removed) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(log.count("removed " + p.string() + ": left by an interrupted settings write"), 1u) << p;
  }
  EXPECT_EQ(log.messages().size(), 3u);
  for (const char* kept : {"notes.toml.new", "kestrove.toml.new-1234", "kestrove.toml.bak", "areas.toml.new",
                           "kestrove.toml"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir / "doors.toml.new"));
}

TEST(Runtime, BlockingWorkThatWaitsOnOtherBlockingWorkFinishes) {
  // Every job waits until all of them run at once: a pool of fixed size
  // smaller than the count would never finish.
  constexpr int kJobs = 24;
  Runtime rt(1);
  std::latch all_running(kJobs);
  auto total = rt.block_on([](std::latch& latch) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<int>> parts;
    for (int i = 0; i < kJobs; ++i) {
      auto job = [&latch, i] {
        latch.arrive_and_wait();
        return i;
      };
      parts.push_back(asio::co_spawn(ex, run_blocking(job), asio::use_future));
    }
    int sum = 0;
    for (auto& p : parts) {
      auto wait = [&p] { return p.get(); };
      sum += co_await run_blocking(wait);
    }
    co_return sum;
  }(all_running));
  EXPECT_EQ(total, kJobs * (kJobs - 1) / 2);
}

TEST(Runtime, TakesOneLoopPerCoreItMayRunOn) {
  // Under taskset or a container's cpuset the machine's online count is too
  // many: each extra loop would only take turns with the others.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int allowed = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed < 2; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++allowed;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const unsigned usable = usable_cores();
  unsigned loops = 0;
  {
    Runtime rt;
    loops = rt.worker_count();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable, unsigned(allowed));
  EXPECT_EQ(loops, unsigned(allowed));
}

TEST(Runtime, BlockingWorkGivesBackItsErrors) {
  Runtime rt(1);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    auto fails = [] { throw Error("disk full"); };
    co_await run_blocking(fails);
  }()),
               Error);
  auto text = rt.block_on([]() -> asio::awaitable<std::string> {
    auto owned = std::make_unique<std::string>("done");  // a job that can only move
    auto job = [owned = std::move(owned)] { return *owned; };
    co_return co_await run_blocking(std::move(job));
  }());
  EXPECT_EQ(text, "done");
}

struct SetOnDestroy {
  explicit SetOnDestroy(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  SetOnDestroy(SetOnDestroy&& o) noexcept : flag(std::move(o.flag)) {}
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDestroy() {
    if (flag) *flag = true;
  }
};

asio::awaitable<void> wait_forever(SetOnDestroy guard, Receiver<int> rx, std::shared_ptr<std::latch> waiting) {
  waiting->count_down();
  co_await rx.receive();
}
asio::awaitable<void> wait_on_slow_work(SetOnDestroy guard, std::shared_ptr<std::latch> release,
                                        std::shared_ptr<std::latch> waiting) {
  auto job = [release, waiting] {
    waiting->count_down();
    release->wait();
  };
  co_await run_blocking(job);
}

TEST(Runtime, ShutdownDestroysWaitingCoroutines) {
  auto on_channel = std::make_shared<std::atomic<bool>>(false);
  auto on_blocking = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::latch>(1);
  auto waiting = std::make_shared<std::latch>(2);
  auto [tx, rx] = make_channel<int>();
  {
    Runtime rt(2);
    asio::co_spawn(rt.io(), wait_forever(SetOnDestroy{on_channel}, std::move(rx), waiting), asio::detached);
    asio::co_spawn(rt.io(), wait_on_slow_work(SetOnDestroy{on_blocking}, release, waiting), asio::detached);
    waiting->wait();  // both have reached their waits
    EXPECT_FALSE(*on_channel);
    release->count_down();  // the blocking job ends while the runtime shuts down
    rt.shutdown();
  }
  EXPECT_TRUE(*on_channel);
  EXPECT_TRUE(*on_blocking);
  EXPECT_FALSE(tx.send(1));  // the receiver went with its coroutine
}

// Each loop is one thread: a coroutine spawned on the loop a listener would
// give a new caller runs on that loop's thread, marked as a loop thread, and
// comes back to the same thread from blocking work. The loops are taken in
// turn.
TEST(Runtime, CallersAreSpreadOverLoopsAndResumeOnTheirOwn) {
  constexpr unsigned kLoops = 3;
  Runtime rt(kLoops);
  EXPECT_FALSE(on_loop_thread());
  struct Seen {
    std::thread::id before, after, job;
    bool marked = false, job_marked = true;
  };
  std::vector<std::future<Seen>> runs;
  for (unsigned i = 0; i < 2 * kLoops; ++i) {
    auto ex = next_loop(rt.io().get_executor());
    runs.push_back(asio::co_spawn(ex, []() -> asio::awaitable<Seen> {
      Seen s;
      s.before = std::this_thread::get_id();
      s.marked = on_loop_thread();
      auto job = [] { return std::make_pair(std::this_thread::get_id(), on_loop_thread()); };
      auto [id, marked] = co_await run_blocking(job);
      s.job = id;
      s.job_marked = marked;
      s.after = std::this_thread::get_id();
      co_return s;
    }(), asio::use_future));
  }
  std::vector<std::thread::id> threads;
  for (auto& f : runs) {
    Seen s = f.get();
    EXPECT_TRUE(s.marked);
    EXPECT_FALSE(s.job_marked);
    EXPECT_NE(s.job, s.before);
    EXPECT_EQ(s.after, s.before);
    threads.push_back(s.before);
  }
  // In turn: the first kLoops on three different threads, then the same
  // three again in the same order.
  for (unsigned i = 0; i < kLoops; ++i) {
    EXPECT_EQ(threads[i], threads[i + kLoops]);
    for (unsigned j = i + 1; j < kLoops; ++j) EXPECT_NE(threads[i], threads[j]);
  }
}

// Work that is a loop thread's own (its memory caches) reaches every loop,
// each on its own thread, and the call returns after the last of them.
TEST(Runtime, RunsOnEachLoopOnItsOwnThread) {
  constexpr unsigned kLoops = 3;
  Runtime rt(kLoops);
  std::vector<std::thread::id> loops;
  for (unsigned i = 0; i < kLoops; ++i)
    loops.push_back(asio::co_spawn(rt.loop(i), []() -> asio::awaitable<std::thread::id> {
      co_return std::this_thread::get_id();
    }(), asio::use_future).get());
  std::vector<std::thread::id> ran;
  // Asked from the last loop: the others are reached as well.
  asio::co_spawn(rt.loop(kLoops - 1), [&ran]() -> asio::awaitable<void> {
    co_await run_on_each_loop([&ran] { ran.push_back(std::this_thread::get_id()); });
  }(), asio::use_future).get();
  EXPECT_EQ(ran, loops);
}

// After a burst of blocking work the idle threads all end within a moment of
// each other; the memory goes back to the system once for that quiet spell,
// not once a thread, and once again after the next burst.
TEST(Runtime, BlockingPoolTrimsOncePerQuietSpell) {
  constexpr int kJobs = 16;
  Runtime rt(2);
  std::atomic<int> trims{0};
  detail::set_blocking_pool_idle(rt.io(), 20ms, [&trims] { ++trims; });
  auto burst = [&rt] {
    std::latch all_running(kJobs);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      auto job = [&all_running] { all_running.arrive_and_wait(); };
      // Spread over both loops: they share the one pool.
      jobs.push_back(asio::co_spawn(rt.loop(unsigned(i % 2)), run_blocking(job), asio::use_future));
    }
    for (auto& j : jobs) j.get();
  };
  auto all_ended = [&rt] { return detail::blocking_pool_wait_empty(rt.io(), 60s); };
  burst();
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(trims.load(), 1);
  burst();
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(trims.load(), 2);
}

asio::awaitable<void> hold_other_loops_timer(SetOnDestroy guard, asio::any_io_executor other, Receiver<int> rx,
                                             std::shared_ptr<std::latch> waiting) {
  asio::steady_timer t(other, std::chrono::hours(1));
  t.async_wait([](boost::system::error_code) {});
  waiting->count_down();
  co_await rx.receive();
}

// A coroutine waiting on one loop may hold a timer (or a socket) of another;
// the shutdown destroys it while both loops still exist, in either order.
TEST(Runtime, ShutdownDestroysCoroutinesHoldingAnotherLoopsObjects) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto waiting = std::make_shared<std::latch>(2);
  auto [tx1, rx1] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();
  {
    Runtime rt(2);
    asio::co_spawn(rt.loop(0), hold_other_loops_timer(SetOnDestroy{first}, rt.loop(1).get_executor(), std::move(rx1), waiting),
                   asio::detached);
    asio::co_spawn(rt.loop(1), hold_other_loops_timer(SetOnDestroy{second}, rt.loop(0).get_executor(), std::move(rx2), waiting),
                   asio::detached);
    waiting->wait();
    rt.shutdown();
  }
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
}

TEST(Channel, ManySendersOneReceiver) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([tx = tx, t] {
      for (int i = 1; i <= 500; ++i) tx.send(t * 1000 + i);
    });
  tx = Sender<int>();
  auto sum = rt.block_on([](Receiver<int> r) -> asio::awaitable<long> {
    long s = 0;
    while (auto v = co_await r.receive()) s += *v;
    co_return s;
  }(std::move(rx)));
  for (auto& s : senders) s.join();
  long expected = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 1; i <= 500; ++i) expected += t * 1000 + i;
  EXPECT_EQ(sum, expected);
}

// ---- The process log ---------------------------------------------------------------

TEST(ProcessLog, RecordLayout) {
  LogCapture log;
  spdlog::info("hello");
  spdlog::warn("careful");
  spdlog::error("broken");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, time)) << l;
  EXPECT_EQ(lines[0].substr(27), "  INFO hello");
  EXPECT_EQ(lines[1].substr(27), "  WARN careful");
  EXPECT_EQ(lines[2].substr(27), " ERROR broken");
}

TEST(ProcessLog, FilterDirectives) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* text;
    std::optional<std::vector<std::pair<const char*, L>>> levels;  // none: does not parse
  };
  const std::vector<Case> cases = {
      {"info,ssh=warn", {{{"kestrove", L::info}, {"ssh", L::warn}, {"ssh::kex", L::warn}, {"sshd", L::info}}}},
      {"debug", {{{"kestrove", L::debug}, {"ssh", L::debug}}}},
      {"ssh=trace", {{{"kestrove", L::info}, {"ssh", L::trace}}}},
      {" WARN , web = debug ,", {{{"kestrove", L::warn}, {"web", L::debug}}}},
      {"error,ssh=off,ssh::kex=debug", {{{"ssh", L::off}, {"ssh::kex", L::debug}, {"ssh::auth", L::off}}}},
      {"", std::nullopt},
      {"loud", std::nullopt},
      {"ssh=", std::nullopt},
      {"=warn", std::nullopt},
      {"ssh=warn=info", std::nullopt},
      {"bad module=info", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse_log_filter(c.text);
    ASSERT_EQ(f.has_value(), c.levels.has_value()) << c.text;
    if (!f) continue;
    for (auto [module, level] : *c.levels) EXPECT_EQ(f->level_for(module), level) << c.text << " / " << module;
  }
}

TEST(ProcessLog, FilterAndColourFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    spdlog::level::level_enum main, ssh;
  };
  const std::vector<Case> cases = {
      {nullptr, spdlog::level::info, spdlog::level::warn},
      {"warn", spdlog::level::warn, spdlog::level::warn},
      {"nonsense,,=", spdlog::level::info, spdlog::level::warn},
      {"\xff\xfe", spdlog::level::info, spdlog::level::warn},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kLogFilterVar, c.value, 1);
    else
      ::unsetenv(kLogFilterVar);
    auto f = log_filter_from_env();
    EXPECT_EQ(f.level_for("kestrove"), c.main) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(f.level_for("ssh"), c.ssh) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kLogFilterVar);

  const std::vector<std::pair<const char*, bool>> colours = {{nullptr, true}, {"", true}, {"1", false}};
  for (auto [value, colour] : colours) {
    if (value)
      ::setenv("NO_COLOR", value, 1);
    else
      ::unsetenv("NO_COLOR");
    EXPECT_EQ(log_colour_from_env(), colour) << (value ? value : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace kestrove
