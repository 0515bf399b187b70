// Editing menus.toml in place: every operation keeps the comments and the
// layout it does not touch; saving checks, backs up and replaces safely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "rules/settings/configsave.hpp"
#include "tests/support/db_fixture.hpp"
#include "shell/menus.hpp"
#include "rules/settings/menusdoc.hpp"
#include "tests/support/fake_time.hpp"
#include "tomledit/helpers.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace fs = std::filesystem;
using tomledit::Table;

namespace {

// Gives each test its own board folder and a Config whose home points to it. Googletest builds a
// new fixture object per test, so neither files nor settings carry over from one test to the next.
class MenusDocTest : public ::testing::Test {
 protected:
  // The menus folder is made here because an output stream doesn't create folders. The file
  // menus.toml is not made: a test that doesn't call write_menus starts without one.
  void SetUp() override {
    dir = make_temp_dir();
    config.home = dir;
    config.main = default_config();
    fs::create_directories(dir / "menus");
  }
  // The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Replaces the whole file on each call. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before a following read. Binary mode keeps the bytes as
  // given.
  void write_menus(const std::string& text) { std::ofstream(dir / "menus/menus.toml", std::ios::binary) << text; }
  // Gives an empty string for a file that can't be opened, so an empty result alone doesn't prove
  // that the file exists.
  std::string file(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string menus_text() const { return file(dir / "menus/menus.toml"); }
  // A missing backup folder only sets ec and gives an empty list, which lets tests check that no
  // backup was made. The names are sorted because a folder is listed in no fixed order.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "backup", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  MenusDoc read() { return read_menus_doc(config); }

  fs::path dir;
  Config config;
};

// Every comment line of the text.
std::vector<std::string> comments(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A line with a double quote is skipped, since a # in it could belong to a string. Comments
    // behind a quoted value, such as "# main menu", are therefore not collected and need a check
    // of their own.
    const size_t hash = line.find('#');
    if (hash != std::string::npos && line.find('"') == std::string::npos) out.push_back(line.substr(hash));
  }
  return out;
}

// The tests address this text by position: menu 0 is main with items G and O, menu 1 is games with
// item B. G links to games, and the screen of games is named after its own code. The comments
// stand in different places on purpose: above a table, behind a header, behind a value and at the
// very end. Exact spacing is compared, so a change here reaches many tests.
constexpr const char* kTwoMenus = R"(# The board's menus
# (kept by hand)

[[menu]]  # the first one
code = "main"   # main menu
title = "Main"
[[menu.item]]
# play
key = "G"        # G for games
description = "Games"
action = "menu:games"
[[menu.item]]
key = "O"
description = "Off"
action = "logoff"
access = "LEVEL 10"   # anyone
hidden = true

# Games live here
[[menu]]
code = "games"
title = "Games"
screen = "MENU/Games"
[[menu.item]]
key = "B"
description = "Back"
action = "back"

# the end
)";

}  // namespace

// Walks a document from no file at all to the first save. The header comment comes with the first
// menu, not with the read, which leaves the text empty and unchanged.
TEST_F(MenusDocTest, AMissingFileStartsEmptyAndGetsTheHeaderComment) {
  MenusDoc d = read();
  EXPECT_EQ(d.document.render(), "");
  EXPECT_FALSE(menu_doc_changed(d));
  EXPECT_EQ(kMenusHeaderComment.size(), 152u);
  // Code and title are both trimmed. The value returned is the position of the new menu, here 0.
  auto r = menu_doc_add_menu(d, "  Games ", "  Fun and games ");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, 0u);
  EXPECT_TRUE(menu_doc_changed(d));
  EXPECT_EQ(d.document.render(),
            std::string(kMenusHeaderComment) + "[[menu]]\ncode = \"Games\"\ntitle = \"Fun and games\"\n");
  // The result is the list of problems, so empty means written.
  EXPECT_TRUE(write_menus_toml(d, config, dir / "backup").empty());
  EXPECT_TRUE(backups().empty());  // nothing to back up the first time
  // A successful write makes the saved text the new base, so the same document can be edited and
  // written again.
  EXPECT_FALSE(menu_doc_changed(d));
  EXPECT_EQ(menus_from_doc(d).at(0).code, "Games");
  // No helper file may be left beside menus.toml after the save.
  EXPECT_FALSE(fs::exists(dir / "menus/menus.toml.new"));
}

