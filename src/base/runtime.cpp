#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

namespace kestrove {

namespace asio = boost::asio;

namespace {
thread_local bool t_on_loop = false;
}  // namespace

bool on_loop_thread() noexcept { return t_on_loop; }

struct Runtime::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

Runtime::Runtime(unsigned threads) : io_(std::make_unique<asio::io_context>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_ = std::make_unique<Work>(Work{asio::make_work_guard(*io_)});
  try {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] {
      t_on_loop = true;
      io_->run();
    });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::block_on(asio::awaitable<void> task) {
  // A task destroyed unfinished (a shutdown from elsewhere) breaks the
  // promise, which ends the wait with a future_error.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(asio::make_strand(*io_), std::move(task), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  fut.get();
}

void Runtime::shutdown() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Destroying the io_context destroys the pending operations and with them
  // the coroutines that still wait (their destructors release what they hold).
  io_.reset();
}

}  // namespace kestrove
