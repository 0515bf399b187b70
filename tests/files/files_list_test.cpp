// File lists, searches, the batch, file details, new files and the viewer.
#include <gtest/gtest.h>

#include "tests/support/files_support.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// A file in the area's folder with a description and date in the table.
void add_file(FilesRig& rig, const std::string& name, std::string_view bytes, const std::string& desc,
              int64_t date = 1'700'000'000, size_t area = 0) {
  rig.put(name, bytes, area);
  // The listing has to run before the UPDATE, since it is what gives the new file its row; an
  // UPDATE on a missing row would change nothing and raise no error.
  load_area_listing(*rig.config, rig.s->db, rig.area(area));
  DbGuard g(rig.s->db);
  // The row is found by name alone, so the same name in two areas would have both rows changed.
  // The tests use different names for that reason.
  Stmt(g, "UPDATE files SET description=?1, date=?2 WHERE name=?3").binds(desc, date, name).run();
}

// What the pause prompt leaves after a key.
const std::string kWipe = [] {
  std::string w;
  // Twelve is the length of "[Hit a key] " with its final space. Each round steps back, overwrites
  // with a space and steps back again.
  for (int i = 0; i < 12; ++i) w += "\b \b";
  return w;
}();

// Returns the text from the mark on, the mark included. A missing mark gives an empty string, so a
// comparison against expected text fails instead of matching by chance.
std::string after(const std::string& text, std::string_view mark) {
  size_t at = text.find(mark);
  return at == std::string::npos ? std::string() : text.substr(at);
}

}  // namespace

// Checks the exact columns at their edges. A name of 24 characters still shares its line with the
// size, and one of 25 pushes the rest to a second line. 1023 bytes show as 1023B, 1024 as 1K and
// 1048576 as 1.0M. Entries come sorted by name, not in the order added, and a line break in a
// description becomes a space.
TEST(FileList, EntryLayout) {
  FilesRig rig({"\r"});
  add_file(rig, "a.txt", "hello", "Hello");
  add_file(rig, "exactly-24-characters.tx", std::string(1024, 'x'), "");
  add_file(rig, "twenty-five-characters.tx", std::string(1023, 'x'), "Line one\nline two");
  add_file(rig, "big.bin", std::string(1048576, 'x'), "", 0);
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  EXPECT_EQ(after(rig.seen(), "\nMain"),
            "\nMain files (4 files)\n\n"
            "  1 a.txt                        5B 14/11/23 Hello\n"
            "  2 big.bin                    1.0M 01/01/70 \n"
            "  3 exactly-24-characters.tx     1K 14/11/23 \n"
            "  4 twenty-five-characters.tx\n"
            "                              1023B 14/11/23 Line one line two\n"
            "\nNumbers to add to your download batch (e.g. 1 3 5), or Enter: \n");
}

TEST(FileList, DescriptionsWrapToTheTerminal) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i % 10) + " ";
  // The text starts after 47 columns, so 80 columns leave 80 - 47 = 33. At 40 columns nothing
  // would be left, and the width stays at a minimum of 10.
  for (auto [cols, width] : {std::pair{80, 33}, std::pair{40, 10}}) {
    FilesRig rig({"\r"});
    rig.s->term.cols = uint16_t(cols);
    add_file(rig, "a.txt", "x", words);
    rig.run(show_file_list(*rig.s, rig.area(), nullptr));
    const std::string out = rig.seen();
    std::vector<std::string> lines;
    for (size_t at = out.find("14/11/23 "); at != std::string::npos;) {
      // On the first line the text follows the 9 characters of the date and its space. On later
      // lines the position is the start of the line, so the indent of 47 is skipped instead.
      size_t start = lines.empty() ? at + 9 : at + 47;
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      // A line that doesn't begin with 47 spaces is no longer part of the description, which ends
      // the collection.
      if (out.compare(end + 1, 47, std::string(47, ' ')) != 0) break;
      at = end + 1;
    }
    EXPECT_EQ(lines.size(), 10u) << cols;  // 60 words make more than 10 lines: the rest is cut
    for (const std::string& l : lines) EXPECT_LE(l.size(), size_t(width)) << cols << " [" << l << "]";
    // Five words with their spaces take 29 columns and a sixth would make 35, past 33. At width 10
    // even two words, 11 columns, don't fit.
    EXPECT_EQ(lines[0], width == 33 ? "word0 word1 word2 word3 word4" : "word0") << cols;
  }
}

