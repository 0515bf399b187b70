#include "ftn/clock.hpp"

#include <memory>
#include <mutex>

namespace ftn {
namespace {

std::mutex g_clock_mutex;
std::shared_ptr<const FtnClock> g_clock;

}  // namespace

void ftn_set_clock(FtnClock clock) {
  std::lock_guard lock(g_clock_mutex);
  if (clock) {
    g_clock = std::make_shared<const FtnClock>(std::move(clock));
  } else {
    g_clock.reset();
  }
}

std::chrono::system_clock::time_point ftn_now() {
  std::shared_ptr<const FtnClock> c;
  {
    std::lock_guard lock(g_clock_mutex);
    c = g_clock;
  }
  if (c) return (*c)();
  return std::chrono::system_clock::now();
}

std::int64_t ftn_now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(ftn_now().time_since_epoch()).count();
}

}  // namespace ftn
