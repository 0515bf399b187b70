// The file section's menu keys and the area chooser, driven by scripted keys.
#include <gtest/gtest.h>

#include "tests/support/files_support.hpp"
#include "tests/support/style_marks.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Appears once each time the menu is drawn, so counting it tells a redraw from a plain new prompt.
constexpr std::string_view kMenuTitle = "File transfer section";
constexpr std::string_view kPrompt = "\u25A0 File \u25A0";

// Three areas let a step forward and a step back from the same place end in different areas, which
// two would not.
std::vector<FileArea> three_areas() {
  return {file_area("ONE", "First area"), file_area("TWO", "Second area"), file_area("THREE", "Third area")};
}

// Runs the file section until the script ends (the caller hangs up).
std::string run_section(FilesRig& rig) {
  // True means that the section was still asking for keys when the script ran out. Had it returned
  // by itself, this check would fail in the test that called it.
  EXPECT_TRUE(rig.run_to_hangup(file_section(*rig.s)));
  return rig.seen();
}

}  // namespace

TEST(FileSection, ExpertModeNeverDrawsTheMenu) {
  FilesRig rig({"?", "?"});
  // The test sets the flag before the section starts, so even the first menu is left out and "?"
  // doesn't bring it up.
  rig.s->user.expert = true;
  const std::string out = run_section(rig);
  EXPECT_EQ(count_of(out, kMenuTitle), 0u);
  // The prompt before each key (the script hangs up at the next one).
  EXPECT_EQ(count_of(out, kPrompt), 2u);
  EXPECT_EQ(count_of(out, ": ?\n"), 2u) << out;
}

TEST(FileSection, PausesBeforeRedrawingOnlyAfterOutput) {
  {
    // B prints a message, so a pause comes before the menu would scroll it away; the space answers
    // it. The three menus are the one at the start, the one after that pause and the one for "?".
    FilesRig rig({"B", " ", "?"});
    const std::string out = run_section(rig);
    EXPECT_NE(out.find("B\nYour download batch is empty.\n[Hit a key]"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "[Hit a key]"), 1u);  // not after "?"
    EXPECT_EQ(count_of(out, kMenuTitle), 3u);
  }
  {
    // Enter, a change of area and "?" leave nothing behind that the caller still has to read, so
    // none of them pauses.
    FilesRig rig({"\r", "}", "?"});
    EXPECT_EQ(count_of(run_section(rig), "[Hit a key]"), 0u);
  }
}

TEST(FileSection, KeysEchoInUpperCase) {
  FilesRig rig({"l"});
  const std::string out = run_section(rig);
  // The key was typed as "l" and is echoed as "L" before the list. The area is empty, so the list
  // ends without a question of its own.
  EXPECT_NE(out.find("L\n\nMain files (0 files)\n"), std::string::npos) << out;
}

TEST(FileSection, PreviousAndNextAreaWrapAround) {
  FilesRig rig({"}", "{", "{"}, three_areas());
  // Starting at index 2 of three, "}" goes past the end to 0, "{" goes back over the start to 2,
  // and the second "{" ends at 1.
  file_state(*rig.s).area = 2;
  const std::string out = run_section(rig);
  EXPECT_EQ(file_state(*rig.s).area, 1u);
  // Each search starts where the one before it matched, so the names must come in the order third,
  // first, third. A missing step would leave a later search without a match.
  const size_t first = out.find("(Third area)");
  const size_t second = out.find("(First area)", first);
  const size_t third = out.find("(Third area)", second);
  EXPECT_NE(third, std::string::npos) << out;
}

