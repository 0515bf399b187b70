/*
 * Finds files and folders by name without regard to ASCII case, reads whole files, and compares
 * paths by their text. The two nocase lookups ask the disk for the exact name first and only then
 * go through folder_listing. Its names are sorted, so a scan from the front meets the smallest
 * match first. Both lookups and read_file_into call check_off_loop before they touch the disk.
 */
#include "base/fsutil.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/folder_cache.hpp"
#include "base/offloop.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace kestrove {

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A descriptor closed when it goes out of scope.
class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number could belong to
  // another file.
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

FolderFiles FolderFiles::read(const fs::path& folder) {
  FolderFiles f;
  f.folder_ = folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return f;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the listing but keeps the names found so far.
    if (ec) break;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a file counts as a file.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    f.names_.push_back(it->path().filename().string());
  }
  std::sort(f.names_.begin(), f.names_.end());
  return f;
}

std::optional<std::string> FolderFiles::match(std::string_view name) const {
  if (std::binary_search(names_.begin(), names_.end(), name, std::less<>())) return std::string(name);
  // With README and ReadMe in the folder, "readme" gives README, because 'E' sorts before 'e'.
  for (const auto& n : names_)
    if (ascii_iequals(n, name)) return n;
  return std::nullopt;
}

std::optional<fs::path> FolderFiles::find(std::string_view name) const {
  if (auto m = match(name)) return folder_ / *m;
  return std::nullopt;
}

std::optional<fs::path> find_file_nocase(const fs::path& folder, std::string_view name) {
  // A slash could lead out of the folder, and an absolute name would replace it altogether when
  // joined.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  check_off_loop("looking for " + std::string(name) + " in " + folder.string());
  fs::path exact = folder / std::string(name);
  if (is_regular(exact)) return exact;
  return folder_listing(folder)->files.find(name);
}

fs::path find_folder_nocase(const fs::path& folder, std::string_view name) {
  check_off_loop("looking for the folder " + std::string(name) + " in " + folder.string());
  fs::path exact = folder / std::string(name);
  std::error_code ec;
  if (fs::is_directory(exact, ec) || name.empty() || name.find('/') != std::string_view::npos) return exact;
  const auto listing = folder_listing(folder);
  // Sorted by bytes: the first match is the smallest.
  for (const auto& n : listing->folders)
    if (ascii_iequals(n, name)) return folder / n;
  return exact;
}

int read_file_into(const fs::path& file, std::string& out, size_t limit) {
  check_off_loop("reading " + file.string());
  ReadFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The value is copied out before the ReadFd destructor runs, so close cannot change the
      // errno returned.
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, size_t(n));
    // Checked after the append, so the text may pass the limit by up to one buffer (65,536 bytes).
    // What the string held before the call counts too.
    if (out.size() > limit) return EFBIG;
  }
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::string bytes;
  if (read_file_into(file, bytes) != 0) return std::nullopt;
  return bytes;
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  fs::path p = path.lexically_normal();
  fs::path f = folder.lexically_normal();
  // "a/b/" and "a/b" are the same folder.
  if (!f.has_filename()) f = f.parent_path();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    // Whole components are compared, so /srv/files2 is not within /srv/files. Running out of path
    // first means it lies above the folder.
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace kestrove
