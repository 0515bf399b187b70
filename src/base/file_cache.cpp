/*
 * Supplies the file stamps and clock readings by which FileCache decides whether a kept value
 * still holds.
 */
#include "base/file_cache.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace kestrove {

namespace {

// Some file systems keep whole seconds (or two) in their times.
constexpr int64_t kFileRacyNs = 2'000'000'000;

int64_t stamp_ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& file, int& err) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, stamp_ns(st.st_mtim), stamp_ns(st.st_ctim)};
}

int64_t file_clock_now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return stamp_ns(t);
}

bool file_stamp_racy(const FileStamp& s, int64_t read_ns) {
  // A file changed at 10.0 s and read at 11.5 s is racy; from 12.0 s on it is not. A modification
  // time ahead of the clock gives a negative difference and counts as racy too.
  return read_ns - s.mtime_ns < kFileRacyNs;
}

}  // namespace kestrove
