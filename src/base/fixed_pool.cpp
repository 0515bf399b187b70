/*
 * Worker threads share one locked queue: submit adds at the back, work takes from the front, and
 * stopping_ ends a worker only once the queue is empty too.
 */
#include "base/fixed_pool.hpp"

#include <algorithm>

#include "base/runtime.hpp"

namespace kestrove {

namespace {
thread_local const FixedPool* t_pool = nullptr;
}

FixedPool::FixedPool(unsigned threads, std::function<void()> on_idle)
    : on_idle_(std::move(on_idle)) {
  if (threads == 0) threads = usable_cores();
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    {
      // A thread failed to start. The destructor does not run for a half-built pool, and
      // destroying a joinable std::thread ends the process, so those already started are joined
      // here.
      std::lock_guard lk(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

FixedPool::~FixedPool() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void FixedPool::submit(std::function<void()> job) {
  {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool FixedPool::runs_here() const noexcept { return t_pool == this; }

void FixedPool::work() {
  t_pool = this;
  std::unique_lock lk(mutex_);
  for (;;) {
    wake_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    // Destroys the job's captures before the lock is retaken and before on_idle_ runs.
    job = nullptr;
    lk.lock();
    if (queue_.empty() && on_idle_) {
      lk.unlock();
      on_idle_();
      lk.lock();
    }
  }
}

}  // namespace kestrove
