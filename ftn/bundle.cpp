#include "ftn/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/message.hpp"
#include "ftn/text.hpp"

namespace ftn {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"su", "mo", "tu", "we", "th", "fr", "sa"};
constexpr std::string_view kCounterChars = "0123456789abcdefghijklmnopqrstuvwxyz";

std::atomic<std::uint32_t> g_packet_counter{0};

// Found when its own metadata can be read; a dangling link counts as taken,
// so nothing is ever written through it.
bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

FtnError zip_error(zip_error_t* ze) {
  return FtnError(FtnErrorKind::Zip, zip_error_strerror(ze));
}

FtnError zip_archive_error(zip_t* za) { return zip_error(zip_get_error(za)); }

// Writing the archive out: a failure of the file system (libzip makes a
// temporary file beside the bundle and renames it over) is an I/O error.
FtnError zip_close_error(zip_t* za) {
  zip_error_t* ze = zip_get_error(za);
  if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0)
    return FtnError(FtnErrorKind::Io, zip_error_strerror(ze));
  return zip_error(ze);
}

struct ZipCloser {
  void operator()(zip_t* za) const {
    if (za) zip_discard(za);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

// Opens an archive; a failure of the file itself is an I/O error, anything
// about its contents a ZIP error.
ZipPtr open_archive(const std::filesystem::path& path, int flags) {
  if (!(flags & ZIP_TRUNCATE)) {
    // libzip's own texts say little about why a file cannot be opened.
    const int fd = ::open(path.c_str(), ((flags & ZIP_RDONLY) ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) throw FtnError::io_errno(errno);
    ::close(fd);
  }
  int code = 0;
  zip_t* za = zip_open(path.c_str(), flags, &code);
  if (za) return ZipPtr(za);
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  const int sys = zip_error_code_system(&ze);
  const bool io = (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT ||
                   code == ZIP_ER_SEEK) &&
                  zip_error_system_type(&ze) == ZIP_ET_SYS && sys != 0;
  FtnError err = io ? FtnError::io_errno(sys) : zip_error(&ze);
  zip_error_fini(&ze);
  throw err;
}

}  // namespace

bool is_packet_name(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  return n.size() >= 4 && n.ends_with(".pkt");
}

bool is_bundle_name(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  const auto dot = n.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(n).substr(dot + 1);
  if (ext.size() != 3) return false;
  bool day = false;
  for (auto w : kWeekdays) day = day || ext.substr(0, 2) == w;
  if (!day) return false;
  const char c = ext[2];
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_zip_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char sig[4] = {};
  std::size_t got = 0;
  while (got < 4) {
    const ssize_t n = ::read(fd, sig + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == 4 && sig[0] == 0x50 && sig[1] == 0x4B && sig[2] == 0x03 && sig[3] == 0x04;
}

std::string bundle_base_name(const FtnAddress& ours, const FtnAddress& theirs) {
  const auto a = static_cast<std::uint16_t>(ours.net - theirs.net);
  const auto b = (ours.point == 0 && theirs.point == 0)
                     ? static_cast<std::uint16_t>(ours.node - theirs.node)
                     : static_cast<std::uint16_t>(ours.point - theirs.point);
  return fmt::format("{:04x}{:04x}", a, b);
}

std::filesystem::path ftn_bundle_name(const std::filesystem::path& folder, std::string_view base,
                                      std::uint64_t limit) {
  const std::string_view day = kWeekdays[weekday_of(local_date_time_now())];
  for (char c : kCounterChars) {
    std::filesystem::path candidate = folder / fmt::format("{}.{}{}", base, day, c);
    auto size = fileio::file_size(candidate);
    if (!size || *size < limit) return candidate;
  }
  throw FtnError(FtnErrorKind::Busy,
                 fmt::format("no free bundle name for {} in {}", base, folder.string()));
}

std::string free_packet_name(const std::filesystem::path& folder) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      ftn_now().time_since_epoch())
                      .count();
  const auto t = static_cast<std::uint32_t>(ms);
  while (true) {
    const std::uint32_t n = g_packet_counter.fetch_add(1);
    const std::uint32_t v = t + 7919u * n;
    std::string name = fmt::format("{:08x}.pkt", v);
    if (!fileio::exists(folder / name)) return name;
  }
}

std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path first = folder / std::string(name);
  if (!name_taken(first)) return first;
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (std::uint64_t n = 1;; ++n) {
    std::filesystem::path c = folder / fmt::format("{}-{}{}", stem, n, ext);
    if (!name_taken(c)) return c;
  }
}

void bundle_add_packet(const std::filesystem::path& bundle, std::string_view entry_name,
                       std::string_view bytes) {
  auto size = fileio::file_size(bundle);
  ZipPtr za = (size && *size != 0) ? open_archive(bundle, 0)
                                   : open_archive(bundle, ZIP_CREATE | ZIP_TRUNCATE);
  zip_source_t* src = zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0);
  if (!src) throw zip_archive_error(za.get());
  // A clash with an entry already in the archive fails rather than
  // replacing the packet inside it.
  const std::string name(entry_name);
  const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    throw zip_archive_error(za.get());
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0) {
    throw zip_archive_error(za.get());
  }
  // 1980-01-01 00:00:00, the earliest time a ZIP entry can carry.
  if (zip_file_set_dostime(za.get(), i, 0, (1 << 5) | 1, 0) != 0) {
    throw zip_archive_error(za.get());
  }
  // libzip writes the new archive beside the old one and renames it over,
  // so a failure here leaves the earlier bundle as it was.
  if (zip_close(za.get()) != 0) throw zip_close_error(za.get());
  za.release();
}

std::vector<std::filesystem::path> unpack_bundle(const std::filesystem::path& bundle,
                                                 const std::filesystem::path& destination,
                                                 const BundleLimits& limits) {
  fileio::create_dirs(destination);
  ZipPtr za = open_archive(bundle, ZIP_RDONLY);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) throw zip_archive_error(za.get());
  if (static_cast<std::uint64_t>(count) > limits.entries) {
    throw FtnError(FtnErrorKind::Zip,
                   fmt::format("archive holds {} entries, more than {}", count, limits.entries));
  }

  std::vector<std::filesystem::path> written;
  std::uint64_t total = 0;
  std::vector<char> buf(65536);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_GUESS, &st) != 0) throw zip_archive_error(za.get());
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      throw FtnError(FtnErrorKind::Zip, "Password required to decrypt file");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) &&
        !zip_compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) {
      throw FtnError(FtnErrorKind::Zip, "Compression method not supported");
    }
    std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name.front() == '.') continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), i, 0));
    if (!zf) throw zip_archive_error(za.get());

    // Create the target exclusively and never through a link; a name taken
    // meanwhile just moves on to the next free one.
    std::filesystem::path target;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
      target = free_file_name(destination, name);
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && (errno != EEXIST || tries > 100)) throw FtnError::io_errno(errno);
    }
    std::uint64_t entry_bytes = 0;
    try {
      while (true) {
        const zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
        if (n < 0) throw zip_error(zip_file_get_error(zf.get()));
        if (n == 0) break;
        entry_bytes += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (entry_bytes > limits.entry_bytes) {
          throw FtnError(FtnErrorKind::Zip, fmt::format("entry {} unpacks to more than {} bytes",
                                                        name, limits.entry_bytes));
        }
        if (total > limits.total_bytes) {
          throw FtnError(FtnErrorKind::Zip, fmt::format("archive unpacks to more than {} bytes",
                                                        limits.total_bytes));
        }
        if (!fileio::write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
          throw FtnError::io_errno(errno);
        }
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw FtnError::io_errno(errno);
    written.push_back(std::move(target));
  }
  return written;
}

}  // namespace ftn
