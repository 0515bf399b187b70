// The program's version texts, made of constants fixed when it was built.
// What they say about the system is the truth for the machine it was built
// for (Linux and the build's processor).
#pragma once

#include <string>
#include <string_view>

namespace kestrove {

struct BuildInfo {
  std::string_view version;     // "0.3.7"
  std::string_view revision;    // seven hexadecimal digits, or "unknown"
  std::string_view tree_state;  // "as committed" or "with local changes"
  std::string_view build_time;  // "02 Dec 2026 12:43 UTC"
  std::string_view compiler;    // the compiler's own version line
  std::string_view os;          // "linux"
  std::string_view arch;        // "x86_64", "aarch64", ...
  std::string_view target;      // the target triple, "x86_64-linux-gnu"
};
const BuildInfo& build_info();

// The operating system as callers read it ("Linux") and the processor.
std::string_view platform_name();
std::string_view platform_arch();

// "Kestrove BBS for Linux  Version 0.3.7"
std::string product_line();
// The product line, two spaces and the notice.
std::string version_banner();
// "0.3.7 build " + revision + ", " + build time.
std::string build_text();
// The version block of the information menu under its product line, with
// Ctrl-A colours: build, build time and compiler, system, and the server's
// uptime text.
std::string version_build_lines(std::string_view uptime);

}  // namespace kestrove
