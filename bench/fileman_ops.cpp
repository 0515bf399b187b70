// The file manager's heavy passes: the area list (every key rescans every
// area: its records and its folder) over 200 areas of 5,000 files, and an
// import of a 10,000-entry FILES.BBS from another folder (10,000 copies and
// records). Beside them, the same work by the system's tools: `find` over
// the area folders, `sqlite3` reading every record, and `cp -r` of the
// import folder. KESTROVE_BENCH_AREAS / KESTROVE_BENCH_FILES make the board
// smaller for a quick run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/files.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/fileman_ops.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrove;

// An unset variable gives the fallback; text that is not a number gives 0, as atoi does.
int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Read once before main starts, so every benchmark and the board agree on the sizes.
const int kAreas = setting("KESTROVE_BENCH_AREAS", 200);
const int kFiles = setting("KESTROVE_BENCH_FILES", 5000);
constexpr int kImport = 10000;

// Creates or empties a file and fills it with the given number of bytes; 0 leaves it empty. A file
// that cannot be opened is passed over silently.
void touch(const fs::path& p, size_t bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (bytes > 0) {
    std::string data(bytes, 'x');
    (void)!::write(fd, data.data(), data.size());
  }
  ::close(fd);
}

struct Board {
  fs::path dir;
  Config config;
  Db db;
  fs::path incoming;
  Board() {
    dir = fs::temp_directory_path() / ("kestrove-bench-fileman-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config.home = dir;
    config.main = default_config();
    config.main.bbs.sysop = "Sysop";
    db = db_open(dir / "data" / "kestrove.db");
    DbGuard g(db);
    // One transaction around all the inserts, close to a million at the default sizes, spares a
    // commit for each row.
    db_exec(g.conn(), "BEGIN");
    Stmt ins(g, "INSERT INTO files (area, name, size, description, uploader, date) VALUES (?1,?2,0,'d','Sysop',1)");
    for (int a = 0; a < kAreas; ++a) {
      FileArea area;
      area.code = "AREA" + std::to_string(a);
      area.name = "Area " + std::to_string(a);
      area.path = "a" + std::to_string(a);
      config.file_areas.push_back(area);
      const fs::path folder = file_area_folder(config, area);
      fs::create_directories(folder);
      // One file in a hundred is new on disk, one record in a hundred is
      // missing, so every pass has something to report.
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file" + std::to_string(i) + ".zip";
        if (i % 100 != 1) touch(folder / name, 0);
        // With 5,000 files an area has 50 records without a file (1, 101, ...) and 50 files
        // without a record (2, 102, ...).
        if (i % 100 != 2) {
          // The one prepared statement serves every row, and has to be reset before it is bound
          // and run again.
          ins.reset();
          ins.binds(area.code, name);
          ins.run();
        }
      }
    }
    db_exec(g.conn(), "COMMIT");
    FileArea target;
    target.code = "IMPORT";
    target.name = "Imported";
    target.path = "imported";
    // Added after the numbered areas, so it is the last one, which import_area() relies on. Adding
    // another area behind it would redirect the import.
    config.file_areas.push_back(target);
    incoming = dir / "incoming";
    fs::create_directories(incoming);
    std::ofstream list(incoming / "FILES.BBS", std::ios::binary);
    for (int i = 0; i < kImport; ++i) {
      const std::string name = "up" + std::to_string(i) + ".zip";
      touch(incoming / name, 1000);
      // The listed size of 1,000 agrees with the bytes just written. The list lies in the same
      // folder as the files it names, so cp -r copies 10,001 files.
      list << name << " [0] 1,000 01-02-95 Uploaded file number " << i << "\r\n";
    }
  }
  ~Board() { fs::remove_all(dir); }
  const FileArea& import_area() const { return config.file_areas.back(); }
  // Removes both the folder and the records, so that each import pass begins with an empty area.
  // The code in the DELETE has to match the one given to the target area in the constructor.
  void clear_import() {
    fs::remove_all(file_area_folder(config, import_area()));
    DbGuard g(db);
    db_exec(g.conn(), "DELETE FROM files WHERE area='IMPORT'");
  }
};

// Built on the first call and shared from then on. Each benchmark calls it ahead of its timed
// loop, so the long set-up is not measured.
Board& board() {
  static Board b;
  return b;
}

// Does one redraw's worth of reading: for each area its records, then its folder compared with
// them, and at the end the unvalidated files of the whole board.
void BM_AreaListPass(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    size_t news = 0;
    // Stops at kAreas rather than at the end of the list, which leaves out the import area.
    for (int a = 0; a < kAreas; ++a) {
      const FileArea& area = b.config.file_areas[size_t(a)];
      const std::vector<FileRec> records = files_in_area(b.db, area.code);
      news += scan_folder_against(file_area_folder(b.config, area), records).new_files.size();
    }
    benchmark::DoNotOptimize(news);
    benchmark::DoNotOptimize(unvalidated_files(b.db).size());
  }
  // The cast comes first so that the whole product is worked out in 64 bits; one pass at the
  // default sizes is already 1,000,000 files.
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

void BM_Import10000FromAnotherFolder(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    state.PauseTiming();
    b.clear_import();
    state.ResumeTiming();
    const ImportReport r = import_files_bbs(b.config, b.db, b.import_area(), b.incoming, "Sysop");
    // Every entry must be both recorded and copied, so a pass that skipped some work is reported
    // as an error instead of as a fast time.
    if (r.added != kImport || r.copied != kImport) state.SkipWithError("wrong counts");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kImport);
}

// Times a command run through the shell, which the redirections and quotes need, so the shell's
// own start is included. A non-zero exit marks the benchmark as failed.
void run_tool(benchmark::State& state, const std::string& command) {
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_Find(benchmark::State& state) {
  Board& b = board();
  run_tool(state, "find '" + (b.dir / "files").string() + "' -type f > /dev/null");
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

void BM_Sqlite3Records(benchmark::State& state) {
  Board& b = board();
  run_tool(state, "sqlite3 '" + (b.dir / "data" / "kestrove.db").string() +
                      "' 'SELECT area, name, size FROM files ORDER BY area, name COLLATE NOCASE' > /dev/null");
  state.SetItemsProcessed(int64_t(state.iterations()) * kAreas * kFiles);
}

void BM_CpR10000(benchmark::State& state) {
  Board& b = board();
  const std::string copy = (b.dir / "copy").string();
  for (auto _ : state) {
    state.PauseTiming();
    // The target must not exist: cp -r into an existing folder would put the copy inside it, as
    // copy/incoming, instead of making it afresh.
    fs::remove_all(copy);
    state.ResumeTiming();
    const std::string command = "cp -r '" + b.incoming.string() + "' '" + copy + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp -r");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kImport);
}

}  // namespace

// Benchmarks run in the order they are registered. The two readers come before the import, so they
// meet the board without the 10,000 imported records their item counts leave out.
BENCHMARK(BM_AreaListPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sqlite3Records)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Import10000FromAnotherFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CpR10000)->Unit(benchmark::kMillisecond)->Iterations(3);
