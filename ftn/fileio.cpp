#include "ftn/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "ftn/error.hpp"

namespace ftn::fileio {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string read_file(const std::filesystem::path& path, std::optional<std::uintmax_t> limit) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw FtnError::io_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FtnError::io_errno(errno);
  if (limit && static_cast<std::uintmax_t>(st.st_size) > *limit) {
    throw FtnError(FtnErrorKind::BadPacket,
                   fmt::format("file of {} bytes is larger than {} bytes", st.st_size, *limit));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FtnError::io_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read; keep the limit all the same.
    if (limit && out.size() > *limit) {
      throw FtnError(FtnErrorKind::BadPacket,
                     fmt::format("file is larger than {} bytes", *limit));
    }
  }
  return out;
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}-{}", ::getpid(), g_temp_counter.fetch_add(1));
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f.fd < 0) throw FtnError::io_errno(errno);
  if (!write_all(f.fd, bytes) || ::fsync(f.fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FtnError::io_errno(err);
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FtnError::io_errno(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FtnError::io_errno(err);
  }
}

int sync_errno(const std::filesystem::path& path, bool folder) noexcept {
  Fd f;
  f.fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (f.fd < 0) return errno;
  return ::fsync(f.fd) == 0 ? 0 : errno;
}

void sync_path(const std::filesystem::path& path) {
  // Some file systems (network and shared folders) cannot sync a folder and
  // say so: there is nothing more to be had there, and refusing every
  // received file on them would be worse.
  const int err = sync_errno(path, false);
  if (err != 0 && err != EINVAL && err != ENOTSUP) throw FtnError::io_errno(err);
}

void create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw FtnError::io(ec);
}

bool exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uintmax_t> file_size(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace ftn::fileio
