// The generated menu box and a menu's default prompt, against golden files
// (tests/data/menu-box, Ctrl-A written as "^A"). KESTROVE_UPDATE_GOLDENS=1
// rewrites them.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/menus.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

std::string readable(std::string_view box) {
  std::string out;
  for (char c : box) {
    if (c == '\001') out += "^A";
    else if (c != '\r') out += c;
  }
  return out;
}

// The box without colour codes, as a terminal shows it.
std::string plain(std::string_view box) {
  std::string out;
  for (size_t i = 0; i < box.size(); ++i) {
    if (box[i] == '\001') ++i;
    else if (box[i] != '\r') out += box[i];
  }
  return out;
}

void check_golden(const std::string& name, const std::string& box) {
  const fs::path file = fs::path(KESTROVE_TEST_DATA) / "menu-box" / (name + ".txt");
  const std::string got = readable(box) + "--\n" + plain(box);
  if (std::getenv("KESTROVE_UPDATE_GOLDENS")) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

Menu menu(std::string code, std::string title) {
  Menu m;
  m.code = std::move(code);
  m.title = std::move(title);
  return m;
}

std::vector<MenuItem> items(std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<MenuItem> out;
  for (auto& [k, d] : rows) out.push_back(MenuItem{k, d, "who", "", false});
  return out;
}

std::vector<MenuItem> nine() {
  return items({{"1", "One"}, {"2", "Two"}, {"3", "Three"}, {"4", "Four"}, {"5", "Five"},
                {"6", "Six"}, {"7", "Seven"}, {"8", "Eight"}, {"9", "Nine"}});
}

}  // namespace

TEST(MenuBox, ThreeItemsAsTheExampleShows) {
  auto box = render_menu_box(menu("files", "Files"),
                             items({{"L", "List files"}, {"D", "Download"}, {"Q", "Quit"}}), 80);
  EXPECT_EQ(plain(box),
            "\n"
            "  ┌─ Files ───────┐\n"
            "  │ L │List files │\n"
            "  │ D │Download   │\n"
            "  │ Q │Quit       │\n"
            "  └───────────────┘\n");
  check_golden("files-80", box);
}

TEST(MenuBox, GoldensAtSeveralWidths) {
  const Menu main = menu("main", "Main Menu");
  // Nine items: two columns from 40 columns up; narrower counts as 40 and
  // wider as 80.
  check_golden("nine-30", render_menu_box(main, nine(), 30));
  EXPECT_EQ(render_menu_box(main, nine(), 30), render_menu_box(main, nine(), 40));
  check_golden("nine-80", render_menu_box(main, nine(), 80));
  EXPECT_EQ(render_menu_box(main, nine(), 200), render_menu_box(main, nine(), 80));
  // Eight items always take one column.
  auto eight = nine();
  eight.pop_back();
  check_golden("eight-80", render_menu_box(main, eight, 80));

  // Descriptions over 34 characters are cut; the cells need more than a
  // 40-column screen gives, so the rows run past the right border.
  auto wide = items({{"LONG", "A description that goes on well past the limit"}, {"Q", "Quit"}});
  check_golden("wide-40", render_menu_box(main, wide, 40));
  check_golden("wide-80", render_menu_box(main, wide, 80));

  // A long title is cut with at least one border line after it.
  check_golden("long-title-40",
               render_menu_box(menu("t", "A title much longer than any screen of forty columns"),
                               items({{"Q", "Quit"}}), 40));
  // No items; a blank title falls back to the code.
  check_golden("empty-80", render_menu_box(menu("empty", "   "), {}, 80));
}

TEST(MenuBox, PromptKeepsNoAtSigns) {
  Menu m = menu("games", "@BBS@ Games");
  EXPECT_EQ(menu_title_text(m),
            "\001n\001h\001y\xE2\x96\xA0 \001wBBS Games \001y\xE2\x96\xA0 \001n\001c@TLEFT@ \001h: \001n");
  // The border keeps the title as written.
  EXPECT_NE(render_menu_box(m, {}, 80).find(" @BBS@ Games "), std::string::npos);
  EXPECT_EQ(menu_title_text(menu("games", " ")),
            "\001n\001h\001y\xE2\x96\xA0 \001wgames \001y\xE2\x96\xA0 \001n\001c@TLEFT@ \001h: \001n");
}

// Who's online reads "at the Main menu", never "at the Main menu menu".
TEST(MenuBox, ActivityTextSaysMenuOnce) {
  struct Case {
    std::string code, title, want;
  };
  const Case cases[] = {
      {"main", "", "at the main menu"},
      {"main", "Main menu", "at the Main menu"},
      {"main", "MAIN MENU ", "at the MAIN MENU"},
      {"games", "Games", "at the Games menu"},
      {"m", "Menu", "at the Menu"},
      {"x", "Submenu", "at the Submenu menu"},
      {"x", "Menus", "at the Menus menu"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_activity_text(menu(c.code, c.title)), c.want) << c.title;
}
