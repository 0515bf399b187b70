// What goes out to the caller: the record, colours and Ctrl-A codes, the
// outgoing escape sequences followed to keep the colour model in step,
// CP437 and UTF-8 characters, the printers with their paging, and the flush.
#include "term/term.hpp"
#include "term/term_internal.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <span>

#include "base/charset.hpp"
#include "base/waits.hpp"
#include "base/deadline.hpp"
#include "base/quiet_wait.hpp"
#include "base/timer.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

using namespace term_detail;

namespace {

constexpr auto kFlushLimit = 60s;

constexpr std::string_view kPausePrompt = "\x01n\x01r\x01h[Hit a key] ";

void add_line(Term& t) {
  if (t.lines < UINT16_MAX) ++t.lines;
}

void append_number(std::string& s, unsigned n) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  s.append(buf, r.ptr);
}

// One SGR parameter: an optional "+", then a decimal number up to 255;
// anything else counts as 0.
unsigned sgr_param(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + unsigned(c - '0');
    if (v > 255) return 0;
  }
  return v;
}

// A raw escape sequence that just went out: keep the model in step.
void track_sequence(Term& t, std::string_view seq) {
  char final = seq.back();
  if (final == 'J') {
    if (seq.size() > 3 && seq[2] == '2') t.lines = 0;
    return;
  }
  if (final != 'm') return;
  std::string_view params = seq.substr(2, seq.size() - 3);
  for (;;) {
    size_t semi = params.find(';');
    unsigned p = sgr_param(params.substr(0, semi));
    if (p == 0) t.attr = CellAttr::normal();
    else if (p == 1) t.attr.bright = 1;
    else if (p == 5) t.attr.blink = 1;
    else if (p == 22) t.attr.bright = 0;
    else if (p == 25) t.attr.blink = 0;
    else if (p >= 30 && p <= 37) t.attr.fg = uint8_t(p - 30);
    else if (p >= 40 && p <= 47) t.attr.bg = uint8_t(p - 40);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  t.sent_attr = t.attr;
}

// Bytes that term_put_byte writes as visible text (after the colour).
bool is_plain_byte(uint8_t b) { return b >= 32 || b == 9; }

// UTF-8 forms of the CP437 bytes 128-255.
struct UpperHalfUtf8 {
  UpperHalfUtf8() {
    for (int b = 128; b < 256; ++b) {
      std::string u = utf8_encode(cp437_table[b]);
      len[b - 128] = uint8_t(u.size());
      std::copy(u.begin(), u.end(), bytes[b - 128]);
    }
  }
  char bytes[128][4];
  uint8_t len[128];
};

// What term_put_byte does for each byte of a run of plain bytes, with the
// colour written once.
void put_plain_run(Term& t, std::string_view run) {
  term_emit_colour(t);
  if (!t.utf8) {
    t.output.append(run);
    return;
  }
  static const UpperHalfUtf8 upper;
  size_t start = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    auto b = uint8_t(run[i]);
    if (b < 128) continue;
    t.output.append(run.substr(start, i - start));
    t.output.append(upper.bytes[b - 128], upper.len[b - 128]);
    start = i + 1;
  }
  t.output.append(run.substr(start));
}

// The length of a complete ESC [ ... final sequence at the start of `s`
// that term_put_byte would track as a whole (at most 33 bytes, no Ctrl-A or
// line feed inside, which the printers treat on their own); 0 when there is
// none.
size_t whole_csi(std::string_view s) {
  if (s.size() < 3 || s[1] != '[') return 0;
  size_t limit = std::min<size_t>(s.size(), 33);
  for (size_t j = 2; j < limit; ++j) {
    auto c = uint8_t(s[j]);
    if (c >= 64 && c <= 126) return j + 1;
    if (c == 1 || c == 10) return 0;
  }
  return 0;
}

// A single read that never waits; true when a Ctrl-C came (the input up to
// and including it is dropped).
bool term_poll_ctrl_c(Term& t) {
  uint8_t buf[256];
  try {
    if (auto n = t.conn->try_read(buf)) {
      if (*n == 0) t.hung_up = true;
      else t.input.insert(t.input.end(), buf, buf + *n);
    }
  } catch (const boost::system::system_error& e) {
    // The print goes on; the next wait for input ends the call.
    log_read_failure(e);
  }
  auto it = std::find(t.input.begin(), t.input.end(), uint8_t(3));
  bool found = it != t.input.end();
  if (found) t.input.erase(t.input.begin(), it + 1);
  trim_input(t);
  return found;
}

// Whether the paging after a line feed must show the pause prompt now.
bool page_full(const Term& t) {
  return t.paging && t.rows >= 4 && t.lines >= t.rows - 1;
}

// One Ctrl-A code with what it asks for; true on end of text.
awaitable<bool> term_ctrl_a_step(Term& t, uint8_t code) {
  CtrlAAction o = term_ctrl_a(t, code);
  switch (o.kind) {
    case CtrlAAction::Continue: break;
    case CtrlAAction::Pause: co_await term_pause(t); break;
    case CtrlAAction::Delay:
      co_await term_flush(t);
      co_await t.waits().sleep_for(std::chrono::milliseconds(o.delay_ms));
      break;
    case CtrlAAction::Stop: co_return true;
  }
  co_return false;
}

