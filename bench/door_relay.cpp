// A native door's relay against socat running the same program: the key
// echo latency through `cat` (one byte out, one byte back, p50 and p99) and
// 50 MB of door output (`head -c` from /dev/zero), each over a loopback TCP
// connection whose far end is a plain blocking socket.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "doors/doors.hpp"
#include "session/socket_stream.hpp"
#include "session/session.hpp"
#include "tests/support/db_fixture.hpp"

// Handed to posix_spawnp, so that socat gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace kestrove;
using Clock = std::chrono::steady_clock;

// Decimal megabytes, matching the division by 1e6 in read_all.
constexpr size_t kOutput = 50'000'000;
constexpr int kKeys = 2000;
const std::string kOutputCommand = "head -c " + std::to_string(kOutput) + " /dev/zero";

// The far end: what the caller's side measures.
struct Figures {
  double p50_us = 0, p99_us = 0, mb_per_s = 0;
};

// Sends one byte and waits for it to come back before sending the next, so each sample is a full
// round trip with nothing else in flight. A failed read or write throws.
Figures echo_keys(ip::tcp::socket& sock) {
  std::vector<double> us;
  us.reserve(kKeys);
  char c = 'a', back = 0;
  for (int i = 0; i < kKeys; ++i) {
    const auto t0 = Clock::now();
    asio::write(sock, asio::buffer(&c, 1));
    asio::read(sock, asio::buffer(&back, 1));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // The indexes need the sorted order: of 2,000 samples these are numbers 1000 and 1980.
  return {us[us.size() / 2], us[us.size() * 99 / 100], 0};
}

// Reads until end of stream or an error, so it returns only once the other side closes. The clock
// starts at the caller's t0, so the program's start-up counts too: 50 MB in half a second gives
// 100.
Figures read_all(ip::tcp::socket& sock, Clock::time_point t0) {
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    total += n;
    if (ec) break;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {0, 0, double(total) / 1e6 / s};
}

// The door through the session's relay.
Figures through_relay(const std::string& command, bool echo) {
  const fs::path dir = kestrove::testing::make_temp_dir();
  asio::io_context io;
  ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket far(io);
  // The listening socket's backlog completes this connection before accept is called, so one
  // thread can do both ends in turn.
  far.connect(acc.local_endpoint());
  ip::tcp::socket near(io);
  acc.accept(near);
  auto cfg = std::make_shared<Config>();
  cfg->home = dir;
  cfg->main = default_config();
  Session s(make_socket_stream(std::move(near)));
  s.settings = cfg;
  s.node = 1;
  s.user.id = 1;
  s.user.alias = "Bench";
  Door d;
  d.code = "BENCH";
  d.kind = DoorKind::Native;
  d.dir = dir.string();
  d.command = command;
  // Taken before the coroutine is queued; the door starts only when the runner thread calls
  // io.run().
  const auto t0 = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await doors::run_native_door(s, d);
        // Once the door has ended, this gives the far end its end of stream. Without it read_all
        // would go on waiting.
        co_await s.term.conn->shutdown();
      },
      asio::detached);
  // The far end blocks this thread, so the relay needs one of its own. It starts after co_spawn
  // because io.run() returns at once when there is no work.
  std::thread runner([&] { io.run(); });
  Figures f;
  if (echo) {
    f = echo_keys(far);
    // Closing only the sending half tells cat its input is over. The receiving half stays open so
    // read_all can wait for the other side to finish; its figures are dropped.
    far.shutdown(ip::tcp::socket::shutdown_send);
    read_all(far, t0);
  } else {
    f = read_all(far, t0);
  }
  // The coroutine holds s and d by reference, so the thread must end before they go out of scope
  // and before the door's folder is removed.
  runner.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return f;
}

// The same program behind socat.
Figures through_socat(const std::string& command, bool echo) {
  asio::io_context io;
  uint16_t port;
  {
    // Binding to port 0 makes the system pick a free port. The acceptor closes with this block,
    // which frees the port for socat to listen on.
    ip::tcp::acceptor probe(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  std::string exec = "EXEC:" + command;
  std::string prog = "socat";
  // The argument list points into the named strings above, which must outlive the spawn call, and
  // ends with a null pointer.
  std::vector<char*> argv = {prog.data(), listen.data(), exec.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) return {};
  ip::tcp::socket far(io);
  // socat needs a moment before it listens, so a refused connection is tried again every 5 ms,
  // about five seconds in all. The socket is closed after each failure so that the next connect
  // opens a new one.
  for (int i = 0; i < 1000; ++i) {
    boost::system::error_code ec;
    far.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    far.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken once connected, so the wait for socat to listen stays out of the figures.
  const auto t0 = Clock::now();
  Figures f;
  if (echo) {
    f = echo_keys(far);
    far.shutdown(ip::tcp::socket::shutdown_send);
    read_all(far, t0);
  } else {
    f = read_all(far, t0);
  }
  int status = 0;
  // Without the fork option socat serves one connection and exits; this collects it so no zombie
  // is left.
  waitpid(pid, &status, 0);
  return f;
}

// Both runners share one signature, so the relay and socat are measured by the same code. The
// counters hold the last iteration's figures.
void report_echo(benchmark::State& state, Figures (*run)(const std::string&, bool)) {
  Figures f;
  for (auto _ : state) f = run("cat", true);
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
}

void report_output(benchmark::State& state, Figures (*run)(const std::string&, bool)) {
  Figures f;
  for (auto _ : state) f = run(kOutputCommand, false);
  state.counters["MB_per_s"] = f.mb_per_s;
}

void BM_RelayKeyEcho(benchmark::State& state) { report_echo(state, through_relay); }
void BM_SocatKeyEcho(benchmark::State& state) { report_echo(state, through_socat); }
void BM_RelayOutput50MB(benchmark::State& state) { report_output(state, through_relay); }
void BM_SocatOutput50MB(benchmark::State& state) { report_output(state, through_socat); }

// One run per repetition, three repetitions. Real time is used because the work happens mostly in
// other threads and processes, which this thread's CPU time would not show.
BENCHMARK(BM_RelayKeyEcho)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocatKeyEcho)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayOutput50MB)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocatOutput50MB)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
