// The one asynchronous runtime of the process: an io_context run by a pool of
// worker threads (the machine's core count), with a blocking pool beside it
// (blocking.hpp). Dropping it (or shutdown) stops the workers and destroys
// every coroutine still pending, so their resources are released.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kestrove {

// True on a thread that runs one of a runtime's loops: nothing there may
// block (a database guard, a file read), or every caller on the loop waits.
bool on_loop_thread() noexcept;

class Runtime {
 public:
  // threads 0: the hardware's core count (at least 1). Fails with the
  // system's error when a worker cannot be started.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return *io_; }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Runs the task on the runtime and blocks the calling thread until it
  // ends; its exception is rethrown here.
  void block_on(boost::asio::awaitable<void> task);
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    block_on(capture(std::move(task), out));
    return std::move(*out);
  }

  // Stops the workers and destroys what is still pending. Idempotent.
  void shutdown();

 private:
  template <class T>
  static boost::asio::awaitable<void> capture(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  struct Work;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> workers_;
};

}  // namespace kestrove
