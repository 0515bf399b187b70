// Test helpers for the editor widgets: a model of what a UTF-8 ANSI terminal
// shows after the bytes sent to it, and a rig that runs a widget over a
// scripted terminal with one key per read.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/charset.hpp"
#include "tests/support/term_support.hpp"
#include "term/ui.hpp"

namespace kestrove::testing {

// Keys as a caller's terminal sends them.
namespace keys {
inline const std::string up = "\x1b[A", down = "\x1b[B", right = "\x1b[C", left = "\x1b[D";
inline const std::string home = "\x1b[H", end = "\x1b[F", pgup = "\x1b[5~", pgdn = "\x1b[6~";
inline const std::string insert = "\x1b[2~", del = "\x1b[3~", backspace = "\x7f";
inline const std::string ctrl_left = "\x1b[1;5D", ctrl_right = "\x1b[1;5C";
inline const std::string enter = "\r", esc = "\x1b", tab = "\t";
inline std::string ctrl(char letter) { return std::string(1, char(letter - 64)); }
}  // namespace keys

// What the terminal shows: cells, cursor and colour, from CUP, ED and SGR
// sequences and UTF-8 text (the only things the screens send).
struct ScreenModel {
  ScreenModel(int c, int r) : cols(c), rows(r), cells(size_t(c) * size_t(r)) {}
  int cols, rows;
  std::vector<CanvasCell> cells;
  int cx = 0, cy = 0;
  bool wrap_pending = false;
  CellAttr attr;
  int scrolls = 0;  // times the screen scrolled (never wanted)
  int cursor_moves = 0;
  // A terminal that goes to the next line as soon as the last column is
  // written (as many a BBS caller's does), not at the next character.
  bool wrap_at_once = false;

  CanvasCell& at(int x, int y) { return cells[size_t(y) * size_t(cols) + size_t(x)]; }
  const CanvasCell& at(int x, int y) const { return cells[size_t(y) * size_t(cols) + size_t(x)]; }

  void line_feed() {
    if (cy + 1 < rows) ++cy;
    else {
      ++scrolls;
      cells.erase(cells.begin(), cells.begin() + cols);
      cells.resize(size_t(cols) * size_t(rows));
    }
  }
  void put(char32_t ch) {
    if (wrap_pending) {
      wrap_pending = false;
      cx = 0;
      line_feed();
    }
    at(cx, cy) = CanvasCell{ch, attr};
    if (cx + 1 < cols) {
      ++cx;
    } else if (wrap_at_once) {
      cx = 0;
      line_feed();
    } else {
      wrap_pending = true;
    }
  }
  void sgr(std::string_view params) {
    size_t start = 0;
    for (;;) {
      size_t semi = params.find(';', start);
      std::string p(params.substr(start, semi == std::string_view::npos ? semi : semi - start));
      int v = p.empty() ? 0 : std::stoi(p);
      if (v == 0) attr = CellAttr{};
      else if (v == 1) attr.bright = 1;
      else if (v == 5) attr.blink = 1;
      else if (v >= 30 && v <= 37) attr.fg = uint8_t(v - 30);
      else if (v >= 40 && v <= 47) attr.bg = uint8_t(v - 40);
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  void feed(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      auto b = uint8_t(bytes[i]);
      if (b == 27 && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        while (j < bytes.size() && !(bytes[j] >= 64 && bytes[j] <= 126)) ++j;
        std::string_view params = bytes.substr(i + 2, j - i - 2);
        char final = bytes[j];
        if (final == 'H') {
          int r = 1, c = 1;
          if (size_t semi = params.find(';'); semi != std::string_view::npos) {
            r = std::stoi(std::string(params.substr(0, semi)));
            c = std::stoi(std::string(params.substr(semi + 1)));
          }
          cy = std::min(r, rows) - 1;
          cx = std::min(c, cols) - 1;
          wrap_pending = false;
          ++cursor_moves;
        } else if (final == 'J' && params == "2") {
          for (auto& cell : cells) cell = CanvasCell{U' ', attr};
        } else if (final == 'm') {
          sgr(params);
        }
        i = j + 1;
        continue;
      }
      if (b == '\r') {
        cx = 0;
        wrap_pending = false;
        ++i;
        continue;
      }
      if (b == '\n') {
        line_feed();
        ++i;
        continue;
      }
      put(utf8_next(bytes, i));
    }
  }
  std::string row_text(int y) const {
    std::string s;
    for (int x = 0; x < cols; ++x) utf8_append(s, at(x, y).ch);
    return s;
  }
  // `n` characters from (x, y).
  std::string text_at(int x, int y, int n) const {
    std::string s;
    for (int i = x; i < x + n && i < cols; ++i) utf8_append(s, at(i, y).ch);
    return s;
  }
};

// The characters of one canvas row as UTF-8.
inline std::string canvas_row(const Canvas& c, int y, int from = 0, int count = -1) {
  std::string s;
  int end = count < 0 ? c.cols : std::min(c.cols, from + count);
  for (int x = from; x < end; ++x) utf8_append(s, c.at(x, y).ch);
  return s;
}

// A terminal of the given size whose caller presses one key every 100 ms.
struct UiRig {
  explicit UiRig(const std::vector<std::string>& key_list, uint16_t cols = 80, uint16_t rows = 24,
                 ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Silent)
      : rig(script(key_list), at_end) {
    rig.term->cols = cols;
    rig.term->rows = rows;
    rig.term->utf8 = true;
    rig.term->ansi = true;
  }
  static std::vector<ScriptedStream::Chunk> script(const std::vector<std::string>& key_list) {
    std::vector<ScriptedStream::Chunk> s;
    for (const auto& k : key_list) s.push_back({std::chrono::milliseconds(100), k});
    return s;
  }
  Term& term() { return *rig.term; }

