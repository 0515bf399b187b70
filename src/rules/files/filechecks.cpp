// Upload checks, quarantine, FILE_ID.DIZ and the ZIP reading behind them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/command_line.hpp"
#include "rules/files/fileareas.hpp"
#include "server/filter.hpp"
#include "base/fsutil.hpp"
#include "db/files.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// Ends an archive with zip_discard, which drops the handle without writing anything back. The
// readers here only look, so there are no changes to save and no close error to handle.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// An entry handle belongs to the archive it was opened from. The functions below declare it after
// their ZipPtr, so it is destroyed first; keep that order.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Gives null for a missing, empty or unreadable file as well as for one libzip can't open, so
// callers need a single test.
ZipPtr open_zip(const fs::path& path) {
  int err = 0;
  // A file of no bytes would open as an empty archive: it is none.
  std::error_code ec;
  if (fs::file_size(path, ec) == 0 || ec) return nullptr;
  return ZipPtr(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

// Whole files compared in pieces; a file that cannot be read is different.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    // A read that reaches the end sets eof but still reports its bytes through gcount. Two files
    // of 70000 bytes compare 65536, then 4464 bytes with eof set, and leave at the last test of
    // the loop.
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    const std::streamsize na = fa.gcount(), nb = fb.gcount();
    if (na != nb) return false;
    if (fa.bad() || fb.bad()) return false;
    // Reached when the size is an exact multiple of the buffer: the last full read does not set
    // eof yet, and the next one brings 0 bytes.
    if (na == 0) return fa.eof() && fb.eof();
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (fa.eof() || fb.eof()) return fa.eof() && fb.eof();
  }
}

// The part after the last dot, lowered and without the dot: "A.TAR.GZ" gives "gz", a name with no
// dot gives "". check_upload looks up its test commands by this value.
std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lower_ascii(name.substr(dot + 1));
}

// Names an upload may not take in an area: the description lists the area
// reads (an upload would rewrite every description there), the archive
// description name, and names a listing never shows.
std::optional<std::string> reserved_name(std::string_view name) {
  const std::string lowered = lower_ascii(name);
  if (lowered == "files.bbs" || lowered == "descript.ion" || lowered == "file_id.diz")
    return "that name is kept for file descriptions";
  // The empty test has to come first, because name[0] may not be read on an empty view.
  if (name.empty() || name[0] == '.') return "a file name can't start with a dot";
  if (name.find_first_of("/\\") != std::string_view::npos) return "that file name isn't allowed here";
  return std::nullopt;
}

// Copies into a file that this call must create itself, and returns nothing on success or the
// error. O_EXCL makes an existing destination fail with EEXIST instead of being overwritten.
std::optional<std::error_code> copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::error_code(errno, std::generic_category());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Kept before the close below, which may change errno.
    std::error_code ec(errno, std::generic_category());
    ::close(in);
    return ec;
  }
  std::vector<char> buf(1 << 16);
  std::error_code failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. The loop goes on from where it stopped, so a short
    // write loses nothing.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = std::error_code(errno, std::generic_category());
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  // Some write errors are reported only at close, so a failure here counts as a failed copy. An
  // earlier error is kept, being the first cause.
  if (::close(out) != 0 && !failure) failure = std::error_code(errno, std::generic_category());
  ::close(in);
  // Removing the destination is right here because O_EXCL proved that this call created it; no
  // earlier file can be hit.
  if (failure) {
    ::unlink(to.c_str());
    return failure;
  }
  return std::nullopt;
}

}  // namespace

// Tries three ways in turn: the no-replace rename, a hard link plus unlink, then a copy. Each
// refuses a taken name in the same step that creates it, so there is no gap between a check and
// the move.
MoveResult move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {MoveOutcome::Moved, {}};
  int err = errno;
  if (err == EEXIST) return {MoveOutcome::Taken, {}};
  // These two codes mean the rename flag is not supported. Other errors, such as EXDEV between
  // file systems, skip the link and go straight to the copy; a missing source fails there again
  // and returns its error as Failed.
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails on a
    // taken name just as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {MoveOutcome::Moved, {}};
    }
    err = errno;
    if (err == EEXIST) return {MoveOutcome::Taken, {}};
  }
  // Across file systems (or where links are refused): a copy first, then
  // the original goes.
  MoveResult copied = copy_without_replacing(from, to);
  // The original goes only once the copy stands under its final name. After Taken or Failed it is
  // still in place for the caller to retry.
  if (copied.outcome == MoveOutcome::Moved) ::unlink(from.c_str());
  return copied;
}