TEST(FileSection, KeysOfOtherBoardsAndQuietKeys) {
  // These keys get a message, and the single menu shows that the section is then held at the
  // pause. The keys in the second loop get no answer at all: no message, no new prompt and no
  // redraw.
  for (std::string key : {"T", "z", "&", "[", "]"}) {
    FilesRig rig({key});
    const std::string out = run_section(rig);
    EXPECT_NE(out.find("That isn't available on this BBS.\n"), std::string::npos) << key;
    EXPECT_EQ(count_of(out, kMenuTitle), 1u) << key;
  }
  for (std::string key : {"!", "x", "\x1b[A"}) {
    FilesRig rig({key});
    const std::string out = run_section(rig);
    EXPECT_EQ(count_of(out, kMenuTitle), 1u) << key;
    EXPECT_EQ(count_of(out, kPrompt), 1u) << key;
  }
}

TEST(FileSection, SlashKeys) {
  // A space answers each pause before the menu comes again.
  FilesRig rig({"/", "d", " ", "/", "U", " ", "/", "o", "\r"});
  const std::string out = run_section(rig);
  EXPECT_EQ(count_of(out, "User-to-user transfers aren't available on this BBS."), 2u);
  EXPECT_NE(out.find("Log off now? "), std::string::npos);
  EXPECT_FALSE(rig.s->logging_off);  // No is the default there
}

TEST(FileSection, LogOffAsksWithYesAsDefault) {
  // Enter takes the default, which is Yes here and No for "/O". The "?" is never read, because the
  // section has already returned.
  FilesRig rig({"o", "\r", "?"});
  rig.run(file_section(*rig.s));  // returns without waiting for more keys
  EXPECT_TRUE(rig.s->logging_off);
  EXPECT_NE(rig.seen().find("Do you wish to logoff? "), std::string::npos);
}

TEST(FileSection, QuitReturns) {
  FilesRig rig({"q"});
  // The section comes back to its caller with the log-off flag untouched, so quitting leaves only
  // the file section and not the call.
  rig.run(file_section(*rig.s));
  EXPECT_FALSE(rig.s->logging_off);
}

TEST(FileSection, ProtocolChoiceIsSaved) {
  // Enter at the first question takes Zmodem. At the second, "k" is no valid answer and the
  // question keeps waiting until "y".
  FilesRig rig({"p", "\r", "p", "k", "y"});
  User u = create_user(rig.s->db, "Alice", "pw", 50, 60);
  rig.s->user = u;
  rig.s->user.protocol = "X";
  // The sysop's edit after the session read the row stays.
  db_exec(db_lock(rig.s->db).conn(), "UPDATE users SET level=70, credits=40");
  run_section(rig);
  EXPECT_EQ(rig.s->user.protocol, "Y");
  const User stored = *user_by_id(rig.s->db, u.id);
  EXPECT_EQ(stored.protocol, "Y");
  EXPECT_EQ(stored.level, 70);
  EXPECT_EQ(stored.credits, 40);
  EXPECT_NE(rig.seen().find("Zmodem, Ymodem or Xmodem: "), std::string::npos);
}

