// Renders a 1 MB ANSI screen file to HTML as `render --html` does: the bytes
// prepared, played into a growing 80-column page, written out as HTML.
#include <benchmark/benchmark.h>

#include <string>

#include "term/ansi.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"

using namespace kestrove;

namespace {

// 1 MB of coloured CP437 art: rows of 80 columns with a colour change every
// few cells, block and box characters, a cursor move now and then, CR LF.
std::string make_art() {
  std::string s;
  const char* colours[] = {"\x1b[0;1;33;44m", "\x1b[0;36;40m", "\x1b[1;31m", "\x1b[0;37;40m",
                           "\x1b[5;35m", "\x1b[0;32;41m"};
  int line = 0;
  while (s.size() < (1u << 20)) {
    for (int seg = 0; seg < 8; ++seg) {
      s += colours[(line + seg) % 6];
      for (int i = 0; i < 10; ++i)
        s.push_back(char(i % 4 == 0 ? 0xDB : i % 4 == 1 ? 0xB1 : i % 4 == 2 ? 0xC4 : 'a' + i));
    }
    s += "\r\n";
    if (line % 25 == 24) s += "\x1b[2A\x1b[40C\x1b[K\r\n\r\n";
    ++line;
  }
  return s;
}

void BM_RenderToHtml(benchmark::State& state) {
  const std::string art = make_art();
  size_t html_bytes = 0;
  size_t rows = 0;
  for (auto _ : state) {
    AnsiGrid grid = ansi_grid_new(80, 25, true);
    ansi_render(grid, decode_screen_bytes(art), false);
    std::string html = ansi_grid_to_html(grid);
    html_bytes = html.size();
    rows = grid.rows.size();
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(art.size()));
  state.counters["rows"] = double(rows);
  state.counters["html_MB"] = double(html_bytes) / 1e6;
}

void BM_RenderOnly(benchmark::State& state) {
  const std::string art = make_art();
  for (auto _ : state) {
    AnsiGrid grid = ansi_grid_new(80, 25, true);
    ansi_render(grid, art, false);
    benchmark::DoNotOptimize(grid.rows.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(art.size()));
}

}  // namespace

BENCHMARK(BM_RenderToHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond);
namespace {
void BM_HtmlOnly(benchmark::State& state) {
  const std::string art = make_art();
  AnsiGrid grid = ansi_grid_new(80, 25, true);
  ansi_render(grid, art, false);
  for (auto _ : state) benchmark::DoNotOptimize(ansi_grid_to_html(grid));
}
void BM_DecodeOnly(benchmark::State& state) {
  const std::string art = make_art();
  for (auto _ : state) benchmark::DoNotOptimize(decode_screen_bytes(art));
}
}  // namespace
BENCHMARK(BM_HtmlOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
namespace {
// The same art saved as UTF-8 (as a modern editor writes it): every
// character goes back to CP437 on the way in.
void BM_DecodeUtf8(benchmark::State& state) {
  const std::string art = make_art();
  std::string utf8;
  for (char c : art) utf8_append(utf8, uint8_t(c) < 0x80 ? char32_t(uint8_t(c)) : cp437_table[uint8_t(c)]);
  for (auto _ : state) benchmark::DoNotOptimize(decode_screen_bytes(utf8));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf8.size()));
}
}  // namespace
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMillisecond);
