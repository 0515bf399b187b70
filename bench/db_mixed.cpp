// Mixed small queries on the one shared connection from many threads: a
// user by id, a key-value read and write, and an activity-log line, as the
// sessions of a busy board issue them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

const Db& shared_db() {
  static Db db = [] {
    fs::path dir = fs::temp_directory_path() / ("kestrove-bench-db-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    Db d = db_open(dir / "kestrove.db");
    for (int i = 1; i <= 200; ++i) {
      User u = user_default();
      u.alias = "user" + std::to_string(i);
      u.level = 50;
      import_user(d, i, u);
    }
    return d;
  }();
  return db;
}

void BM_MixedSmallQueries(benchmark::State& state) {
  const Db& db = shared_db();
  int64_t i = state.thread_index();
  const std::string key = "chat_nopage:" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto u = user_by_id(db, 1 + i % 200);
    benchmark::DoNotOptimize(u);
    auto v = kv_get(db, key);
    benchmark::DoNotOptimize(v);
    kv_set(db, key, (i & 1) ? "1" : "0");
    db_log(db, state.thread_index() + 1, "at the main menu");
    ++i;
  }
  // Four statements per iteration.
  state.SetItemsProcessed(state.iterations() * 4);
}

}  // namespace

BENCHMARK(BM_MixedSmallQueries)->Threads(1)->Threads(8)->UseRealTime();
