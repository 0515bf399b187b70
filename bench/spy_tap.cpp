// The screen tap's cost on the caller's writes (a bare stream against the
// tapped one with 0, 1 and 8 watchers, with allocations per write), the time
// from a write to a watcher taking its chunk (p50, p99), and bulk mail to
// 10,000 users beside sqlite3's command-line tool inserting 10,000 mails.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "server/spy.hpp"
#include "rules/msgs/bulkmail.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kestrove;

// Counts every allocation of the process, to show the tap allocates nothing
// per write while nobody watches.
static std::atomic<uint64_t> g_allocs{0};
// Replaces the global allocator for the whole program; the default array form calls this one too,
// so arrays are counted. malloc(0) may return null, which operator new must not, so a request for
// 0 bytes asks for 1.
void* operator new(size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc and must go back through free. The compiler may
// call the plain or the sized form, so both are replaced.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// A connection that takes every write at once.
class NullStream final : public ConnStream {
 public:
  asio::awaitable<size_t> read_some(std::span<uint8_t>) override { co_return 0; }
  std::optional<size_t> try_read(std::span<uint8_t>) override { return std::nullopt; }
  // Finishes without suspending or looking at the bytes, which leaves only the coroutine's cost
  // and that of whatever wraps this stream.
  asio::awaitable<void> write(std::span<const uint8_t>) override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }
};

const std::string& chunk_1k() {
  static const std::string s = [] {
    std::string c;
    while (c.size() < 1024) c += "\x1b[0;1;33;44mA line of the caller's screen\r\n";
    // The loop overshoots, so the text is cut to exactly 1024 bytes, the size the byte counters
    // assume for each write.
    c.resize(1024);
    return c;
  }();
  return s;
}

// Writes `n` chunks through the stream inside one coroutine.
void write_chunks(ConnStream& stream, size_t n) {
  asio::io_context io;
  // The closure has a name because its coroutine reaches `stream` and `n` through it: a temporary
  // would be gone before io.run() resumes the body.
  auto job = [&]() -> asio::awaitable<void> {
    const std::string& c = chunk_1k();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    for (size_t i = 0; i < n; ++i) co_await stream.write(bytes);
  };
  // Nothing is handed back by a detached coroutine; io.run() returning for lack of work is what
  // tells that the writes are done.
  asio::co_spawn(io, job(), asio::detached);
  io.run();
}

// At 1024 bytes a write, one round is 4 MiB, which spreads the cost of the io_context and the
// coroutine's start over many writes.
constexpr size_t kWritesPerRound = 4096;

void BM_BareStream(benchmark::State& state) {
  NullStream bare;
  for (auto _ : state) write_chunks(bare, kWritesPerRound);
  state.SetBytesProcessed(int64_t(state.iterations() * kWritesPerRound * 1024));
}
BENCHMARK(BM_BareStream)->Unit(benchmark::kMicrosecond);

