// The screen tap: the ring of recent output, the live broadcast, the key
// channel and the web view.
#include "server/spy_tap.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/charset.hpp"
#include "term/ansi.hpp"

namespace kestrove {

using namespace std::chrono_literals;

// The web page's rendered screen and the tail not yet rendered.
struct SpyView {
  AnsiGrid grid;
  std::string held;
};

namespace {

constexpr auto kViewKeep = 30s;

void render_held(SpyView& v, std::string_view more, bool utf8) {
  v.held.append(more);
  const size_t back = spy_held_back(v.held, utf8);
  const size_t complete = v.held.size() - back;
  if (complete > 0) ansi_render(v.grid, std::string_view(v.held).substr(0, complete), utf8);
  v.held.erase(0, complete);
}

}  // namespace

ScreenTap::ScreenTap() = default;
ScreenTap::~ScreenTap() = default;

std::pair<std::shared_ptr<ScreenTap>, Receiver<std::string>> spy_tap_new() {
  auto tap = std::make_shared<ScreenTap>();
  auto [tx, rx] = make_channel<std::string>();
  tap->keys = std::move(tx);
  return {std::move(tap), std::move(rx)};
}

void spy_feed(ScreenTap& tap, std::string_view written) {
  if (written.empty()) return;
  {
    std::lock_guard lk(tap.recent_mutex);
    // Only the last kSpyRingBytes of a long write can stay.
    std::string_view keep = written.size() > kSpyRingBytes
                                ? written.substr(written.size() - kSpyRingBytes)
                                : written;
    std::vector<uint8_t>& ring = tap.recent;
    if (tap.recent_start == 0 && tap.recent_size + keep.size() <= kSpyRingBytes) {
      // Until it first fills, the ring is one run from its start and only
      // as long as what it holds: a caller who leaves early never pays for
      // the whole of it.
      const size_t need = tap.recent_size + keep.size();
      if (ring.capacity() < need)
        ring.reserve(std::min(kSpyRingBytes, std::max({size_t(1024), 2 * ring.capacity(), need})));
      ring.insert(ring.end(), keep.begin(), keep.end());
      tap.recent_size = need;
    } else {
      if (ring.size() < kSpyRingBytes) ring.resize(kSpyRingBytes);
      // At most two copies: up to the end of the buffer, then from its start.
      const size_t end = (tap.recent_start + tap.recent_size) % kSpyRingBytes;
      const size_t first = std::min(keep.size(), kSpyRingBytes - end);
      std::memcpy(ring.data() + end, keep.data(), first);
      std::memcpy(ring.data(), keep.data() + first, keep.size() - first);
      const size_t total = tap.recent_size + keep.size();
      if (total > kSpyRingBytes) {
        tap.recent_start = (tap.recent_start + (total - kSpyRingBytes)) % kSpyRingBytes;
        tap.recent_size = kSpyRingBytes;
      } else {
        tap.recent_size = total;
      }
    }
  }
  if (tap.watchers.load(std::memory_order_acquire) > 0) {
    auto chunk = std::make_shared<const std::string>(written);
    std::lock_guard lk(tap.live_mutex);
    if (tap.live) {
      (*tap.live)[tap.live_next % kSpyLiveChunks] = std::move(chunk);
      ++tap.live_next;
      tap.live_wakes.wake_all();
    }
  }
  std::lock_guard lk(tap.view_mutex);
  if (!tap.view) return;
  if (clock().now_steady() - tap.last_look > kViewKeep) {
    tap.view.reset();
    return;
  }
  render_held(*tap.view, written, tap.utf8.load());
}

// ---- Live receivers ----

SpyReceiver::SpyReceiver(std::shared_ptr<ScreenTap> tap) : tap_(std::move(tap)) {
  if (!tap_) return;
  std::lock_guard lk(tap_->live_mutex);
  if (!tap_->live) tap_->live = std::make_unique<std::array<std::shared_ptr<const std::string>, kSpyLiveChunks>>();
  next_ = tap_->live_next;
  tap_->watchers.fetch_add(1, std::memory_order_acq_rel);
}

SpyReceiver::SpyReceiver(SpyReceiver&& o) noexcept
    : tap_(std::move(o.tap_)), next_(o.next_), wake_(std::exchange(o.wake_, 0)) {}

SpyReceiver& SpyReceiver::operator=(SpyReceiver&& o) noexcept {
  if (this != &o) {
    drop_wake();
    if (tap_) tap_->watchers.fetch_sub(1, std::memory_order_acq_rel);
    tap_ = std::move(o.tap_);
    next_ = o.next_;
    wake_ = std::exchange(o.wake_, 0);
  }
  return *this;
}

SpyReceiver::~SpyReceiver() {
  drop_wake();
  if (tap_) tap_->watchers.fetch_sub(1, std::memory_order_acq_rel);
}

void SpyReceiver::drop_wake() {
  if (!tap_ || wake_ == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lk(tap_->live_mutex);
    dropped = tap_->live_wakes.take(wake_);
  }
  wake_ = 0;
}

void SpyReceiver::on_feed(std::function<void()> wake) {
  if (!tap_) return;
  drop_wake();
  std::lock_guard lk(tap_->live_mutex);
  wake_ = tap_->live_wakes.add(std::move(wake));
}

bool SpyReceiver::ready() const {
  if (!tap_) return false;
  std::lock_guard lk(tap_->live_mutex);
  return next_ < tap_->live_next;
}

void spy_mark_gone(ScreenTap& tap) {
  tap.gone.store(true);
  std::lock_guard lk(tap.live_mutex);
  tap.live_wakes.wake_all();
}

SpyReceiver::Taken SpyReceiver::try_take() {
  Taken t;
  if (!tap_) return t;
  std::lock_guard lk(tap_->live_mutex);
  const uint64_t newest = tap_->live_next;
  if (next_ >= newest) return t;
  if (newest - next_ > kSpyLiveChunks) {
    t.kind = Taken::Lagged;
    t.lost = newest - kSpyLiveChunks - next_;
    next_ = newest - kSpyLiveChunks;
    return t;
  }
  t.kind = Taken::Chunk;
  t.chunk = (*tap_->live)[next_ % kSpyLiveChunks];
  ++next_;
  return t;
}

SpyReceiver spy_subscribe(std::shared_ptr<ScreenTap> tap) { return SpyReceiver(std::move(tap)); }

// ---- Replay ----

std::string spy_replay_of(std::string_view ring, bool full) {
  const size_t cls = ring.rfind("\x1b[2J");
  if (cls != std::string_view::npos) return std::string(ring.substr(cls));
  if (ring.empty()) return {};
  const size_t lf = ring.find('\n');
  if (!full || lf == std::string_view::npos) return std::string(ring);
  return std::string(ring.substr(lf + 1));
}

std::string spy_snapshot(ScreenTap& tap) {
  std::string ring;
  bool full;
  {
    std::lock_guard lk(tap.recent_mutex);
    ring.resize(tap.recent_size);
    const size_t first = std::min(tap.recent_size, kSpyRingBytes - tap.recent_start);
    if (tap.recent_size > 0) {
      std::memcpy(ring.data(), tap.recent.data() + tap.recent_start, first);
      std::memcpy(ring.data() + first, tap.recent.data(), tap.recent_size - first);
    }
    full = tap.recent_size == kSpyRingBytes;
  }
  return spy_replay_of(ring, full);
}

void spy_inject_keys(ScreenTap& tap, std::string bytes) {
  if (bytes.empty()) return;
  tap.keys.send(std::move(bytes));  // false when the session is gone: dropped
}

// ---- Web view ----

std::pair<std::string, bool> spy_screen_html(ScreenTap& tap) {
  AnsiGrid grid;
  bool rebuilt = false;
  {
    std::lock_guard lk(tap.view_mutex);
    const auto now = clock().now_steady();
    if (!tap.view || now - tap.last_look > kViewKeep) {
      auto v = std::make_unique<SpyView>();
      v->grid = ansi_grid_new(tap.cols.load(), tap.rows.load(), false);
      render_held(*v, spy_snapshot(tap), tap.utf8.load());
      tap.view = std::move(v);
      rebuilt = true;
    }
    tap.last_look = now;
    grid = tap.view->grid;
  }
  // The markup is made from the copy: the caller's writes, which feed the
  // view under the same lock, never wait for it.
  return {ansi_grid_to_html(grid), rebuilt};
}

// ---- Held-back bytes and relay conversion ----

namespace {

// Bytes at the end that begin a UTF-8 character not yet whole.
size_t utf8_tail(std::string_view b) {
  const size_t n = b.size();
  const size_t look = std::min<size_t>(3, n);
  for (size_t k = 1; k <= look; ++k) {
    const uint8_t c = uint8_t(b[n - k]);
    if (c >= 0xC0) {
      // A byte that can start no character, or one followed by a byte that
      // cannot continue it, is invalid already: nothing to wait for.
      if (c >= 0xF8) return 0;
      for (size_t j = n - k + 1; j < n; ++j)
        if ((uint8_t(b[j]) & 0xC0) != 0x80) return 0;
      const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      return len > k ? k : 0;
    }
  }
  return 0;
}

}  // namespace

size_t spy_held_back(std::string_view b, bool utf8) {
  const size_t n = b.size();
  const size_t from = n > 32 ? n - 32 : 0;
  for (size_t i = n; i > from; --i) {
    if (uint8_t(b[i - 1]) != 27) continue;
    const size_t esc = i - 1;
    if (esc + 1 == n) return n - esc;
    if (b[esc + 1] == '[') {
      bool ended = false;
      for (size_t j = esc + 2; j < n; ++j)
        if (uint8_t(b[j]) >= 0x40 && uint8_t(b[j]) <= 0x7E) ended = true;
      if (!ended) return n - esc;
    }
    break;
  }
  return utf8 ? utf8_tail(b) : 0;
}

std::string spy_relay_convert(RelayConverter& rc, std::string_view bytes) {
  if (rc.watched_utf8 == rc.viewer_utf8) return std::string(bytes);
  if (rc.watched_utf8) {
    rc.held.append(bytes);
    const size_t back = utf8_tail(rc.held);
    const std::string whole = rc.held.substr(0, rc.held.size() - back);
    rc.held.erase(0, rc.held.size() - back);
    return encode_cp437(lossy_utf8(whole));
  }
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (uint8_t(c) < 0x80) out.push_back(c);
    else utf8_append(out, cp437_table[uint8_t(c)]);
  }
  return out;
}

}  // namespace kestrove
