// File areas: listings in step with the folders and their description
// lists, visibility, lookup by name, patterns and usable areas.
#include <gtest/gtest.h>

#include "tests/support/cpu_time.hpp"
#include "tests/support/files_support.hpp"
#include "db/files.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

User user(std::string alias, uint8_t level) {
  User u = user_default();
  u.alias = std::move(alias);
  u.level = level;
  return u;
}

}  // namespace

TEST(AreaListing, MissingFolderIsMadeAndListsNothing) {
  FilesRig rig;
  // Proves that the folder is made by the listing and not by the rig.
  EXPECT_FALSE(fs::exists(rig.folder()));
  EXPECT_TRUE(load_area_listing(*rig.config, rig.s->db, rig.area()).empty());
  EXPECT_TRUE(fs::is_directory(rig.folder()));
}

TEST(AreaListing, FilesCopiedInAreRecordedWithTheirDescriptions) {
  FilesRig rig;
  // Files found on disk are recorded under this name, as the uploader check below expects.
  rig.settings().main.bbs.sysop = "Sysop Sam";
  rig.put("FILES.BBS",
          "readme.txt   First line\r\n"
          "game.zip Described in the list\n"
          "lonely\n"
          "   indented.txt a line starting with blanks\n"
          "tool.exe\tTab separated \xFF\r\n"
          "box.txt \xC9\xCD\xBB box");
  // Both lists spell the name differently from the file on disk, so the entries must be matched
  // without regard to case.
  rig.put("DESCRIPT.ION", "README.TXT Other text\n");
  rig.put("ReadMe.txt", "hello");
  rig.put("game.zip", "not read: the list has it");
  // The lists above leave diz.zip out, so its description has to come from the FILE_ID.DIZ inside.
  make_zip(rig.folder() / "diz.zip", {{"FILE_ID.DIZ", "From the archive\r\n"}, {"a.txt", "a"}});
  rig.put("lonely", "x");
  rig.put("indented.txt", "x");
  rig.put("tool.exe", "x");
  rig.put("box.txt", "x");
  // A fixed time on disk, set before the listing runs, so that the recorded date can be checked
  // exactly.
  set_mtime(rig.folder() / "ReadMe.txt", 1'600'000'000);

  std::vector<FileRec> rows = load_area_listing(*rig.config, rig.s->db, rig.area());
  // Nine files are in the folder; the two description lists are not listed, which leaves seven.
  ASSERT_EQ(rows.size(), 7u);
  const FileRec* readme = row_named(rows, "ReadMe.txt");
  // row_named gives null for a name that isn't there, so this is asserted before the pointer is
  // used.
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->description, "Other text");  // DESCRIPT.ION is read last and wins
  EXPECT_EQ(readme->uploader, "Sysop Sam");
  EXPECT_EQ(readme->date, 1'600'000'000);
  EXPECT_EQ(readme->size, 5);
  EXPECT_FALSE(readme->unvalidated);
  EXPECT_EQ(row_named(rows, "game.zip")->description, "Described in the list");
  EXPECT_EQ(row_named(rows, "diz.zip")->description, "From the archive");
  EXPECT_EQ(row_named(rows, "lonely")->description, "");
  // A line that begins with a blank is no entry of its own, so the file it seems to name gets no
  // description.
  EXPECT_EQ(row_named(rows, "indented.txt")->description, "");
  EXPECT_EQ(row_named(rows, "tool.exe")->description, "Tab separated");  // CP437 255 is white space
  // The three bytes are CP437 box characters and come back as UTF-8.
  EXPECT_EQ(row_named(rows, "box.txt")->description, "╔═╗ box");
  EXPECT_EQ(row_named(rows, "FILES.BBS"), nullptr);
  // Ordered by name without regard to case.
  EXPECT_EQ(rows.front().name, "box.txt");
  // In byte order "ReadMe.txt" would come first, a capital sorting before small letters, so the
  // two ends show that case is ignored.
  EXPECT_EQ(rows.back().name, "tool.exe");
}

TEST(AreaListing, RecordedFilesKeepTheirRowUntilTheirSizeChanges) {
  FilesRig rig;
  rig.put("a.txt", "12345");
  rig.put("FILES.BBS", "a.txt First\n");
  // Run for its effect: it records a.txt with 5 bytes and the description "First".
  load_area_listing(*rig.config, rig.s->db, rig.area());
  // An upload's row: another uploader, waiting for validation.
  {
    DbGuard g(rig.s->db);
    Stmt(g, "UPDATE files SET uploader='Bob', unvalidated=1, downloads=4").run();
  }
  // The list changes but a.txt keeps its 5 bytes, so the recorded row is left as it is.
  rig.put("FILES.BBS", "a.txt Second\n");
  auto rows = load_area_listing(*rig.config, rig.s->db, rig.area());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description, "First");

  // One byte more: the size no longer agrees with the row, and that makes the listing read the
  // description again.
  rig.put("a.txt", "123456");
  rows = load_area_listing(*rig.config, rig.s->db, rig.area());
  EXPECT_EQ(rows[0].description, "Second");
  EXPECT_EQ(rows[0].size, 6);
  // The listing never takes a file over as the sysop's, nor validates it.
  EXPECT_EQ(rows[0].uploader, "Bob");
  EXPECT_TRUE(rows[0].unvalidated);
  EXPECT_EQ(rows[0].downloads, 4);

  // A changed size without a list entry keeps the description.
  rig.put("FILES.BBS", "");
  rig.put("a.txt", "1234567");
  rows = load_area_listing(*rig.config, rig.s->db, rig.area());
  EXPECT_EQ(rows[0].description, "Second");
}

TEST(AreaListing, GoneHiddenAndListFilesLeaveTheListing) {
  FilesRig rig;
  rig.put("keep.txt", "k");
  rig.put("gone.txt", "g");
  // Records both files, so that the removal below leaves a row whose file is gone.
  load_area_listing(*rig.config, rig.s->db, rig.area());
  fs::remove(rig.folder() / "gone.txt");
  rig.put(".hidden", "h");
  rig.put("Descript.Ion", "keep.txt text\n");
  fs::create_directories(rig.folder() / "sub");
  // The link points to a plain file in the same folder, so it is left out for being a link and not
  // for where it leads.
  fs::create_symlink(rig.folder() / "keep.txt", rig.folder() / "link.txt");
  // Rows of names that are now a folder or a description list.
  for (const char* name : {"sub", "files.bbs", "link.txt"}) {
    FileRec f;
    f.area = "MAIN";
    f.name = name;
    // With rows already in the table, the listing must drop these names itself; not adding them
    // would not be enough.
    insert_file(rig.s->db, f);
  }
  auto rows = load_area_listing(*rig.config, rig.s->db, rig.area());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "keep.txt");
}

TEST(AreaListing, UnvalidatedFilesAreSeenByTheirUploaderAndSysops) {
  FilesRig rig;
  rig.put("open.txt", "o");
  rig.put("bobs.txt", "b");
  rig.put("carols.txt", "c");
  load_area_listing(*rig.config, rig.s->db, rig.area());
  {
    // The guard has a block of its own so that it is released before the listings below use the
    // database.
    DbGuard g(rig.s->db);
    Stmt(g, "UPDATE files SET uploader='Bob', unvalidated=1 WHERE name='bobs.txt'").run();
    Stmt(g, "UPDATE files SET uploader='Carol', unvalidated=1 WHERE name='carols.txt'").run();
  }
  auto names = [&](const User& u) {
    std::vector<std::string> out;
    for (const FileRec& f : visible_area_files(*rig.config, rig.s->db, rig.area(), u)) out.push_back(f.name);
    return out;
  };
  using V = std::vector<std::string>;
  // The alias differs in case from the recorded "Bob" and still counts as the uploader.
  EXPECT_EQ(names(user("BOB", 50)), (V{"bobs.txt", "open.txt"}));
  // 89 and 90 are the two sides of the sysop limit: one level less and Dave sees the validated
  // file alone.
  EXPECT_EQ(names(user("Dave", 89)), (V{"open.txt"}));
  EXPECT_EQ(names(user("Dave", 90)), (V{"bobs.txt", "carols.txt", "open.txt"}));
}

TEST(FindAreaFile, FindsOnlyPlainFilesInsideTheFolder) {
  FilesRig rig;
  const User alice = user("Alice", 50);
  rig.put("Game.ZIP", "zip");
  // On a POSIX file system the backslash and the colon are ordinary characters, so these two files
  // really exist in the folder. The lookups below must refuse them for their names, not because
  // nothing is there.
  rig.put("..\\secret.txt", "a name with a backslash in it");
  rig.put("C:x", "a name with a drive in it");
  fs::path outside = rig.dir / "outside.txt";
  write_bytes(outside, "outside");
  rig.put("swap.txt", "soon a link");
  // The lookup needs recorded rows. swap.txt has to be recorded now, while it is still a plain
  // file.
  load_area_listing(*rig.config, rig.s->db, rig.area());

  auto found = find_area_file(*rig.config, rig.s->db, rig.area(), "game.zip", alice);
  ASSERT_TRUE(found);
  // The row gives the name as it is spelled on disk, not as the caller typed it, and the path is
  // built with that spelling.
  EXPECT_EQ(found->row.name, "Game.ZIP");
  EXPECT_EQ(found->path, rig.folder() / "Game.ZIP");

  for (const char* name : {"..\\secret.txt", "C:x", "missing.txt", "", "..", "../outside.txt"})
    EXPECT_FALSE(find_area_file(*rig.config, rig.s->db, rig.area(), name, alice)) << name;

  // A recorded file replaced by a link to a file outside the area.
  fs::remove(rig.folder() / "swap.txt");
  fs::create_symlink(outside, rig.folder() / "swap.txt");
  // The row from the earlier listing is still there, so the lookup has to look at what is on disk
  // now.
  EXPECT_FALSE(find_area_file(*rig.config, rig.s->db, rig.area(), "swap.txt", alice));
}

