// The sysop's operations on file areas (see fileman_ops.hpp).
#include "rules/files/fileman_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "db/fileman.hpp"
#include "db/files.hpp"
#include "rules/files/fileareas.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// Both forms keep only the system's message text, so an Error built here names neither the path
// nor the step that failed.
Error io_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }
Error io_error(const std::error_code& ec) { return Error(ec.message()); }

// stat() following links: the details, or none.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Links are followed, so a link to a regular file counts, while a folder, a device or a dangling
// link does not.
bool is_regular(const fs::path& p) {
  auto st = stat_of(p);
  return st && S_ISREG(st->st_mode);
}

// Anything at all under the name (a dangling link counts).
bool something_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// read_list finds the list with this test and list_dir_sorted leaves it out with the same one, so
// a description list doesn't turn up as a new file of the area.
bool is_description_list_name(std::string_view name) {
  return ascii_iequals(name, "files.bbs") || ascii_iequals(name, "descript.ion");
}

// Reads the folder's entries in listing order; false when it cannot be opened.
template <class F>
bool for_each_entry(const fs::path& folder, F&& fn) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  // The handle is closed on every way out from here, also when `fn` throws.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The callback gets the open folder's descriptor, so it can stat the entry without building a
    // path, and returns false to end the walk. The name lies in readdir's own buffer, which the
    // next call may overwrite, so a callback that keeps it must copy it.
    if (!fn(::dirfd(dir), name)) break;
  }
  return true;
}

// The description list of the folder, telling a missing list from one too
// large to take.
DescriptionList read_list(const fs::path& folder, std::string& text) {
  // The walk stops at the first match, so in a folder holding both kinds of list the directory
  // order decides which one is read.
  std::optional<std::string> found;
  for_each_entry(folder, [&](int, std::string_view name) {
    if (!is_description_list_name(name)) return true;
    found = std::string(name);
    return false;
  });
  if (!found) return DescriptionList::None;
  std::string bytes;
  const int err = read_file_into(folder / *found, bytes, kDescriptionListLimit);
  if (err == EFBIG) return DescriptionList::TooLarge;
  if (err != 0) return DescriptionList::None;
  // The text is decoded into a second string because a CP437 byte above 127 takes more than one
  // byte in UTF-8. `text` is assigned only on the way to Found; with the other two results the
  // caller's string stays as it was.
  std::string decoded;
  decoded.reserve(bytes.size());
  cp437_push_utf8(bytes, decoded);
  std::erase(decoded, '\r');
  text = std::move(decoded);
  return DescriptionList::Found;
}

std::string_view trim_left_space(std::string_view s) {
  size_t i = 0;
  // `next` runs one character ahead and `i` follows only when that character was a blank, so the
  // cut falls before the first character that isn't one, also with blanks of several bytes.
  while (i < s.size()) {
    size_t next = i;
    if (!is_unicode_space(utf8_next(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// Trailing Ctrl-Z, carriage returns and white space, in any mix.
std::string_view trim_line_end(std::string_view s) {
  // One pass can bare more to cut, so it repeats until the length stands still. "abc ^Z ^Z" (with
  // real Ctrl-Z characters) loses the last Ctrl-Z and the blank before it, then the next pair, and
  // a last pass finds nothing to do.
  for (;;) {
    const size_t before = s.size();
    while (!s.empty() && (s.back() == '\x1a' || s.back() == '\r')) s.remove_suffix(1);
    const std::string_view t = trim_unicode_space(s);
    // trim_unicode_space cuts at both ends, but parse_files_bbs needs the leading blanks to know a
    // continuation line. So only the end of `t` is used: in "  foo  " it starts at 2 and is 3
    // long, and the first 5 bytes stay.
    s = t.empty() ? s.substr(0, 0) : s.substr(0, size_t(t.data() - s.data()) + t.size());
    if (s.size() == before) return s;
  }
}

// The first white-space character at or after `from`: its position and
// length, or none.
std::optional<std::pair<size_t, size_t>> find_blank_run(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size();) {
    const size_t at = i;
    // utf8_next moves `i` past the character, so the difference is the length in bytes of this one
    // blank, not of a whole run.
    if (is_unicode_space(utf8_next(s, i))) return std::pair{at, i - at};
  }
  return std::nullopt;
}

// An empty text passes, so strip_entry_fields tests its words for emptiness or length as well.
bool all_of_chars(std::string_view s, std::string_view allowed_extra) {
  for (char ch : s)
    if (!(ch >= '0' && ch <= '9') && allowed_extra.find(ch) == std::string_view::npos) return false;
  return true;
}

// The leading download counter and size-and-date words of an entry's text.
std::string_view strip_entry_fields(std::string_view rest) {
  // A counter is a bracket holding nothing but digits and blanks: "[ 12] Chess" becomes "Chess",
  // while "[v2] Chess" keeps its bracket as part of the description.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close != std::string_view::npos &&
        rest.substr(1, close - 1).find_first_not_of(" 0123456789") == std::string_view::npos)
      rest = trim_left_space(rest.substr(close + 1));
  }
  auto word_end = [&](std::string_view s) {
    auto sp = find_blank_run(s);
    return sp ? sp->first : s.size();
  };
  // The first two words are only looked at here; `rest` is cut later, and only when both fit, so a
  // description that happens to start with a number stays whole.
  const size_t e1 = word_end(rest);
  const std::string_view w1 = rest.substr(0, e1);
  const std::string_view after1 = trim_left_space(rest.substr(e1));
  const size_t e2 = word_end(after1);
  const std::string_view w2 = after1.substr(0, e2);
  // The first word must be digits and commas, the second at least 8 characters of digits with
  // exactly two separators. "12,345 01-02-95 A game" gives "A game"; "2 player game" stays, since
  // "player" is no date.
  if (!w1.empty() && all_of_chars(w1, ",") && w2.size() >= 8 && all_of_chars(w2, "-./") &&
      std::count_if(w2.begin(), w2.end(), [](char ch) { return ch < '0' || ch > '9'; }) == 2)
    rest = trim_left_space(after1.substr(e2));
  return rest;
}

std::string lowered(std::string_view s) { return ascii_lower(s); }

// Moves a file without replacing anything at the destination: a rename, or
// across file systems a copy (through a part file) and then the source
// deleted; a failed deletion is an error (the copy then exists as well).
// Taken when the destination name is in use.
MoveResult move_file(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the check and the rename one step in the kernel. A look beforehand
  // followed by a plain rename could overwrite a file that appeared in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {MoveOutcome::Moved, {}};
  const int err = errno;
  if (err == EEXIST) return {MoveOutcome::Taken, {}};
  // These four codes mean that the rename may not be possible in this form (another file system,
  // or no support for the flag), so the copy is tried instead. Other errors end the move with the
  // source untouched.
  if (err != EXDEV && err != EINVAL && err != ENOSYS && err != EPERM)
    return {MoveOutcome::Failed, std::error_code(err, std::generic_category())};
  MoveResult copied = copy_without_replacing(from, to);
  // The source is deleted only after the copy has reported Moved; a copy that failed or found the
  // name taken leaves it where it was.
  if (copied.outcome != MoveOutcome::Moved) return copied;
  if (::unlink(from.c_str()) != 0) return {MoveOutcome::Failed, std::error_code(errno, std::generic_category())};
  return copied;
}

// The move's put-back: failures are ignored.
void put_back(const fs::path& moved, const fs::path& original) {
  // This move doesn't replace anything either: if the original name has been taken again
  // meanwhile, that file stays and the moved one remains at its new place.
  const MoveResult r = move_file(moved, original);
  (void)r;
}

// The path is built from `name` as it stands, so callers pass the spelling found on disk and not
// the one a user or a list gave. Both callers have looked for an existing record themselves before
// they come here.
FileRec add_checked(const Config& c, const Db& db, const FileArea& area, std::string_view name,
                    std::string_view description, std::string_view uploader, bool already_listed) {
  if (already_listed) throw Error(fmt::format("{} is already listed in {}", name, area.code));
  const fs::path path = file_area_folder(c, area) / std::string(name);
  struct stat st;
  // Size and time come from this stat, which also stops a vanished file from getting a record.
  if (::stat(path.c_str(), &st) != 0) throw io_error(errno);
  FileRec f;
  f.area = area.code;
  f.name = std::string(name);
  f.size = int64_t(st.st_size);
  std::string desc(trim_unicode_space(description));
  std::erase(desc, '\r');
  f.description = std::move(desc);
  f.uploader = std::string(uploader);
  // A modification time before 1970 is negative and is replaced by the current time.
  f.date = st.st_mtime < 0 ? now_unix() : int64_t(st.st_mtime);
  f.id = insert_file(db, f);
  return f;
}

bool has_name(const std::vector<FileRec>& rows, std::string_view name) {
  return std::any_of(rows.begin(), rows.end(), [&](const FileRec& r) { return ascii_iequals(r.name, name); });
}

}  // namespace

// ---- Names, folders and description lists ----------------------------------------

bool is_plain_file_name(std::string_view name) {
  // Callers join the name to an area folder, so it must not be able to lead out of it: a separator
  // or ".." would do that, and a zero byte would cut the path short in the system calls.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  const char d = name[0];
  // Only a letter before the colon makes a drive prefix: "C:GAME.ZIP" is refused, "1:GAME.ZIP" is
  // not.
  if (name.size() >= 2 && name[1] == ':' && ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  return true;
}

std::optional<FileArea> find_file_area(const Config& c, std::string_view code) {
  // The match is returned as a copy, so the caller's area doesn't depend on the settings staying
  // alive.
  for (const FileArea& a : c.file_areas)
    if (ascii_iequals(a.code, code)) return a;
  return std::nullopt;
}

std::vector<std::string> list_dir_sorted(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for_each_entry(folder, [&](int dirfd, std::string_view raw) {
    if (raw.starts_with('.')) return true;
    struct stat st;
    // fstatat needs a zero-terminated name, which a string_view doesn't promise. The raw bytes are
    // used for it because lossy_utf8 may change a name, and the changed one need not exist on
    // disk.
    const std::string name_z(raw);
    if (::fstatat(dirfd, name_z.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return true;
    std::string name = lossy_utf8(raw);
    if (is_description_list_name(name)) return true;
    std::string key = lowered(name);
    // The lower-cased key is kept beside the name so that sorting doesn't work it out again at
    // each comparison. Names differing only in case have equal keys and keep the directory's
    // order.
    keyed.emplace_back(std::move(key), std::move(name));
    return true;
  });
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

std::optional<std::string> read_description_list(const fs::path& folder) {
  std::string text;
  if (read_list(folder, text) != DescriptionList::Found) return std::nullopt;
  return text;
}

DescriptionList read_description_list_into(const fs::path& folder, std::string& text) {
  return read_list(folder, text);
}

Error err_files_bbs_too_large(const fs::path& folder) {
  // The shift by 20 turns the limit from bytes into MiB, so the number in the message follows the
  // constant.
  return Error(fmt::format("the FILES.BBS in {} is larger than {} MiB", folder.string(), kDescriptionListLimit >> 20));
}

// Works line by line, with the last entry of `out` as the only state: a line opens an entry or
// adds to the latest one. "GAME.ZIP [3] 12345 01-02-95 Chess" followed by " | for two" gives
// GAME.ZIP with "Chess", a line feed and "for two".
std::vector<FilesBbsEntry> parse_files_bbs(std::string_view text) {
  std::vector<FilesBbsEntry> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    const size_t stop = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = trim_line_end(text.substr(start, stop - start));
    // `start` moves on before the line is judged, so the `continue`s below cannot loop on the same
    // line. A last line without a line feed ends at the end of the text.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.empty()) continue;
    const char first = line.front();
    // The test looks at the untrimmed start of the line, which is why trim_line_end must leave
    // leading blanks alone.
    if (first == ' ' || first == '\t' || first == '|' || first == '+') {
      if (out.empty()) continue;
      std::string_view more = trim_left_space(line);
      // Only one marker is taken off, so in "|| text" the second bar belongs to the description.
      if (!more.empty() && (more.front() == '|' || more.front() == '+')) more.remove_prefix(1);
      more = trim_unicode_space(more);
      if (more.empty()) continue;
      std::string& d = out.back().description;
      // An entry that had no description on its own line starts with the continuation's text,
      // without an empty line before it.
      if (!d.empty()) d += '\n';
      d += more;
      continue;
    }
    if (first == '-' || first == '=' || first == '*' || first == ';') continue;
    const auto sp = find_blank_run(line);
    const std::string_view name = line.substr(0, sp ? sp->first : line.size());
    if (!is_plain_file_name(name)) continue;
    std::string_view rest = sp ? trim_unicode_space(line.substr(sp->first)) : std::string_view();
    rest = strip_entry_fields(rest);
    out.push_back({std::string(name), std::string(rest)});
  }
  return out;
}

// ---- Folder and records ------------------------------------------------------------

FolderScan scan_area_folder(const Config& c, const Db& db, const FileArea& area) {
  const std::vector<FileRec> records = files_in_area(db, area.code);
  return scan_folder_against(file_area_folder(c, area), records);
}

FolderScan scan_folder_against(const fs::path& folder, const std::vector<FileRec>& records) {
  const std::vector<std::string> names = list_dir_sorted(folder);
  std::unordered_set<std::string> listed, present;
  listed.reserve(records.size());
  present.reserve(names.size());
  // Both sides go into sets under lower-cased names, so each lookup takes constant time on
  // average. The result is built from the original lists and keeps their order and spelling.
  for (const FileRec& r : records) listed.insert(lowered(r.name));
  for (const std::string& n : names) present.insert(lowered(n));
  FolderScan scan;
  for (const std::string& n : names)
    if (!listed.count(lowered(n))) scan.new_files.push_back(n);
  for (const FileRec& r : records)
    if (!present.count(lowered(r.name))) scan.orphans.push_back(r);
  return scan;
}

std::vector<std::string> describe_new_files(const Config& c, const FileArea& area,
                                            const std::vector<std::string>& names) {
  const fs::path folder = file_area_folder(c, area);
  std::unordered_map<std::string, std::string> listed;  // first entry with a description
  std::string text;
  // A missing, unreadable or too large list is no error here; the files then fall through to the
  // other sources.
  if (read_list(folder, text) == DescriptionList::Found) {
    std::unordered_set<std::string> seen;
    for (FilesBbsEntry& e : parse_files_bbs(text)) {
      std::string key = lowered(e.name);
      // The first entry of a name decides, with or without a description.
      if (!seen.insert(key).second) continue;
      if (!e.description.empty()) listed.emplace(std::move(key), std::move(e.description));
    }
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (auto it = listed.find(lowered(name)); it != listed.end()) {
      // Copied, not moved, because `names` may hold the same file more than once.
      out.push_back(it->second);
    } else if (ascii_iends_with(name, ".zip") && is_plain_file_name(name)) {
      // Only this branch opens a file by the given name, so the plain-name check stands here and
      // not before the list lookup. An archive that yields no text gives an empty description.
      out.push_back(read_file_id_diz(folder / name).value_or(""));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

std::string describe_new_file(const Config& c, const FileArea& area, std::string_view name) {
  const std::vector<std::string> one{std::string(name)};
  // front() is valid because describe_new_files gives exactly one text per name, in the order of
  // the names.
  return describe_new_files(c, area, one).front();
}

// ---- Record operations -------------------------------------------------------------

fs::path removed_files_folder(const Config& c) {
  const std::string& q = c.main.uploads.quarantine;
  if (!q.empty()) return resolve_bbs_path(c, q);
  return data_dir(c) / "removed";
}

// The file goes first and the record last: every error on the way throws before delete_file, so a
// file that couldn't be moved stays listed. With an unknown area, a name that isn't plain or no
// regular file, only the record is deleted.
std::optional<fs::path> file_remove(const Config& c, const Db& db, const FileRec& rec) {
  std::optional<fs::path> kept;
  const std::optional<FileArea> area = find_file_area(c, rec.area);
  if (area && is_plain_file_name(rec.name)) {
    // The row's name may differ in case from the file's, as everywhere a
    // file of an area is looked up.
    const std::optional<fs::path> found = find_file_nocase(file_area_folder(c, *area), rec.name);
    const fs::path file = found.value_or(file_area_folder(c, *area) / rec.name);
    if (is_regular(file)) {
      const fs::path folder = removed_files_folder(c);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw io_error(ec);
      const int64_t now = now_unix();
      // The counter enters the name from the second try: "1000-removed-GAME.ZIP", then
      // "1000-removed-1-GAME.ZIP". The time is read once, so the tries differ only in the counter.
      for (uint64_t n = 0;; ++n) {
        const fs::path candidate =
            folder / (n == 0 ? fmt::format("{}-removed-{}", now, rec.name) : fmt::format("{}-removed-{}-{}", now, n, rec.name));
        if (something_at(candidate)) continue;
        const MoveResult r = move_file(file, candidate);
        if (r.outcome == MoveOutcome::Taken) continue;  // taken since the look
        if (r.outcome == MoveOutcome::Failed) throw io_error(r.error);
        kept = candidate;
        break;
      }
    }
  }
  delete_file(db, rec.area, rec.name);
  return kept;
}

FileRec file_add_from_disk(const Config& c, const Db& db, const FileArea& area, std::string_view name,
                           std::string_view description, std::string_view uploader) {
  if (!is_plain_file_name(name)) throw Error(fmt::format("{} isn't a plain file name", name));
  // The sysop's name for the file may differ in case from the folder's, as
  // everywhere a sysop names a file; the row takes the name on disk.
  const std::optional<fs::path> on_disk = find_file_nocase(file_area_folder(c, area), name);
  if (!on_disk) throw Error(fmt::format("{} isn't in the area's folder", name));
  // The listing is searched ignoring case, so a record spelled differently from the file on disk
  // still counts as a duplicate.
  if (has_name(files_in_area(db, area.code), name))
    throw Error(fmt::format("{} is already listed in {}", name, area.code));
  return add_checked(c, db, area, on_disk->filename().string(), description, uploader, false);
}

Error err_no_file_area(std::string_view code) { return Error(fmt::format("there is no file area {}", code)); }

Error err_no_files_bbs(const fs::path& folder) {
  return Error(fmt::format("there is no FILES.BBS in {}", folder.string()));
}

// Nothing on disk changes until the checks have passed; the target folder is made last, so a
// refused request leaves no empty folder behind.
CopyMovePaths copy_or_move_prepare(const Config& c, const Db& db, const FileRec& rec, const FileArea& target) {
  if (!is_plain_file_name(rec.name)) throw Error(fmt::format("{} isn't a plain file name", rec.name));
  const std::optional<FileArea> source_area = find_file_area(c, rec.area);
  if (!source_area) throw err_no_file_area(rec.area);
  if (ascii_iequals(source_area->code, target.code))
    throw Error(fmt::format("{} is already in {}", rec.name, target.code));
  CopyMovePaths p;
  // The file as it is named on disk, which may differ in case from the row.
  const fs::path source_folder = file_area_folder(c, *source_area);
  p.source = find_file_nocase(source_folder, rec.name).value_or(source_folder / rec.name);
  if (!is_regular(p.source))
    throw Error(fmt::format("{} is missing from the folder of {}", rec.name, source_area->code));
  const fs::path target_folder = file_area_folder(c, target);
  // The destination takes the name found on disk, so the file keeps its letter case even where the
  // record spells it differently.
  p.destination = target_folder / p.source.filename();
  // Three ways for a name to be in use: something under exactly this name (a dangling link too), a
  // file in another letter case, or a record whose file may be missing.
  if (something_at(p.destination) || find_file_nocase(target_folder, rec.name) ||
      has_name(files_in_area(db, target.code), rec.name))
    throw Error(fmt::format("there is already a {} in {}", rec.name, target.code));
  std::error_code ec;
  fs::create_directories(target_folder, ec);
  if (ec) throw io_error(ec);
  return p;
}

FileRec file_copy_to_area(const Config& c, const Db& db, const FileRec& rec, const FileArea& target) {
  const CopyMovePaths p = copy_or_move_prepare(c, db, rec, target);
  const MoveResult r = copy_without_replacing(p.source, p.destination);
  // The prepare step has already looked, but the name can be taken between that look and the copy.
  if (r.outcome == MoveOutcome::Taken) throw Error(fmt::format("there is already a {} in {}", rec.name, target.code));
  if (r.outcome == MoveOutcome::Failed) throw io_error(r.error);
  // The new record keeps the description, uploader and date of the old one; the id is cleared so
  // that the row doesn't carry the source's, and the insert then supplies its own.
  FileRec copy = rec;
  copy.area = target.code;
  copy.id = 0;
  copy.downloads = 0;
  copy.id = insert_file(db, copy);
  return copy;
}

FileRec file_move_to_area(const Config& c, const Db& db, const FileRec& rec, const FileArea& target) {
  const CopyMovePaths p = copy_or_move_prepare(c, db, rec, target);
  const MoveResult r = move_file(p.source, p.destination);
  if (r.outcome == MoveOutcome::Taken) throw Error(fmt::format("there is already a {} in {}", rec.name, target.code));
  if (r.outcome == MoveOutcome::Failed) throw io_error(r.error);
  bool moved = false;
  // The file has already moved at this point, so a database error must bring it back before it is
  // passed on; otherwise the record would point to an area without the file.
  try {
    moved = set_file_area(db, rec.id, target.code);
  } catch (const Error&) {
    put_back(p.destination, p.source);
    throw;
  }
  if (!moved) {
    // The record went meanwhile (removed elsewhere): the file goes back
    // where a scan of its area finds it, not into an area that lists nothing.
    put_back(p.destination, p.source);
    throw Error(fmt::format("the record of {} is gone", rec.name));
  }
  FileRec out = rec;
  out.area = target.code;
  return out;
}

// ---- Import ------------------------------------------------------------------------

bool same_folder(const fs::path& a, const fs::path& b) {
  // Canonical paths have links and ".." resolved, so two different spellings of one folder compare
  // equal.
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

ImportReport import_files_bbs(const Config& c, const Db& db, const FileArea& area, const fs::path& folder,
                              std::string_view uploader) {
  std::string text;
  const DescriptionList read = read_list(folder, text);
  if (read == DescriptionList::TooLarge) throw err_files_bbs_too_large(folder);
  if (read == DescriptionList::None) throw err_no_files_bbs(folder);
  const fs::path target = file_area_folder(c, area);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw io_error(ec);
  // Compared only after the target folder has been made, since a path that doesn't exist cannot be
  // resolved and would count as different.
  const bool same = same_folder(folder, target);

  std::unordered_map<std::string, std::string> present;  // lowered -> on-disk name
  // std::move is only a cast here: the name is taken inside emplace, after lowered() has read it.
  // emplace keeps the first of equal keys, so of two files differing only in case the first in
  // sorted order is used.
  for (std::string& n : list_dir_sorted(folder)) present.emplace(lowered(n), std::move(n));
  const std::vector<FilesBbsEntry> entries = parse_files_bbs(text);

  // The area's records, read once and kept in step with what this import
  // writes: one read per entry would make a big list quadratic.
  std::unordered_map<std::string, FileRec> records;
  for (FileRec& r : files_in_area(db, area.code)) {
    std::string key = lowered(r.name);
    records.emplace(std::move(key), std::move(r));
  }

  ImportReport report;
  for (const FilesBbsEntry& e : entries) {
    const std::string key = lowered(e.name);
    const auto on_disk = present.find(key);
    // A listed file that isn't in the folder is only reported; a record it may already have in the
    // area is left alone.
    if (on_disk == present.end()) {
      report.missing.push_back(e.name);
      continue;
    }
    const std::string& name = on_disk->second;
    if (!same) {
      const fs::path from = folder / name;
      const fs::path to = target / name;
      struct stat src;
      if (::stat(from.c_str(), &src) != 0) throw io_error(errno);
      // Starting as Taken lets a name already in use take the same path as a copy that finds it
      // taken: both lead to the comparison below.
      MoveResult r{MoveOutcome::Taken, {}};
      if (!something_at(to)) r = copy_without_replacing(from, to);
      if (r.outcome == MoveOutcome::Failed) throw io_error(r.error);
      if (r.outcome == MoveOutcome::Moved) {
        ++report.copied;
      } else {
        const auto there = stat_of(to);
        // Equal size is what counts as the same file; the contents aren't compared. A file of 1000
        // bytes against 1200 in the area is a conflict, and the entry then changes no record. With
        // equal sizes the import goes on to the record, so it can be run again after a break.
        if (!there || !S_ISREG(there->st_mode) || there->st_size != src.st_size) {
          report.conflicts.push_back(fmt::format("a different {} is already in {}", name, area.code));
          continue;
        }
      }
    }
    if (auto it = records.find(key); it != records.end()) {
      FileRec& rec = it->second;
      // An empty description in the list doesn't wipe the one on record, and an equal one isn't
      // written or counted.
      if (!e.description.empty() && e.description != rec.description) {
        FileRecChanges ch;
        ch.description = e.description;
        if (update_file_fields(db, rec.id, ch)) {
          // The map follows the database, so a second entry for the same file is compared with the
          // new text and not the one read at the start.
          rec.description = e.description;
          ++report.updated;
        }
      }
    } else {
      if (!is_regular(target / name)) throw Error(fmt::format("{} isn't in the area's folder", name));
      FileRec added = add_checked(c, db, area, name, e.description, uploader, false);
      // Once in the map, a repeated name in the list goes to the update branch instead of adding a
      // second record.
      records.emplace(key, std::move(added));
      ++report.added;
    }
  }
  return report;
}

std::string file_import_report(const ImportReport& r) {
  std::string out = fmt::format("{} added, {} descriptions updated, {} copied in.", r.added, r.updated, r.copied);
  if (!r.missing.empty()) out += fmt::format(" Not in the folder: {}.", fmt::join(r.missing, ", "));
  // Conflicts are whole phrases and are therefore joined with semicolons, the plain names above
  // with commas.
  if (!r.conflicts.empty()) out += fmt::format(" Skipped: {}.", fmt::join(r.conflicts, "; "));
  return out;
}

// ---- Rows and dates ----------------------------------------------------------------

std::string clip_chars(std::string_view text, size_t width) {
  // Width 0 has to leave here: `width - 1` would wrap around, and the mark alone would already be
  // one character too long.
  if (width == 0) return {};
  size_t count = 0, i = 0, cut = 0;
  while (i < text.size()) {
    // `cut` is the byte offset where the last allowed character begins, which gives way to the
    // mark if the text proves too long. With width 5, "abcdefg" is cut at 4 and gives "abcd»",
    // while "abcde" comes back whole.
    if (count == width - 1) cut = i;
    utf8_next(text, i);
    ++count;
  }
  if (count <= width) return std::string(text);
  return std::string(text.substr(0, cut)) + "»";
}

// Empty lines inside the text are kept: "a", two line feeds, "b" and a final line feed give "a",
// "" and "b".
std::vector<std::string> description_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

namespace {

std::string local_text(int64_t unix_secs, const char* pattern) {
  const std::time_t t = std::time_t(unix_secs);
  std::tm tm{};
  // A time whose year doesn't fit the calendar fields gives an empty text instead of a made-up
  // date.
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Kilobytes are rounded down and megabytes shown with one decimal: 1023 gives "1023B", 1024 gives
// "1K", 1048575 still "1023K" and 1048576 "1.0M".
std::string size_text(int64_t size) {
  if (size > 1048575) return fmt::format("{:.1f}M", double(size) / 1048576.0);
  if (size > 1023) return fmt::format("{}K", size / 1024);
  return fmt::format("{}B", size);
}

}  // namespace

FileListItem file_list_row(const FileRec& rec, bool missing) {
  // Missing outranks unvalidated, as there is one column for the mark.
  const std::string_view mark = missing ? "!" : rec.unvalidated ? "*" : " ";
  const std::vector<std::string> lines = description_lines(rec.description);
  const std::string first = lines.empty() ? std::string() : lines.front();
  FileListItem item;
  // The widths must match kFileRowHeader. Padding only fills up short fields, so name and uploader
  // are clipped to their column widths first.
  item.text = fmt::format("{}{:<20} {:>6} {} {:<12} {:>4} {}", mark, clip_chars(rec.name, 20), size_text(rec.size),
                          local_text(rec.date, "%Y-%m-%d"), clip_chars(rec.uploader, 12), rec.downloads,
                          clip_chars(first, 30));
  item.missing = missing;
  return item;
}

std::string fmt_file_date(int64_t unix_secs) { return local_text(unix_secs, "%Y-%m-%d %H:%M"); }

std::optional<int64_t> parse_file_date(std::string_view text) {
  const std::string t(trim_unicode_space(text));
  std::tm tm{};
  const char* end = ::strptime(t.c_str(), "%Y-%m-%d %H:%M", &tm);
  // The pattern must use up the whole text; anything left over, such as seconds, makes the attempt
  // fail.
  if (!end || *end != '\0') {
    // The failed first attempt may have filled some of the fields, so the second starts from an
    // empty one.
    tm = std::tm{};
    end = ::strptime(t.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end != '\0') return std::nullopt;
    tm.tm_hour = tm.tm_min = 0;
  }
  tm.tm_sec = 0;
  // A local time met twice gives the earlier moment; one that never occurs
  // (clocks going forward) is refused: mktime moves it, so the fields differ.
  std::optional<int64_t> best;
  // Both readings of the clock are tried, without and with summer time. On most days one keeps the
  // fields; when clocks go back and 02:30 comes twice, both do, and the smaller value is the
  // earlier moment.
  for (int dst : {0, 1}) {
    // mktime rewrites its argument, so it gets a copy and `tm` stays as the text gave it for the
    // comparison.
    std::tm probe = tm;
    probe.tm_isdst = dst;
    const std::time_t at = std::mktime(&probe);
    if (at == std::time_t(-1)) continue;  // seconds are 0, so -1 is never a real answer here
    // The same test refuses days that don't exist: 31 February passes strptime, but mktime turns
    // it into a day in March.
    if (probe.tm_year != tm.tm_year || probe.tm_mon != tm.tm_mon || probe.tm_mday != tm.tm_mday ||
        probe.tm_hour != tm.tm_hour || probe.tm_min != tm.tm_min)
      continue;
    if (!best || int64_t(at) < *best) best = int64_t(at);
  }
  return best;
}

std::optional<std::string> file_date_entry_check(std::string_view text) {
  // Uses the parser itself as the check, so the form can't accept a text that parse_file_date
  // would refuse later.
  if (parse_file_date(text)) return std::nullopt;
  return std::string("Enter the date as YYYY-MM-DD HH:MM.");
}

}  // namespace kestrove
