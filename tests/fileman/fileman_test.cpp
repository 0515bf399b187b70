// The file manager's screens over a scripted terminal: the record editor
// (an edit set back asks nothing; Move saves edits first; a download counted
// meanwhile survives the save), the validation switch of the file list and
// the new-file scan's Add all.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "base/timer.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/files.hpp"
#include "fileman/fileman.hpp"
#include "rules/files/fileareas.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/ui_support.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace testing::keys;
using testing::UiRig;

FileArea area_of(std::string code, std::string name, std::string path) {
  FileArea a;
  a.code = std::move(code);
  a.name = std::move(name);
  a.path = std::move(path);
  return a;
}

// Fixture for the screen tests: a test database, a two-area config, and helpers that put files on
// disk and rows in the table independently. A file without a row, or a row without a file, is how
// a test sets up a "new on disk" or a "gone" entry.
class FilemanScreens : public testing::DbTest {
 protected:
  void SetUp() override {
    // The base goes first because the config below takes its home from the base's dir.
    DbTest::SetUp();
    auto c = std::make_shared<Config>();
    c->home = dir;
    c->main = default_config();
    c->main.bbs.sysop = "Keeper";
    // The order matters: the tests address the areas by position, folder(0) for MAIN and folder(1)
    // for GAMES.
    c->file_areas = {area_of("MAIN", "Main files", "main"), area_of("GAMES", "Games", "games")};
    // From here on the config is read-only. A test that needs another one copies it, changes the
    // copy and points cfg at it before calling manager().
    cfg = c;
  }
  fs::path folder(size_t i) const { return file_area_folder(*cfg, cfg->file_areas[i]); }
  // Parent folders are made on the way, so an area's folder exists on disk once a test puts
  // something there. The stream is a temporary, closed at the end of the statement, so the bytes
  // are on disk when this returns.
  void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Writes a row and no file. The id from insert_file is stored in the returned copy, so a test
  // can compare it whole with what file_by_id reads later. Size 3 agrees with the "xyz" some tests
  // put on disk.
  FileRec record(std::string name, bool unvalidated = false) {
    FileRec f;
    f.area = "MAIN";
    f.name = std::move(name);
    f.size = 3;
    f.description = "A tool";
    f.uploader = "Alice";
    f.date = 1'600'000'000;
    f.unvalidated = unvalidated;
    f.id = insert_file(db, f);
    return f;
  }
  // The manager holds a bare pointer to the screen, so it is built inside the coroutine that was
  // handed the screen and dies with it. The alias is the name the expected log lines begin with.
  FileManager manager(UiScreen& s) {
    FileManager fm;
    fm.alias = "Keeper";
    fm.db = db;
    fm.config = cfg;
    fm.node = 1;
    fm.screen = &s;
    return fm;
  }
  // The activity log's lines that the file manager wrote.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    DbGuard g(db);
    // The prefix keeps entries of other origin out, and the order by id gives the lines as they
    // were written, which the tests rely on to prove what happened first.
    Stmt st(g, "SELECT text FROM log WHERE text LIKE 'file manager: %' ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  std::shared_ptr<const Config> cfg;
};

// Makes one key press of each char. Text outside ASCII would be cut into its single UTF-8 bytes.
std::vector<std::string> typed(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// Flattens the pieces in order, so that runs of repeated keys and typed words can stand among
// single keys in one script.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(FilemanScreens, AnEditSetBackAsksNothingAndWritesNothing) {
  const FileRec x = record("x.zip");
  // Five backspaces clear "Alice" and three clear "Bob". After the first Enter the cursor is still
  // on the uploader, so a second Enter alone opens the same field again.
  UiRig rig(join({{down, enter}, std::vector<std::string>(5, backspace), typed("Bob"), {enter},
                  {enter}, std::vector<std::string>(3, backspace), typed("Alice"), {enter}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_edit_record(fm, x.id);
  });
  // Shows that the first edit was really made; without it the test would also pass if the keys had
  // missed the field.
  EXPECT_TRUE(rig.ever_showed("Bob"));
  EXPECT_FALSE(rig.ever_showed("was changed"));
  // The whole record is compared, so a change to some other field would fail here too.
  EXPECT_EQ(*file_by_id(db, x.id), x);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(FilemanScreens, MoveSavesTheEditsFirstAndKeepsADownloadCountedMeanwhile) {
  put(folder(0) / "x.zip", "xyz");
  // This row has no downloads yet. If the editor's save wrote its whole loaded copy back, the
  // download counted in between would fall back to 0.
  const FileRec x = record("x.zip");
  // Uploader to Bob, then down to "Move to another area", the one other
  // area, yes.
  UiRig rig(join({{down, enter}, std::vector<std::string>(5, backspace), typed("Bob"), {enter},
                  {down, down, down, down, enter}, {enter}, {"y"}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    // Another caller downloads the file while the sysop edits.
    auto downloader = [db = db, id = x.id]() -> awaitable<void> {
      // The wait gives the editor time to load the record before the count goes up behind its
      // back.
      co_await timers().sleep_for(std::chrono::milliseconds(250));
      count_download(db, id);
    };
    // The download runs on the same executor as the editor, detached. A coroutine lambda reads its
    // captures from the closure object, so downloader has to stay in scope until the timer has
    // fired; the edit awaited below keeps this scope open.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, downloader(), boost::asio::detached);
    FileManager fm = manager(s);
    co_await fileman_edit_record(fm, x.id);
  });
  EXPECT_TRUE(rig.ever_showed("Move x.zip to GAMES?"));
  // The row is found under its old id, so a move changes the record in place instead of making a
  // new one.
  const FileRec now = *file_by_id(db, x.id);
  EXPECT_EQ(now.area, "GAMES");
  EXPECT_EQ(now.uploader, "Bob");
  EXPECT_EQ(now.downloads, 1);
  EXPECT_TRUE(fs::exists(folder(1) / "x.zip"));
  // The change is logged while the file is still in MAIN and the move comes second, which proves
  // that the edit was saved first.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"file manager: Keeper changed x.zip in MAIN",
                                                   "file manager: Keeper moved x.zip from MAIN to GAMES"}));
}

TEST_F(FilemanScreens, DateEntriesAreCheckedAndDiscardLeavesTheRecord) {
  const FileRec x = record("x.zip");
  // Date: a wrong text is refused with the hint; then a day alone is taken;
  // Esc offers the choice, and "Discard changes" writes nothing.
  UiRig rig(join({{down, down, enter}, std::vector<std::string>(16, backspace), typed("soon"), {enter},
                  {" "}, std::vector<std::string>(4, backspace), typed("2024-01-02"), {enter},
                  {esc}, {down, enter}}));
  // Sixteen backspaces clear a date in the form YYYY-MM-DD HH:MM. The refused "soon" is still in
  // the field once the space has closed the hint, so four more clear it before the day is typed.
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_edit_record(fm, x.id);
  });
  EXPECT_TRUE(rig.ever_showed("Enter the date as YYYY-MM-DD HH:MM."));
  EXPECT_TRUE(rig.ever_showed("x.zip was changed"));
  // The accepted date was a real change, as the question above shows, so an equal record here
  // means that discarding dropped it.
  EXPECT_EQ(*file_by_id(db, x.id), x);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(FilemanScreens, ValidationSwitchesBothWays) {
  put(folder(0) / "x.zip", "xyz");
  const FileRec x = record("x.zip", true);
  // The record starts unvalidated, so the first V validates it and the second takes that back.
  UiRig rig({"v", "v", esc});
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_area_files(fm, cfg->file_areas[0]);
  });
  // The end state equals the start, so this line alone would pass if V did nothing; the two log
  // lines below show that both switches happened.
  EXPECT_TRUE(file_by_id(db, x.id)->unvalidated);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"file manager: Keeper validated x.zip in MAIN",
                                                   "file manager: Keeper unvalidated x.zip in MAIN"}));
  EXPECT_TRUE(rig.ever_showed("*x.zip"));
}

