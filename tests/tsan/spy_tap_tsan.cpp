// The screen tap under concurrent use: one writer feeding it (as a caller's
// session does), two watchers taking the live chunks and injecting keys, and
// web looks rendering the view, all at once. Built with ThreadSanitizer,
// which fails the run on any data race; every watcher must also see the
// chunks in write order.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "server/spy_tap.hpp"

namespace kestrove {
namespace {

TEST(SpyTapUnderLoad, OneWriterTwoWatchersAndWebLooks) {
  auto [tap, keys] = spy_tap_new();
  constexpr int kChunks = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> keys_seen{0};
  std::atomic<int> looks{0};
  std::atomic<int> written{0};
  // Both watchers subscribed and the web looking before the first write: a
  // watcher made later would rightly miss chunks written before it.
  std::latch ready(3);

  std::thread writer([&, &keys = keys] {
    ready.wait();
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = (i % 500 == 0 ? std::string("\x1b[2J\x1b[H") : std::string()) +
                                "line " + std::to_string(i) + "\r\n";
      spy_feed(*tap, chunk);
      written = i + 1;
      while (auto k = keys.try_receive()) keys_seen += int(k->size());
    }
    // At least one look overlaps the writes, however the threads are run.
    while (looks.load() == 0) std::this_thread::yield();
    done = true;
  });

  auto watcher = [&] {
    SpyReceiver live = spy_subscribe(tap);
    ready.count_down();
    long last = -1;
    bool ordered = true;
    // One key per chunk taken at most: a watcher that injected on every empty
    // look would keep the tap's lock from the writer (a quiet machine gives
    // each spinning thread a core of its own, and the run took minutes).
    bool may_inject = true;
    for (;;) {
      // Read before the take: the writer is done, so an empty take after it
      // means every chunk was seen (the other order misses a last chunk
      // written between the take and the read).
      const bool finished = done;
      SpyReceiver::Taken t = live.try_take();
      if (t.kind == SpyReceiver::Taken::Empty) {
        if (finished) break;
        if (may_inject) spy_inject_keys(*tap, "k");
        may_inject = false;
        std::this_thread::yield();
        continue;
      }
      may_inject = true;
      if (t.kind == SpyReceiver::Taken::Lagged) continue;
      const size_t at = t.chunk->find("line ");
      const long n = std::stol(t.chunk->substr(at + 5));
      if (n <= last) ordered = false;
      last = n;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, kChunks - 1);
  };
  std::thread w1(watcher), w2(watcher);

  std::thread web([&] {
    ready.count_down();
    // A look per 100 chunks written: still among the writes, never a loop
    // that holds the tap's lock more than the writer gets it.
    int next = 0;
    while (!done) {
      if (written.load() < next) {
        std::this_thread::yield();
        continue;
      }
      next = written.load() + 100;
      auto [html, rebuilt] = spy_screen_html(*tap);
      EXPECT_FALSE(html.empty());
      (void)rebuilt;
      (void)spy_snapshot(*tap);
      ++looks;
    }
  });

  writer.join();
  w1.join();
  w2.join();
  web.join();
  EXPECT_GT(looks.load(), 0);
  const std::string last_screen = spy_snapshot(*tap);
  EXPECT_EQ(last_screen.rfind("\x1b[2J", 0), 0u);
  EXPECT_NE(last_screen.find("line 19999\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrove
