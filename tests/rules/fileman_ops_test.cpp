// The file-area operations shared by the file manager and the web pages:
// FILES.BBS parsing, the folder scan, the import, the copy and move checks,
// removal into the quarantine folder, record rows and file dates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/error.hpp"
#include "db/fileman.hpp"
#include "db/files.hpp"
#include "db/sql.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/files/fileman_ops.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::DbTest;

// Creates the parent folders first, because an ofstream can't make them. The temporary stream is
// closed at the end of its statement, so the bytes can be read by the very next line of a test. A
// file of the same name is overwritten.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string and not as an error, so comparing the result with
// non-empty text also proves that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the outcome of a call into text that a table can compare. Only Error is caught; another
// exception escapes and fails the test by itself.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.joined();
  }
  // A call that should have been refused but went through gives this text, which then shows up in
  // the failed comparison.
  return "(no error)";
}

// Two areas, MAIN and GAMES, under the files folder of a temporary board.
class FilemanOps : public DbTest {
 protected:
  // The order of the two push_back calls matters: main_area() and games() find their areas by
  // index 0 and 1. No area folder is made here, so one exists only after a test has put something
  // in it.
  void SetUp() override {
    DbTest::SetUp();
    cfg.home = dir;
    cfg.main = default_config();
    cfg.file_areas.push_back(area_of("MAIN", "Main files", "main"));
    cfg.file_areas.push_back(area_of("GAMES", "Games", "games"));
  }
  // The reference points into the vector. Adding an area to cfg can move the elements, so fetch it
  // again after a push_back and don't hold it across one.
  const FileArea& main_area() const { return cfg.file_areas[0]; }
  const FileArea& games() const { return cfg.file_areas[1]; }
  fs::path folder(const FileArea& a) const { return file_area_folder(cfg, a); }
  static FileArea area_of(std::string code, std::string name, std::string path) {
    FileArea a;
    a.code = std::move(code);
    a.name = std::move(name);
    a.path = std::move(path);
    return a;
  }
  // Adds the database row only; the file itself has to be written with put. The size is whatever
  // the caller gives, 3 by default, and isn't taken from the disk. The returned record carries the
  // id of the new row.
  FileRec record(std::string area, std::string name, std::string description = "", int64_t size = 3) {
    FileRec f;
    f.area = std::move(area);
    f.name = std::move(name);
    f.size = size;
    f.description = std::move(description);
    f.uploader = "Alice";
    f.date = 1'600'000'000;
    f.id = insert_file(db, f);
    return f;
  }
  Config cfg;
};

