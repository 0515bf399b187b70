#include "term/term.hpp"
#include "term/line_input.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>

#include "base/waits.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/deadline.hpp"
#include "base/quiet_wait.hpp"
#include "base/timer.hpp"
#include "term/notices.hpp"
#include "term/styled.hpp"
#include "term/textfold.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

constexpr auto kFlushLimit = 60s;
constexpr uint32_t kEscByteMs = 80;
constexpr uint32_t kUtf8ByteMs = 200;
constexpr size_t kEscCollectMax = 8;
// A probe reply longer than this is no cursor report; stop collecting.
constexpr size_t kProbeReplyMax = 4096;

constexpr std::string_view kPausePrompt = "\x01n\x01r\x01h[Hit a key] ";
constexpr std::string_view kTimeUp = "Your time is up for today. Goodbye.";
constexpr std::string_view kIdleWarning = "Are you still there? Press a key.";
constexpr std::string_view kIdleGoodbye = "No key pressed for a while. Goodbye.";
constexpr std::string_view kProbe = "\r\n\x1b[s\x1b[255B\x1b[255C\x1b[6n\x1b[u";

void add_line(Term& t) {
  if (t.lines < UINT16_MAX) ++t.lines;
}

void append_number(std::string& s, unsigned n) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  s.append(buf, r.ptr);
}

uint16_t clamp_cols(uint16_t c) { return std::min(c, kMaxTermCols); }
uint16_t clamp_rows(uint16_t r) { return std::min(r, kMaxTermRows); }

// Keeps typed-ahead input bounded; the newest bytes of a flood are dropped.
void trim_input(Term& t) {
  if (t.input.size() > kMaxInputBytes) t.input.resize(kMaxInputBytes);
}

void append_input(Term& t, const uint8_t* p, size_t n) {
  t.input.insert(t.input.end(), p, p + n);
  trim_input(t);
}

uint8_t pop_input(Term& t) {
  uint8_t b = t.input.front();
  t.input.pop_front();
  return b;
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

void write_backspaces(Term& t, size_t n) {
  for (size_t i = 0; i < n; ++i) t.output += "\b \b";
}

char32_t upper_ascii_char(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// The first character of the full Unicode upper-case form of `c`.
char32_t upper_first(char32_t c) {
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToUpper(dst, 8, src, len, "", &err);
  if (U_FAILURE(err) || n <= 0) return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  UChar32 first;
  int32_t i = 0;
  U16_NEXT(dst, i, n, first);
  return static_cast<char32_t>(first);
}

bool is_space_char(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string u32_to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::u32string from_utf8(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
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
  } catch (const boost::system::system_error&) {
    // A failed read is noticed by the next wait for input.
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

[[noreturn]] void hang_up(Term& t, Error e) {
  t.hung_up = true;
  throw std::move(e);
}

// Says goodbye; the caller then ends the call with "out of time".
awaitable<void> say_time_is_up(Term& t) {
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kTimeUp));
  co_await term_flush(t);
}

bool deadline_passed(const Term& t) { return t.deadline && t.waits().now() >= *t.deadline; }

// Shows every node message already waiting, in normal colour.
awaitable<void> show_messages(Term& t) {
  if (!t.messages) co_return;
  while (auto received = t.messages->try_receive()) {
    // A request withdrawn while it waited here is no longer news.
    std::optional<std::string> m = notice_shown(std::move(*received));
    if (!m) continue;
    // Shown inside a key wait: a page pause here would take the key the
    // caller types for the prompt being waited on.
    const bool saved_paging = t.paging;
    t.paging = false;
    struct Restore {
      Term& t;
      bool paging;
      ~Restore() { t.paging = paging; }
    } restore{t, saved_paging};
    CellAttr saved = t.attr;
    std::string text;
    text.reserve(m->size() + 8);
    text += "\r\n";
    text += term_styled_line(t, Style::Plain, *m);
    // A sender's long alias must not break a word at the screen's edge.
    co_await term_print(t, fold_words(text, t.cols));
    t.attr = saved;
  }
}

// What ended a wait for input.
enum class Woke { Input, Time, Message, NoMessages, Other, Ended };

// Where a wake-up from another thread comes from.
enum class WakeFrom { Messages, Keys, Other };

// The time left until `until` on the real clock, for a steady_timer.
void arm_real(asio::steady_timer& timer, TimerSource& waits, TimerSource::time_point until) {
  if (until == TimerSource::time_point::max()) timer.expires_at(asio::steady_timer::time_point::max());
  else timer.expires_after(until - waits.now());
}

}  // namespace

// A key wait's read of the connection and the one timer the wait parks on.
// Everything here runs on the session's executor (its loop); node messages
// and a sysop's keys come from other threads and only post a wake-up there.
// A read never outlives the wait that started it: a wait that ends on a
// deadline or a message stops its read and waits for it, keeping what it
// brought, so the connection is free for anyone else between waits.
struct InputWait {
  explicit InputWait(const asio::any_io_executor& e) : ex(e), wake(e) {}
  asio::any_io_executor ex;
  // Parked on by the wait: it fires at the wait's deadline and is cancelled
  // by whatever else ends the wait.
  asio::steady_timer wake;
  ConnStream* conn = nullptr;  // the connection the read is on
  std::array<uint8_t, 4096> buf{};
  size_t got = 0;          // bytes the last read brought, not yet taken
  bool reading = false;    // a read is under way
  bool stopping = false;   // it was asked to stop
  bool ended = false;      // end of stream, or a failed read
  bool want_messages = false;  // the wait under way ends for a node message
  bool want_keys = false;      // ... and for a sysop's keys
  bool want_other = false;     // ... and for a term_waker's call
  bool woke_message = false;
  bool woke_keys = false;
  bool woke_other = false;
  bool woke_time = false;  // the deadline came (a test's timer source)
  // Stops the read under way. A signal lives as long as the read it was
  // bound to (its completion handler holds it): the read's frame may still
  // look at it after the next read has started.
  std::shared_ptr<asio::cancellation_signal> stop;
  const void* watched_channel = nullptr;
  ConnStream* watched_conn = nullptr;
  std::shared_ptr<asio::cancellation_signal> fake_deadline;
};

struct TermWaitAccess {
  static std::shared_ptr<InputWait>& of(Term& t) { return t.wait_; }
};

namespace {

// Marks the read over however its frame ends (also destroyed unfinished
// with its io_context) and wakes the wait.
struct ReadOver {
  InputWait* w;
  ~ReadOver() {
    w->reading = false;
    w->wake.cancel();
  }
};

// One read of the connection. Bytes it took count also when it was stopped
// after taking them (every connection's read returns them then).
awaitable<void> read_once(std::shared_ptr<InputWait> w) {
  ReadOver over{w.get()};
  co_await asio::this_coro::throw_if_cancelled(false);
  // Stopped before it began: nothing would cancel the read any more.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  size_t n = 0;
  bool failed = false;
  try {
    n = co_await w->conn->read_some(std::span<uint8_t>(w->buf));
  } catch (const std::exception&) {
    failed = true;  // a stopped read, or a failed one
  }
  if (!failed && n > 0) w->got = n;
  else if (!w->stopping) w->ended = true;
}

InputWait& wait_of(Term& t, const asio::any_io_executor& ex) {
  auto& slot = TermWaitAccess::of(t);
  // (A Term a test moves to another io_context gets a timer there.)
  if (!slot || slot->ex != ex) slot = std::make_shared<InputWait>(ex);
  return *slot;
}

// What the wake-ups from other threads do once on the session's loop.
void wake_for(const std::weak_ptr<InputWait>& weak, WakeFrom from) {
  auto w = weak.lock();
  if (!w) return;
  const auto [want, woke] = from == WakeFrom::Keys       ? std::pair{&w->want_keys, &w->woke_keys}
                            : from == WakeFrom::Messages ? std::pair{&w->want_messages, &w->woke_message}
                                                         : std::pair{&w->want_other, &w->woke_other};
  if (!*want) return;
  *woke = true;
  w->wake.cancel();
}

// Node messages sent to `rx`, and keys the sysop types into the
// connection, wake the waits of `t`.
void hook_wakes(Term& t, InputWait& w, Receiver<std::string>* rx) {
  std::weak_ptr<InputWait> weak = TermWaitAccess::of(t);
  if (rx && *rx && w.watched_channel != rx->id()) {
    w.watched_channel = rx->id();
    rx->on_send([weak, ex = w.ex] { asio::post(ex, [weak] { wake_for(weak, WakeFrom::Messages); }); });
  }
  if (w.watched_conn != t.conn.get()) {
    w.watched_conn = t.conn.get();
    t.conn->set_key_wake([weak, ex = w.ex] { asio::post(ex, [weak] { wake_for(weak, WakeFrom::Keys); }); });
  }
}

// Ends the wake-up timer at `until` on a timer source of a test's own.
awaitable<void> fake_deadline(TimerSource& waits, TimerSource::time_point until,
                              std::weak_ptr<InputWait> weak) {
  try {
    co_await waits.sleep_until(until);
  } catch (const boost::system::system_error&) {
    co_return;  // the wait ended first
  }
  if (auto w = weak.lock()) {
    w->woke_time = true;
    w->wake.cancel();
  }
}

// Parks on the wake-up timer until it fires at `until` (true) or is
// cancelled by the read's end, a wake-up or this coroutine's cancellation.
awaitable<bool> park(Term& t, InputWait& w, TimerSource::time_point until) {
  TimerSource& waits = t.waits();
  if (dynamic_cast<SystemTimers*>(&waits) != nullptr) {
    arm_real(w.wake, waits, until);
    auto [ec] = co_await w.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Another source (a test's fake time) keeps its own way of waiting.
  w.wake.expires_at(asio::steady_timer::time_point::max());
  w.woke_time = false;
  if (until != TimerSource::time_point::max()) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    w.fake_deadline = signal;
    asio::co_spawn(w.ex, fake_deadline(waits, until, TermWaitAccess::of(t)),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  auto [ec] = co_await w.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (w.fake_deadline) {
    if (!w.woke_time) w.fake_deadline->emit(asio::cancellation_type::terminal);
    w.fake_deadline.reset();
  }
  co_return w.woke_time;
}

// Waits for the stopped read to end; this coroutine's own cancellation does
// not cut the wait short, as the read uses the wait's buffer.
awaitable<void> finish_read(InputWait& w) {
  w.stopping = true;
  w.stop->emit(asio::cancellation_type::terminal);
  while (w.reading) {
    w.wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await w.wake.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    (void)ec;
  }
  w.stopping = false;
}

// Takes what the caller sends into `input`, waiting until `until` and, with
// `messages`, until a node message is queued (or every sender is gone). One
// read is pending while the wait parks on one timer; a key ends the read by
// itself, and nothing is cancelled on the way, so a key costs no more than
// its read. Bytes that came as the wait ended otherwise are kept all the
// same. With `other`, the wait also ends (Woke::Other) once it holds,
// looked at first and after each call of a term_waker. Does not flush; the
// connection's end is Woke::Ended.
awaitable<Woke> wait_raw(Term& t, TimerSource::time_point until, bool messages,
                         const std::function<bool()>* other = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  InputWait& w = wait_of(t, ex);
  Receiver<std::string>* rx = messages && t.messages && *t.messages ? &*t.messages : nullptr;
  hook_wakes(t, w, rx);
  for (;;) {
    if (rx && rx->ready()) co_return rx->size() > 0 ? Woke::Message : Woke::NoMessages;
    if (other && (*other)()) co_return Woke::Other;
    if (t.waits().now() >= until) {
      // No time left: only what has come already.
      uint8_t buf[1024];
      std::optional<size_t> n;
      try {
        n = t.conn->try_read(buf);
      } catch (const boost::system::system_error&) {
        co_return Woke::Ended;
      }
      if (!n) co_return Woke::Time;
      if (*n == 0) co_return Woke::Ended;
      append_input(t, buf, *n);
      co_return Woke::Input;
    }
    {
      // A wait cancelled before it starts starts no read: the read must
      // never outlive its wait.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    w.woke_message = w.woke_keys = w.woke_other = false;
    w.want_messages = rx != nullptr;
    w.want_keys = true;
    w.want_other = other != nullptr;
    w.conn = t.conn.get();
    w.conn->watch_keys(true);
    w.reading = true;
    w.stopping = false;
    auto keep = TermWaitAccess::of(t);
    auto signal = std::make_shared<asio::cancellation_signal>();
    w.stop = signal;
    asio::co_spawn(ex, read_once(keep),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    bool timed_out = false;
    bool cancelled = false;
    while (w.reading) {
      timed_out = co_await park(t, w, until);
      if (!w.reading) break;
      if (timed_out || w.woke_message || w.woke_keys || w.woke_other) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        cancelled = true;
        break;
      }
    }
    w.want_messages = w.want_keys = w.want_other = false;
    if (w.reading) {
      if (cancelled) co_await asio::this_coro::throw_if_cancelled(false);
      co_await finish_read(w);
      if (cancelled) co_await asio::this_coro::throw_if_cancelled(true);
    }
    w.conn->watch_keys(false);
    if (w.got > 0) {
      append_input(t, w.buf.data(), w.got);
      w.got = 0;
      co_return Woke::Input;
    }
    if (w.ended) co_return Woke::Ended;
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (timed_out) co_return Woke::Time;
    // A message, keys or a waker: look again (a read that starts takes the
    // keys).
  }
}

// The same after a flush; the connection's end ends the call.
awaitable<Woke> wait_for_input(Term& t, TimerSource::time_point until, bool messages,
                              const std::function<bool()>* other = nullptr) {
  co_await term_flush(t);
  Woke why = co_await wait_raw(t, until, messages, other);
  if (why == Woke::Ended) hang_up(t, Error::hung_up());
  co_return why;
}

// The next byte for a key: from `input`, else waiting for it. The wait ends
// only for a byte, a node message, or the next deadline that matters (the
// idle warning or hang-up, the end of the caller's time): an idle caller
// costs nothing in between.
awaitable<uint8_t> next_key_byte(Term& t) {
  if (!t.input.empty()) co_return pop_input(t);
  const auto idle_start = t.waits().now();
  bool warned = false;
  // A sysop's hang-up comes with a message, its flag set just before or
  // just after it: after a message the flag is looked at once more a little
  // later, in case it came second.
  std::optional<TimerSource::time_point> recheck;
  bool watch_messages = t.messages && *t.messages;
  for (;;) {
    if (deadline_passed(t)) {
      co_await say_time_is_up(t);
      hang_up(t, Error::out_of_time());
    }
    co_await show_messages(t);
    if (t.put_off && t.put_off->load()) {
      co_await show_messages(t);
      co_await term_flush(t);
      hang_up(t, Error::disconnected("put off by the sysop"));
    }
    // Showing a message looks for a Ctrl-C, which takes in what the caller
    // typed meanwhile: that is the key.
    if (!t.input.empty()) co_return pop_input(t);
    auto until = idle_start + t.idle_hangup;
    if (!warned) until = std::min(until, idle_start + t.idle_warn);
    if (t.deadline) until = std::min(until, *t.deadline);
    if (recheck) until = std::min(until, *recheck);
    recheck.reset();
    Woke why = co_await wait_for_input(t, until, watch_messages);
    if (why == Woke::Input) co_return pop_input(t);
    if (why == Woke::NoMessages) {
      watch_messages = false;  // every sender is gone
      continue;
    }
    if (why == Woke::Message) {
      recheck = t.waits().now() + 1s;
      continue;
    }
    auto idle = t.waits().now() - idle_start;
    if (!warned && idle >= t.idle_warn) {
      warned = true;
      t.output.push_back('\a');
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice, kIdleWarning));
    }
    if (idle >= t.idle_hangup) {
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kIdleGoodbye));
      co_await term_flush(t);
      hang_up(t, Error::idle());
    }
  }
}

std::optional<Key> match_sequence(std::string_view s) {
  struct Row {
    std::string_view seq;
    KeyKind kind;
  };
  static constexpr Row table[] = {
      {"A", KeyKind::Up},        {"B", KeyKind::Down},       {"C", KeyKind::Right},
      {"D", KeyKind::Left},      {"H", KeyKind::Home},       {"F", KeyKind::End},
      {"K", KeyKind::End},       {"V", KeyKind::PgUp},       {"U", KeyKind::PgDn},
      {"@", KeyKind::Insert},    {"c", KeyKind::CtrlRight},  {"d", KeyKind::CtrlLeft},
      {"1~", KeyKind::Home},     {"7~", KeyKind::Home},      {"2~", KeyKind::Insert},
      {"3~", KeyKind::Delete},   {"4~", KeyKind::End},       {"8~", KeyKind::End},
      {"5~", KeyKind::PgUp},     {"6~", KeyKind::PgDn},      {"5C", KeyKind::CtrlRight},
      {"1;5C", KeyKind::CtrlRight}, {"5D", KeyKind::CtrlLeft}, {"1;5D", KeyKind::CtrlLeft},
  };
  for (const auto& r : table)
    if (r.seq == s) return Key::of(r.kind);
  return std::nullopt;
}

// The rest of an escape sequence after ESC; none when the sequence was
// dropped (unknown, or a cursor position report that set the size).
awaitable<std::optional<Key>> decode_escape(Term& t) {
  auto next = co_await term_read_byte_within(t, kEscByteMs);
  if (!next) co_return Key::of(KeyKind::Esc);
  if (*next != '[' && *next != 'O') {
    t.input.push_front(*next);
    co_return Key::of(KeyKind::Esc);
  }
  std::string seq;
  for (;;) {
    auto b = co_await term_read_byte_within(t, kEscByteMs);
    if (!b) break;
    seq.push_back(char(*b));
    if (*b >= 64 && *b <= 126) break;
    if (seq.size() > kEscCollectMax) break;
  }
  if (auto k = match_sequence(seq)) co_return k;
  if (!seq.empty() && seq.back() == 'R') {
    if (auto rc = parse_row_col(std::string_view(seq).substr(0, seq.size() - 1))) {
      t.rows = clamp_rows(std::max<uint16_t>(rc->first, 5));
      t.cols = clamp_cols(std::max<uint16_t>(rc->second, 20));
    }
  }
  co_return std::nullopt;
}

// The further bytes of a UTF-8 character. A byte that cannot begin one is
// dropped alone, and a byte that cannot continue one ends the attempt and is
// read again as the next key, so a stray byte never swallows a real key.
awaitable<std::optional<char32_t>> decode_utf8(Term& t, uint8_t lead) {
  int len = utf8_sequence_length(lead);
  if (len <= 1) co_return std::nullopt;
  std::string s(1, char(lead));
  for (int k = 1; k < len; ++k) {
    auto b = co_await term_read_byte_within(t, kUtf8ByteMs);
    if (!b) co_return std::nullopt;
    if ((*b & 0xC0) != 0x80) {
      t.input.push_front(*b);
      co_return std::nullopt;
    }
    s.push_back(char(*b));
  }
  if (!utf8_valid(s)) co_return std::nullopt;
  size_t pos = 0;
  co_return utf8_next(s, pos);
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

// ---- The record ----

Term::Term(std::unique_ptr<ConnStream> c, std::shared_ptr<TimerSource> w)
    : conn(std::move(c)), window_slot(std::make_shared<WindowSlot>()), waits_(std::move(w)) {
  // The buffers grow with what is written: a caller at "Login: " has had a
  // few hundred bytes, and a burst of callers pays for every new page.
}

Term::~Term() = default;

TimerSource& Term::waits() const { return waits_ ? *waits_ : timers(); }

void WindowSlot::store(uint16_t new_cols, uint16_t new_rows) {
  std::lock_guard lk(mutex);
  pending = true;
  cols = new_cols;
  rows = new_rows;
}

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

// ---- Keys ----

awaitable<bool> term_wait_input(Term& t, std::chrono::milliseconds d) {
  const auto until = t.waits().now() + d;
  Woke why = co_await wait_for_input(t, until, false);
  co_return why == Woke::Input;
}

awaitable<std::optional<uint8_t>> term_read_byte_within(Term& t, uint32_t ms) {
  if (!t.input.empty()) co_return pop_input(t);
  co_await term_wait_input(t, std::chrono::milliseconds(ms));
  if (!t.input.empty()) co_return pop_input(t);
  co_return std::nullopt;
}

awaitable<Key> term_get_key(Term& t) {
  for (;;) {
    term_apply_window_size(t);
    bool afresh = false;
    while (!afresh) {
      uint8_t b = co_await next_key_byte(t);
      t.lines = 0;
      if (t.after_cr) {
        t.after_cr = false;
        if (b == 0 || b == 10) continue;
      }
      if (b == 0 || (b >= 28 && b <= 31)) continue;
      if (b == 13) {
        t.after_cr = true;
        co_return Key::of(KeyKind::Enter);
      }
      if (b == 10) co_return Key::of(KeyKind::Enter);
      if (b == 8 || b == 127) co_return Key::of(KeyKind::Backspace);
      if (b == 9) co_return Key::of(KeyKind::Tab);
      if (b == 27) {
        if (auto k = co_await decode_escape(t)) co_return *k;
        afresh = true;
        continue;
      }
      if (b < 27) co_return Key::ctrl(char(b + 64));
      if (b < 127) co_return Key::character(b);
      if (!t.utf8) co_return Key::character(cp437_table[b]);
      if (auto c = co_await decode_utf8(t, b)) co_return Key::character(*c);
    }
  }
}

awaitable<std::optional<Key>> term_get_key_timeout(Term& t, uint32_t ms) {
  if (deadline_passed(t)) {
    co_await say_time_is_up(t);
    hang_up(t, Error::out_of_time());
  }
  if (t.input.empty()) {
    bool came = co_await term_wait_input(t, std::chrono::milliseconds(ms));
    if (!came) co_return std::nullopt;
  }
  Key k = co_await term_get_key(t);
  co_return k;
}

namespace {

// A key within `d` (none: no limit), or none; with `other`, also none once
// it holds.
awaitable<std::optional<Key>> key_within(Term& t, std::optional<std::chrono::milliseconds> d,
                                         const std::function<bool()>* other) {
  // (No co_await inside && or ||: g++ 12 miscompiles it.)
  if (t.input.empty()) {
    const auto until = d ? t.waits().now() + *d : TimerSource::time_point::max();
    Woke why = co_await wait_for_input(t, until, false, other);
    if (why != Woke::Input) co_return std::nullopt;
  }
  if (t.after_cr) {
    while (!t.input.empty() && (t.input.front() == 10 || t.input.front() == 0)) {
      t.input.pop_front();
      t.after_cr = false;
    }
    if (t.input.empty()) co_return std::nullopt;
  }
  Key k = co_await term_get_key(t);
  co_return k;
}

}  // namespace

awaitable<std::optional<Key>> term_get_key_within(Term& t, std::chrono::milliseconds d) {
  auto k = co_await key_within(t, d, nullptr);
  co_return k;
}

awaitable<std::function<void()>> term_waker(Term& t) {
  auto ex = co_await asio::this_coro::executor;
  InputWait& w = wait_of(t, ex);
  std::weak_ptr<InputWait> weak = TermWaitAccess::of(t);
  co_return [weak, ex = w.ex] { asio::post(ex, [weak] { wake_for(weak, WakeFrom::Other); }); };
}

awaitable<std::optional<Key>> term_get_key_or(Term& t, std::optional<std::chrono::milliseconds> d,
                                              std::function<bool()> ready) {
  auto k = co_await key_within(t, d, &ready);
  co_return k;
}

awaitable<char32_t> term_get_key_from(Term& t, std::string_view allowed,
                                      std::optional<char32_t> enter_key) {
  for (;;) {
    Key k = co_await term_get_key(t);
    if (k.kind == KeyKind::Char) {
      char32_t c = upper_ascii_char(k.ch);
      bool in = c < 128 ? allowed.find(char(c)) != std::string_view::npos
                        : allowed.find(utf8_encode(c)) != std::string_view::npos;
      if (in) co_return c;
    } else if (k.kind == KeyKind::Enter) {
      if (enter_key) co_return *enter_key;
    } else if (k == Key::ctrl('C')) {
      if (allowed.find('Q') != std::string_view::npos) co_return U'Q';
    }
  }
}

// ---- Prompts ----

namespace {

awaitable<TypedLine> read_line(Term& t, std::string_view initial, size_t max_chars, LineOpts opts,
                               bool typed_ahead) {
  std::u32string line = from_utf8(initial);
  if (opts.has(LineOpts::hidden)) co_await term_print(t, std::string(line.size(), '*'));
  else co_await term_print(t, initial);
  // A shown value counts as selected until the first key: a character
  // replaces it, any other key keeps it.
  bool selected = !line.empty() && !typed_ahead;
  bool overflowed = false;

  bool accepted = false;
  while (!accepted) {
    Key k = co_await term_get_key(t);
    if (selected) {
      const bool taken = k.kind == KeyKind::Char && !(opts.has(LineOpts::digits) && (k.ch < '0' || k.ch > '9'));
      if (taken) {
        write_backspaces(t, line.size());
        line.clear();
      }
      // A character the line would not take leaves the value selected.
      if (taken || k.kind != KeyKind::Char) selected = false;
    }
    switch (k.kind) {
      case KeyKind::Char: {
        if (line.size() >= max_chars) {
          if (opts.has(LineOpts::auto_enter)) accepted = true;
          else overflowed = true;
          break;
        }
        char32_t c = k.ch;
        if (opts.has(LineOpts::digits) && (c < '0' || c > '9')) break;
        if (opts.has(LineOpts::upper)) c = upper_ascii_char(c);
        if (opts.has(LineOpts::capitalise) && (line.empty() || line.back() == U' '))
          c = upper_first(c);
        line.push_back(c);
        term_put_char(t, opts.has(LineOpts::hidden) ? U'*' : c);
        if (opts.has(LineOpts::auto_enter) && line.size() >= max_chars) accepted = true;
        break;
      }
      case KeyKind::Enter: accepted = true; break;
      case KeyKind::Backspace:
      case KeyKind::Delete:
      case KeyKind::Left:
        if (!line.empty()) {
          line.pop_back();
          write_backspaces(t, 1);
        }
        break;
      case KeyKind::Tab:
        if (line.size() < max_chars) {
          line.push_back(U' ');
          term_put_char(t, U' ');
        } else {
          overflowed = true;
        }
        break;
      case KeyKind::Esc:
        if (opts.has(LineOpts::esc_cancels)) {
          co_await term_print(t, "\r\n");
          co_return TypedLine{};
        }
        break;
      case KeyKind::Ctrl:
        if (k.ch == 'C' && !opts.has(LineOpts::ignore_ctrl_c)) {
          co_await term_print(t, "\r\n");
          co_return TypedLine{};
        }
        if (k.ch == 'U' || k.ch == 'X') {
          write_backspaces(t, line.size());
          line.clear();
        }
        break;
      default: break;
    }
    co_await term_flush(t);
  }
  if (!opts.has(LineOpts::no_newline)) co_await term_print(t, "\r\n");
  if (!opts.has(LineOpts::keep_spaces)) {
    size_t b = 0, e = line.size();
    while (b < e && is_space_char(line[b])) ++b;
    while (e > b && is_space_char(line[e - 1])) --e;
    line = line.substr(b, e - b);
  }
  co_return TypedLine{u32_to_utf8(line), overflowed};
}

}  // namespace

awaitable<TypedLine> term_get_typed_line(Term& t, std::string_view initial, size_t max_chars,
                                         LineOpts opts) {
  return read_line(t, initial, max_chars, opts, false);
}

awaitable<std::string> term_get_line(Term& t, std::string_view initial, size_t max_chars,
                                     LineOpts opts) {
  TypedLine typed = co_await read_line(t, initial, max_chars, opts, false);
  co_return std::move(typed.text);
}

awaitable<std::string> term_continue_line(Term& t, std::string_view typed, size_t max_chars, LineOpts opts) {
  TypedLine line = co_await read_line(t, typed, max_chars, opts, true);
  co_return std::move(line.text);
}

awaitable<std::optional<uint64_t>> term_get_number(Term& t, uint64_t maximum,
                                                   std::optional<uint64_t> dflt) {
  std::string text;
  uint64_t value = 0;
  for (;;) {
    co_await term_flush(t);
    Key k = co_await term_get_key(t);
    if (k.kind == KeyKind::Char) {
      char32_t c = k.ch;
      if ((c == 'Q' || c == 'q') && text.empty()) {
        co_await term_print(t, "Q\r\n");
        co_return std::nullopt;
      }
      if (c < '0' || c > '9') continue;
      std::string cand = text + char(c);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(cand.data(), cand.data() + cand.size(), v);
      if (ec != std::errc() || p != cand.data() + cand.size() || v > maximum || cand == "0")
        continue;
      text = std::move(cand);
      value = v;
      term_put_char(t, c);
      if (value > maximum / 10) {
        co_await term_print(t, "\r\n");
        co_return value;
      }
    } else if (k.kind == KeyKind::Enter) {
      co_await term_print(t, "\r\n");
      if (text.empty()) co_return dflt;
      co_return value;
    } else if (k.kind == KeyKind::Backspace || k.kind == KeyKind::Delete) {
      if (!text.empty()) {
        text.pop_back();
        value = text.empty() ? 0 : std::stoull(text);
        write_backspaces(t, 1);
      }
    } else if (k.kind == KeyKind::Esc || k == Key::ctrl('C')) {
      co_await term_print(t, "\r\n");
      co_return std::nullopt;
    }
  }
}

awaitable<bool> term_yes_no(Term& t, std::string_view question, bool dflt) {
  // (Ctrl-A codes that are hex digits are split off so the escape ends.)
  std::string head = "\x01n\x01" "b\x01h[\x01" "c\xE2\x88\x9A\x01" "b] \x01y";
  head += question;
  head += "? ";
  co_await term_print(t, head);
  bool current = dflt;
  for (;;) {
    if (t.ansi)
      co_await term_print(t, current ? "\x01n\x01h\x01" "4[Yes]\x01n\x01" "b\x01h No "
                                     : "\x01n\x01" "b\x01hYes \x01n\x01h\x01" "4[No]\x01n ");
    else
      co_await term_print(t, current ? "[Yes] No " : "Yes [No] ");
    Key k = co_await term_get_key(t);
    std::optional<bool> answer;
    if (k.kind == KeyKind::Char && (k.ch == 'y' || k.ch == 'Y')) answer = true;
    else if (k.kind == KeyKind::Char && (k.ch == 'n' || k.ch == 'N')) answer = false;
    else if (k.kind == KeyKind::Enter) answer = current;
    else if (k == Key::character(' ') || k.kind == KeyKind::Tab || k.kind == KeyKind::Up ||
             k.kind == KeyKind::Down || k.kind == KeyKind::Left || k.kind == KeyKind::Right)
      current = !current;
    else if (k == Key::ctrl('C')) answer = false;
    write_backspaces(t, 9);
    if (answer) {
      co_await term_print(t, *answer ? "\x01n\x01hYes\x01n\r\n" : "\x01n\x01hNo\x01n\r\n");
      co_return *answer;
    }
  }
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
