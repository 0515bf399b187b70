// Avatars: the collection files (sizes, Ctrl-Z, SAUCE and its comments),
// base64 storage, drawing, and the caller's avatar screen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/avatars.hpp"
#include "tests/support/builtins_support.hpp"
#include "db/log.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// `n` bytes of avatar data: cell characters 'A'.. with attribute 0x07.
std::string avatar_bytes(size_t n, char first = 'A') {
  std::string out;
  // Even positions hold the character and odd ones the attribute. The letter moves on every 240
  // bytes, which is two avatars of 120 bytes, so the first avatar in the data starts with `first`.
  for (size_t i = 0; i < n; ++i) out += i % 2 == 0 ? char(first + (i / 240) % 26) : '\x07';
  return out;
}

// A SAUCE record with `comments` comment lines.
std::string sauce(uint8_t comments) {
  std::string r = "SAUCE00";
  // Pads the record to its fixed 128 bytes; the comment count is the byte at offset 104.
  r.resize(128, ' ');
  r[104] = char(comments);
  return r;
}

// Fills every cell with the same digit. It is n % 10, so numbered(4) and numbered(14) are equal,
// and only a different last digit tells two avatars apart.
Avatar numbered(uint8_t n) {
  Avatar a;
  for (size_t i = 0; i < a.size(); i += 2) {
    a[i] = uint8_t('0' + n % 10);
    a[i + 1] = 0x1E;
  }
  return a;
}

// The caller's stored avatar, whether or not it is switched off.
Avatar stored_avatar(BuiltinRig& rig) {
  const auto bytes = base64_decode(kv_get(rig.s->db, fmt::format("avatar:{}", rig.s->user.id)).value_or(""));
  // Starts zeroed and stays so if the key is missing, the base64 is bad or the length is wrong.
  // That can't be mistaken for a numbered avatar, whose bytes are never zero.
  Avatar a{};
  if (bytes && bytes->size() == a.size()) std::copy(bytes->begin(), bytes->end(), a.begin());
  return a;
}

}  // namespace

TEST(Avatars, CollectionFileSizesCtrlZAndSauce) {
  // 5 + 128 = 133 bytes, the size of a block with two comment lines of 64.
  const std::string comnt = "COMNT" + std::string(128, 'c');
  struct Case {
    std::string name;
    std::string bytes;
    size_t avatars;
  };
  const Case cases[] = {
      {"240 bytes", avatar_bytes(240), 2},
      {"250 bytes: the last 10 ignored", avatar_bytes(250), 2},
      {"100 bytes", avatar_bytes(100), 0},
      {"361 bytes ending in Ctrl-Z", avatar_bytes(360) + "\x1a", 3},
      {"short file ending in Ctrl-Z", avatar_bytes(120) + "\x1a", 1},
      {"Ctrl-Z and SAUCE without comments", avatar_bytes(120) + "\x1a" + sauce(0), 1},
      {"Ctrl-Z, two comment lines and SAUCE", avatar_bytes(120) + "\x1a" + comnt + sauce(2), 1},
      {"a comment block without COMNT is data", avatar_bytes(120) + "\x1a" + std::string(133, 'x') + sauce(2), 2},
      {"more comments claimed than there are bytes", avatar_bytes(240) + sauce(200), 2},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What is left after the trailer is cut gives one avatar per full 120 bytes. Without the COMNT
    // mark the 133 bytes stay as data: 120 + 1 + 133 = 254, so two avatars. A claim of 200
    // comments would need 12,805 bytes, more than the file has, so just the record goes and 240
    // bytes remain.
    const auto avatars = avatars_from_file_bytes(c.bytes);
    EXPECT_EQ(avatars.size(), c.avatars);
    if (!avatars.empty()) {
      EXPECT_EQ(avatars[0][0], 'A');
    }
  }
}

TEST(Avatars, LibraryFromBothFoldersScreensFirst) {
  BuiltinRig rig;
  rig.write("screens/avatars/people.bin", avatar_bytes(240));
  // The extension matches in either case, and the listed name is the file name without it.
  rig.write("screens/avatars/ANIMALS.BIN", avatar_bytes(120, 'Z'));
  rig.write("screens/avatars/.bin", avatar_bytes(120));     // no extension
  rig.write("screens/avatars/tiny.bin", avatar_bytes(100));  // no avatar
  rig.write("screens/avatars/notes.txt", avatar_bytes(120));
  rig.write("text/avatars/people.bin", avatar_bytes(360));  // the screens folder has this name
  rig.write("text/avatars/zoo.bin", avatar_bytes(120));
  const auto lib = avatar_library_load(*rig.config);
  ASSERT_EQ(lib.size(), 3u);
  EXPECT_EQ(lib[0].name, "ANIMALS");
  EXPECT_EQ(lib[0].avatars.size(), 1u);
  EXPECT_EQ(lib[1].name, "people");
  // Two avatars mean the 240-byte file from the screens folder was used; the one of the same name
  // under text would have given three.
  EXPECT_EQ(lib[1].avatars.size(), 2u);
  EXPECT_EQ(lib[2].name, "zoo");
}

