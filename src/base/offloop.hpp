// The check that keeps blocking work off the loop threads. A loop thread
// serves every connection on its loop, so a database guard or a file read
// taken there makes all of them wait. With the checks on (set_loop_checks,
// or KESTROVE_LOOP_CHECKS=1 in the environment; the test suite runs so),
// check_off_loop fails on a loop thread with an Error that names the call
// and says where it belongs; KESTROVE_LOOP_CHECKS=abort ends the process
// there instead, for hunting such calls through a whole run. Off, it costs
// one relaxed load.
#pragma once

#include <string_view>

namespace kestrove {

void set_loop_checks(bool on) noexcept;
bool loop_checks() noexcept;

// Fails when the checks are on and this thread runs a loop (on_loop_thread);
// `what` names the blocking call ("taking the database's write lock").
void check_off_loop(std::string_view what);

namespace detail {
// Called by the runtime on each loop thread as it starts.
void mark_loop_thread() noexcept;
}  // namespace detail

}  // namespace kestrove
