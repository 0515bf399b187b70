// Many telnet callers at once against the telnet listener on loopback: the
// time from connecting to the "Login: " prompt (each caller's terminal
// answers the size probe and the UTF-8 test at once, so what is measured is
// the server's own work plus the fixed 300 ms pause after detection), and the
// memory each caller waiting at the prompt costs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/telnet_caller.hpp"
#include "net/net.hpp"
#include "base/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrove;
using Wall = std::chrono::steady_clock;

namespace {

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// Waits until the kernel lists `port` as listening on loopback (the
// listener binds on another thread), so no caller is lost to a refused
// connect and none is spent on probing.
void wait_listening(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", unsigned(port));
  for (;;) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.ends_with(want)) return;
    }
    std::this_thread::yield();
  }
}

// One caller: connect, answer the probes, wait for "Login: ", then stay.
asio::awaitable<void> caller(uint16_t port, Wall::duration& took, int& at_prompt,
                             std::vector<tcp::socket>& keep) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto start = Wall::now();
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string no_utf8 = "\x1b[24;4R";
  co_await bench::read_to_login(s, no_utf8);
  took = Wall::now() - start;
  ++at_prompt;
  keep.push_back(std::move(s));
}

struct Board {
  explicit Board(uint16_t nodes) {
    dir = std::filesystem::temp_directory_path() /
          ("kestrove-bench-" + std::to_string(std::random_device{}()));
    Config c;
    c.home = dir;
    c.main = default_config();
    c.main.bbs.nodes = nodes;
    c.main.security.lookup_hosts = false;
    db = db_open(dir / "data" / "kestrove.db");
    server = server_new(c, db, make_channel<std::string>().first);
    server->features = kestrove::testing::full_features();
  }
  ~Board() {
    server.reset();
    db = Db();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Db db;
  std::shared_ptr<Server> server;
};

void run_callers(benchmark::State& state) {
  const int callers = int(state.range(0));
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    Board board{static_cast<uint16_t>(callers)};
    Runtime rt;
    uint16_t port = bench::free_port();
    asio::co_spawn(rt.io(), telnet_listener("127.0.0.1:" + std::to_string(port), board.server),
                   asio::detached);
    wait_listening(port);
    long before = rss_kb();

    asio::io_context clients;
    std::vector<Wall::duration> took(callers);
    std::vector<tcp::socket> keep;
    int at_prompt = 0;
    for (int i = 0; i < callers; ++i)
      asio::co_spawn(clients, caller(port, took[i], at_prompt, keep), asio::detached);
    clients.run();
    // Every caller has its prompt, so every session is waiting at it.
    long after = rss_kb();

    std::sort(took.begin(), took.end());
    auto ms = [](Wall::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    state.counters["at_prompt"] = at_prompt;
    state.counters["p50_ms"] = ms(took[took.size() / 2]);
    state.counters["p95_ms"] = ms(took[took.size() * 95 / 100]);
    state.counters["max_ms"] = ms(took.back());
    state.counters["kb_per_caller"] = double(after - before) / callers;
    state.counters["rss_mb"] = double(after) / 1024;
    keep.clear();
    rt.shutdown();
  }
}

}  // namespace

BENCHMARK(run_callers)->Arg(1)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
