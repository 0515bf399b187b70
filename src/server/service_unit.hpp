// The text of the systemd unit kestrovebbs.service: what `service install`
// writes and what the Debian package installs, from this one function.
// Plain text work only, so the build can run it in a small program of its
// own (src/server/unit/print_unit.cpp) for the package.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrove {

inline constexpr std::string_view kServiceUnitName = "kestrovebbs.service";

// One argument of an ExecStart line, quoted so systemd reads it back as is.
std::string systemd_quote(std::string_view arg);
// One path of a path list (ReadWritePaths=), quoted so systemd reads it back
// as is: such lists expand % specifiers but no environment variables.
std::string systemd_path_quote(std::string_view path);

// The unit that runs `exe service-run -d folder` as `user` (empty: as root),
// with the capability to bind ports below 1024 and nothing else of root's,
// and every path but the folder read-only.
std::string service_unit_text(const std::filesystem::path& exe, const std::filesystem::path& folder,
                              std::string_view user = {});

}  // namespace kestrove
