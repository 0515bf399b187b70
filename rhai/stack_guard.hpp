// Knows how much of the current thread's stack is left, so deep recursion in
// the parser or evaluator ends in a script error instead of a crash.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace rhai::detail {

class StackGuard {
 public:
  static const StackGuard& current() {
    thread_local StackGuard g;
    return g;
  }
  // True when less than the safety margin is left below the caller.
  bool exhausted() const {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < limit_;
  }
  std::uintptr_t limit() const { return limit_; }

 private:
  StackGuard() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        std::size_t margin = size / 8;
        if (margin > 512 * 1024) margin = 512 * 1024;
        if (margin < 64 * 1024) margin = 64 * 1024;
        limit_ = reinterpret_cast<std::uintptr_t>(addr) + margin;
      }
      pthread_attr_destroy(&attr);
    }
  }
  std::uintptr_t limit_ = 0;
};

}  // namespace rhai::detail
