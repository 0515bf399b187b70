#include "base/scope_exit.hpp"

#include <spdlog/spdlog.h>

namespace kestrove {

void log_cleanup_failure(std::string_view what) noexcept {
  try {
    spdlog::error("cleanup after a scope failed, and its failure was dropped: {}", what);
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

}  // namespace kestrove