TEST(FileList, PickingNumbersFillsTheBatchOnce) {
  // The keys serve three runs of the list. The first line mixes commas and spaces, repeats 3, and
  // has a word and a number past the five files; only 1 and 3 count. "+2" in the second run is
  // read as 2. Each "n" declines the download question, and the last Enter picks nothing.
  FilesRig rig({"1,3 3 x 99\r", "n", "3, +2\r", "n", "\r"});
  for (int i = 1; i <= 5; ++i) add_file(rig, "f" + std::to_string(i) + ".txt", "x", "");
  // The batch belongs to the session and not to one list, so the later runs in this test add to
  // what this one leaves.
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  ASSERT_EQ(file_state(*rig.s).batch.size(), 2u);
  EXPECT_EQ(file_state(*rig.s).batch[0].path, rig.folder() / "f1.txt");
  EXPECT_EQ(file_state(*rig.s).batch[1].path, rig.folder() / "f3.txt");
  EXPECT_EQ(file_state(*rig.s).batch[0].area, "MAIN");
  std::string out = rig.seen();
  EXPECT_NE(out.find("f1.txt added to your batch (1 files).\nf3.txt added to your batch (2 files).\n"
                     "[√] Download the batch now? "),
            std::string::npos)
      << out;

  // Again: 3 is in the batch already and says nothing; the question still comes.
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  // The mark is the last message of the first run, so what follows it is the second run's output.
  // The count of 1 below is therefore the mark itself, with no new message for file 3.
  out = after(rig.seen(), "f3.txt added to your batch (2 files).");
  EXPECT_NE(out.find("f2.txt added to your batch (3 files).\n[√] Download the batch now? "), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "f3.txt added"), 1u);

  // Enter alone never asks.
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  // The count covers the whole session: one question from each of the first two runs, and none
  // from the third.
  EXPECT_EQ(count_of(rig.seen(), "Download the batch now?"), 2u);
}

TEST(FileList, AnEmptyListAsksNothing) {
  // No keys are scripted, and the exact comparison below leaves no room for a number prompt after
  // the header.
  FilesRig rig;
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  EXPECT_EQ(rig.seen(), "\nMain files (0 files)\n\n");
}

// Ctrl-C cuts the list short but not the visit: the number prompt still follows, so the caller can
// pick from what was shown.
TEST(FileList, CtrlCStopsAfterTheCurrentFile) {
  FilesRig rig({"\x03", "\r"});
  for (int i = 1; i <= 3; ++i) add_file(rig, "f" + std::to_string(i) + ".txt", "x", "");
  rig.time.clock().advance(std::chrono::milliseconds(150));  // the Ctrl-C has come
  rig.run(show_file_list(*rig.s, rig.area(), nullptr));
  const std::string out = rig.seen();
  EXPECT_EQ(out.find("f2.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Numbers to add"), std::string::npos) << out;
  // The abort flag must be down again when the list returns, or the stop would carry over into
  // whatever the caller does next.
  EXPECT_FALSE(rig.s->term.abort);
}

