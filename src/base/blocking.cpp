#include "base/blocking.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/blocking_pool.hpp"
#include "base/blocking_wait.hpp"
#include "base/job_gate.hpp"
#include "base/log.hpp"
#include "base/waits.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// The threads. A job always finds a thread: when every thread is busy or
// already claimed a new one starts (up to a high cap); a thread idle for the
// keep-alive time ends.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
  static constexpr size_t kMaxThreads = 512;

  std::chrono::milliseconds keep_alive = 10s;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  // Jobs taken so far, and how many had been taken at the last trim: a quiet
  // spell after work gives memory back once, however many threads end in it.
  uint64_t submitted = 0;
  uint64_t trimmed_at = 0;
  // Gives the free memory of every arena back to the system (a test counts).
  std::function<void()> trim = [] {
    run_pool_quiet_hooks();
    malloc_trim(0);
  };

  void submit(std::function<void()> job) {
    static WaitStat& depth = wait_stat("pool.depth");
    static WaitStat& waited = wait_stat("pool.queue");
    std::function<void()> timed = [job = std::move(job), queued = std::chrono::steady_clock::now()] {
      waited.record_since(queued);
      job();
    };
    std::unique_lock lk(mutex);
    queue.push_back(std::move(timed));
    depth.record(queue.size() > idle ? queue.size() - idle : 0);
    ++submitted;
    if (queue.size() <= idle) {
      // Woken after the lock is let go, the thread does not block on it
      // straight away.
      lk.unlock();
      wake.notify_one();
      return;
    }
    if (threads >= kMaxThreads) return;
    ++threads;
    lk.unlock();
    try {
      std::thread([self = shared_from_this()] {
        ::pthread_setname_np(::pthread_self(), "kestrove-block");
        self->work();
      }).detach();
    } catch (const std::system_error& e) {
      // The job stays queued for the next thread that comes free.
      lk.lock();
      --threads;
      spdlog::warn("blocking pool: cannot start a thread: {}", e.code().message());
    }
  }

  void work() {
    std::unique_lock lk(mutex);
    for (;;) {
      if (!queue.empty()) {
        auto job = std::move(queue.front());
        queue.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      bool got = wake.wait_for(lk, keep_alive, [&] { return !queue.empty() || stopping; });
      --idle;
      if (!got) {
        // Idle for the keep-alive time: the load that needed this thread is
        // over, so the memory the threads' arenas keep free goes back to the
        // system (after a burst of web pages RSS stayed at its peak). One
        // trim covers every arena: the first thread to end after work does
        // it, the others of the same quiet spell end without (hundreds of
        // trims at once after a burst of callers were a storm of TLB
        // shoot-downs).
        const bool trims = trimmed_at != submitted;
        trimmed_at = submitted;
        std::function<void()> give_back = trims ? trim : nullptr;
        lk.unlock();
        if (give_back) give_back();
        lk.lock();
        if (--threads == 0) all_gone.notify_all();
        return;
      }
    }
    if (--threads == 0) all_gone.notify_all();
  }

  // Ends the idle threads and waits a little for busy ones; a job that is
  // still running after that is left to finish on its own.
  void stop() {
    std::unique_lock lk(mutex);
    // Shared by a runtime's loops, the pool is stopped by the first of them
    // to go; the others do not wait again.
    if (stopping) return;
    stopping = true;
    wake.notify_all();
    if (!all_gone.wait_for(lk, 3s, [&] { return threads == 0; }))
      spdlog::warn("blocking work still running at shutdown: {} thread(s)", threads);
  }
};

// The coroutines waiting for their jobs, by ticket. A job's end resumes its
// coroutine under this lock, so it cannot race with a shutdown.
struct Waiters {
  std::mutex mutex;
  bool stopped = false;
  uint64_t next = 0;
  std::map<uint64_t, std::function<void()>> resume;
};

// One pool per io_context, made on first use and shut down with it.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, std::make_shared<PoolCore>()) {}
  // A pool whose threads are another io_context's too.
  BlockingPool(asio::execution_context& ctx, std::shared_ptr<PoolCore> shared)
      : service(ctx), core(std::move(shared)), waiters(std::make_shared<Waiters>()) {}

  std::shared_ptr<PoolCore> core;
  std::shared_ptr<Waiters> waiters;

 private:
  // The io_context is going away: its coroutines waiting here are destroyed
  // (as Asio destroys every other pending operation), then the threads end.
  void shutdown() override {
    std::map<uint64_t, std::function<void()>> dropped;
    {
      std::lock_guard lk(waiters->mutex);
      waiters->stopped = true;
      dropped.swap(waiters->resume);
    }
    dropped.clear();
    core->stop();
  }
};

asio::execution_context::id BlockingPool::id;

}  // namespace

