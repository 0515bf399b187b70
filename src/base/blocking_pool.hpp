// The blocking pool's threads as the runtime and the tests see them
// (run_blocking itself is in blocking.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kestrove::detail {

// Makes the io_contexts (a runtime's loops) share the first one's pool, so
// that its threads, its idle limit and its memory trims are the process's.
// Called before any of them has a job.
void share_blocking_pool(const std::vector<boost::asio::io_context*>& contexts);

// For tests: how long a pool thread waits idle before it ends, and what then
// gives the free memory back (malloc_trim).
void set_blocking_pool_idle(boost::asio::io_context& io, std::chrono::milliseconds keep_alive,
                            std::function<void()> trim);
// The pool's threads now, busy or idle.
size_t blocking_pool_threads(boost::asio::io_context& io);
// Waits until every thread of the pool has ended (true), or `limit` passed.
bool blocking_pool_wait_empty(boost::asio::io_context& io, std::chrono::milliseconds limit);

}  // namespace kestrove::detail
