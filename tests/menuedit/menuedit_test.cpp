// The menu editor over a commented board of three files (kestrove.toml,
// menus.toml, doors.toml in tests/data/menuedit): the document operations
// on door menus and command menus, then the screens over a scripted
// terminal: code prompts, the action picker, the item flow, linking,
// saving (what is written, what is kept, what fails) and the main-menu key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "db/sql.hpp"
#include "menuedit/menuedit.hpp"
#include "server/server.hpp"
#include "rules/settings/configsave.hpp"
#include "shell/menus.hpp"
#include "test_paths.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/ui_support.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace testing::keys;
using testing::UiRig;

// Reads in binary, so comparisons see the bytes as stored. A file that can't be opened gives an
// empty string instead of an exception, and the comparison with the expected text then fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the very end adds no empty line: "a\nb\n" and "a\nb" both give two lines. A test
// that cares about the last newline has to compare the whole text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The lines of `after` that are not at the same place in `before` (the
// files keep their line count in these edits).
std::vector<std::string> changed_lines(const std::string& before, const std::string& after) {
  const auto a = lines_of(before), b = lines_of(after);
  std::vector<std::string> out;
  // Lines are paired by position, and the shorter text is padded with empty lines. One inserted
  // line would therefore report the lines after it as changed too, wherever neighbours differ.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "", y = i < b.size() ? b[i] : "";
    if (x != y) out.push_back(x + " => " + y);
  }
  return out;
}

// Makes one key press of each byte, not of each character: "b\xc3\xa9" becomes three presses, the
// last two being the halves of one UTF-8 letter.
std::vector<std::string> typed(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// Glues key scripts together, so that typed text, repeated keys and single keys can stand in one
// list in the order they are pressed.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> key_times(size_t n, const std::string& key) { return std::vector<std::string>(n, key); }

// Gives each test a board folder with the fixture files, a server running on it and an editor that
// has read it. The fixture texts are kept beside them, so a test can tell what a save changed.
// Document tests call the operations on ed directly; screen tests go through run().
class MenuEditorTest : public testing::ServerTest {
 public:
  // The order matters: the files must lie in the folder before the server is made and before the
  // editor reads them. The editor comes last because it takes the menus through the server's
  // current settings.
  void SetUp() override {
    ServerTest::SetUp();
    const fs::path data = fs::path(KESTROVE_TEST_DATA) / "menuedit";
    fs::create_directories(dir / "menus");
    fs::copy_file(data / "menus.toml", dir / "menus" / "menus.toml");
    fs::copy_file(data / "doors.toml", dir / "doors.toml");
    main_text = slurp(data / "kestrove.toml");
    menus_text = slurp(data / "menus.toml");
    doors_text = slurp(data / "doors.toml");
    make_server(main_text);
    ed = fresh_editor();
  }

  // Reads the documents from disk as they are now. Assigning the result to ed drops unsaved edits
  // and remembered cursor positions, and a test that changes a file itself calls this to have the
  // change seen.
  MenuEditor fresh_editor() {
    MenuEditor e;
    e.menus = read_menus_doc(*current_config(*server));
    e.configs = load_config_documents(dir);
    e.server = server;
    e.node = 1;
    return e;
  }

  ConfigDoc& doors() { return ed.configs.documents[kDoorsDoc]; }
  const fs::path& folder() const { return dir; }
  // A fresh board and editor, for a table of cases that write files.
  void SetUpAgain() {
    // TearDown closes the present board before SetUp makes the next one, so the TearDown that
    // gtest runs after the test has just one board left to close. SetUp also reads the fixture
    // texts again.
    TearDown();
    SetUp();
  }
  // games renamed to arcade in both documents.
  void relink_all() {
    // The rename is given the menus document alone, so the door entry that opens games needs the
    // second call. Together they leave both menus.toml and doors.toml with something to save.
    menu_doc_rename_menu(ed.menus, 1, "arcade");
    relink_door_menu_entries(ed, "games", "arcade");
  }

  // Runs one screen of the editor on a scripted terminal.
  template <class F>
  std::unique_ptr<UiRig> run(const std::vector<std::string>& keys, F fn,
                             ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Silent) {
    // The rig is returned rather than dropped, so that the test can ask what was shown after the
    // screen has ended.
    auto rig = std::make_unique<UiRig>(keys, 80, 24, at_end);
    rig->run([&](UiScreen& s) -> awaitable<void> {
      // Editor screens draw through ed.screen. It points at a screen that belongs to the rig's
      // run, so it is set for the length of fn and cleared after it.
      ed.screen = &s;
      co_await fn();
      ed.screen = nullptr;
    });
    return rig;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    // The statement is declared after the guard and so is destroyed before it. The LIKE pattern
    // leaves out log lines that don't start with the editor's name, and the order by id gives them
    // as they were added.
    DbGuard g(db);
    Stmt st(g, "SELECT text FROM log WHERE text LIKE 'Menu Editor:%' ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code, a backup folder that was never made gives an empty list instead of an
    // exception; tests of saves that write nothing count on this.
    for (const auto& e : fs::directory_iterator(dir / "data" / "config-backup", ec)) out.push_back(e.path());
    // A directory is listed in no fixed order. Sorted by name, the copy of doors.toml comes before
    // that of menus.toml, and tests pick the copies by index.
    std::sort(out.begin(), out.end());
    return out;
  }

  MenuEditor ed;
  // The fixture files' texts as they were before any edit, for comparing with the files after a
  // save.
  std::string main_text, menus_text, doors_text;
};

// ---- The documents ----------------------------------------------------------------

TEST_F(MenuEditorTest, TheTreeListsDoorMenusThenCommandMenusWithTheirNotes) {
  const MenuTree t = build_menu_tree(ed);
  // A door menu's count takes in the doors and the door menus inside it: Games has the door LORD
  // and the menu CARDS, so 2; Card games has one door that opens a menu, so 1.
  std::vector<std::pair<std::string, std::string>> want{
      {"Doors Games", "2 entries  top level"},
      {"Doors   » Card games", "1 entries"},
      {"Menu  main         Main menu", "2 items  (main menu)"},
      {"Menu  games        Games", "2 items"},
  };
  EXPECT_EQ(t.lines, want);
  EXPECT_TRUE(t.footer.ends_with(" ~S~ave"));
  // A menu nothing opens; a deep section's label.
  menu_doc_add_menu(ed.menus, "lonely", "Nobody comes here");
  // The new menu goes inside CARDS, which is itself inside GAMES, so it is drawn two levels deep.
  // Door lines come before command menus, which puts it at index 2.
  ASSERT_TRUE(door_section_add(ed.configs, "DEEP", std::string(50, 'x'), "CARDS", 1));
  const MenuTree u = build_menu_tree(ed);
  EXPECT_EQ(u.lines.back().second, "0 items  not linked");
  // The 50-letter name is cut to 35 letters and a closing mark, 36 columns in all. Each level adds
  // two blanks before the name.
  EXPECT_EQ(u.lines[2].first, "Doors     » " + std::string(35, 'x') + "\u00bb");
  EXPECT_TRUE(u.footer.ends_with("~S~ave*"));
}

TEST_F(MenuEditorTest, EditingThenUndoingByHandLeavesEveryDocumentUnchanged) {
  // Swapping the same two menus twice must give back the exact text, comments and blank lines
  // included, because the rendered documents are compared with the fixture byte for byte below.
  menu_doc_swap_menus(ed.menus, 0, 1);
  relink_door_menu_entries(ed, "games", "arcade");
  EXPECT_TRUE(menu_editor_changed(ed));
  menu_doc_swap_menus(ed.menus, 0, 1);
  // Linking back writes "menu:games" without the blank that the fixture has after the colon, so
  // this call alone would still leave a one-character difference.
  relink_door_menu_entries(ed, "arcade", "games");
  // The door entry's text was " games" after the colon; putting it back as
  // written leaves the file as it was.
  tomledit::toml_set_keep_decor(doors().document.root().get_array_of_tables("section")->operator[](1)
                                    .get_array_of_tables("door")->operator[](0),
                                "builtin", tomledit::PlainValue("menu: games"));
  EXPECT_EQ(ed.menus.document.render(), menus_text);
  EXPECT_EQ(doors().document.render(), doors_text);
  EXPECT_FALSE(menu_editor_changed(ed));
}

TEST_F(MenuEditorTest, DoorMenuEntriesFollowWhereTheSectionTablesStand) {
  // EARLY stands before GAMES in the file, LATE after it; SELF names itself.
  ASSERT_TRUE(door_section_add(ed.configs, "LATE", "Late", "GAMES", std::nullopt));
  // A section that names itself as its parent must not be listed as its own entry, or walking down
  // the tree would not end.
  ASSERT_TRUE(door_section_add(ed.configs, "SELF", "Self", "SELF", std::nullopt));
  tomledit::ArrayOfTables* sections = door_sections_array(ed.configs);
  tomledit::Table early;
  early.insert(tomledit::Key("code"), tomledit::Item(tomledit::PlainValue("EARLY")));
  // The parent is matched without regard to case or to blanks around it, so " games " still means
  // GAMES.
  early.insert(tomledit::Key("parent"), tomledit::Item(tomledit::PlainValue(" games ")));
  // Put in by hand at index 0, because the test needs a child that stands before its parent in the
  // file.
  sections->insert(0, early);
  const std::vector<DoorMenuEntry> e = door_menu_entries(ed.configs, "games");
  // The four are EARLY, the door LORD, CARDS and LATE: children written before the parent's table,
  // then the parent's own doors, then children written after it.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].code, "EARLY");
  EXPECT_EQ(e[1].kind, DoorMenuEntry::Kind::DoorItem);
  EXPECT_EQ(e[2].code, "CARDS");
  EXPECT_EQ(e[3].code, "LATE");
  EXPECT_TRUE(door_menu_entries(ed.configs, "SELF").empty());
  // An unknown code gives an empty list, not an error.
  EXPECT_TRUE(door_menu_entries(ed.configs, "NOPE").empty());
}

TEST_F(MenuEditorTest, MenuDoorCodesAreMadeUniqueAndNamedAfterTheMenu) {
  menu_doc_add_menu(ed.menus, "blank", "   ");
  // A 30-letter code does not fit whole behind MENU_. It is cut to 21 letters, which makes 5 + 21
  // = 26 characters, four short of the 30 a code may have.
  const std::string long_code(30, 'z');
  menu_doc_add_menu(ed.menus, long_code, "Zed");
  struct Case {
    std::string menu, code, name;
  } cases[] = {
      {"games", "MENU_GAMES2", "Games"},  // MENU_GAMES is in CARDS already
      {"GAMES", "MENU_GAMES3", "Games"},
      {"blank", "MENU_BLANK", "blank"},
      {long_code, "MENU_" + std::string(21, 'Z'), "Zed"},
  };
  // The doors added stay for the later cases. MENU_GAMES is in use in another section, so the
  // first case gets the number 2; that is then taken too, so GAMES in the second case gets 3.
  for (const Case& c : cases) {
    const std::optional<std::string> code = add_menu_door(ed.configs, ed.menus, 0, c.menu);
    ASSERT_TRUE(code) << c.menu;
    EXPECT_EQ(*code, c.code) << c.menu;
    const std::vector<tomledit::Table> doors = door_section_door_tables(ed.configs, 0);
    // The door is named after the menu's title. A title of blanks counts as none, and the menu's
    // code is used instead.
    EXPECT_EQ(toml_field_text(doors.back(), "name"), c.name);
    // The door's own code is put in capitals, but the action keeps the menu code as it was given.
    EXPECT_EQ(toml_field_text(doors.back(), "builtin"), "menu:" + c.menu);
    EXPECT_EQ(door_opens_menu(doors.back()), std::optional<std::string>(c.menu));
  }
  // There is no section 9, so nothing is added and no code comes back.
  EXPECT_FALSE(add_menu_door(ed.configs, ed.menus, 9, "games"));
}

TEST_F(MenuEditorTest, RenamedMenusRepointBuiltinMenuEntriesOnly) {
  // The kind has to be written exactly "builtin", while the menu code is matched whole, ignoring
  // case and blanks around it: "  menu:  GAMES " is re-pointed, "menu:gamesx" is not.
  struct Case {
    std::string kind, builtin;
    bool repointed;
  } cases[] = {
      {"builtin", "menu:games", true},     {"builtin", "  menu:  GAMES ", true},
      {"Builtin", "menu:games", false},    {"builtin", "menu:gamesx", false},
      {"builtin", "script:games", false},  {"native", "menu:games", false},
  };
  for (const Case& c : cases) {
    tomledit::Table door;
    door.insert(tomledit::Key("code"), tomledit::Item(tomledit::PlainValue("X")));
    door.insert(tomledit::Key("kind"), tomledit::Item(tomledit::PlainValue(c.kind)));
    door.insert(tomledit::Key("builtin"), tomledit::Item(tomledit::PlainValue(c.builtin)));
    tomledit::ArrayOfTables* list = door_section_doors(ed.configs, 0);
    list->push_back(door);
    relink_door_menu_entries(ed, "games", "arcade");
    // Read from the list in the document, since relinking works on that and not on the local table
    // the entry was made from.
    const std::string now = toml_field_text((*door_section_doors(ed.configs, 0))[list->size() - 1], "builtin");
    EXPECT_EQ(now == "menu:arcade", c.repointed) << c.kind << " " << c.builtin << " -> " << now;
    // Takes the trial entry out again, so each case works on a last entry of its own. The
    // fixture's entry in the other section was re-pointed in the first round and stays so for the
    // checks below.
    list->erase(list->size() - 1);
  }
  // The fixture's own entry keeps its comment.
  EXPECT_NE(doors().document.render().find("builtin = \"menu:arcade\"   # opens a command menu"), std::string::npos);
  // Items are re-pointed by the rename itself.
  EXPECT_EQ(menu_doc_rename_menu(ed.menus, 1, "arcade").value, std::optional<size_t>(1));
  // Menus with an item that opens it come first, by code; door menus follow, by name.
  EXPECT_EQ(menu_opened_from(ed, "arcade"), (std::vector<std::string>{"main", "door menu Card games"}));
}

TEST_F(MenuEditorTest, SectionIsWithinStopsAtLoopsAndDepth) {
  // A chain S0 <- S1 <- ... <- S45, and a loop LA -> LB -> LA.
  for (int i = 0; i < 46; ++i)
    door_section_add(ed.configs, "S" + std::to_string(i), "s", i == 0 ? "" : "S" + std::to_string(i - 1), std::nullopt);
  // LA names LB before LB exists. A parent isn't checked when a section is added, which is what
  // lets the test build a loop.
  door_section_add(ed.configs, "LA", "a", "LB", std::nullopt);
  door_section_add(ed.configs, "LB", "b", "LA", std::nullopt);
  struct Case {
    std::string code, other;
    bool within;
  } cases[] = {
      {"CARDS", "GAMES", true}, {"cards", "cards", true}, {"GAMES", "CARDS", false},
      {"S39", "S0", true},      {"S40", "S0", false},     {"LA", "LB", true},
      {"LA", "GAMES", false},   {"NONE", "GAMES", false},
  };
  // The climb gives up after a fixed number of steps: S39 reaches S0 in 39, but S40 would need 40
  // and counts as outside. The limit also ends the climb from LA to GAMES, which would circle
  // between LA and LB. A section counts as within itself.
  for (const Case& c : cases) EXPECT_EQ(section_is_within(ed.configs, c.code, c.other), c.within) << c.code << " in " << c.other;
  // The loop's sections follow the tree at depth 0.
  const auto tree = menuedit_section_tree(ed.configs);
  // No top-level section leads to LA or LB, so a walk from the top misses them. They must still be
  // listed, or the sysop could not reach them to mend the loop.
  const std::vector<SectionInfo> infos = door_section_infos(ed.configs);
  EXPECT_EQ(infos[tree[tree.size() - 2].first].code, "LA");
  EXPECT_EQ(tree.back().second, 0u);
}

TEST_F(MenuEditorTest, DefaultDescriptionsComeFromWhatTheActionOpens) {
  // Codes after the colon are found in any case, so "door:lord" finds LORD, but the action word
  // has to be exact: "newscan" has a text and "NEWSCAN" has none. An unknown target or action
  // gives an empty description.
  struct Case {
    std::string action, want;
  } cases[] = {
      {"menu:GAMES", "Games"},  {"menu:nope", ""},
      {"back", "Back"},         {"doorsection:cards", "Card games"},
      {"door:lord", "Legend of the Red Dragon"}, {"logoff", "Log off"},
      {"newscan", "Scan for new messages"},      {"screen:x", "Show a screen, then Hit a key"},
      {"NEWSCAN", ""},          {"bogus", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(default_item_description(c.action, ed), c.want) << c.action;
}

TEST_F(MenuEditorTest, NewItemsGoBeforeAClosingBackWrittenExactlySo) {
  struct Case {
    std::string last_action;
    // The index where the new item lands: 1 is before the closing item, 2 is after it, at the end.
    size_t at;
  } cases[] = {{"back", 1}, {"Back", 2}, {" back", 2}, {"BACK", 2}};
  for (const Case& c : cases) {
    MenusDoc d;
    const size_t n = *menu_doc_add_menu(d, "m", "M").value;
    menu_doc_put_item(d, n, std::nullopt, MenuItem{"A", "a", "who", "", false});
    menu_doc_put_item(d, n, std::nullopt, MenuItem{"Q", "q", "back", "", false});
    // Both items start the same in each round; just the spelling of the last action is then
    // changed in its table.
    tomledit::toml_set_keep_decor(*menu_doc_item(d, n, 1), "action", tomledit::PlainValue(c.last_action));
    EXPECT_EQ(menu_add_item_before_back(d, n, MenuItem{"N", "n", "info", "", false}), std::optional<size_t>(c.at))
        << c.last_action;
  }
  // A menu without items takes the new one at index 0. An index with no menu behind it, such as 5
  // here, gives nothing.
  MenusDoc empty;
  const size_t n = *menu_doc_add_menu(empty, "m", "M").value;
  EXPECT_EQ(menu_add_item_before_back(empty, n, MenuItem{"N", "n", "info", "", false}), std::optional<size_t>(0));
  EXPECT_FALSE(menu_add_item_before_back(empty, 5, MenuItem{}));
}

TEST_F(MenuEditorTest, SaveTextsCountProblemsAndUnreachableMenus) {
  // Thirteen is one more than the list shows: p1 to p12 are written out and the last becomes "...
  // and 1 more".
  std::vector<std::string> thirteen;
  for (int i = 1; i <= 13; ++i) thirteen.push_back("p" + std::to_string(i));
  const std::string text = not_saved_text(thirteen);
  EXPECT_TRUE(text.starts_with("Not saved. Fix these first:\n\n- p1\n"));
  EXPECT_TRUE(text.ends_with("\n- p12\n... and 1 more"));
  EXPECT_EQ(reload_failure_text(std::nullopt), "");
  EXPECT_EQ(reload_failure_text(std::string("in kestrove.toml: bad")),
            "\nThe running BBS could not reload its settings: in kestrove.toml: bad");
  EXPECT_TRUE(unreachable_menus(ed, "main").empty());
  // No item or door entry opens the new menu, so it is reported. The notice has a wording for one
  // menu and another for several, hence the second menu below.
  menu_doc_add_menu(ed.menus, "one", "");
  // The main menu is given here as MAIN, and main is still left out of the list, so case doesn't
  // matter.
  EXPECT_EQ(unreachable_notice(unreachable_menus(ed, "MAIN")),
            "\n\nNothing opens one yet, so callers can't reach it. Press L on it to put it on a menu.");
  menu_doc_add_menu(ed.menus, "two", "");
  EXPECT_EQ(unreachable_menus(ed, "main"), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(unreachable_notice({"one", "two"}).find("Nothing opens one, two yet, so callers can't reach them."),
            std::string::npos);
  // The main menu itself is never unreachable, whatever opens it.
  EXPECT_EQ(unreachable_menus(ed, "one"), (std::vector<std::string>{"main", "two"}));
}

TEST_F(MenuEditorTest, WrongKindsOfSectionAndMenuKeysReadAsEmpty) {
  // Both texts are valid TOML with the wrong type under the key: a string and a number where lists
  // of tables are expected. Readers must treat them as empty, not throw.
  doors().document = tomledit::Document::parse("section = \"not a list\"\n");
  ed.menus.document = tomledit::Document::parse("menu = 3\n");
  EXPECT_TRUE(build_menu_tree(ed).rows.empty());
  EXPECT_FALSE(door_sections_array(ed.configs));
  EXPECT_FALSE(door_section_add(ed.configs, "X", "x", "", std::nullopt));
  EXPECT_TRUE(edited_door_sections(ed).empty());
  EXPECT_TRUE(menu_opened_from(ed, "main").empty());
  // Adding a section was refused, and the sysop's line is still there; it is not replaced by a new
  // list.
  EXPECT_EQ(doors().document.render(), "section = \"not a list\"\n");
}

// ---- Prompts and the picker ------------------------------------------------------------

TEST_F(MenuEditorTest, CodePromptsCheckTheRulesAndWhatExists) {
  // A refused code brings up the problem, which the blank closes. The prompt then comes back, and
  // Esc leaves it with no result. In the case with 31 letters the field takes 30 and drops the
  // last. An empty code cancels without a message, and door menu codes are trimmed and put in
  // capitals.
  struct Case {
    bool door;
    std::string title;
    std::vector<std::string> keys;
    std::optional<std::string> result;
    std::string problem;
  } cases[] = {
      {false, "Rename main", join({typed("MAIN"), {enter}}), "MAIN", ""},
      {false, "New menu", join({typed("main"), {enter}, {" "}, {esc}}), std::nullopt, "There is already a menu main."},
      {false, "New menu", join({typed("b\xc3\xa9"), {enter}, {" "}, {esc}}), std::nullopt,
       "A menu code is letters, digits, - and _ (up to 30)."},
      {false, "New menu", join({typed(std::string(31, 'a')), {enter}}), std::string(30, 'a'), ""},
      {false, "New menu", join({typed("  "), {enter}}), std::nullopt, ""},
      {true, "New door menu", join({typed(" games2 "), {enter}}), "GAMES2", ""},
      {true, "New door menu", join({typed("cards"), {enter}, {" "}, {esc}}), std::nullopt,
       "There is already a door menu CARDS."},
      {true, "New door menu", join({typed("a b"), {enter}, {" "}, {esc}}), std::nullopt,
       "A code is letters, digits, - and _ (up to 30)."},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got;
    auto rig = run(c.keys, [&]() -> awaitable<void> {
      // The texts are made afresh inside the coroutine because the prompt takes them by move and
      // the case table is const. Each prompt starts with an empty field.
      std::string title = c.title, initial;
      if (c.door) got = co_await prompt_door_menu_code(ed, std::move(title), std::move(initial));
      else got = co_await prompt_menu_code(ed, std::move(title), std::move(initial));
    });
    EXPECT_EQ(got, c.result) << c.title;
    if (!c.problem.empty()) {
      EXPECT_TRUE(rig->ever_showed(c.problem)) << c.problem;
    }
  }
}

TEST_F(MenuEditorTest, ThePickerOffersWhatExistsAndStartsOnTheCurrentChoice) {
  fs::create_directories(dir / "menus");
  // Scripts are offered without their ending, as "a" for a.rhai. One Down from the top of that
  // list has to land on it.
  for (const char* f : {"Main.rhai", "a.rhai", "b.RHAI"}) std::ofstream(dir / "menus" / f) << "";
  // current is the action the item has now, and start names the kind whose list is opened at once,
  // leaving out the list of kinds. That is why "menu" with games needs Enter twice, but "door"
  // with a start needs it once. No result means the pick was cancelled.
  struct Case {
    std::string current;
    std::optional<std::string> start;
    std::vector<std::string> keys;
    std::optional<std::string> result;
  } cases[] = {
      // The list opens on "menu", the menu list on games.
      {"MENU:Games", std::nullopt, {enter, enter}, "menu:games"},
      {"groupchat:Lobby", std::nullopt, {enter, ctrl('U'), enter}, "groupchat"},
      {"groupchat:Lobby", std::nullopt, {enter, enter}, "groupchat:Lobby"},
      // From newscan (row 8) up to screen (row 6): the prompt starts empty,
      // and an empty name cancels.
      {"newscan", std::nullopt, {up, up, enter, enter}, std::nullopt},
      {"logoff", std::nullopt, {enter}, "logoff"},
      {"", std::string("door"), {enter}, "door:LORD"},
      {"doorsection:cards", std::string("doorsection"), {up, enter}, "doorsection:GAMES"},
      {"", std::string("doorsection"), {down, enter}, "doorsection:CARDS"},
      {"", std::string("script"), {down, enter}, "script:a"},
      {"script:a", std::string("script"), {enter}, "script:a"},
      {"", std::string("menu"), {esc}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PickedAction> got;
    run(c.keys, [&]() -> awaitable<void> {
      std::string current = c.current;
      std::optional<std::string> start = c.start;
      got = co_await pick_item_action(ed, std::move(current), std::move(start));
    });
    // Compares the action text alone; new_menu is checked in the test that makes a menu.
    EXPECT_EQ(got ? std::optional<std::string>(got->action) : std::nullopt, c.result) << c.current;
  }
  // Picking among existing things must leave the documents as they were, whether or not the pick
  // was finished.
  EXPECT_FALSE(menu_editor_changed(ed));
}

TEST_F(MenuEditorTest, ThePickerMakesANewMenuWithABackItem) {
  std::optional<PickedAction> got;
  // End goes to the row that makes a new menu. The code and the title are then asked for, each
  // ended with Enter.
  run(join({{end, enter}, typed("Fresh"), {enter}, typed("Fresh things"), {enter}}), [&]() -> awaitable<void> {
    std::string current;
    std::optional<std::string> start = "menu";
    got = co_await pick_item_action(ed, std::move(current), std::move(start));
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->action, "menu:Fresh");
  // Menus main and games have index 0 and 1, so the new one is 2. The picker reports the index
  // next to the action, as the caller can't tell from the action that the menu is new.
  EXPECT_EQ(got->new_menu, std::optional<size_t>(2));
  EXPECT_EQ(menu_item_from_table(*menu_doc_item(ed.menus, 2, 0)), (MenuItem{"Q", "Back", "back", "", false}));
}

TEST_F(MenuEditorTest, ThePickerWithoutDoorsSaysSo) {
  // An empty document has no sections, so there are neither doors nor door menus to pick from. The
  // picker shows a message, which the blank closes, and returns nothing instead of opening an
  // empty list.
  doors().document = tomledit::Document::parse("");
  for (const std::string start : {"door", "doorsection"}) {
    std::optional<PickedAction> got;
    auto rig = run({" "}, [&]() -> awaitable<void> {
      std::string current;
      std::optional<std::string> s = start;
      got = co_await pick_item_action(ed, std::move(current), std::move(s));
    });
    EXPECT_FALSE(got);
    EXPECT_TRUE(rig->ever_showed(start == "door" ? "There are no doors yet" : "There are no door menus yet."));
  }
}

// ---- Items ----------------------------------------------------------------------------

TEST_F(MenuEditorTest, AnItemAddedOnTheLastRowLandsBeforeBack) {
  // Cursor to Back, Ins, key X, "Something else", "who" (row 20), the
  // offered description, then out.
  const auto keys = join({{down, insert}, typed("x"), {enter}, {end, enter}, key_times(19, down), {enter}, {enter}, {esc}});
  auto rig = run(keys, [&]() -> awaitable<void> { co_await edit_menu_items(ed, 1); });
  std::vector<std::string> got;
  // menu_doc_item gives null past the last item, and that ends the loop.
  for (size_t i = 0; const tomledit::Table* t = menu_doc_item(ed.menus, 1, i); ++i)
    got.push_back(menu_item_from_table(*t).key + " " + menu_item_from_table(*t).action + " " +
                  menu_item_from_table(*t).description);
  // The cursor was on Back when Ins was pressed, and the new item still lands above it. Its
  // description is the one offered for "who", accepted with Enter.
  EXPECT_EQ(got, (std::vector<std::string>{"D doorsection:GAMES Door games", "x who Who's online", "Q back Back"}));
  EXPECT_TRUE(rig->ever_showed("Items of games"));
}

TEST_F(MenuEditorTest, ItemKeysAreCheckedAndTheFormWritesBack) {
  // Key: blanks, then q (Back's key in another case), then Z; access to
  // blanks; hidden to Yes.
  const auto keys = join({{enter}, key_times(2, backspace), typed("  "), {enter}, {" "},
                          {enter}, key_times(2, backspace), typed("q"), {enter}, {" "},
                          {enter}, key_times(2, backspace), typed("Z"), {enter},
                          {down, down, down, down, "y"}, {esc}});
  // Works on the first item of games, whose key is D. After each refusal the blank closes the
  // message and Enter opens the field again.
  auto rig = run(keys, [&]() -> awaitable<void> { co_await edit_menu_item(ed, 1, 0); });
  EXPECT_TRUE(rig->ever_showed("An item needs a key."));
  EXPECT_TRUE(rig->ever_showed("That key is already used in this menu."));
  // Four Downs lead from the key to the hidden field, which "y" sets. The fields passed over on
  // the way keep their values.
  EXPECT_EQ(menu_item_from_table(*menu_doc_item(ed.menus, 1, 0)),
            (MenuItem{"Z", "Door games", "doorsection:GAMES", "", true}));
}

// ---- The tree ---------------------------------------------------------------------------

TEST_F(MenuEditorTest, KeysForCommandMenusOnDoorRowsOnlyExplain) {
  struct Case {
    std::string key, shown;
  } cases[] = {
      {"c", "That key works on menus of commands (the Menu lines)."},
      {"r", "That key works on menus of commands (the Menu lines)."},
      {"m", "That key works on menus of commands (the Menu lines)."},
      {"p", "Door menus show as callers see them: try it from the D key after saving."},
  };
  for (const Case& c : cases) {
    // The cursor starts on the first row, which is the door menu Games, so the key is pressed on a
    // door row. The blank closes the message, and Esc leaves without a question because nothing
    // was changed.
    auto rig = run({c.key, " ", esc}, [&]() -> awaitable<void> { co_await menu_tree(ed); });
    EXPECT_TRUE(rig->ever_showed(c.shown)) << c.key;
    EXPECT_FALSE(menu_editor_changed(ed)) << c.key;
  }
}

TEST_F(MenuEditorTest, LeavingWithEditsAsksWhatToDo) {
  struct Case {
    std::string name;
    // The chooser's rows are save, quit and keep editing, so one Down quits and two keep editing.
    // After keeping on, Esc has to ask again, which is why those scripts end with a second quit.
    // The blank in the first case closes the save report.
    std::vector<std::string> keys;
    bool saved;
  } cases[] = {
      {"save changes", {esc, enter, " "}, true},
      {"quit without saving", {esc, down, enter}, false},
      {"keep editing, then quit", {esc, down, down, enter, esc, down, enter}, false},
      {"Esc in the chooser keeps editing", {esc, esc, esc, down, enter}, false},
  };
  for (const Case& c : cases) {
    // The first case writes menus.toml, so the later ones need a new board for the comparison with
    // the fixture text to hold.
    SetUpAgain();
    menu_doc_swap_menus(ed.menus, 0, 1);  // "+" on main
    TreeOutcome out;
    auto rig = run(c.keys, [&]() -> awaitable<void> { out = co_await menu_tree(ed); });
    EXPECT_FALSE(out.preview) << c.name;
    EXPECT_TRUE(rig->ever_showed("Menus were changed")) << c.name;
    EXPECT_EQ(slurp(dir / "menus" / "menus.toml") != menus_text, c.saved) << c.name;
    // Quitting without saving does not undo the edits in memory; it just leaves the file alone.
    EXPECT_EQ(menu_editor_changed(ed), !c.saved) << c.name;
  }
}

TEST_F(MenuEditorTest, APreviewFromTheSettingsFormComesBackToIt) {
  // Enter on main, down to Prompt, P.
  TreeOutcome out;
  run({down, down, enter, down, down, down, "p"}, [&]() -> awaitable<void> { out = co_await menu_tree(ed); });
  EXPECT_TRUE(out.preview);
  // The tree ends and names the menu to its caller, which is how the preview can run outside the
  // editor's screen.
  EXPECT_EQ(out.code, "main");
  // ed.positions outlives the screen, so the second run below, on a new terminal, knows which form
  // to open and where. Prompt is row 3, the third Down from the top.
  EXPECT_EQ(ed.positions.reopen_menu, std::optional<size_t>(0));
  EXPECT_EQ(ed.positions.form.selected, 3u);
  // The tree opens the form again, on the same field; Esc there, Esc here.
  auto rig = run({esc, esc}, [&]() -> awaitable<void> { out = co_await menu_tree(ed); });
  EXPECT_FALSE(out.preview);
  // The request to open the form is used up, so the next visit to the tree starts on the tree.
  EXPECT_FALSE(ed.positions.reopen_menu);
  EXPECT_TRUE(rig->ever_showed("Menu main"));
  EXPECT_TRUE(rig->ever_showed("\\1 = Ctrl-A colour code"));
}

TEST_F(MenuEditorTest, RenamingTheMainMenuSaysToPressM) {
  // Two Downs reach main, below the two door menus. Ctrl-U clears the code offered for the rename,
  // the blank closes the notice, and the last keys answer the question on leaving with quit.
  auto rig = run(join({{down, down, "r", ctrl('U')}, typed("MAIN"), {enter}, {" "}, {esc}, {down, enter}}),
                 [&]() -> awaitable<void> { co_await menu_tree(ed); });
  EXPECT_TRUE(rig->ever_showed("main was the main menu: press M on MAIN after saving"));
  EXPECT_TRUE(rig->ever_showed("Menus were changed"));
  EXPECT_EQ(menu_doc_menus(ed.menus).front(), "MAIN");
  // The rename was made in the document, as the check above shows, but quitting must keep it out
  // of the file.
  EXPECT_EQ(slurp(dir / "menus" / "menus.toml"), menus_text);
}

TEST_F(MenuEditorTest, TheSettingsFormWritesEachFieldItsOwnWay) {
  // Title cleared, Screen to blanks, Prompt with \1 codes, Hot keys off,
  // Access refused then cleared.
  const auto keys = join({{down, enter, ctrl('U'), " ", enter},
                          {down, enter, ctrl('U')}, typed("   "), {enter},
                          {down, enter, ctrl('U')}, typed("\\1h\\1cPick:"), {enter},
                          {down, "n"},
                          {down, enter, ctrl('U')}, typed("LEVEL ("), {enter}, {" ", ctrl('U')}, typed("LEVEL 20"), {enter},
                          {esc}});
  // The refused access rule leaves its text in the field, so the script clears it with Ctrl-U
  // before typing the valid one.
  run(keys, [&]() -> awaitable<void> { co_await menu_settings_form(ed, 1); });
  const tomledit::Table& t = *menu_doc_menu_table(ed.menus, 1);
  EXPECT_EQ(toml_field_text(t, "title"), "");
  // A screen name of blanks takes the key out of the table; it is not written as an empty string.
  EXPECT_FALSE(t.contains("screen"));
  // The sysop types a backslash and a 1 as two characters, and the document gets the single
  // control byte Ctrl-A for them.
  EXPECT_EQ(toml_field_text(t, "prompt"), "\001h\001cPick:");
  EXPECT_EQ(toml_field_text(t, "hotkeys"), "false");
  EXPECT_EQ(toml_field_text(t, "access"), "LEVEL 20");
  // Hot keys off: item keys may be words now.
  EXPECT_FALSE(menu_uses_hotkeys(ed.menus, 1));
}

// ---- Door menus -----------------------------------------------------------------------

std::vector<std::string> door_codes(const ConfigDocs& docs, size_t section) {
  // Lists just the doors of the section itself, in file order; door menus inside it are not among
  // them.
  std::vector<std::string> out;
  for (const tomledit::Table& t : door_section_door_tables(docs, section)) out.push_back(toml_field_text(t, "code"));
  return out;
}

TEST_F(MenuEditorTest, AddingToADoorMenu) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    // The door codes expected in GAMES and in CARDS, then the section codes in file order. Taking
    // a door from another menu moves it, so CARDS ends up empty in that case. A menu inside GAMES
    // goes right after it, which puts SUB before CARDS.
    std::vector<std::string> games_doors, cards_doors;
    std::vector<std::string> sections;
  } cases[] = {
      {"a menu of commands", {end, enter, down, enter}, {"LORD", "MENU_GAMES2"}, {"MENU_GAMES"}, {"GAMES", "CARDS"}},
      {"a new door", join({{enter}, typed("tw"), {enter}, typed("Trade Wars"), {enter}, {down, enter}, {" "}, {esc}}),
       {"LORD", "TW"}, {"MENU_GAMES"}, {"GAMES", "CARDS"}},
      {"a door from another door menu", {down, enter, enter}, {"LORD", "MENU_GAMES"}, {}, {"GAMES", "CARDS"}},
      {"a door menu inside", join({{down, down, enter}, typed("sub"), {enter}, typed(" Sub "), {enter}, {esc}}),
       {"LORD"}, {"MENU_GAMES"}, {"GAMES", "SUB", "CARDS"}},
      {"a new menu of commands", join({{end, enter, end, enter}, typed("fresh"), {enter}, typed("Fresh"), {enter}, {esc}}),
       {"LORD", "MENU_FRESH"}, {"MENU_GAMES"}, {"GAMES", "CARDS"}},
      {"nothing", {esc}, {"LORD"}, {"MENU_GAMES"}, {"GAMES", "CARDS"}},
  };
  for (const Case& c : cases) {
    // Nothing is saved here, so reading the files again undoes the case before.
    ed = fresh_editor();
    run(c.keys, [&]() -> awaitable<void> { co_await add_to_door_menu(ed, "games"); });
    // The section is looked up by code because an added SUB moves CARDS from index 1 to 2.
    EXPECT_EQ(door_codes(ed.configs, *door_section_index(ed.configs, "GAMES")), c.games_doors) << c.name;
    EXPECT_EQ(door_codes(ed.configs, *door_section_index(ed.configs, "CARDS")), c.cards_doors) << c.name;
    std::vector<std::string> sections;
    for (const SectionInfo& i : door_section_infos(ed.configs)) sections.push_back(i.code);
    EXPECT_EQ(sections, c.sections) << c.name;
    // What was added reads back through the settings reader.
    EXPECT_NO_THROW(parse_doors_toml(doors().document.render())) << c.name;
  }
  EXPECT_EQ(door_section_infos(ed.configs).size(), 2u);
  ed = fresh_editor();
  // Done once more on its own, to check what the table can't: the parent that was written, and
  // that " Sub " lost its blanks.
  run(join({{down, down, enter}, typed("sub"), {enter}, typed(" Sub "), {enter}, {esc}}),
      [&]() -> awaitable<void> { co_await add_to_door_menu(ed, "games"); });
  EXPECT_EQ(door_section_infos(ed.configs)[1].parent, "GAMES");
  EXPECT_EQ(door_section_infos(ed.configs)[1].name, "Sub");
}

// A long door-menu name is cut to 60 inside its title; the words around it stay.
TEST_F(MenuEditorTest, LongDoorMenuNamesAreCutInsideTheirTitles) {
  std::string text = doors_text;
  const std::string name(70, 'n');
  // The 14 characters replaced are the whole of name = "Games", quotes included, so the line stays
  // valid TOML.
  text.replace(text.find("name = \"Games\""), 14, "name = \"" + name + "\"");
  // The file is closed at the end of this statement, so the text is on disk before the editor
  // reads it.
  std::ofstream(dir / "doors.toml", std::ios::trunc) << text;
  ed = fresh_editor();
  auto rig = run({esc}, [&]() -> awaitable<void> { co_await add_to_door_menu(ed, "games"); });
  // The 70 letters come out as 59 and a closing mark, 60 columns together.
  EXPECT_TRUE(rig->ever_showed("Add to " + std::string(59, 'n') + "\u00bb"));
}

TEST_F(MenuEditorTest, AMenuDoorOpensItsMenuOrSaysItIsMissing) {
  struct Case {
    std::string builtin, shown;
  } cases[] = {
      {"menu: games", "Items of games"},
      {"menu:nowhere", "There is no menu nowhere."},
  };
  for (const Case& c : cases) {
    ed = fresh_editor();
    // The only door in CARDS, which opens the menu games in the fixture.
    tomledit::Table& door = (*door_section_doors(ed.configs, 1))[0];
    tomledit::toml_set_keep_decor(door, "builtin", tomledit::PlainValue(c.builtin));
    // Enter takes the first row, "Open menu". The next key depends on what that brings up: Esc
    // leaves the list of items, a blank closes the message.
    auto rig = run({enter, c.shown.starts_with("Items") ? esc : " "},
                   [&]() -> awaitable<void> { co_await edit_door_entry(ed, 1, 0); });
    EXPECT_TRUE(rig->ever_showed("Open menu")) << c.builtin;
    EXPECT_TRUE(rig->ever_showed(c.shown)) << c.builtin;
  }
}

TEST_F(MenuEditorTest, DoorMenusWithEntriesAreNotRemoved) {
  // The code is given in small letters and still finds GAMES. The one key closes the message; no
  // question is asked while there are entries.
  auto rig = run({" "}, [&]() -> awaitable<void> { co_await remove_door_menu(ed, "games"); });
  EXPECT_TRUE(rig->ever_showed("Games still has entries: remove them or move them to"));
  door_section_add(ed.configs, "EMPTY", "Nothing here", "", std::nullopt);
  auto yes = run({"y"}, [&]() -> awaitable<void> { co_await remove_door_menu(ed, "empty"); });
  EXPECT_TRUE(yes->ever_showed("Remove the door menu Nothing here?"));
  EXPECT_EQ(door_section_infos(ed.configs).size(), 2u);
  // Adding a section and removing it again must leave the text exactly as it was, with no blank
  // line left over.
  EXPECT_EQ(doors().document.render(), doors_text);
}

TEST_F(MenuEditorTest, TheDoorMenuListMovesDoorsAndRenamesCarryItsSubMenus) {
  // A second door gives LORD something to change places with.
  add_menu_door(ed.configs, ed.menus, 0, "main");
  // GAMES lists LORD, MENU_MAIN, then CARDS. "-" on LORD does nothing;
  // "+" moves it below MENU_MAIN; "+" on CARDS only explains; then E and a
  // new code.
  auto rig = run(join({{"-", "+", down, "+", " ", "e", enter, ctrl('U')}, typed("ARCADE"), {enter, esc, esc}}),
                 [&]() -> awaitable<void> { co_await edit_door_menu(ed, "GAMES"); });
  // The section is still at index 0: renaming it changes its code, not its place in the file.
  EXPECT_EQ(door_codes(ed.configs, 0), (std::vector<std::string>{"MENU_MAIN", "LORD"}));
  EXPECT_TRUE(rig->ever_showed("Door menus inside this one are listed before or after its doors"));
  EXPECT_TRUE(rig->ever_showed("opens menu main"));
  const std::vector<SectionInfo> infos = door_section_infos(ed.configs);
  EXPECT_EQ(infos[0].code, "ARCADE");
  // CARDS named GAMES as its parent. Had the rename not changed that too, CARDS would no longer
  // lie inside the renamed menu.
  EXPECT_EQ(infos[1].parent, "ARCADE");
}

TEST_F(MenuEditorTest, DoorsForMenuItemsShareOneHiddenSection) {
  std::vector<std::optional<std::string>> made;
  // The first round has to make the shared section and the second has to find it again. Three
  // sections at the end, GAMES, CARDS and MENUDOORS, show that it was made once.
  for (const std::string code : {"one", "two"}) {
    run(join({typed(code), {enter}, typed("Door " + code), {enter}, {enter}, {" "}, {esc}}), [&]() -> awaitable<void> {
      std::optional<std::string> got = co_await new_door_for_item(ed);
      made.push_back(got);
    });
  }
  EXPECT_EQ(made, (std::vector<std::optional<std::string>>{"ONE", "TWO"}));
  const std::optional<size_t> holder = door_section_index(ed.configs, "MENUDOORS");
  ASSERT_TRUE(holder);
  EXPECT_EQ(door_codes(ed.configs, *holder), (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_EQ(door_section_infos(ed.configs).size(), 3u);
  // Read back with the settings reader, so the hidden mark is checked as the running system would
  // see it, not just as text in the document.
  const Doors read = parse_doors_toml(doors().document.render());
  EXPECT_TRUE(read.section.back().hidden);
  EXPECT_EQ(build_menu_tree(ed).lines[2].second, "2 entries  hidden: used on menus");
}

// ---- Linking --------------------------------------------------------------------------

TEST_F(MenuEditorTest, ACancelledKeyDropsTheCopyOfTheBuiltInMainMenu) {
  // An empty main_menu means that the built-in main menu is in use, which is what makes the link
  // screen offer a copy of it.
  make_server("[bbs]\nname = \"Test BBS\"\nmain_menu = \"\"\n");
  // make_server has put another server in place of the one the editor was given. The documents
  // read in SetUp stay.
  ed.server = server;
  // L's first row is the built-in main menu; "main" exists, so the code is
  // asked with main2 offered; then Esc at the key.
  auto rig = run({enter, enter, esc}, [&]() -> awaitable<void> {
    // The row stands for the menu games, index 1, as if L had been pressed on it in the tree.
    TreeRow row{TreeRow::Kind::CommandMenu, 1, {}, 0};
    co_await link_menu(ed, row);
  });
  EXPECT_TRUE(rig->ever_showed("The main menu: a new key (makes an editable copy of the built-in one)"));
  EXPECT_TRUE(rig->ever_showed("main2"));
  // The copy has to exist before a key can be put on it, so cancelling at the key must take main2
  // out again.
  EXPECT_EQ(menu_doc_menus(ed.menus), (std::vector<std::string>{"main", "games"}));
  EXPECT_FALSE(menu_editor_changed(ed));
}

TEST_F(MenuEditorTest, LinkTargetsLeaveOutTheSubjectAndWhatLiesInsideIt) {
  struct Case {
    TreeRow subject;
    // Texts that must appear in the list and texts that must not. CARDS lies inside GAMES, so
    // offering it as a place for GAMES would let the sysop close a loop. The other way round is
    // fine. main is offered as the main menu and so not a second time as an ordinary one.
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {TreeRow{TreeRow::Kind::CommandMenu, 1, {}, 0},
       {"The main menu (main): a new key", "Door menu Games: a new entry", "  Door menu Card games: a new entry"},
       {"Menu games", "Menu main"}},
      {TreeRow{TreeRow::Kind::DoorMenu, 0, "GAMES", 0},
       {"Menu games (Games): a new key"},
       {"Door menu Games", "Door menu Card games"}},
      {TreeRow{TreeRow::Kind::DoorMenu, 0, "CARDS", 1}, {"Door menu Games: move it inside"}, {"Door menu Card games"}},
  };
  for (const Case& c : cases) {
    auto rig = run({esc}, [&]() -> awaitable<void> { co_await link_menu(ed, c.subject); });
    for (const std::string& s : c.shown) EXPECT_TRUE(rig->ever_showed(s)) << s;
    for (const std::string& s : c.hidden) EXPECT_FALSE(rig->ever_showed(s)) << s;
  }
}

TEST_F(MenuEditorTest, LinkingPutsAKeyOnTheChosenMenu) {
  // The title is a blank on purpose: the new item's description then falls back to the menu's
  // code, as the last check shows.
  menu_doc_add_menu(ed.menus, "news", " ");
  // First row, the main menu: key g is taken (G), then N.
  auto rig = run(join({{enter}, typed("g"), {enter}, {" "}, typed("N"), {enter}, {" "}}), [&]() -> awaitable<void> {
    TreeRow row{TreeRow::Kind::CommandMenu, 2, {}, 0};
    co_await link_menu(ed, row);
  });
  EXPECT_TRUE(rig->ever_showed("Where should news go"));
  EXPECT_TRUE(rig->ever_showed("Key g is already used in that menu."));
  EXPECT_TRUE(rig->ever_showed("Key N on menu main now opens news. S saves."));
  // main had two items, so the new one is at index 2. The key g was refused because G is in use
  // there; case doesn't make it a different key.
  EXPECT_EQ(menu_item_from_table(*menu_doc_item(ed.menus, 0, 2)), (MenuItem{"N", "news", "menu:news", "", false}));
}

// ---- Saving ---------------------------------------------------------------------------

TEST_F(MenuEditorTest, ASaveWritesOnlyTheChangedLinesKeepsCommentsAndBacksUp) {
  // On the tree: R on games (row 4), the new code, the notice of the
  // re-pointed item; S and its report; Esc leaves at once.
  const auto keys = join({{down, down, down, "r", ctrl('U')}, typed("arcade"), {enter}, {" "}, {"s"}, {" "}, {esc}});
  TreeOutcome out;
  auto rig = run(keys, [&]() -> awaitable<void> { out = co_await menu_tree(ed); });
  EXPECT_FALSE(out.preview);
  EXPECT_TRUE(rig->ever_showed("1 item(s) that opened games now open arcade."));
  EXPECT_TRUE(rig->ever_showed("Saved doors.toml, menus.toml (old copies in data/config-backup)."));
  // After the save nothing counts as changed, so Esc must leave without the question.
  EXPECT_FALSE(rig->ever_showed("Menus were changed"));
  const std::string menus_now = slurp(dir / "menus" / "menus.toml");
  const std::string doors_now = slurp(dir / "doors.toml");
  // Just two lines differ: the menu's own code and the item that opens it. The comment after the
  // item's action is still in place.
  EXPECT_EQ(changed_lines(menus_text, menus_now),
            (std::vector<std::string>{
                "action = \"menu:games\"  # the games menu => action = \"menu:arcade\"  # the games menu",
                "code = \"games\" => code = \"arcade\""}));
  // The entry had a blank after the colon and is written without one; the rest of the line is
  // kept.
  EXPECT_EQ(changed_lines(doors_text, doors_now),
            (std::vector<std::string>{"builtin = \"menu: games\"   # opens a command menu => builtin = "
                                      "\"menu:arcade\"   # opens a command menu"}));
  EXPECT_EQ(slurp(dir / "kestrove.toml"), main_text);
  const std::vector<fs::path> copies = backups();
  // One copy for each file that was written. kestrove.toml was not touched, so it has none.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies[0].filename().string().starts_with("doors.toml."));
  EXPECT_EQ(slurp(copies[0]), doors_text);
  EXPECT_EQ(slurp(copies[1]), menus_text);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Menu Editor: saved doors.toml, menus.toml"}));
  EXPECT_TRUE(check_config_folder(dir).empty());
  EXPECT_FALSE(menu_editor_changed(ed));
  // The running system took the new menus up.
  EXPECT_EQ(load_menus(*current_config(*server)).back().code, "arcade");
}

TEST_F(MenuEditorTest, ASaveMakesADoorsFileThatWasNotThere) {
  // The editor is made again after the removal, so it starts with an empty doors document and no
  // file behind it.
  fs::remove(dir / "doors.toml");
  ed = fresh_editor();
  ASSERT_TRUE(door_section_add(ed.configs, "GAMES", "Games", "", std::nullopt));
  bool saved = false;
  auto rig = run({" "}, [&]() -> awaitable<void> { saved = co_await save_menu_editor(ed); });
  EXPECT_TRUE(saved);
  EXPECT_TRUE(rig->ever_showed("Saved doors.toml (old copies in data/config-backup)."));
  // The whole file is compared: an empty parent is left out, not written as an empty string.
  EXPECT_EQ(slurp(dir / "doors.toml"), "[[section]]\ncode = \"GAMES\"\nname = \"Games\"\n");
  // There was no earlier file, so there is nothing to copy, although the report has its usual
  // wording.
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(check_config_folder(dir).empty());
}

TEST_F(MenuEditorTest, SavingNothingWritesNothing) {
  auto rig = run({" "}, [&]() -> awaitable<void> { co_await save_menu_editor(ed); });
  EXPECT_TRUE(rig->ever_showed("Nothing has changed."));
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(MenuEditorTest, SaveFailuresAreReportedWithWhatWasWritten) {
  struct Case {
    std::string name;
    // Takes the test as an argument and runs after the board has been made anew; an edit made
    // while the table is built would be lost.
    std::function<void(MenuEditorTest&)> setup;
    std::vector<std::string> shown;
    // Whether doors.toml reached the disk before the save stopped. It is written ahead of
    // menus.toml, so a failure to write the second file leaves the first one saved.
    bool doors_written;
  } cases[] = {
      {"menus.toml cannot be written",
       [](MenuEditorTest& t) {
         t.relink_all();
         // A folder with something in it now has the name the new text is first written under, so
         // it can neither be opened as a file nor simply be replaced.
         fs::create_directories(t.folder() / "menus" / "menus.toml.new" / "x");
       },
       {"menus.toml: could not write", "Already written: doors.toml"}, true},
      {"the menus do not load",
       [](MenuEditorTest& t) {
         t.relink_all();
         // doors.toml has a valid change waiting here, and it still isn't written: the checks
         // cover all the documents before the first write.
         t.ed.menus.document = tomledit::Document::parse("menu = 3\n");
       },
       {"Not saved. Fix these first:", "- in menus.toml"}, false},
      {"menus.toml was changed by someone else",
       [](MenuEditorTest& t) {
         menu_doc_add_menu(t.ed.menus, "mine", "Mine");
         std::ofstream(t.folder() / "menus" / "menus.toml", std::ios::app) << "# theirs\n";
         // The expected text follows the other person's edit, so the comparison below proves that
         // their line was not overwritten.
         t.menus_text += "# theirs\n";
       },
       {"menus.toml: changed on disk since it was read"}, false},
      {"a menu opens a missing menu",
       [](MenuEditorTest& t) { menu_doc_remove_menu(t.ed.menus, 1); },
       {"Not saved. Fix these first:", "games"}, false},
  };
  for (const Case& c : cases) {
    // The new board comes before the case's setup, and also puts back the fixture text that one
    // case adds to.
    SetUpAgain();
    c.setup(*this);
    bool saved = true;
    auto rig = run({" "}, [&]() -> awaitable<void> { saved = co_await save_menu_editor(ed); });
    EXPECT_FALSE(saved) << c.name;
    for (const std::string& s : c.shown) EXPECT_TRUE(rig->ever_showed(s)) << c.name << ": " << s;
    EXPECT_EQ(slurp(dir / "menus" / "menus.toml"), menus_text) << c.name;
    EXPECT_EQ(slurp(dir / "doors.toml") != doors_text, c.doors_written) << c.name;
    if (c.doors_written) {
      // A file that was written counts as saved even though the save as a whole failed, so trying
      // again has just menus.toml left to write.
      EXPECT_FALSE(doors().changed()) << c.name;
    }
    EXPECT_TRUE(menu_editor_changed(ed)) << c.name;
  }
}

TEST_F(MenuEditorTest, AHangUpInANestedScreenWritesNothing) {
  // Into the items of games, Ins, a key, then the line drops.
  const auto keys = join({{down, down, down, enter, down, down, down, down, down, down, enter, insert}, typed("k")});
  // The error has to pass up through the nested screens to the caller. None of them may take it
  // for an Esc and carry on to a save.
  EXPECT_THROW(run(keys, [&]() -> awaitable<void> { co_await menu_tree(ed); }, ScriptedStream::AtEnd::Close),
               Error);
  EXPECT_EQ(slurp(dir / "menus" / "menus.toml"), menus_text);
  EXPECT_EQ(slurp(dir / "doors.toml"), doors_text);
  EXPECT_TRUE(backups().empty());
}

TEST_F(MenuEditorTest, AfterTheMainMenuKeyTheChecksJudgeTheNewMainMenu) {
  // M on games: yes; kestrove.toml is written and read back.
  auto rig = run({down, down, down, "m", "y", " ", esc}, [&]() -> awaitable<void> { co_await menu_tree(ed); });
  EXPECT_TRUE(rig->ever_showed("Make games the main menu?"));
  EXPECT_TRUE(rig->ever_showed("games is now the main menu (kestrove.toml [bbs] main_menu)."));
  // The server's own settings are asked, not the file, so this shows that the running system took
  // the change up.
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "games");
  EXPECT_NE(slurp(dir / "kestrove.toml").find("main_menu = \"games\"     # the menu callers start in"),
            std::string::npos);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Menu Editor: main menu is now games"}));
  EXPECT_EQ(build_menu_tree(ed).lines[3].second, "2 items  (main menu)");
  // Removing the old main menu now saves; removing the new one does not.
  struct Case {
    // The index of the menu to remove: 1 is games, the new main menu, and 0 is main, which no
    // other menu opens now.
    size_t remove;
    bool saves;
  } cases[] = {{1, false}, {0, true}};
  // Both cases start from this copy. The refused one goes first because it writes nothing; after
  // the other, the copy would no longer match menus.toml on disk.
  const MenuEditor kept = ed;
  for (const Case& c : cases) {
    ed = kept;
    menu_doc_remove_menu(ed.menus, c.remove);
    bool saved = false;
    run({" "}, [&]() -> awaitable<void> { saved = co_await save_menu_editor(ed); });
    EXPECT_EQ(saved, c.saves) << c.remove;
  }
  // M on the main menu offers the built-in one back.
  auto back = run({"y", " "}, [&]() -> awaitable<void> { co_await main_menu_key(ed, 0); });
  EXPECT_TRUE(back->ever_showed("Use the built-in main menu again instead of games?"));
  EXPECT_TRUE(back->ever_showed("The built-in main menu is back"));
  // An empty name is how the settings say that the built-in main menu is used.
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "");
}

TEST_F(MenuEditorTest, TheMainMenuKeySavesFirstAndStopsOnProblems) {
  // The blank and the question mark are not allowed in a menu code.
  menu_doc_add_menu(ed.menus, "bad name?", "");  // refused: nothing changes
  // This is the edit that counts: an item of main now opens a menu that does not exist, which the
  // checks before a save refuse.
  tomledit::toml_set_keep_decor(*menu_doc_item(ed.menus, 0, 0), "action", tomledit::PlainValue("menu:nowhere"));
  auto rig = run({"y", " "}, [&]() -> awaitable<void> { co_await main_menu_key(ed, 1); });
  EXPECT_TRUE(rig->ever_showed("Not saved. Fix these first:"));
  // The edits are saved before the setting is written, so a failed check leaves the old main menu
  // in force and kestrove.toml as it was. Otherwise the setting could name a menu that is not yet
  // on disk.
  EXPECT_EQ(current_config(*server)->main.bbs.main_menu, "main");
  EXPECT_EQ(slurp(dir / "kestrove.toml"), main_text);
}

}  // namespace
}  // namespace kestrove
