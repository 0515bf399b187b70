// A message area of 100,000 messages: filling it with one batch import, then
// listing, counting and searching it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/msgs.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

constexpr int kMessages = 100'000;

// Builds n messages numbered 1 to n from the number alone, so each run gets the same data. Message
// 10, for example, comes from "Writer 10", user 11, and goes to "Sysop", user 1.
std::vector<Msg> make_batch(const std::string& area, int n) {
  std::vector<Msg> v;
  v.reserve(n);
  for (int i = 1; i <= n; ++i) {
    Msg m;
    m.area = area;
    m.num = i;
    m.from_name = "Writer " + std::to_string(i % 97);
    m.from_user = 1 + i % 50;
    // Every tenth message is addressed to user 1, which gives BM_MailForUser 10,000 of them in
    // "big" and 100 in "small".
    m.to_name = i % 10 ? "All" : "Sysop";
    m.to_user = i % 10 ? 0 : 1;
    m.subject = "Subject number " + std::to_string(i);
    // Dates rise by one minute a message, so date order and number order agree.
    m.date = 1'600'000'000 + int64_t{i} * 60;
    // "topic" is in every body, while "topic999" is only in numbers ending in 999: 100 messages of
    // "big" and one of "small".
    m.body = "A body of some length, as messages have: line one\rline two mentions topic" +
             std::to_string(i % 1000) + "\rand a third line to round it off.\r";
    m.msgid = "1:2/3 " + std::to_string(i);
    m.origin = "ftn";
    v.push_back(std::move(m));
  }
  return v;
}

fs::path bench_dir() {
  return fs::temp_directory_path() / ("kestrove-bench-msgs-" + std::to_string(::getpid()));
}

// The bench's folder goes as the program ends: each run left 30 MB behind.
struct Filled {
  Db db;
  ~Filled() {
    // Lets go of this handle before the folder under it is deleted.
    db = Db();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
  }
};

const Db& filled_db() {
  // The braces build the db member straight from the lambda's result. No temporary Filled exists
  // whose destructor would delete the folder just filled.
  static Filled filled{[] {
    // Clears what an earlier process with the same id may have left, along with the fill files
    // BM_FillArea has already made in this run.
    fs::remove_all(bench_dir());
    Db d = db_open(bench_dir() / "kestrove.db");
    import_msgs(d, make_batch("big", kMessages));
    // A second, small area so the queries must pick their area out.
    import_msgs(d, make_batch("small", 1000));
    return d;
  }()};
  return filled.db;
}

void BM_FillArea(benchmark::State& state) {
  auto batch = make_batch("fill", kMessages);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh file each round, so every import goes into an empty database, and opening it is not
    // timed. Letting go of d at the end of the body is timed.
    fs::path file = bench_dir() / ("fill" + std::to_string(round++) + ".db");
    Db d = db_open(file);
    state.ResumeTiming();
    auto counts = import_msgs(d, batch);
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FillArea)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ListAfter(benchmark::State& state) {
  const Db& db = filled_db();
  // The argument is the message number to start after: 0 is the start of the area, 99,000 leaves
  // the last 1,000 messages.
  for (auto _ : state) benchmark::DoNotOptimize(msgs_after(db, "big", state.range(0), 50));
}
BENCHMARK(BM_ListAfter)->Arg(0)->Arg(99'000)->Unit(benchmark::kMicrosecond);

void BM_ListBefore(benchmark::State& state) {
  const Db& db = filled_db();
  // One past the highest number, so the listing starts from the newest end of the area.
  for (auto _ : state) benchmark::DoNotOptimize(msgs_before(db, "big", kMessages + 1, 50));
}
BENCHMARK(BM_ListBefore)->Unit(benchmark::kMicrosecond);

void BM_AreaCounts(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(area_counts(db, "big"));
}
BENCHMARK(BM_AreaCounts)->Unit(benchmark::kMicrosecond);

void BM_CountNew(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(count_new_msgs(db, "big", state.range(0)));
}
BENCHMARK(BM_CountNew)->Arg(0)->Arg(99'000)->Unit(benchmark::kMicrosecond);

void BM_SearchArea(benchmark::State& state) {
  const Db& db = filled_db();
  // A rare word (all matches read) and a common one (stops at the limit).
  const char* text = state.range(0) ? "topic999" : "topic";
  for (auto _ : state) benchmark::DoNotOptimize(search_area_msgs(db, "big", text, 50));
}
BENCHMARK(BM_SearchArea)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SearchAll(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(search_all_msgs(db, "topic999", 50));
}
BENCHMARK(BM_SearchAll)->Unit(benchmark::kMillisecond);

void BM_MailForUser(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(mail_for_user(db, 1, true));
}
BENCHMARK(BM_MailForUser)->Unit(benchmark::kMicrosecond);

void BM_RecentPublic(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(recent_public_msgs(db, 10));
}
BENCHMARK(BM_RecentPublic)->Unit(benchmark::kMillisecond);

void BM_LastNumBefore(benchmark::State& state) {
  const Db& db = filled_db();
  // This is the date make_batch gives message 50,000, the middle of the area.
  for (auto _ : state)
    benchmark::DoNotOptimize(last_num_before(db, "big", 1'600'000'000 + 50'000 * 60));
}
BENCHMARK(BM_LastNumBefore)->Unit(benchmark::kMicrosecond);

void BM_HeldMsgs(benchmark::State& state) {
  const Db& db = filled_db();
  for (auto _ : state) benchmark::DoNotOptimize(held_msgs(db));
}
BENCHMARK(BM_HeldMsgs)->Unit(benchmark::kMillisecond);

}  // namespace