TEST_F(MenusDocTest, AFileOfCommentsOnlyKeepsThemAndGetsNoHeader) {
  write_menus("# my own words\n\n");
  MenusDoc d = read();
  // An empty title is still written as a key, as the last check shows.
  ASSERT_TRUE(menu_doc_add_menu(d, "main", ""));
  const std::string text = d.document.render();
  EXPECT_TRUE(text.starts_with("# my own words\n")) << text;
  // Comments count as content, so the header is not put on top of them.
  EXPECT_EQ(text.find("Menus for Kestrove"), std::string::npos);
  EXPECT_NE(text.find("title = \"\""), std::string::npos);
}

// A code must have the right form and must not be in use, in any letter case. The message quotes
// the code as it was given.
TEST_F(MenusDocTest, CodesAreCheckedAndTakenOnlyOnce) {
  write_menus(kTwoMenus);
  MenusDoc d = read();
  const std::string before = d.document.render();
  EXPECT_EQ(menu_doc_add_menu(d, "GAMES", "x").error, "There is already a menu GAMES.");
  // 31 letters are refused here and 30 are accepted below, which fixes both sides of the limit.
  EXPECT_EQ(menu_doc_add_menu(d, std::string(31, 'a'), "x").error, "A menu code is letters, digits, - and _ (up to 30).");
  EXPECT_EQ(menu_doc_add_menu(d, "a b", "x").error, "A menu code is letters, digits, - and _ (up to 30).");
  EXPECT_EQ(menu_doc_add_menu(d, "", "x").error, "A menu code is letters, digits, - and _ (up to 30).");
  EXPECT_EQ(menu_doc_copy_menu(d, 7, "other").error, "No such menu.");
  EXPECT_EQ(menu_doc_rename_menu(d, 0, "games").error, "There is already a menu games.");
  EXPECT_EQ(d.document.render(), before);  // a refused operation changes nothing
  EXPECT_TRUE(menu_doc_add_menu(d, std::string(30, 'a'), "x"));
  EXPECT_TRUE(is_menu_code("A-z_09"));
  // is_menu_code takes the text as it stands, without trimming, so the leading space makes it
  // invalid.
  EXPECT_FALSE(is_menu_code(" main"));
  // The lookup trims and ignores case. It returns a position, so 0 means that the first menu was
  // found, not that there is none.
  EXPECT_EQ(menu_doc_has_menu(d, " MAIN "), 0u);
  EXPECT_EQ(menu_doc_menus(d), (std::vector<std::string>{"main", "games", std::string(30, 'a')}));
}

TEST_F(MenusDocTest, EditsKeepEveryComment) {
  write_menus(kTwoMenus);
  MenusDoc d = read();
  // Collected before the first edit; each of these must still be found in the text after all the
  // edits.
  const auto before = comments(d.document.render());
  ASSERT_TRUE(menu_doc_add_menu(d, "files", "Files"));
  menu_doc_set_menu_field(d, 0, "title", "The main menu");
  menu_doc_set_menu_bool(d, 0, "hotkeys", false);
  MenuItem item{"X", "Exit", "logoff", "", false};
  // With a position given, the item goes in before the one that is there: G, O becomes G, X, O.
  ASSERT_EQ(menu_doc_put_item(d, 0, 1, item), 1u);
  // X changes places with O and the new position is returned, so the order is now G, O, X.
  EXPECT_EQ(menu_doc_move_item(d, 0, 1, MoveDirection::Down), 2u);
  // The copy goes to the end, behind files, and so becomes menu 3. The positions used before it
  // stay valid.
  ASSERT_TRUE(menu_doc_copy_menu(d, 0, "main2"));
  ASSERT_TRUE(menu_doc_rename_menu(d, 1, "play"));
  const std::string text = d.document.render();
  for (const std::string& c : before) EXPECT_NE(text.find(c), std::string::npos) << c << "\n" << text;
  EXPECT_NE(text.find("title = \"The main menu\"\n"), std::string::npos);
  // Shows that a comment behind a quoted value also stays, which the loop above doesn't cover.
  EXPECT_NE(text.find("code = \"main\"   # main menu\n"), std::string::npos);
  // It still loads, menus and items in file order.
  const auto menus = menus_from_doc(d);
  ASSERT_EQ(menus.size(), 4u);
  EXPECT_EQ(menus[0].code, "main");
  EXPECT_FALSE(menus[0].hotkeys);
  ASSERT_EQ(menus[0].item.size(), 3u);
  // Renaming games to play also changed the link in the first item.
  EXPECT_EQ(menus[0].item[0].action, "menu:play");
  EXPECT_EQ(menus[0].item[2].key, "X");
  EXPECT_EQ(menus[1].code, "play");
  EXPECT_EQ(menus[2].code, "files");
  EXPECT_EQ(menus[3].code, "main2");
  EXPECT_EQ(menus[3].item.size(), 3u);
}

