// The tapped stream, spy key bytes and the watched caller's notice.
#include "server/spy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/charset.hpp"
#include "config/styles.hpp"
#include "server/server.hpp"

namespace kestrove {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Input and output take different paths: output goes to the connection first and is then copied to
// the tap, while injected keys and the caller's bytes meet in injected_ and are handed out from
// there. One read runs at a time, since reads share scratch_ and injected_.
class TappedStream final : public ConnStream {
 public:
  TappedStream(std::unique_ptr<ConnStream> inner, std::shared_ptr<ScreenTap> tap,
               Receiver<std::string> keys)
      : inner_(std::move(inner)), tap_(std::move(tap)), keys_(std::move(keys)) {}
  // The tap is shared and can outlive the stream, so its other holders have to learn from it that
  // the session has ended.
  ~TappedStream() override {
    if (tap_) spy_mark_gone(*tap_);
  }

  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    take_waiting_keys();
    if (!injected_.empty()) co_return hand_out(buf);
    // An earlier read met the caller's end while keys were still waiting. Those are handed out by
    // now, so the end is reported without reading the connection again.
    if (eof_) co_return 0;
    if (!keys_ || keys_watched_) {
      // (A reader that watches for the keys reads again when some come.)
      size_t n = co_await inner_->read_some(buf);
      co_return n;
    }
    // Wait on the caller and on the key channel at once; the loser is
    // cancelled, and what either brought is kept, injected keys first.
    auto ex = co_await asio::this_coro::executor;
    // A coroutine lambda keeps its captures in the lambda object, not in its own frame. `read` and
    // `key` therefore have to stay alive in this frame until the group is done.
    auto* inner = inner_.get();
    auto* keys = &keys_;
    auto read = [inner, this]() -> awaitable<size_t> {
      // Reading into scratch_ instead of buf lets keys that arrive at the same moment go out
      // first, and keeps what buf has no room for.
      size_t n = co_await inner->read_some(std::span<uint8_t>(scratch_, sizeof scratch_));
      co_return n;
    };
    auto key = [keys]() -> awaitable<std::optional<std::string>> {
      auto v = co_await keys->receive();
      co_return v;
    };
    auto read_op = read();
    auto key_op = key();
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(read_op), asio::deferred),
        asio::co_spawn(ex, std::move(key_op), asio::deferred));
    // The group resumes only after both operations have ended, the cancelled one included, so
    // nothing still writes to scratch_ here. order[0] is 0 when the read ended first and 1 when
    // the key channel did.
    auto [order, read_error, n, key_error, keyed] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!key_error && keyed) injected_.insert(injected_.end(), keyed->begin(), keyed->end());
    if (!read_error) {
      // With keys waiting, a zero from the caller is only noted in eof_: returning it now would
      // lose the keys.
      if (n == 0 && injected_.empty()) co_return 0;
      if (n == 0) eof_ = true;
      injected_.insert(injected_.end(), scratch_, scratch_ + n);
    }
    if (!injected_.empty()) co_return hand_out(buf);
    // Here the read has failed and no key came. If the channel ended first, with no error and no
    // text, the read failed merely because it was cancelled; otherwise its error is real and goes
    // to the reader.
    const bool senders_gone = order[0] == 1 && !key_error && !keyed;
    if (!senders_gone) std::rethrow_exception(read_error);
    // No more injections can come: read the caller alone from now on.
    keys_ = Receiver<std::string>();
    size_t m = co_await inner_->read_some(buf);
    co_return m;
  }

  // Keeps the order of read_some: injected bytes, then a remembered end, then the connection. Zero
  // means the end or an empty buf.
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    take_waiting_keys();
    if (!injected_.empty()) return hand_out(buf);
    if (eof_) return 0;
    return inner_->try_read(buf);
  }

  // A failed write throws before the tap is fed, so the tap does not get output that the
  // connection refused.
  awaitable<void> write(std::span<const uint8_t> data) override {
    co_await inner_->write(data);
    spy_feed(*tap_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  awaitable<void> write_vectored(std::span<const std::span<const uint8_t>> pieces) override {
    co_await inner_->write_vectored(pieces);
    for (auto p : pieces)
      spy_feed(*tap_, std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  }

  awaitable<void> flush() override { co_await inner_->flush(); }

  // A refused write leaves the tap alone, so the same bytes sent again by another call are not
  // shown twice.
  bool write_without_waiting(std::span<const uint8_t> data) override {
    if (!inner_->write_without_waiting(data)) return false;
    spy_feed(*tap_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return true;
  }

  bool holds_output() const override { return inner_->holds_output(); }

  void set_key_wake(std::function<void()> wake) override { keys_.on_send(std::move(wake)); }

  // While this is on, read_some waits for the caller alone. Keys sent meanwhile stay in the
  // channel until the next read, so the reader has to read again when its wake function runs.
  void watch_keys(bool watched) override { keys_watched_ = watched; }
  awaitable<void> shutdown() override { co_await inner_->shutdown(); }

 private:
  void take_waiting_keys() {
    while (auto k = keys_.try_receive()) injected_.insert(injected_.end(), k->begin(), k->end());
  }
  // Takes from the front and leaves the rest: with five bytes waiting and room for two, three
  // remain. Callers check that injected_ is not empty, because zero would look like the end.
  size_t hand_out(std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), injected_.size());
    std::copy_n(injected_.begin(), n, buf.begin());
    injected_.erase(injected_.begin(), injected_.begin() + ptrdiff_t(n));
    return n;
  }

  std::unique_ptr<ConnStream> inner_;
  std::shared_ptr<ScreenTap> tap_;
  Receiver<std::string> keys_;
  // Holds the caller's own bytes too, once read_some has moved them over from scratch_.
  std::deque<uint8_t> injected_;
  uint8_t scratch_[4096];
  bool eof_ = false;  // the caller's end came while injected keys waited
  bool keys_watched_ = false;  // the reader wakes on the keys itself
};

}  // namespace