// The counter, size and date after a name are dropped only if they have the right form, and the
// size goes only together with a date. "12,345 01-02-95 A tool" leaves "A tool", but in "12,345
// 1995 A tool" the second word is no date, so the size stays in the text as well.
TEST(FilesBbsParse, EntriesContinuationsCommentsAndFields) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<FilesBbsEntry> want;
  };
  // Continuation lines are joined to the entry above with a line feed, after their bar or plus and
  // the blanks around it are taken off. One that comes before the first entry has nothing to join
  // and is dropped. Entries keep the order of the list, and a repeated name gives two of them,
  // which the import relies on to let the later text win.
  const std::vector<Case> cases = {
      {"counter, size and date go", "FOO.ZIP [12] 12,345 01-02-95 A tool\r\n", {{"FOO.ZIP", "A tool"}}},
      {"a short second word is no date", "FOO.ZIP 12,345 1995 A tool\n", {{"FOO.ZIP", "12,345 1995 A tool"}}},
      {"size and date without a counter", "a.zip 100 1995/01/02 Text here\n", {{"a.zip", "Text here"}}},
      {"three separators are no date", "a.zip 100 01-02-1995-3 Text\n", {{"a.zip", "100 01-02-1995-3 Text"}}},
      {"a counter with letters stays", "a.zip [x1] Text\n", {{"a.zip", "[x1] Text"}}},
      {"continuation with a bar", "FOO.ZIP A tool\n  | second line\n", {{"FOO.ZIP", "A tool\nsecond line"}}},
      {"continuation with a plus and a tab", "F.ZIP one\n\t+ two\n+three\n", {{"F.ZIP", "one\ntwo\nthree"}}},
      {"continuation before any entry", "  | orphan line\nA.ZIP x\n", {{"A.ZIP", "x"}}},
      {"a continuation onto an empty description", "A.ZIP\n | later\n", {{"A.ZIP", "later"}}},
      {"comment and rule lines", "-----\n=== x\n* note\n; c\nA.ZIP y\n", {{"A.ZIP", "y"}}},
      {"names with a slash or dots", "a/b.zip one\n.. two\n. three\nc\\d.zip four\nok.zip five\n",
       {{"ok.zip", "five"}}},
      {"a drive prefix", "C:x.zip one\n", {}},
      {"trailing Ctrl-Z at the end", "A.ZIP last one  \r\n\x1a\x1a", {{"A.ZIP", "last one"}}},
      {"Ctrl-Z glued to the text", "A.ZIP last\x1a\x1a\r\n", {{"A.ZIP", "last"}}},
      {"a name listed twice", "A.ZIP one\nA.ZIP two\n", {{"A.ZIP", "one"}, {"A.ZIP", "two"}}},
      {"a name alone", "LONELY.ZIP\n", {{"LONELY.ZIP", ""}}},
      {"no line feed at the end", "A.ZIP end", {{"A.ZIP", "end"}}},
      {"empty lines", "\n\r\n   \nA.ZIP x\n\n", {{"A.ZIP", "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_files_bbs(c.text), c.want) << c.what;
}

TEST(FilesBbsParse, BinaryAndHugeLinesGiveEntriesNotFailures) {
  // The fixed seed gives the same megabyte of noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) ch = char(rng());
  (void)parse_files_bbs(noise);  // any bytes: no throw, no hang
  // One name, one space and 1,048,576 letters: the description must come back at its full length,
  // neither cut nor split into several entries.
  std::string long_line = "BIG.ZIP " + std::string(1 << 20, 'x') + "\n";
  const auto entries = parse_files_bbs(long_line);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description.size(), size_t(1) << 20);
}

// Only the exact names "." and ".." are refused, so "..x" passes. A colon counts as a drive prefix
// after a letter: "C:x.zip" is refused while "1:x" is a plain name.
TEST(FilemanNames, PlainFileNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false}, {"C:", false},
      {"C:x.zip", false}, {"x.zip", true}, {"..x", true}, {"a.b.c", true}, {"1:x", true}};
  for (const auto& [name, want] : cases) EXPECT_EQ(is_plain_file_name(name), want) << name;
}

// Dot names, part files among them, and the description lists in any case are left out, as are
// folders. A link is judged by what it points to: c-link.zip leads to a regular file and stays,
// while the dangling one goes.
TEST_F(FilemanOps, ListDirSortedKeepsPlainFilesOnly) {
  const fs::path f = folder(main_area());
  put(f / "b.zip", "b");
  put(f / "A.zip", "a");
  put(f / ".hidden", "h");
  put(f / ".x.zip.123-0.part", "part");
  put(f / "FILES.BBS", "x");
  put(f / "Descript.Ion", "x");
  fs::create_directories(f / "sub");
  fs::create_symlink(f / "b.zip", f / "c-link.zip");
  fs::create_symlink(f / "gone", f / "dangling");
  EXPECT_EQ(list_dir_sorted(f), (std::vector<std::string>{"A.zip", "b.zip", "c-link.zip"}));
  // A folder that doesn't exist counts as empty and doesn't throw.
  EXPECT_TRUE(list_dir_sorted(dir / "nowhere").empty());
}

TEST_F(FilemanOps, DescriptionListIsReadAsCp437) {
  const fs::path f = folder(main_area());
  // Byte 0x82 is é in code page 437. The length 13 counts the raw bytes: 5 for the name, 2 blanks,
  // 4 for the word, then CR and LF. The reader returns UTF-8 and drops the CR.
  put(f / "files.bbs", std::string("A.ZIP  Caf\x82\r\n", 13));
  EXPECT_EQ(read_description_list(f), std::optional<std::string>("A.ZIP  Café\n"));
  EXPECT_FALSE(read_description_list(dir / "nowhere"));
  // Too big to take: refused, and the import says why.
  const fs::path big = dir / "big";
  fs::create_directories(big);
  {
    // The inner block closes the still empty file before it is resized.
    std::ofstream out(big / "FILES.BBS");
  }
  // Growing the file by its size alone gives one byte more than the limit without writing 16 MiB
  // of data.
  fs::resize_file(big / "FILES.BBS", kDescriptionListLimit + 1);
  EXPECT_FALSE(read_description_list(big));
  // The reader answers "no list" both for a missing list and for one that is too big. The import
  // has to tell the two apart, or the user would be told that a list they can see isn't there.
  EXPECT_EQ(error_of([&] { import_files_bbs(cfg, db, main_area(), big, "Sysop"); }),
            "the FILES.BBS in " + big.string() + " is larger than 16 MiB");
}

