// The caller's terminal: output collected in memory with Ctrl-A colour and
// control codes, CP437 or UTF-8, paging, keys decoded from the bytes the
// caller sends, the idle and time limits, prompts and the screen-size probe.
// A Term belongs to its session's task; only the window slot and the message
// channel are shared with other tasks.
//
// Every asynchronous operation fails only with the Error kinds that end a
// call: HungUp ("hung up"), Idle ("idle"), OutOfTime ("out of time") and
// WriteFailed ("write failed"). Features pass them up unchanged.
#pragma once

#include "config/palette.hpp"
#include "config/styles.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "term/connstream.hpp"

namespace kestrove {

class TimerSource;
struct InputWait;

// A text attribute; colours are the ANSI numbers 0 black, 1 red, 2 green,
// 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
struct CellAttr {
  uint8_t bright = 0;
  uint8_t blink = 0;
  uint8_t fg = 7;
  uint8_t bg = 0;
  bool operator==(const CellAttr&) const = default;
  // White on black, not bright, not blinking.
  static constexpr CellAttr normal() { return CellAttr{}; }
  // A colour the terminal never shows: set `sent_attr` to this when what the
  // screen shows is unknown, so the next colour write always goes out.
  static constexpr CellAttr unknown() { return CellAttr{0, 0, 99, 0}; }
};

// The active theme's colour maps, indexed by the colour asked for.
// A window size the connection reports (telnet NAWS, SSH window change),
// waiting for the terminal to take it up.
struct WindowSlot {
  std::mutex mutex;
  bool pending = false;
  uint16_t cols = 0;
  uint16_t rows = 0;
  // Stores a size and marks it pending (the connection's side).
  void store(uint16_t new_cols, uint16_t new_rows);
};

// What one Ctrl-A code asks of the print operation that met it.
struct CtrlAAction {
  enum Kind : uint8_t { Continue, Pause, Delay, Stop };
  Kind kind = Continue;
  uint32_t delay_ms = 0;  // for Delay
  bool operator==(const CtrlAAction&) const = default;
};

enum class KeyKind : uint8_t {
  Char, Enter, Backspace, Delete, Tab, Esc, Up, Down, Left, Right, Home, End,
  PgUp, PgDn, Insert, CtrlLeft, CtrlRight, Ctrl,
};

// One key from the caller. `ch` is the character of Char and the upper-case
// letter of Ctrl (byte 3 is Ctrl with 'C').
struct Key {
  KeyKind kind = KeyKind::Char;
  char32_t ch = 0;
  bool operator==(const Key&) const = default;
  static constexpr Key of(KeyKind k) { return Key{k, 0}; }
  static constexpr Key character(char32_t c) { return Key{KeyKind::Char, c}; }
  static constexpr Key ctrl(char letter) { return Key{KeyKind::Ctrl, char32_t(letter)}; }
};

// Options of term_get_line, as bits.
struct LineOpts {
  static constexpr uint32_t upper = 1;          // a-z become A-Z
  static constexpr uint32_t digits = 2;         // only 0-9 are taken
  static constexpr uint32_t hidden = 4;         // echo "*"
  static constexpr uint32_t no_newline = 8;     // no "\r\n" on accepting
  static constexpr uint32_t capitalise = 16;    // first letter of each word upper case
  static constexpr uint32_t auto_enter = 32;    // accept when full
  static constexpr uint32_t ignore_ctrl_c = 64;
  static constexpr uint32_t esc_cancels = 128;
  static constexpr uint32_t keep_spaces = 256;  // no trimming
  uint32_t bits = 0;
  LineOpts(uint32_t b = 0) : bits(b) {}  // NOLINT: bits convert implicitly
  bool has(uint32_t b) const { return (bits & b) != 0; }
};

// Screen sizes are held to what the rest of the system can draw.
inline constexpr uint16_t kMaxTermCols = 512;
inline constexpr uint16_t kMaxTermRows = 256;
// Typed-ahead input kept at most; a flood beyond it is dropped.
inline constexpr size_t kMaxInputBytes = 64 * 1024;

struct Term {
  // A terminal over a connection, with the starting values of a new call.
  // `waits` is the timer source for every wait (the process-wide one when
  // null).
  explicit Term(std::unique_ptr<ConnStream> conn, std::shared_ptr<TimerSource> waits = nullptr);
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  std::deque<uint8_t> input;  // received bytes not yet turned into keys
  std::string output;         // bytes waiting for term_flush
  std::vector<CellAttr> attr_stack;
  std::string esc_track;      // the outgoing escape sequence being followed
  std::chrono::milliseconds idle_warn{240'000};
  std::chrono::milliseconds idle_hangup{300'000};
  std::optional<Clock::steady_point> deadline;  // when the caller's time runs out
  std::unique_ptr<ConnStream> conn;
  std::shared_ptr<WindowSlot> window_slot;
  std::optional<Receiver<std::string>> messages;  // node messages for this caller
  // Set by the sysop to end the call; a key wait ends the call when it sees
  // it, after showing the node messages that came with it.
  std::shared_ptr<std::atomic<bool>> put_off;
  // Asked once every `periodic_check_every` while a key wait goes on: the
  // session's look at what may end the call from elsewhere (the account's
  // password changed on another face or by another process), so a caller
  // who sits in the reader or at a prompt is not out of its reach. It may
  // end the call by throwing.
  std::function<boost::asio::awaitable<void>()> periodic_check;
  std::chrono::milliseconds periodic_check_every{30'000};
  CellAttr attr;
  CellAttr sent_attr;
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint16_t lines = 0;   // line feeds since the last key byte, clear screen or pause
  bool ansi = true;
  bool utf8 = false;
  bool paging = true;
  bool after_cr = false;
  // A choice ended at its digit started something that reads keys: an
  // Enter that came before its first key wait is the one typed after the
  // digit, and is passed over (CR, LF, CR LF or CR NUL), so it answers
  // nothing it was not meant for. The first key wait clears it.
  bool enter_after_choice = false;
  bool hung_up = false;
  bool abort = false;   // the caller asked to stop the current output
  ThemePalette recolour;
  bool recolour_off = false;
  bool recolour_screens = false;
  TermStyles styles = standard_styles();  // the theme's named styles

  // The timer source the waits use.
  TimerSource& waits() const;

 private:
  std::shared_ptr<TimerSource> waits_;
  friend boost::asio::awaitable<void> term_flush(Term&);
  friend struct TermWaitAccess;
  // The key waits' read, wake-up timer and hooks, made by the first wait.
  std::shared_ptr<InputWait> wait_;
  std::string spare_;  // the buffer being written while `output` fills again
};

// ---- Output codes (none of these waits or fails) ----

// The codes of a named style in the caller's theme.
inline std::string_view term_style(const Term& t, Style s) { return t.styles[s]; }

// Handles one Ctrl-A code (the byte after the Ctrl-A).
CtrlAAction term_ctrl_a(Term& t, uint8_t code);
// Brings the terminal's colour up to `attr` (through the recolouring).
void term_emit_colour(Term& t);
// Cursor to (col, row), both from 1; ANSI terminals only.
void term_goto(Term& t, uint16_t col, uint16_t row);
// Scroll region (top, bottom), or the whole screen when none; ANSI only.
void term_set_scroll_region(Term& t, std::optional<std::pair<uint16_t, uint16_t>> region);
void term_cls(Term& t);
// Appends bytes untouched: no translation, tracking, colour or line count.
void term_buffer_append(Term& t, std::string_view bytes);

// ---- Characters ----

// One byte of CP437/ASCII text, possibly part of an escape sequence.
void term_put_byte(Term& t, uint8_t b);
// One Unicode character.
void term_put_char(Term& t, char32_t c);
// Takes up a window size the connection reported (20 x 5 at least).
void term_apply_window_size(Term& t);

struct CursorReport {
  uint16_t row = 0;
  uint16_t col = 0;
  std::string rest;  // the bytes around the report, in order
};
// Finds ESC [ row ; col R in received bytes.
std::optional<CursorReport> parse_cursor_report(std::string_view bytes);
// "row;col" as two 16-bit numbers.
std::optional<std::pair<uint16_t, uint16_t>> parse_row_col(std::string_view text);

// ---- Printing ----

// UTF-8 text with Ctrl-A codes.
boost::asio::awaitable<void> term_print(Term& t, std::string_view text);
// CP437 screen bytes with Ctrl-A codes; stops early when `abort` is set.
boost::asio::awaitable<void> term_print_bytes(Term& t, std::string_view bytes);
boost::asio::awaitable<void> term_print_line(Term& t, std::string_view text);
// Sends `output` in one write and a flush, within 60 seconds ("write failed").
boost::asio::awaitable<void> term_flush(Term& t);
// "[Hit a key] " and one key.
boost::asio::awaitable<void> term_pause(Term& t);
// Before a clear screen: the pause, when more has gone out since the caller's
// last key than the line end after an answer, so the clear does not wipe
// what the caller has not read yet.
boost::asio::awaitable<void> term_pause_before_clear(Term& t);

// ---- Keys ----

boost::asio::awaitable<Key> term_get_key(Term& t);
// The front byte of `input`, else one wait of `ms` for input.
boost::asio::awaitable<std::optional<uint8_t>> term_read_byte_within(Term& t, uint32_t ms);
// Flushes, then waits up to `d` for bytes; true when some came.
boost::asio::awaitable<bool> term_wait_input(Term& t, std::chrono::milliseconds d);
// A key, or none when none came within `ms` (checks the time limit first).
boost::asio::awaitable<std::optional<Key>> term_get_key_timeout(Term& t, uint32_t ms);
// A key, or none when none came within `d` (no time-limit check).
boost::asio::awaitable<std::optional<Key>> term_get_key_within(Term& t,
                                                               std::chrono::milliseconds d);
// For a key wait that another caller's news should end: the function given
// may be called from any thread, and each call wakes the wait of `t` under
// way (if any) on the loop this is called on, which must be the one the
// waits run on.
boost::asio::awaitable<std::function<void()>> term_waker(Term& t);
// A key; none when none came within `d` (no limit when none), or when
// `ready` holds: it is looked at before the wait and after each call of a
// term_waker, on the caller's loop (no time-limit check).
boost::asio::awaitable<std::optional<Key>> term_get_key_or(Term& t,
                                                           std::optional<std::chrono::milliseconds> d,
                                                           std::function<bool()> ready);
// A character of `allowed` (UTF-8, upper case), or `enter_key` on Enter.
boost::asio::awaitable<char32_t> term_get_key_from(Term& t, std::string_view allowed,
                                                   std::optional<char32_t> enter_key);

// ---- Prompts ----

boost::asio::awaitable<std::string> term_get_line(Term& t, std::string_view initial,
                                                  size_t max_chars, LineOpts opts);
// A number from 1 to `maximum`, or none (Q, Esc, Ctrl-C, or Enter with no
// default).
boost::asio::awaitable<std::optional<uint64_t>> term_get_number(Term& t, uint64_t maximum,
                                                                std::optional<uint64_t> dflt);
boost::asio::awaitable<bool> term_yes_no(Term& t, std::string_view question, bool dflt);
// Finds out ANSI, the screen size and (when `utf8_choice` is none) UTF-8.
boost::asio::awaitable<void> term_probe_size(Term& t, std::optional<bool> utf8_choice);

}  // namespace kestrove
