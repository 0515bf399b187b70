// The BBS list: loading a table of 5,000 rows (read, dedup, sort), the
// callers' viewer showing its first page of them (load, search, sort, the
// page, at 80 x 24) and quitting, and an import backlog of 100,000 list
// messages (messages per second), beside plain SQLite inserts of the same
// rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "rules/bbslist/bbslist_import.hpp"
#include "rules/bbslist/bbslist_list.hpp"
#include "bbslist/viewer.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/scripted_stream.hpp"
#include "tests/support/term_support.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

// The path stays the same throughout one process, so the benchmarks share this folder and keep
// their databases apart by file name.
fs::path bench_dir() { return fs::temp_directory_path() / ("kestrove-bench-bbslist-" + std::to_string(::getpid())); }

// The entry depends on i alone, so two calls with the same number agree. Towns repeat after 300:
// entry 301 is "System 301" in "Town 1".
Entry sample(int i) {
  Entry e;
  e.name = "System " + std::to_string(i);
  e.location = "Town " + std::to_string(i % 300);
  e.software = "Kestrove";
  e.services = {{"telnet", "host" + std::to_string(i) + ".example", 23, ""}, {"ssh", "host.example", 22, ""}};
  e.description = {"A board with a long enough line of description", "and a second one"};
  return e;
}

// The names run from "System 0" to "System 4999" without a repeat, so no row replaces another.
void fill_5000(const Db& db) {
  ensure_bbslist_table(db);
  for (int i = 0; i < 5000; ++i) {
    StoredEntry s;
    s.entry = sample(i);
    s.created_by = "Poster " + std::to_string(i);
    s.updated_on = i;
    store_bbslist_entry(db, s);
  }
}

void BM_LoadBbsList5000(benchmark::State& state) {
  // Clears what an earlier run of a benchmark in this process left, so the table starts out empty.
  fs::remove_all(bench_dir());
  Db db = db_open(bench_dir() / "load.db");
  fill_5000(db);
  for (auto _ : state) {
    auto list = load_bbs_list(db);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_LoadBbsList5000)->Unit(benchmark::kMillisecond);

// A caller opens the viewer and quits at the first page: the time, and the
// bytes that page took.
void BM_ViewerFirstPage5000(benchmark::State& state) {
  fs::remove_all(bench_dir());
  Config c;
  c.home = bench_dir();
  c.main = default_config();
  Db db = db_open(bench_dir() / "viewer.db");
  fill_5000(db);
  auto server = server_new(c, db);
  server->features = kestrove::testing::full_features();
  const User caller = create_user(db, "Reader", "secret99", 50, 240);
  size_t bytes = 0;
  for (auto _ : state) {
    // Building the session is kept out of the timing. It is done afresh for each iteration because
    // the scripted "q" is used up by the viewer.
    state.PauseTiming();
    FakeTime ft;
    boost::asio::io_context io;
    auto stream = std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{{std::chrono::milliseconds(0), "q\r"}});
    // The log has to be fetched before the stream is moved into the session; it is what later
    // tells how many bytes were written.
    auto log = stream->log();
    Session s(std::move(stream));
    s.server = server;
    s.settings = current_config(*server);
    s.db = db;
    s.user = caller;
    s.term.cols = 80;
    s.term.rows = 24;
    state.ResumeTiming();
    kestrove::testing::run_fake(ft, io, show_bbs_list(s));
    state.PauseTiming();
    // Overwritten on each pass, so page_bytes reports the last iteration.
    bytes = log->written.size();
    state.ResumeTiming();
  }
  state.counters["page_bytes"] = double(bytes);
}
BENCHMARK(BM_ViewerFirstPage5000)->Unit(benchmark::kMillisecond);

constexpr int kBacklog = 100'000;

// The 100,000 messages name just 6,000 systems, so each name comes up 16 or 17 times: message 6007
// is about "System 7" again, as message 7 was. The import therefore meets mostly names it has seen
// before.
void BM_ImportBacklog(benchmark::State& state) {
  std::vector<Msg> msgs;
  for (int i = 1; i <= kBacklog; ++i) {
    Msg m;
    m.area = "SYNC";
    m.num = i;
    m.from_name = "Poster";
    m.from_net = "NET";
    m.to_name = "SBL";
    m.subject = "System " + std::to_string(i % 6000);
    m.date = 1'600'000'000 + i;
    m.body = "Telnet: host" + std::to_string(i % 6000) + ".example\r\nLocation: Somewhere\r\n";
    m.origin = "qwk";
    m.msgid = std::to_string(i);
    msgs.push_back(std::move(m));
  }
  Config cfg;
  cfg.main.bbslist.enabled = true;
  cfg.main.bbslist.area = "SYNC";
  cfg.main.bbslist.max_age_days = 0;
  Group g;
  Area a;
  a.code = "SYNC";
  g.area.push_back(a);
  cfg.groups.push_back(g);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new database for each round, filled while the clock is stopped, leaves bbslist_import as
    // the work that is timed.
    Db db = db_open(bench_dir() / ("import" + std::to_string(round++) + ".db"));
    import_msgs(db, msgs);
    state.ResumeTiming();
    ImportSummary s = bbslist_import(cfg, db);
    benchmark::DoNotOptimize(s.total);
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_ImportBacklog)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: the rows the import writes, inserted by SQLite alone in one
// transaction.
void BM_SqliteInsertSameRows(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path file = bench_dir() / ("raw" + std::to_string(round++) + ".db");
    // SQLite creates the database file but not the folder it lies in.
    fs::create_directories(file.parent_path());
    sqlite3* c = nullptr;
    sqlite3_open(file.c_str(), &c);
    sqlite3_exec(c, kBbsListTableSql, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Without an explicit transaction each insert would be committed by itself, and the commits
    // would outweigh the inserts.
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // A name that is already there has its entry and date updated, so the 100,000 steps leave
    // 6,000 rows, as the subjects of the import backlog do.
    sqlite3_prepare_v2(c,
                       "INSERT INTO bbslist VALUES (?1,?2,'Poster','NET',0,?3,0) ON CONFLICT(name) DO UPDATE "
                       "SET entry=?2, updated_on=?3",
                       -1, &st, nullptr);
    for (int i = 1; i <= kBacklog; ++i) {
      std::string name = "System " + std::to_string(i % 6000);
      // The JSON is built inside the timed part, so the figure includes that cost as well as
      // SQLite's own.
      std::string json = entry_to_json(sample(i % 6000));
      // SQLITE_TRANSIENT makes SQLite copy the text. The bindings outlast the reset, while name
      // and json are gone at the end of the pass.
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, i);
      sqlite3_step(st);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    // The statement has to be finalized first, as sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(c);
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_SqliteInsertSameRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
