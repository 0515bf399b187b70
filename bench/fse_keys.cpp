// Bytes the full-screen message editor sends per key at 80 x 24: typing in
// the middle of a row, typing in the middle of a paragraph (the rows after
// the cursor re-wrap), typing at the end of the text (word wrap as it goes),
// Down and PgDn through 200 lines, and Ctrl-L, a full repaint, beside them
// (also at 200 x 100). A size change makes a new view and repaints the same
// way as Ctrl-L. Each key comes on its own, so each gets one paint and one
// write; the text before the measured keys comes in one piece.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "msgs/fse.hpp"
#include "msgs/msgs.hpp"
#include "tests/support/term_support.hpp"

using namespace kestrove;

namespace {

const std::string kWords =
    "the keeper lit the lamp at dusk and wrote the hour in the log before the fog came in over the "
    "rocks and the ships went by ";

std::string words(size_t n) {
  std::string out;
  while (out.size() < n) out += kWords;
  out.resize(n);
  return out;
}

std::string repeat(const std::string& key, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += key;
  return out;
}

struct Case {
  std::string before;  // typed in one piece, not measured
  std::vector<std::string> keys;  // measured, one write each
};

void keys_bench(benchmark::State& state, Case c, uint16_t cols, uint16_t rows) {
  const auto ms = std::chrono::milliseconds(1);
  std::vector<size_t> sizes;
  for (auto _ : state) {
    state.PauseTiming();
    // Chunk i arrives i + 1 ms after the start; the writes made at a key's
    // arrival are that key's (a big paint may take several writes).
    std::vector<ScriptedStream::Chunk> chunks;
    if (!c.before.empty()) chunks.push_back({ms, c.before});
    const size_t first_key = chunks.size();
    for (const auto& k : c.keys) chunks.push_back({ms, k});
    chunks.push_back({ms, "\x1a"});
    auto rig = std::make_unique<testing::TermRig>(std::move(chunks));
    rig->term->cols = cols;
    rig->term->rows = rows;
    rig->term->utf8 = true;
    const FseHeader header{"All", "Harbour lights", "General"};
    state.ResumeTiming();
    auto body = rig->run(full_screen_edit_on(*rig->term, header, nullptr, FseOptions{}));
    benchmark::DoNotOptimize(body);
    state.PauseTiming();
    sizes.assign(c.keys.size(), 0);
    for (const auto& [at, bytes] : rig->log->timeline) {
      const auto arrived = std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
      if (arrived < 1) continue;
      const size_t chunk = size_t(arrived - 1);
      if (chunk >= first_key && chunk - first_key < sizes.size()) sizes[chunk - first_key] += bytes.size();
    }
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.keys.size()));
  const double total = double(std::accumulate(sizes.begin(), sizes.end(), size_t(0)));
  state.counters["keys"] = double(sizes.size());
  state.counters["bytes_per_key"] = sizes.empty() ? 0 : total / double(sizes.size());
  state.counters["min_bytes"] = double(sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end()));
  state.counters["max_bytes"] = double(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()));
}

std::vector<std::string> each(const std::string& text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// A 32-character line, the cursor after its 10th character, then 40
// characters: the row never re-wraps.
Case mid_row() { return {"The keeper lit the lamp at dusk." "\x1b[H" + repeat("\x1b[C", 10), each(words(40))}; }

// A paragraph of 10 rows, the cursor in the middle of its 5th row: every
// key re-flows the rows after it.
Case mid_paragraph() { return {words(760) + repeat("\x1b[A", 5), each(words(40))}; }

// 500 characters typed at the end of the text: the row end, wrapping.
Case row_end() { return {"", each(words(500))}; }

// 200 short lines, back at the top; then Down (scrolls a row at a time once
// the cursor leaves the window) or PgDn.
std::string lines200() {
  std::string out;
  for (int i = 0; i < 200; ++i) out += "line " + std::to_string(i) + " of the harbour log\r";
  return out + repeat("\x1b[5~", 12);
}
Case down() { return {lines200(), std::vector<std::string>(100, "\x1b[B")}; }
Case page_down() { return {lines200(), std::vector<std::string>(10, "\x1b[6~")}; }

// A full window of 70-character lines, then Ctrl-L.
Case full_repaint() {
  std::string before;
  for (int i = 0; i < 120; ++i) before += words(70) + "\r";
  return {before, std::vector<std::string>(20, "\x0c")};
}

}  // namespace

BENCHMARK_CAPTURE(keys_bench, TypeMidRow_80x24, mid_row(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, TypeMidParagraph_80x24, mid_paragraph(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, TypeAtRowEnd_80x24, row_end(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, Down_80x24, down(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, PgDn_80x24, page_down(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, CtrlL_80x24, full_repaint(), 80, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keys_bench, CtrlL_200x100, full_repaint(), 200, 100)->Unit(benchmark::kMillisecond);
