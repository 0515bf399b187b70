// Coroutines on a gated executor share a few slots of the blocking pool,
// through every coroutine they await; others never wait behind them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/blocking.hpp"
#include "base/job_gate.hpp"

namespace asio = boost::asio;
using namespace kestrove;
using namespace std::chrono_literals;

namespace {

// Jobs that stay inside until the test opens the door.
struct Door {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int peak = 0;
  int done = 0;
  bool open = false;
  bool other_done = false;

  void pass() {
    std::unique_lock lk(m);
    ++inside;
    peak = std::max(peak, inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 30s, pred);
  }
  void note(bool& flag) {
    std::lock_guard lk(m);
    flag = true;
    cv.notify_all();
  }
  void count_done() {
    std::lock_guard lk(m);
    ++done;
    cv.notify_all();
  }
};

asio::awaitable<void> one_job(Door* door) {
  auto job = [door] { door->pass(); };
  co_await run_blocking(std::move(job));
}

// A page: its job is two awaits deep.
asio::awaitable<void> page(Door* door) {
  co_await one_job(door);
  door->count_done();
}

asio::awaitable<void> other_caller(Door* door) {
  auto job = [door] { return 1; };
  co_await run_blocking(std::move(job));
  door->note(door->other_done);
}

// Upgraded work started from a gated coroutine without its gate.
asio::awaitable<void> hands_off(Door* door) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(without_gate(ex), other_caller(door), asio::use_awaitable);
}

}  // namespace

// The gate on a strand (the general form) and on a loop's own executor
// (the small form a web connection gets).
void gated_work_shares_its_slots(
    const std::function<asio::any_io_executor(asio::io_context&, std::shared_ptr<JobGate>)>& on) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto gate = std::make_shared<JobGate>(2);
  Door door;
  constexpr int kPages = 10;
  for (int i = 0; i < kPages; ++i) asio::co_spawn(on(io, gate), page(&door), asio::detached);

  ASSERT_TRUE(door.wait_for([&] { return door.inside == 2; }));
  // The rest wait in line without a thread.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (gate->waiting() < kPages - 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(gate->running(), 2u);
  EXPECT_EQ(gate->waiting(), size_t(kPages - 2));

  // Work on no gate, and work handed off without it, pass the line.
  asio::co_spawn(io, other_caller(&door), asio::detached);
  ASSERT_TRUE(door.wait_for([&] { return door.other_done; }));
  {
    std::lock_guard lk(door.m);
    door.other_done = false;
  }
  asio::co_spawn(on(io, gate), hands_off(&door), asio::detached);
  ASSERT_TRUE(door.wait_for([&] { return door.other_done; }));

  {
    std::lock_guard lk(door.m);
    door.open = true;
    door.cv.notify_all();
  }
  ASSERT_TRUE(door.wait_for([&] { return door.done == kPages; }));
  EXPECT_EQ(door.peak, 2);
  // The last slot is given back just after its job has resumed the page.
  const auto gone = std::chrono::steady_clock::now() + 30s;
  while (gate->running() > 0 && std::chrono::steady_clock::now() < gone) std::this_thread::yield();
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
  work.reset();
  runner.join();
}

TEST(JobGate, GatedWorkSharesItsSlotsAndOtherWorkNeverWaitsBehindIt) {
  SCOPED_TRACE("on a strand");
  gated_work_shares_its_slots([](asio::io_context& io, std::shared_ptr<JobGate> gate) -> asio::any_io_executor {
    return GatedExecutor(asio::make_strand(io), std::move(gate));
  });
}

TEST(JobGate, OnALoopsOwnExecutorTheGateHoldsAsOnAStrand) {
  gated_work_shares_its_slots([](asio::io_context& io, std::shared_ptr<JobGate> gate) {
    return gated(io.get_executor(), std::move(gate));
  });
}

// Each coroutine with a handle of its own to the gate, as each web
// connection has: the handle is gone once the coroutine has ended, which
// may be before its job has given its slot back; the slot still comes back.
TEST(JobGate, ASlotComesBackWhenTheHandleItCameThroughIsGone) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto gate = std::make_shared<JobGate>(1);
  Door door;
  door.open = true;
  constexpr int kCallers = 10000;
  for (int i = 0; i < kCallers; ++i) {
    auto holder = std::make_shared<std::shared_ptr<JobGate>>(gate);
    asio::co_spawn(gated(io.get_executor(), std::shared_ptr<JobGate>(holder, holder->get())), page(&door),
                   asio::detached);
  }
  const bool all = door.wait_for([&] { return door.done == kCallers; });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (gate->running() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  work.reset();
  if (!all) io.stop();
  runner.join();
  EXPECT_TRUE(all) << door.done << " of " << kCallers << " done";
  EXPECT_EQ(gate->running(), 0u);
}