// A screen named after the menu's own code, in any letter case, belongs to that menu and isn't
// taken over by the copy. A screen with another name is shared and stays. The added third menu
// covers the second case.
TEST_F(MenusDocTest, CopyingDropsTheOriginalsOwnScreen) {
  write_menus(kTwoMenus + std::string("[[menu]]\ncode = \"other\"\nscreen = \"menu/elsewhere\"\n"));
  MenusDoc d = read();
  auto games = menu_doc_copy_menu(d, 1, "games2");
  auto other = menu_doc_copy_menu(d, 2, "other2");
  ASSERT_TRUE(games && other);
  // toml_field_text gives an empty string for a key that isn't there, so this holds when the copy
  // has no screen key.
  EXPECT_EQ(toml_field_text(*menu_doc_menu_table(d, *games.value), "screen"), "");
  EXPECT_EQ(toml_field_text(*menu_doc_menu_table(d, *other.value), "screen"), "menu/elsewhere");
  // One empty line before the copy's header.
  EXPECT_NE(d.document.render().find("\n\n[[menu]]\ncode = \"games2\""), std::string::npos) << d.document.render();
}

// Items A, B and C link to games in three spellings and must follow the new name. D names a
// script, E has no code and F only begins with the same letters, so these three stay as they are.
TEST_F(MenusDocTest, RenamingRewritesTheLinksToTheMenu) {
  write_menus(R"([[menu]]
code = "main"
[[menu.item]]
key = "A"
action = "menu:games"
[[menu.item]]
key = "B"
action = "MENU: Games"   # spaced
[[menu.item]]
key = "C"
action = "menu:GAMES"
[[menu.item]]
key = "D"
action = "script:games"
[[menu.item]]
key = "E"
action = "menu:"
[[menu.item]]
key = "F"
action = "menu:gamesx"
[[menu]]
code = "games"
)");
  MenusDoc d = read();
  auto r = menu_doc_rename_menu(d, 1, " fun ");
  ASSERT_TRUE(r) << r.error;
  // The value is the number of links rewritten, not a position as in adding and copying.
  EXPECT_EQ(*r.value, 3u);
  const auto menus = menus_from_doc(d);
  std::vector<std::string> actions;
  for (const auto& i : menus[0].item) actions.push_back(i.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"menu:fun", "menu:fun", "menu:fun", "script:games", "menu:",
                                               "menu:gamesx"}));
  EXPECT_EQ(menus[1].code, "fun");
  // The spaced link comes out in the plain form, while the comment behind it and the gap before
  // that stay.
  EXPECT_NE(d.document.render().find("action = \"menu:fun\"   # spaced\n"), std::string::npos);
  // Its own code in another case is allowed.
  auto same = menu_doc_rename_menu(d, 1, "FUN");
  ASSERT_TRUE(same) << same.error;
  // The new code is compared with the other menus only, so a change of case alone passes. The
  // three links are written again in the new spelling.
  EXPECT_EQ(*same.value, 3u);
  EXPECT_EQ(menus_from_doc(d)[0].item[0].action, "menu:FUN");
}

