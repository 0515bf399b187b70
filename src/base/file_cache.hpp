// The parsed contents of files the sysop edits while the system runs
// (menus.toml, the can-lists), kept while the file stays as it was: one
// `stat` tells, and the file is read and parsed again only when its device,
// inode, size, modification or change time differ, or while its last change
// is too recent for the times to tell (some file systems keep whole
// seconds). So an edit counts at the next question, and an unchanged file
// costs a `stat`. Safe from any thread; it looks at the disk, so it is asked
// from the blocking pool, never from a loop thread (check_off_loop).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/offloop.hpp"

namespace kestrove {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file's stamp; none with errno in `err` when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file, int& err);
// The wall clock in nanoseconds, as the file system stamps files.
int64_t file_clock_now_ns();
// True when the file changed so shortly before `read_ns` that a second
// change in the same tick of the file system's clock would leave the stamp
// as it was, so that reading is not trusted.
bool file_stamp_racy(const FileStamp& s, int64_t read_ns);

template <class T>
class FileCache {
 public:
  // Reads and parses the file; throws on a failure (nothing is kept then,
  // so the next question tries again).
  using Reader = std::function<T(const std::filesystem::path&)>;

  explicit FileCache(Reader read, size_t max_files = 64) : read_(std::move(read)), max_(max_files) {}

  // The contents of `file` as it stands now; none when there is no such
  // file (or no folder on its way). Any other failure to examine or read it
  // is the reader's to report.
  std::shared_ptr<const T> get(const std::filesystem::path& file) {
    check_off_loop("looking at " + file.string());
    int err = 0;
    const std::optional<FileStamp> stamp = file_stamp(file, err);
    if (!stamp && (err == ENOENT || err == ENOTDIR)) {
      forget(file);
      return nullptr;
    }
    if (stamp) {
      std::lock_guard lk(mutex_);
      auto it = kept_.find(file.native());
      if (it != kept_.end() && it->second.trusted && it->second.stamp == *stamp) return it->second.value;
    }
    // The time is taken before the read, so a change during it counts as
    // recent and the next question reads again.
    const int64_t read_ns = file_clock_now_ns();
    auto value = std::make_shared<const T>(read_(file));
    if (stamp) keep(file, *stamp, read_ns, value);
    return value;
  }

  size_t size() const {
    std::lock_guard lk(mutex_);
    return kept_.size();
  }

 private:
  struct Kept {
    FileStamp stamp;
    bool trusted = false;
    int64_t read_ns = 0;
    std::shared_ptr<const T> value;
  };

  void forget(const std::filesystem::path& file) {
    std::lock_guard lk(mutex_);
    kept_.erase(file.native());
  }

  void keep(const std::filesystem::path& file, const FileStamp& stamp, int64_t read_ns,
            std::shared_ptr<const T> value) {
    std::lock_guard lk(mutex_);
    auto it = kept_.find(file.native());
    // Another thread may have kept a newer reading meanwhile.
    if (it != kept_.end() && it->second.read_ns > read_ns) return;
    if (it == kept_.end() && kept_.size() >= max_) kept_.clear();
    kept_[file.native()] = Kept{stamp, !file_stamp_racy(stamp, read_ns), read_ns, std::move(value)};
  }

  Reader read_;
  size_t max_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace kestrove
