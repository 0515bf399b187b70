// Vuzaz Odar under load. The lobby: 50 callers sit in the game's menu of a
// board whose match table holds 100,000 ended matches (and their 200,000
// results); each menu looks for an invitation once a second, in real time.
// Measured: how long one such look holds the database's write lock, how
// long the standings' query takes, and the delay of a key pressed in the
// menu (from its arrival to the game screen it opens), p50 and p99. The games: 50 games against the hard computer on the
// fake clock, the caller firing at 45/50 each turn: bytes sent and CPU time
// per shot.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "db/games.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "games/ridge_game.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/reactive_stream.hpp"
#include "tests/support/shell_support.hpp"
#include "tests/support/term_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kestrove;
using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

namespace {

constexpr int kCallers = 50;
constexpr int kMatches = 100'000;

fs::path bench_dir(const char* what) {
  return fs::temp_directory_path() / (std::string("kestrove-bench-games-") + what + "-" + std::to_string(::getpid()));
}

// A caller's line: keys pushed by the bench; the first write after a timed
// key gives that key's delay.
class KeyStream final : public ConnStream {
 public:
  struct Probe {
    Wall::time_point pushed{};
    bool timing = false;
    std::vector<double> delays_ms;
    Sender<std::string> keys;
  };
  KeyStream(Receiver<std::string> rx, std::shared_ptr<Probe> probe) : rx_(std::move(rx)), probe_(std::move(probe)) {}

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    if (auto n = try_read(buf)) co_return *n;
    std::optional<std::string> v = co_await rx_.receive();
    if (!v) co_return 0;
    pending_ += *v;
    co_return take(buf);
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    while (auto v = rx_.try_receive()) pending_ += *v;
    if (pending_.empty()) return std::nullopt;
    return take(buf);
  }
  asio::awaitable<void> write(std::span<const uint8_t> data) override {
    bytes_ += data.size();
    if (probe_->timing) {
      probe_->timing = false;
      probe_->delays_ms.push_back(std::chrono::duration<double, std::milli>(Wall::now() - probe_->pushed).count());
    }
    co_return;
  }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  size_t take(std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(0, n);
    return n;
  }
  Receiver<std::string> rx_;
  std::shared_ptr<Probe> probe_;
  std::string pending_;
  size_t bytes_ = 0;
};

struct Board {
  explicit Board(const char* what) : dir(bench_dir(what)) {
    fs::remove_all(dir);
    config = std::make_shared<Config>();
    config->home = dir;
    config->main = default_config();
    config->main.bbs.nodes = kCallers + 2;
    db = db_open(dir / "data" / "kestrove.db");
    server = server_new(*config, db);
  }
  ~Board() {
    callers.clear();
    server.reset();
    db = Db();
    fs::remove_all(dir);
  }
  Session& add(const std::string& alias, std::unique_ptr<ConnStream> stream) {
    auto s = std::make_unique<Session>(std::move(stream));
    s->server = server;
    s->settings = config;
    s->features = kestrove::testing::full_features();
    s->db = db;
    s->user = create_user(db, alias, "secret99", 50, 600);
    s->term.utf8 = true;
    auto node = alloc_node(*server, "Telnet", "10.0.0.9", make_channel<std::string>().first, s->put_off,
                           std::make_shared<ScreenTap>());
    s->node = node.value_or(0);
    node_logon(*server, s->node, alias, "", s->user.id, false);
    callers.push_back(std::move(s));
    return *callers.back();
  }
  fs::path dir;
  std::shared_ptr<Config> config;
  Db db;
  std::shared_ptr<Server> server;
  std::vector<std::unique_ptr<Session>> callers;
};

