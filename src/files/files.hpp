// The file areas and the caller's file section.
//
// The area helpers (folders, listings kept in step with the folders, what a
// user may see, safe lookup by name, patterns), the credit and ratio rules
// and the upload checks are plain functions that print nothing: the FTP
// server, the web pages and the file manager use them beside the file
// section. The screens (the menu, lists and searches, downloads and the
// batch, uploads, details, new files and the viewer) run on the caller's
// session task and write through its terminal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/access.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace kestrove {

struct Session;
class Registry;

// The "files" action: the file section.
void register_files(Registry& r);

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
bool may_download_area(const Session& s, const FileArea& area);
// The areas the caller may use, in files.toml order, with their positions
// in the full list.
std::vector<std::pair<size_t, FileArea>> usable_file_areas(const Session& s);

// ---- Credits and the ratio --------------------------------------------------

// Credits a download of `size` bytes from the area costs the user.
int64_t download_credit_cost(const Config& c, const User& user, std::string_view area_code,
                             int64_t size);
// The sum over the session's batch, each file at its current size.
int64_t batch_credit_cost(const Session& s);
// Nothing when the download may go ahead, else the refusal text.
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

// ---- After a crash -------------------------------------------------------------

// At start, before anyone calls: each node's upload folder left in the temp
// folder by a run that was killed is emptied and removed. A file whose size
// reached the announced size is stored as after a normal upload (checks,
// area, description from FILE_ID.DIZ, the uploader's counts and credits);
// every other file is removed, each with a line in the process log. A
// finished file that cannot be stored (a database or disk failure) stays,
// with its folder, for the next start.
void sweep_upload_folders(const Config& c, const Db& db);

// ---- The file section -----------------------------------------------------------

// The file section's hot-key menu, until the caller quits, logs off (the
// session's log-off request is set) or the call ends (an error).
boost::asio::awaitable<void> file_section(Session& s);
// The area list and the choice of the current area.
boost::asio::awaitable<void> choose_file_area(Session& s);

// The numbered list of the area's visible files that pass the filter (all
// when empty), then the numbers to add to the batch. Gives the listed rows.
boost::asio::awaitable<std::vector<FileRec>> show_file_list(Session& s, const FileArea& area,
                                                            FileFilter filter);
// The name (true) or text (false) search over every usable area.
boost::asio::awaitable<void> list_area_files(Session& s, bool by_name);
// Adds the area's file to the download batch (once).
boost::asio::awaitable<void> add_to_batch(Session& s, const FileArea& area, const FileRec& row);

// Sends the download batch, then charges and counts.
boost::asio::awaitable<void> download_files(Session& s);
// Adds the area's files matching a typed pattern, then sends the batch.
boost::asio::awaitable<void> download_by_name(Session& s, const FileArea& area);

// Receives, checks and stores the caller's files in the area.
boost::asio::awaitable<void> upload_files(Session& s, const FileArea& area);
// Changes the description of, or removes, one of the caller's files.
boost::asio::awaitable<void> edit_own_upload(Session& s, const FileArea& area);

boost::asio::awaitable<void> show_file_details(Session& s, const FileArea& area);
// Every usable area's files dated after the caller's previous call.
boost::asio::awaitable<void> list_new_files(Session& s);
// A text file of the area on the screen, or a ZIP file's contents.
boost::asio::awaitable<void> view_text_file(Session& s, const FileArea& area);

}  // namespace kestrove
