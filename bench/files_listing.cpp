// Listing a file area of 50,000 files: the first listing (every file new to
// the table, descriptions from FILES.BBS) and a repeat listing (every row in
// step already), as the file list and the FTP server run it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "files/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrove;

constexpr int kFiles = 50000;

struct Board {
  fs::path dir;
  Config config;
  Db db;
  FileArea area;
  Board() {
    dir = fs::temp_directory_path() / ("kestrove-bench-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config.home = dir;
    config.main = default_config();
    config.main.bbs.sysop = "Sysop";
    area.code = "BIG";
    area.name = "Big area";
    area.path = "big";
    config.file_areas = {area};
    const fs::path folder = file_area_folder(config, area);
    fs::create_directories(folder);
    std::ofstream list(folder / "FILES.BBS");
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      std::ofstream(folder / name) << "contents of " << name << "\n";
      if (i % 2 == 0) list << name << "  Description of file number " << i << "\r\n";
    }
    db = db_open(dir / "data" / "kestrove.db");
  }
  ~Board() { fs::remove_all(dir); }
  void clear_rows() {
    DbGuard g(db);
    db_exec(g.conn(), "DELETE FROM files");
  }
};

Board& board() {
  static Board b;
  return b;
}

void BM_FirstListing(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    state.PauseTiming();
    b.clear_rows();
    state.ResumeTiming();
    auto rows = load_area_listing(b.config, b.db, b.area);
    if (rows.size() != size_t(kFiles)) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_RepeatListing(benchmark::State& state) {
  Board& b = board();
  load_area_listing(b.config, b.db, b.area);
  for (auto _ : state) {
    auto rows = load_area_listing(b.config, b.db, b.area);
    if (rows.size() != size_t(kFiles)) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_VisibleToACaller(benchmark::State& state) {
  Board& b = board();
  load_area_listing(b.config, b.db, b.area);
  User u = user_default();
  u.alias = "Alice";
  u.level = 50;
  for (auto _ : state) benchmark::DoNotOptimize(visible_area_files(b.config, b.db, b.area, u));
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

BENCHMARK(BM_FirstListing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RepeatListing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VisibleToACaller)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
