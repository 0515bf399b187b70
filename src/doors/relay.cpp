#include "doors/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <span>
#include <string>
#include <utility>

#include "base/timer.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove::doors {

namespace {

using Clockpoint = TimerSource::time_point;
using std::chrono::milliseconds;

constexpr size_t kToDoor = 8192;
constexpr size_t kToCaller = 16384;
constexpr milliseconds kLastOutputWait{150};
constexpr milliseconds kQuietEnds{100};
constexpr std::chrono::hours kNoLimit{24};

// The caller's side of a line-mode door: what a terminal in cooked mode
// would do for a program that reads whole lines. Typed characters are
// echoed and kept until Enter, Backspace takes back the last character, and
// Enter hands the line to the door with a LF. Other control keys and the
// caller's cursor-key sequences mean nothing to such a program and go
// nowhere.
struct LineEditor {
  static constexpr size_t kLongest = 4096;
  std::string line;
  bool after_cr = false;  // a LF or NUL right after a CR is the same Enter
  int escape = 0;         // 1: after ESC; 2: inside ESC [ or ESC O
  // One byte from the caller: what to echo and what goes to the door.
  void key(uint8_t b, std::string& echo, std::string& to_door) {
    if (escape == 1) {
      escape = (b == '[' || b == 'O') ? 2 : 0;
      return;
    }
    if (escape == 2) {
      if (b >= 0x40 && b <= 0x7e) escape = 0;
      return;
    }
    const bool rest_of_enter = after_cr && (b == 10 || b == 0);
    after_cr = false;
    if (rest_of_enter) return;
    if (b == 27) {
      escape = 1;
    } else if (b == 13 || b == 10) {
      after_cr = b == 13;
      echo += "\r\n";
      to_door += line;
      to_door += '\n';
      line.clear();
    } else if (b == 8 || b == 127) {
      if (line.empty()) return;
      // A whole UTF-8 character goes, not one byte of it.
      while (!line.empty() && (static_cast<uint8_t>(line.back()) & 0xc0) == 0x80) line.pop_back();
      if (!line.empty()) line.pop_back();
      echo += "\b \b";
    } else if ((b >= 32 || b == 9) && line.size() < kLongest) {
      line += static_cast<char>(b);
      echo += static_cast<char>(b);
    }
  }
};

struct RelayState {
  RelayState(Session& s_, ConnStream& out, ConnStream& in, bool line)
      : s(s_), door_out(out), door_in(in), waits(s_.term.waits()), line_mode(line) {}
  Session& s;
  ConnStream& door_out;
  ConnStream& door_in;
  TimerSource& waits;
  std::vector<uint8_t> to_door = std::vector<uint8_t>(kToDoor);
  std::vector<uint8_t> to_caller = std::vector<uint8_t>(kToCaller);
  Clockpoint last_activity{};
  Clockpoint last_door_data{};
  bool writing_to_caller = false;
  // The caller's last Enter was a CR the system took: a LF or NUL that
  // follows it is the rest of that line end, not a key for the door.
  bool line_end_pending = false;
  std::string unsent_keys;    // read from the caller when the relay ended
  std::string unsent_output;  // read from the door when the relay ended
  // Line mode: the door's LF becomes CR LF and the caller's keys are edited
  // into lines here (LineEditor).
  bool line_mode = false;
  bool door_after_cr = false;  // the door's last byte was a CR
  LineEditor editor;
  // Line mode writes to the caller from both branches (echo and output):
  // what one wants to send while the other writes waits here, in order,
  // and the writer sends it before it lets go.
  std::string queued_to_caller;
};

// The door's output with every LF that does not follow a CR made CR LF.
std::string with_cr_lf(RelayState& st, std::span<const uint8_t> out) {
  std::string text;
  text.reserve(out.size() + out.size() / 16);
  for (uint8_t b : out) {
    if (b == 10 && !st.door_after_cr) text += '\r';
    text += static_cast<char>(b);
    st.door_after_cr = b == 13;
  }
  return text;
}

// Sends to the caller in line mode, one writer at a time; false when the
// connection failed.
awaitable<bool> send_to_caller(RelayState& st, std::string bytes) {
  if (st.writing_to_caller) {
    st.queued_to_caller += bytes;
    co_return true;
  }
  st.writing_to_caller = true;
  bool ok = true;
  while (!bytes.empty()) {
    try {
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      co_await st.s.term.conn->write(out);
      co_await st.s.term.conn->flush();
    } catch (const std::exception&) {
      // Kept for the end of the relay, should it have been told to stop.
      st.queued_to_caller.insert(0, bytes);
      ok = false;
      break;
    }
    bytes = std::exchange(st.queued_to_caller, std::string());
  }
  st.writing_to_caller = false;
  co_return ok;
}

enum class KeysTaken { Yes, DoorGone, CallerGone };

// Line mode: the caller's keys through the line editor; the echo goes back
// to the caller, whole lines to the door.
awaitable<KeysTaken> keys_in_line_mode(RelayState& st, std::span<const uint8_t> keys) {
  std::string echo, to_door;
  for (uint8_t b : keys) st.editor.key(b, echo, to_door);
  if (!echo.empty() && !co_await send_to_caller(st, std::move(echo))) co_return KeysTaken::CallerGone;
  if (to_door.empty()) co_return KeysTaken::Yes;
  try {
    std::span<const uint8_t> line(reinterpret_cast<const uint8_t*>(to_door.data()), to_door.size());
    co_await st.door_in.write(line);
    co_await st.door_in.flush();
  } catch (const std::exception&) {
    co_return KeysTaken::DoorGone;  // a door that takes no input has ended
  }
  co_return KeysTaken::Yes;
}

// Whether the branch has been told to stop, asked of the coroutine itself:
// once a branch is cancelled, awaiting another coroutine throws before it
// runs, and the bytes the branch has just read would be dropped with it.
bool told_to_stop(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Each branch catches its own failures: a branch that loses the race is
// cancelled, and what it then sees is no failure of the door or the caller.
awaitable<void> caller_to_door(RelayState& st) {
  for (;;) {
    size_t n = 0;
    bool failed = false;
    try {
      std::span<uint8_t> buf(st.to_door);
      n = co_await st.s.term.conn->read_some(buf);
    } catch (const std::exception&) {
      failed = true;  // the caller's connection ended: a hang-up below, unless told to stop
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const bool stop = told_to_stop(cs);
    if (stop) {
      st.unsent_keys.append(reinterpret_cast<const char*>(st.to_door.data()), n);
      co_return;
    }
    if (failed || n == 0) {
      st.s.term.hung_up = true;
      co_return;
    }
    st.last_activity = st.waits.now();
    if (st.line_mode) {
      std::span<const uint8_t> keys(st.to_door.data(), n);
      const KeysTaken taken = co_await keys_in_line_mode(st, keys);
      asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
      if (told_to_stop(after) || taken == KeysTaken::DoorGone) co_return;
      if (taken == KeysTaken::CallerGone) {
        st.s.term.hung_up = true;
        co_return;
      }
      continue;
    }
    size_t from = 0;
    if (st.line_end_pending) {
      st.line_end_pending = false;
      if (st.to_door[0] == 10 || st.to_door[0] == 0) from = 1;
    }
    if (from == n) continue;
    try {
      std::span<const uint8_t> keys(st.to_door.data() + from, n - from);
      co_await st.door_in.write(keys);
    } catch (const std::exception&) {
      failed = true;  // the door stopped reading: its end, seen by the exit watch
    }
    if (failed) co_return;  // the door stopped reading: its end
    try {
      co_await st.door_in.flush();
    } catch (const std::exception&) {
      // A flush failure shows again on the next write.
    }
  }
}

awaitable<void> door_to_caller(RelayState& st) {
  for (;;) {
    size_t n = 0;
    bool failed = false;
    try {
      std::span<uint8_t> buf(st.to_caller);
      n = co_await st.door_out.read_some(buf);
    } catch (const std::exception&) {
      failed = true;  // the door's output ended: its end, seen by the exit watch
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const bool stop = told_to_stop(cs);
    if (stop) {
      st.unsent_output.append(reinterpret_cast<const char*>(st.to_caller.data()), n);
      co_return;
    }
    if (failed || n == 0) co_return;
    st.last_door_data = st.last_activity = st.waits.now();
    if (st.line_mode) {
      std::span<const uint8_t> out(st.to_caller.data(), n);
      const bool sent = co_await send_to_caller(st, with_cr_lf(st, out));
      asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
      if (told_to_stop(after)) co_return;
      if (!sent) {
        st.s.term.hung_up = true;
        co_return;
      }
      continue;
    }
    st.writing_to_caller = true;
    try {
      std::span<const uint8_t> out(st.to_caller.data(), n);
      co_await st.s.term.conn->write(out);
    } catch (const std::exception&) {
      failed = true;  // the caller's connection ended: a hang-up below, unless told to stop
    }
    st.writing_to_caller = false;
    asio::cancellation_state after_write = co_await asio::this_coro::cancellation_state;
    const bool stopped = told_to_stop(after_write);
    if (stopped) co_return;
    if (failed) {
      st.s.term.hung_up = true;
      co_return;
    }
    try {
      co_await st.s.term.conn->flush();
    } catch (const std::exception&) {
      // A connection that is gone fails the next write or read.
    }
  }
}

// After the program has ended its last output may still be on its way (or
// held by something it started): the relay goes on until the door has been
// quiet for a moment, while the output branch keeps passing it on.
awaitable<void> wait_exit(RelayState& st, std::optional<ExitNotice>& notice) {
  if (!notice) {
    co_await st.waits.sleep_until(Clockpoint::max());
    co_return;
  }
  std::optional<Exited> got = co_await notice->receive();
  (void)got;  // sent or dropped: the process is over either way
  co_await st.waits.sleep_for(kLastOutputWait);
  for (;;) {
    const Clockpoint now = st.waits.now();
    if (!st.writing_to_caller && now - st.last_door_data >= kQuietEnds) co_return;
    const Clockpoint next = st.writing_to_caller ? now + kQuietEnds : st.last_door_data + kQuietEnds;
    co_await st.waits.sleep_until(next);
  }
}

awaitable<void> wait_deadline(RelayState& st) {
  for (;;) {
    if (st.s.term.deadline) {
      co_await st.waits.sleep_until(*st.s.term.deadline);
      co_return;
    }
    // Without a time limit a whole day with nothing either way ends it.
    const Clockpoint until = st.last_activity + kNoLimit;
    if (st.waits.now() >= until) co_return;
    co_await st.waits.sleep_until(until);
  }
}

}  // namespace

awaitable<void> door_relay(Session& s, ConnStream& door_out, ConnStream& door_in,
                           std::optional<ExitNotice> exit_notice, bool line_mode) {
  using namespace asio::experimental::awaitable_operators;
  RelayState st(s, door_out, door_in, line_mode);
  st.line_end_pending = s.term.after_cr;
  s.term.after_cr = false;
  if (line_mode) {
    // Keys typed ahead are edited as if typed now.
    st.editor.after_cr = std::exchange(st.line_end_pending, false);
    std::vector<uint8_t> ahead(s.term.input.begin(), s.term.input.end());
    s.term.input.clear();
    if (!ahead.empty()) {
      std::span<const uint8_t> keys(ahead);
      if (co_await keys_in_line_mode(st, keys) == KeysTaken::CallerGone) s.term.hung_up = true;
    }
  }
  if (st.line_end_pending && !s.term.input.empty()) {
    st.line_end_pending = false;
    if (s.term.input.front() == 10 || s.term.input.front() == 0) s.term.input.pop_front();
  }
  if (!s.term.input.empty()) {
    std::vector<uint8_t> ahead(s.term.input.begin(), s.term.input.end());
    s.term.input.clear();
    try {
      std::span<const uint8_t> keys(ahead);
      co_await door_in.write(keys);
    } catch (const std::exception&) {
      // A door that does not take its first keys fails on the next ones.
    }
  }
  st.last_activity = st.last_door_data = st.waits.now();
  auto keys = caller_to_door(st);
  auto output = door_to_caller(st);
  auto exited = wait_exit(st, exit_notice);
  auto deadline = wait_deadline(st);
  auto first = co_await (std::move(keys) || std::move(output) || std::move(exited) || std::move(deadline));
  const size_t ended_by = first.index();
  if (ended_by == 1 || ended_by == 2) {
    // The door is over: what it still sent goes out, and keys typed after
    // it wait for the system's next prompt.
    if (line_mode) {
      std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(st.unsent_output.data()),
                                    st.unsent_output.size());
      st.unsent_output = std::exchange(st.queued_to_caller, std::string()) + with_cr_lf(st, rest);
    }
    if (!st.unsent_output.empty()) {
      try {
        std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(st.unsent_output.data()),
                                      st.unsent_output.size());
        co_await s.term.conn->write(rest);
      } catch (const std::exception&) {
        s.term.hung_up = true;  // the session ends the call on it
      }
    }
    s.term.input.insert(s.term.input.end(), st.unsent_keys.begin(), st.unsent_keys.end());
    try {
      co_await s.term.conn->flush();
    } catch (const std::exception&) {
      // Seen by the next write.
    }
  }
  try {
    co_await door_in.shutdown();
  } catch (const std::exception&) {
    // The door's side is closed already.
  }
}

}  // namespace kestrove::doors
