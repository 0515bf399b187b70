// Synchronet's INI files and area maps, and the user file's columns.
#include <gtest/gtest.h>

#include <random>

#include "roda/import.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/roda_writer.hpp"

namespace kestrove {
namespace {

using namespace kestrove::testing;
namespace fs = std::filesystem;

// Repeats a section name in another case, leaves out the final newline and mixes comment-like
// lines in, so that each lookup below depends on one rule of the parser.
TEST(RodaIni, SyntaxAndLookups) {
  const auto ini = parse_ini(
      "top = 1\r\n"
      "[DIR]\n"
      "Data = ../data/\n"
      "; a comment = no\n"
      "two = a=b = c\n"
      "#hash = yes\n"
      "remark = 5 ; five\n"
      "no equals here\n"
      "[ spaced ]\n"
      "[dir]\n"
      "data = second\n"
      "last=end");
  // Keys before the first bracket go into an unnamed section at index 0. DIR, spaced and dir
  // follow in file order; the two spellings of dir are not merged, which is why the count is 4 and
  // not 3.
  ASSERT_EQ(ini.size(), 4u);
  EXPECT_EQ(ini[0].name, "");
  EXPECT_EQ(ini_value(ini, "", "top"), "1");
  // Section and key names match without regard to case, and the earlier [DIR] wins over the later
  // "second".
  EXPECT_EQ(ini_value(ini, "dir", "data"), "../data/");
  // The split is at the first equals sign, so the value may hold more of them.
  EXPECT_EQ(ini_value(ini, "dir", "two"), "a=b = c");
  EXPECT_EQ(ini_value(ini, "dir", "#hash"), "yes");
  EXPECT_EQ(ini_value(ini, "dir", "; a comment"), std::nullopt);
  // A semicolon opens a comment at the start of a line, not after a value. The whole "5 ; five" is
  // kept, and as that is not a number it then parses as 0.
  EXPECT_EQ(ini_value(ini, "dir", "remark"), "5 ; five");
  EXPECT_EQ(parse_ini_number(*ini_value(ini, "dir", "remark")), 0);
  EXPECT_EQ(ini[2].name, "spaced");
  EXPECT_EQ(ini_value(ini, "dir", "last"), std::nullopt) << "only the first section of a name is searched";
  EXPECT_EQ(ini[3].entries.back().second, "end");
}

TEST(RodaIni, Numbers) {
  // The whole text must be a number once the blanks around it are gone, so "1x" gives 0 and not 1.
  // One past INT64_MAX also gives 0 instead of being clamped, while INT64_MIN itself still fits.
  const std::pair<const char*, int64_t> cases[] = {
      {"0x1F", 31}, {"0X10", 16}, {"-7", -7}, {"+7", 7}, {"", 0}, {" 12 ", 12}, {"1x", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
      {"0x", 0}, {"0xG", 0}};
  for (auto [text, want] : cases) EXPECT_EQ(parse_ini_number(text), want) << text;
}

class RodaMap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    p = {dir / "ctrl", dir / "data", dir / "text"};
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  RodaPaths p;
};

TEST_F(RodaMap, SubBoardsFromMsgsIni) {
  write_bytes(p.ctrl / "msgs.ini",
              "[grp:Main]\ncode_prefix = MAIN_\n"
              "[GRP:Other]\ncode_prefix = OTHER_\n"
              "[sub:Main:General]\n"
              "[SUB:other:Chat]\n"
              "[sub:main:Far]\ndata_dir = ../elsewhere\n"
              "[sub:main:Gone]\ndata_dir = ../nowhere\n"
              "[sub:a:b:c]\n");
  // Puts a real base where main_far's data_dir points. Nothing is written for main_gone, whose
  // data_dir is then passed over in favour of data/subs.
  write_smb(dir / "elsewhere" / "main_far", {});
  const auto m = roda_area_map(p, RodaAreaKind::SubBoards);
  // Five sub sections give four areas, because [sub:a:b:c] has one colon too many. A key is the
  // group's prefix plus the code in lower case: MAIN_ and General make main_general.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("main_general"), p.data / "subs" / "main_general");
  EXPECT_EQ(m.at("chat"), p.data / "subs" / "chat") << "an upper-case group word names no group";
  // Paths compare by their text, so the "../" must still be there, joined to the ctrl folder.
  EXPECT_EQ(m.at("main_far"), p.ctrl / "../elsewhere" / "main_far");
  EXPECT_EQ(m.at("main_gone"), p.data / "subs" / "main_gone");
}

TEST_F(RodaMap, StoreFolderWithoutSettings) {
  // Without msgs.ini the folder listing decides. Just General.shd counts: the others have a dot
  // inside the name, no name at all, an upper-case ending or another ending. The key is lowered,
  // but the path keeps the file's own case.
  for (const char* f : {"General.shd", "news.old.shd", ".shd", "notes.SHD", "x.sid"}) write_bytes(p.data / "subs" / f, "");
  const auto m = roda_area_map(p, RodaAreaKind::SubBoards);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("general"), p.data / "subs" / "General");
  EXPECT_TRUE(roda_area_map(p, RodaAreaKind::FileDirs).empty());
}

TEST(RodaUsers, TimesAndBirthDates) {
  // Hex digits are Unix seconds: 5F5E1000 is 1,600,000,000. Eight decimal digits are a date at
  // midnight UTC instead, and a bad month such as 20201313 gives 0 with no second try as hex. An
  // offset is taken off: 14:26:40+0200 is 12:26:40 UTC.
  const std::pair<const char*, int64_t> times[] = {
      {"", 0}, {"0", 0}, {"5F5E1000", 1'600'000'000}, {"20200913T122640Z", 1'600'000'000},
      {"20200913T142640+0200", 1'600'000'000}, {"20200913T072640-0500", 1'600'000'000},
      {"20200913T122640", 1'600'000'000}, {"20200913", 1'599'955'200}, {"19991231", 946'598'400},
      {"2020091x", 0}, {"20201313", 0}, {"garbageZ", 0}};
  for (auto [text, want] : times) EXPECT_EQ(parse_roda_time(text), want) << text;
  // Slashed dates are month first, and a two-digit year picks its century: 85 is 1985, 05 is 2005.
  // Eight plain digits are only cut into parts, so 99999999 passes through unchecked.
  const std::pair<const char*, const char*> births[] = {
      {"19851231", "1985-12-31"}, {"12/31/85", "1985-12-31"}, {"1/2/05", "2005-01-02"}, {"13/01/85", ""},
      {"1/2/1970", "1970-01-02"}, {"1/2", ""}, {"a/b/c", ""}, {"", ""}, {"99999999", "9999-99-99"}};
  for (auto [text, want] : births) EXPECT_EQ(parse_roda_birth(text), want) << text;
}

TEST(RodaUsers, UserTabColumns) {
  std::string tab = user_tab_line({{0, "7"}, {1, "Alice"}, {2, "Alice A"}, {4, "one"}, {7, "a@x"}, {9, "Town"},
                                   {12, "19851231"}, {13, "F1"}, {14, "two"}, {16, "20080"}, {21, "ed"},
                                   {24, "X"}, {30, "5F5E1000"}, {32, "12"}, {47, "SECRET"}, {49, "255"},
                                   {50, "ab1"}, {54, "d"}, {56, "30"}});
  tab += "\n";                                           // line 2: empty, skipped
  tab += user_tab_line({{0, "0"}, {1, "Bob"}, {24, "x"}, {49, "-3"}, {16, "zz"}});  // line 3
  tab += "only-one-column\n";                           // line 4
  tab += user_tab_line({{0, ""}, {1, "  "}});            // line 5: empty alias
  tab += "\x01\x02\x03\tBin\xff\r\n";                    // line 6: binary, a name of sorts
  const auto users = parse_user_tab(tab);
  // Of the six lines, the empty one, the one with a single column and the one with a blank alias
  // give no user.
  ASSERT_EQ(users.size(), 3u);
  const RodaUser& a = users[0];
  EXPECT_EQ(a.number, 7);
  EXPECT_EQ(a.alias, "Alice");
  EXPECT_EQ(a.birth, "1985-12-31");
  EXPECT_EQ(a.gender, "F");
  EXPECT_EQ(a.misc, 0x20080u);
  // Levels are held to 0 through 99: 255 becomes 99 here and Bob's -3 becomes 0.
  EXPECT_EQ(a.level, 99);
  // Letters are raised to upper case and the digit in "ab1" is dropped.
  EXPECT_EQ(a.flags[0], "AB");
  EXPECT_EQ(a.exempt, "D");
  EXPECT_EQ(a.last_on, 1'600'000'000);
  EXPECT_EQ(roda_user_note(a), "one; two");
  EXPECT_EQ(users[1].number, 3) << "an empty or 0 number takes the line number";
  EXPECT_EQ(users[1].level, 0);
  EXPECT_EQ(users[1].misc, 0u);
  // Control bytes are no number either, so this record also falls back to its place in the file.
  EXPECT_EQ(users[2].number, 6);

  Config c;
  c.main.bbs.new_user_minutes = 77;
  User ua = roda_local_user(a, c, 1000);
  EXPECT_EQ(ua.charset, "auto");
  EXPECT_TRUE(ua.expert);
  EXPECT_TRUE(ua.hotkeys);
  EXPECT_EQ(ua.protocol, "X");
  EXPECT_EQ(ua.editor, "full");
  EXPECT_EQ(ua.minutes_per_day, 77);
  EXPECT_EQ(ua.created, 1000);
  User ub = roda_local_user(users[1], c, 1000);
  EXPECT_EQ(ub.protocol, "Z") << "a lower-case x is no X";
  // Bob's row fills few columns, so the editor and charset here are what a nearly empty record
  // gets.
  EXPECT_EQ(ub.editor, "line");
  EXPECT_EQ(ub.charset, "cp437");
}


// Whatever bytes a user file or settings file holds, the readers give
// records or nothing: no crash, no over-read, every alias non-empty.
TEST(RodaUsers, BinaryInputGivesRecordsOrNothing) {
  // A fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(58);
  const std::string seed = user_tab_line({{0, "7"}, {1, "Alice"}, {12, "12/31/85"}, {16, "+8001"}, {30, "20200913T122640+0200"}});
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed + seed;
    const int flips = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < flips; ++i) {
      // An array of characters, not a string: the '\0' is a token like the rest, and sizeof counts
      // exactly the 14 entries.
      const char tokens[] = {'\t', '\n', '\r', '/', 'Z', 'T', '+', '-', '0', '9', 'x', '\0', '\xff', '='};
      // Half of the changes are random bytes and half are characters the parsers act on, which
      // reach more branches than noise alone would.
      text[rng() % text.size()] = (rng() % 2) ? static_cast<char>(rng()) : tokens[rng() % sizeof tokens];
    }
    for (const auto& u : parse_user_tab(text)) {
      EXPECT_FALSE(u.alias.empty());
      EXPECT_GE(u.number, 1);
      EXPECT_LE(u.level, 99);
    }
    // The same damaged text goes to the INI reader. Its results are thrown away, since surviving
    // the input is the whole test.
    const auto ini = parse_ini(text);
    (void)ini_value(ini, "dir", "data");
    for (const auto& s : ini)
      for (const auto& [k, v] : s.entries) (void)parse_ini_number(v);
  }
}

}  // namespace
}  // namespace kestrove