// README.TXT on disk and readme.txt in the database are the same file, so the pair is neither new
// nor an orphan. Only the unmatched name on each side is reported.
TEST_F(FilemanOps, ScanComparesNamesIgnoringCase) {
  const fs::path f = folder(main_area());
  put(f / "README.TXT", "r");
  put(f / "new.zip", "n");
  record("MAIN", "readme.txt");
  record("MAIN", "gone.zip");
  const FolderScan scan = scan_area_folder(cfg, db, main_area());
  EXPECT_EQ(scan.new_files, std::vector<std::string>{"new.zip"});
  ASSERT_EQ(scan.orphans.size(), 1u);
  EXPECT_EQ(scan.orphans[0].name, "gone.zip");

  // No folder: every record is an orphan, nothing is new.
  record("GAMES", "a.zip");
  record("GAMES", "b.zip");
  // Nothing was ever put into GAMES, so its folder doesn't exist. The scan must still finish and
  // report both records.
  const FolderScan none = scan_area_folder(cfg, db, games());
  EXPECT_TRUE(none.new_files.empty());
  EXPECT_EQ(none.orphans.size(), 2u);
}

TEST_F(FilemanOps, DescribeNewFileFromListThenFileIdDiz) {
  const fs::path f = folder(main_area());
  put(f / "FILES.BBS", "one.txt From the list\ntwo.txt\n");
  put(f / "one.txt", "1");
  put(f / "two.txt", "2");
  EXPECT_EQ(describe_new_file(cfg, main_area(), "ONE.TXT"), "From the list");
  // two.txt is in the list without a text and three.txt isn't there at all. Both give an empty
  // description and no error, so a caller can't tell the two cases apart from the result.
  EXPECT_EQ(describe_new_file(cfg, main_area(), "two.txt"), "");
  EXPECT_EQ(describe_new_file(cfg, main_area(), "three.txt"), "");
}

TEST_F(FilemanOps, ImportOwnFolderAddsAndUpdates) {
  const fs::path f = folder(main_area());
  // The list has names in upper case where the disk has them in lower case, an entry without text
  // for a new file and another for a known one, a repeated name and a name with no file. Each of
  // these takes a different way through the import.
  put(f / "FILES.BBS",
      "FOO.ZIP [3] 12,345 01-02-95 A tool\n"
      "bar.zip\n"
      "KEEP.ZIP\n"
      "twice.zip first\n"
      "twice.zip second\n"
      "absent.zip not here\n");
  put(f / "foo.zip", "foo");
  put(f / "bar.zip", "bar");
  put(f / "keep.zip", "keep");
  put(f / "twice.zip", "tw");
  record("MAIN", "keep.zip", "Stored text");
  const ImportReport r = import_files_bbs(cfg, db, main_area(), f, "Sysop");
  EXPECT_EQ(r.added, 3u);    // foo, bar, twice
  EXPECT_EQ(r.updated, 1u);  // twice by its second entry; keep's empty text changes nothing
  EXPECT_EQ(r.copied, 0u);
  // A listed name without a file is only reported. It gets no record, which is why four rows are
  // expected below: keep.zip from before and the three added ones.
  EXPECT_EQ(r.missing, std::vector<std::string>{"absent.zip"});
  EXPECT_TRUE(r.conflicts.empty());
  const auto rows = files_in_area(db, "MAIN");
  std::map<std::string, FileRec> by;
  // Looking up a name that isn't in the map makes an empty record, so a wrongly stored name fails
  // the field checks further down.
  for (const auto& row : rows) by[row.name] = row;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(by["foo.zip"].description, "A tool");  // the name as the folder has it
  EXPECT_EQ(by["foo.zip"].uploader, "Sysop");
  // The size comes from the file on disk, the three bytes "foo", and not from the 12,345 in the
  // list.
  EXPECT_EQ(by["foo.zip"].size, 3);
  EXPECT_EQ(by["keep.zip"].description, "Stored text");
  EXPECT_EQ(by["twice.zip"].description, "second");
  EXPECT_EQ(file_import_report(r),
            "3 added, 1 descriptions updated, 0 copied in. Not in the folder: absent.zip.");
}

// When the list lies in another folder, its files are copied into the area first. A file already
// in the area is compared by size alone: same.zip has 4 bytes on both sides and is taken as the
// same file although the bytes differ, while diff.zip has 4 against 14 and is a conflict.
TEST_F(FilemanOps, ImportOtherFolderCopiesAndSkipsConflicts) {
  const fs::path src = dir / "incoming";
  put(src / "files.bbs", "new.zip New one\nsame.zip Same size\ndiff.zip Other size\n");
  put(src / "new.zip", "NEW");
  put(src / "same.zip", "SAME");
  put(src / "diff.zip", "DIFF");
  const fs::path f = folder(main_area());
  put(f / "same.zip", "same");
  put(f / "diff.zip", "different size");
  const ImportReport r = import_files_bbs(cfg, db, main_area(), src, "Sysop");
  // copied counts files and added counts records. new.zip is in both numbers, but same.zip only in
  // the second, since its file was already in the area.
  EXPECT_EQ(r.copied, 1u);
  EXPECT_EQ(r.added, 2u);  // new and same
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"a different diff.zip is already in MAIN"});
  EXPECT_EQ(slurp(f / "new.zip"), "NEW");
  EXPECT_EQ(slurp(f / "same.zip"), "same");  // never replaced
  EXPECT_EQ(slurp(f / "diff.zip"), "different size");
  EXPECT_TRUE(fs::exists(src / "new.zip"));  // copied, not moved
  // No part file is left for a scan to find.
  for (const auto& e : fs::directory_iterator(f)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  EXPECT_EQ(file_import_report(r),
            "2 added, 0 descriptions updated, 1 copied in. Skipped: a different diff.zip is already in MAIN.");
}

// The three paths fail for different reasons but must give the same message. dir / "nowhere" is
// deliberately not created.
TEST_F(FilemanOps, ImportWithoutAList) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"a folder without a list", dir / "empty"},
      {"no folder", dir / "nowhere"},
      {"a file, not a folder", dir / "plain.txt"},
  };
  fs::create_directories(dir / "empty");
  put(dir / "plain.txt", "x");
  for (const auto& [what, path] : cases)
    EXPECT_EQ(error_of([&] { import_files_bbs(cfg, db, main_area(), path, "Sysop"); }),
              "there is no FILES.BBS in " + path.string())
        << what;
  EXPECT_TRUE(files_in_area(db, "MAIN").empty());
}

// The checks run in a fixed order: the name, the source area, whether source and target are the
// same, the file on disk, and last the name in the target. Several cases break two rules at once
// to show which is reported: "a/b" in the area LOST is refused for its name.
TEST_F(FilemanOps, CopyOrMovePrepareRefusesInOrder) {
  put(folder(main_area()) / "x.zip", "x");
  const FileRec x = record("MAIN", "x.zip");
  FileRec bad_name = x;
  bad_name.name = "../x.zip";
  FileRec no_area = x;
  no_area.area = "LOST";
  FileRec missing = x;
  missing.name = "missing.zip";
  struct Case {
    const char* what;
    FileRec rec;
    // These pointers lead into cfg.file_areas and stay valid because no area is added during this
    // test.
    const FileArea* target;
    std::function<void()> before;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad name before a missing area", [&] { FileRec r = no_area; r.name = "a/b"; return r; }(), &games(), {},
       "a/b isn't a plain file name"},
      {"no such area", no_area, &games(), {}, "there is no file area LOST"},
      {"own area (any case) before a missing file", missing, &main_area(), {}, "missing.zip is already in MAIN"},
      {"missing file", missing, &games(), {}, "missing.zip is missing from the folder of MAIN"},
      {"a folder of the name in the target", x, &games(),
       [&] { fs::create_directories(folder(games()) / "x.zip"); }, "there is already a x.zip in GAMES"},
      {"a record of the name in the target", x, &games(),
       [&] {
         // Takes away the folder that the case before has made, so that only the record can cause
         // the refusal. The cases therefore depend on their order. The record is in upper case to
         // show that the target's names are compared without case.
         fs::remove(folder(games()) / "x.zip");
         record("GAMES", "X.ZIP");
       },
       "there is already a x.zip in GAMES"},
  };
  (void)bad_name;
  for (const Case& c : cases) {
    // Runs outside error_of, so an Error thrown while preparing a case can't pass for the refusal
    // under test.
    if (c.before) c.before();
    EXPECT_EQ(error_of([&] { copy_or_move_prepare(cfg, db, c.rec, *c.target); }), c.want) << c.what;
  }
}

TEST_F(FilemanOps, CopyAndMove) {
  put(folder(main_area()) / "x.zip", "xyz");
  FileRec x = record("MAIN", "x.zip", "Tool");
  {
    // The count of 7 is set directly so that a copy, which starts again at 0, differs from a move,
    // which keeps it. The block ends the guard before db is used again.
    DbGuard g(db);
    Stmt(g, "UPDATE files SET downloads=7 WHERE id=?1").binds(x.id).run();
  }
  // x was filled before the update and still holds the old count. Without reading it again, the 0
  // expected in the copy would prove nothing.
  x = *file_by_id(db, x.id);
  const FileRec copy = file_copy_to_area(cfg, db, x, games());
  EXPECT_NE(copy.id, x.id);
  EXPECT_EQ(copy.downloads, 0);
  EXPECT_EQ(copy.description, "Tool");
  EXPECT_EQ(slurp(folder(games()) / "x.zip"), "xyz");
  EXPECT_EQ(slurp(folder(main_area()) / "x.zip"), "xyz");
  EXPECT_EQ(error_of([&] { file_copy_to_area(cfg, db, x, main_area()); }), "x.zip is already in MAIN");

  // GAMES already holds x.zip from the copy, so a move there would be refused. The move needs an
  // area where the name is free.
  cfg.file_areas.push_back(area_of("THIRD", "Third", "third"));
  const FileRec moved = file_move_to_area(cfg, db, x, cfg.file_areas[2]);
  // A move keeps the record and changes its area, so the id and the download count stay; a copy
  // gets a record of its own.
  EXPECT_EQ(moved.id, x.id);
  const auto stored = *file_by_id(db, x.id);
  EXPECT_EQ(stored.area, "THIRD");
  EXPECT_EQ(stored.downloads, 7);
  EXPECT_FALSE(fs::exists(folder(main_area()) / "x.zip"));
  EXPECT_EQ(slurp(folder(cfg.file_areas[2]) / "x.zip"), "xyz");
}

TEST_F(FilemanOps, MoveWhoseRecordIsGonePutsTheFileBack) {
  put(folder(main_area()) / "y.zip", "yy");
  const FileRec y = record("MAIN", "y.zip");
  // y is now a stale copy of a deleted row. The move can't update that row, so it must fail and
  // leave the file in MAIN, with nothing in GAMES.
  delete_file(db, "MAIN", "y.zip");  // removed elsewhere meanwhile
  EXPECT_EQ(error_of([&] { file_move_to_area(cfg, db, y, games()); }), "the record of y.zip is gone");
  EXPECT_EQ(slurp(folder(main_area()) / "y.zip"), "yy");
  EXPECT_FALSE(fs::exists(folder(games()) / "y.zip"));
}

TEST_F(FilemanOps, RemoveIntoQuarantine) {
  cfg.main.uploads.quarantine = "data/quarantine";
  const fs::path q = removed_files_folder(cfg);
  EXPECT_EQ(q, dir / "data" / "quarantine");
  put(folder(main_area()) / "x.zip", "xx");
  // The name that the removal would choose first is taken, since the test's clock stands at
  // 1700000000. The file must get "-1-" in its name and leave the earlier one untouched.
  put(q / "1700000000-removed-x.zip", "earlier");
  const FileRec x = record("MAIN", "x.zip");
  const auto kept = file_remove(cfg, db, x);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, q / "1700000000-removed-1-x.zip");
  EXPECT_EQ(slurp(*kept), "xx");
  EXPECT_EQ(slurp(q / "1700000000-removed-x.zip"), "earlier");
  EXPECT_FALSE(file_by_id(db, x.id));

  // A record whose file is gone: the record goes, no file moves.
  const FileRec gone = record("MAIN", "gone.zip");
  // An empty result means that no file was kept, not that the removal failed: the record is gone
  // all the same.
  EXPECT_FALSE(file_remove(cfg, db, gone));
  EXPECT_FALSE(file_by_id(db, gone.id));

  // Without a quarantine setting the data folder's "removed" is used.
  cfg.main.uploads.quarantine = "";
  EXPECT_EQ(removed_files_folder(cfg), data_dir(cfg) / "removed");
}

