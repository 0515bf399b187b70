// The library's process-log targets. Each target is a named logger of the
// logging facility; one the program has not set up itself shares the sinks
// and level of the default logger.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace ftn {

inline constexpr const char* kLogBinkp = "kestrove_ftn::binkp";
inline constexpr const char* kLogBso = "kestrove_ftn::bso";
inline constexpr const char* kLogTosser = "kestrove_ftn::tosser";

std::shared_ptr<spdlog::logger> ftn_logger(const std::string& target);

}  // namespace ftn
