// Themes: loading, checking, listing, writing the built-ins and switching.
#include "config/theme.hpp"

#include <gtest/gtest.h>

#include "base/assets.hpp"
#include "tests/support/folder_fixture.hpp"
#include "cli/init.hpp"

namespace fs = std::filesystem;
using fixture::TempFolder;

using namespace kestrove;

namespace {

// Follows a theme from its name to its use: the name in the settings is trimmed, checked and
// matched to a folder under themes or to a built-in, and the theme text becomes colour maps and
// styles. Most loading tests start from this helper, which builds the settings in memory so that
// no kestrove.toml is needed. The switching tests do need that file, because theme_use and the
// command line rewrite it on disk. Listing and loading are compared on the same folders, since a
// theme that can be picked must also load.
Config config_with_theme(const fs::path& home, const std::string& theme) {
  Config c;
  c.home = home;
  c.main = default_config();
  c.main.bbs.theme = theme;
  return c;
}

TEST(LoadTheme, NamesAreTrimmedAndChecked) {
  TempFolder t;
  Theme outback = load_theme(config_with_theme(t.path(), "  outback\t"));
  EXPECT_EQ(outback.name, "outback");
  EXPECT_EQ(outback.title, "Outback");
  EXPECT_TRUE(outback.palette.active);
  EXPECT_TRUE(outback.recolour_screens);
  // The index is the colour asked for and the value the colour shown, in the order black, red,
  // green, yellow, blue, magenta, cyan, white. Here blue (4) and magenta (5) become red (1), and
  // cyan (6) becomes yellow (3).
  EXPECT_EQ(outback.palette.fg_map, (std::array<uint8_t, 8>{0, 1, 2, 3, 1, 1, 3, 7}));
  // Backgrounds have their own map: blue turns black here, where the foreground map turns it red,
  // and magenta stays as it is.
  EXPECT_EQ(outback.palette.bg_map, (std::array<uint8_t, 8>{0, 1, 2, 3, 0, 5, 3, 7}));
  // An empty name means no theme and gives a default Theme, not an error. The next case shows that
  // trimming covers Unicode spaces too, not just ASCII ones.
  EXPECT_EQ(load_theme(config_with_theme(t.path(), "")), Theme{});
  EXPECT_EQ(load_theme(config_with_theme(t.path(), " \xE3\x80\x80 ")), Theme{});  // ideographic space
  // One fault per name: a space inside, which trimming leaves alone, a length of 31 with letters
  // that are all allowed, and a dot.
  for (const std::string& bad : std::vector<std::string>{"my theme", std::string(31, 'a'), "dot.ted"}) {
    try {
      load_theme(config_with_theme(t.path(), bad));
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), "[bbs] theme " + bad + ": a theme name is letters, digits, - and _");
    }
  }
  try {
    load_theme(config_with_theme(t.path(), "zeta"));
    ADD_FAILURE();
  } catch (const Error& e) {
    // A well-formed name without a theme gets a different message, which gives the path that was
    // expected.
    EXPECT_EQ(e.joined(), "[bbs] theme is zeta, but there is no themes/zeta/theme.toml");
  }
}