// 100,000 ended matches between 500 gunners (nodes 1 and 2), two results
// each.
void fill_matches(const Db& db) {
  DbGuard g(db);
  db_exec(g.conn(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO ridge_matches (seed, p0_user, p0_alias, p0_node, p1_user, p1_alias, p1_node, state, "
          "winner, reason, created, beat0, beat1) SELECT i, 1000 + i % 500, 'Gunner ' || (i % 500), 1, "
          "1000 + (i + 7) % 500, 'Gunner ' || ((i + 7) % 500), 2, 'over', i % 2, 'knocked out', "
          "1700000000 + i, 0, 0 FROM n;"
          "INSERT INTO ridge_results (match_id, user_id, alias, kind, won, time) "
          "SELECT id, p0_user, p0_alias, 'caller', winner = 0, created FROM ridge_matches;"
          "INSERT INTO ridge_results (match_id, user_id, alias, kind, won, time) "
          "SELECT id, p1_user, p1_alias, 'caller', winner = 1, created FROM ridge_matches;");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every 40 ms the next caller in turn presses 1 (a game against the
// computer: the field is drawn at once), then leaves that game (Q, Y) and
// is back in the menu; so each caller is in the menu most of the time.
asio::awaitable<void> drive(std::vector<std::shared_ptr<KeyStream::Probe>>& probes, Wall::time_point until) {
  size_t next = 0;
  while (Wall::now() < until) {
    auto& p = *probes[next];
    next = (next + 1) % probes.size();
    p.pushed = Wall::now();
    p.timing = true;
    p.keys.send("1");
    // The game's first drawing ends the timing (however long it takes).
    while (p.timing) co_await pause_for(1ms);
    co_await pause_for(40ms);
    p.keys.send("q");
    co_await pause_for(40ms);
    p.keys.send("y");
  }
  co_await pause_for(500ms);
  for (auto& p : probes) p->keys.send("q");
}

void BM_LobbyPolling(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Board b("lobby");
    fill_matches(b.db);
    std::vector<std::shared_ptr<KeyStream::Probe>> probes;
    for (int i = 0; i < kCallers; ++i) {
      auto [tx, rx] = make_channel<std::string>();
      auto probe = std::make_shared<KeyStream::Probe>();
      probe->keys = tx;
      probes.push_back(probe);
      b.add("Caller " + std::to_string(i), std::make_unique<KeyStream>(std::move(rx), probe));
    }
    // One look for an invitation, alone: the time it holds the lock.
    const Session& first = *b.callers.front();
    const int rounds = 200;
    const auto t0 = Wall::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(ridge_pending_invitation(b.db, first.user.id, first.node));
    const double hold_us = std::chrono::duration<double, std::micro>(Wall::now() - t0).count() / rounds;
    // The standings screen's query (a read connection: no write lock held).
    const auto t1 = Wall::now();
    benchmark::DoNotOptimize(ridge_standings(b.db, 15));
    const double standings_ms = std::chrono::duration<double, std::milli>(Wall::now() - t1).count();
    state.ResumeTiming();

    asio::io_context io;
    for (auto& s : b.callers) asio::co_spawn(io, artillery_entry(*s), asio::detached);
    const auto until = Wall::now() + std::chrono::seconds(state.range(0));
    asio::co_spawn(io, drive(probes, until), asio::detached);
    io.run();

    state.PauseTiming();
    std::vector<double> all;
    for (auto& p : probes) all.insert(all.end(), p->delays_ms.begin(), p->delays_ms.end());
    state.counters["poll_lock_us"] = hold_us;
    state.counters["standings_ms"] = standings_ms;
    state.counters["keys"] = double(all.size());
    state.counters["key_p50_ms"] = percentile(all, 0.50);
    state.counters["key_p99_ms"] = percentile(all, 0.99);
    state.counters["key_max_ms"] = percentile(all, 1.0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LobbyPolling)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 50 games against the hard computer, the caller firing at 45/50.
void BM_ComputerGames(benchmark::State& state) {
  size_t shots = 0;
  size_t bytes = 0;
  std::chrono::nanoseconds cpu{};
  for (auto _ : state) {
    state.PauseTiming();
    FakeTime ft;  // first: the sessions below wait on it
    Board b("cpu");
    asio::io_context io;
    std::vector<std::shared_ptr<kestrove::testing::ReactiveStream::Log>> logs;
    for (int g = 0; g < kCallers; ++g) {
      auto visits = std::make_shared<int>(0);
      auto stream = std::make_unique<kestrove::testing::ReactiveStream>(
          [visits](const std::string& fresh, const std::string&) -> kestrove::testing::ReactiveStream::Answer {
            if (fresh.find("[Hit a key]") != std::string::npos) return {" "};
            if (fresh.find("Which: ") != std::string::npos) return {++*visits == 1 ? "3" : "q"};
            if (fresh.find(", your shot.") != std::string::npos) return {" "};
            return {};
          });
      logs.push_back(stream->log());
      b.add("Gunner " + std::to_string(g), std::move(stream));
    }
    state.ResumeTiming();
    const auto c0 = kestrove::testing::process_cpu_time();
    for (auto& s : b.callers) {
      kestrove::testing::run_fake(ft, io, artillery_entry(*s));
      io.restart();
    }
    cpu += kestrove::testing::process_cpu_time() - c0;
    state.PauseTiming();
    for (const auto& l : logs) {
      bytes += l->written.size();
      shots += kestrove::testing::count_of(l->written, "fires: angle");
    }
    state.ResumeTiming();
  }
  state.counters["shots"] = double(shots) / double(state.iterations());
  state.counters["bytes_per_shot"] = double(bytes) / double(std::max<size_t>(shots, 1));
  state.counters["cpu_us_per_shot"] =
      std::chrono::duration<double, std::micro>(cpu).count() / double(std::max<size_t>(shots, 1));
}
BENCHMARK(BM_ComputerGames)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
