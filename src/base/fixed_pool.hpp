// A fixed set of long-lived threads that run jobs one each, in the order they
// were queued. For costly work whose number at once must stay bounded (the
// password hashes): only these threads ever run it, so only their memory
// arenas ever hold what it allocates.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove {

class FixedPool {
 public:
  // threads 0: one per usable core (usable_cores). on_idle, when given,
  // runs on a thread that has finished a job and found the queue empty (to
  // let go of what it kept for the next job).
  explicit FixedPool(unsigned threads = 0, std::function<void()> on_idle = {});
  // Runs what is still queued, then ends the threads.
  ~FixedPool();
  FixedPool(const FixedPool&) = delete;
  FixedPool& operator=(const FixedPool&) = delete;

  // Queues a job; jobs start first come, first served. A job must not throw.
  void submit(std::function<void()> job);
  unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()); }
  // True on one of this pool's threads (a job that queues and waits on its
  // own pool would wait forever).
  bool runs_here() const noexcept;

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  const std::function<void()> on_idle_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrove
