// One pass of the user editor's list over 50,000 users: every row read,
// filtered (all users, and a Find that lower-cases five fields of each) and
// turned into its row text, as each key of the list does. Beside it, the
// sqlite3 command selecting every user, the floor for reading the table.
// KESTROVE_BENCH_USERS makes the board smaller for a quick run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "useredit/screens.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrove;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

const int kUsers = setting("KESTROVE_BENCH_USERS", 50000);

struct Board {
  fs::path dir;
  Config config;
  Db db;
  Board() {
    dir = fs::temp_directory_path() / ("kestrove-bench-users-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    config.home = dir;
    config.main = default_config();
    db = db_open(dir / "data" / "kestrove.db");
    DbGuard g(db);
    db_exec(g.conn(), "BEGIN");
    Stmt ins(g, "INSERT INTO users (alias, real_name, location, email, password, level, created, last_on) "
                "VALUES (?1, ?2, 'Harbourside', ?3, 'x', ?4, 1600000000, ?5)");
    for (int i = 0; i < kUsers; ++i) {
      const std::string n = std::to_string(i);
      ins.reset();
      ins.binds("User" + n, "Real Name " + n, "user" + n + "@example.org", int64_t(i % 100),
                int64_t(1600000000 + i * 60));
      ins.run();
    }
    db_exec(g.conn(), "COMMIT");
  }
  ~Board() { fs::remove_all(dir); }
};

Board& board() {
  static Board b;
  return b;
}

void list_pass(benchmark::State& state, const UserFilter& filter) {
  Board& b = board();
  for (auto _ : state) {
    const std::vector<User> all = list_all_users(b.db);
    const int64_t now = now_unix();
    size_t bytes = 0;
    for (const User& u : all)
      if (!u.deleted && user_matches_filter(u, filter, b.config, nullptr))
        bytes += user_list_row(u, b.config.main.bbs.new_user_level, now).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kUsers);
}

void BM_ListPassAll(benchmark::State& state) { list_pass(state, UserFilter{}); }
void BM_ListPassFind(benchmark::State& state) { list_pass(state, UserFilter{UserFilter::Kind::Find, "smith"}); }

void BM_Sqlite3EveryUser(benchmark::State& state) {
  Board& b = board();
  const std::string command = "sqlite3 '" + (b.dir / "data" / "kestrove.db").string() + "' 'SELECT * FROM users' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3");
  state.SetItemsProcessed(int64_t(state.iterations()) * kUsers);
}

}  // namespace

BENCHMARK(BM_ListPassAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListPassFind)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sqlite3EveryUser)->Unit(benchmark::kMillisecond)->Iterations(5);
