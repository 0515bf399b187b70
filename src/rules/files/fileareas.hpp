// The file areas as plain functions that print nothing: folders, listings
// kept in step with the folders, what a user may see, safe lookup by name,
// patterns, the credit and ratio rules, the upload checks and the moves
// that never replace a file. The file section, the FTP server and the web
// pages share them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/access.hpp"

namespace kestrove {

// Letters A-Z become a-z (base's ascii_lower, under the name the file
// features use).
inline std::string lower_ascii(std::string_view s) { return ascii_lower(s); }
// A real number cut toward zero into signed 64 bits: not a number gives 0,
// values past either end give that end.
int64_t real_to_int64(double v);

// The size of the file at `path`, 0 when it cannot be read.
int64_t file_size_or_zero(const std::filesystem::path& path);
// Moves a file without ever replacing one at the destination: a rename
// where it can, else a copy into a newly created file and removal of the
// original (a failed removal is ignored).
enum class MoveOutcome { Moved, Taken, Failed };
struct MoveResult {
  MoveOutcome outcome = MoveOutcome::Failed;
  std::error_code error;  // for Failed
};
MoveResult move_without_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Copies a file the same way (Moved: copied), through a dot-named part file
// beside the destination, so no partial file ever shows under the real name.
MoveResult copy_without_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Moves the file into `folder` as stem "-" name, or stem "-2-" name,
// stem "-3-" name ... when that is taken; false when it could not be moved.
bool move_into_folder(const std::filesystem::path& from, const std::filesystem::path& folder,
                      const std::string& stem, std::string_view name);


// ---- File areas: folders, listings, lookup ------------------------------------

// The area's folder: its path when absolute, else under the files folder.
// Nothing is created or checked.
std::filesystem::path file_area_folder(const Config& c, const FileArea& area);

// The area's rows after bringing them in line with its folder: files new to
// the table (or changed in size) are recorded with their description from
// FILES.BBS / DESCRIPT.ION or their FILE_ID.DIZ, rows of files that are gone
// are deleted. Creates the folder. Fails when the folder cannot be made or
// read, or on a database error.
std::vector<FileRec> load_area_listing(const Config& c, const Db& db, const FileArea& area);
// The rows `user` may see, in listing order (sysops see all; others see
// validated files and their own unvalidated uploads).
std::vector<FileRec> visible_area_files(const Config& c, const Db& db, const FileArea& area,
                                        const User& user);
bool file_visible_to(const FileRec& row, const User& user);

struct AreaFile {
  FileRec row;
  std::filesystem::path path;  // the area folder joined with the row's name
};
// The visible file of that name (ASCII case ignored), only when its name is
// one plain path component and it resolves to a plain file inside the area
// folder. Never fails: every problem gives nothing.
std::optional<AreaFile> find_area_file(const Config& c, const Db& db, const FileArea& area,
                                       std::string_view name, const User& user);

// Patterns: "?" one unit, "*" any run; every other unit matches itself
// (callers lower both sides first). Bytes, or characters.
bool wildcard_match(std::string_view pattern, std::string_view name);
bool wildcard_match_chars(std::u32string_view pattern, std::u32string_view name);
// The typed text lowered in ASCII, as characters.
std::u32string wildcard_pattern(std::string_view typed);
// The row's name, lowered in ASCII, against a prepared pattern.
bool file_name_matches(const std::u32string& pattern, const FileRec& row);

// The search filter of the file list.
struct FileSearch {
  std::string pattern;  // lowered in ASCII
  std::string text;     // lowered in ASCII
  bool by_name = false;
};
bool file_search_matches(const FileSearch& search, const FileRec& row);
// The row is dated after `since` (Unix seconds).
bool file_is_newer(int64_t since, const FileRec& row);

// A filter over the rows of a list.
using FileFilter = std::function<bool(const FileRec&)>;

// The caller may use (download from) the area: level and download access.
bool may_download_area(const AccessCtx& ctx, const FileArea& area);

// ---- Credits and the ratio --------------------------------------------------

// Credits a download of `size` bytes from the area costs the user.
int64_t download_credit_cost(const Config& c, const User& user, std::string_view area_code,
                             int64_t size);
// "Downloads are switched off for your account." when the restriction letter
// D holds, else nothing. For a face that refuses before it asks what to send.
std::optional<std::string> downloads_switched_off(const User& user);
// Nothing when the download may go ahead, else the refusal text: downloads
// switched off, too few credits, the ratio. In that order, the first that holds.
std::optional<std::string> download_refusal(const Config& c, const User& user, int64_t size,
                                            int64_t cost);
// Credits earned for uploading `size` bytes (0 when credits are off).
int64_t upload_credit(const Config& c, int64_t size);

// ---- Upload checks, quarantine, FILE_ID.DIZ ---------------------------------------

// Nothing when the received file at `path`, to be stored as `name`, is
// accepted, else the reason (lower case, no full stop). Never fails; may run
// for long (file reads, the sysop's commands): run it as blocking work.
std::optional<std::string> check_upload(const Config& c, const Db& db,
                                        const std::filesystem::path& path, std::string_view name);
// Runs a check command with "%f" standing for the path (always one whole
// argument; no shell). True when it ran and exited with code 0.
bool run_check_command(std::string_view command, const std::filesystem::path& path);
// The shell syntax in an upload check's command line (a pipe, "&&", ";", a
// redirection, "$(" or a backquote): run without a shell, the program gets
// it as words and the check fails on every upload. The first such word, or
// none.
std::optional<std::string> upload_command_shell_syntax(std::string_view command);
// Moves a refused file into the quarantine folder under a name that never
// replaces an earlier one, or deletes it. Never fails.
void discard_upload(const Config& c, const std::filesystem::path& path, std::string_view name);
// The description in a ZIP file's FILE_ID.DIZ, or nothing.
std::optional<std::string> read_file_id_diz(const std::filesystem::path& path);

// One entry of a ZIP file's central directory.
struct ZipEntry {
  std::string name;  // UTF-8
  uint64_t size = 0;  // uncompressed
};
// What ZIP reading takes on at most: entries, and bytes decompressed by the
// archive test (a small archive may claim to unpack into terabytes).
inline constexpr uint64_t kZipMaxEntries = 65536;
inline constexpr uint64_t kZipMaxTestBytes = uint64_t(2) << 30;

// The entries of a ZIP file in archive order (at most kZipMaxEntries); an
// empty list when it cannot be read.
std::vector<ZipEntry> zip_entries(const std::filesystem::path& path);
// The archive test: every entry read to its end (which checks its CRC-32),
// within the limits. Damaged: anything that is not a sound ZIP file as far
// as it was read; TooLarge: more entries or bytes than the limits, so the
// rest was not read.
enum class ZipTest { Sound, Damaged, TooLarge };
ZipTest zip_archive_test(const std::filesystem::path& path, uint64_t max_entries = kZipMaxEntries,
                         uint64_t max_bytes = kZipMaxTestBytes);

}  // namespace kestrove
