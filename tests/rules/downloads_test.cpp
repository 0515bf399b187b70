// Recording a finished download, the step the web and FTP downloads share:
// the file's count, the user's counts and charge and the log line stand
// alone, so a failing one never skips another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rules/files/downloads.hpp"
#include "tests/support/db_fixture.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove::testing {
namespace {

TEST_F(DbTest, AFailedDownloadStepNeverSkipsTheOthers) {
  struct Case {
    const char* name;
    const char* refused_table;  // an UPDATE there fails; nullptr: none
    bool file_counted, user_counted;
  };
  const Case cases[] = {
      {"every step", nullptr, true, true},
      {"the file's count fails", "files", false, true},
      {"the user's counts fail", "users", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u = create_user(db, "Dan" + std::to_string(n), "pw-dan-1", 50, 60);
    User rich = u;
    rich.credits = 10;
    save_user_changes(db, u, rich);
    FileRec f;
    f.area = "MAIN";
    f.name = fmt::format("f{}.zip", n);
    f.size = 300;
    const int64_t id = insert_file(db, f);
    if (c.refused_table)
      raw_exec(db.path(), fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON {} BEGIN SELECT RAISE(ABORT, "
                                      "'disk is full'); END",
                                      c.refused_table));
    const std::string line = fmt::format("ftp: Dan{} downloaded {} from MAIN", n, f.name);
    record_finished_download(db, "ftp", {id, f.name, u.id, 300, 4, line});
    raw_exec(db.path(), "DROP TRIGGER IF EXISTS refuse");
    EXPECT_EQ(file_by_id(db, id)->downloads, c.file_counted ? 1 : 0);
    const User after = *user_by_id(db, u.id);
    EXPECT_EQ(after.downloads, c.user_counted ? 1 : 0);
    EXPECT_EQ(after.download_bytes, c.user_counted ? 300 : 0);
    EXPECT_EQ(after.credits, c.user_counted ? 6 : 10);
    EXPECT_EQ(recent_log(db, 1).at(0).text, line);
    ++n;
  }
}

}  // namespace
}  // namespace kestrove::testing
