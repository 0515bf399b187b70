// The screens the program carries (the defaults of the text folder and every
// theme's own) fit the terminal they are drawn for with the longest values
// the settings and the sign-up limits give: nothing is written past the last
// column, and the box-drawing characters of each row stand in the same
// columns whether the values are short or long.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "base/assets.hpp"
#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "term/ansi.hpp"
#include "session/db_atcodes.hpp"
#include "term/display.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/term_support.hpp"

namespace fs = std::filesystem;

namespace kestrove {
namespace {

using testing::TermRig;

// What the caller and the board hold: each field short, or as long as it
// can be (the names at the sign-up prompts' limits, the sysop's own texts
// at the widths the default screens give them).
struct Values {
  std::string bbs, sysop, sys_location, alias, real_name, location;
  int64_t big;  // counters, user number and the like
  uint16_t node;
  std::string address;
  Msg message;
};

Values short_values() {
  Values v{"Kb", "Sy", "Oz", "Al", "Al", "Oz", 1, 1, "127.0.0.1", {}};
  v.message.from_name = "Al";
  v.message.to_name = "Bo";
  v.message.subject = "Hi";
  v.message.date = 1'700'000'000;
  return v;
}

Values long_values() {
  Values v{std::string(40, 'B'), std::string(25, 'S'), std::string(30, 'L'),
           std::string(25, 'A'), std::string(40, 'R'), std::string(30, 'W'),
           99'999,               250,                  "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
           {}};
  v.message.from_name = std::string(25, 'F');
  v.message.from_net = "21:4321/1234.56";
  v.message.to_name = std::string(25, 'T');
  v.message.subject = std::string(70, 'J');
  v.message.date = 1'700'000'000;
  return v;
}

bool is_screen_file(std::string_view path) {
  for (auto ext : SCREEN_EXTENSIONS)
    if (ascii_iends_with(path, "." + std::string(ext))) return true;
  return false;
}

bool is_box_char(char32_t c) { return c >= 0x2500 && c <= 0x257F; }

class CarriedScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir();
    for (const AssetFile& f : asset_files()) {
      fs::path p = dir / std::string(f.path);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << f.bytes;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // What the caller's terminal shows of the screen, as a grid `cols` wide
  // that grows downwards.
  AnsiGrid render(const std::string& theme, const fs::path& file, uint16_t cols, uint8_t level,
                  const Values& v, size_t grid_cols) {
    Config config;
    config.home = dir;
    config.main = default_config();
    config.main.bbs.theme = theme;
    config.main.bbs.name = v.bbs;
    config.main.bbs.sysop = v.sysop;
    config.main.bbs.location = v.sys_location;
    config.main.bbs.nodes = v.node;
    config.main.bbs.max_calls_per_day = uint32_t(v.big % 1000);

    // Any pause in a screen is answered.
    std::vector<ScriptedStream::Chunk> keys(20, {std::chrono::milliseconds(10), "\r"});
    TermRig rig(std::move(keys));
    rig.term->cols = cols;
    rig.term->rows = 100;
    rig.term->paging = false;
    ScreenCallerRecord caller(*rig.term, config);
    // No database: its codes show empty at their widths.
    const Db no_db;
    const DbAtCodes stored(no_db);
    caller.stored_codes = &stored;
    caller.account.id = v.big;
    caller.account.alias = v.alias;
    caller.account.real_name = v.real_name;
    caller.account.location = v.location;
    caller.account.level = level;
    caller.account.calls = v.big;
    caller.account.calls_today = v.big % 1000;
    caller.account.minutes_per_day = 1440;
    caller.account.minutes_today = 1440;
    caller.node_number = v.node;
    caller.connection = "RLogin";
    caller.address = v.address;
    caller.secs_left = 86'399;
    caller.uptime = "365.2d";
    caller.previous_last_on = 1'700'000'000;
    caller.message = v.message;
    rig.run(show_screen_file(caller, file));

    AnsiGrid grid = ansi_grid_new(grid_cols, 25, true);
    ansi_render(grid, rig.seen(), false);
    return grid;
  }

  fs::path dir;
};

std::string cells_text(const std::vector<AnsiCell>& row) {
  std::string out;
  for (const AnsiCell& c : row) utf8_append(out, c.ch);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The last column of the row that holds anything but a plain blank, or -1.
int last_used_column(const std::vector<AnsiCell>& row) {
  for (int x = int(row.size()) - 1; x >= 0; --x)
    if (row[size_t(x)].ch != U' ' || row[size_t(x)].attr.bg != 0) return x;
  return -1;
}

std::vector<std::set<size_t>> box_columns(const AnsiGrid& grid) {
  std::vector<std::set<size_t>> out;
  for (const auto& row : grid.rows) {
    std::set<size_t> cols;
    for (size_t x = 0; x < row.size(); ++x)
      if (is_box_char(row[x].ch)) cols.insert(x);
    out.push_back(std::move(cols));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST_F(CarriedScreens, FitTheirWidthWithTheLongestValues) {
  std::vector<std::string> themes;
  for (const AssetFile& f : asset_files()) {
    std::string_view p = f.path;
    if (p.starts_with("themes/") && p.ends_with("/theme.toml"))
      themes.emplace_back(p.substr(7, p.size() - 7 - 11));
  }
  ASSERT_GE(themes.size(), 2u);

  std::set<std::string> checked;
  for (const AssetFile& f : asset_files()) {
    const std::string path(f.path);
    if (!is_screen_file(path)) continue;
    // The welcome mail is a message body, not a screen.
    if (path == "text/welcome-mail.txt") continue;
    std::vector<std::string> shown_with;
    if (path.starts_with("text/")) {
      shown_with = themes;
    } else {
      const size_t slash = path.find('/', 7);
      if (path.compare(slash, 9, "/screens/") != 0) continue;
      shown_with = {path.substr(7, slash - 7)};
    }
    const uint16_t cols = path.find(".40col.") != std::string::npos ? 40 : 80;
    for (const std::string& theme : shown_with) {
      for (uint8_t level : {uint8_t(20), uint8_t(99)}) {
        SCOPED_TRACE(path + " with theme " + theme + " at level " + std::to_string(level));
        checked.insert(path);
        const fs::path file = dir / path;
        // Drawn on a terminal of its width and on a far wider one: anything
        // past the last column shows in the wide one, and a wrap moves the
        // rows of the narrow one.
        AnsiGrid narrow = render(theme, file, cols, level, long_values(), cols);
        AnsiGrid wide = render(theme, file, cols, level, long_values(), 300);
        for (const auto& row : wide.rows)
          EXPECT_LT(last_used_column(row), int(cols)) << "past the last column: " << cells_text(row);
        EXPECT_EQ(ansi_grid_to_text(narrow), ansi_grid_to_text(wide));

        AnsiGrid small = render(theme, file, cols, level, short_values(), 300);
        EXPECT_EQ(box_columns(small), box_columns(wide))
            << "the box moves with the values' lengths:\n"
            << ansi_grid_to_text(small) << "\n"
            << ansi_grid_to_text(wide);
      }
    }
  }
  for (const char* p : {"text/menu/head.msg", "themes/tarnawilla/screens/answer.msg",
                        "themes/tarnawilla/screens/menu/main.40col.msg"})
    EXPECT_TRUE(checked.count(p)) << p;
}

TEST(CarriedScreenTexts, HoursAndMinutesAreNotCalledMinutes) {
  // These codes show "hh:mm"; a screen that follows one with "minutes"
  // would tell the caller "00:06 minutes".
  const std::string_view codes[] = {"@TUSED", "@TTODAY", "@TPERD", "@TIMEPERDAY"};
  for (const AssetFile& f : asset_files()) {
    if (!is_screen_file(f.path)) continue;
    const std::string text = decode_screen_bytes(f.bytes);
    for (std::string_view code : codes) {
      for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
        const size_t close = text.find('@', at + 1);
        ASSERT_NE(close, std::string::npos);
        // What follows on the line, without colour codes.
        std::string after;
        for (size_t i = close + 1; i < text.size() && text[i] != '\r' && text[i] != '\n'; ++i) {
          if (text[i] == '\x01') {
            ++i;
          } else if (text[i] == '\x1b') {
            // To the sequence's final letter.
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
          } else {
            after += text[i];
          }
        }
        const size_t word = after.find_first_not_of(' ');
        EXPECT_NE(word == std::string::npos ? std::string() : after.substr(word, 6), "minute")
            << f.path << ": " << text.substr(at, close + 1 - at) << after;
      }
    }
  }
}

}  // namespace
}  // namespace kestrove
