// Bytes the editor screen sends per key: Down and PgDn in a list of 50,000
// rows with two columns, and Ctrl-L (a full repaint), at 80 x 24 and
// 200 x 100. The caller types every key at once; each key gets one paint.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/term_support.hpp"
#include "term/ui.hpp"

using namespace kestrove;
namespace asio = boost::asio;

namespace {

constexpr int kKeys = 500;

std::vector<ListRow> user_rows() {
  std::vector<ListRow> rows;
  for (int i = 0; i < 50000; ++i) {
    std::string n = std::to_string(i);
    rows.push_back(ListRow{"User " + std::string(5 - n.size(), '0') + n, {},
                           "Somewhere " + n + ", Level " + std::to_string(i % 100), false});
  }
  return rows;
}

asio::awaitable<void> list_until_esc(Term& t, const std::vector<ListRow>& rows) {
  std::optional<UiScreen> s = co_await ui_begin(t, "User list");
  ListPos pos;
  const ListOptions options;
  co_await ui_list_select(*s, "Users", rows, 2, 2, pos, options);
}

void repaint(benchmark::State& state, const std::string& key, uint16_t cols, uint16_t rows) {
  static const std::vector<ListRow> list = user_rows();
  std::string typed;
  for (int i = 0; i < kKeys; ++i) typed += key;
  typed += "\x1b";
  std::vector<size_t> sizes;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<testing::TermRig>(
        std::vector<ScriptedStream::Chunk>{{std::chrono::milliseconds(1), typed}});
    rig->term->cols = cols;
    rig->term->rows = rows;
    rig->term->utf8 = true;
    state.ResumeTiming();
    rig->run(list_until_esc(*rig->term, list));
    state.PauseTiming();
    sizes.clear();
    // The first write is the first paint; then one per key.
    for (size_t i = 1; i < rig->log->timeline.size() && sizes.size() < size_t(kKeys); ++i)
      sizes.push_back(rig->log->timeline[i].second.size());
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
  double total = double(std::accumulate(sizes.begin(), sizes.end(), size_t(0)));
  state.counters["bytes_per_key"] = sizes.empty() ? 0 : total / double(sizes.size());
  state.counters["max_bytes"] = double(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()));
  state.counters["min_bytes"] = double(sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end()));
}

}  // namespace

BENCHMARK_CAPTURE(repaint, Down_80x24, std::string("\x1b[B"), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repaint, PgDn_80x24, std::string("\x1b[6~"), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repaint, CtrlL_80x24, std::string("\x0c"), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repaint, Down_200x100, std::string("\x1b[B"), 200, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repaint, PgDn_200x100, std::string("\x1b[6~"), 200, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(repaint, CtrlL_200x100, std::string("\x0c"), 200, 100)->Unit(benchmark::kMillisecond);
