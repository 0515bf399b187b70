#include "xfer/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "textkit/utf8.hpp"
#include "xfer/link.hpp"

namespace xfer {

namespace {

// Decodes one sequence at b[i]. Returns the code point and sets `len` to the
// bytes it used; an invalid sequence gives U+FFFD over its maximal valid prefix
// (at least one byte), as the usual lossy decoders do.
char32_t decode_one(const std::uint8_t* b, std::size_t n, std::size_t i, std::size_t& len) {
  std::uint8_t b0 = b[i];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n || b[j] < lo || b[j] > hi) {
      len = j - i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b[j] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  len = j - i;
  return cp;
}

bool allowed_char(char32_t c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  static constexpr std::string_view kExtra = "._-+()[]{}~#!,=@$%&'";
  return c < 0x80 && kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_device_name(std::string_view stem) {
  std::string up(stem);
  for (char& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",   "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kPlain)
    if (up == n) return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' &&
      up[3] <= '9')
    return true;
  return false;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of the bytes, retrying interrupted and partial writes.
std::error_code write_fd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t len = 1;
  char32_t c = decode_one(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), i, len);
  i += len;
  return c;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    char32_t c = decode_one(bytes.data(), bytes.size(), i, len);
    // A U+FFFD that was really sent (EF BF BD) is kept as it is.
    if (c == 0xFFFD && !(len == 3 && bytes[i] == 0xEF))
      textkit::utf8_append(out, textkit::kReplacement);
    else
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string clean_name(std::string_view raw) {
  std::size_t slash = raw.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? raw : raw.substr(slash + 1);

  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < base.size();) chars.push_back(next_code_point(base, i));
  std::size_t a = 0, b = chars.size();
  while (a < b && is_unicode_space(chars[a])) ++a;
  while (b > a && is_unicode_space(chars[b - 1])) --b;

  std::string name;
  for (std::size_t k = a; k < b; ++k)
    name.push_back(allowed_char(chars[k]) ? static_cast<char>(chars[k]) : '_');

  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) {
    name.clear();
  } else {
    std::size_t last = name.find_last_not_of('.');
    name = name.substr(first, last - first + 1);
  }
  if (name.empty()) name = "file";

  if (is_device_name(std::string_view(name).substr(0, name.find('.')))) name.insert(0, "_");
  return fit_name(name, "");
}

std::string fit_name(std::string_view name, std::string_view suffix) {
  constexpr std::size_t kMax = 64;
  std::string_view stem = name, ext;
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::size_t used = suffix.size() + ext.size();
  std::size_t room = used < kMax ? std::max<std::size_t>(kMax - used, 1) : 1;
  if (stem.size() > room) stem = stem.substr(0, room);
  std::string out;
  out.reserve(kMax);
  out.append(stem).append(suffix).append(ext);
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

OutputFile::OutputFile(std::filesystem::path path, std::string requested_name,
                       std::string stored_name, int fd)
    : path_(std::move(path)),
      requested_name_(std::move(requested_name)),
      stored_name_(std::move(stored_name)),
      fd_(fd) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    requested_name_ = std::move(other.requested_name_);
    stored_name_ = std::move(other.stored_name_);
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    written_ = other.written_;
    other.fd_ = -1;
    other.written_ = 0;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  if (fd_ < 0) return;
  // Written out first so the file is whole before it goes; failures here
  // change nothing since the file is removed anyway.
  (void)write_fd(fd_, buffer_.data(), buffer_.size());
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  buffer_.clear();
}

void OutputFile::flush_buffer() {
  if (buffer_.empty()) return;
  std::error_code ec = write_fd(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (ec) throw XferError::io(ec);
}

InputFile::InputFile(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw XferError::io(last_error());
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    std::error_code ec = last_error();
    ::close(fd_);
    fd_ = -1;
    throw XferError::io(ec);
  }
  size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  mtime_ = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read_up_to(std::span<std::uint8_t> out) {
  constexpr std::size_t kAhead = 65536;
  std::size_t got = 0;
  while (got < out.size()) {
    if (ahead_pos_ == ahead_.size()) {
      ahead_.resize(kAhead);
      ahead_pos_ = 0;
      ssize_t n;
      do {
        n = ::read(fd_, ahead_.data(), kAhead);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ahead_.clear();
        throw XferError::io(last_error());
      }
      ahead_.resize(static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    std::size_t take = std::min(out.size() - got, ahead_.size() - ahead_pos_);
    std::memcpy(out.data() + got, ahead_.data() + ahead_pos_, take);
    ahead_pos_ += take;
    got += take;
  }
  return got;
}

void InputFile::seek(std::uint64_t offset) {
  ahead_.clear();
  ahead_pos_ = 0;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw XferError::io(last_error());
}

std::string send_name(const std::filesystem::path& path) {
  std::string last = path.filename().native();
  if (last.empty() || last == "." || last == "..") return "file";
  return utf8_lossy(last);
}

OutputFile create_output(const std::filesystem::path& folder, std::string_view raw_name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw XferError::io(ec);

  std::string name = clean_name(raw_name);
  auto try_create = [&](const std::string& candidate_name, int& fd) -> bool {
    std::filesystem::path candidate = folder / candidate_name;
    if (path_exists(candidate)) return false;
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return true;
    if (errno == EEXIST) return false;
    throw XferError::io(last_error());
  };

  int fd = -1;
  if (try_create(name, fd)) return OutputFile(folder / name, std::string(raw_name), name, fd);
  for (int n = 1; n <= 9999; ++n) {
    std::string numbered = fit_name(name, "_" + std::to_string(n));
    if (try_create(numbered, fd))
      return OutputFile(folder / numbered, std::string(raw_name), numbered, fd);
  }
  throw XferError::io("no free file name");
}

void write_output(OutputFile& file, std::span<const std::uint8_t> bytes) {
  if (file.fd_ < 0) throw XferError::io("file is not open");
  if (bytes.size() > OutputFile::kBufferSize - file.buffer_.size()) file.flush_buffer();
  if (bytes.size() >= OutputFile::kBufferSize) {
    std::error_code ec = write_fd(file.fd_, bytes.data(), bytes.size());
    if (ec) throw XferError::io(ec);
  } else {
    file.buffer_.insert(file.buffer_.end(), bytes.begin(), bytes.end());
  }
  file.written_ += bytes.size();
}

ReceivedFile finish_output(OutputFile&& file) {
  OutputFile f = std::move(file);
  if (f.fd_ < 0) throw XferError::io("file is not open");
  std::error_code ec = write_fd(f.fd_, f.buffer_.data(), f.buffer_.size());
  f.buffer_.clear();
  int fd = f.fd_;
  f.fd_ = -1;
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(f.path_.c_str());
    throw XferError::io(ec);
  }
  return ReceivedFile{f.path_, f.requested_name_, f.written_};
}

}  // namespace xfer