TEST_F(MenusDocTest, FieldsAndItems) {
  write_menus(kTwoMenus);
  MenusDoc d = read();
  // An empty value removes the key for screen, but title stays in the file as an empty string.
  menu_doc_set_menu_field(d, 1, "screen", "");
  menu_doc_set_menu_field(d, 1, "title", "");
  menu_doc_set_menu_field(d, 1, "prompt", "");  // absent already: nothing
  const Table* games = menu_doc_menu_table(d, 1);
  ASSERT_TRUE(games);
  EXPECT_FALSE(games->contains("screen"));
  EXPECT_FALSE(games->contains("prompt"));
  EXPECT_TRUE(games->get_value("title")->as_string()->empty());

  // An access of spaces writes no access key.
  ASSERT_TRUE(menu_doc_put_item(d, 1, std::nullopt, MenuItem{" Z ", " Zap ", " logoff ", "   ", false}));
  // Without a position the item was added at the end, behind B, so it is item 1.
  const Table* z = menu_doc_item(d, 1, 1);
  ASSERT_TRUE(z);
  // Key and action are trimmed, but the description keeps its spaces.
  EXPECT_EQ(toml_field_text(*z, "key"), "Z");
  EXPECT_EQ(toml_field_text(*z, "description"), " Zap ");
  EXPECT_FALSE(z->contains("access"));
  // Hidden is written only when it is on; false leaves the key out.
  EXPECT_FALSE(z->contains("hidden"));

  // Rewriting the hidden item with an empty access and hidden off.
  menu_doc_set_item(d, 0, 1, MenuItem{"Q", "Quit", "logoff", "", false});
  const std::string text = d.document.render();
  // The access and hidden lines are gone, with the comment that stood behind the access. The empty
  // line and the comment before the next menu must stay, since they don't belong to the item.
  EXPECT_NE(text.find("key = \"Q\"\ndescription = \"Quit\"\naction = \"logoff\"\n\n# Games live here"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("key = \"G\"        # G for games\n"), std::string::npos);
  const MenuItem back = menu_item_from_table(*menu_doc_item(d, 0, 1));
  EXPECT_EQ(back, (MenuItem{"Q", "Quit", "logoff", "", false}));

  // Moving the first item up, or an item that is not there, moves nothing.
  const std::string moved_before = d.document.render();
  // When nothing can move, the position comes back as it was given. That holds for the first item
  // going up, the last going down, and for an item or a menu that isn't there.
  EXPECT_EQ(menu_doc_move_item(d, 0, 0, MoveDirection::Up), 0u);
  EXPECT_EQ(menu_doc_move_item(d, 0, 1, MoveDirection::Down), 1u);
  EXPECT_EQ(menu_doc_move_item(d, 0, 9, MoveDirection::Up), 9u);
  EXPECT_EQ(menu_doc_move_item(d, 9, 0, MoveDirection::Down), 0u);
  EXPECT_EQ(d.document.render(), moved_before);
  EXPECT_FALSE(menu_doc_put_item(d, 9, std::nullopt, MenuItem{}));

  // This leaves only item Q in menu 0. The removal of menu 5 below finds no such menu and is
  // ignored.
  menu_doc_remove_item(d, 0, 0);
  menu_doc_remove_menu(d, 1);
  menu_doc_remove_menu(d, 5);
  const auto menus = menus_from_doc(d);
  ASSERT_EQ(menus.size(), 1u);
  ASSERT_EQ(menus[0].item.size(), 1u);
  EXPECT_EQ(menus[0].item[0].key, "Q");
}

// The text reader gives strings untrimmed and booleans as words; a number, a list, a date or a
// missing key gives an empty string. The boolean reader returns the fallback for a missing key and
// for a value of another type, so b, which is 1, gives the true that was passed in.
TEST_F(MenusDocTest, FieldReaders) {
  const auto doc = tomledit::Document::parse("a = true\nb = 1\nc = \" x \"\nd = [1]\ne = 1979-05-27\n");
  const Table& t = doc.root();
  EXPECT_EQ(toml_field_text(t, "a"), "true");
  EXPECT_EQ(toml_field_text(t, "b"), "");
  EXPECT_EQ(toml_field_text(t, "c"), " x ");
  EXPECT_EQ(toml_field_text(t, "d"), "");
  EXPECT_EQ(toml_field_text(t, "e"), "");
  EXPECT_EQ(toml_field_text(t, "missing"), "");
  EXPECT_TRUE(toml_field_bool(t, "a", false));
  EXPECT_TRUE(toml_field_bool(t, "b", true));
  EXPECT_FALSE(toml_field_bool(t, "missing", false));
}

// The built-in menu is put into an empty document and has to pass the same check as a menu written
// by hand.
TEST_F(MenusDocTest, TheBuiltInMainMenu) {
  MenusDoc d = read();
  auto r = menu_doc_add_builtin_main(d, "main", "@TLEFT@ left: ");
  ASSERT_TRUE(r) << r.error;
  const auto menus = menus_from_doc(d);
  ASSERT_EQ(menus.size(), 1u);
  const Menu& m = menus[0];
  EXPECT_EQ(m.title, "Main menu");
  EXPECT_EQ(m.screen, "menu/main");
  EXPECT_EQ(m.prompt, "@TLEFT@ left: ");
  EXPECT_TRUE(m.hotkeys);
  ASSERT_EQ(m.item.size(), 27u);
  EXPECT_EQ(m.item[0], (MenuItem{"N", "New message scan", "newscan", "", false}));
  EXPECT_EQ(m.item[24], (MenuItem{"W", "Who's online", "who", "", true}));
  EXPECT_EQ(m.item[26], (MenuItem{"!", "Sysop menu", "sysop", "SYSOP", false}));
  // Hot keys are on, so an empty result also means that each key is a single character and none is
  // used twice.
  EXPECT_TRUE(validate_menus(menus, config).empty());
  // Every item's action is one the dispatcher carries.
  for (const MenuItem& i : m.item) {
    const auto p = parse_menu_action(i.action);
    ASSERT_TRUE(p) << i.action;
  }
  // The built-in menu follows the same rule as added ones: a code that is taken, in any case, is
  // refused and nothing is overwritten.
  EXPECT_EQ(menu_doc_add_builtin_main(d, "MAIN", "").error, "There is already a menu MAIN.");
}

// TOML allows the menus as one inline array instead of [[menu]] tables. Both forms must read
// alike, and an edit turns the inline one into tables.
TEST_F(MenusDocTest, MenusWrittenAsAnInlineArrayAreConvertedNotWiped) {
  write_menus(R"(# inline menus
menu = [
  # the first
  { code = "main", title = "Main", item = [{ key = "G", action = "menu:games" }, { key = "O", action = "logoff", hidden = true }] },
  { code = "games", title = "Games" },
]
)");
  MenusDoc d = read();
  // Reading and looking up already work before any edit has converted the array.
  EXPECT_EQ(menu_doc_menus(d), (std::vector<std::string>{"main", "games"}));
  EXPECT_EQ(menu_doc_has_menu(d, "Games"), 1u);
  EXPECT_EQ(menu_doc_add_menu(d, "games", "").error, "There is already a menu games.");
  ASSERT_TRUE(menu_doc_add_menu(d, "files", "Files"));
  const std::string text = d.document.render();
  EXPECT_NE(text.find("# inline menus\n"), std::string::npos) << text;
  // The comment inside the array moves along and ends up above the header of its menu.
  EXPECT_NE(text.find("# the first\n[[menu]]"), std::string::npos) << text;
  const auto menus = menus_from_doc(d);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].code, "main");
  ASSERT_EQ(menus[0].item.size(), 2u);
  // The nested items are converted too. The item had no description, which reads as an empty
  // string.
  EXPECT_EQ(menus[0].item[1], (MenuItem{"O", "", "logoff", "", true}));
  EXPECT_EQ(menus[1].title, "Games");
  EXPECT_EQ(menus[2].code, "files");

  // Items written inline inside a [[menu]] table likewise.
  write_menus("[[menu]]\ncode = \"main\"\nitem = [{ key = \"A\", action = \"who\" }]\n");
  MenusDoc e = read();
  ASSERT_TRUE(menu_doc_put_item(e, 0, std::nullopt, MenuItem{"B", "Bye", "logoff", "", false}));
  const auto again = menus_from_doc(e);
  ASSERT_EQ(again[0].item.size(), 2u);
  EXPECT_EQ(again[0].item[0].key, "A");
  EXPECT_EQ(again[0].item[1].key, "B");
}

TEST_F(MenusDocTest, WritingBacksUpWithoutOverwritingEarlierCopies) {
  FakeTime time;
  // The clock stands still, so both saves fall into the same second and want the same backup name.
  // The second one gets "-2" added instead of replacing the first.
  time.clock().set_unix(1772841600);
  // The time in the name must not depend on the zone of the machine that runs the test.
  FixedZone utc("UTC");
  write_menus(kTwoMenus);
  MenusDoc d = read();
  menu_doc_set_menu_field(d, 0, "title", "One");
  ASSERT_TRUE(write_menus_toml(d, config, dir / "backup").empty());
  menu_doc_set_menu_field(d, 0, "title", "Two");
  ASSERT_TRUE(write_menus_toml(d, config, dir / "backup").empty());
  EXPECT_EQ(backups(), (std::vector<std::string>{"menus.toml.20260307-000000", "menus.toml.20260307-000000-2"}));
  // Each backup holds the text from just before its save: the first the original, the second the
  // title "One". The title "Two" is only in the file itself.
  EXPECT_EQ(file(dir / "backup/menus.toml.20260307-000000"), kTwoMenus);
  EXPECT_NE(file(dir / "backup/menus.toml.20260307-000000-2").find("title = \"One\""), std::string::npos);
  EXPECT_NE(menus_text().find("title = \"Two\""), std::string::npos);
}