// Each line is drawn in its style from the caller's theme.
TEST(FileSection, LinesTakeTheCallersStyles) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    std::string restrict;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"switched off", {}, "t", {"<refusal>The file section is switched off for your account.<plain>\n"}},
      {"menu and area chooser",
       {"*", "\r"},
       "",
       {"<heading>File transfer section<plain>\n\n", "\n<prompt>Which, Q<prompt>uit or [1<prompt>]: <input>"}},
      {"a key of a feature this system lacks", {"T"}, "", {"<notice>That isn't available on this BBS.<plain>\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesRig rig(c.typed);
    rig.s->user.restrict = c.restrict;
    // The marks stand in for real colours and make each change of style readable in the output. In
    // the chooser prompt the style returns to prompt after a highlighted key, which gives the
    // marks inside the words.
    rig.s->term.styles = style_marks();
    // The result isn't checked, since the switched-off case returns by itself while the other two
    // stay until the hang-up.
    rig.run_to_hangup(file_section(*rig.s));
    const std::string out = rig.seen();
    for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

TEST(FileSection, EnterStoresZmodem) {
  FilesRig rig({"P", "\r"});
  // Starts from another protocol, so that Z at the end can only come from the Enter and not from a
  // value that was already set.
  rig.s->user.protocol = "X";
  run_section(rig);
  EXPECT_EQ(rig.s->user.protocol, "Z");
}

TEST(FileSection, AClosedOrEmptySectionSaysSo) {
  {
    FilesRig rig;
    rig.s->user.restrict = "t";
    rig.run(file_section(*rig.s));
    EXPECT_EQ(rig.seen(), "The file section is switched off for your account.\n");
  }
  {
    FilesRig rig;
    // The same restriction doesn't bind level 90: the section runs on until the script ends
    // instead of returning with the message.
    rig.s->user.restrict = "T";
    rig.s->user.level = 90;
    EXPECT_TRUE(rig.run_to_hangup(file_section(*rig.s)));
  }
  {
    FilesRig rig;
    // Without areas there is nothing to make current, so the section says so and returns before it
    // draws a menu.
    rig.settings().file_areas.clear();
    rig.run(file_section(*rig.s));
    EXPECT_EQ(rig.seen(), "There are no file areas.\n");
  }
}

TEST(FileSection, AnAreaGoneFromTheSettingsStartsAtTheFirst) {
  FilesRig rig({"?"});
  // The remembered position can outlive a change of the settings. An index past the last area has
  // to be reset before it is used, or it would read beyond the list.
  file_state(*rig.s).area = 5;
  const std::string out = run_section(rig);
  EXPECT_EQ(file_state(*rig.s).area, 0u);
  EXPECT_NE(out.find("(Main files)"), std::string::npos);
}

TEST(FileSection, PutOffEndsTheSection) {
  FilesRig rig({"?"});
  // The flag is set before the section starts and must end it by an exception, not a normal
  // return. The caller further up can then tell being put off from the caller's own quit.
  rig.s->put_off->store(true);
  try {
    rig.run(file_section(*rig.s));
    FAIL() << "not put off";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "put off by the sysop");
  }
}

TEST(FileSection, AreaKeysNeedTheRightToUseTheArea) {
  // Each area key gets the refusal followed by a pause, which the spaces answer. The script ends
  // at the fourth pause, so the four messages belong to L, V, E and D.
  FilesRig rig({"l", " ", "v", " ", "e", " ", "d"}, three_areas());
  rig.settings().file_areas[0].download_level = 60;
  const std::string out = run_section(rig);
  EXPECT_EQ(count_of(out, "You can't use the files of this area. Try another one."), 4u) << out;
}

TEST(AreaChooser, ListsUsableAreasAndTakesOnlyThose) {
  FilesRig rig({"j", "2", "*", "3", "/", "*", "\r"}, three_areas());
  rig.settings().file_areas[1].download_level = 60;
  // This file goes into the first area's folder, but only the third area is listed below. The
  // chooser shows 0 for the first, so its counts come from the table and not from the folder.
  rig.put("copied.txt", "not yet listed");
  load_area_listing(*rig.config, rig.s->db, rig.area(2));
  rig.put("one.txt", "1", 2);
  rig.put("two.txt", "2", 2);
  load_area_listing(*rig.config, rig.s->db, rig.area(2));
  // Another caller's upload waiting for validation is not counted.
  {
    DbGuard g(rig.s->db);
    Stmt(g, "UPDATE files SET unvalidated=1, uploader='Bob' WHERE name='two.txt'").run();
  }
  // The table leaves out the area the caller can't use but keeps the numbering, so the third area
  // stays number 3. It counts 1 file, because two.txt waits for validation.
  const std::string out = run_section(rig);
  EXPECT_NE(out.find("Num \u2502 Files \u2502 Name\n  1\u2502     0 \u2502 First area\n  3\u2502     1 \u2502 Third area\n"
                     "\nWhich, Quit or [1]: "),
            std::string::npos)
      << out;
  // The index counts from 0 while the caller types numbers from 1, so choosing 3 stores 2. The
  // next chooser then offers 3 as its default.
  EXPECT_EQ(file_state(*rig.s).area, 2u);
  EXPECT_NE(out.find("Which, Quit or [3]: "), std::string::npos);
}
