// The files of a binkp session through the caller's FileWork: each step that
// may wait on the disk (an open, a write, the flush and rename of a received
// file, a read of a file being sent, the outbound's flow files) runs there.
// A program with event loops passes its blocking pool, so a transfer never
// stalls the other connections of its loop; without one the steps run where
// the session runs (a command-line poll).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ftn {

using FileWork = std::function<boost::asio::awaitable<void>(std::function<void()>)>;

// A check a program may tie to its own rule for blocking work: it is called
// at the start of every step of file work with what the step does, and
// throws (an FtnError of kind Io) when the thread it runs on must not block.
using OffLoopCheck = std::function<void(std::string_view)>;
// Replaces the check; an empty function turns it off.
void ftn_set_off_loop_check(OffLoopCheck check);
void ftn_check_off_loop(std::string_view what);

// Runs `job` through the work (or here, without one), after the check.
// Whatever the job throws is thrown here.
boost::asio::awaitable<void> run_file_work(const FileWork& work, std::string_view what, std::function<void()> job);

namespace detail {
template <class R>
boost::asio::awaitable<R> take_result(boost::asio::awaitable<void> step, std::shared_ptr<std::optional<R>> out) {
  co_await std::move(step);
  co_return std::move(**out);
}
}  // namespace detail

// The same with a result. F is copied into the job, so whatever it captures
// lives until the job ends, also when the session is torn down meanwhile.
// (Not a coroutine itself: the job is made here, before anything waits.)
template <class F>
auto file_work(const FileWork& work, std::string_view what, F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    return run_file_work(work, what, std::function<void()>(std::move(f)));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> job = [out, f = std::move(f)]() mutable { out->emplace(f()); };
    return detail::take_result<R>(run_file_work(work, what, std::move(job)), std::move(out));
  }
}

}  // namespace ftn