TEST(Avatars, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  const std::string data = avatar_bytes(120);
  const std::string text = base64_encode(data);
  // 120 bytes are 40 groups of three, each written as four characters, so the text is 160 long and
  // needs no padding.
  EXPECT_EQ(text.size(), 160u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(base64_decode(text), data);
  // Line ends and spaces are skipped when decoding. Other characters outside the alphabet, the tab
  // among them, make the whole text fail.
  EXPECT_EQ(base64_decode("Zm9v\r\nYm Fy"), "foobar");
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Zm9\tv"));
}

TEST(Avatars, WhatOthersAreShown) {
  BuiltinRig rig;
  const Db& db = rig.s->db;
  avatar_save(db, 12, numbered(1));
  EXPECT_EQ(kv_get(db, "avatar:12")->size(), 160u);
  EXPECT_EQ(avatar_load(db, 12), numbered(1));
  kv_set(db, "avatar_off:12", "1");
  // The stored bytes are still there; the separate off key alone makes the load return nothing.
  EXPECT_FALSE(avatar_load(db, 12));
  // The switch is left alone by a save.
  avatar_save(db, 12, numbered(2));
  EXPECT_TRUE(kv_get(db, "avatar_off:12"));
  EXPECT_FALSE(avatar_load(db, 0));
  // One byte too few and one too many: a stored avatar must decode to exactly 120 bytes, and is
  // neither padded nor cut.
  for (size_t n : {119u, 121u}) {
    kv_set(db, "avatar:13", base64_encode(avatar_bytes(n)));
    EXPECT_FALSE(avatar_load(db, 13)) << n;
  }
  avatar_save(db, 13, std::nullopt);
  // Removing an avatar leaves the key in place with an empty text, which loads as no avatar.
  EXPECT_EQ(kv_get(db, "avatar:13"), "");
  EXPECT_FALSE(avatar_load(db, 13));
}

TEST(Avatars, DrawingCellsInTheirColours) {
  BuiltinRig rig;
  Avatar a = numbered(3);
  a[0] = 7;     // bell: a space
  a[2] = 13;    // carriage return: a space
  a[4] = 255;   // a space too
  a[5] = 0x8F;  // bright white on black, no blink
  rig.run(avatar_draw(rig.s->term, {a}, 4));
  const std::string raw = rig.raw();
  EXPECT_EQ(raw.find('\a'), std::string::npos);
  // PC 0x1E: yellow (brown, bright) on blue.
  EXPECT_NE(raw.find("\x1b[0;1;33;44m  "), std::string::npos) << raw;
  EXPECT_NE(raw.find("\x1b[0;1;37;40m "), std::string::npos);
  // The high bit of a PC attribute can mean blinking, which would be code 5 in the colour
  // sequence. Here 0x8F has to come out as plain bright white.
  EXPECT_EQ(raw.find(";5;"), std::string::npos);
  // Six rows of cells and the line with the number.
  EXPECT_EQ(count_of(rig.seen(), "\n"), 7u);
  // The number under it is its position plus one, centred in ten columns.
  EXPECT_NE(rig.seen().find("      5     \n"), std::string::npos) << rig.seen();
}

TEST(Avatars, BesideTheHeaderOnlyOnWideAnsiScreens) {
  {
    BuiltinRig rig;
    rig.s->term.cols = 59;
    rig.run(avatar_draw_beside(rig.s->term, numbered(1)));
    EXPECT_EQ(rig.raw(), "");
  }
  {
    BuiltinRig rig;
    rig.s->term.ansi = false;
    rig.run(avatar_draw_beside(rig.s->term, numbered(1)));
    EXPECT_EQ(rig.raw(), "");
  }
  BuiltinRig rig;
  rig.run(avatar_draw_beside(rig.s->term, numbered(1)));
  const std::string raw = rig.raw();
  // The header is already on the screen, so the cursor goes up six lines and each row starts at
  // column 70, which puts the ten cells in columns 70 to 79.
  EXPECT_EQ(raw.find("\x1b[6A"), 0u);
  EXPECT_EQ(count_of(raw, "\x1b[70G"), 6u);
  EXPECT_EQ(rig.s->term.lines, 0);  // the line ends are not counted for paging
}

TEST(AvatarMenu, NeedsAnsi) {
  BuiltinRig rig;
  rig.s->term.ansi = false;
  rig.run(avatar_menu(*rig.s));
  EXPECT_EQ(rig.seen(), "Avatars need an ANSI terminal.\n");
}

TEST(AvatarMenu, RemoveAndTheOffSwitch) {
  // The menu is drawn at the start and again after each T and after R, four times in all; "x"
  // draws nothing, and Enter counts as Q.
  BuiltinRig rig({"x", "t", "t", "r", "\r"});
  const int64_t id = rig.s->user.id;
  avatar_save(rig.s->db, id, numbered(1));
  rig.run(avatar_menu(*rig.s));
  const std::string seen = rig.seen();
  // Ignored key; T stores "1", T again deletes it; R stores the empty text.
  EXPECT_EQ(count_of(seen, "Your avatar\n"), 4u);
  EXPECT_NE(seen.find("Turn on   Q Quit: T\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("It is switched off, so others don't see it."), std::string::npos);
  EXPECT_FALSE(kv_get(rig.s->db, fmt::format("avatar_off:{}", id)));
  EXPECT_EQ(kv_get(rig.s->db, fmt::format("avatar:{}", id)), "");
  EXPECT_NE(seen.find("(none yet)"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("Q Quit: Q\n"));
}

TEST(AvatarMenu, BrowsingPagesAndChoosing) {
  // 30 avatars on 80 x 24: 12 a page.
  BuiltinRig rig({"c", "1", "-\r", "+\r", "+\r", "+\r", "0\r", "31\r", "+5\r", "q"});
  const int64_t id = rig.s->user.id;
  kv_set(rig.s->db, fmt::format("avatar_off:{}", id), "1");
  std::string file;
  for (uint8_t i = 0; i < 30; ++i) {
    const Avatar a = numbered(i);
    file.append(a.begin(), a.end());
  }
  rig.write("text/avatars/digits.bin", file);
  rig.run(avatar_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("  1 digits (30 avatars)\n"), std::string::npos) << seen;
  // Shown on entry and once more for "-", which has no earlier page to go to.
  EXPECT_EQ(count_of(seen, "(1-12 of 30)"), 2u);
  EXPECT_EQ(count_of(seen, "(13-24 of 30)"), 1u);
  // Reached by the second "+". The third "+" has no later page, and 0 and 31 lie outside the 30
  // avatars, so each of these shows the same page again. Then "+5" is read as the number 5, which
  // counts through the whole collection and not from the page on screen.
  EXPECT_EQ(count_of(seen, "(25-30 of 30)"), 4u);
  EXPECT_NE(seen.find("That's your avatar now."), std::string::npos);
  // Avatar 5 is the fifth in the file; the switch stays off.
  EXPECT_EQ(stored_avatar(rig), numbered(4));
  EXPECT_TRUE(kv_get(rig.s->db, fmt::format("avatar_off:{}", id)));
}

TEST(AvatarMenu, PageLayoutFollowsTheTerminal) {
  struct Case {
    uint16_t cols, rows;
    std::string first_page;
  };
  // The counts fit six across and two down on 80 x 24, three across on 40 columns and one on 13.
  // With ten rows there is room for a single row of avatars.
  const Case cases[] = {{80, 24, "(1-12 of 30)"}, {40, 24, "(1-6 of 30)"}, {13, 24, "(1-2 of 30)"}, {20, 10, "(1-1 of 30)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    BuiltinRig rig({"c", "1", "\r", "q"});
    rig.s->term.cols = c.cols;
    rig.s->term.rows = c.rows;
    // Without paging, no pause prompt can use up one of the scripted keys on the small screens.
    rig.s->term.paging = false;
    std::string file;
    for (uint8_t i = 0; i < 30; ++i) {
      const Avatar a = numbered(i);
      file.append(a.begin(), a.end());
    }
    rig.write("screens/avatars/digits.bin", file);
    rig.run(avatar_menu(*rig.s));
    EXPECT_NE(rig.seen().find(c.first_page), std::string::npos);
  }
}

// Nothing is put in either avatar folder, so an empty library must give a message to the caller
// and not an error.
TEST(AvatarMenu, NoCollections) {
  BuiltinRig rig({"c", " ", "q"});
  rig.run(avatar_menu(*rig.s));
  EXPECT_NE(rig.seen().find("There are no avatar collections on this BBS."), std::string::npos);
}
