// The sysop's file overview page over 100 areas of 1,000 files each: the
// first view (folders and records not yet in the caches) and the views
// after it, beside `find -maxdepth 1` listing the same folders. Every view
// reads each area's records and lists its folder afresh; nothing is cached.
// KESTROVE_BENCH_AREAS / KESTROVE_BENCH_FILES make the board smaller.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/sql.hpp"
#include "rules/files/fileareas.hpp"
#include "web/admin/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrove;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

const int kAreas = setting("KESTROVE_BENCH_AREAS", 100);
const int kFiles = setting("KESTROVE_BENCH_FILES", 1000);

struct Board {
  fs::path dir;
  Config config;
  Db db;
  std::string find_command;
  Board() {
    dir = fs::temp_directory_path() / ("kestrove-bench-fileadmin-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config.home = dir;
    config.main = default_config();
    db = db_open(dir / "data" / "kestrove.db");
    DbGuard g(db);
    db_exec(g.conn(), "BEGIN");
    Stmt ins(g, "INSERT INTO files (area, name, size, description, uploader, date, unvalidated) "
                "VALUES (?1,?2,0,'d','Sysop',1,?3)");
    find_command = "find";
    for (int a = 0; a < kAreas; ++a) {
      FileArea area;
      area.code = "AREA" + std::to_string(a);
      area.name = "Area " + std::to_string(a);
      area.path = "a" + std::to_string(a);
      config.file_areas.push_back(area);
      const fs::path folder = file_area_folder(config, area);
      fs::create_directories(folder);
      find_command += " '" + folder.string() + "'";
      // One file in a hundred is new on disk, one record in a hundred is
      // missing and one waits for validation.
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file" + std::to_string(i) + ".zip";
        if (i % 100 != 1) ::close(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (i % 100 != 2) {
          ins.reset();
          ins.binds(area.code, name, int64_t(i % 100 == 3));
          ins.run();
        }
      }
    }
    db_exec(g.conn(), "COMMIT");
    find_command += " -maxdepth 1 -type f > /dev/null";
  }
  ~Board() { fs::remove_all(dir); }
};

Board& board() {
  static Board b;
  return b;
}

void BM_OverviewFirst(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    // Only the first view ever is "first"; drop the page cache where we may.
    state.PauseTiming();
    (void)!std::system("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null");
    state.ResumeTiming();
    benchmark::DoNotOptimize(file_areas_page(b.config, b.db, "", false).body.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

void BM_OverviewAgain(benchmark::State& state) {
  Board& b = board();
  (void)file_areas_page(b.config, b.db, "", false);
  for (auto _ : state) benchmark::DoNotOptimize(file_areas_page(b.config, b.db, "", false).body.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

void BM_FindMaxdepth1(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state)
    if (std::system(b.find_command.c_str()) != 0) state.SkipWithError("find");
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

}  // namespace

BENCHMARK(BM_OverviewFirst)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OverviewAgain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindMaxdepth1)->Unit(benchmark::kMillisecond)->Iterations(5);
