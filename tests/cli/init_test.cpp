// `kestrove init`: the folder tree, the default files, the choices for a new
// folder, and running it again on a live folder.
#include "cli/init.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/assets.hpp"
#include "config/config.hpp"
#include "tests/support/folder_fixture.hpp"
#include "config/theme.hpp"
#include "ftn/settings.hpp"

namespace fs = std::filesystem;
using fixture::TempFolder;

using namespace kestrove;

namespace {

// The closing lines of every successful init, shared by the tests that compare the whole output.
// Both commands repeat the folder just as it was given on the command line.
std::string made_text(const std::string& f) {
  return "Made a new BBS in " + f + ".\nNext: edit kestrove.toml, then `kestrove user add YOURNAME 99 -d " + f +
         "` and `kestrove run -d " + f + "`.\n";
}

// The settings hold passwords, the folders other people's mail: after init
// the board is its owner's and its group's, whatever the umask and however
// open the folder was before.
TEST(Init, LeavesTheBoardToItsOwnerAndGroup) {
  TempFolder t;
  const fs::path folder = t.path() / "bbs";
  fs::create_directory(folder);
  // Set in a separate step because the mode of a newly made folder is cut down by the umask, while
  // an explicit permissions call is not. The folder therefore really starts open to everyone, and
  // init has to tighten it.
  fs::permissions(folder, fs::perms(0777));
  auto r = fixture::run({"init", folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The empty path stands for the board folder itself. The data folder is the strictest, closed
  // even to the group, while the other folders let the group read and enter and the files let it
  // read.
  const struct {
    const char* path;
    unsigned mode;
  } cases[] = {
      {"", 0750},           {"kestrove.toml", 0640}, {"areas.toml", 0640}, {"files.toml", 0640},
      {"data", 0700},       {"screens", 0750},       {"files", 0750},      {"files/main", 0750},
      {"temp", 0750},       {"logs", 0750},          {"text", 0750},       {"text/menu", 0750},
      {"text/welcome.msg", 0640}, {"menus.example.toml", 0640},
  };
  for (const auto& c : cases) {
    // Joining an empty path would only add a trailing separator, so the folder is used as it is.
    const fs::path p = c.path[0] ? folder / c.path : folder;
    // The mask keeps the set-user, set-group and sticky bits as well, so a stray special bit also
    // fails the comparison.
    EXPECT_EQ(unsigned(fs::status(p).permissions() & fs::perms::mask), c.mode) << c.path;
  }
  // Nothing the init wrote is open to other users.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // The table above names only some of the entries. This walk covers the rest, such as the theme
    // files, for the one rule they all share.
    EXPECT_EQ(unsigned(e.status().permissions() & fs::perms::others_all), 0u) << e.path();
  }
}

TEST(Init, MakesTheTreeAndEveryDefaultFile) {
  TempFolder t;
  const std::string folder = (t.path() / "bbs").string();
  auto r = fixture::run({"init", folder});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, made_text(folder));
  EXPECT_EQ(r.err, "");
  for (auto dir : kInitFolders) EXPECT_TRUE(fs::is_directory(fs::path(folder) / std::string(dir))) << dir;
  // Every file the program carries is written, byte for byte, and nothing else.
  auto files = fixture::snapshot(folder);
  std::set<std::string> carried;
  for (const auto& a : asset_files()) {
    // Some carried assets serve the program alone and must not land in the folder. They are looked
    // up with count, which adds nothing to the map, so the size comparison below stays true.
    if (asset_is_program_own(a.path)) {
      EXPECT_FALSE(files.count(std::string(a.path))) << a.path;
      continue;
    }
    carried.insert(std::string(a.path));
    EXPECT_EQ(files[std::string(a.path)], a.bytes) << a.path;
  }
  // Each carried path has been looked up in the snapshot by now, so equal sizes mean that init
  // wrote no file beyond them.
  EXPECT_EQ(files.size(), carried.size());
  // Init makes no database; that is left to later commands.
  EXPECT_FALSE(fs::exists(fs::path(folder) / "kestrove.db"));
}

TEST(Init, CarriedFilesAreExactlyTheTablesOfDefaults) {
  // Works in both directions: each carried path is struck off this set, and whatever remains at
  // the end was promised by a table but not carried. Theme files are in neither table and are only
  // counted.
  std::set<std::string> expected;
  for (auto p : kDefaultFiles) expected.insert(std::string(p));
  for (auto p : kInitExtras) expected.insert(std::string(p));
  size_t themes = 0, tarnawilla = 0;
  for (const auto& a : asset_files()) {
    std::string p(a.path);
    if (asset_is_program_own(p)) continue;
    if (p.rfind("themes/", 0) == 0) {
      ++themes;
      if (p.rfind("themes/tarnawilla/screens/", 0) == 0) ++tarnawilla;
      continue;
    }
    // erase returns how many names it removed, so a path that is in no table gives 0, and so does
    // one that is carried twice.
    EXPECT_EQ(expected.erase(p), 1u) << "carried but not in a table: " << p;
  }
  // The message is built only when the check fails, so begin() is not dereferenced on the empty
  // set of a passing run.
  EXPECT_TRUE(expected.empty()) << "in a table but not carried: " << *expected.begin();
  // Adding or removing a theme file means changing these counts. Of the 82 files, 77 are
  // Tarnawilla screens and 5 lie elsewhere under themes.
  EXPECT_EQ(themes, 82u);
  EXPECT_EQ(tarnawilla, 77u);
}

TEST(Init, ScreensUseCrLfLineEnds) {
  for (const auto& a : asset_files()) {
    std::string p(a.path);
    // The length test has to come first: for a shorter path the unsigned subtraction would wrap
    // round and substr would throw.
    if (p.size() < 4 || (p.substr(p.size() - 4) != ".msg" && p.substr(p.size() - 4) != ".asc" &&
                         p.substr(p.size() - 4) != ".ans" && p.substr(p.size() - 4) != ".rip"))
      continue;
    for (size_t i = 0; i < a.bytes.size(); ++i)
      if (a.bytes[i] == '\n') {
        // i > 0 is tested first, so a line feed as the very first byte fails the check instead of
        // reading before the start.
        ASSERT_TRUE(i > 0 && a.bytes[i - 1] == '\r') << p;
      }
  }
}

TEST(Init, DefaultSettingsReadBackAsTheirDefaults) {
  TempFolder t;
  init_folder(t.path());
  Config c = load_config(t.path());
  const Main& m = c.main;
  const Main d = default_config();
  // Where the example file differs from the built-in defaults.
  EXPECT_EQ(m.bbs.name, "My Kestrove BBS");
  EXPECT_EQ(m.bbs.qwk_id, "MYBBS");
  EXPECT_EQ(m.bbs.theme, "kestrove");
  // Only the beginning is pinned, so the rest of the example's location can be reworded without
  // touching this test.
  EXPECT_EQ(m.bbs.location.rfind("Somewhere, ", 0), 0u);
  EXPECT_NE(m.bbs.hostname, d.bbs.hostname);
  EXPECT_EQ(m.bbs.logon, (std::vector<std::string>{"screen:welcome", "bulletins", "oneliners", "gazette",
                                                    "screen-nopause:menu/logoninfo", "mail", "newscan"}));
  EXPECT_EQ(m.servers.telnet, "0.0.0.0:23");
  EXPECT_EQ(m.servers.web, "0.0.0.0:8080");
  EXPECT_EQ(m.dosbox.program, "dosbox-x");
  // Everything else equals the built-in defaults.
  Main same = m;
  // The fields known to differ are put back to the built-in values, and then the whole structure
  // is compared. A new setting whose example value strays from its default is caught that way
  // without being named here. A difference that is wanted needs both a check above and a line in
  // this block.
  same.bbs.name = d.bbs.name;
  same.bbs.location = d.bbs.location;
  same.bbs.qwk_id = d.bbs.qwk_id;
  same.bbs.hostname = d.bbs.hostname;
  same.bbs.theme = d.bbs.theme;
  same.bbs.logon = d.bbs.logon;
  same.servers.telnet = d.servers.telnet;
  same.servers.web = d.servers.web;
  same.dosbox.program = d.dosbox.program;
  // A failure prints both sides as TOML, so the differing key can be found by comparing the two
  // texts.
  EXPECT_TRUE(same == d) << main_to_toml(same) << "\n-- defaults --\n" << main_to_toml(d);
  ASSERT_EQ(m.validation.size(), 2u);
  EXPECT_EQ(m.validation[1].exempt, "D");
  EXPECT_TRUE(m.event.empty());

  // The sizes are asserted before any element is indexed, as a missing entry would otherwise be
  // read out of bounds.
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.groups[0].name, "Local");
  ASSERT_EQ(c.groups[0].area.size(), 3u);
  EXPECT_EQ(c.groups[0].area[0].code, "NOTICES");
  EXPECT_EQ(c.groups[0].area[0].post_level, 90);
  ASSERT_EQ(c.file_areas.size(), 2u);
  EXPECT_EQ(c.file_areas[1].upload_level, 0);
  ASSERT_EQ(c.door_sections.size(), 3u);
  EXPECT_EQ(c.door_sections[2].access, "SYSOP");
  ASSERT_EQ(c.door_sections[2].door.size(), 5u);
  for (const auto& door : c.door_sections[2].door) EXPECT_TRUE(door.sysop_only);
  EXPECT_EQ(c.door_sections[1].door[0].name, "Vidaradevo Zarozadiz");

  Menus menus = parse_menus_toml(fixture::read(t.path() / "menus.example.toml"));
  ASSERT_EQ(menus.menu.size(), 3u);
  EXPECT_EQ(menus.menu[0].item.size(), 10u);
  EXPECT_EQ(menus.menu[0].item[8].action, "doorsection:OPERATOR");
  EXPECT_TRUE(menus.menu[0].item[8].hidden);

  // The FidoNet example reads, and says the limits a stranger's calls get
  // as the program's own defaults.
  const ftn::FtnConfig ftn = ftn::ftn_config_parse(fixture::read(t.path() / "ftn.example.toml"));
  // A default-constructed configuration holds the program's own limits, so the checks follow a
  // changed default and fail only when the example is not changed with it.
  const ftn::FtnConfig defaults;
  EXPECT_EQ(ftn.non_secure_file_limit_kb, defaults.non_secure_file_limit_kb);
  EXPECT_EQ(ftn.non_secure_session_limit_kb, defaults.non_secure_session_limit_kb);
  EXPECT_EQ(ftn.inbound_free_floor_mb, defaults.inbound_free_floor_mb);
  EXPECT_EQ(ftn.link.size(), 1u);
}

TEST(Init, EveryKeyOfTheExampleSettingsHasAComment) {
  std::string text(find_asset("kestrove.toml")->bytes);
  std::istringstream in(text);
  std::string line, previous;
  while (std::getline(in, line)) {
    // A key line starts in the first column and contains " = ". Comments, table headers and the
    // indented entries of an array are passed over by their first character.
    bool key_line = !line.empty() && line[0] != '#' && line[0] != '[' && line[0] != ' ' &&
                    line.find(" = ") != std::string::npos;
    if (key_line) {
      // A comment beside it, or a comment (or an entry of a commented array) above it.
      bool beside = line.find(" # ") != std::string::npos;
      // Only the line directly above counts. A blank line between a comment and its key breaks the
      // link, since previous is updated for every line read.
      bool above = previous.rfind("#", 0) == 0;
      // These three keys repeat inside arrays of tables and are let through without a comment of
      // their own.
      bool in_table_with_comment = line.rfind("name = ", 0) == 0 || line.rfind("level = ", 0) == 0 ||
                                   line.rfind("minutes = ", 0) == 0;
      EXPECT_TRUE(beside || above || in_table_with_comment) << line;
    }
    previous = line;
  }
}

TEST(Init, TwiceLeavesEveryFileByteIdentical) {
  TempFolder t;
  const std::string folder = (t.path() / "bbs").string();
  ASSERT_EQ(fixture::run({"init", folder}).status, 0);
  // Two files are changed by hand before the snapshot, so the second run meets an owner's edits
  // and not just its own defaults.
  fixture::write(fs::path(folder) / "kestrove.toml", "# my own settings\n[bbs]\nname = \"Mine\"\n");
  fixture::write(fs::path(folder) / "themes/amber/theme.toml", "title = \"My amber\"\n");
  auto before = fixture::snapshot(folder);
  auto stamps = fixture::stamps(folder);
  // Each of these options would change a new folder or ask questions. No answers are supplied, and
  // the output must show neither a prompt nor a choice.
  auto r = fixture::run({"init", folder, "--theme", "green", "--interbbs-oneliners", "--ask"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An existing BBS: no questions, no theme, no wall; the closing lines as for a new one.
  EXPECT_EQ(r.out, "Made a new BBS in " + folder + ".\nNext: edit kestrove.toml, then `kestrove user add YOURNAME 99 -d " +
                       folder + "` and `kestrove run -d " + folder + "`.\n");
  EXPECT_EQ(fixture::snapshot(folder), before);
  // The stamps are compared besides the bytes, as equal contents alone would not show that a file
  // had been left unwritten.
  EXPECT_EQ(fixture::stamps(folder), stamps);
}

TEST(Init, DeletedScreenIsWrittenBackAlone) {
  TempFolder t;
  const fs::path folder = t.path() / "bbs";
  init_folder(folder);
  fs::remove(folder / "text/menu/logoff.msg");
  // A whole folder goes as well as the single file, so init must make the folder again before it
  // can restore the 66 screens in it. With logoff.msg that gives the 67 files of the report.
  fs::remove_all(folder / "themes/tarnawilla/screens/menu");
  auto before = fixture::stamps(folder);
  auto r = fixture::run({"init", folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Wrote 67 missing default files:\n"
                        "  text/menu/logoff.msg\n  themes/tarnawilla/screens/menu/", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nMade a new BBS in " + folder.string() + ".\n"), std::string::npos) << r.out;
  // One heading, one line for each of the 67 files, and the two closing lines make 70.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 67 + 2);
  auto after = fixture::stamps(folder);
  std::set<std::string> changed;
  // A path counts as changed when it is new or its stamp differs. The count test comes first so
  // that before[path] does not add an entry for a path that was absent.
  for (const auto& [path, stamp] : after)
    if (!before.count(path) || !(before[path] == stamp)) changed.insert(path);
  EXPECT_EQ(fixture::read(folder / "text/menu/logoff.msg"), find_asset("text/menu/logoff.msg")->bytes);
  EXPECT_TRUE(changed.count("text/menu/logoff.msg"));
  for (const auto& p : changed)
    EXPECT_TRUE(p == "text/menu/logoff.msg" || p.rfind("themes/tarnawilla/screens/menu/", 0) == 0) << p;
  EXPECT_EQ(changed.size(), 1u + 66u);
}

TEST(Init, AskAnswersPickTheThemeAndTheWall) {
  struct Case {
    const char* answers;
    const char* theme;
    bool wall;
    // --interbbs-oneliners given too: the wall is on whatever the answer.
    bool wall_option = false;
  };
  // The first line answers the theme question, the second the wall question. An empty answer, end
  // of input, a number outside 1 to 5, or text such as "abc" or "+2" falls back to theme 1. Blanks
  // around a number are ignored, so " 5 " picks green. Yes is taken in either case, and "yep"
  // counts too. The last two cases show the option keeping the wall on after "n" and after an
  // empty answer.
  const Case cases[] = {
      {"\n\n", "kestrove", false},  {"0\nn\n", "kestrove", false}, {"6\n\n", "kestrove", false},
      {"abc\n\n", "kestrove", false}, {"3\nYes\n", "outback", true}, {" 5 \nYES\n", "green", true},
      {"2\ny\n", "tarnawilla", true}, {"4\nno\n", "amber", false},   {"+2\nyep\n", "kestrove", true},
      {"", "kestrove", false},      {"1\nn\n", "kestrove", true, true}, {"\n\n", "kestrove", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    // A new folder for each case, because an existing board is asked nothing.
    TempFolder t;
    const std::string folder = (t.path() / "bbs").string();
    // --theme amber is always passed along to show that the answer wins: an empty first line still
    // gives kestrove, not amber.
    std::vector<std::string> args{"init", folder, "--ask", "--theme", "amber"};
    if (c.wall_option) args.push_back("--interbbs-oneliners");
    auto r = fixture::run(args, c.answers);
    ASSERT_EQ(r.status, 0) << r.err;
    // Typed answers come from the supplied input and are not echoed, so the second question, and
    // then the result, follow the first prompt on the same line.
    const std::string listing =
        "Themes (the look of the whole BBS; change it later with `kestrove theme use NAME`):\n"
        "  1. Kestrove (kestrove): The standard look: the built-in screens, blue, cyan and yellow.\n"
        "  2. Tarnawilla Retro (tarnawilla): The Tarnawilla Retro Gaming BBS screens: logon, menus, information and "
        "log-off.\n"
        "  3. Outback (outback): Red earth and gold: the built-in screens, with Kestrove's own colours turned red and "
        "yellow.\n"
        "  4. Amber screen (amber): Like an old amber-screen terminal: Kestrove's own text all in yellow on black.\n"
        "  5. Green screen (green): Like an old green-screen terminal: Kestrove's own text all in green on black.\n"
        "Which theme [1]? "
        "Use the shared InterBBS oneliners wall (the one Synchronet BBSes use) instead of a wall of your own [y/N]? ";
    std::string expected = listing + "Theme: " + c.theme + ".\n";
    if (c.wall) expected += "Oneliners: the shared InterBBS wall.\n";
    EXPECT_EQ(r.out, expected + made_text(folder));
    // The settings are read back from disk, since the printed lines alone would not prove that the
    // choices were saved.
    Config conf = load_config(folder);
    EXPECT_EQ(conf.main.bbs.theme, c.theme);
    EXPECT_EQ(conf.main.oneliners.interbbs, c.wall);
  }
}

TEST(Init, OptionsApplyOnlyToANewFolder) {
  TempFolder t;
  const std::string folder = (t.path() / "bbs").string();
  auto r = fixture::run({"init", folder, "--theme", "outback", "--interbbs-oneliners"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Theme: outback.\nOneliners: the shared InterBBS wall.\n" + made_text(folder));
  Config conf = load_config(folder);
  EXPECT_EQ(conf.main.bbs.theme, "outback");
  EXPECT_TRUE(conf.main.oneliners.interbbs);
  // Only those two lines of the example file changed.
  std::string text = fixture::read(fs::path(folder) / "kestrove.toml");
  std::string original(find_asset("kestrove.toml")->bytes);
  std::istringstream a(text), b(original);
  std::string la, lb;
  // The files are compared line by line in step. An inserted or dropped line would shift all that
  // follow and push the count well past 2, so the two settings must have been changed in place.
  int differ = 0;
  while (std::getline(a, la) && std::getline(b, lb)) differ += la != lb;
  EXPECT_EQ(differ, 2);
}

TEST(Init, ThemeAsLastArgumentSetsNone) {
  TempFolder t;
  const std::string folder = (t.path() / "bbs").string();
  // An option with its value missing at the end is passed over without an error, and the settings
  // file stays byte for byte the default.
  auto r = fixture::run({"init", folder, "--theme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, made_text(folder));
  EXPECT_EQ(fixture::read(fs::path(folder) / "kestrove.toml"), find_asset("kestrove.toml")->bytes);
}

// The folder forgotten, the option is no folder: nothing is made in ./--theme.
TEST(Init, AnOptionWhereTheFolderGoesIsTheUsageError) {
  TempFolder t;
  auto r = fixture::run({"init", "--theme", "amber"});
  (void)t;
  // The result is noted before the clean-up and checked after it, so a stray folder does not stay
  // in the working directory even when the test fails. The error_code form of remove_all reports
  // trouble without throwing.
  const bool made = fs::exists("--theme");
  std::error_code ec;
  fs::remove_all("--theme", ec);
  // A usage error exits with 2, a failure during the work with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: kestrove init FOLDER\n");
  EXPECT_FALSE(made);
}

TEST(Init, UnknownThemeFailsAfterTheFilesAreWritten) {
  TempFolder t;
  const std::string folder = (t.path() / "bbs").string();
  auto r = fixture::run({"init", folder, "--theme", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: there is no theme nosuch (themes/nosuch/theme.toml)\n");
  // The theme is applied after the default files are written, so an unknown name leaves a complete
  // folder with an unchanged kestrove.toml.
  EXPECT_EQ(fixture::read(fs::path(folder) / "kestrove.toml"), find_asset("kestrove.toml")->bytes);
  // A name with a space is refused for its form, with a message of its own, and not looked up as a
  // missing theme.
  auto bad = fixture::run({"init", (t.path() / "other").string(), "--theme", "no good"});
  EXPECT_EQ(bad.err, "Error: a theme name is letters, digits, - and _\n");
}

TEST(Init, WithoutAFolderGivesTheUsageLine) {
  auto r = fixture::run({"init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: kestrove init FOLDER\n");
}

TEST(Init, FailureIsTheSystemsTextAndWhatWasMadeStays) {
  TempFolder t;
  // A plain file stands where init needs the text folder, so making anything beneath it fails with
  // the system's "Not a directory".
  fixture::write(t.path() / "bbs" / "text", "a file where a folder should be");
  auto r = fixture::run({"init", (t.path() / "bbs").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Not a directory\n");
  // The screens folder was made before the failure and is not rolled back.
  EXPECT_TRUE(fs::is_directory(t.path() / "bbs" / "screens"));
}

}  // namespace
