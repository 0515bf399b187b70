// The blocking pool's threads as the runtime and the tests see them
// (run_blocking itself is in blocking.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

namespace kestrove {

// Gives back, when the blocking pool has gone quiet (its first thread to
// end after work, idle for the keep-alive time), what `give_back` holds
// only for speed after a busy spell: idle database connections, pages kept
// past their use. It runs on a pool thread before the heap's free memory
// goes back to the system, for as long as the handle lives (dropping it
// waits for a run in progress). A hook must not add or drop hooks.
[[nodiscard]] std::shared_ptr<void> on_pool_quiet(std::function<void()> give_back);
// Runs the hooks now (the default trim does, first; tests call it).
void run_pool_quiet_hooks();

}  // namespace kestrove
