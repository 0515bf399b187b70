// Database work from a coroutine. `co_await db_call(job)` runs the job on the
// blocking pool (base/blocking.hpp) and resumes with its result, or rethrows
// its exception, so a network thread never waits on SQLite: not on the write
// lock while an import holds it, not on a busy file, not on a slow query.
//
//   auto job = [db = s.db, id] { return user_by_id(db, id); };
//   std::optional<User> u = co_await db_call(std::move(job));
//
// or, for one query function, its name and arguments (copied into the job;
// a string_view or a C string becomes an owned std::string):
//
//   std::optional<User> u = co_await db_call(user_by_id, s.db, id);
//
// Name the job first, as for run_blocking: g++ 12 destroys a capturing
// lambda written inside a co_await expression twice. Capture by value (a Db
// is a shared handle, cheap to copy): at shutdown the coroutine may be
// destroyed while its job still runs.
//
// db_call_urgent is the same for work a caller waits on at a log-on: its
// statements go ahead of bulk work for a read connection and the write lock
// (base/urgent.hpp).
//
// Included only by the files that await database work, to keep Asio out of
// db/handle.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/blocking.hpp"
#include "base/urgent.hpp"
#include "db/handle.hpp"
#include "db/log.hpp"

namespace kestrove {

template <class F>
auto db_call(F&& job) {
  return run_blocking(std::forward<F>(job));
}

namespace detail {
template <class T>
struct DbArg {
  using type = T;
};
template <>
struct DbArg<std::string_view> {
  using type = std::string;
};
template <>
struct DbArg<const char*> {
  using type = std::string;
};
template <class T>
using db_arg_t = typename DbArg<std::decay_t<T>>::type;
}  // namespace detail

template <class R, class... P, class... A>
auto db_call(R (*fn)(P...), A&&... args) {
  auto job = [fn, ... a = detail::db_arg_t<A>(std::forward<A>(args))] { return fn(a...); };
  return run_blocking(std::move(job));
}

template <class F>
auto db_call_urgent(F&& job) {
  auto marked = [job = std::forward<F>(job)]() mutable {
    UrgentScope urgent;
    return job();
  };
  return run_blocking(std::move(marked));
}

template <class R, class... P, class... A>
auto db_call_urgent(R (*fn)(P...), A&&... args) {
  auto job = [fn, ... a = detail::db_arg_t<A>(std::forward<A>(args))] {
    UrgentScope urgent;
    return fn(a...);
  };
  return run_blocking(std::move(job));
}

// db_log from a coroutine (best effort, like db_log itself).
inline boost::asio::awaitable<void> db_log_async(Db db, int64_t node, std::string text) {
  auto job = [db = std::move(db), node, text = std::move(text)] { db_log(db, node, text); };
  co_await run_blocking(std::move(job));
}

}  // namespace kestrove
