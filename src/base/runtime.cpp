#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <exception>
#include <future>
#include <system_error>

#include "base/blocking_pool.hpp"
#include "base/offloop.hpp"
#include "base/spawned.hpp"
#include "base/waits.hpp"

namespace kestrove {

namespace asio = boost::asio;

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine of more cores than the set holds fails here: then all of them.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One loop: an io_context for one thread. Its services can be shut down
// before any loop is destroyed, as a coroutine destroyed on one loop may
// hold a socket or timer of another.
struct Runtime::Loop : asio::io_context {
  Loop() : asio::io_context(1), guard(asio::make_work_guard(*this)) {}
  using asio::execution_context::shutdown;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

// What the loops know of each other: where the next connection goes.
struct Runtime::Group {
  std::vector<asio::io_context*> loops;
  std::atomic<size_t> next{0};
};

namespace {

// Marks an io_context as one of a runtime's loops.
class LoopMark final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // (Only made with its group; use_service needs the other form to exist.)
  explicit LoopMark(asio::execution_context& ctx) : service(ctx) {}
  LoopMark(asio::execution_context& ctx, std::shared_ptr<Runtime::Group> g)
      : service(ctx), group(std::move(g)) {}
  std::shared_ptr<Runtime::Group> group;

 private:
  void shutdown() override {}
};

asio::execution_context::id LoopMark::id;

// While the wait figures are kept: how late a loop runs a timer due every
// 20 ms, which is how long any completion on it waits behind the work
// before it.
asio::awaitable<void> watch_lag(asio::io_context& io) {
  static WaitStat& lag = wait_stat("loop.lag");
  asio::steady_timer timer(io);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(20));
    const auto due = timer.expiry();
    co_await timer.async_wait(asio::use_awaitable);
    lag.record_since(due);
  }
}

}  // namespace

Runtime::Runtime(unsigned loops) : group_(std::make_shared<Group>()) {
  if (loops == 0) loops = usable_cores();
  loops_.reserve(loops);
  for (unsigned i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    group_->loops.push_back(loops_.back().get());
    asio::make_service<LoopMark>(*loops_.back(), group_);
  }
  // One blocking pool for all loops: its threads and its memory are the
  // process's, not a loop's.
  detail::share_blocking_pool(group_->loops);
  if (wait_stats_kept())
    for (auto& l : loops_) asio::co_spawn(*l, watch_lag(*l), log_escape("the loop lag watch"));
  try {
    threads_.reserve(loops);
    for (auto& l : loops_)
      threads_.emplace_back([io = l.get()] {
        // Named for top and perf: the loops, the pools and the hashes apart.
        ::pthread_setname_np(::pthread_self(), "kestrove-loop");
        detail::mark_loop_thread();
        io->run();
      });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() noexcept { return *loops_.front(); }

asio::io_context& Runtime::loop(unsigned i) noexcept { return *loops_.at(i); }

void Runtime::block_on(asio::awaitable<void> task) {
  // A task destroyed unfinished (a shutdown from elsewhere) breaks the
  // promise, which ends the wait with a future_error.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(io(), std::move(task), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  fut.get();
}

void Runtime::shutdown() {
  if (loops_.empty()) return;
  for (auto& l : loops_) {
    l->guard.reset();
    l->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Shutting a loop's services down destroys its pending operations and with
  // them the coroutines that still wait (their destructors release what they
  // hold, also on other loops); only then is any loop destroyed.
  for (auto& l : loops_) l->shutdown();
  loops_.clear();
  group_->loops.clear();
}

asio::any_io_executor next_loop(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopMark>(ctx)) {
    return static_cast<asio::io_context&>(ctx).get_executor();
  }
  const std::shared_ptr<Runtime::Group>& g = asio::use_service<LoopMark>(ctx).group;
  if (!g || g->loops.empty()) return static_cast<asio::io_context&>(ctx).get_executor();
  return g->loops[g->next.fetch_add(1, std::memory_order_relaxed) % g->loops.size()]->get_executor();
}

asio::awaitable<void> run_on_each_loop(std::function<void()> fn) {
  auto& ctx = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  std::vector<asio::io_context*> loops{&static_cast<asio::io_context&>(ctx)};
  if (asio::has_service<LoopMark>(ctx))
    if (const std::shared_ptr<Runtime::Group>& g = asio::use_service<LoopMark>(ctx).group; g && !g->loops.empty())
      loops = g->loops;
  auto run = [&fn]() -> asio::awaitable<void> {
    fn();
    co_return;
  };
  for (asio::io_context* io : loops) co_await asio::co_spawn(*io, run, asio::use_awaitable);
}

}  // namespace kestrove