TEST(FileSearch, ByNameAndByText) {
  struct Case {
    std::vector<std::string> keys;
    bool by_name;
    std::vector<std::string> shown;
  };
  // A plain word matches anywhere in the name in any letter case, so READ finds unread.doc. With a
  // wildcard the pattern must fit the whole name, so "read*" doesn't. The text search takes names
  // and descriptions: "game" finds pacman.zip by its description and games.txt by its name. These
  // are in two areas, each with its own number prompt, hence two Enters. An empty search shows
  // nothing.
  const std::vector<Case> cases = {
      {{"READ\r", "\r"}, true, {"readme.txt", "unread.doc"}},
      {{"read*\r", "\r"}, true, {"readme.txt"}},
      {{"r?adme.txt\r", "\r"}, true, {"readme.txt"}},
      {{"game\r", "\r", "\r"}, false, {"pacman.zip", "games.txt"}},
      {{"\r"}, false, {}},
  };
  for (const Case& c : cases) {
    FilesRig rig(c.keys);
    add_file(rig, "readme.txt", "x", "");
    add_file(rig, "unread.doc", "x", "");
    add_file(rig, "pacman.zip", "x", "A GAME of dots");
    add_file(rig, "games.txt", "x", "", 1'700'000'000, 1);
    add_file(rig, "other.txt", "x", "", 1'700'000'000, 1);
    rig.run(list_area_files(*rig.s, c.by_name));
    const std::string out = rig.seen();
    for (std::string name : {"readme.txt", "unread.doc", "pacman.zip", "games.txt"}) {
      const bool want = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
      // The space before the name stands for the gap after an entry's number, so the check looks
      // for a list entry and not just the name somewhere in the output.
      EXPECT_EQ(out.find(" " + name) != std::string::npos, want) << c.keys[0] << ": " << name << "\n" << out;
    }
    EXPECT_EQ(out.find("other.txt"), std::string::npos);
    // Only areas with a match get a header.
    EXPECT_EQ(out.find("Games (") != std::string::npos,
              std::find(c.shown.begin(), c.shown.end(), "games.txt") != c.shown.end());
  }
}

TEST(FileDetails, RecordShownWithItsLines) {
  // The name is typed in capitals to show that the lookup ignores case. The space answers the
  // pause at the end.
  FilesRig rig({"README.TXT\r", " "});
  add_file(rig, "readme.txt", "12345", "First line\nSecond line", 0);
  {
    DbGuard g(rig.s->db);
    // No WHERE is needed because this rig's table holds a single file.
    Stmt(g, "UPDATE files SET uploader='Bob', downloads=3").run();
  }
  rig.run(show_file_details(*rig.s, rig.area()));
  // Unlike the list, the details keep the description's line breaks. The text ends with the wiped
  // pause prompt, so nothing else may follow the key.
  EXPECT_EQ(after(rig.seen(), "\nName"),
            "\nName:      readme.txt\nSize:      5 bytes\nUploaded:  01 Jan 1970 by Bob\n"
            "Downloads: 3\n\nFirst line\nSecond line\n[Hit a key] " + kWipe);
}

TEST(FileDetails, AnUploadersDescriptionSendsNoCodesToOtherCallers) {
  // A FILE_ID.DIZ keeps its control bytes in the table; the list and the
  // details show them as "?", never as escape sequences or Ctrl-A codes.
  const std::string diz = "Hi\x1b[2J\x01l\x01pthere\nline 2\x07";
  for (bool details : {false, true}) {
    // The details ask for a name first, while the list only needs an Enter at its number prompt.
    FilesRig rig({details ? "game.zip\r" : "\r", " "});
    add_file(rig, "game.zip", "zip", diz);
    if (details) rig.run(show_file_details(*rig.s, rig.area()));
    else rig.run(show_file_list(*rig.s, rig.area(), nullptr));
    // Each control byte turns into one "?", and the printable characters after it stay: the escape
    // sequence shows as "?[2J" and Ctrl-A with "l" as "?l". Only the line break is treated
    // differently, kept by the details and made a space by the list.
    EXPECT_NE(rig.seen().find(details ? "\nHi?[2J?l?pthere\nline 2?\n" : "Hi?[2J?l?pthere line 2?\n"),
              std::string::npos)
        << rig.seen();
    EXPECT_EQ(rig.raw().find("\x1b[2J"), std::string::npos) << details;
    EXPECT_EQ(rig.raw().find('\x07'), std::string::npos) << details;
    // The row must still hold the original bytes, so the replacement happens when the text is
    // shown and not when it is stored.
    EXPECT_EQ(rows_of(rig.s->db, "MAIN")[0].description, diz);
  }
}

TEST(FileDetails, AnUnknownNameSaysSoWithoutAPause) {
  FilesRig rig({"nothing.txt\r"});
  rig.run(show_file_details(*rig.s, rig.area()));
  // The mark is the echo of the typed name, and the message must end the output. A pause here
  // would wait for a key the script doesn't have.
  EXPECT_EQ(after(rig.seen(), "nothing.txt"), "nothing.txt\nNo such file here.\n");
}

TEST(NewFiles, OnlyFilesAfterThePreviousCall) {
  FilesRig rig({"\r", "\r"});
  // The comparison is strict: a file dated exactly at this second was there for the last call and
  // is left out, while one dated a second later is listed.
  rig.s->prev_last_on = 1'700'000'000;
  add_file(rig, "same.txt", "x", "", 1'700'000'000);
  add_file(rig, "later.txt", "x", "", 1'700'000'001);
  add_file(rig, "old.txt", "x", "", 1'600'000'000, 1);
  rig.run(list_new_files(*rig.s));
  const std::string out = rig.seen();
  // Numbers count the files shown, so later.txt is 1 although same.txt is in the area too. An area
  // with nothing new gets no header.
  EXPECT_NE(out.find("Main files (1 files)\n\n  1 later.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("same.txt"), std::string::npos);
  EXPECT_EQ(out.find("Games"), std::string::npos);
  EXPECT_TRUE(out.ends_with("End of the new files.\n")) << out;

  // With nothing new in either area only the closing line appears, and no key is asked for.
  FilesRig none;
  none.s->prev_last_on = 1'800'000'000;
  add_file(none, "old.txt", "x", "");
  none.run(list_new_files(*none.s));
  EXPECT_EQ(none.seen(), "End of the new files.\n");
}

TEST(Viewer, TextFilesZipsAndTheRest) {
  {
    FilesRig rig({"readme\r", " "});
    // A name without an extension counts as text. The content holds @-codes, a Ctrl-A code and a
    // Ctrl-Z in one file, each with its own treatment below.
    add_file(rig, "README", "Hello @BBS@ @PAUSE@ \x01h bold\r\nsecond\x1Ahidden", "");
    rig.run(view_text_file(*rig.s, rig.area()));
    const std::string out = rig.seen();
    // A file of an area is the uploader's text: @-codes stay as written.
    EXPECT_NE(out.find("Hello @BBS@ @PAUSE@  bold\nsecond"), std::string::npos) << out;
    // Ctrl-Z (0x1A) ends the text as in DOS files, so what follows it is never shown.
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("second[Hit a key]"), std::string::npos) << out;
  }
  {
    FilesRig rig({"notes.pdf\r", " "});
    add_file(rig, "notes.pdf", "%PDF", "");
    rig.run(view_text_file(*rig.s, rig.area()));
    EXPECT_NE(rig.seen().find("Only text files and zips can be viewed here.\n[Hit a key]"), std::string::npos);
  }
  {
    FilesRig rig({"game.zip\r", " "});
    // The archive is written straight into the folder, since its bytes come from make_zip and not
    // from a string. The listing below then gives it its row.
    make_zip(rig.folder() / "GAME.ZIP", {{"GAME.EXE", std::string(1234, 'g')}, {"docs/\x1b[2Jevil.txt", "e"}});
    load_area_listing(*rig.config, rig.s->db, rig.area());
    rig.run(view_text_file(*rig.s, rig.area()));
    // The escape in the entry's name never reaches the caller as one.
    EXPECT_NE(rig.seen().find("\nInside GAME.ZIP:\n      1234  GAME.EXE\n         1  docs/←[2Jevil.txt\n"),
              std::string::npos)
        << rig.seen();
    // The visible form above uses the arrow that code page 437 has for byte 0x1B. This checks the
    // bytes sent, where the real escape must not appear.
    EXPECT_EQ(rig.raw().find("\x1b[2Jevil"), std::string::npos);
  }
  {
    FilesRig rig({"bad.zip\r", " "});
    // The extension says zip but the content isn't one. The viewer shows its heading with no
    // entries and goes on to the pause instead of failing.
    add_file(rig, "bad.zip", "not a zip", "");
    rig.run(view_text_file(*rig.s, rig.area()));
    EXPECT_NE(rig.seen().find("\nInside bad.zip:\n[Hit a key]"), std::string::npos) << rig.seen();
  }
}
