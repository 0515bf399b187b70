// File areas: folders, listings kept in step with the folders, what a user
// may see, lookup by name, patterns, credits and the ratio.
#include <dirent.h>
#include <spdlog/spdlog.h>
#include "base/error.hpp"
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <cmath>
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/saturate.hpp"
#include "rules/files/fileareas.hpp"
#include "db/filerows.hpp"
#include "db/files.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "xfer/files.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// The description lists, in the order they are read (a later one wins).
constexpr std::array<const char*, 4> kDescriptionLists = {"FILES.BBS", "files.bbs",
                                                          "DESCRIPT.ION", "descript.ion"};

// Position of the first Unicode white-space character at or after `from`,
// and its length in bytes.
std::optional<std::pair<size_t, size_t>> find_space(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size();) {
    size_t at = i;
    char32_t c = utf8_next(s, i);
    if (is_unicode_space(c)) return std::pair{at, i - at};
  }
  return std::nullopt;
}

void read_description_list(const fs::path& file, std::unordered_map<std::string, std::string>& map) {
  std::optional<std::string> bytes = read_whole_file(file);
  if (!bytes) return;  // an unreadable list is passed over
  const std::string text = cp437_to_utf8(*bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space goes; leading white space stays, so such a line
    // gives the empty key and describes nothing.
    std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) {
      size_t lead = size_t(trimmed.data() - line.data());
      line = line.substr(0, lead + trimmed.size());
      if (auto sp = find_space(line)) {
        std::string key = lower_ascii(line.substr(0, sp->first));
        std::string desc(trim_unicode_space(line.substr(sp->first)));
        map[std::move(key)] = std::move(desc);
      }
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
}

// Found files are recorded, and gone ones removed, in transactions of this
// many rows, so that a folder of thousands of new files is recorded in
// seconds, not minutes, while the lock is given up between batches.
constexpr size_t kWriteBatch = 256;

bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // A drive prefix ("C:x").
  const char d = name[0];
  if (name.size() >= 2 && name[1] == ':' && ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')))
    return false;
  return true;
}

}  // namespace

fs::path file_area_folder(const Config& c, const FileArea& area) {
  if (is_absolute_setting_path(area.path)) return resolve_bbs_path(c, area.path);
  return resolve_path_under(files_dir(c), area.path);
}

std::vector<FileRec> load_area_listing(const Config& c, const Db& db, const FileArea& area) {
  const fs::path folder = file_area_folder(c, area);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message()).with("creating " + folder.string());

  const std::vector<FileRec> old_rows = files_in_area(db, area.code);
  // The first old row of each name, ASCII case ignored.
  std::unordered_map<std::string, size_t> old_by_name;
  old_by_name.reserve(old_rows.size());
  for (size_t i = 0; i < old_rows.size(); ++i) old_by_name.emplace(lower_ascii(old_rows[i].name), i);

  // The description lists matter only for files new to the table or
  // changed in size, so they are read when the first such file comes.
  std::optional<std::unordered_map<std::string, std::string>> descriptions;
  auto description_of = [&](const std::string& lowered) -> const std::string* {
    if (!descriptions) {
      descriptions.emplace();
      for (const char* list : kDescriptionLists) read_description_list(folder / list, *descriptions);
    }
    auto d = descriptions->find(lowered);
    return d == descriptions->end() ? nullptr : &d->second;
  };

  std::unordered_set<std::string> present;
  present.reserve(old_rows.size() + 16);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw Error(std::error_code(errno, std::generic_category()).message()).with("reading " + folder.string());
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const std::string sysop = c.main.bbs.sysop;
  bool changed = false;
  std::vector<FileRec> pending;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      // A folder that fails part-way is not taken as the whole folder:
      // rows of files not seen would be deleted.
      if (errno != 0)
        throw Error(std::error_code(errno, std::generic_category()).message()).with("reading " + folder.string());
      break;
    }
    if (e->d_name[0] == '.') continue;  // ".", ".." and hidden files
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // folders, links and the rest
    std::string name = xfer::utf8_lossy(std::string_view(e->d_name));
    std::string lowered = lower_ascii(name);
    if (lowered == "files.bbs" || lowered == "descript.ion") continue;

    const int64_t size = int64_t(st.st_size);
    auto old = old_by_name.find(lowered);
    const bool same = old != old_by_name.end() && old_rows[old->second].size == size;
    present.insert(std::move(lowered));
    if (same) continue;

    const std::string key = lower_ascii(name);
    FileRec f;
    f.area = area.code;
    f.name = name;
    f.size = size;
    if (const std::string* d = description_of(key)) {
      f.description = *d;
    } else if (key.ends_with(".zip")) {
      f.description = read_file_id_diz(folder / name).value_or("");
    }
    f.uploader = sysop;
    f.date = st.st_mtime < 0 ? now_unix() : int64_t(st.st_mtime);
    pending.push_back(std::move(f));
    if (pending.size() >= kWriteBatch) {
      record_found_files(db, pending);
      pending.clear();
    }
    changed = true;
  }
  record_found_files(db, pending);

  std::vector<std::string> gone;
  for (const FileRec& row : old_rows)
    if (!present.count(lower_ascii(row.name))) gone.push_back(row.name);
  for (size_t i = 0; i < gone.size(); i += kWriteBatch) {
    const std::vector<std::string> part(gone.begin() + std::ptrdiff_t(i),
                                        gone.begin() + std::ptrdiff_t(std::min(gone.size(), i + kWriteBatch)));
    delete_file_rows(db, area.code, part);
    changed = true;
  }

  // Nothing written: the rows read at the start are the listing.
  if (!changed) return old_rows;
  return files_in_area(db, area.code);
}

