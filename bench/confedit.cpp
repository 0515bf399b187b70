// The configuration editor over an areas.toml of 5,000 message areas (50
// groups of 100): a pass of the top menu (the Save row counts the changed
// documents, which renders all six; measured as Enter on "Save changes"
// with nothing changed, the message box dismissed, and the menu built and
// drawn again), a checked save of one changed area (check, backup copy,
// temporary file, rename), and the comment-keeping parse and render of the
// file alone, to set beside bench/confedit_tomlkit.py (python3-tomlkit's
// loads and dumps of the same text).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "confedit/screens.hpp"
#include "rules/settings/configsave.hpp"
#include "tests/support/term_support.hpp"
#include "tomledit/helpers.hpp"

using namespace kestrove;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace te = tomledit;

namespace {

constexpr int kPasses = 50;

// The text bench/confedit_tomlkit.py makes too.
std::string areas_text() {
  std::string out = "# Message areas\n";
  for (int g = 0; g < 50; ++g) {
    out += "\n[[group]]\nname = \"Group " + std::to_string(g) + "\"   # group " + std::to_string(g) + "\n";
    for (int a = 0; a < 100; ++a) {
      const std::string n = std::to_string(g) + "_" + std::to_string(a);
      out += "\n[[group.area]]\ncode = \"A" + n + "\"\nname = \"Area " + n + "\"\nread_access = \"LEVEL 10\"\n" +
             "post_access = \"LEVEL 20 AND NOT GUEST\"  # who posts\n";
    }
  }
  return out;
}

struct Folder {
  Folder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kestrove-bench-confedit-" + std::to_string(rd()));
    fs::create_directories(path);
    std::ofstream(path / "kestrove.toml") << "[bbs]\nname = \"Bench\"\n";
    std::ofstream(path / "areas.toml") << areas_text();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

asio::awaitable<void> menu_until_quit(Term& t, ConfigDocs& docs) {
  std::optional<UiScreen> s = co_await ui_begin(t, "Kestrove Configuration");
  ConfeditCtx ctx;
  co_await confedit_menu(*s, docs, ctx);
}

void top_menu_pass(benchmark::State& state) {
  Folder f;
  ConfigDocs docs = load_config_documents(f.path);
  // End, Up: the Save row; each Enter + Enter is one more pass; Esc leaves.
  std::string typed = "\x1b[F\x1b[A";
  for (int i = 0; i < kPasses; ++i) typed += "\r\r";
  typed += "\x1b";
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<testing::TermRig>(
        std::vector<ScriptedStream::Chunk>{{std::chrono::milliseconds(1), typed}});
    rig->term->cols = 80;
    rig->term->rows = 24;
    rig->term->utf8 = true;
    rig->term->ansi = true;
    state.ResumeTiming();
    rig->run(menu_until_quit(*rig->term, docs));
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  // items_per_second: passes a second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kPasses);
}

void save_one_area(benchmark::State& state) {
  Folder f;
  ConfigDocs docs = load_config_documents(f.path);
  const fs::path backups = f.path / "data" / "config-backup";
  int n = 0;
  for (auto _ : state) {
    te::Table* area = te::toml_table_at_path(docs.documents[1].document.root(),
                                             te::KeyPath().key("group").index(25).key("area").index(50), false);
    te::toml_set_keep_decor(*area, "name", te::PlainValue("Renamed " + std::to_string(++n)));
    TomlSaveOutcome out = save_toml_with_backup(docs, backups);
    if (!out.saved()) state.SkipWithError(out.problems.front().c_str());
  }
}

void parse_and_render(benchmark::State& state) {
  const std::string text = areas_text();
  for (auto _ : state) {
    te::Document d = te::Document::parse(text);
    std::string out = d.render();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(top_menu_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(save_one_area)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_and_render)->Unit(benchmark::kMillisecond);