TEST(LoadTheme, BuiltInMapsAreTheDefaultPalettes) {
  TempFolder t;
  Theme amber = load_theme(config_with_theme(t.path(), "amber"));
  // Every foreground but black becomes yellow (3). The background map below sends green, blue and
  // magenta to black, and red, yellow, cyan and white to yellow.
  EXPECT_EQ(amber.palette.fg_map, (std::array<uint8_t, 8>{0, 3, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(amber.palette.bg_map, (std::array<uint8_t, 8>{0, 3, 0, 3, 0, 0, 3, 3}));
  Theme green = load_theme(config_with_theme(t.path(), "green"));
  EXPECT_EQ(green.palette.fg_map, (std::array<uint8_t, 8>{0, 2, 2, 2, 2, 2, 2, 2}));
  // The same pattern as amber with 2 in place of 3, so even a green background turns black.
  EXPECT_EQ(green.palette.bg_map, (std::array<uint8_t, 8>{0, 2, 0, 2, 0, 0, 2, 2}));
  // These two themes leave the colours alone, so neither the palette nor the recolouring of
  // screens is switched on.
  for (const char* plain : {"kestrove", "tarnawilla"}) {
    Theme th = load_theme(config_with_theme(t.path(), plain));
    EXPECT_FALSE(th.palette.active) << plain;
    EXPECT_FALSE(th.recolour_screens) << plain;
  }
}

TEST(LoadTheme, WithoutThemesFolderTheBuiltInsStillServe) {
  TempFolder t;
  Config c = config_with_theme(t.path(), "amber");
  EXPECT_EQ(load_theme(c).title, "Amber screen");
  // The theme loads, yet there is no folder to take screens from, so the result is empty.
  EXPECT_FALSE(theme_folder(c));
  auto themes = list_themes(t.path());
  std::vector<std::string> names;
  for (const auto& th : themes) names.push_back(th.name);
  // The order is part of the expectation: built-ins come in a fixed sequence, not an alphabetical
  // one.
  EXPECT_EQ(names, (std::vector<std::string>{"kestrove", "tarnawilla", "outback", "amber", "green"}));
}

TEST(ThemeFolder, OnlyAnExistingScreensFolder) {
  TempFolder t;
  ensure_builtin_theme(t.path());
  EXPECT_EQ(theme_folder(config_with_theme(t.path(), " tarnawilla ")), t.path() / "themes/tarnawilla/screens");
  // The built-in themes were written above, but amber has no screens folder, so being a valid
  // theme is not enough.
  EXPECT_FALSE(theme_folder(config_with_theme(t.path(), "amber")));
  // A malformed name simply gives no folder here, whereas load_theme throws for it.
  EXPECT_FALSE(theme_folder(config_with_theme(t.path(), "bad name")));
  EXPECT_FALSE(theme_folder(config_with_theme(t.path(), "")));
}

TEST(ThemeLookup, NamesMatchTheFoldersWithoutRegardToCase) {
  TempFolder t;
  init_folder(t.path());
  fixture::write(t.path() / "themes/amber/theme.toml", "title = \"My amber\"\n");
  // theme_folder answers only for a screens folder that exists, so one is made for the check
  // further down.
  fs::create_directories(t.path() / "themes/amber/screens");
  fixture::write(t.path() / "themes/Zeta/theme.toml", "title = \"Zeta\"\n");
  fixture::write(t.path() / "themes/shout/THEME.TOML", "title = \"Shout\"\n");
  Config c = config_with_theme(t.path(), "Amber");
  Theme amber = load_theme(c);
  // The loaded name takes the folder's spelling, not the one in the settings, and the title shows
  // that the folder's file was read instead of the built-in.
  EXPECT_EQ(amber.name, "amber");
  EXPECT_EQ(amber.title, "My amber");
  EXPECT_EQ(theme_folder(c), t.path() / "themes/amber/screens");
  EXPECT_EQ(load_theme(config_with_theme(t.path(), "ZETA")).title, "Zeta");
  // The file's name in any case: loaded, listed (the editors' picker) and used alike.
  EXPECT_EQ(load_theme(config_with_theme(t.path(), "shout")).title, "Shout");
  bool listed = false;
  for (const Theme& th : list_themes(t.path())) listed = listed || (th.name == "shout" && th.title == "Shout");
  EXPECT_TRUE(listed);
  // A built-in without its folder.
  TempFolder bare;
  EXPECT_EQ(load_theme(config_with_theme(bare.path(), "GREEN")).title, "Green screen");
  // Switching writes the folder's own spelling.
  for (const auto& [asked, used] :
       {std::pair{"Amber", "amber"}, std::pair{"zeta", "Zeta"}, std::pair{"SHOUT", "shout"}}) {
    auto r = fixture::run({"theme", "use", asked, "-d", t.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("The theme is now ") + used +
                         ". A running BBS takes it at the next Configuration save, or restart it.\n");
    // Read back from disk: asking for SHOUT must store shout, or the settings would hold a
    // spelling that differs from the folder's.
    EXPECT_EQ(load_config(t.path()).main.bbs.theme, used);
  }
}

TEST(ReadThemeFile, ColourNamesIgnoreCaseAndSpaces) {
  // Both sides of an entry are trimmed and compared without case, so " Blue " = " RED " puts 1
  // (red) at index 4 (blue). That one change makes the palette active, although the background
  // entry maps red to itself.
  Theme th = read_theme_file("mine", "[foreground]\n\" Blue \" = \" RED \"\n[background]\nred = \"red\"\n");
  EXPECT_EQ(th.palette.fg_map[4], 1);
  EXPECT_TRUE(th.palette.active);
  EXPECT_EQ(th.title, "mine");
  // Entries that map a colour to itself change nothing, so the palette stays inactive even with
  // both tables present. A title of spaces counts as none and falls back to the theme's name.
  Theme same = read_theme_file("same", "title = \"  \"\n[foreground]\nred = \"red\"\n[background]\nblue = \"Blue\"\n");
  EXPECT_FALSE(same.palette.active);
  EXPECT_EQ(same.title, "same");
}

TEST(ReadThemeFile, ProblemsNameTheFileAndTheTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The key is wrong in the first case and the value in the second. The offending text is quoted
  // untrimmed, which is why two spaces stand before Bright Red.
  const Case cases[] = {
      {"[foreground]\npink = \"red\"\n",
       "themes/t/theme.toml [foreground]: pink isn't a colour (black red green yellow blue magenta cyan white)"},
      {"[background]\nred = \" Bright Red\"\n",
       "themes/t/theme.toml [background]:  Bright Red isn't a colour (black red green yellow blue magenta cyan white)"},
  };
  for (const Case& c : cases) {
    try {
      read_theme_file("t", c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.message);
    }
  }
  try {
    // Valid TOML with the wrong type for title. Only the outer context is checked, so the wording
    // of the type error stays free.
    read_theme_file("t", "title = 5\n");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "themes/t/theme.toml");
  }
}

TEST(ReadThemeFile, StylesMapNamedStylesToCodesAndOthersKeepTheHouseCodes) {
  Theme th = read_theme_file("mine", "[styles]\nrefusal = \"NHM\"\nprompt = \"n4c\"\n");
  // Each letter is lowercased and put after a byte of value 1, so "NHM" becomes three pairs.
  EXPECT_EQ(th.styles[Style::Refusal], "\001n\001h\001m");
  // An octal escape takes at most three digits, so "\0014" is the byte 1 followed by the character
  // 4, not a single larger number.
  EXPECT_EQ(th.styles[Style::Prompt], "\001n\0014\001c");
  // A style the file doesn't mention keeps its standard codes; setting two styles must not blank
  // the rest.
  EXPECT_EQ(th.styles[Style::Notice], "\001n\001h\001y");
  EXPECT_EQ(read_theme_file("plain", "").styles, standard_styles());
  // The first names an unknown style. In the second, h is a valid code and z is not, and the whole
  // list is refused instead of keeping the valid part.
  const std::pair<const char*, const char*> bad[] = {
      {"[styles]\nwarning = \"r\"\n",
       "themes/t/theme.toml [styles]: warning isn't a style (plain refusal notice success prompt input heading)"},
      {"[styles]\nnotice = \"hz\"\n",
       "themes/t/theme.toml [styles] notice: \"hz\" isn't a list of colour codes (K R G Y B M C W, 0-7, H, I, N)"},
  };
  for (const auto& [text, message] : bad) {
    try {
      read_theme_file("t", text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), message);
    }
  }
}

TEST(ListThemes, CustomAfterBuiltInsBrokenOnesLeftOut) {
  TempFolder t;
  fixture::write(t.path() / "themes/zeta/theme.toml", "title = \"Zeta\"\n");
  fixture::write(t.path() / "themes/alpha/theme.toml", "title = \"Alpha\"\n");
  // This and the next three are left out for different reasons: text that does not parse, an
  // unknown colour, a folder name with a space, and a folder without theme.toml. None of them may
  // stop the listing.
  fixture::write(t.path() / "themes/broken/theme.toml", "title = \n");
  fixture::write(t.path() / "themes/badcolour/theme.toml", "[foreground]\nred = \"pink\"\n");
  fixture::write(t.path() / "themes/bad name/theme.toml", "title = \"x\"\n");
  fs::create_directories(t.path() / "themes/empty");
  fixture::write(t.path() / "themes/amber/theme.toml", "title = \"My amber\"\n");
  auto themes = list_themes(t.path());
  std::vector<std::string> names;
  for (const auto& th : themes) names.push_back(th.name);
  // Custom themes come sorted by name after the built-ins: alpha precedes zeta although zeta was
  // written first. The edited amber keeps its built-in place and is not listed twice.
  EXPECT_EQ(names, (std::vector<std::string>{"kestrove", "tarnawilla", "outback", "amber", "green", "alpha", "zeta"}));
  EXPECT_EQ(themes[3].title, "My amber");  // the folder shadows the built-in
  EXPECT_FALSE(themes[6].palette.active);
}

TEST(EnsureBuiltinTheme, WritesWhatIsMissingAndKeepsEdits) {
  TempFolder t;
  fixture::write(t.path() / "themes/amber/theme.toml", "title = \"Edited\"\n");
  ensure_builtin_theme(t.path());
  EXPECT_EQ(fixture::read(t.path() / "themes/amber/theme.toml"), "title = \"Edited\"\n");
  size_t n = 0;
  for (const auto& a : asset_files()) {
    // The assets hold other files too; only those below themes/ are this function's concern.
    if (std::string(a.path).rfind("themes/", 0) != 0) continue;
    ++n;
    if (a.path != "themes/amber/theme.toml") {
      EXPECT_EQ(fixture::read(t.path() / std::string(a.path)), a.bytes);
    }
  }
  // The count includes the edited amber file. It keeps the loop from passing with too few assets,
  // and has to be updated whenever a theme file is added or removed.
  EXPECT_EQ(n, 82u);
  // The home folder must already exist. A wrong path raises an error instead of creating a new
  // tree.
  EXPECT_THROW(ensure_builtin_theme(t.path() / "missing"), Error);
  EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

TEST(ThemeUse, ChangesOneLineOfTheSettingsFile) {
  TempFolder t;
  init_folder(t.path());
  const std::string before = fixture::read(t.path() / "kestrove.toml");
  auto r = fixture::run({"theme", "use", "amber", "-d", t.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The theme is now amber. A running BBS takes it at the next Configuration save, or restart it.\n");
  const std::string after = fixture::read(t.path() / "kestrove.toml");
  std::istringstream a(before), b(after);
  std::string la, lb;
  std::vector<std::pair<std::string, std::string>> diffs;
  size_t lines = 0;
  // Walks both texts in step and collects the pairs of lines that differ. An added or removed line
  // fails the length checks, here or just after the loop.
  while (std::getline(a, la)) {
    ASSERT_TRUE(std::getline(b, lb));
    ++lines;
    if (la != lb) diffs.emplace_back(la, lb);
  }
  EXPECT_FALSE(std::getline(b, lb));
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].second.rfind("theme = \"amber\"", 0), 0u);
  // The comment behind the value has to survive, so the edit replaces the value and not the whole
  // line.
  EXPECT_NE(diffs[0].second.find("# the look of the board"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path() / "kestrove.toml.new"));
  EXPECT_EQ(load_config(t.path()).main.bbs.theme, "amber");
}

TEST(ThemeUse, AddsTheKeyOrTheTableWhenMissing) {
  TempFolder t;
  fixture::write(t.path() / "kestrove.toml", "# mine\n[bbs]\nname = \"x\"  # n\n\n[servers]\n");
  // The new key goes directly after the last key of [bbs], before the blank line that separates
  // the next table.
  theme_use(t.path(), "green");
  EXPECT_EQ(fixture::read(t.path() / "kestrove.toml"),
            "# mine\n[bbs]\nname = \"x\"  # n\ntheme = \"green\"\n\n[servers]\n");
  // A plain value under the key becomes the table; the sysop's comments stay.
  fixture::write(t.path() / "kestrove.toml", "name = 1\n# the board\nbbs = 5  # was a number\n\n[servers]\n");
  theme_use(t.path(), "green");
  EXPECT_EQ(fixture::read(t.path() / "kestrove.toml"),
            "name = 1\n# the board\n[bbs]  # was a number\ntheme = \"green\"\n\n[servers]\n");
}

TEST(ThemeUse, RefusalsLeaveTheFileAlone) {
  TempFolder t;
  const std::string text = "[bbs]\ntheme = \"kestrove\"\n";
  fixture::write(t.path() / "kestrove.toml", text);
  struct Case {
    std::string name;
    std::string message;
  };
  // A missing theme and a malformed name are told apart. These messages lack the "[bbs] theme"
  // prefix that load_theme adds, as here the name comes from the caller, not from the settings.
  const Case cases[] = {
      {"nosuch", "there is no theme nosuch (themes/nosuch/theme.toml)"},
      {"with space", "a theme name is letters, digits, - and _"},
      {std::string(31, 'x'), "a theme name is letters, digits, - and _"},
  };
  for (const Case& c : cases) {
    try {
      theme_use(t.path(), c.name);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.message);
    }
    EXPECT_EQ(fixture::read(t.path() / "kestrove.toml"), text);
  }
  // Now the name is a good one, so the failure comes from the settings, and the unparsable text
  // must stay as it was.
  fixture::write(t.path() / "kestrove.toml", "[bbs\n");
  try {
    theme_use(t.path(), "amber");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "kestrove.toml");
    EXPECT_NE(e.joined().find("TOML parse error at line 1, column"), std::string::npos);
  }
  EXPECT_EQ(fixture::read(t.path() / "kestrove.toml"), "[bbs\n");
  fs::remove(t.path() / "kestrove.toml");
  try {
    theme_use(t.path(), "amber");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "reading " + (t.path() / "kestrove.toml").string() + ": No such file or directory");
  }
}

