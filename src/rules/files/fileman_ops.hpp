// The sysop's operations on file areas, shared by the terminal file manager
// and the web file pages: comparing an area's folder with its records,
// FILES.BBS lists and their import, adding a file found on disk, copying,
// moving and removing a listed file (removed files are moved aside, never
// deleted), the one-line row of a record and the text form of file dates.
// They show nothing: each gives a result or throws an Error whose text the
// caller shows. All of them touch the disk or the database: run them as
// blocking work (base/blocking.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// ---- Names, folders and description lists ----------------------------------------

// Exactly one ordinary path component: not empty, no "/" or "\", not "." or
// "..", no drive prefix ("C:").
bool is_plain_file_name(std::string_view name);
// The first area of the settings whose code matches (ASCII case ignored).
std::optional<FileArea> find_file_area(const Config& c, std::string_view code);
// The regular files of the folder (links followed), without dot-files and
// the description lists, sorted by their ASCII-lower-cased names (stable);
// empty when the folder cannot be read.
std::vector<std::string> list_dir_sorted(const std::filesystem::path& folder);

// The most of a description list that is read; a bigger one is refused.
inline constexpr size_t kDescriptionListLimit = size_t(16) << 20;
// The folder's FILES.BBS or DESCRIPT.ION (any letter case, the first the
// listing gives), decoded as CP437 with carriage returns removed; none when
// there is none, it cannot be read or it is larger than the limit.
std::optional<std::string> read_description_list(const std::filesystem::path& folder);
// The same, telling a missing (or unreadable) list from one too large.
enum class DescriptionList { Found, None, TooLarge };
DescriptionList read_description_list_into(const std::filesystem::path& folder, std::string& text);
// "the FILES.BBS in FOLDER is larger than 16 MiB"
Error err_files_bbs_too_large(const std::filesystem::path& folder);

// One entry of a FILES.BBS list: a multi-line description is joined with
// line feeds.
struct FilesBbsEntry {
  std::string name;
  std::string description;
  bool operator==(const FilesBbsEntry&) const = default;
};
// The entries of a list in file order (comment lines, bad names and lines
// of continuation without an entry are passed over).
std::vector<FilesBbsEntry> parse_files_bbs(std::string_view text);

// ---- Folder and records ------------------------------------------------------------

struct FolderScan {
  std::vector<std::string> new_files;  // in the folder, not listed; sorted
  std::vector<FileRec> orphans;        // listed, not in the folder; record order
};
// The area's folder against its records (names compared ignoring ASCII
// case); a missing folder makes every record an orphan. Database errors are
// thrown.
FolderScan scan_area_folder(const Config& c, const Db& db, const FileArea& area);
// The same against records already read (files_in_area of the area).
FolderScan scan_folder_against(const std::filesystem::path& folder, const std::vector<FileRec>& records);

// The description a file without a record would get: its entry in the
// folder's description list when that has one, else a zip file's
// FILE_ID.DIZ, else empty.
std::string describe_new_file(const Config& c, const FileArea& area, std::string_view name);
// The same for many files, reading the folder's list once.
std::vector<std::string> describe_new_files(const Config& c, const FileArea& area,
                                            const std::vector<std::string>& names);

// ---- Record operations -------------------------------------------------------------

// Where removed files go: [uploads] quarantine resolved against the BBS
// folder, or "removed" in the data folder when that is empty.
std::filesystem::path removed_files_folder(const Config& c);

// Moves the record's file (when it is a regular file in its area folder)
// into the removed-files folder as "TIME-removed-NAME" (or
// "TIME-removed-N-NAME" when taken), then deletes the record. The path the
// file went to, or none when there was no file to move. The record stays
// when the file step fails.
std::optional<std::filesystem::path> file_remove(const Config& c, const Db& db, const FileRec& rec);

// Records a file found in the area folder: validated, no downloads, its size
// and modification time.
FileRec file_add_from_disk(const Config& c, const Db& db, const FileArea& area, std::string_view name,
                           std::string_view description, std::string_view uploader);

struct CopyMovePaths {
  std::filesystem::path source;
  std::filesystem::path destination;
};
// The checks before a copy or move, in order, then the destination folder
// made; the source and destination paths.
CopyMovePaths copy_or_move_prepare(const Config& c, const Db& db, const FileRec& rec,
                                   const FileArea& target);
// The file copied into the target area with a new record (no downloads).
FileRec file_copy_to_area(const Config& c, const Db& db, const FileRec& rec, const FileArea& target);
// The file and its record moved to the target area (only the area column
// is written); when the record cannot be moved the file is put back.
FileRec file_move_to_area(const Config& c, const Db& db, const FileRec& rec, const FileArea& target);

Error err_no_file_area(std::string_view code);
Error err_no_files_bbs(const std::filesystem::path& folder);

// ---- Import ------------------------------------------------------------------------

struct ImportReport {
  std::vector<std::string> missing;    // listed, not in the folder
  std::vector<std::string> conflicts;  // a different file of the name is in the area
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t copied = 0;
  bool operator==(const ImportReport&) const = default;
};
using FileImportReport = ImportReport;

// Imports the description list of `folder` (the area's own or any other;
// listed files are copied in from another) into the area. What was done
// before an error stays.
ImportReport import_files_bbs(const Config& c, const Db& db, const FileArea& area,
                              const std::filesystem::path& folder, std::string_view uploader);
// "N added, N descriptions updated, N copied in." and the lists.
std::string file_import_report(const ImportReport& r);
// The two folders are the same one (canonical paths; false when either
// cannot be resolved).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Rows and dates ----------------------------------------------------------------

// The one-line row of a record in the file manager's lists.
struct FileListItem {
  std::string text;
  std::string second;
  bool missing = false;
  bool operator==(const FileListItem&) const = default;
};
FileListItem file_list_row(const FileRec& rec, bool missing);
// The header over those rows.
inline constexpr std::string_view kFileRowHeader =
    " Name                   Size Date       Uploader      DLs Description";

// A text of at most `width` characters, a longer one ending in "»".
std::string clip_chars(std::string_view text, size_t width);
// The lines of a description: split at line feeds (a CR before one
// dropped), no line after a final line feed, none for an empty text.
std::vector<std::string> description_lines(std::string_view text);

// Local time as "%Y-%m-%d %H:%M"; empty when it is no calendar date.
std::string fmt_file_date(int64_t unix_secs);
// "%Y-%m-%d %H:%M" or "%Y-%m-%d" (midnight) in local time, blanks around
// allowed; none otherwise or for a local time that does not exist.
std::optional<int64_t> parse_file_date(std::string_view text);
// The date field's check: none when parse_file_date takes the text.
std::optional<std::string> file_date_entry_check(std::string_view text);

}  // namespace kestrove
