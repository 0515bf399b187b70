// One operation raced against a wait (a timer's sleep_for or sleep_until):
// whichever ends first cancels the other, and both have ended when the race
// returns. Boost-heavy: include it only where a race is run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>

namespace kestrove {

namespace race_detail {
struct NoValue {};
}  // namespace race_detail

// What the operation came to. `first` is false when the wait ended first;
// the operation was then cancelled, which usually shows as its `error`,
// though one that completed all the same keeps its value.
template <class T>
struct Raced {
  bool first = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, race_detail::NoValue, T> value{};
};

// Runs `op` against `wait`. What the wait itself throws (its cancellation)
// is dropped.
template <class T>
boost::asio::awaitable<Raced<T>> race_against(boost::asio::awaitable<T> op, boost::asio::awaitable<void> wait) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary in the co_await: g++ 12 mishandles those.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  Raced<T> r;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, wait_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)wait_error;
    r.first = order[0] == 0;
    r.error = op_error;
  } else {
    auto [order, op_error, value, wait_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)wait_error;
    r.first = order[0] == 0;
    r.error = op_error;
    r.value = std::move(value);
  }
  co_return r;
}

}  // namespace kestrove
