// The one asynchronous runtime of the process: one single-threaded event loop
// per core (an io_context each, run by a thread of its own), with a blocking
// pool beside them that they share (blocking.hpp). A connection lives on one
// loop from accept to hang-up: its reads, writes, timers and coroutines never
// cross threads, so nothing on its path needs a strand or wakes another
// thread. Work leaves the loop only for the blocking pool and the database
// (run_blocking, db_call) and comes back to the same loop. Dropping the
// runtime (or shutdown) stops the loops and destroys every coroutine still
// pending, so their resources are released.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kestrove {

// The cores this process may run on: its CPU affinity (taskset, a
// container's cpuset), not every core the machine has online. At least 1.
unsigned usable_cores() noexcept;

// True on a thread that runs one of a runtime's loops: nothing there may
// block (a database guard, a file read), or every caller on the loop waits.
bool on_loop_thread() noexcept;

class Runtime {
 public:
  // loops 0: one per usable core (usable_cores). Fails with the
  // system's error when a loop's thread cannot be started.
  explicit Runtime(unsigned loops = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: where block_on runs its task (the server's own tasks and
  // listeners live there).
  boost::asio::io_context& io() noexcept;
  boost::asio::io_context& loop(unsigned i) noexcept;
  unsigned worker_count() const noexcept { return static_cast<unsigned>(loops_.size()); }

  // Runs the task on the first loop and blocks the calling thread (which
  // must not be one of the loops) until it ends; its exception is rethrown
  // here.
  void block_on(boost::asio::awaitable<void> task);
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    block_on(capture(std::move(task), out));
    return std::move(*out);
  }

  // Stops the loops and destroys what is still pending. Idempotent.
  void shutdown();

  struct Loop;
  struct Group;

 private:
  template <class T>
  static boost::asio::awaitable<void> capture(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  std::shared_ptr<Group> group_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

// The loop a new connection is to live on: the runtime's loops take the new
// connections of all listeners in turn. `ex` is the listener's executor;
// outside a runtime (a test's own io_context) the answer is its own
// io_context.
boost::asio::any_io_executor next_loop(const boost::asio::any_io_executor& ex);

// Runs `fn` on each loop of the runtime the calling coroutine runs on, one
// loop after the other, and returns when the last has run it (outside a
// runtime: on the coroutine's own io_context). For work that is a loop
// thread's own (its thread-local memory).
boost::asio::awaitable<void> run_on_each_loop(std::function<void()> fn);

}  // namespace kestrove
