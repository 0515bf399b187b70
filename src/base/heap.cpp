#include "base/heap.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "base/blocking.hpp"
#include "base/runtime.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// How often the watch looks, and how far the heap's use must have fallen
// (besides to half): as the last callers' ends come in, the use halves
// again and again, and each time the memory their churn touched goes back.
constexpr std::chrono::seconds kLook{2};
constexpr size_t kFallen = 1 << 20;

size_t heap_in_use() { return ::mallinfo2().uordblks; }

}  // namespace

void reseat_thread_cache() noexcept {
  // glibc's cache: seven blocks of each size class, the classes 16 bytes
  // apart up to requests of 1,032 bytes.
  constexpr size_t kKept = 7;
  constexpr size_t kSmallest = 24;
  constexpr size_t kLargest = 1032;
  constexpr size_t kStep = 16;
  // Through volatile pointers: a compiler may drop a malloc its free undoes.
  void* (*volatile take)(size_t) = std::malloc;
  void (*volatile give)(void*) = std::free;
  // A block too big for the cache first merges the heap's small free blocks
  // (fast bins), so the fresh blocks below come from merged free memory.
  give(take(4096));
  std::array<void*, kKept> cached{};
  // One more than the cache keeps, so that it is full again before the
  // cached blocks are freed (a block taken from the heap may pass through
  // the cache on its way).
  std::array<void*, kKept + 1> fresh{};
  for (size_t size = kSmallest; size <= kLargest; size += kStep) {
    // The cached blocks come first, the fresh ones then from the heap, side
    // by side; freed first, the fresh ones fill the cache again and the
    // cached ones find it full and go back to the heap.
    for (void*& p : cached) p = take(size);
    for (void*& p : fresh) p = take(size);
    for (void* p : fresh) give(p);
    for (void* p : cached) give(p);
  }
}

asio::awaitable<void> give_back_when_load_drops() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  size_t peak = heap_in_use();
  for (;;) {
    timer.expires_after(kLook);
    co_await timer.async_wait(asio::use_awaitable);
    const size_t now = heap_in_use();
    peak = std::max(peak, now);
    if (peak - now < kFallen || now > peak / 2) continue;
    co_await run_on_each_loop(reseat_thread_cache);
    // Only the free memory: what the pool's quiet hooks let go of (the
    // database's idle readers, kept pages) is still wanted while the load
    // lasts, and goes with the pool's own quiet spell.
    co_await run_blocking([] { ::malloc_trim(0); });
    peak = heap_in_use();
  }
}

}  // namespace kestrove
