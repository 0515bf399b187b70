// Twenty telnet callers log on while a batch import of 100,000 messages is
// in progress, and none of them waits for it: the import is held at a known
// point (between two of its batches, 50,000 messages in) until every caller
// has logged on and read, so the test can only pass when nothing of the
// log-on waits for the import to finish. Readers also run while a write
// transaction is held open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "db/log.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "tests/support/db_fixture.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrove;
using namespace kestrove::testing;

namespace {

constexpr int kCallers = 20;
constexpr size_t kMessages = 100'000;
constexpr size_t kHeldAt = 50'000;

// What the callers have done, shared with the import's hold: each step of
// a caller is progress; a caller ends through or failed.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t steps = 0;
  int through = 0;
  std::vector<std::string> failures;
  // What each caller still under way has seen, to say where one stopped.
  std::map<int, std::string> seen_by;
  void saw(int n, const std::string& seen) {
    std::lock_guard lk(mutex);
    seen_by[n] = seen;
  }
  void step() {
    std::lock_guard lk(mutex);
    ++steps;
    changed.notify_all();
  }
  void end(int n, std::optional<std::string> failure) {
    std::lock_guard lk(mutex);
    ++steps;
    seen_by.erase(n);
    if (failure) failures.push_back(std::move(*failure));
    else ++through;
    changed.notify_all();
  }
  bool all_ended() const { return through + int(failures.size()) == kCallers; }
};

// Control bytes as \\xNN, so a stopped caller's screen can be read.
std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) out.push_back(char(c));
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Reads until `want` has arrived, answering each terminal probe once, as a
// terminal does (a second answer would reach the log-on as a stray report
// of another screen size).
asio::awaitable<void> read_until(tcp::socket& s, std::string& seen, size_t& answered, const std::string& want,
                                  Progress& progress, int n) {
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    size_t got = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    seen.append(buf, got);
    progress.saw(n, seen);
    for (size_t at; (at = seen.find("\x1b[6n", answered)) != std::string::npos;) {
      answered = at + 4;
      const bool utf8_probe = at >= 3 && seen.compare(at - 3, 3, "\xEF\xBB\xBF") == 0;
      const std::string report = utf8_probe ? "\x1b[24;4R" : "\x1b[24;80R";
      co_await asio::async_write(s, asio::buffer(report), asio::use_awaitable);
    }
  }
}

// One caller: the name, the password, the admission; then a read of the
// area being imported, as the reader does it. A failure ends it with what
// it had seen.
asio::awaitable<void> caller(tcp::endpoint at, int n, Db db, Progress& progress) {
  std::string seen;
  size_t answered = 0;
  std::optional<std::string> failure;
  try {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(at, asio::use_awaitable);
    co_await read_until(s, seen, answered, "Login: ", progress, n);
    progress.step();
    co_await asio::async_write(s, asio::buffer("caller" + std::to_string(n) + "\r"), asio::use_awaitable);
    co_await read_until(s, seen, answered, "Password: ", progress, n);
    progress.step();
    co_await asio::async_write(s, asio::buffer(std::string("secret99\r")), asio::use_awaitable);
    co_await read_until(s, seen, answered, "Logging on to", progress, n);
    progress.step();
    const auto [count, highest] = co_await db_call(area_counts, db, std::string("fido"));
    const auto first = co_await db_call(msgs_after, db, std::string("fido"), int64_t{0}, int64_t{20});
    EXPECT_GE(count, int64_t(kHeldAt));
    EXPECT_EQ(first.size(), 20u);
  } catch (const std::exception& e) {
    failure = "caller" + std::to_string(n) + ": " + e.what() + " after: " + seen;
  }
  progress.end(n, std::move(failure));
}

// Each caller on a strand of its own, as the listener runs them: a call's
// wait and the read that ends it take turns, and on the runtime's threads
// without a strand the read's wake-up could come before the wait had begun
// and be lost (that caller then sat until the idle limit).
asio::awaitable<void> accept_callers(tcp::acceptor& acceptor, std::shared_ptr<Server> server) {
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket s = co_await acceptor.async_accept(strand, asio::use_awaitable);
    auto peer = socket_addr_of(s.remote_endpoint());
    asio::co_spawn(strand, telnet_connection(std::move(s), peer, server), asio::detached);
  }
}

class LogonDuringImport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    Config c;
    c.home = dir;
    c.main = default_config();
    c.main.bbs.nodes = kCallers;
    c.main.security.lookup_hosts = false;
    // Every caller comes from 127.0.0.1 and all are logging on at once.
    c.main.servers.ssh_logins_per_address = kCallers;
    c.main.servers.nodes_per_address = kCallers;
    db = db_open(dir / "data" / "kestrove.db");
    for (int i = 0; i < kCallers; ++i)
      create_user(db, "caller" + std::to_string(i), "secret99", 50, 240);
    server = server_new(c, db, make_channel<std::string>().first);
  }
  void TearDown() override {
    server.reset();
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  Db db;
  std::shared_ptr<Server> server;
};

}  // namespace

TEST_F(LogonDuringImport, TwentyCallersLogOnAndReadWhileTheImportIsHalfWay) {
  std::vector<Msg> batch;
  batch.reserve(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    Msg m = make_msg("fido", "subject " + std::to_string(i));
    m.num = int64_t(i) + 1;  // numbered, as a packet's are
    m.msgid = "1:2/3 " + std::to_string(i);
    m.origin = "ftn";
    batch.push_back(std::move(m));
  }

  Runtime rt(2);
  // Closed on the runtime before it shuts down: an acceptor must not outlive
  // its io_context.
  std::optional<tcp::acceptor> acceptor;
  acceptor.emplace(rt.io(), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint at = acceptor->local_endpoint();
  asio::co_spawn(rt.io(), accept_callers(*acceptor, server), asio::detached);

  std::promise<void> at_hold;
  Progress progress;
  bool stalled = false;
  std::thread importer([&] {
    import_msgs(db, batch, [&](size_t done) {
      if (done != kHeldAt) return;
      at_hold.set_value();
      // Held until every caller has ended. A log-on that waited for the
      // import would never get there, and nothing would move any more: the
      // bound is on a stall, not on the whole, so a slow machine that keeps
      // going is no failure.
      std::unique_lock lk(progress.mutex);
      while (!progress.all_ended()) {
        const uint64_t before = progress.steps;
        if (!progress.changed.wait_for(lk, std::chrono::minutes(3),
                                       [&] { return progress.all_ended() || progress.steps != before; })) {
          stalled = true;
          return;
        }
      }
    });
  });
  at_hold.get_future().wait();
  EXPECT_EQ(area_counts(db, "fido").first, int64_t(kHeldAt));

  for (int i = 0; i < kCallers; ++i) asio::co_spawn(rt.io(), caller(at, i, db, progress), asio::detached);
  importer.join();
  {
    std::lock_guard lk(progress.mutex);
    EXPECT_FALSE(stalled) << progress.through << " of " << kCallers << " callers got through; then nothing moved";
    EXPECT_EQ(progress.through, kCallers);
    for (const std::string& f : progress.failures) ADD_FAILURE() << f;
    for (const auto& [n, seen] : progress.seen_by) ADD_FAILURE() << "caller" << n << " stopped after: " << escaped(seen);
  }
  // The import went on to the end afterwards.
  EXPECT_EQ(area_counts(db, "fido").first, int64_t(kMessages));
  std::promise<void> closed;
  asio::post(rt.io(), [&] {
    acceptor.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  rt.shutdown();
}

TEST_F(LogonDuringImport, ReadsOnTheRuntimeGoOnWhileAWriteTransactionIsOpen) {
  post_msg(db, make_msg("general", "hello"));
  Runtime rt(2);
  std::promise<void> reads_done;
  auto finished = reads_done.get_future();
  {
    DbGuard g(db);
    Transaction t(g.conn(), Transaction::Mode::Immediate);
    Stmt(g, "INSERT INTO kv (key, value) VALUES ('held', '1')").run();
    std::atomic<int> done{0};
    for (int i = 0; i < kCallers; ++i)
      asio::co_spawn(
          rt.io(),
          [](Db db, std::atomic<int>& done, std::promise<void>& all) -> asio::awaitable<void> {
            auto u = co_await db_call(user_by_alias, db, std::string("caller3"));
            auto n = co_await db_call(area_counts, db, std::string("general"));
            auto held = co_await db_call(kv_get, db, std::string("held"));
            EXPECT_TRUE(u);
            EXPECT_EQ(n.first, 1);
            EXPECT_FALSE(held);
            if (++done == kCallers) all.set_value();
          }(db, done, reads_done),
          asio::detached);
    // The transaction stays open until the readers are through (the bound
    // only turns a hang into a failure).
    EXPECT_EQ(finished.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  }
  rt.shutdown();
}
