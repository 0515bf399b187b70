// The systemd unit that `service install` writes and the package installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.hpp"
#include "server/service.hpp"
#include "server/service_unit.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;

// Checks the unit text as plain strings, and the choice of user against a real folder. The two
// quoting functions are tried alone first. The later tests build whole units with
// service_unit_text and look for exact lines through has_line, which splits the text with
// lines_of, so a directive passes only when its entire line matches, quotes included. The last
// test makes a temporary folder and, when run as root, changes its owner.
TEST(ServiceUnit, ArgumentsAndPathsAreQuotedForSystemd) {
  // {text, as an ExecStart argument, as a ReadWritePaths entry}: both expand
  // % specifiers, only ExecStart expands environment variables.
  const std::vector<std::array<std::string, 3>> cases = {
      {"/srv/bbs", "\"/srv/bbs\"", "\"/srv/bbs\""},
      {"/srv/my bbs", "\"/srv/my bbs\"", "\"/srv/my bbs\""},
      {"/srv/100%", "\"/srv/100%%\"", "\"/srv/100%%\""},
      {"/srv/$HOME", "\"/srv/$$HOME\"", "\"/srv/$HOME\""},
      {"/srv/\"q\"", "\"/srv/\\\"q\\\"\"", "\"/srv/\\\"q\\\"\""},
      {"C:\\bbs", "\"C:\\\\bbs\"", "\"C:\\\\bbs\""},
  };
  for (const auto& [arg, exec, path] : cases) {
    EXPECT_EQ(systemd_quote(arg), exec) << arg;
    EXPECT_EQ(systemd_path_quote(arg), path) << arg;
  }
}

// Cuts the text at each line feed and leaves the feed out. A last line without one still counts:
// "a\nb" gives "a" and "b", while "a\n" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Without another line feed, end is npos, and npos - at is at least the length that remains,
    // so substr stops at the end of the text.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Compares whole lines, so "User=bbs" is not found in a unit that says "User=bbs2".
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

TEST(ServiceUnit, RunsServiceRunOnTheFolderHardened) {
  // The space in the folder shows that the quotes reach both ExecStart and ReadWritePaths.
  const std::string unit = service_unit_text("/usr/bin/kestrove", "/srv/my bbs", "bbs");
  for (const char* line :
       {"ExecStart=\"/usr/bin/kestrove\" \"service-run\" \"-d\" \"/srv/my bbs\"", "User=bbs",
        "Description=KestroveBBS", "Restart=on-failure", "Environment=NO_COLOR=1", "WantedBy=multi-user.target",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "ReadWritePaths=\"/srv/my bbs\"", "ProtectHome=yes",
        "PrivateTmp=yes", "UMask=0027", "ProtectProc=invisible", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
        "SystemCallArchitectures=native", "SystemCallFilter=@system-service", "SystemCallErrorNumber=EPERM"})
    EXPECT_TRUE(has_line(unit, line)) << line << "\n" << unit;
  // Root's own folder: no User= line, the same hardening.
  const std::string as_root = service_unit_text("/usr/bin/kestrove", "/srv/bbs");
  for (const auto& l : lines_of(as_root)) EXPECT_FALSE(l.starts_with("User=")) << as_root;
  EXPECT_TRUE(has_line(as_root, "ProtectSystem=strict")) << as_root;
}

TEST(ServiceUnit, HomeFoldersAreReadOnlyWhenTheBoardOrProgramLivesInOne) {
  // {program, folder, ProtectHome=}
  const std::vector<std::array<std::string, 3>> cases = {
      {"/usr/bin/kestrove", "/var/lib/kestrove", "yes"},
      {"/usr/bin/kestrove", "/home/sysop/bbs", "read-only"},
      {"/home/sysop/kestrove/build/src/kestrove", "/srv/bbs", "read-only"},
      {"/usr/bin/kestrove", "/root/bbs", "read-only"},
      {"/usr/bin/kestrove", "/homestead/bbs", "yes"},
  };
  // "/homestead" begins with the same letters as "/home", so a match on the bare prefix would give
  // "read-only" where "yes" is expected.
  for (const auto& [exe, folder, protect] : cases)
    EXPECT_TRUE(has_line(service_unit_text(exe, folder, "bbs"), "ProtectHome=" + protect)) << exe << " " << folder;
}

TEST(ServiceUnit, RunsAsTheFoldersOwner) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kestrove-unit-owner-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Only root may give a folder away, so other users can check no more than that their own folder
  // yields some name.
  if (::geteuid() == 0) {
    EXPECT_EQ(service_unit_user(dir), "");
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // Relies on the system naming user 65534 "nobody".
    EXPECT_EQ(service_unit_user(dir), "nobody");
    // An owner the system has no name for goes in by number.
    ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
    EXPECT_EQ(service_unit_user(dir), "54321");
  } else {
    EXPECT_NE(service_unit_user(dir), "");
  }
  // A folder that does not exist has no owner to read, which is an Error and not an empty name;
  // the empty name already stands for root.
  EXPECT_THROW(service_unit_user(dir / "missing"), Error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrove
