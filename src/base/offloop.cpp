#include "base/offloop.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kestrove {

namespace {

enum Mode : int { Off, Fail, Abort };

int mode_from_environment() {
  const char* v = std::getenv("KESTROVE_LOOP_CHECKS");
  if (!v || !*v || std::string_view(v) == "0") return Off;
  return std::string_view(v) == "abort" ? Abort : Fail;
}

std::atomic<int> g_mode{mode_from_environment()};

}  // namespace

void set_loop_checks(bool on) noexcept { g_mode.store(on ? Fail : Off, std::memory_order_relaxed); }

bool loop_checks() noexcept { return g_mode.load(std::memory_order_relaxed) != Off; }

void check_off_loop(std::string_view what) {
  const int mode = g_mode.load(std::memory_order_relaxed);
  if (mode == Off || !on_loop_thread()) return;
  const std::string text = std::string(what) +
                           " on a loop thread: it blocks every connection of the loop; "
                           "await it with db_call or run_blocking";
  // Logged as well as thrown: a caller may catch the error and show a
  // polite line, and the log still says what went wrong.
  spdlog::error("{}", text);
  if (mode == Abort) std::abort();
  throw Error(text);
}

}  // namespace kestrove