TEST_F(MenusDocTest, AFailedWriteLeavesTheFileAndTheChange) {
  write_menus(kTwoMenus);
  // A regular file stands where a folder is needed, so the backup folder below it can't be made,
  // even by root.
  std::ofstream(dir / "not-a-folder") << "x";
  MenusDoc d = read();
  menu_doc_set_menu_field(d, 0, "title", "Changed");
  const auto problems = write_menus_toml(d, config, dir / "not-a-folder" / "backup");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("menus.toml: could not write: ")) << problems[0];
  // Without a backup the file isn't replaced, and the document still counts as changed, so the
  // edit can be saved again later.
  EXPECT_EQ(menus_text(), kTwoMenus);
  EXPECT_TRUE(menu_doc_changed(d));
}

// save_menus_doc checks the menus and then writes, while write_menus_toml, used above, is the step
// without that check.
TEST_F(MenusDocTest, SavingChecksTheMenusFirst) {
  write_menus(kTwoMenus);
  MenusDoc d = read();
  // The menu already has a key B, and keys are compared without regard to case. The document
  // accepts the item; only the save refuses it, before any backup is made.
  ASSERT_TRUE(menu_doc_put_item(d, 1, std::nullopt, MenuItem{"b", "Again", "back", "", false}));
  const auto problems = save_menus_doc(d, config, dir / "backup");
  EXPECT_EQ(problems, (std::vector<std::string>{"menus.toml: menu games: key b is used twice"}));
  EXPECT_EQ(menus_text(), kTwoMenus);
  EXPECT_TRUE(backups().empty());

  // A broken document names the file.
  write_menus("[[menu]]\ncode = \"a\"\n");
  MenusDoc e = read();
  // Good TOML with a wrong type: hotkeys must be a boolean. The document can hold it, but it no
  // longer loads as menus, so the problem starts with the file name.
  tomledit::toml_set_keep_decor(*menu_doc_menu_table(e, 0), "hotkeys", tomledit::PlainValue("yes"));
  const auto broken = save_menus_doc(e, config, dir / "backup");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("in menus.toml: ")) << broken[0];

  // A good one is written, with its backup.
  MenusDoc f = read();
  menu_doc_set_menu_field(f, 0, "title", "Fine");
  EXPECT_TRUE(save_menus_doc(f, config, dir / "backup").empty());
  // Exactly one backup, so the two refused saves before this made none.
  EXPECT_EQ(backups().size(), 1u);
}

