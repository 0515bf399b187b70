#include "base/safewrite.hpp"

#include "base/offloop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/fsutil.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` to an open descriptor and flushes it to the disk.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes `bytes` into a new temporary file and renames it to `file`.
// Returns 0 or the errno of the failing step; the temporary file is gone
// afterwards either way.
// With `exact_mode` the file gets exactly `mode` (the bits of the file it
// replaces), else `mode` narrowed by the umask.
int write_and_rename(const fs::path& file, const fs::path& temp, std::string_view bytes, mode_t mode,
                     bool exact_mode, bool must_be_new) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  if (exact_mode) ::fchmod(fd, mode);
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) {
    if (must_be_new) {
      // link() fails when the name exists, so a file made meanwhile wins.
      if (::link(temp.c_str(), file.c_str()) != 0) err = errno;
      ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), file.c_str()) != 0) {
      err = errno;
    }
  }
  if (err) ::unlink(temp.c_str());
  if (!err) sync_folder(file.parent_path());
  return err;
}

}  // namespace

void write_file_safely(const fs::path& file, std::string_view bytes, std::optional<fs::path> temp, fs::perms mode) {
  check_off_loop("writing " + file.string());
  fs::path tmp = temp ? *temp : fs::path(file.string() + ".new");
  mode_t bits = static_cast<mode_t>(mode) & 07777;
  struct stat st;
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // A file of an older board made readable by everyone is narrowed as it
  // is rewritten: settings hold passwords.
  if (exists) bits = st.st_mode & 07770;
  if (int err = write_and_rename(file, tmp, bytes, bits, exists, false))
    throw Error(system_error_text(err)).with("writing " + file.string());
}

void write_temp_file(const fs::path& temp, std::string_view bytes, fs::perms mode) {
  check_off_loop("writing " + temp.string());
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) throw Error(system_error_text(errno)).with("writing " + temp.string());
  int err = ::fchmod(fd, bits) != 0 ? errno : 0;
  if (!err) err = write_all(fd, bytes);
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    throw Error(system_error_text(err)).with("writing " + temp.string());
  }
}

void rename_into_place(const fs::path& temp, const fs::path& file) {
  if (::rename(temp.c_str(), file.c_str()) != 0) throw Error(system_error_text(errno)).with("writing " + file.string());
  sync_folder(file.parent_path());
}

bool write_new_file(const fs::path& file, std::string_view bytes) {
  check_off_loop("writing " + file.string());
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) return false;
  if (file.has_parent_path()) {
    // Missing folders are made 0750 (less by the umask), as the files 0640.
    std::vector<fs::path> missing;
    for (fs::path p = file.parent_path(); !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) throw Error(system_error_text(errno));
    }
  }
  fs::path tmp = file.string() + ".new-" + std::to_string(::getpid());
  int err = write_and_rename(file, tmp, bytes, 0640, false, true);
  if (err == EEXIST) return false;
  if (err) throw Error(system_error_text(err));
  return true;
}

void fail_writes_past_the_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

fs::path backup_copy(const fs::path& file, const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message()).with("writing " + (folder / name).string());
  std::string bytes;
  if (int err = read_file_into(file, bytes)) throw Error(system_error_text(err)).with("reading " + file.string());
  for (int n = 1;; ++n) {
    fs::path target = folder / (n == 1 ? name : name + "-" + std::to_string(n));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw Error(system_error_text(errno)).with("writing " + target.string());
    }
    int err = write_all(fd, bytes);
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
      ::unlink(target.c_str());
      throw Error(system_error_text(err)).with("writing " + target.string());
    }
    return target;
  }
}

}  // namespace kestrove
