// Blocking work from a coroutine: `co_await run_blocking(job)` runs the
// callable on the runtime's blocking pool and resumes with its result (or
// rethrows its exception). The pool grows when every thread is busy, so
// blocking work that waits on other blocking work (a script calling a script)
// cannot starve it.
//
//   auto job = [path] { return read_whole_file(path); };
//   std::string text = co_await run_blocking(std::move(job));
//
// Name the job first: g++ 12 destroys a capturing lambda (or any braced
// aggregate) written inside a co_await expression twice.
//
// The job should own what it uses: at shutdown the awaiting coroutine may be
// destroyed while the job is still running.
//
// `co_await run_queued(queue, job)` does the same on threads of another kind
// (a bounded pool): `queue` takes the job and runs it on one of them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrove {

// Hands a job to threads that run it (once, and without throwing).
using JobQueue = std::function<void(std::function<void()>)>;

namespace detail {
// Runs job through `queue` (empty: the blocking pool of the calling
// coroutine's io_context) and resumes the coroutine on its own executor when
// it has returned. job must not throw.
boost::asio::awaitable<void> run_blocking_job(std::function<void()> job, JobQueue queue = {});
// Blocking jobs submitted and not yet finished, in the whole process (the
// test clock waits for them before it jumps ahead).
int64_t blocking_jobs_in_flight();

template <class F>
auto run_blocking_impl(std::shared_ptr<F> work, JobQueue queue = {})
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Outcome {
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  };
  auto out = std::make_shared<Outcome>();
  std::function<void()> job = [out, work] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*work)();
      } else {
        out->value.emplace((*work)());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  };
  co_await run_blocking_job(std::move(job), std::move(queue));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}
}  // namespace detail

template <class F>
auto run_blocking(F&& job) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::run_blocking_impl(std::make_shared<std::decay_t<F>>(std::forward<F>(job)));
}

// A job runner for libraries that take one (the transfer library's file
// work): each job on the blocking pool, as run_blocking.
std::function<boost::asio::awaitable<void>(std::function<void()>)> blocking_runner();

template <class F>
auto run_queued(JobQueue queue, F&& job)
    -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::run_blocking_impl(std::make_shared<std::decay_t<F>>(std::forward<F>(job)),
                                   std::move(queue));
}

}  // namespace kestrove
