#include "base/offloop.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kestrove {

namespace {

enum Mode : int { Unread = -1, Off, Fail, Abort };

int mode_from_environment() {
  const char* v = std::getenv("KESTROVE_LOOP_CHECKS");
  if (!v || !*v || std::string_view(v) == "0") return Off;
  return std::string_view(v) == "abort" ? Abort : Fail;
}

// Constant-initialized and read from the environment at first use: a
// set_loop_checks run from another file's static initializer (the test
// binary does so) then holds, whatever the order of initialization.
std::atomic<int> g_mode{Unread};

thread_local bool t_on_loop = false;

int mode() {
  int m = g_mode.load(std::memory_order_relaxed);
  if (m != Unread) return m;
  const int from_env = mode_from_environment();
  if (g_mode.compare_exchange_strong(m, from_env, std::memory_order_relaxed)) return from_env;
  return m;
}

}  // namespace

// Here rather than in the runtime, so the small libraries that take the
// checks (the fuzz targets' text helpers) need no event loop.
bool on_loop_thread() noexcept { return t_on_loop; }

void detail::mark_loop_thread() noexcept { t_on_loop = true; }

void set_loop_checks(bool on) noexcept { g_mode.store(on ? Fail : Off, std::memory_order_relaxed); }

bool loop_checks() noexcept { return mode() != Off; }

void check_off_loop(std::string_view what) {
  const int m = mode();
  if (m == Off || !on_loop_thread()) return;
  const std::string text = std::string(what) +
                           " on a loop thread: it blocks every connection of the loop; "
                           "await it with db_call or run_blocking";
  // Logged as well as thrown: a caller may catch the error and show a
  // polite line, and the log still says what went wrong.
  spdlog::error("{}", text);
  if (m == Abort) std::abort();
  throw Error(text);
}

}  // namespace kestrove