TEST_F(FilemanScreens, AddAllSkipsAFileThatCannotBeAdded) {
  put(folder(0) / "a.zip", "a");
  put(folder(0) / "b.zip", "b");
  // A name that isn't UTF-8 shows with a replacement character, under which
  // no file exists: it cannot be added.
  put(folder(0) / "c\xff.zip", "c");
  // The list names a.zip alone, so b.zip is added without a description from it.
  put(folder(0) / "FILES.BBS", "a.zip First file\n");
  // A row with no file behind it: the orphan that the scan has to report.
  record("gone.zip");
  // Add all, then Enter on the orphan's row (the last) forgets its record.
  UiRig rig({"i", "a", "y", end, enter, "y", esc, esc});
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_area_files(fm, cfg->file_areas[0]);
  });
  // The 1 is the row of gone.zip, which counts although its file is missing. The 3 are a.zip,
  // b.zip and the badly named one; FILES.BBS itself isn't counted.
  EXPECT_TRUE(rig.ever_showed("Main files (1 files, 3 new on disk: press I)"));
  EXPECT_TRUE(rig.ever_showed("- gone.zip"));
  EXPECT_TRUE(rig.ever_showed("Add all 3 new files with their FILES.BBS / FILE_ID.DIZ descriptions?"));
  EXPECT_TRUE(rig.ever_showed("gone.zip is gone from the folder. Remove its record?"));
  // Three were offered and two are logged: the count is of files really added, and the failed one
  // doesn't stop the rest.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"file manager: Keeper added 2 files found on disk to MAIN",
                                                   "file manager: Keeper removed the record of missing file "
                                                   "gone.zip in MAIN"}));
  const auto rows = files_in_area(db, "MAIN");
  // An assert, because the lines below index into rows. The two are a.zip and b.zip, gone.zip
  // having been removed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a.zip");
  EXPECT_EQ(rows[0].description, "First file");
  EXPECT_EQ(rows[0].uploader, "Keeper");
}

