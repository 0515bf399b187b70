// The screen editor's conversions on a 132x2000 screen (the largest grid
// the editor takes): encoding the grid as an .ans file with SAUCE, decoding
// that file back into a grid, and the grid's JSON both ways as the grid and
// save routes carry it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "term/screenfile.hpp"
#include "web/editor/editor.hpp"

using namespace kestrove;

namespace {

constexpr size_t kCols = 132;
constexpr size_t kRows = 2000;

// Coloured CP437 art: runs of blocks, box lines and letters in changing
// colours, a blank stretch now and then, iCE backgrounds.
SubmittedGrid make_grid() {
  SubmittedGrid g;
  g.cols = kCols;
  g.rows = kRows;
  g.ice = true;
  g.format = "ans";
  g.sauce = true;
  g.title = "Benchmark";
  g.ch.resize(kCols * kRows);
  g.at.resize(kCols * kRows);
  const uint8_t chars[] = {0xDB, 0xB1, 0xC4, 0xCD, 'a', 'Z', ' ', 0xDC};
  for (size_t r = 0; r < kRows; ++r)
    for (size_t c = 0; c < kCols; ++c) {
      const size_t i = r * kCols + c;
      const bool gap = (c / 11 + r) % 9 == 0;
      g.ch[i] = gap ? ' ' : chars[(c + r) % 8];
      g.at[i] = gap ? 7 : uint8_t(((c / 6 + r) * 37) & 0xFF);
    }
  g.end = std::pair<size_t, size_t>(10, kRows - 1);
  return g;
}

void BM_EncodeAns(benchmark::State& state) {
  const SubmittedGrid g = make_grid();
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = export_screen_file(g, 1740916800);
    bytes = file->bytes.size();
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCols * kRows));
  state.counters["file_KB"] = double(bytes) / 1024;
}

void BM_DecodeAns(benchmark::State& state) {
  const std::string file = export_screen_file(make_grid(), 1740916800)->bytes;
  size_t rows = 0;
  for (auto _ : state) {
    DecodedScreen d = screen_file_to_grid(file, "ans", std::nullopt);
    rows = d.cells.size();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
  state.counters["rows"] = double(rows);
}

void BM_GridJsonWrite(benchmark::State& state) {
  const std::string file = export_screen_file(make_grid(), 1740916800)->bytes;
  const GridJson g = grid_json_from_screen(screen_file_to_grid(file, "ans", std::nullopt));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = grid_json_text(g);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_KB"] = double(bytes) / 1024;
}

void BM_SaveReqRead(benchmark::State& state) {
  const std::string file = export_screen_file(make_grid(), 1740916800)->bytes;
  const GridJson g = grid_json_from_screen(screen_file_to_grid(file, "ans", std::nullopt));
  HttpRequest req;
  req.method = "POST";
  req.headers.add("Content-Type", "application/json");
  req.body = "{\"name\":\"big.ans\",\"format\":\"ans\",\"sauce\":true,\"grid\":" + grid_json_text(g) + "}";
  for (auto _ : state) {
    JsonRead<SaveReq> r = read_save_req(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(req.body.size()));
}

// For comparison: the same text parsed into a whole JSON document.
void BM_JsonParseOnly(benchmark::State& state) {
  const std::string file = export_screen_file(make_grid(), 1740916800)->bytes;
  const std::string text = grid_json_text(grid_json_from_screen(screen_file_to_grid(file, "ans", std::nullopt)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}

}  // namespace

BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveReqRead)->Unit(benchmark::kMillisecond);