std::unique_ptr<ConnStream> tapped_stream(std::unique_ptr<ConnStream> inner,
                                          std::shared_ptr<ScreenTap> tap,
                                          Receiver<std::string> keys) {
  return std::make_unique<TappedStream>(std::move(inner), std::move(tap), std::move(keys));
}

std::string spy_key_bytes(const Key& key, bool target_utf8) {
  switch (key.kind) {
    case KeyKind::Char: {
      if (target_utf8) return utf8_encode(key.ch);
      if (key.ch < 128) return std::string(1, char(key.ch));
      // ASCII has been dealt with above, so a result from 32 to 127 is not accepted, nor is 0. For
      // example, é is 0x82 in CP437 and passes.
      const uint8_t b = cp437_code_byte(key.ch);
      if (b != 0 && (b < 32 || b >= 128)) return std::string(1, char(b));
      return "?";
    }
    case KeyKind::Enter: return "\r";
    case KeyKind::Backspace: return "\b";
    case KeyKind::Delete: return "\x7f";
    case KeyKind::Tab: return "\t";
    case KeyKind::Esc: return "\x1b";
    case KeyKind::Up: return "\x1b[A";
    case KeyKind::Down: return "\x1b[B";
    case KeyKind::Right: return "\x1b[C";
    case KeyKind::Left: return "\x1b[D";
    case KeyKind::Home: return "\x1b[H";
    // End, the page keys and Insert use the sequences of BBS terminals; xterm, for one, sends ESC
    // [ F for End.
    case KeyKind::End: return "\x1b[K";
    case KeyKind::PgUp: return "\x1b[V";
    case KeyKind::PgDn: return "\x1b[U";
    case KeyKind::Insert: return "\x1b[@";
    // Keeping the low five bits makes `c` (0x63) and `C` (0x43) both 0x03.
    case KeyKind::Ctrl: return std::string(1, char(uint32_t(key.ch) & 0x1F));
    case KeyKind::CtrlLeft:
    case KeyKind::CtrlRight: return {};
  }
  return {};
}

// False covers both a notice switched off and a line that could not be queued. The setting is read
// at each call, so a reload counts from the next one.
bool notify_watched(Server& s, uint16_t node) {
  if (!current_config(s)->main.security.spy_notice) return false;
  return node_send(s, node, std::string(standard_style(Style::Notice)) + "The sysop is watching your screen.");
}

}  // namespace kestrove
