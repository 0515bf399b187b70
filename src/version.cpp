#include "version.hpp"

#include <fmt/format.h>

namespace kestrove {

namespace {

// The platform the server was built for, as the texts name it.
constexpr const char* kPlatform =
#if defined(__linux__)
    "Linux";
#elif defined(_WIN32)
    "Windows";
#elif defined(__APPLE__)
    "macOS";
#else
    "Unix";
#endif

}  // namespace

std::string product_line() {
  return fmt::format("Kestrove BBS for {}  Version {}", kPlatform, KESTROVE_VERSION);
}

std::string version_banner() { return product_line() + "  (c) the Kestrove developers"; }

}  // namespace kestrove
