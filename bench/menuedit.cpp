// The menu editor on a large board (made by bench/menuedit.py, which also
// times python3-tomlkit on the same files): the tree rebuilt after a key,
// every row asking what opens its menu, and a whole save (the menus proved
// to load, every file checked together, backups and writes of doors.toml
// and menus.toml). KESTROVE_BENCH_FOLDER names the board.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "menuedit/menuedit.hpp"
#include "server/server.hpp"
#include "rules/settings/configsave.hpp"
#include "tomledit/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrove;

struct Board {
  fs::path folder;
  std::shared_ptr<Server> server;
  MenuEditor ed;
};

Board& board() {
  static Board b = [] {
    Board out;
    const char* f = std::getenv("KESTROVE_BENCH_FOLDER");
    if (!f) {
      std::cerr << "run through bench/menuedit.py (KESTROVE_BENCH_FOLDER is not set)\n";
      std::exit(2);
    }
    out.folder = f;
    Config c = load_config(out.folder);
    fs::create_directories(data_dir(c));
    Db db = db_open(data_dir(c) / "kestrove.db");
    out.server = server_new(std::move(c), db);
    out.ed.menus = read_menus_doc(*current_config(*out.server));
    out.ed.configs = load_config_documents(out.folder);
    out.ed.server = out.server;
    return out;
  }();
  return b;
}

void BM_TreeAfterKey(benchmark::State& state) {
  MenuEditor& ed = board().ed;
  size_t rows = 0;
  for (auto _ : state) {
    menu_doc_swap_menus(ed.menus, 10, 11);  // "+" on a menu
    MenuTree t = build_menu_tree(ed);
    rows = t.rows.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_TreeAfterKey)->Unit(benchmark::kMillisecond);

void BM_WhatOpensOneMenu(benchmark::State& state) {
  MenuEditor& ed = board().ed;
  for (auto _ : state) benchmark::DoNotOptimize(menu_opened_from(ed, "M250"));
}
BENCHMARK(BM_WhatOpensOneMenu)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  Board& b = board();
  MenuEditor& ed = b.ed;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    tomledit::toml_set_keep_decor(*menu_doc_menu_table(ed.menus, 3), "title",
                                  tomledit::PlainValue("Menu 3, round " + std::to_string(round)));
    tomledit::Table& section = (*ed.configs.documents[kDoorsDoc].document.root().get_array_of_tables("section"))[5];
    tomledit::toml_set_keep_decor(section, "name", tomledit::PlainValue("Section 5, round " + std::to_string(round)));
    const fs::path backups = b.folder / "data" / ("config-backup-" + std::to_string(round));
    state.ResumeTiming();
    const std::vector<Menu> menus = menus_from_doc(ed.menus);
    std::vector<std::string> problems =
        check_config_documents(ed.configs.folder, render_config_documents(ed.configs), menus);
    if (problems.empty()) problems = save_toml_with_backup(ed.configs, backups, menus).problems;
    if (problems.empty()) problems = write_menus_toml(ed.menus, *current_config(*b.server), backups);
    if (!problems.empty()) {
      state.SkipWithError(problems.front().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace
