// The starter-values note: which of the board's own details are still as
// `kestrove init` wrote them, named in one sentence.
#include <gtest/gtest.h>

#include "base/assets.hpp"
#include "rules/settings/start_notes.hpp"

namespace kestrove {
namespace {

TEST(StarterValuesNote, NamesEachDetailStillAsInitWroteIt) {
  const AssetFile* file = find_asset("kestrove.toml");
  ASSERT_NE(file, nullptr);
  const Bbs starter = parse_main_toml(file->bytes).bbs;
  ASSERT_EQ(starter.hostname, "bbs.example.net");

  struct Case {
    const char* what;
    std::string name, sysop, hostname;
    std::optional<std::string> note;
  };
  const std::string lead = "Set [bbs] ";
  const Case cases[] = {
      {"all three", starter.name, starter.sysop, starter.hostname,
       lead + "name, sysop and hostname in kestrove.toml: they still hold the starter values that kestrove init "
              "wrote."},
      {"name set", "Harbour Lights", starter.sysop, starter.hostname,
       lead + "sysop and hostname in kestrove.toml: they still hold the starter values that kestrove init wrote."},
      {"only the hostname left", "Harbour Lights", "Meg", starter.hostname,
       lead + "hostname in kestrove.toml: it still holds the starter value that kestrove init wrote."},
      {"only the name left", starter.name, "Meg", "bbs.harbour.test",
       lead + "name in kestrove.toml: it still holds the starter value that kestrove init wrote."},
      {"all set", "Harbour Lights", "Meg", "bbs.harbour.test", std::nullopt},
      {"name and hostname set: the sysop may be called Sysop", "Harbour Lights", starter.sysop,
       "bbs.harbour.test", std::nullopt},
      // A kestrove.toml without these keys has the built-in defaults, which
      // are no starter values of init's.
      {"the built-in defaults", Bbs{}.name, Bbs{}.sysop, Bbs{}.hostname, std::nullopt},
  };
  for (const Case& c : cases) {
    Bbs bbs;
    bbs.name = c.name;
    bbs.sysop = c.sysop;
    bbs.hostname = c.hostname;
    EXPECT_EQ(starter_values_note(bbs), c.note) << c.what;
  }
}

}  // namespace
}  // namespace kestrove
