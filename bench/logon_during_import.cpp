// Log-on latency while a batch import of 100,000 messages runs: N telnet
// callers on loopback connect, answer the terminal probes, give their name
// and password, and the time from connecting to "Logging on to" (the
// greeting, the 300 ms pause after detection, the password check, the user
// row's update and the admission reads) is measured, once on a quiet board
// and once with the import started just before the callers.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrove;
using Wall = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 100'000;

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which
// frees the number for telnet_listener to bind.
uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Numbers run from 1 and dates go up a minute at a time. Each msgid is distinct within the batch,
// while the sender names repeat every 97 messages.
std::vector<Msg> make_batch(int n) {
  std::vector<Msg> v;
  v.reserve(n);
  for (int i = 1; i <= n; ++i) {
    Msg m;
    m.area = "fido";
    m.num = i;
    m.from_name = "Writer " + std::to_string(i % 97);
    m.to_name = "All";
    m.subject = "Subject number " + std::to_string(i);
    m.date = 1'600'000'000 + int64_t{i} * 60;
    m.body = "A body of some length, as messages have: line one\rline two\rline three.\r";
    m.msgid = "1:2/3 " + std::to_string(i);
    m.origin = "ftn";
    v.push_back(std::move(m));
  }
  return v;
}

// Reads until `want` has arrived, answering the terminal probes.
asio::awaitable<void> read_until(tcp::socket& s, std::string& seen, const std::string& want) {
  char buf[4096];
  // The text in `seen` is kept between calls, so a prompt that came in with an earlier read is
  // found without reading again. A closed connection makes the read throw, which ends the calling
  // coroutine too.
  while (seen.find(want) == std::string::npos) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    const size_t old = seen.size();
    seen.append(buf, n);
    // Looking back 8 bytes finds a probe split between two reads, the longer one being 7 bytes:
    // with 100 bytes already held, the search starts at 92.
    const size_t from = old > 8 ? old - 8 : 0;
    // The longer probe ends in the shorter one, so it has to be tested first. Column 4 is where
    // the cursor stands after three bytes shown as three characters from column 1.
    if (seen.find("\xEF\xBB\xBF\x1b[6n", from) != std::string::npos)
      co_await asio::async_write(s, asio::buffer(std::string("\x1b[24;4R")), asio::use_awaitable);
    else if (seen.find("\x1b[6n", from) != std::string::npos)
      co_await asio::async_write(s, asio::buffer(std::string("\x1b[24;80R")), asio::use_awaitable);
  }
}

// `took` and `logged_on` are references into run(), which keeps them alive until clients.run()
// returns. One thread runs all callers, so the count needs no lock.
asio::awaitable<void> caller(uint16_t port, int n, Wall::duration& took, int& logged_on) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto start = Wall::now();
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string seen;
  co_await read_until(s, seen, "Login: ");
  co_await asio::async_write(s, asio::buffer("caller" + std::to_string(n) + "\r"),
                             asio::use_awaitable);
  co_await read_until(s, seen, "Password: ");
  co_await asio::async_write(s, asio::buffer(std::string("secret99\r")), asio::use_awaitable);
  co_await read_until(s, seen, "Logging on to");
  took = Wall::now() - start;
  ++logged_on;
}

struct Board {
  explicit Board(int callers) {
    dir = std::filesystem::temp_directory_path() /
          ("kestrove-bench-import-" + std::to_string(std::random_device{}()));
    Config c;
    c.home = dir;
    c.main = default_config();
    // One node for each caller, so that all of them can be on at once.
    c.main.bbs.nodes = static_cast<uint16_t>(callers);
    c.main.security.lookup_hosts = false;
    db = db_open(dir / "data" / "kestrove.db");
    // These names and this password must match what caller() sends, from caller0 upwards.
    for (int i = 0; i < callers; ++i) create_user(db, "caller" + std::to_string(i), "secret99", 50, 240);
    server = server_new(c, db, make_channel<std::string>().first);
  }
  // The server and the database handle are let go before the folder under them is deleted.
  ~Board() {
    server.reset();
    db = Db();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Db db;
  std::shared_ptr<Server> server;
};

void run(benchmark::State& state) {
  const int callers = int(state.range(0));
  const bool importing = state.range(1) != 0;
  spdlog::set_level(spdlog::level::warn);
  const std::vector<Msg> batch = make_batch(kMessages);
  for (auto _ : state) {
    Board board(callers);
    // Declared after the board, so it is destroyed first, while the server and database still
    // exist.
    Runtime rt;
    uint16_t port = free_port();
    asio::co_spawn(rt.io(), telnet_listener("127.0.0.1:" + std::to_string(port), board.server),
                   asio::detached);
    // Gives the listener time to bind before the first caller connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::atomic<bool> import_done{false};
    // Not atomic: it is read only after the importer has been joined.
    Wall::duration import_took{};
    std::thread importer;
    if (importing) {
      importer = std::thread([&] {
        auto t0 = Wall::now();
        import_msgs(board.db, batch);
        import_took = Wall::now() - t0;
        import_done = true;
      });
      // Well into the import when the callers give their passwords.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    asio::io_context clients;
    // An entry stays zero if its caller fails, so the percentiles hold only when logged_on equals
    // the number of callers.
    std::vector<Wall::duration> took(callers);
    int logged_on = 0;
    for (int i = 0; i < callers; ++i)
      asio::co_spawn(clients, caller(port, i, took[i], logged_on), asio::detached);
    clients.run();
    // Must be read before the join, after which the import is always done. True means it outlasted
    // the last caller.
    const bool during = importing && !import_done;
    if (importer.joinable()) importer.join();

    std::sort(took.begin(), took.end());
    auto ms = [](Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["logged_on"] = logged_on;
    // With 20 callers this is index 10, the eleventh fastest; the p99 index is 19, the same as the
    // maximum.
    state.counters["p50_ms"] = ms(took[took.size() / 2]);
    state.counters["p99_ms"] = ms(took[std::min(took.size() - 1, took.size() * 99 / 100)]);
    state.counters["max_ms"] = ms(took.back());
    if (importing) {
      state.counters["import_ms"] = ms(import_took);
      state.counters["all_during_import"] = during ? 1 : 0;
    }
    rt.shutdown();
  }
}

}  // namespace

// Arguments: callers, and 1 with the import running (0: a quiet board).
BENCHMARK(run)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
