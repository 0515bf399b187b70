// The systemd unit that `service install` writes.
#include <gtest/gtest.h>

#include "server/service.hpp"

namespace kestrove {
namespace {

TEST(ServiceUnit, ExecStartArgumentsAreQuotedForSystemd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/bbs", "\"/srv/bbs\""},
      {"/srv/my bbs", "\"/srv/my bbs\""},
      {"/srv/100%", "\"/srv/100%%\""},        // a unit specifier otherwise
      {"/srv/$HOME", "\"/srv/$$HOME\""},      // an environment variable otherwise
      {"/srv/\"q\"", "\"/srv/\\\"q\\\"\""},
      {"C:\\bbs", "\"C:\\\\bbs\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(systemd_quote(arg), quoted) << arg;
}

TEST(ServiceUnit, RunsServiceRunOnTheFolder) {
  std::string unit = service_unit_text("/usr/bin/kestrove", "/srv/bbs");
  EXPECT_NE(unit.find("\nExecStart=\"/usr/bin/kestrove\" \"service-run\" \"-d\" \"/srv/bbs\"\n"), std::string::npos)
      << unit;
  for (const char* line : {"Description=KestroveBBS\n", "Restart=on-failure\n", "Environment=NO_COLOR=1\n",
                           "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrove
