// Menu item actions: the parser, the descriptions, the check of a whole
// menus.toml (through `kestrove check`), the door-section tree and the
// menu trail.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/db_fixture.hpp"
#include "shell/menus.hpp"

namespace fs = std::filesystem;
using namespace kestrove;
using K = MenuAction::Kind;

namespace {

// One row of the parse table. A nullopt action means the text must be refused, and error then
// holds the exact message; for an accepted text error is empty. Both fields are compared for each
// row.
struct ActionParseCase {
  std::string text;
  std::optional<MenuAction> action;
  std::string error;
};

// Builds a section by named field, so its door list stays at the default. The parent is the code
// of another section, not its name, and an empty parent puts the section at the top level.
DoorSection section(std::string code, std::string name, std::string parent = "") {
  DoorSection s;
  s.code = std::move(code);
  s.name = std::move(name);
  s.parent = std::move(parent);
  return s;
}

}  // namespace

// The keyword is matched in any letter case and ends at the first colon, so "Door:a:b" runs door
// "a:b" with the later colon kept. The argument is trimmed but keeps its case. An unknown action
// is quoted as typed, without the outer spaces, while a message about a missing argument spells
// the keyword in lower case.
TEST(MenuActions, ParseTable) {
  const std::vector<ActionParseCase> cases = {
      {"", std::nullopt, "no action"},
      {"   ", std::nullopt, "no action"},
      {":", std::nullopt, "unknown action :"},
      {"foo:bar", std::nullopt, "unknown action foo:bar"},
      {"  Foo:Bar  ", std::nullopt, "unknown action Foo:Bar"},
      {"abcdefghijklmnop", std::nullopt, "unknown action abcdefghijklmnop"},
      {"MENU: Games ", MenuAction{K::OpenMenu, "Games"}, ""},
      {"Door:a:b", MenuAction{K::RunDoor, "a:b"}, ""},
      {"menu", std::nullopt, "menu needs a menu code (menu:...)"},
      {"menu:", std::nullopt, "menu needs a menu code (menu:...)"},
      {"menu:   ", std::nullopt, "menu needs a menu code (menu:...)"},
      {"door", std::nullopt, "door needs a door code (door:...)"},
      {"DoorSection", std::nullopt, "doorsection needs a door section code (doorsection:...)"},
      {"screen:", std::nullopt, "screen needs a screen name (screen:...)"},
      {"script", std::nullopt, "script needs a script name (script:...)"},
      {"back:", MenuAction{K::Back, ""}, ""},
      {"back:x", std::nullopt, "back takes nothing after it"},
      {"WHO : x", std::nullopt, "who takes nothing after it"},
      {"doors", MenuAction{K::DoorSections, ""}, ""},
      {"LogOff", MenuAction{K::Logoff, ""}, ""},
      {"NewScan", MenuAction{K::Builtin, "newscan"}, ""},
      {"groupchat", MenuAction{K::Builtin, "groupchat"}, ""},
      {"groupchat:", MenuAction{K::Builtin, "groupchat"}, ""},
      {"GroupChat: Lobby", MenuAction{K::Builtin, "groupchat:Lobby"}, ""},
      {"doorsection:Classics", MenuAction{K::OpenSection, "Classics"}, ""},
      {"screen:menu/logoff", MenuAction{K::ShowScreen, "menu/logoff"}, ""},
      {"script:Quiz", MenuAction{K::RunScript, "Quiz"}, ""},
      // Unicode white space around the text and the argument is trimmed.
      {"\xE3\x80\x80who\xC2\xA0", MenuAction{K::Builtin, "who"}, ""},
      {"menu:\xE2\x80\x83Games\xE2\x80\x83", MenuAction{K::OpenMenu, "Games"}, ""},
  };
  // The input is added to each failure message, because the line number is the same for every row.
  for (const auto& c : cases) {
    auto r = parse_menu_action(c.text);
    EXPECT_EQ(r.action, c.action) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

// Links are resolved in any letter case and shown under the stored name. A door or section that
// isn't found keeps the code from the action and gets "(missing)", while a menu is named without
// that check.
TEST(MenuActions, Descriptions) {
  Config c;
  // The parent "GAMES" has to find the code "games". Only then does the action for "Classic" read
  // as the whole path, Games before Classics.
  c.door_sections = {section("games", "Games"), section("classic", "Classics", "GAMES")};
  Door lord;
  lord.code = "lord";
  lord.name = "Legend of the Red Dragon";
  // The door sits in the nested section and nowhere else, so "LORD" is found only if the lookup
  // goes through the doors of the sections.
  c.door_sections[1].door.push_back(lord);
  const std::vector<std::pair<MenuAction, std::string>> cases = {
      {{K::OpenMenu, "Games"}, "opens menu Games"},
      {{K::Back, ""}, "goes back to the menu before"},
      {{K::DoorSections, ""}, "opens the door sections"},
      {{K::OpenSection, "Classic"}, "opens door section Games \xC2\xBB Classics"},
      {{K::OpenSection, "arcade"}, "opens door section arcade (missing)"},
      {{K::RunDoor, "LORD"}, "runs the door Legend of the Red Dragon"},
      {{K::RunDoor, "tw2002"}, "runs door tw2002 (missing)"},
      {{K::ShowScreen, "menu/logoff"}, "shows the screen menu/logoff"},
      {{K::Logoff, ""}, "logs off"},
      {{K::RunScript, "quiz"}, "runs menus/quiz.rhai"},
      {{K::Builtin, "newscan"}, "runs newscan (Scan for new messages)"},
      {{K::Builtin, "groupchat:Lobby"}, "runs groupchat:Lobby (Group chat (optional room name))"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(describe_menu_action(action, c), text) << text;
}

// The fixture holds each problem the check reports once, plus links that
// must pass (a script menu of the linked name, a door and a section in
// another letter case).
TEST(MenusCheck, KestroveCheckReportsEveryProblemOnce) {
  auto dir = kestrove::testing::make_temp_dir();
  // The target folder exists, so the content of the fixture is copied into it; recursive brings
  // the subfolders along. The command then works on a copy that can be deleted.
  fs::copy(fs::path(KESTROVE_TEST_DATA) / "menus-check", dir, fs::copy_options::recursive);
  // popen passes on standard output only. Folding standard error into it puts both streams under
  // the exact comparison below.
  const std::string cmd = std::string(KESTROVE_EXE) + " check -d " + dir.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the pipe is at its end. The buffer isn't terminated, so each block is appended
  // with the count that fread returned. Draining the pipe before pclose keeps the child from
  // blocking on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A status of 0 means a normal exit with code 0: problems in the menus are printed but do not
  // make the command fail.
  EXPECT_EQ(::pclose(p), 0);
  fs::remove_all(dir);
  // The comparison is exact, so the order counts too: for menu main, its own access comes first,
  // then the rules about keys, then the lines for single items. The main_menu setting comes last.
  // Key Q gives one line although two items share it.
  EXPECT_EQ(out,
            "Settings OK: 0 message areas, 0 file areas, 1 doors.\n"
            "Theme: none (the built-in look).\n"
            "No ftn.toml (FidoNet off).\n"
            "No qwk.toml (QWK networking off).\n"
            "Problem: menus.toml: a menu has no code\n"
            "Problem: menus.toml: menu main: access: unexpected '%'\n"
            "Problem: menus.toml: menu main: an item (newscan) has no key\n"
            "Problem: menus.toml: menu main: key a b must be one word of up to 8 characters\n"
            "Problem: menus.toml: menu main: key ab is longer than one character, but the menu uses "
            "hot keys\n"
            "Problem: menus.toml: menu main: key Q is used twice\n"
            "Problem: menus.toml: menu main key L: access: Level needs a value\n"
            "Problem: menus.toml: menu main key B: back takes nothing after it\n"
            "Problem: menus.toml: menu main key M: there is no menu nowhere\n"
            "Problem: menus.toml: menu main key S: there is no door section arcade\n"
            "Problem: menus.toml: menu main key D: there is no door tw2002\n"
            "Problem: menus.toml: menu main key R: there is no script menus/stuck.rhai\n"
            "Problem: menus.toml: menu code x y may only have letters, digits, - and _ (up to 30)\n"
            "Problem: menus.toml: menu code Main is used twice\n"
            "Problem: kestrove.toml: [bbs] main_menu is Lobby, which isn't a menu in menus.toml\n");
}

// The same path is tried in three states: absent, holding a wrong type, and being a folder.
TEST(MenusCheck, UnreadableOrBrokenFileIsTheOnlyProblem) {
  auto dir = kestrove::testing::make_temp_dir();
  Config c;
  c.home = dir;
  // A setting that names no menu gives a problem of its own. The counts of one further down
  // therefore show that a file that can't be read ends the check before the setting is looked at.
  c.main.bbs.main_menu = "nowhere";
  // An absent menus.toml is not an error by itself; it counts as a list without menus, which
  // leaves only the setting to report.
  EXPECT_EQ(menus_check_problems(c),
            std::vector<std::string>{
                "kestrove.toml: [bbs] main_menu is nowhere, which isn't a menu in menus.toml"});

  fs::create_directories(dir / "menus");
  std::ofstream(dir / "menus" / "menus.toml") << "[[menu]]\ncode = 5\n";
  auto problems = menus_check_problems(c);
  ASSERT_EQ(problems.size(), 1u);
  // rfind with start 0 can match only at the beginning, which makes this a prefix test; the
  // parser's own wording after it is left open.
  EXPECT_EQ(problems[0].rfind("in menus.toml: TOML parse error at line 2, column 8", 0), 0u)
      << problems[0];

  // The file has to go first, since create_directories can't replace a regular file. A folder in
  // its place makes reading fail even for root, which removed permissions would not.
  fs::remove(dir / "menus" / "menus.toml");
  fs::create_directories(dir / "menus" / "menus.toml");
  problems = menus_check_problems(c);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("reading menus.toml: ", 0), 0u) << problems[0];
  fs::remove_all(dir);
}

TEST(MenusCheck, ScriptLinksAndCodeRules) {
  auto dir = kestrove::testing::make_temp_dir();
  // This entry has the name of a script but is a folder, so the link menu:folder must still be
  // reported. Games.rhai below is a real, empty file and satisfies both menu:games and
  // script:GAMES.
  fs::create_directories(dir / "menus" / "Folder.rhai");
  std::ofstream(dir / "menus" / "Games.rhai") << "";
  Config c;
  c.home = dir;
  // The spaces and the capital must not matter when this is matched with the menu "main".
  c.main.bbs.main_menu = " Main ";
  Menu m;
  // One character over the limit of 30. The code is reported, yet the items of the menu are still
  // checked, as the second expected line for key f shows.
  m.code = std::string(31, 'a');
  m.item = {{"g", "", "menu:games", "", false}, {"f", "", "menu:folder", "", false},
            {"s", "", "script:GAMES", "", false}};
  Menu main;
  main.code = "main";
  EXPECT_EQ(validate_menus({m, main}, c),
            (std::vector<std::string>{
                "menus.toml: menu code " + m.code +
                    " may only have letters, digits, - and _ (up to 30)",
                "menus.toml: menu " + m.code + " key f: there is no menu folder"}));
  // A script named like main_menu does not stand in for a menu.
  std::ofstream(dir / "menus" / "main.rhai") << "";
  // With no menus at all the setting can't be met. It is quoted without its outer spaces but in
  // its own letter case.
  EXPECT_EQ(validate_menus({}, c),
            std::vector<std::string>{
                "kestrove.toml: [bbs] main_menu is Main, which isn't a menu in menus.toml"});
  fs::remove_all(dir);
}

// The walk goes depth first and keeps the list order among siblings: A, its child B, B's child D,
// then C, whose parent " A " matches after trimming and in any case. The second section with code
// A is left out as a duplicate. X and Y are each other's parent, so no path from the top level
// reaches them.
TEST(DoorSectionWalk, TreeLoopsDuplicatesAndDepth) {
  std::vector<DoorSection> s = {section("a", "A"), section("b", "B", "a"), section("c", "C", " A "),
                                section("d", "D", "b"),  section("A", "dup"), section("x", "X", "y"),
                                section("y", "Y", "x")};
  std::vector<std::pair<unsigned, const DoorSection*>> out;
  door_section_walk(s, "", 0, out);
  // The walk yields pointers to sections; taking the names out allows a comparison by value.
  std::vector<std::pair<unsigned, std::string>> got;
  for (auto& [d, sec] : out) got.emplace_back(d, sec->name);
  EXPECT_EQ(got, (std::vector<std::pair<unsigned, std::string>>{{0, "A"}, {1, "B"}, {2, "D"}, {1, "C"}}));

  // A chain of 40 sections, where s0 is at the top and each later one has the one before it as
  // parent.
  std::vector<DoorSection> chain;
  for (int i = 0; i < 40; ++i)
    chain.push_back(section("s" + std::to_string(i), "S", i ? "s" + std::to_string(i - 1) : ""));
  out.clear();
  door_section_walk(chain, "", 0, out);
  // Depths 0 to 32 make 33 entries, so s33 to s39 are cut off.
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out.back().first, 32u);
}

TEST(MenuTrail, GoCutsBackAndBackEmpties) {
  auto t = menu_trail_start("A");
  menu_trail_go(t, "B");
  menu_trail_go(t, "C");
  EXPECT_EQ(t, (MenuTrail{"A", "B", "C"}));
  // Going to a menu that is already on the trail cuts back to it instead of adding it again: A, B,
  // C becomes A. The match ignores case and the first spelling stays.
  menu_trail_go(t, "a");
  EXPECT_EQ(t, MenuTrail{"A"});
  menu_trail_go(t, "B");
  // The result tells whether the trail is now empty. Going back from A, B leaves A and gives
  // false; the next step removes A and gives true. On an empty trail it stays true and does no
  // harm.
  EXPECT_FALSE(menu_trail_back(t));
  EXPECT_TRUE(menu_trail_back(t));
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(menu_trail_back(t));
}

TEST(FindMenu, TrimmedAsciiCaseOnly) {
  Menu main, apfel;
  main.code = "main";
  apfel.code = "\xC3\xA4pfel";  // äpfel
  // The vector holds copies, so the pointers expected below are to its elements and not to the two
  // local menus.
  std::vector<Menu> menus{main, apfel};
  EXPECT_EQ(find_menu(menus, " Main\t"), &menus[0]);
  // Only ASCII letters are folded. The capital and the small umlaut differ in their second byte,
  // 84 against A4, so this finds nothing, while the next line differs only in "PFEL" and matches.
  EXPECT_EQ(find_menu(menus, "\xC3\x84PFEL"), nullptr);  // ÄPFEL
  EXPECT_EQ(find_menu(menus, "\xC3\xA4PFEL"), &menus[1]);
}

// The example menus `init` ships pass the check against the shipped doors.
TEST(MenusCheck, ShippedExampleMenusAreClean) {
  const fs::path assets = fs::path(KESTROVE_TEST_DATA) / ".." / ".." / "assets";
  auto dir = kestrove::testing::make_temp_dir();
  fs::create_directories(dir / "menus");
  fs::copy_file(assets / "menus.example.toml", dir / "menus" / "menus.toml");
  // Links to doors are checked against the doors in the config, so the shipped doors have to be in
  // place before load_config runs.
  fs::copy_file(assets / "doors.toml", dir / "doors.toml");
  // Naming main here makes the check also prove that the example has a menu with that code.
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nmain_menu = \"main\"\n";
  Config c = load_config(dir);
  EXPECT_EQ(menus_check_problems(c), std::vector<std::string>{});
  fs::remove_all(dir);
}