  // Opens a screen, runs `fn` on it, closes the screen.
  template <class F>
  void run(F fn, std::string title = "Test screen") {
    rig.run(with_screen(*rig.term, std::move(fn), std::move(title)));
  }
  template <class F>
  static boost::asio::awaitable<void> with_screen(Term& t, F fn, std::string title) {
    std::optional<UiScreen> s = co_await ui_begin(t, std::move(title));
    if (!s) throw std::runtime_error("no screen");
    co_await fn(*s);
    co_await ui_end(*s);
  }

  // Every write (one per flush), in order.
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const auto& [when, bytes] : rig.log->timeline) w.push_back(bytes);
    return w;
  }
  // What the terminal shows after the writes 0 to `last`.
  ScreenModel screen_after(size_t last) const {
    ScreenModel m(rig.term->cols, rig.term->rows);
    auto w = writes();
    for (size_t i = 0; i <= last && i < w.size(); ++i) m.feed(w[i]);
    return m;
  }

  // What the terminal shows after each write.
  std::vector<ScreenModel> screens() const {
    std::vector<ScreenModel> out;
    ScreenModel m(rig.term->cols, rig.term->rows);
    for (const auto& w : writes()) {
      m.feed(w);
      out.push_back(m);
    }
    return out;
  }
  // Whether the terminal showed `text` on some row at some point.
  bool ever_showed(std::string_view text) const {
    for (const auto& m : screens())
      for (int y = 0; y < m.rows; ++y)
        if (m.row_text(y).find(text) != std::string::npos) return true;
    return false;
  }

  TermRig rig;
};

// Checks that the terminal shows the canvas (all but the bottom-right cell).
inline void expect_screen_is_canvas(const ScreenModel& m, const Canvas& c) {
  int mismatches = 0;
  for (int y = 0; y < c.rows; ++y)
    for (int x = 0; x < c.cols; ++x) {
      if (y == c.rows - 1 && x == c.cols - 1) continue;
      if (!(m.at(x, y) == c.at(x, y)) && ++mismatches <= 3)
        ADD_FAILURE() << "cell " << x << "," << y << " differs";
    }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace kestrove::testing
