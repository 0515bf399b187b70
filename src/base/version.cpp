/*
 * Builds the version texts from constants fixed at compile time. build_info() holds them in one
 * table, which build_text() and version_build_lines() read, while product_line() takes the version
 * macro directly. The processor name is picked by the preprocessor, so nothing is asked of the
 * running machine.
 */
#include "base/version.hpp"

#include "build_info.hpp"

namespace kestrove {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv)
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr std::string_view kNotice = "(c) The Kestrove developers";

}  // namespace

const BuildInfo& build_info() {
  // Filled once, at the first call. The values follow the order of BuildInfo's members, and as
  // these are all string_views, a swapped pair would still compile.
  static const BuildInfo info{KESTROVE_VERSION,    KESTROVE_REVISION, KESTROVE_TREE_STATE,
                              KESTROVE_BUILD_TIME, KESTROVE_COMPILER, "linux",
                              kArch,               KESTROVE_TARGET};
  return info;
}

std::string_view platform_name() { return "Linux"; }
std::string_view platform_arch() { return kArch; }

std::string product_line() {
  // The version joins the literal before it at compile time, so the macro must be a string
  // literal.
  return "Kestrove BBS for " + std::string(platform_name()) + "  Version " KESTROVE_VERSION;
}

std::string version_banner() { return product_line() + "  " + std::string(kNotice); }

std::string build_text() {
  const auto& b = build_info();
  return std::string(b.version) + " build " + std::string(b.revision) + ", " +
         std::string(b.build_time);
}

std::string version_build_lines(std::string_view uptime) {
  const auto& b = build_info();
  std::string out;
  // Each label is padded to eleven characters so that the values line up.
  out += "\001yBuild:     \001h" + std::string(b.revision) + " (" + std::string(b.tree_state) + ")\001n\r\n";
  out += "\001yBuilt:     \001h" + std::string(b.build_time) + "\001n\001y with \001h" + std::string(b.compiler) +
         "\001n\r\n";
  out += "\001ySystem:    \001h" + std::string(b.os) + " " + std::string(b.arch) + " (" + std::string(b.target) +
         ")\001n\r\n";
  out += "\001yUp:        \001h" + std::string(uptime) + "\001n\r\n";
  out += "\r\n";
  return out;
}

}  // namespace kestrove