// Two kinds of change must stop a save: one made after the document was read, and one made between
// showing a form and reading the document again to apply it. Each has its own row.
TEST_F(MenusDocTest, ASaveNeverWritesOverAChangeMadeSinceTheRead) {
  struct Case {
    const char* name;
    bool hand_edit;           // the file changes after the read
    bool stale_form;          // the change came through a form shown before
    bool written;
  };
  const Case cases[] = {
      {"nothing changed meanwhile", false, false, true},
      {"the file changed after the read", true, false, false},
      {"a form shown on an older text", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_menus(kTwoMenus);
    MenusDoc shown = read();
    // Written before the next read, so d holds the current text and only the stamp from the shown
    // form is out of date.
    if (c.stale_form) write_menus(std::string(kTwoMenus) + "# later\n");
    MenusDoc d = read();
    // Carries the stamp of the text the user saw over to the document that takes the edit.
    d.shown_stamp = menus_doc_stamp(shown);
    // Written after the read, so here it is the text of d itself that is out of date.
    if (c.hand_edit) write_menus(std::string(kTwoMenus) + "# by hand\n");
    // Taken after both possible edits; the refused cases must leave exactly this text, including
    // the line added by hand.
    const std::string before = menus_text();
    menu_doc_set_menu_field(d, 0, "title", "Changed");
    const auto problems = save_menus_doc(d, config, dir / "backup");
    if (c.written) {
      // The message is evaluated only if the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(problems.empty()) << problems.front();
      EXPECT_NE(menus_text(), before);
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{std::string(kMenusChangedOnDisk)});
      EXPECT_EQ(menus_text(), before);
      EXPECT_TRUE(menu_doc_changed(d));  // the change is kept to be shown again
    }
  }
}

// Reading throws, unlike saving, which returns its problems. The outermost text tells a file that
// can't be parsed, "in", from one that can't be read, "reading".
TEST_F(MenusDocTest, ReadingErrorsNameTheFile) {
  write_menus("[[menu]\n");
  try {
    read();
    // Reached only if nothing was thrown; without it the test would pass in silence.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "in menus.toml");
  }
  fs::remove(dir / "menus/menus.toml");
  fs::create_directories(dir / "menus/menus.toml");
  try {
    read();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "reading menus.toml");
  }
}

TEST_F(MenusDocTest, TheMainMenuSetting) {
  std::ofstream(dir / "kestrove.toml") << "# settings\n[bbs]\nname = \"Harbour\"   # our name\nmain_menu = \"\"  # none\n";
  write_menus(kTwoMenus);
  // The name is trimmed and must be a menu in menus.toml. A refusal leaves the settings file as it
  // was, byte for byte.
  const auto refused = set_main_menu_setting(dir, " nowhere ", dir / "backup");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "kestrove.toml: [bbs] main_menu is nowhere, which isn't a menu in menus.toml");
  EXPECT_EQ(file(dir / "kestrove.toml"),
            "# settings\n[bbs]\nname = \"Harbour\"   # our name\nmain_menu = \"\"  # none\n");

  EXPECT_TRUE(set_main_menu_setting(dir, " games ", dir / "backup").empty());
  // Only the value between the quotes changes; the other lines, the spacing and the comment behind
  // the value stay.
  EXPECT_EQ(file(dir / "kestrove.toml"),
            "# settings\n[bbs]\nname = \"Harbour\"   # our name\nmain_menu = \"games\"  # none\n");
  // One backup after two calls: the refused one made none.
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(load_config(dir).main.bbs.main_menu, "games");

  // An empty value turns the setting off and needs no menu of that name.
  EXPECT_TRUE(set_main_menu_setting(dir, "", dir / "backup").empty());
  EXPECT_EQ(load_config(dir).main.bbs.main_menu, "");

  // Here bbs is a number, so there is no table to put main_menu in, and the call reports that
  // instead of replacing the value.
  std::ofstream(dir / "kestrove.toml", std::ios::trunc) << "bbs = 3\n";
  EXPECT_EQ(set_main_menu_setting(dir, "games", dir / "backup"),
            (std::vector<std::string>{"kestrove.toml: [bbs] isn't a table"}));
}