bool file_visible_to(const FileRec& row, const User& user) {
  if (user.level >= kSysopLevel) return true;
  return !row.unvalidated || ascii_iequals(row.uploader, user.alias);
}

std::vector<FileRec> visible_area_files(const Config& c, const Db& db, const FileArea& area,
                                        const User& user) {
  std::vector<FileRec> rows = load_area_listing(c, db, area);
  if (user.level >= kSysopLevel) return rows;
  std::vector<FileRec> out;
  out.reserve(rows.size());
  for (FileRec& r : rows)
    if (file_visible_to(r, user)) out.push_back(std::move(r));
  return out;
}

std::optional<AreaFile> find_area_file(const Config& c, const Db& db, const FileArea& area,
                                       std::string_view name, const User& user) {
  std::vector<FileRec> rows;
  try {
    rows = visible_area_files(c, db, area, user);
  } catch (const std::exception& e) {
    spdlog::warn("files: the list of area {} could not be read: {}", area.code, to_error(e).joined());
    return std::nullopt;  // every failure is "no such file" to the callers
  }
  const FileRec* hit = nullptr;
  for (const FileRec& r : rows)
    if (ascii_iequals(r.name, name)) {
      hit = &r;
      break;
    }
  if (!hit || !plain_component(hit->name)) return std::nullopt;

  const fs::path folder = file_area_folder(c, area);
  const fs::path joined = folder / hit->name;
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  if (real_file.parent_path() != real_folder) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(real_file, ec)) || ec) return std::nullopt;
  return AreaFile{*hit, joined};
}

// Forward, remembering the last star and where it was tried; on a mismatch
// that star takes one unit more. At most pattern × name steps.
template <class Str>
static bool wildcard_impl(Str pattern, Str name) {
  size_t p = 0, n = 0;
  size_t star = Str::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != Str::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return wildcard_impl(pattern, name);
}

bool wildcard_match_chars(std::u32string_view pattern, std::u32string_view name) {
  return wildcard_impl(pattern, name);
}

static std::u32string chars_of(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) out.push_back(utf8_next(utf8, i));
  return out;
}

std::u32string wildcard_pattern(std::string_view typed) { return chars_of(lower_ascii(typed)); }

bool file_name_matches(const std::u32string& pattern, const FileRec& row) {
  return wildcard_match_chars(pattern, chars_of(lower_ascii(row.name)));
}

bool file_search_matches(const FileSearch& search, const FileRec& row) {
  const std::string name = lower_ascii(row.name);
  if (search.by_name) return wildcard_match(search.pattern, name);
  if (name.find(search.text) != std::string::npos) return true;
  return lower_ascii(row.description).find(search.text) != std::string::npos;
}

bool file_is_newer(int64_t since, const FileRec& row) { return row.date > since; }

bool may_download_area(const AccessCtx& ctx, const FileArea& area) {
  const uint8_t level = ctx.user ? ctx.user->level : 0;
  return level >= area.download_level && access_allows(area.download_access, ctx);
}


// ---- Numbers and files ----------------------------------------------------------

int64_t real_to_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(std::trunc(v));
}

int64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  if (ec) return 0;
  return n > uintmax_t(INT64_MAX) ? INT64_MAX : int64_t(n);
}

// ---- Credits and the ratio --------------------------------------------------

int64_t download_credit_cost(const Config& c, const User& user, std::string_view area_code,
                             int64_t size) {
  const Credits& cr = c.main.credits;
  if (!cr.enabled) return 0;
  if (user.level >= kSysopLevel) return 0;
  if (user_has_exemption(user, U'D')) return 0;
  for (const FileArea& a : c.file_areas)
    if (a.free && ascii_iequals(a.code, area_code)) return 0;
  return real_to_int64(double(size) * cr.per_download_byte);
}

std::optional<std::string> downloads_switched_off(const User& user) {
  if (user_is_restricted(user, U'D')) return std::string("Downloads are switched off for your account.");
  return std::nullopt;
}

std::optional<std::string> download_refusal(const Config& c, const User& user, int64_t size,
                                            int64_t cost) {
  if (auto off = downloads_switched_off(user)) return off;
  if (cost > user.credits)
    return fmt::format("That needs {} credits and you have {}. Uploading and posting earn credits.",
                       cost, user.credits);
  const Credits& cr = c.main.credits;
  if (cr.min_ratio_percent == 0) return std::nullopt;
  if (user.level >= kSysopLevel) return std::nullopt;
  if (user_has_exemption(user, U'D')) return std::nullopt;
  const int64_t total = sat_add(size, user.download_bytes);
  if (total <= cr.ratio_free_bytes) return std::nullopt;
  // Wide products: the totals come from outside and must not wrap.
  const __int128 have = __int128(user.upload_bytes) * 100;
  const __int128 want = __int128(total) * cr.min_ratio_percent;
  if (have >= want) return std::nullopt;
  __int128 need = want / 100 - user.upload_bytes;
  if (need < 0) need = 0;
  if (need > INT64_MAX) need = INT64_MAX;
  return fmt::format("Your upload/download ratio would drop below {}%. Upload about {} more first.",
                     cr.min_ratio_percent, format_byte_size(int64_t(need)));
}

int64_t upload_credit(const Config& c, int64_t size) {
  const Credits& cr = c.main.credits;
  if (!cr.enabled) return 0;
  return real_to_int64(double(size) * cr.per_upload_byte);
}

}  // namespace kestrove
