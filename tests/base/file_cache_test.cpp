#include "base/file_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "base/fsutil.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes the file and dates it `age` back, so the cache may trust what
  // it reads (a change as recent as now is read again every time).
  void write(const std::string& text, std::chrono::seconds age) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }

  fs::path dir;
  fs::path file = "";
  std::atomic<int> reads{0};
  FileCache<std::string> cache{[this](const fs::path& p) {
    ++reads;
    return read_whole_file(p).value();
  }};
};

TEST_F(FileCacheTest, UnchangedFileIsReadOnceAndAnEditAtOnce) {
  file = dir / "list.can";
  write("first\n", 60s);
  EXPECT_EQ(*cache.get(file), "first\n");
  EXPECT_EQ(*cache.get(file), "first\n");
  EXPECT_EQ(reads, 1);
  // The same size: the new time tells.
  write("other\n", 120s);
  EXPECT_EQ(*cache.get(file), "other\n");
  EXPECT_EQ(reads, 2);
  fs::remove(file);
  EXPECT_EQ(cache.get(file), nullptr);
  EXPECT_EQ(cache.get(dir / "no-folder" / "list.can"), nullptr);
  EXPECT_EQ(reads, 2);
  write("back\n", 60s);
  EXPECT_EQ(*cache.get(file), "back\n");
  EXPECT_EQ(reads, 3);
}

TEST_F(FileCacheTest, AFileJustChangedIsReadAgainUntilItsTimeCanTell) {
  // A second write in the same tick of the file system's clock, of the
  // same size, would leave every part of the stamp but the inode's change
  // time as it was; so a fresh change is not trusted yet.
  file = dir / "fresh.can";
  write("aaaa\n", 0s);
  EXPECT_EQ(*cache.get(file), "aaaa\n");
  EXPECT_EQ(*cache.get(file), "aaaa\n");
  EXPECT_EQ(reads, 2);
}

TEST_F(FileCacheTest, AFailedReadIsNotKept) {
  file = dir / "sub.can";
  fs::create_directories(file);  // a folder: the reader fails
  EXPECT_THROW(cache.get(file), std::exception);
  EXPECT_THROW(cache.get(file), std::exception);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace kestrove
