// The database and its copies hold password hashes, private mail and real
// names: owner-only files from the start, mended when found wider, in a data
// folder of the owner's own when the system made it.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "tests/support/db_fixture.hpp"
#include "db/msgs.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 01000;  // missing
  return st.st_mode & 0777;
}

// The usual umask for the test's length: the files would be 0644 without care.
struct UsualUmask {
  UsualUmask() : old(::umask(022)) {}
  ~UsualUmask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST_F(DbTest, TheDatabaseAndItsCompanionsAreTheOwnersOnly) {
  UsualUmask mask;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> before;  // makes the folder's state, gives the file
    unsigned folder_mode;
  } cases[] = {
      {"a new data folder", [](const fs::path& d) { return d / "fresh" / "kestrove.db"; }, 0700},
      {"a data folder the sysop made",
       [](const fs::path& d) {
         fs::create_directories(d / "made");
         fs::permissions(d / "made", fs::perms(0755));
         return d / "made" / "kestrove.db";
       },
       0755},
      {"a start over a world-readable database",
       [](const fs::path& d) {
         fs::create_directories(d / "old");
         fs::permissions(d / "old", fs::perms(0755));
         { Db first = db_open(d / "old" / "kestrove.db"); }
         for (const char* f : {"kestrove.db", "kestrove.db-wal", "kestrove.db-shm"}) {
           std::ofstream(d / "old" / f, std::ios::app).flush();
           fs::permissions(d / "old" / f, fs::perms(0644));
         }
         return d / "old" / "kestrove.db";
       },
       0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.before(dir);
    Db opened = db_open(file);
    post_msg(opened, make_msg("Bob", "kept"));
    EXPECT_EQ(mode_of(file.parent_path()), c.folder_mode);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
  }
}

TEST_F(DbTest, CopiesOfTheDatabaseAreTheOwnersOnly) {
  UsualUmask mask;
  post_msg(db, make_msg("Bob", "copied"));
  db_backup(db, dir / "online.db");
  db_vacuum_into(db, dir / "compact.db");
  for (const char* name : {"online.db", "compact.db"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir / name), 0600u);
    Db copy = db_open(dir / name);
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM msgs"), 1);
  }
  // A backup over an earlier, wider copy mends it.
  fs::permissions(dir / "online.db", fs::perms(0644));
  db_backup(db, dir / "online.db");
  EXPECT_EQ(mode_of(dir / "online.db"), 0600u);
}
