// Recording a finished upload, the one step the terminal's transfers and the
// FTP server share: the row, the uploader's counts and credits, the log line.
#include <gtest/gtest.h>

#include "rules/files/uploads.hpp"
#include "tests/support/files_support.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

namespace kestrove::testing {
namespace {

// Places a file on disk, records it as an upload, and checks the returned result, the file's row,
// the uploader's stored counts and the log line. The cases run in turn on one database, each with
// its own user and folder. The area's rows are deleted after each case, because rows are looked up
// by file name.
TEST_F(DbTest, RecordUploadRowCountsAndLogLine) {
  struct Case {
    const char* name;
    bool validate;
    uint8_t level;
    std::string file;
    std::string prefix;
    bool unvalidated;
    std::string description;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"a caller's file", false, 50, "notes.txt", "", false, "", "Ann0 uploaded notes.txt to MAIN"},
      {"waits for validation", true, 50, "notes.txt", "", true, "",
       "Ann1 uploaded notes.txt to MAIN (waiting for validation)"},
      {"a sysop's never waits", true, 95, "notes.txt", "", false, "", "Ann2 uploaded notes.txt to MAIN"},
      {"a ZIP brings its description", false, 50, "game.zip", "", false, "A fine game",
       "Ann3 uploaded game.zip to MAIN"},
      {"by FTP", true, 50, "up.bin", "ftp: ", true, "", "ftp: Ann4 uploaded up.bin to MAIN (waiting for validation)"},
  };
  const FileArea area = file_area("MAIN", "Main files");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.home = dir;
    cfg.main = default_config();
    cfg.main.uploads.validate = c.validate;
    cfg.main.credits.enabled = true;
    cfg.main.credits.per_upload_byte = 2.0;
    // The alias takes n before the increment and the folder takes it after: the first case is Ann0
    // with files/1.
    const std::string alias = "Ann" + std::to_string(n++);
    const User u = create_user(db, alias, "secret1", c.level, 60);
    const fs::path placed = dir / "files" / std::to_string(n) / c.file;
    if (c.file.ends_with(".zip")) make_zip(placed, {{"FILE_ID.DIZ", "A fine game"}, {"game.exe", "MZ"}});
    else write_bytes(placed, "0123456789");
    // Taken from the disk because the ZIP's size isn't fixed here. The plain files hold 10 bytes,
    // which at 2 credits a byte earn 20.
    const uint64_t size = fs::file_size(placed);

    const RecordedUpload r =
        record_upload(cfg, db, area, UploadOwner{u.id, alias, c.level, 3}, placed, size, c.prefix);
    EXPECT_EQ(r.validation, c.unvalidated);
    const std::vector<FileRec> rows = rows_of(db, "MAIN");
    const FileRec* row = row_named(rows, c.file);
    ASSERT_NE(row, nullptr);
    // The id and date are copied from the row itself, so they match whatever they are; the other
    // fields are really compared, with 0 downloads.
    EXPECT_EQ(*row, (FileRec{row->id, "MAIN", c.file, int64_t(size), c.description, alias, row->date, 0,
                             c.unvalidated}));
    EXPECT_EQ(r.rec.name, c.file);
    ASSERT_TRUE(r.counted);
    EXPECT_EQ(r.counted->upload_bytes, int64_t(size));
    EXPECT_EQ(r.counted->credits - u.credits, int64_t(size) * 2);
    const User stored = *user_by_id(db, u.id);
    EXPECT_EQ(stored.uploads, u.uploads + 1);
    // Aliases differ from case to case, so lines left by earlier cases don't add to this count.
    EXPECT_EQ(log_count(db, c.log), 1);
    // The cases share file names: each starts with an empty area.
    DbGuard g(db);
    Stmt(g, "DELETE FROM files WHERE area='MAIN'").run();
  }
}

}  // namespace
}  // namespace kestrove::testing