void BM_TappedStream(benchmark::State& state) {
  auto [tap, keys] = spy_tap_new();
  auto stream = tapped_stream(std::make_unique<NullStream>(), tap, std::move(keys));
  // The receivers live as long as the benchmark, but nothing takes chunks from them here: the
  // figures show the writer's side alone.
  std::vector<SpyReceiver> watchers;
  for (int i = 0; i < state.range(0); ++i) watchers.push_back(spy_subscribe(tap));
  write_chunks(*stream, 1);  // the ring is made by the first write
  // Allocations of the writes alone, without the coroutine's own frames.
  const uint64_t before_bare = g_allocs.load();
  NullStream bare;
  write_chunks(bare, kWritesPerRound);
  // What the same number of writes allocates on a bare stream, to be taken off the tapped count
  // below.
  const uint64_t bare_allocs = g_allocs.load() - before_bare;
  const uint64_t before = g_allocs.load();
  write_chunks(*stream, kWritesPerRound);
  const uint64_t tapped_allocs = g_allocs.load() - before;
  for (auto _ : state) write_chunks(*stream, kWritesPerRound);
  state.SetBytesProcessed(int64_t(state.iterations() * kWritesPerRound * 1024));
  // With 5,000 bare and 9,096 tapped allocations this gives 4,096 / 4,096 = 1 per write. The
  // counts are unsigned, so a tapped count below the bare one is shown as 0 instead of wrapping
  // round.
  state.counters["allocs_per_write"] =
      double(tapped_allocs > bare_allocs ? tapped_allocs - bare_allocs : 0) / double(kWritesPerRound);
}
BENCHMARK(BM_TappedStream)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// From spy_feed on the writer's thread to try_take on a watcher's.
void BM_SpyLatency(benchmark::State& state) {
  for (auto _ : state) {
    auto [tap, keys] = spy_tap_new();
    SpyReceiver live = spy_subscribe(tap);
    constexpr int kSamples = 20000;
    std::vector<int64_t> ns;
    // Room for all samples up front, so that no push_back stops to move the vector between two
    // measurements.
    ns.reserve(kSamples);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent_at{0};
    std::atomic<int> taken{0};
    std::thread watcher([&] {
      while (!stop) {
        SpyReceiver::Taken t = live.try_take();
        // Tries again at once instead of sleeping, so the time to wake a thread stays out of the
        // latency.
        if (t.kind != SpyReceiver::Taken::Chunk) continue;
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        ns.push_back(now - sent_at.load());
        taken.fetch_add(1);
      }
    });
    for (int i = 0; i < kSamples; ++i) {
      // Stored before the feed, so the watcher finds this chunk's own start time when it takes the
      // chunk.
      sent_at = std::chrono::steady_clock::now().time_since_epoch().count();
      spy_feed(*tap, chunk_1k());
      // Keeps one chunk in flight: after feed 0 this waits until `taken` is 1. Feeding sooner
      // would overwrite sent_at while the watcher still needs it. The wait relies on each feed
      // reaching the watcher as a chunk.
      while (taken.load() <= i) {
      }
    }
    stop = true;
    // Only the watcher touches `ns` until here; the join is what lets this thread read it without
    // a lock.
    watcher.join();
    std::sort(ns.begin(), ns.end());
    // With 20,000 sorted samples the median is ns[10000] and p99 is ns[19800]. The division by
    // 1000 takes the clock's ticks to be nanoseconds.
    state.counters["p50_us"] = double(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(ns[ns.size() * 99 / 100]) / 1000.0;
  }
}
BENCHMARK(BM_SpyLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kUsers = 10'000;

// The process id keeps runs at the same time apart, and a folder left under the same name is
// emptied first.
fs::path fresh_dir(const char* name) {
  const fs::path d = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "data");
  return d;
}

void BM_BulkMail10k(benchmark::State& state) {
  const fs::path dir = fresh_dir("kestrove-bench-bulk-");
  Config c;
  c.home = dir;
  c.main = default_config();
  Db db = db_open(dir / "data" / "kestrove.db");
  {
    DbGuard g(db);
    // One transaction for all the rows; otherwise SQLite would commit each insert by itself, and
    // the set-up would take far longer.
    db_transaction(g.conn(), [&] {
      for (int i = 0; i < kUsers; ++i) {
        // Level 50 matches the "LEVEL 50" selection used below.
        Stmt st(g, "INSERT INTO users (alias, password, level, created) VALUES (?1, 'x', 50, 0)");
        st.bind(1, "User " + std::to_string(i));
        st.step();
      }
    });
  }
  User sender = create_user(db, "Sysop One", "secret99", 99, 60);
  auto server = server_new(c, db);
  server->features = testing::full_features();
  for (auto _ : state) {
    auto picked = bulkmail_recipients(db, "LEVEL 50", sender.id);
    // std::get throws if the selection gave the variant's other alternative, so a failed pick
    // cannot pass as a quick send. `to` points into `picked`, which must outlive the send.
    const auto& to = std::get<std::vector<User>>(picked);
    const int64_t sent = send_bulkmail(*server, 1, sender, to, "LEVEL 50", "News", "Hello, every one of you.");
    benchmark::DoNotOptimize(sent);
  }
  // The server and then the database handle are let go before the folder holding the database file
  // is removed.
  server.reset();
  db = Db();
  fs::remove_all(dir);
}
BENCHMARK(BM_BulkMail10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same number of mail rows put in by sqlite3's own command-line tool in
// one transaction, into a table of the same columns.
void BM_Sqlite3Cli10k(benchmark::State& state) {
  const fs::path dir = fresh_dir("kestrove-bench-sqlcli-");
  const fs::path script = dir / "insert.sql";
  {
    // The inner block closes the file, and so flushes it, before sqlite3 reads it.
    std::ofstream f(script);
    f << "CREATE TABLE msgs (id INTEGER PRIMARY KEY, area TEXT, num INTEGER, from_name TEXT, from_user "
         "INTEGER, to_name TEXT, to_user INTEGER, subject TEXT, body TEXT, date INTEGER, private INTEGER);\n"
         "BEGIN;\n";
    for (int i = 0; i < kUsers; ++i)
      f << "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, body, date, private) "
           "VALUES ('MAIL', " << i + 1 << ", 'Sysop One', 1, 'User " << i << "', " << i + 2
        << ", 'News', 'Hello, every one of you.', 0, 1);\n";
    f << "COMMIT;\n";
  }
  for (auto _ : state) {
    // The script begins with CREATE TABLE, which would fail on a database left by an earlier
    // iteration.
    fs::remove(dir / "cli.db");
    const std::string cmd = "sqlite3 " + (dir / "cli.db").string() + " < " + script.string();
    // The time includes starting the shell and sqlite3. Their work happens in child processes, so
    // wall time shows it and this process's CPU time does not.
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Sqlite3Cli10k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