awaitable<void> write_and_flush(ConnStream& conn, std::span<const uint8_t> data) {
  co_await conn.write(data);
  co_await conn.flush();
}

}  // namespace

// ---- The record ----

Term::Term(std::unique_ptr<ConnStream> c, std::shared_ptr<TimerSource> w)
    : conn(std::move(c)), window_slot(std::make_shared<WindowSlot>()), waits_(std::move(w)) {
  // The buffers grow with what is written: a caller at "Login: " has had a
  // few hundred bytes, and a burst of callers pays for every new page.
}

Term::~Term() = default;

TimerSource& Term::waits() const { return waits_ ? *waits_ : timers(); }

// ---- Output codes ----

void term_emit_colour(Term& t) {
  CellAttr a = t.attr;
  if (t.recolour.active && !t.recolour_off) {
    if (a.fg < 8) a.fg = t.recolour.fg_map[a.fg];
    if (a.bg < 8) a.bg = t.recolour.bg_map[a.bg];
  }
  if (t.ansi && a != t.sent_attr) {
    t.output += "\x1b[0";
    if (a.bright) t.output += ";1";
    if (a.blink) t.output += ";5";
    t.output += ';';
    append_number(t.output, 30u + a.fg);
    t.output += ';';
    append_number(t.output, 40u + a.bg);
    t.output += 'm';
  }
  t.sent_attr = a;
}

CtrlAAction term_ctrl_a(Term& t, uint8_t code) {
  uint8_t c = (code >= 'a' && code <= 'z') ? uint8_t(code - 32) : code;
  switch (c) {
    case 'K': t.attr.fg = 0; break;
    case 'R': t.attr.fg = 1; break;
    case 'G': t.attr.fg = 2; break;
    case 'Y': t.attr.fg = 3; break;
    case 'B': t.attr.fg = 4; break;
    case 'M': t.attr.fg = 5; break;
    case 'C': t.attr.fg = 6; break;
    case 'W': t.attr.fg = 7; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      t.attr.bg = uint8_t(c - '0');
      break;
    case 'H': t.attr.bright = 1; break;
    case 'I': t.attr.blink = 1; break;
    case 'N': t.attr = CellAttr::normal(); break;
    case '+': t.attr_stack.push_back(t.attr); break;
    case '-':
      if (t.attr_stack.empty()) {
        t.attr = CellAttr::normal();
      } else {
        t.attr = t.attr_stack.back();
        t.attr_stack.pop_back();
      }
      break;
    case '_':
      if (t.attr.blink || t.attr.bg != 0) t.attr = CellAttr::normal();
      break;
    case 'L':
      term_emit_colour(t);
      t.output += t.ansi ? "\x1b[2J\x1b[H" : "\f";
      t.lines = 0;
      break;
    case 'J':
      if (t.ansi) t.output += "\x1b[J";
      break;
    case '>':
      term_emit_colour(t);
      if (t.ansi) t.output += "\x1b[K";
      break;
    case '\'':
      if (t.ansi) t.output += "\x1b[H";
      break;
    case '<': t.output.push_back('\b'); break;
    case '[': t.output.push_back('\r'); break;
    case ']':
      t.output.push_back('\n');
      add_line(t);
      break;
    case '/':
      t.output += "\r\n";
      add_line(t);
      break;
    case ',': return {CtrlAAction::Delay, 100};
    case ';': return {CtrlAAction::Delay, 500};
    case '.': return {CtrlAAction::Delay, 1000};
    case 'P': return {CtrlAAction::Pause, 0};
    case 'Z': return {CtrlAAction::Stop, 0};
    case 1: term_put_byte(t, 1); break;
    default:
      if (c >= 127) {
        unsigned n = c - 127u;
        if (t.ansi) {
          t.output += "\x1b[";
          append_number(t.output, n);
          t.output += 'C';
        } else {
          t.output.append(n, ' ');
        }
      }
      break;
  }
  return {};
}

void term_goto(Term& t, uint16_t col, uint16_t row) {
  if (!t.ansi) return;
  t.output += "\x1b[";
  append_number(t.output, row);
  t.output += ';';
  append_number(t.output, col);
  t.output += 'H';
}

void term_set_scroll_region(Term& t, std::optional<std::pair<uint16_t, uint16_t>> region) {
  if (!t.ansi) return;
  t.output += "\x1b[";
  if (region) {
    append_number(t.output, region->first);
    t.output += ';';
    append_number(t.output, region->second);
  }
  t.output += 'r';
}

void term_cls(Term& t) {
  term_emit_colour(t);
  t.output += t.ansi ? "\x1b[2J\x1b[H" : "\f";
  t.lines = 0;
}

void term_buffer_append(Term& t, std::string_view bytes) { t.output += bytes; }

// ---- Characters ----

void term_put_byte(Term& t, uint8_t b) {
  if (t.esc_track.empty() && b != 27) {
    if (b >= 32 || b == 9) {
      term_emit_colour(t);
      if (b >= 128 && t.utf8) utf8_append(t.output, cp437_table[b]);
      else t.output.push_back(char(b));
    } else if (b == 26) {
      // A screen file's end mark never reaches the terminal.
    } else {
      if (b == 10) add_line(t);
      t.output.push_back(char(b));
    }
    return;
  }
  if (t.esc_track.empty()) term_emit_colour(t);
  t.esc_track.push_back(char(b));
  if (t.esc_track.size() == 2 && b != '[') {
    t.esc_track.clear();
  } else if (t.esc_track.size() > 2 && b >= 64 && b <= 126) {
    track_sequence(t, t.esc_track);
    t.esc_track.clear();
  } else if (t.esc_track.size() > 32) {
    t.esc_track.clear();
  }
  t.output.push_back(char(b));
}

void term_put_char(Term& t, char32_t c) {
  if (c < 128) {
    term_put_byte(t, uint8_t(c));
    return;
  }
  term_emit_colour(t);
  if (t.utf8) utf8_append(t.output, c);
  else t.output.push_back(char(char_to_cp437(c)));
}
// ---- Printing ----

awaitable<void> term_print(Term& t, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_next(text, pos);
    if (c == 1) {
      if (pos >= text.size()) break;  // a lone Ctrl-A at the end
      uint8_t code = cp437_code_byte(utf8_next(text, pos));
      if (co_await term_ctrl_a_step(t, code)) co_return;
      continue;
    }
    term_put_char(t, c);
    if (c == '\n') {
      if (page_full(t)) co_await term_pause(t);
      if (term_poll_ctrl_c(t)) t.abort = true;
    }
  }
}

awaitable<void> term_print_bytes(Term& t, std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    auto b = uint8_t(bytes[i]);
    if (t.esc_track.empty() && is_plain_byte(b)) {
      // A run of visible bytes: one colour check, then the bytes in bulk.
      size_t end = i + 1;
      while (end < n && is_plain_byte(uint8_t(bytes[end]))) ++end;
      put_plain_run(t, bytes.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (b == 27 && t.esc_track.empty()) {
      if (size_t len = whole_csi(bytes.substr(i))) {
        // The same as byte by byte, without the per-byte steps.
        term_emit_colour(t);
        auto seq = bytes.substr(i, len);
        track_sequence(t, seq);
        t.output.append(seq);
        i += len - 1;
        continue;
      }
    }
    if (b == 1 && i + 1 < n) {
      ++i;
      if (co_await term_ctrl_a_step(t, uint8_t(bytes[i]))) co_return;
      continue;
    }
    term_put_byte(t, b);
    if (b == '\n') {
      if (page_full(t)) co_await term_pause(t);
      if (term_poll_ctrl_c(t)) t.abort = true;
      if (t.abort) co_return;
    }
  }
}

awaitable<void> term_print_line(Term& t, std::string_view text) {
  co_await term_print(t, text);
  co_await term_print(t, "\r\n");
}

awaitable<void> term_flush(Term& t) {
  if (t.output.empty()) co_return;
  // The bytes go out of `spare_` while `output` starts filling again.
  t.spare_.swap(t.output);
  t.output.clear();
  auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.spare_.data()),
                                       t.spare_.size());
  bool ok = true;
  // Most flushes fit what the socket takes at once: no wait, no race.
  const bool taken = t.conn->write_without_waiting(data);
  if (!taken || t.conn->holds_output()) {
    auto limit = t.waits().now() + kFlushLimit;
    auto op = taken ? t.conn->flush() : write_and_flush(*t.conn, data);
    auto wrote = co_await race_against(std::move(op), quiet_wait_until(t.waits(), limit));
    ok = wrote.first && !wrote.error;
  }
  t.spare_.clear();
  // A huge screen should not pin its buffer for the rest of the call.
  if (t.spare_.capacity() > 256 * 1024) {
    std::string().swap(t.spare_);
    t.spare_.reserve(8192);
  }
  if (!ok) hang_up(t, Error::write_failed());
}

awaitable<void> term_pause(Term& t) {
  CellAttr saved_attr = t.attr;
  bool saved_paging = t.paging;
  t.paging = false;
  static WaitStat& paused = wait_stat("term.pause");
  std::optional<WaitTimer> timing(std::in_place, paused);
  co_await term_print(t, kPausePrompt);
  Key k = co_await term_get_key(t);
  timing.reset();
  std::string wipe;
  for (int i = 0; i < 12; ++i) wipe += "\b \b";
  co_await term_print(t, wipe);
  t.attr = saved_attr;
  t.paging = saved_paging;
  t.lines = 0;
  if (k == Key::ctrl('C') || k == Key::character('N') || k == Key::character('n') ||
      k == Key::character('Q') || k == Key::character('q'))
    t.abort = true;
}

awaitable<void> term_pause_before_clear(Term& t) {
  if (t.lines > 1) co_await term_pause(t);
}

}  // namespace kestrove