TEST(ThemeCommand, ListMarksTheThemeInUse) {
  TempFolder t;
  init_folder(t.path());
  // The only theme here with a custom description, which the list prints after the title and a
  // colon.
  fixture::write(t.path() / "themes/zeta/theme.toml", "title = \"Zeta\"\ndescription = \"Mine.\"\n");
  auto r = fixture::run({"theme", "list", "-d", t.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Names are padded to twelve columns plus a space, so titles line up: kestrove gets five spaces
  // and tarnawilla three. The star takes the place of the first indent space.
  EXPECT_EQ(r.out,
            "* kestrove     Kestrove: The standard look: the built-in screens, blue, cyan and yellow.\n"
            "  tarnawilla   Tarnawilla Retro: The Tarnawilla Retro Gaming BBS screens: logon, menus, information and "
            "log-off.\n"
            "  outback      Outback: Red earth and gold: the built-in screens, with Kestrove's own colours turned red "
            "and yellow.\n"
            "  amber        Amber screen: Like an old amber-screen terminal: Kestrove's own text all in yellow on "
            "black.\n"
            "  green        Green screen: Like an old green-screen terminal: Kestrove's own text all in green on "
            "black.\n"
            "  zeta         Zeta: Mine.\n"
            "\nSwitch with: kestrove theme use NAME [-d FOLDER]   (* = in use)\n");
  // Settings that do not parse: still a list, nothing marked.
  fixture::write(t.path() / "kestrove.toml", "[bbs\n");
  // Without a subcommand, theme lists as well.
  auto broken = fixture::run({"theme", "-d", t.path().string()});
  ASSERT_EQ(broken.status, 0);
  // The first star in the output must be the one in the legend, one character past its bracket. A
  // marked theme would put a star earlier.
  EXPECT_EQ(broken.out.find('*'), broken.out.find("(* = in use)") + 1);
  // The reason goes to the error stream, so the list itself stays clear of it and the command
  // still succeeds.
  EXPECT_TRUE(broken.err.starts_with("Note: no theme is marked in use, as the settings do not load: "))
      << broken.err;
  EXPECT_NE(broken.err.find("kestrove.toml"), std::string::npos) << broken.err;
}

TEST(ThemeCommand, UseNeedsAName) {
  // With -d x after use, neither the option nor its value may be taken for the theme's name, so
  // both calls end in the usage line and status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"theme", "use"}, std::vector<std::string>{"theme", "use", "-d", "x"}}) {
    auto r = fixture::run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: kestrove theme use NAME [-d FOLDER]\n");
  }
}

}  // namespace