TEST(Wildcards, MatchBytesOrCharacters) {
  struct Case {
    std::string pattern, name;
    // What each matcher should answer. The two differ for "?" against "é", which is two bytes in
    // UTF-8 but one character.
    bool bytes, chars;
  };
  const std::vector<Case> cases = {
      {"*.zip", "game.zip", true, true},
      {"*.zip", "zip", false, false},
      {"?", "é", false, true},
      {"", "", true, true},
      {"", "a", false, false},
      {"*", "", true, true},
      {"***", "anything", true, true},
      {"r?adme.txt", "readme.txt", true, true},
      {"a*b*c", "axxbyyc", true, true},
      {"a*b*c", "axxbyy", false, false},
      {"A", "a", false, false},  // callers lower both sides
  };
  auto u32 = [](const std::string& s) { return wildcard_pattern(s); };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.bytes) << c.pattern << " / " << c.name;
    // The pair "A" and "a" is tried on bytes only, so the chars value in its row isn't checked.
    if (c.pattern != "A") {
      EXPECT_EQ(wildcard_match_chars(u32(c.pattern), u32(c.name)), c.chars) << c.pattern << " / " << c.name;
    }
  }
  // Many stars against a long run answer at once.
  const auto start = process_cpu_time();
  // The name has no "b", so the match must fail. A matcher that went back over every star would
  // try a huge number of ways to split 20000 letters among eight stars first.
  EXPECT_FALSE(wildcard_match("a*a*a*a*a*a*a*a*b", std::string(20000, 'a')));
  // Measured in processor time, so that a busy machine doesn't fail the test.
  EXPECT_LT(process_cpu_time() - start, std::chrono::seconds(2));
}

TEST(Wildcards, SearchFilters) {
  FileRec f;
  f.name = "ReadMe.TXT";
  f.description = "The GAME manual";
  f.date = 100;
  EXPECT_TRUE(file_name_matches(wildcard_pattern("README.*"), f));
  // A pattern without stars has to cover the whole name; "read" is just its beginning.
  EXPECT_FALSE(file_name_matches(wildcard_pattern("read"), f));
  // With the flag set the first text is matched as a pattern. In the cases with the flag off, the
  // second text is looked for anywhere in the name or the description.
  EXPECT_TRUE(file_search_matches({"*read*", "read", true}, f));
  EXPECT_TRUE(file_search_matches({"read*", "read", true}, f));
  EXPECT_FALSE(file_search_matches({"*.zip", "", true}, f));
  EXPECT_TRUE(file_search_matches({"", "game", false}, f));
  EXPECT_TRUE(file_search_matches({"", "me.t", false}, f));
  EXPECT_FALSE(file_search_matches({"", "*", false}, f));  // a plain character here
  EXPECT_TRUE(file_search_matches({"", "", false}, f));
  // The comparison is strict: a file dated exactly 100 is not newer than 100.
  EXPECT_FALSE(file_is_newer(100, f));
  EXPECT_TRUE(file_is_newer(99, f));
}

TEST(UsableAreas, LevelAndAccessDecide) {
  FilesRig rig;
  Config& c = rig.settings();
  // One open area and three with one restriction each, so every index in the results below stands
  // for one rule.
  c.file_areas = {file_area("A", "Open"), file_area("B", "Level 60"), file_area("C", "Sysops"),
                  file_area("D", "Not via telnet")};
  c.file_areas[1].download_level = 60;
  c.file_areas[2].download_access = "SYSOP";
  c.file_areas[3].download_access = "NOT TELNET";
  auto indexes = [&] {
    std::vector<size_t> out;
    // The index is the area's place in the config, not its place in the result, so it stays the
    // same when areas before it are left out.
    for (auto& [i, a] : usable_file_areas(*rig.s)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(indexes(), (std::vector<size_t>{0}));
  rig.s->user.level = 60;
  // Exactly 60 is enough for the area that asks for 60.
  EXPECT_EQ(indexes(), (std::vector<size_t>{0, 1}));
  // Two changes at once: level 90 opens the sysops' area, and coming in by SSH opens the one
  // closed to telnet.
  rig.s->user.level = 90;
  rig.s->via = "SSH";
  EXPECT_EQ(indexes(), (std::vector<size_t>{0, 1, 2, 3}));
}