TEST_F(FilemanScreens, WithOneAreaThereIsNowhereToMoveTo) {
  // Works on a copy because cfg points to a const Config. It must be swapped in before manager()
  // hands cfg on.
  auto one = std::make_shared<Config>(*cfg);
  one->file_areas.resize(1);
  cfg = one;
  put(folder(0) / "x.zip", "x");
  const FileRec x = record("x.zip");
  // One key is enough: the space closes the message, and no list of areas comes up to choose from.
  UiRig rig({" "});
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_copy_or_move(fm, x, true);
  });
  EXPECT_TRUE(rig.ever_showed("There is no other file area."));
  EXPECT_EQ(file_by_id(db, x.id)->area, "MAIN");
}

TEST_F(FilemanScreens, AreaListCountsAndValidateAll) {
  put(folder(0) / "here.zip", "h");
  put(folder(0) / "waiting.zip", "w");
  put(folder(0) / "new.zip", "n");
  record("here.zip");
  record("waiting.zip", true);
  record("gone.zip");
  // V opens the waiting uploads, A and Y validate them all, and the two Escs leave that list and
  // then the area list.
  UiRig rig({"v", "a", "y", esc, esc});
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_area_list(fm);
  });
  EXPECT_TRUE(rig.ever_showed("File areas (1 uploads to validate: press V)"));
  // The 3 counts rows, gone.zip among them; new.zip has no row and appears in the note instead.
  EXPECT_TRUE(rig.ever_showed("MAIN       Main files                         3  1 to validate, 1 new on di»"));  // the box cuts the row at 76
  // No folder and no records: a plain 0 and no notes.
  EXPECT_TRUE(rig.ever_showed("GAMES      Games                              0  "));
  EXPECT_TRUE(rig.ever_showed("MAIN     *waiting.zip"));
  EXPECT_TRUE(rig.ever_showed("Validate all 1 uploads?"));
  EXPECT_TRUE(unvalidated_files(db).empty());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"file manager: Keeper validated 1 uploads"});
}

TEST_F(FilemanScreens, ImportAsksWithTheCopyNoteOnlyForAnotherFolder) {
  put(folder(0) / "FILES.BBS", "a.zip Own list\n");
  put(folder(0) / "a.zip", "a");
  const fs::path other = dir / "incoming";
  put(other / "files.bbs", "b.zip From elsewhere\nc.zip Not there\n");
  put(other / "b.zip", "b");
  const std::string other_text = other.string();
  // The first import accepts the folder offered, which is the area's own. For the second, one
  // backspace per byte of that path clears the field before the other folder is typed, which fits
  // as long as the path is plain ASCII. The spaces close the result messages.
  UiRig rig(join({{"b", enter, "y", " "},
                  {"b"}, std::vector<std::string>(folder(0).string().size(), backspace), typed(other_text), {enter},
                  {"y", " ", esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    FileManager fm = manager(s);
    co_await fileman_area_files(fm, cfg->file_areas[0]);
  });
  EXPECT_TRUE(rig.ever_showed("Import 1 entries into MAIN?"));
  // The question counts the entries of the list, so c.zip is included; that it is missing from the
  // folder comes out in the result.
  EXPECT_TRUE(rig.ever_showed("Import 2 entries into MAIN (files are copied into the area's folder)?"));
  EXPECT_TRUE(rig.ever_showed("1 added, 0 descriptions updated, 0 copied in."));
  EXPECT_TRUE(rig.ever_showed("1 added, 0 descriptions updated, 1 copied in. Not in the folder: c.zip."));
  EXPECT_TRUE(fs::exists(folder(0) / "b.zip"));
  const auto lines = log_lines();
  // One line per import, the second being the copy from the other folder.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "file manager: Keeper imported FILES.BBS from " + other_text +
                          " into MAIN: 1 added, 0 descriptions updated, 1 copied in. Not in the folder: c.zip.");
}

}  // namespace
}  // namespace kestrove
