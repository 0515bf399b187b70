#include "base/heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrove {
namespace {

// The blocks a thread freed last (glibc keeps them for the thread, and
// hands them out again first) go back to the heap: the thread's next blocks
// of those sizes are others, so the freed ones, spread over the heap after
// a busy spell, no longer keep their pages from a trim.
TEST(Heap, ReseatedCacheHandsOutOtherBlocks) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the cache reseated is glibc's";
#else
  // A thread of its own: its cache starts empty and nothing else uses it.
  std::thread([] {
    void* (*volatile take)(size_t) = std::malloc;
    void (*volatile give)(void*) = std::free;
    for (size_t size : {24u, 100u, 500u, 1032u}) {
      std::vector<void*> freed;
      for (int i = 0; i < 7; ++i) freed.push_back(take(size));
      for (void* p : freed) give(p);
      reseat_thread_cache();
      std::vector<void*> next;
      for (int i = 0; i < 7; ++i) next.push_back(take(size));
      for (void* p : next) EXPECT_EQ(std::count(freed.begin(), freed.end(), p), 0) << "size " << size;
      for (void* p : next) give(p);
    }
  }).join();
#endif
}

}  // namespace
}  // namespace kestrove
