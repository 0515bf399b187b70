/*
 * Checks reading a file whole: the bytes it gives, the errno value on failure, the size bound and
 * the closing of descriptors. The fixture builds a small file, a big file and a folder in a
 * directory of its own. A table then runs both read functions over good and bad paths between two
 * counts of the open descriptors.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/fsutil.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

namespace {

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("kestrove-read-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "small", std::ios::binary) << "abc";
    std::ofstream(dir_ / "big", std::ios::binary) << std::string(200000, 'x');
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Descriptors this process holds open.
  static size_t open_descriptors() {
    size_t n = 0;
    // The iterator's own descriptor may be counted too, but equally in both counts, so comparing
    // them still works.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(ReadWholeFile, GivesTheBytesOrTheReasonAndClosesEveryDescriptor) {
  struct Case {
    const char* name;
    fs::path file;
    size_t limit;
    int err;
    size_t size;
  };
  const size_t none = std::numeric_limits<size_t>::max();
  // The bound is inclusive: 200000 bytes pass a limit of 200000, while a limit of 1000 gives
  // EFBIG. The size is compared only where err is 0.
  const Case cases[] = {
      {"small", dir_ / "small", none, 0, 3},
      {"big, more than one read", dir_ / "big", none, 0, 200000},
      {"exactly at the bound", dir_ / "big", 200000, 0, 200000},
      {"past the bound", dir_ / "big", 1000, EFBIG, 0},
      {"missing", dir_ / "nothing", none, ENOENT, 0},
      {"below a file", dir_ / "small" / "x", none, ENOTDIR, 0},
      {"a folder", dir_ / "folder", none, EISDIR, 0},
  };
  const size_t before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(read_file_into(c.file, out, c.limit), c.err);
    if (c.err == 0) {
      EXPECT_EQ(out.size(), c.size);
    }
    // Without a bound only a file that cannot be read gives none.
    EXPECT_EQ(read_whole_file(c.file).has_value(), c.err == 0 || c.err == EFBIG);
  }
  // Covers the failed reads as well as the good ones, since the count was taken before the first
  // case.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(read_whole_file(dir_ / "small"), "abc");
}

}  // namespace
