// The kept folder listings: a change in the folder is seen at the next look,
// also one made in the same tick of the file system's clock as the listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/folder_cache.hpp"
#include "base/fsutil.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;

class FolderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrove-folders-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "logon.ans") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sets the folder's modification time.
  void set_mtime(timespec at) {
    const timespec t[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), t, 0), 0);
  }
  void set_mtime(time_t secs) { set_mtime(timespec{secs, 0}); }
  timespec mtime() {
    struct stat st {};
    EXPECT_EQ(::stat(dir_.c_str(), &st), 0);
    return st.st_mtim;
  }

  fs::path dir_;
};

TEST_F(FolderCacheTest, AChangeIsSeenAtTheNextLook) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> files;    // after the change
    std::vector<std::string> folders;  // after the change
  };
  const time_t old = ::time(nullptr) - 3600;
  const std::vector<std::string> only_logon{"logon.ans"};
  const Case cases[] = {
      {"a file added", [&] { std::ofstream(dir_ / "NEWS.ANS") << "y"; }, {"NEWS.ANS", "logon.ans"}, {}},
      {"a file removed", [&] { fs::remove(dir_ / "logon.ans"); }, {}, {}},
      {"a file renamed", [&] { fs::rename(dir_ / "logon.ans", dir_ / "Logon.asc"); }, {"Logon.asc"}, {}},
      {"a folder added", [&] { fs::create_directory(dir_ / "Screens"); }, only_logon, {"Screens"}},
      // The time the folder shows is set back to the one of the listing:
      // a listing made within the clock's tick of a change is looked at
      // again, so the second change is seen all the same.
      {"a file added in the listing's tick",
       [&] {
         const timespec at = mtime();
         std::ofstream(dir_ / "bye.ans") << "z";
         set_mtime(at);
       },
       {"bye.ans", "logon.ans"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "logon.ans") << "x";
    // The listing's tick case lists a folder changed just now; the others
    // one whose last change is long past (a listing kept as it is).
    if (std::string_view(c.what) != "a file added in the listing's tick") set_mtime(old);
    ASSERT_EQ(folder_listing(dir_)->files.names(), only_logon);
    EXPECT_EQ(folder_listing(dir_)->files.names(), only_logon);
    c.change();
    const auto after = folder_listing(dir_);
    EXPECT_EQ(after->files.names(), c.files);
    EXPECT_EQ(after->folders, c.folders);
    // Asked in other letters: found through the listing.
    for (const auto& f : c.files) {
      std::string lower = f;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(find_file_nocase(dir_, lower), dir_ / f) << f;
    }
    if (!c.folders.empty()) {
      EXPECT_EQ(find_folder_nocase(dir_, "screens"), dir_ / "Screens");
    }
  }
  EXPECT_EQ(find_file_nocase(dir_, "missing.ans"), std::nullopt);
}

TEST_F(FolderCacheTest, AListingIsKeptWhileTheFolderShowsNoChange) {
  const time_t old = ::time(nullptr) - 3600;
  set_mtime(old);
  const auto first = folder_listing(dir_);
  EXPECT_EQ(folder_listing(dir_), first);  // the same listing, not read again
  // A change the folder's time does not show (it is put back) is not seen:
  // what keeps a burst of log-ons from listing the folder each.
  std::ofstream(dir_ / "news.ans") << "y";
  set_mtime(old);
  EXPECT_EQ(folder_listing(dir_), first);
  set_mtime(old + 1);
  EXPECT_EQ(folder_listing(dir_)->files.names(), (std::vector<std::string>{"logon.ans", "news.ans"}));
  // A folder that is gone lists nothing and keeps nothing of before.
  fs::remove_all(dir_);
  EXPECT_TRUE(folder_listing(dir_)->files.names().empty());
  EXPECT_EQ(find_folder_nocase(dir_.parent_path(), dir_.filename().string()), dir_);
}

}  // namespace
}  // namespace kestrove
