// A caller's screen tap: a copy of everything written to the caller, for a
// sysop to watch (the spy screen, the web spy page) and keys a sysop types
// into the session. Built for the common case of nobody watching: then a
// write costs one append to a small ring.
//
// Locks: `recent`, `live` and `view` each have their own and each is held
// only for its copy or render. The feed takes them one after the other, never
// together; spy_screen_html holds `view` and takes `recent` inside it, and
// makes its markup from a copy after letting go. No other lock is taken
// while one is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "base/wake_list.hpp"

namespace kestrove {

struct SpyView;

// The last bytes kept for a watcher's first picture, and the live chunks a
// watcher may fall behind before it loses the oldest.
inline constexpr size_t kSpyRingBytes = 16384;
inline constexpr size_t kSpyLiveChunks = 512;

struct ScreenTap {
  ScreenTap();
  ~ScreenTap();
  ScreenTap(const ScreenTap&) = delete;
  ScreenTap& operator=(const ScreenTap&) = delete;

  // The caller's screen, set once at logon (spy_set_geometry).
  std::atomic<uint16_t> cols{80};
  std::atomic<uint16_t> rows{24};
  std::atomic<bool> utf8{false};
  // The caller has gone (the tapped stream was dropped).
  std::atomic<bool> gone{false};

  // Keys a sysop injects; the session's tapped stream holds the receiver.
  Sender<std::string> keys;

  // The last kSpyRingBytes bytes written, as a ring.
  std::mutex recent_mutex;
  std::vector<uint8_t> recent;  // grows as written, up to kSpyRingBytes
  size_t recent_start = 0;      // index of the oldest byte
  size_t recent_size = 0;

  // The live broadcast: chunk number n sits at n % kSpyLiveChunks; made
  // when the first watcher comes (most callers never have one).
  std::mutex live_mutex;
  std::unique_ptr<std::array<std::shared_ptr<const std::string>, kSpyLiveChunks>> live;
  uint64_t live_next = 0;           // the number the next chunk gets
  std::atomic<uint32_t> watchers{0};  // live receivers
  WakeList live_wakes;  // the live receivers'

  // The web page's picture, kept while looks come at most 30 s apart.
  std::mutex view_mutex;
  std::unique_ptr<SpyView> view;
  Clock::steady_point last_look{};
};

// A new tap with the receiving end of its key channel.
std::pair<std::shared_ptr<ScreenTap>, Receiver<std::string>> spy_tap_new();

// Feeds the bytes the connection accepted (recent ring, live chunk when
// someone watches, web view while it is looked at).
void spy_feed(ScreenTap& tap, std::string_view written);

// A live receiver; it gets the chunks written after it was made.
class SpyReceiver {
 public:
  SpyReceiver() = default;
  explicit SpyReceiver(std::shared_ptr<ScreenTap> tap);
  SpyReceiver(SpyReceiver&& o) noexcept;
  SpyReceiver& operator=(SpyReceiver&& o) noexcept;
  SpyReceiver(const SpyReceiver&) = delete;
  SpyReceiver& operator=(const SpyReceiver&) = delete;
  ~SpyReceiver();

  struct Taken {
    enum Kind : uint8_t { Chunk, Lagged, Empty } kind = Empty;
    std::shared_ptr<const std::string> chunk;
    uint64_t lost = 0;  // for Lagged
  };
  // The next chunk without waiting; Lagged once when chunks were lost.
  Taken try_take();
  // Whether a try_take would give something.
  bool ready() const;
  // Sets what each later chunk, and the caller's going, calls: on the
  // writer's thread under `live_mutex`, so it must be quick and must not
  // touch the tap. Dropped with the receiver.
  void on_feed(std::function<void()> wake);
  const std::shared_ptr<ScreenTap>& tap() const { return tap_; }

 private:
  void drop_wake();
  std::shared_ptr<ScreenTap> tap_;
  uint64_t next_ = 0;
  uint64_t wake_ = 0;  // this receiver's entry in the tap's wakes
};

SpyReceiver spy_subscribe(std::shared_ptr<ScreenTap> tap);
// The replay text: from the last clear screen, else the ring (without its
// first, cut line when the ring is full).
std::string spy_snapshot(ScreenTap& tap);
// The replay rule on a given ring content (full = the ring is at capacity).
std::string spy_replay_of(std::string_view ring, bool full);
// Queues keys for the session; dropped when the session is gone. Never waits.
void spy_inject_keys(ScreenTap& tap, std::string bytes);
inline bool spy_is_utf8(const ScreenTap& tap) { return tap.utf8.load(); }
inline bool spy_is_gone(const ScreenTap& tap) { return tap.gone.load(); }
// Marks the caller gone and tells the live receivers.
void spy_mark_gone(ScreenTap& tap);

// The caller's current screen as HTML, and whether the view was (re)built
// by this look. Looks more than 30 s apart rebuild it from the snapshot.
std::pair<std::string, bool> spy_screen_html(ScreenTap& tap);

// How many bytes at the end of `bytes` to hold back: an escape sequence not
// yet ended, or (with utf8) a character not yet whole.
size_t spy_held_back(std::string_view bytes, bool utf8);

// Turns a watched caller's bytes into the viewer's character set, holding a
// split UTF-8 character back for the next chunk.
struct RelayConverter {
  std::string held;
  bool watched_utf8 = false;
  bool viewer_utf8 = false;
};
std::string spy_relay_convert(RelayConverter& rc, std::string_view bytes);

}  // namespace kestrove