MoveResult copy_without_replacing(const fs::path& from, const fs::path& to) {
  // A copy under a dot name beside the destination first, so no one (a
  // folder scan, a listing) ever sees a partial file under the real name;
  // then the same no-replace step within the folder.
  static std::atomic<uint64_t> copies{0};
  // The process id and the counter keep copies running at the same time apart. For GAME.ZIP in
  // process 812, the third copy uses ".GAME.ZIP.812-2.part". Being in the destination's folder,
  // the part file can be renamed without crossing file systems.
  const fs::path part = to.parent_path() / fmt::format(".{}.{}-{}.part", to.filename().native(), ::getpid(),
                                                       copies.fetch_add(1));
  // A part name that already exists is reported as Failed, not Taken: Taken speaks of the
  // destination's own name.
  if (auto failed = copy_exclusive(from, part)) return {MoveOutcome::Failed, *failed};
  int placed = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    placed = ::link(part.c_str(), to.c_str());
    if (placed == 0) ::unlink(part.c_str());
  }
  if (placed != 0) {
    // Holds the error of the last step tried, the rename or the link, before unlink can change
    // errno.
    const int why = errno;
    ::unlink(part.c_str());
    if (why == EEXIST) return {MoveOutcome::Taken, {}};
    return {MoveOutcome::Failed, std::error_code(why, std::generic_category())};
  }
  return {MoveOutcome::Moved, {}};
}

// Only Taken leads to the next name; Failed ends the search, as the trouble is not the name. It
// gives up after 9999 names.
bool move_into_folder(const fs::path& from, const fs::path& folder, const std::string& stem,
                      std::string_view name) {
  for (int k = 1; k < 10000; ++k) {
    // With stem "1700000000" and name "A.ZIP" the tries are "1700000000-A.ZIP",
    // "1700000000-2-A.ZIP", "1700000000-3-A.ZIP".
    std::string target = k == 1 ? fmt::format("{}-{}", stem, name) : fmt::format("{}-{}-{}", stem, k, name);
    MoveResult r = move_without_replacing(from, folder / target);
    if (r.outcome == MoveOutcome::Moved) return true;
    if (r.outcome == MoveOutcome::Failed) return false;
  }
  return false;
}

// ---- ZIP files ----------------------------------------------------------------------

std::vector<ZipEntry> zip_entries(const fs::path& path) {
  std::vector<ZipEntry> out;
  ZipPtr z = open_zip(path);
  if (!z) return out;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n && uint64_t(i) < kZipMaxEntries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without readable data or a name is left out and the rest still listed, so positions
    // in the result may differ from the archive's own indexes.
    if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    // A size the archive does not state becomes 0, so 0 does not prove an empty entry.
    out.push_back({st.name, (st.valid & ZIP_STAT_SIZE) ? uint64_t(st.size) : 0});
  }
  return out;
}

ZipTest zip_archive_test(const fs::path& path, uint64_t max_entries, uint64_t max_bytes) {
  ZipPtr z = open_zip(path);
  if (!z) return ZipTest::Damaged;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0) return ZipTest::Damaged;
  // Tested before any entry is opened, so a huge count costs no decompression.
  if (uint64_t(n) > max_entries) return ZipTest::TooLarge;
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    // Encrypted entries and unknown methods do not open.
    ZipFilePtr f(zip_fopen_index(z.get(), zip_uint64_t(i), 0));
    if (!f) return ZipTest::Damaged;
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
      if (got < 0) return ZipTest::Damaged;  // damaged data or a CRC mismatch at the end
      if (got == 0) break;
      // The total runs over all entries together and counts bytes really unpacked, not the sizes
      // the archive claims. With a limit of 100, two entries of 60 bytes give 120 and TooLarge;
      // exactly 100 would pass.
      total += uint64_t(got);
      if (total > max_bytes) return ZipTest::TooLarge;
    }
  }
  return ZipTest::Sound;
}

// Uses the first entry so named, in any letter case, that states a size of at most 8191 bytes;
// others of that name are passed over. Once one is chosen, a failure to open or read it gives
// nothing.
std::optional<std::string> read_file_id_diz(const fs::path& path) {
  ZipPtr z = open_zip(path);
  if (!z) return std::nullopt;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n && uint64_t(i) < kZipMaxEntries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    if (!(st.valid & ZIP_STAT_NAME) || !st.name || !ascii_iequals(st.name, "FILE_ID.DIZ")) continue;
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > 8191) continue;
    ZipFilePtr f(zip_fopen_index(z.get(), zip_uint64_t(i), 0));
    if (!f) return std::nullopt;
    std::string bytes;
    char buf[8192];
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      bytes.append(buf, size_t(got));
      // The stated size was checked above, but the data may unpack to more, so the real length is
      // held to the same limit.
      if (bytes.size() > 8191) return std::nullopt;
    }
    std::string text = cp437_to_utf8(bytes);
    std::string joined;
    size_t start = 0;
    bool first = true;
    // The "<=" lets an empty text, or one ending in a line feed, yield a last empty line; the loop
    // then leaves by the break.
    while (start <= text.size()) {
      size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      std::erase(line, '\r');
      // The trimmed view points into the line, so its offset plus its length marks the end of the
      // text with the indent kept: "  Hi  " has offset 2 and length 2, and the first 4 characters
      // stay.
      std::string_view t = trim_unicode_space(line);
      // Only the trailing white space goes here.
      std::string_view kept = std::string_view(line).substr(0, t.empty() ? 0 : size_t(t.data() - line.data()) + t.size());
      if (!first) joined += '\n';
      joined.append(kept);
      first = false;
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    // This trims the text as a whole, so blank lines at both ends go, and the first line's indent
    // with them.
    return std::string(trim_unicode_space(joined));
  }
  return std::nullopt;
}

