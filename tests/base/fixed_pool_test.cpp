#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/fixed_pool.hpp"

using namespace kestrove;
namespace asio = boost::asio;

namespace {

// Jobs that say when they start and then hold their thread until let go.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> started;
  std::vector<bool> released;
  int running = 0;
  int most_at_once = 0;

  explicit HeldJobs(int n) : released(size_t(n), false) {}

  std::function<void()> job(int id) {
    return [this, id] {
      std::unique_lock lk(mutex);
      started.push_back(id);
      most_at_once = std::max(most_at_once, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return released[size_t(id)]; });
      --running;
      cv.notify_all();
    };
  }
  void release(int id) {
    std::lock_guard lk(mutex);
    released[size_t(id)] = true;
    cv.notify_all();
  }
  // Waits until `n` jobs have started; what is running then.
  int wait_started(size_t n) {
    std::unique_lock lk(mutex);
    cv.wait(lk, [&] { return started.size() >= n; });
    return running;
  }
  void wait_idle() {
    std::unique_lock lk(mutex);
    cv.wait(lk, [&] { return running == 0 && started.size() == released.size(); });
  }
};

}  // namespace

TEST(FixedPool, RunsAtMostItsThreadsAtOnceInTheOrderQueued) {
  constexpr int kJobs = 7;
  HeldJobs held(kJobs);
  {
    FixedPool pool(2);
    ASSERT_EQ(pool.size(), 2u);
    for (int i = 0; i < kJobs; ++i) pool.submit(held.job(i));
    EXPECT_EQ(held.wait_started(2), 2);
    // Letting go of the later of the two running ones still starts the
    // job that was queued first; each release lets exactly one more in.
    int next_release[] = {1, 0, 3, 2, 5, 4, 6};
    for (int k = 0; k < kJobs; ++k) {
      held.release(next_release[k]);
      size_t want = std::min<size_t>(size_t(k) + 3, kJobs);
      int running = held.wait_started(want);
      if (want < kJobs) {
        EXPECT_LE(running, 2);
      }
    }
    held.wait_idle();
  }
  EXPECT_EQ(held.most_at_once, 2);
  // The first two start together (either may say so first); every later
  // one alone, in the order queued.
  ASSERT_EQ(held.started.size(), size_t(kJobs));
  std::sort(held.started.begin(), held.started.begin() + 2);
  EXPECT_EQ(held.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(FixedPool, OneThreadServesStrictlyInTurnAndDrainsAtTheEnd) {
  std::vector<int> order;
  std::vector<bool> on_pool;
  std::vector<size_t> idle_after;  // jobs run when the thread found the queue empty
  HeldJobs gate(1);                 // outlives the pool: its job may still be ending
  {
    FixedPool pool(1, [&] { idle_after.push_back(order.size()); });
    EXPECT_FALSE(pool.runs_here());
    pool.submit(gate.job(0));  // holds the one thread while the rest queue
    for (int i = 1; i <= 4; ++i)
      pool.submit([&, i] {
        order.push_back(i);
        on_pool.push_back(pool.runs_here());
      });
    gate.wait_started(1);
    EXPECT_TRUE(order.empty());
    gate.release(0);
  }  // the destructor runs what is queued before its threads end
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(on_pool, (std::vector<bool>(4, true)));
  // Not between queued jobs: only once the queue had run dry.
  EXPECT_EQ(idle_after, (std::vector<size_t>{4}));
}

TEST(FixedPool, AwaitingResumesOnTheCoroutinesOwnThread) {
  FixedPool pool(1);
  JobQueue queue = [&pool](std::function<void()> job) { pool.submit(std::move(job)); };
  asio::io_context io;
  bool job_on_pool = false;
  std::thread::id resumed_on;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [&] {
          job_on_pool = pool.runs_here();
          return 42;
        };
        got = co_await run_queued(queue, job);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(job_on_pool);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}
