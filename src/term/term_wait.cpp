// The wait for input: one read of the connection pending while the wait
// parks on one timer, woken by the read, its deadline, a node message, a
// sysop's keys or a term_waker's call.
#include "term/term.hpp"
#include "term/term_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <span>

#include "base/spawned.hpp"
#include "base/timer.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove {

using namespace term_detail;

namespace {

void append_input(Term& t, const uint8_t* p, size_t n) {
  t.input.insert(t.input.end(), p, p + n);
  trim_input(t);
}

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
  } catch (const std::exception& e) {
    failed = true;
    // A stopped read ends this way by design; any other failure ends the call.
    if (!w->stopping) log_read_failure(e);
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
    // A sleep fails only when cancelled: the wait ended first and no longer needs its deadline.
    co_return;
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
                   asio::bind_cancellation_slot(signal->slot(), [signal, end = log_escape("terminal: a wait's deadline")](
                                                                    std::exception_ptr e) { end(e); }));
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
      } catch (const boost::system::system_error& e) {
        log_read_failure(e);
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
                   asio::bind_cancellation_slot(signal->slot(), [signal, end = log_escape("terminal: a read")](
                                                                    std::exception_ptr e) { end(e); }));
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

}  // namespace

namespace term_detail {

void log_read_failure(const std::exception& e) {
  spdlog::debug("reading the caller's connection failed: {}", e.what());
}

awaitable<Woke> wait_for_input(Term& t, TimerSource::time_point until, bool messages,
                              const std::function<bool()>* other) {
  co_await term_flush(t);
  Woke why = co_await wait_raw(t, until, messages, other);
  if (why == Woke::Ended) hang_up(t, Error::hung_up());
  co_return why;
}

}  // namespace term_detail

awaitable<bool> term_wait_input(Term& t, std::chrono::milliseconds d) {
  const auto until = t.waits().now() + d;
  Woke why = co_await wait_for_input(t, until, false);
  co_return why == Woke::Input;
}

awaitable<std::function<void()>> term_waker(Term& t) {
  auto ex = co_await asio::this_coro::executor;
  InputWait& w = wait_of(t, ex);
  std::weak_ptr<InputWait> weak = TermWaitAccess::of(t);
  co_return [weak, ex = w.ex] { asio::post(ex, [weak] { wake_for(weak, WakeFrom::Other); }); };
}

}  // namespace kestrove