// ---- Checks -----------------------------------------------------------------------

bool run_check_command(std::string_view command, const fs::path& path) {
  std::optional<std::vector<std::string>> words = split_command_words(command);
  if (!words || words->empty()) {
    spdlog::warn("upload check '{}' could not run: {}", command,
                 words ? "the command line is empty" : "a quote is not closed");
    return false;
  }
  // The path is filled in after the command is split, so a path with spaces or quotes can't break
  // into several arguments.
  const std::vector<std::string> argv = fill_command_words(std::move(*words), "%f", path.native());
  ProgramEnd end = run_program(argv);
  if (!end.started) {
    spdlog::warn("upload check '{}' could not run: {}", command, end.error.message());
    return false;
  }
  return end.exit_code == 0;
}

std::optional<std::string> upload_command_shell_syntax(std::string_view command) {
  std::optional<std::vector<std::string>> words = split_command_words(command);
  // An unclosed quote gives no finding here; run_check_command logs that case itself.
  if (!words) return std::nullopt;
  for (const std::string& w : *words) {
    const std::string_view v = w;
    // Examples of what is caught: a lone "&&" or "scan;" here, "2>/dev/null" as a redirection, and
    // "a|b" by the search inside the word.
    const bool op = v == "|" || v == "||" || v == "&&" || v == ";" || v == "&" || v.ends_with(";");
    const bool redirect = v.starts_with(">") || v.starts_with("<") || v.starts_with("2>") || v.starts_with("&>");
    const bool inside = v.find('|') != v.npos || v.find("&&") != v.npos || v.find("$(") != v.npos ||
                        v.find('`') != v.npos;
    if (op || redirect || inside) return w;
  }
  return std::nullopt;
}

// The checks run from cheap to costly: the name, the duplicates, the archive test, then the
// sysop's commands. The first refusal ends it, so the scanner does not run on a file already
// turned down.
std::optional<std::string> check_upload(const Config& c, const Db& db, const fs::path& path,
                                        std::string_view name) {
  if (auto why = reserved_name(name)) return why;
  if (can_list_contains(c, "file", name)) return "that file name isn't allowed here";

  const int64_t size = file_size_or_zero(path);
  const Uploads& up = c.main.uploads;
  if (up.reject_duplicates) {
    std::vector<DupeFile> rows;
    try {
      rows = find_dupe_files(db, name, size);
    } catch (const std::exception& e) {
      // The upload is not held up by it; the sysop learns the check was not made.
      spdlog::warn("uploads: the duplicate check of {} could not be made: {}", name, e.what());
      rows.clear();
    }
    for (const DupeFile& row : rows) {
      // The same name in any area refuses the upload, whatever the contents. Under another name,
      // only equal size and equal bytes do.
      if (ascii_iequals(row.name, name)) return fmt::format("there is already a {} in {}", row.name, row.area);
      if (row.size != size) continue;
      const FileArea* area = nullptr;
      for (const FileArea& a : c.file_areas)
        if (ascii_iequals(a.code, row.area)) {
          area = &a;
          break;
        }
      // A row whose area is no longer in the configuration has no folder to compare with, so it is
      // passed over. A listed file that can't be read counts as different in same_bytes and
      // refuses nothing either.
      if (!area) continue;
      if (same_bytes(path, file_area_folder(c, *area) / row.name))
        return fmt::format("it is the same file as {} in {}", row.name, row.area);
    }
  }

  const std::string ext = extension_of(name);
  if (up.test_archives) {
    if (ext == "zip") {
      const ZipTest test = zip_archive_test(path);
      if (test == ZipTest::Damaged) return "the zip file is damaged";
      if (test == ZipTest::TooLarge) return "the zip file is too large to check";
    }
    // Not an alternative to the built-in test: a zip file that passed it also goes through a
    // command set for "zip".
    if (auto cmd = up.test_commands.find(ext); cmd != up.test_commands.end())
      if (!run_check_command(cmd->second, path)) return fmt::format("the {} archive failed its test", ext);
  }
  // A scanner that could not be started counts as a refusal too, since run_check_command returns
  // false for it.
  if (!up.scan_command.empty() && !run_check_command(up.scan_command, path))
    return "the virus scanner refused it";
  return std::nullopt;
}

void discard_upload(const Config& c, const fs::path& path, std::string_view name) {
  const std::string& q = c.main.uploads.quarantine;
  if (!q.empty()) {
    const fs::path folder = resolve_bbs_path(c, q);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The time in seconds is the stem, so files refused in the same second under the same name get
    // "-2-", "-3-" and so on.
    move_into_folder(path, folder, std::to_string(now_unix()), name);
  }
  std::error_code ec;
  fs::remove(path, ec);  // after a move there is nothing left here
}

}  // namespace kestrove
