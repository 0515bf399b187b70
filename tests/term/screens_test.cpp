// Screen files: the lookup over the screens, theme and text folders (kinds,
// 40-column variants, letter case, random picks, names that try to leave
// the folders) and the preparing of a file's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "tests/support/db_fixture.hpp"
#include "term/display.hpp"

namespace fs = std::filesystem;

namespace kestrove {
namespace {

// Each test gets its own tree on disk and its own config, since the framework builds a fresh
// fixture for every TEST_F. A test may therefore change the theme or the files without touching
// another.
class ScreenTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::make_temp_dir();
    config.home = root / "bbs";
    // The folder on disk is plain "retro", so the rows that expect themes/retro only pass when the
    // lookup strips the blanks around the setting.
    config.main.bbs.theme = " retro ";
    // The screens folder.
    put("bbs/screens/menu/Main.ANS");
    put("bbs/screens/menu/wide.ans");
    put("bbs/screens/menu/wide.40col.ans");
    put("bbs/screens/menu/narrowonly.40col.msg");
    put("bbs/screens/both.ans");
    put("bbs/screens/both.msg");
    put("bbs/screens/logoff.ans");
    put("bbs/screens/etc/x.msg");
    put("bbs/screens/menu/dirscreen.ans/inside.txt");
    // The same name exists as .asc here and as .msg in the theme. The expected .asc shows that the
    // folder is settled first and the extension only within it.
    put("bbs/screens/shared.asc");
    // The theme's screens folder.
    put("bbs/themes/retro/screens/shared.msg");
    put("bbs/themes/retro/screens/themeonly.pip");
    // The text folder.
    put("bbs/text/textonly.ans");
    put("bbs/text/menu/deep.txt");
    // Outside every screen folder.
    put("bbs/secret.ans");
    // Targets for the names with ".." inside: from screens, menu/../../secret would land on
    // bbs/secret.ans and etc/../../../secret on this file, one level above the BBS folder. Both
    // must come back as not found.
    put("secret.msg");
    // Random picks.
    put("bbs/screens/rnd/main1.ans");
    put("bbs/screens/rnd/MAIN2.msg");
    put("bbs/screens/rnd/main.ans");
    put("bbs/screens/rnd/main3.40col.ans");
    put("bbs/screens/rnd/main.bak");
    put("bbs/screens/rnd/mainx");
    // Writing a file below it makes main4.ans a folder, so a pick that looked at names alone would
    // wrongly accept it.
    put("bbs/screens/rnd/main4.ans/inside.txt");
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed clean-up cannot fail a test that has passed.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void put(const std::string& rel) {
    fs::path p = root / rel;
    // An output stream does not create missing folders, so they come first; folders that already
    // exist are no error.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << rel;
  }

  // The found path relative to the BBS folder, or "" for none.
  std::string find(std::string_view name, uint16_t cols = 80) {
    auto hit = find_screen(config, name, cols);
    // The relative path is worked out from the text alone, and a hit above the BBS folder would
    // show up as "../secret.msg" rather than pass for a miss.
    return hit ? hit->lexically_relative(config.home).string() : "";
  }

  fs::path root;
  Config config;
};

TEST_F(ScreenTree, LookupOrderAndVariants) {
  struct Case {
    const char* what;
    const char* name;
    uint16_t cols;
    const char* found;
  };
  const Case cases[] = {
      {"letter case of the entry is kept", "menu/main", 80, "screens/menu/Main.ANS"},
      {"a 79-column terminal gets the 40-column file", "menu/wide", 79, "screens/menu/wide.40col.ans"},
      {"an 80-column terminal never does", "menu/wide", 80, "screens/menu/wide.ans"},
      {"a narrow terminal falls back to the plain file", "menu/main", 40, "screens/menu/Main.ANS"},
      {"only a 40-column file: not for 80 columns", "menu/narrowonly", 80, ""},
      {"only a 40-column file: for 40 columns", "menu/narrowonly", 40, "screens/menu/narrowonly.40col.msg"},
      {"msg comes before ans", "both", 80, "screens/both.msg"},
      {"the file-name retry in the screens folder", "menu/logoff", 80, "screens/logoff.ans"},
      {"the screens folder comes before the theme's", "shared", 80, "screens/shared.asc"},
      {"the theme's folder", "themeonly", 80, "themes/retro/screens/themeonly.pip"},
      {"the theme's folder with the file-name retry", "menu/themeonly", 80,
       "themes/retro/screens/themeonly.pip"},
      {"the text folder by its full name", "menu/deep", 80, "text/menu/deep.txt"},
      {"the text folder has no file-name retry", "menu/textonly", 80, ""},
      {"the text folder by name", "textonly", 80, "text/textonly.ans"},
      {"a name with its extension is that file", "menu/main.ans", 80, "screens/menu/Main.ANS"},
      {"a folder is no screen", "menu/dirscreen.ans", 80, ""},
      {"leading ../ are dropped", "../../etc/x", 80, "screens/etc/x.msg"},
      {"a leading / is dropped", "/menu/main", 80, "screens/menu/Main.ANS"},
      {"a .. inside the name never leaves the folders", "menu/../../secret", 80, ""},
      {"nor does one that reaches the folder above", "etc/../../../secret", 80, ""},
      {"a missing screen", "nothing/here", 80, ""},
      {"an empty name", "", 80, ""},
      {"a name ending in /", "menu/", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.name, c.cols), c.found) << c.what;

  // Without a caller: the name unchanged, 80 columns, every folder.
  auto plain = [&](std::string_view name) {
    // No column count is passed and the name gets no clean-up or file-name retry, which is why
    // menu/logoff finds nothing here though find() reaches logoff.ans.
    auto hit = find_screen_in_folders(config, name);
    return hit ? hit->lexically_relative(config.home).string() : "";
  };
  EXPECT_EQ(plain("menu/wide"), "screens/menu/wide.ans");
  EXPECT_EQ(plain("menu/logoff"), "");
  EXPECT_EQ(plain("themeonly"), "themes/retro/screens/themeonly.pip");
  // Joining an absolute path to a folder with the path operator / discards the folder, so such a
  // name must be turned away before any join.
  EXPECT_EQ(plain("/etc/passwd"), "");
  EXPECT_EQ(plain("../secret"), "");

  // Without a theme, or with one that has no screens folder, the theme's
  // screens are not seen; the lookup reads the settings afresh each time.
  config.main.bbs.theme = "";
  EXPECT_EQ(find("themeonly"), "");
  config.main.bbs.theme = "amber";
  EXPECT_EQ(find("themeonly"), "");
  config.main.bbs.theme = "../retro";
  EXPECT_EQ(find("themeonly"), "");
}

TEST_F(ScreenTree, RandomPicks) {
  fs::path rnd = config.home / "screens" / "rnd";
  // The star may stand for nothing (main.ans) and case is ignored (MAIN2.msg). Left out are the
  // 40-column variant, an extension that is no screen's, a name without one, and a folder.
  std::map<std::string, bool> expect = {
      {"main1.ans", true},  {"MAIN2.msg", true}, {"main.ans", true}, {"main3.40col.ans", false},
      {"main.bak", false},  {"mainx", false},    {"main4.ans", false},
  };
  for (const auto& [name, ok] : expect) EXPECT_EQ(screen_pattern_matches(rnd / name, "main*"), ok) << name;
  // The pattern is held against the name without its extension: Ma, then IN for the star, then 2.
  EXPECT_TRUE(screen_pattern_matches(rnd / "MAIN2.msg", "Ma*2"));
  EXPECT_FALSE(screen_pattern_matches(rnd / "main1.ans", "main*9"));

  // Every candidate is picked now and then; nothing else ever is.
  std::set<std::string> seen;
  // With three candidates picked evenly, the chance that 300 draws miss one of them is about 3 ×
  // (2/3)^300, far too small to make the test flaky.
  for (int i = 0; i < 300; ++i) seen.insert(find("rnd/main*"));
  EXPECT_EQ(seen, (std::set<std::string>{"screens/rnd/main1.ans", "screens/rnd/MAIN2.msg",
                                         "screens/rnd/main.ans"}));
  EXPECT_EQ(find("rnd/zzz*"), "");
}

TEST(DecodeScreenBytes, LineEndsCharsetsAndTheEndMark) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // Input without a byte-order mark counts as UTF-8 only if all of it is valid; otherwise it
  // passes as CP437. With the mark, a bad byte such as \xFF turns into ? instead. Each character
  // gives one byte, so the ellipsis becomes a single dot and columns stay aligned.
  const Case cases[] = {
      {"bare line feeds get a CR", "A\nB\r\n", "A\r\nB\r\n"},
      {"a file of one line feed", "\n", "\r\n"},
      {"a lone CR stays", "a\rb", "a\rb"},
      {"UTF-8 with a byte-order mark becomes CP437",
       "\xEF\xBB\xBF\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90", "\xDA\xC4\xBF"},
      {"UTF-8 without a mark too", "caf\xC3\xA9", "caf\x82"},
      {"CP437 that is not UTF-8 passes unchanged", "\xB0\xB1 \xDB\xC9", "\xB0\xB1 \xDB\xC9"},
      {"characters CP437 lacks become ?", "\xEF\xBB\xBF\xE2\x82\xAC \xFF", "? ?"},
      {"typographic stand-ins", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x94 \xE2\x80\xA6", "\"Hi\" - ."},
      {"nothing after Ctrl-Z", std::string("art\x1A" "SAUCE00\n", 12), "art"},
      {"the end mark before the UTF-8 test", "ok\x1A\xFF", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_screen_bytes(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace kestrove
