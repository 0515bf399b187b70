// Moving a file without ever replacing one, also across file systems, where
// the copy is made under a dot name beside the destination first.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "rules/files/fileareas.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(MoveWithoutReplacing, WithinAndAcrossFileSystems) {
  const fs::path disk = kestrove::testing::make_temp_dir();
  std::vector<fs::path> sources = {disk / "src"};
  // /dev/shm is another file system where it exists: the copy path.
  std::error_code ec;
  fs::path shm;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    shm = fs::path("/dev/shm") / ("kestrove-move-" + std::to_string(::getpid()));
    fs::create_directories(shm, ec);
    if (!ec) sources.push_back(shm);
  }
  fs::create_directories(disk / "src", ec);
  fs::create_directories(disk / "area", ec);
  int n = 0;
  for (const fs::path& from_dir : sources) {
    const std::string name = "f" + std::to_string(n++) + ".bin";
    const std::string bytes(200000, char('a' + n));
    write_all(from_dir / name, bytes);
    MoveResult r = move_without_replacing(from_dir / name, disk / "area" / name);
    EXPECT_EQ(r.outcome, MoveOutcome::Moved) << from_dir;
    EXPECT_EQ(read_all(disk / "area" / name), bytes);
    EXPECT_FALSE(fs::exists(from_dir / name));

    // A taken name: nothing replaced, the source kept, no copy left behind.
    write_all(from_dir / name, "newer");
    r = move_without_replacing(from_dir / name, disk / "area" / name);
    EXPECT_EQ(r.outcome, MoveOutcome::Taken) << from_dir;
    EXPECT_EQ(read_all(disk / "area" / name), bytes);
    EXPECT_EQ(read_all(from_dir / name), "newer");
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(disk / "area")) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".")) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, sources.size());
  if (!shm.empty()) fs::remove_all(shm, ec);
  fs::remove_all(disk, ec);
}