namespace detail {

namespace {
std::atomic<int64_t> g_jobs_in_flight{0};
// Set while this thread runs a counted job.
thread_local bool t_counted_job = false;
}  // namespace

int64_t blocking_jobs_in_flight() { return g_jobs_in_flight.load(); }

void share_blocking_pool(const std::vector<asio::io_context*>& contexts) {
  if (contexts.empty()) return;
  auto core = asio::use_service<BlockingPool>(*contexts.front()).core;
  for (size_t i = 1; i < contexts.size(); ++i) asio::make_service<BlockingPool>(*contexts[i], core);
}

void set_blocking_pool_idle(asio::io_context& io, std::chrono::milliseconds keep_alive,
                            std::function<void()> trim) {
  auto core = asio::use_service<BlockingPool>(io).core;
  std::lock_guard lk(core->mutex);
  core->keep_alive = keep_alive;
  core->trim = std::move(trim);
}

size_t blocking_pool_threads(asio::io_context& io) {
  auto core = asio::use_service<BlockingPool>(io).core;
  std::lock_guard lk(core->mutex);
  return core->threads;
}

bool blocking_pool_wait_empty(asio::io_context& io, std::chrono::milliseconds limit) {
  auto core = asio::use_service<BlockingPool>(io).core;
  std::unique_lock lk(core->mutex);
  return core->all_gone.wait_for(lk, limit, [&] { return core->threads == 0; });
}

WaitingOnSession::WaitingOnSession() : counted_(t_counted_job) {
  if (counted_) g_jobs_in_flight.fetch_sub(1);
}

WaitingOnSession::~WaitingOnSession() {
  if (counted_) g_jobs_in_flight.fetch_add(1);
}

asio::awaitable<void> run_blocking_job(std::function<void()> job, JobQueue queue) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  auto waiters = pool.waiters;
  auto core = pool.core;
  // A coroutine of a gated face waits for one of its face's slots first.
  std::shared_ptr<JobGate> gate = queue ? nullptr : gate_of(ex);
  static WaitStat& resumed = wait_stat("pool.resume");
  static WaitStat& gated_wait = wait_stat("gate.wait");
  // When the job ended, for the time its coroutine then waited for its loop.
  auto ended = std::make_shared<std::atomic<int64_t>>(0);
  auto start = [&](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    uint64_t ticket;
    {
      std::lock_guard lk(waiters->mutex);
      ticket = ++waiters->next;
      waiters->resume.emplace(ticket, [h] {
        auto hex = asio::get_associated_executor(*h);
        asio::post(hex, std::move(*h));
      });
    }
    g_jobs_in_flight.fetch_add(1);
    std::function<void()> run = [job = std::move(job), waiters, ticket, ended] {
      struct Done {
        Done() { t_counted_job = true; }
        ~Done() {
          t_counted_job = false;
          g_jobs_in_flight.fetch_sub(1);
        }
      } done;
      job();
      ended->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      std::lock_guard lk(waiters->mutex);
      auto it = waiters->resume.find(ticket);
      if (it == waiters->resume.end()) return;  // the runtime has gone
      auto resume = std::move(it->second);
      waiters->resume.erase(it);
      resume();
    };
    if (queue) {
      queue(std::move(run));
    } else if (gate) {
      // The gate's waiting line must not keep the gate alive (the line
      // holds these jobs): the executors of the waiting coroutines do. The
      // pointer is to the gate itself, not to the handle the executor had
      // (a connection's own, gone as soon as its coroutine has ended, which
      // may be before this job gets to give its slot back).
      std::weak_ptr<JobGate> to_gate = gate->weak_from_this();
      if (to_gate.expired()) to_gate = gate;
      std::function<void()> gated = [run = std::move(run), weak = std::move(to_gate),
                                     entered = std::chrono::steady_clock::now()] {
        gated_wait.record_since(entered);
        run();
        if (auto g = weak.lock()) g->leave();
      };
      gate->enter([core, gated = std::move(gated)]() mutable { core->submit(std::move(gated)); });
    } else {
      core->submit(std::move(run));
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  resumed.record_since(std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(ended->load(std::memory_order_relaxed))));
}

}  // namespace detail

}  // namespace kestrove

namespace kestrove {

std::function<boost::asio::awaitable<void>(std::function<void()>)> blocking_runner() {
  return [](std::function<void()> job) -> boost::asio::awaitable<void> { co_await run_blocking(std::move(job)); };
}

namespace {
// The hooks run under this lock, so dropping one waits for a run that
// may be using it.
struct QuietHooks {
  std::mutex mutex;
  std::list<std::function<void()>> hooks;
};
QuietHooks& quiet_hooks() {
  static auto* hooks = new QuietHooks;  // outlives every Db a static may hold
  return *hooks;
}
}  // namespace

std::shared_ptr<void> on_pool_quiet(std::function<void()> give_back) {
  QuietHooks& q = quiet_hooks();
  std::lock_guard lk(q.mutex);
  auto it = q.hooks.insert(q.hooks.end(), std::move(give_back));
  return std::shared_ptr<void>(nullptr, [it](void*) {
    QuietHooks& q = quiet_hooks();
    std::lock_guard lk(q.mutex);
    q.hooks.erase(it);
  });
}

void run_pool_quiet_hooks() {
  QuietHooks& q = quiet_hooks();
  std::lock_guard lk(q.mutex);
  for (const auto& hook : q.hooks) {
    // One hook's failure leaves the others' memory to give back.
    try {
      hook();
    } catch (const std::exception& e) {
      spdlog::warn("giving memory back when quiet: {}", e.what());
    }
  }
}

}  // namespace kestrove
