// The bulletin manager: names for numbers, titles, renumbering through
// temporary names with the seen marks, archiving that never overwrites, and
// the sysop's screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "base/fsutil.hpp"
#include "builtins/builtins.hpp"
#include "term/display.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/db_fixture.hpp"
#include "db/log.hpp"
#include "db/readptrs.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace fs = std::filesystem;

namespace {

// The seen rows of an item as (user, stamp).
int64_t seen_of(const Db& db, int64_t user, const std::string& item, const std::string& stamp) {
  // Gives 1 when the user has a row for the item and its stamp equals the given one. A missing row
  // and a differing stamp both give 0, so a check that must tell those apart calls get_seen
  // itself.
  const auto got = get_seen(db, user, item);
  return got && *got == stamp ? 1 : 0;
}

// Flattens the log entries to their texts. Callers search the result with std::find or
// std::any_of, so the order of the entries doesn't matter to them.
std::vector<std::string> activity(BuiltinRig& rig) {
  std::vector<std::string> out;
  for (const LogEntry& e : recent_log(rig.s->db, 100)) out.push_back(e.text);
  return out;
}

}  // namespace

// The digits of the stem, and whatever follows them up to the extension, give way to the new
// number, without leading zeros and with the letter case kept: Bulletin07.asc at 2 becomes
// Bulletin2.asc, bulletin9-old.msg at 3 becomes bulletin3.msg. A name without digits already
// counts as 1, so bulletin.ans stays as it is at position 1 and gets a digit from 2 on.
TEST(BulletinManager, NamesForPositions) {
  const std::tuple<const char*, uint64_t, const char*> cases[] = {
      {"Bulletin07.asc", 2, "Bulletin2.asc"},   {"bulletin9-old.msg", 3, "bulletin3.msg"},
      {"bulletin1.ans", 1, "bulletin1.ans"},    {"bulletin.old.ans", 2, "bulletin.old2.ans"},
      {"bulletin.ans", 1, "bulletin.ans"},      {"bulletin.ans", 2, "bulletin2.ans"},
      {"bulletin", 4, "bulletin4"},             {"bulletin3.ans", 12, "bulletin12.ans"},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(name_for_number(name, n), want) << name << " " << n;
  // The stem is the part before the last dot.
  EXPECT_EQ(file_name_number("bulletin.old2.ans"), 2u);
}

// Colour codes go, runs of blanks shrink to one, and lines without a real word are passed over.
// "12 34" has no letters and "ab" is too short, while the three letters of "Hey" are enough. Block
// characters and a stray escape byte part words like a blank does, so Big\xdbNews\x1b(x reads "Big
// News (x". Where no line qualifies, the title is empty.
TEST(BulletinManager, TitlesAreTheFirstLineWithAWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;33mWelcome!\r\nmore", "Welcome!"},
      {"\x01h\x01y\r\n\x1b[0m\r\n   \r\n", ""},
      {"\x01hab\r\n  New   rules\tfor\x01r  you \r\n", "New rules for you"},
      {"12 34\n\xb0\xb1\xdb Big\xdbNews\x1b(x\n", "Big News (x"},
      {"\x1b[1;33", ""},
      {"ab\n\x1b[31mHey\n", "Hey"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(bulletin_title(bytes), want) << bytes;
}

// Bulletins 2 and 3 become 1 and 2. The name bulletin2.ans is both the old name of one file and
// the new name of the other, and the same holds for their seen rows, so neither files nor rows may
// be overwritten on the way.
TEST(BulletinManager, RenumberingClosesTheGapAndKeepsEachBulletinsSeenRows) {
  BuiltinRig rig;
  const fs::path two = rig.write("screens/bulletin2.ans", "Second one\r\n");
  const fs::path three = rig.write("screens/bulletin3.ans", "Third one, longer\r\n");
  // Both stamps are taken before the renames, because afterwards these paths name another file or
  // none.
  const std::string stamp2 = bulletin_stamp(two);
  const std::string stamp3 = bulletin_stamp(three);
  // User 1 saw the first of the two, user 2 the other, user 3 both. User 3 is the hard case: one
  // of the rows moves to an item name that the other row still holds until it has moved too.
  set_seen(rig.s->db, 1, "bulletin:bulletin2.ans", stamp2);
  set_seen(rig.s->db, 2, "bulletin:bulletin3.ans", stamp3);
  set_seen(rig.s->db, 3, "bulletin:bulletin2.ans", stamp2);
  set_seen(rig.s->db, 3, "bulletin:bulletin3.ans", stamp3);
  // The result pairs old and new names in number order; the temporary names in between are not
  // reported.
  const auto renames = renumber_bulletins(*rig.config, rig.s->db);
  EXPECT_EQ(renames, (std::vector<std::pair<std::string, std::string>>{{"bulletin2.ans", "bulletin1.ans"},
                                                                       {"bulletin3.ans", "bulletin2.ans"}}));
  const fs::path screens = rig.dir / "screens";
  EXPECT_EQ(*read_whole_file(screens / "bulletin1.ans"), "Second one\r\n");
  EXPECT_EQ(*read_whole_file(screens / "bulletin2.ans"), "Third one, longer\r\n");
  EXPECT_FALSE(fs::exists(screens / "bulletin3.ans"));
  for (const char* tmp : {"bulletin_renum_0.tmp", "bulletin_renum_1.tmp"}) EXPECT_FALSE(fs::exists(screens / tmp));
  // Each caller keeps the marks of the bulletins they saw, under the new names.
  EXPECT_EQ(seen_of(rig.s->db, 1, "bulletin:bulletin1.ans", stamp2), 1);
  // The name bulletin2.ans now belongs to a bulletin user 1 hasn't seen, so no row may stay behind
  // under it.
  EXPECT_FALSE(get_seen(rig.s->db, 1, "bulletin:bulletin2.ans"));
  EXPECT_EQ(seen_of(rig.s->db, 2, "bulletin:bulletin2.ans", stamp3), 1);
  EXPECT_FALSE(get_seen(rig.s->db, 2, "bulletin:bulletin1.ans"));
  EXPECT_EQ(seen_of(rig.s->db, 3, "bulletin:bulletin1.ans", stamp2), 1);
  EXPECT_EQ(seen_of(rig.s->db, 3, "bulletin:bulletin2.ans", stamp3), 1);
  EXPECT_FALSE(get_seen(rig.s->db, 3, "bulletin:bulletin3.ans"));
  // A renamed file keeps its modification time, so the marks still match.
  EXPECT_EQ(bulletin_stamp(screens / "bulletin2.ans"), stamp3);
  // Nothing left to do.
  EXPECT_TRUE(renumber_bulletins(*rig.config, rig.s->db).empty());
}

// The files stand at positions 1, 2 and 3: bulletin.ans keeps its name, bulletin1.ans would become
// bulletin2.ans, and bulletin4.ans would become bulletin3.ans, which the folder occupies.
TEST(BulletinManager, RenumberingStopsBeforeAnyRenameWhenSomethingIsInTheWay) {
  BuiltinRig rig;
  rig.write("screens/bulletin.ans", "zero");
  rig.write("screens/bulletin1.ans", "one");
  rig.write("screens/bulletin4.ans", "four");
  fs::create_directories(rig.dir / "screens/bulletin3.ans");  // a folder: not listed, but takes the name
  set_seen(rig.s->db, 1, "bulletin:bulletin4.ans", "x");
  // Caught by hand rather than with EXPECT_THROW, because the message must name both the obstacle
  // and the file that was to be renamed. ADD_FAILURE covers a call that returns normally.
  try {
    renumber_bulletins(*rig.config, rig.s->db);
    ADD_FAILURE() << "renumbered through a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), (rig.dir / "screens/bulletin3.ans").string() +
                              " is in the way of renaming bulletin4.ans (move it away first)");
  }
  for (const char* n : {"bulletin.ans", "bulletin1.ans", "bulletin4.ans"})
    EXPECT_TRUE(fs::is_regular_file(rig.dir / "screens" / n)) << n;
  // The name bulletin2.ans was free, so this rename could have gone ahead. That it didn't shows
  // that the targets are checked before the first file is touched.
  EXPECT_FALSE(fs::exists(rig.dir / "screens/bulletin2.ans"));
  EXPECT_FALSE(fs::exists(rig.dir / "screens/bulletin_renum_0.tmp"));
  EXPECT_TRUE(get_seen(rig.s->db, 1, "bulletin:bulletin4.ans"));
}

TEST(BulletinManager, ArchivingTwiceWithinASecondNeverOverwrites) {
  BuiltinRig rig;
  // With the clock held still, all three copies get the same time in their names, which is what
  // forces the counter to be used.
  rig.time.clock().set_unix(1710512701);
  // Built with the local time function instead of being written out, so the expected name holds in
  // whatever zone the test runs.
  const std::string when = format_local_time(1710512701, "%Y%m%d-%H%M%S");
  const fs::path file = rig.write("text/bulletin2.ans", "first copy");
  set_seen(rig.s->db, 1, "bulletin:bulletin2.ans", bulletin_stamp(file));
  // A mark of another bulletin: archiving may remove the rows of its own item and no others.
  set_seen(rig.s->db, 1, "bulletin:bulletin1.ans", "kept");
  // The same entry serves for all three calls. It holds just a path, a name and a number, so it
  // fits again once a new file is written at that path.
  const BulletinEntry entry{file, "bulletin2.ans", 2};
  const fs::path first = archive_bulletin(rig.s->db, entry);
  EXPECT_EQ(first, rig.dir / "text/bulletin_archive" / ("bulletin2.ans." + when));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(get_seen(rig.s->db, 1, "bulletin:bulletin2.ans"));
  EXPECT_TRUE(get_seen(rig.s->db, 1, "bulletin:bulletin1.ans"));
  rig.write("text/bulletin2.ans", "second copy");
  const fs::path second = archive_bulletin(rig.s->db, entry);
  // The first copy has no counter, and the second gets -2, so the suffix tells which copy of that
  // second it is.
  EXPECT_EQ(second, rig.dir / "text/bulletin_archive" / ("bulletin2.ans." + when + "-2"));
  EXPECT_EQ(*read_whole_file(first), "first copy");
  EXPECT_EQ(*read_whole_file(second), "second copy");
  // Anything under a candidate name moves the counter on, a folder too.
  fs::create_directories(rig.dir / "text/bulletin_archive" / ("bulletin2.ans." + when + "-3"));
  rig.write("text/bulletin2.ans", "third copy");
  // With the plain name, -2 and -3 all taken, the next free name ends in -4.
  EXPECT_EQ(archive_bulletin(rig.s->db, entry), rig.dir / "text/bulletin_archive" / ("bulletin2.ans." + when + "-4"));
}

// Seen marks that can't be counted are none, never 0 (the list shows "?").
TEST(BulletinManager, SeenMarksThatCannotBeCountedAreNotZero) {
  BuiltinRig rig;
  const fs::path file = rig.write("text/bulletin1.ans", "news");
  const BulletinEntry entry{file, "bulletin1.ans", 1};
  set_seen(rig.s->db, 1, "bulletin:bulletin1.ans", bulletin_stamp(file));
  EXPECT_EQ(bulletin_seen_count(rig.s->db, entry), std::optional<int64_t>(1));
  // With the table renamed, the count query has nothing to read and fails, which must come back as
  // an empty optional rather than as a number or an exception.
  raw_exec(rig.s->db.path(), "ALTER TABLE seen RENAME TO seen_gone");
  EXPECT_FALSE(bulletin_seen_count(rig.s->db, entry).has_value());
  raw_exec(rig.s->db.path(), "ALTER TABLE seen_gone RENAME TO seen");
}

TEST(BulletinManager, OnlyForTheSysop) {
  // The user's level is left as the rig sets it, whereas the tests that open the manager raise it
  // to 90 or more first.
  BuiltinRig rig({" "});
  rig.write("screens/bulletin1.ans", "Secret plans\r\n");
  rig.run(bulletin_manager(*rig.s));
  EXPECT_TRUE(has(rig.seen(), "The Bulletin Manager is for the sysop only.")) << rig.seen();
  // The refusal comes before the list is drawn, so not even a file name gets out.
  EXPECT_FALSE(has(rig.seen(), "bulletin1.ans"));
}

TEST(BulletinManager, WithNoBulletinsOnlyQuitIsOffered) {
  // With an empty list, "v" and "d" are not among the choices and have no effect; the Enter after
  // them ends the screen.
  BuiltinRig rig({"v", "d", "\r"});
  rig.s->user.level = 90;
  rig.run(bulletin_manager(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_TRUE(has(raw, "There are no logon bulletins. A screen named bulletin1.ans (.msg, .asc), bulletin2.ans "
                       "...\r\nin " +
                           (rig.dir / "screens").string() + " is shown once to each caller at logon."))
      << raw;
  EXPECT_TRUE(has(rig.seen(), "Quit  : ")) << rig.seen();
  // Had "d" been accepted, the question which bulletin to delete would have followed.
  EXPECT_FALSE(has(raw, "which bulletin"));
}

// Positions are typed as the digit alone: with three (or two) bulletins no
// second digit fits, so the number ends by itself and an Enter after it
// would answer the question that follows.
TEST(BulletinManager, DeletingTheMiddleBulletinArchivesItAndMovesTheThirdsMarks) {
  // The keys in order: Delete, bulletin 2, yes, any key for the pause, Quit.
  BuiltinRig rig({"d", "2", "y", " ", "q"});
  rig.s->user.level = 95;
  rig.time.clock().set_unix(1710512701);
  const std::string when = format_local_time(1710512701, "%Y%m%d-%H%M%S");
  rig.write("screens/bulletin1.ans", "\x1b[1;33mWelcome!\r\n");
  const fs::path two = rig.write("screens/bulletin2.ans", "Old news\r\n");
  // The third bulletin lies in the text folder, so this also shows that a renumbered file stays in
  // its own folder.
  const fs::path three = rig.write("text/bulletin3.ans", "Latest news\r\n");
  // These rows give the three bulletins 0, 1 and 2 callers, the figures shown before the titles in
  // the list.
  set_seen(rig.s->db, 1, "bulletin:bulletin2.ans", bulletin_stamp(two));
  set_seen(rig.s->db, 1, "bulletin:bulletin3.ans", bulletin_stamp(three));
  set_seen(rig.s->db, 2, "bulletin:bulletin3.ans", bulletin_stamp(three));
  // Taken before the run, which moves the file away. The files are written one right after the
  // other, so this one text is expected in all three rows.
  const std::string changed = bulletin_changed_text(two);
  rig.run(bulletin_manager(*rig.s));
  const std::string seen = rig.seen();
  // The first list: no Renumber while the numbers run without a gap; the
  // text folder's bulletin is marked, the column cut after 18 characters.
  EXPECT_TRUE(has(seen, "  1  bulletin1.ans           17  " + changed + "     0  Welcome!\n")) << seen;
  // The figure after the name is the size in bytes, with colour codes and line ends included: 7 +
  // 8 + 2 = 17 for the Welcome! file, 8 + 2 = 10 for this one.
  EXPECT_TRUE(has(seen, "  2  bulletin2.ans           10  " + changed + "     1  Old news\n")) << seen;
  EXPECT_TRUE(has(seen, "  3  bulletin3.ans (tex      13  " + changed + "     2  Latest news\n")) << seen;
  // The two blanks matter: "Renumber" alone would also match the "Renumbered:" printed after the
  // deletion.
  EXPECT_FALSE(has(seen, "Renumber  "));
  EXPECT_TRUE(has(seen, "Delete which bulletin (1-3) or Quit: 2\n\nbulletin2.ans: Old news\n")) << seen;
  const fs::path kept = rig.dir / "screens/bulletin_archive" / ("bulletin2.ans." + when);
  EXPECT_TRUE(has(seen, "Deleted. Kept as " + kept.string() + "\nRenumbered:\n  bulletin3.ans -> bulletin2.ans\n"))
      << seen;
  EXPECT_TRUE(paused_before_clear(rig.raw(), "bulletin3.ans -> bulletin2.ans"));
  EXPECT_EQ(*read_whole_file(kept), "Old news\r\n");
  EXPECT_FALSE(fs::exists(two));
  EXPECT_EQ(*read_whole_file(rig.dir / "text/bulletin2.ans"), "Latest news\r\n");
  EXPECT_FALSE(fs::exists(rig.dir / "text/bulletin3.ans"));
  // The old second bulletin's marks are gone; the third's moved with it.
  EXPECT_FALSE(get_seen(rig.s->db, 1, "bulletin:bulletin3.ans"));
  EXPECT_EQ(seen_of(rig.s->db, 1, "bulletin:bulletin2.ans", bulletin_stamp(three)), 0);  // the old file's row went
  EXPECT_TRUE(get_seen(rig.s->db, 1, "bulletin:bulletin2.ans"));
  EXPECT_TRUE(get_seen(rig.s->db, 2, "bulletin:bulletin2.ans"));
  // The second list shows the renumbered bulletin with its callers still counted.
  EXPECT_TRUE(has(seen, "  2  bulletin2.ans (tex      13  " + changed + "     2  Latest news\n")) << seen;
  const std::vector<std::string> log = activity(rig);
  EXPECT_NE(std::find(log.begin(), log.end(), "Bulletin Manager: bulletin2.ans archived as " + kept.string()),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Bulletin Manager: renumbered bulletin3.ans -> bulletin2.ans"),
            log.end());
}

TEST(BulletinManager, SeenResetForOneOrAll) {
  // All, refused; the first one; all.
  BuiltinRig rig({"s", "\r", "n", "s", "1", "y", " ", "s", "\r", "y", " ", "q"});
  rig.s->user.level = 90;
  const fs::path one = rig.write("screens/bulletin1.ans", "One\r\n");
  const fs::path two = rig.write("screens/bulletin2.ans", "Two\r\n");
  // Both users have seen both bulletins, so the first reset removes two rows and the later one for
  // all finds just the two of bulletin2.ans, hence "2 removed" in both log entries.
  for (int64_t u : {1, 2}) {
    set_seen(rig.s->db, u, "bulletin:bulletin1.ans", bulletin_stamp(one));
    set_seen(rig.s->db, u, "bulletin:bulletin2.ans", bulletin_stamp(two));
  }
  // No such file exists in the rig, so this row belongs to no listed bulletin.
  set_seen(rig.s->db, 1, "bulletin:bulletin9.ans", "gone");
  rig.run(bulletin_manager(*rig.s));
  const std::string seen = rig.seen();
  const std::string raw = rig.raw();
  // The refused "all" changes nothing and goes straight back to the list.
  const size_t refused = seen.find("Show ALL bulletins to every caller again");
  ASSERT_NE(refused, std::string::npos) << seen;
  // Looking on from the refused question and from the later question about bulletin1.ans finds the
  // same pause, so there was none in between.
  EXPECT_EQ(seen.find("[Hit a key]", refused), seen.find("[Hit a key]", seen.find("Show bulletin1.ans")));
  EXPECT_TRUE(has(seen, "Reset seen for which bulletin (1-2), Enter for all, or Quit: 1\n")) << seen;
  EXPECT_TRUE(has(seen, "Show bulletin1.ans to every caller again?")) << seen;
  EXPECT_TRUE(paused_before_clear(raw, "bulletin1.ans is shown again at each caller's next logon."));
  EXPECT_TRUE(paused_before_clear(raw, "Every bulletin is shown again at each caller's next logon."));
  EXPECT_TRUE(has(seen, "Done. bulletin1.ans is shown again at each caller's next logon.\n")) << seen;
  EXPECT_TRUE(has(seen, "Done. Every bulletin is shown again at each caller's next logon.\n")) << seen;
  const std::vector<std::string> log = activity(rig);
  EXPECT_NE(std::find(log.begin(), log.end(), "Bulletin Manager: seen marks reset for bulletin1.ans (2 removed)"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Bulletin Manager: seen marks reset for all bulletins (2 removed)"),
            log.end());
  for (int64_t u : {1, 2})
    for (const char* item : {"bulletin:bulletin1.ans", "bulletin:bulletin2.ans"}) EXPECT_FALSE(get_seen(rig.s->db, u, item));
  // Rows of files that are gone are left alone.
  EXPECT_TRUE(get_seen(rig.s->db, 1, "bulletin:bulletin9.ans"));
}

// A name with control bytes (a planted file) shows them as "?" on the
// sysop's screen: it can neither colour nor move the cursor.
TEST(BulletinManager, ControlBytesInFileNamesAreNotSentToTheTerminal) {
  BuiltinRig rig({"d", "1", "y", " ", "q"});
  rig.s->user.level = 90;
  // Number 1 (no digit), sorted before bulletin1.ans: "\x1b" < "1".
  rig.write("screens/bulletin\x1b[H\x01r.ans", "Bad one\r\n");
  rig.write("screens/bulletin1.ans", "One\r\n");
  // Once the first file is archived, bulletin1.ans is at position 1 and this one at 2, which gives
  // the rename to bulletin2.ans expected below.
  rig.write("screens/bulletin5.ans", "Five\r\n");
  rig.run(bulletin_manager(*rig.s));
  const std::string raw = rig.raw();
  // Checked on the raw output, since the question is which bytes go down the line.
  EXPECT_FALSE(has(raw, "bulletin\x1b")) << raw;
  EXPECT_FALSE(has(raw, "\x01r")) << raw;
  const std::string seen = rig.seen();
  // Just the two control bytes are replaced; the printable "[H" and "r" after them stay and show
  // as plain text.
  EXPECT_TRUE(has(seen, "  1  bulletin?[H?r.ans ")) << seen;
  EXPECT_TRUE(has(seen, "\nbulletin?[H?r.ans: Bad one\n")) << seen;
  EXPECT_TRUE(has(seen, "Kept as " + (rig.dir / "screens/bulletin_archive/bulletin?[H?r.ans.").string())) << seen;
  EXPECT_TRUE(has(seen, "Renumbered:\n  bulletin5.ans -> bulletin2.ans\n")) << seen;
  // The log keeps the name as it is.
  const std::vector<std::string> log = activity(rig);
  // The start of the entry is compared, because the clock isn't set in this test and the archived
  // name ends in a time.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Bulletin Manager: bulletin\x1b[H\x01r.ans archived as ");
  }));
}
