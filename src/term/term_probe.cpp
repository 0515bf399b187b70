// The screen: the probe for ANSI, its size and UTF-8 at the start of a call,
// cursor position reports, and the window sizes the connection reports.
#include "term/term.hpp"
#include "term/term_internal.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/charset.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

using namespace term_detail;

namespace {

// A probe reply longer than this is no cursor report; stop collecting.
constexpr size_t kProbeReplyMax = 4096;

constexpr std::string_view kProbe = "\r\n\x1b[s\x1b[255B\x1b[255C\x1b[6n\x1b[u";

std::optional<uint16_t> parse_u16(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return uint16_t(v);
}

// Moves received bytes into a probe reply until a report has come, the
// caller went quiet after sending something, or `limit` has passed.
awaitable<std::string> collect_reply(Term& t, std::chrono::milliseconds limit) {
  auto start = t.waits().now();
  std::string reply;
  for (;;) {
    bool came = co_await term_wait_input(t, 200ms);
    while (!t.input.empty() && reply.size() < kProbeReplyMax) reply.push_back(char(pop_input(t)));
    if (reply.find('R') != std::string::npos) break;
    if (!came && !reply.empty()) break;
    if (reply.size() >= kProbeReplyMax) break;
    if (t.waits().now() - start > limit) break;
  }
  co_return reply;
}

}  // namespace

void WindowSlot::store(uint16_t new_cols, uint16_t new_rows) {
  std::lock_guard lk(mutex);
  pending = true;
  cols = new_cols;
  rows = new_rows;
}

void term_apply_window_size(Term& t) {
  if (!t.window_slot) return;
  auto& s = *t.window_slot;
  std::lock_guard lk(s.mutex);
  if (s.pending && s.cols >= 20 && s.rows >= 5) {
    t.cols = clamp_cols(s.cols);
    t.rows = clamp_rows(s.rows);
  }
  s.pending = false;
}

std::optional<std::pair<uint16_t, uint16_t>> parse_row_col(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  size_t semi = text.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  auto row = parse_u16(text.substr(0, semi));
  auto col = parse_u16(text.substr(semi + 1));
  if (!row || !col) return std::nullopt;
  return std::pair{*row, *col};
}

std::optional<CursorReport> parse_cursor_report(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  size_t esc = bytes.find("\x1b[");
  if (esc == std::string_view::npos) return std::nullopt;
  size_t r = bytes.find('R', esc + 2);
  if (r == std::string_view::npos) return std::nullopt;
  auto rc = parse_row_col(bytes.substr(esc + 2, r - esc - 2));
  if (!rc) return std::nullopt;
  CursorReport rep;
  rep.row = rc->first;
  rep.col = rc->second;
  rep.rest.reserve(bytes.size() - (r + 1 - esc));
  rep.rest.append(bytes.substr(0, esc));
  rep.rest.append(bytes.substr(r + 1));
  return rep;
}
awaitable<void> term_probe_size(Term& t, std::optional<bool> utf8_choice) {
  term_buffer_append(t, kProbe);
  co_await term_flush(t);
  std::string reply = co_await collect_reply(t, 2500ms);
  std::string set_aside;
  auto report = parse_cursor_report(reply);
  if (!report) {
    t.ansi = false;
    t.utf8 = utf8_choice.value_or(false);
    set_aside = std::move(reply);
  } else {
    t.ansi = true;
    if (report->row >= 5 && report->col >= 20) {
      t.rows = clamp_rows(report->row);
      t.cols = clamp_cols(report->col);
    }
    set_aside = std::move(report->rest);
    if (utf8_choice) {
      t.utf8 = *utf8_choice;
    } else {
      // A UTF-8 terminal draws the byte-order mark as nothing; a CP437 one
      // draws three characters.
      term_buffer_append(t, "\r\xEF\xBB\xBF\x1b[6n");
      co_await term_flush(t);
      std::string second = co_await collect_reply(t, 1500ms);
      if (auto r2 = parse_cursor_report(second)) {
        t.utf8 = r2->col == 1;
        set_aside += r2->rest;
      }
      term_buffer_append(t, "\r\x1b[K");
    }
  }
  term_apply_window_size(t);
  t.input.insert(t.input.begin(), set_aside.begin(), set_aside.end());
  trim_input(t);
}

}  // namespace kestrove