TEST_F(FilemanOps, RemoveAcrossFileSystemsCopiesWholeThenDeletes) {
  // /dev/shm is a memory file system where there is one: a rename from the
  // board's folder there fails, and the copy path runs.
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(shm, ec) || ::access(shm.c_str(), W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps test runs going on at the same time out of each other's folder. Anything
  // left under this name is removed first, because the entries are counted at the end.
  const fs::path q = shm / ("kestrove-test-quarantine-" + std::to_string(::getpid()));
  fs::remove_all(q, ec);
  // An absolute setting is used as it stands, while a relative one is taken from the board's home
  // folder.
  cfg.main.uploads.quarantine = q.string();
  const std::string bytes(300000, 'q');
  put(folder(main_area()) / "big.zip", bytes);
  const FileRec big = record("MAIN", "big.zip");
  const auto kept = file_remove(cfg, db, big);
  ASSERT_TRUE(kept);
  EXPECT_EQ(slurp(*kept), bytes);
  EXPECT_FALSE(fs::exists(folder(main_area()) / "big.zip"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(q)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no part file left beside it
  // This folder lies outside the board's temporary folder, so the test has to remove it itself.
  fs::remove_all(q, ec);
}

TEST_F(FilemanOps, AddFromDiskChecks) {
  const fs::path f = folder(main_area());
  put(f / "X.ZIP", "12345");
  put(f / "b.zip", "b");
  put(f / "new.zip", "new");
  // A folder with the name of a file: the name exists on disk but is refused just like one that is
  // absent.
  fs::create_directories(f / "dir.zip");
  record("MAIN", "x.zip");
  record("MAIN", "b.zip");
  // Names are looked up in the folder and the list without case.
  const std::pair<std::string, std::string> refused[] = {
      {"X.ZIP", "X.ZIP is already listed in MAIN"},
      {"B.ZIP", "B.ZIP is already listed in MAIN"},
      {"dir.zip", "dir.zip isn't in the area's folder"},
      {"gone.zip", "gone.zip isn't in the area's folder"},
      {"../X.ZIP", "../X.ZIP isn't a plain file name"},
  };
  for (const auto& [typed, error] : refused)
    EXPECT_EQ(error_of([&] { file_add_from_disk(cfg, db, main_area(), typed, "", "S"); }), error);
  // A name typed in another case lists the file by its name on disk.
  const FileRec added = file_add_from_disk(cfg, db, main_area(), "NEW.ZIP", "", "S");
  EXPECT_EQ(file_by_id(db, added.id)->name, "new.zip");
  EXPECT_EQ(file_by_id(db, added.id)->size, 3);
  // Before 1970: the current time is the date. Description trimmed, no CR.
  put(f / "old.zip", "o");
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  // If the file system doesn't take a time before 1970, the check of the date below would mean
  // nothing, so the test stops here.
  ASSERT_EQ(::utimensat(AT_FDCWD, (f / "old.zip").c_str(), times, 0), 0);
  const FileRec old = file_add_from_disk(cfg, db, main_area(), "old.zip", "  one\r\ntwo  ", "Sysop");
  EXPECT_EQ(old.date, 1'700'000'000);
  EXPECT_EQ(file_by_id(db, old.id)->description, "one\ntwo");
  EXPECT_FALSE(file_by_id(db, old.id)->unvalidated);
}

TEST_F(FilemanOps, ChangedFieldsLeaveOthersAlone) {
  const FileRec loaded = record("MAIN", "x.zip", "Old");
  // Meanwhile a caller downloads it and the web page moves it.
  count_download(db, loaded.id);
  ASSERT_TRUE(set_file_area(db, loaded.id, "GAMES"));
  // The edit starts from the copy loaded before the download and the move. That copy still says
  // MAIN and no downloads, so writing it back whole would undo both.
  FileRec edited = loaded;
  edited.description = "New";
  edited.uploader = "Bob";
  edited.uploader = loaded.uploader;  // set back: unchanged
  // The comparison is between the copy as loaded and the copy as edited, without looking at the
  // database. Only the description differs, so only that column is written.
  const FileRecChanges ch = file_rec_changes(loaded, edited);
  EXPECT_TRUE(ch.description && !ch.uploader && !ch.downloads && !ch.date && !ch.unvalidated);
  ASSERT_TRUE(update_file_fields(db, loaded.id, ch));
  const FileRec now = *file_by_id(db, loaded.id);
  EXPECT_EQ(now.description, "New");
  EXPECT_EQ(now.downloads, 1);
  EXPECT_EQ(now.area, "GAMES");
  // An id without a row is reported as false and not as an error, which is how a caller learns
  // that the record has gone.
  EXPECT_FALSE(update_file_fields(db, 999999, ch));
}

TEST(FilemanRows, FileListRow) {
  testing::FixedZone utc("UTC");
  FileRec r;
  r.name = "tool.zip";
  r.uploader = "Alice";
  // 1970 has 365 days, so day 366 after its first is 2 January 1971.
  r.date = 86400 * 366;  // 1971-01-02
  r.downloads = 12;
  struct Case {
    const char* what;
    int64_t size;
    bool unvalidated;
    bool missing;
    std::string description;
    std::string want;
  };
  // Kilobytes are rounded down: 5000 bytes are 4.88 K and show as 4K. Only the first line of the
  // description goes into the row. The first column has room for one mark, so a missing file that
  // also waits for validation shows "!" and not "*".
  const std::vector<Case> cases = {
      {"bytes", 1023, false, false, "A tool", " tool.zip              1023B 1971-01-02 Alice          12 A tool"},
      {"kilobytes", 1024, false, false, "A tool\r\nmore", " tool.zip                 1K 1971-01-02 Alice          12 A tool"},
      {"megabytes", 1048576, true, false, "", "*tool.zip               1.0M 1971-01-02 Alice          12 "},
      {"missing beats waiting", 5000, true, true, "x", "!tool.zip                 4K 1971-01-02 Alice          12 x"},
  };
  for (const Case& c : cases) {
    r.size = c.size;
    r.unvalidated = c.unvalidated;
    r.description = c.description;
    const FileListItem item = file_list_row(r, c.missing);
    EXPECT_EQ(item.text, c.want) << c.what;
    EXPECT_EQ(item.missing, c.missing);
  }
  // The name has 32 characters and its column 20, so 19 are kept and the mark takes the last
  // place. The description of 40 letters is cut in the same manner.
  r.name = "a-very-long-file-name-indeed.zip";
  r.description = std::string(40, 'd');
  const std::string text = file_list_row(r, false).text;
  EXPECT_NE(text.find("a-very-long-file-na» "), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(29, 'd') + "»"), std::string::npos) << text;
}

TEST(FilemanDates, ParseAndFormat) {
  testing::FixedZone zone("Europe/Berlin");
  // 1,700,000,000 is 22:13:20 UTC and Berlin is an hour ahead in November. The text has no
  // seconds, so reading it back below gives a moment 20 seconds earlier, 1,699,999,980.
  EXPECT_EQ(fmt_file_date(1'700'000'000), "2023-11-14 23:13");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The date must name one real local minute. On 31 March 2024 the clock jumps from 02:00 to
  // 03:00, so 02:30 doesn't exist and is refused. On 27 October it comes twice, and the answer is
  // the one in summer time, 00:30 UTC, an hour before the other.
  const std::vector<Case> cases = {
      {"2023-11-14 23:13", 1'699'999'980},
      {"  2023-11-14  ", 1'699'916'400},      // a day alone: midnight local time
      {"2023-11-14 23:13:05", std::nullopt},  // seconds are refused
      {"2023-11-14 24:00", std::nullopt},
      {"14.11.2023", std::nullopt},
      {"2024-03-31 02:30", std::nullopt},     // skipped when the clocks went forward
      {"2024-10-27 02:30", 1'729'989'000},    // met twice: the earlier moment
  };
  for (const Case& c : cases) EXPECT_EQ(parse_file_date(c.text), c.want) << c.text;
  EXPECT_EQ(file_date_entry_check("nonsense"), std::optional<std::string>("Enter the date as YYYY-MM-DD HH:MM."));
  EXPECT_FALSE(file_date_entry_check("2023-11-14"));
}

}  // namespace
}  // namespace kestrove
