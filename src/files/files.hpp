// The file areas and the caller's file section.
//
// The area helpers, the credit and ratio rules and the upload checks are in
// rules/files/fileareas.hpp, where the FTP server and the web pages reach them
// too. The screens (the menu, lists and searches, downloads and the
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

#include "rules/access.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/files/fileareas.hpp"

namespace kestrove {

struct Session;
class Registry;

// The "files" action: the file section.
void register_files(Registry& r);

// One file of the caller's download batch: the code of the file area it was
// picked in and its full path. The file section fills and sends the batch.
struct BatchEntry {
  std::string area;
  std::filesystem::path path;
  bool operator==(const BatchEntry&) const = default;
};

// The caller's file section state for this call, kept on the session
// (Session::state).
struct FileAreaState {
  size_t area = 0;  // the current file area: its place in files.toml
  // The download batch, in the order of adding; it lasts for the call.
  std::vector<BatchEntry> batch;
};
// The call's state, made on first use; the const form gives the defaults
// while none was made.
FileAreaState& file_state(Session& s);
const FileAreaState& file_state(const Session& s);
// Its part in the log-on, the settings reload, the log-off and the place
// the screens show.
void register_files_state(Registry& r);

// ---- The areas a caller may use ---------------------------------------------------

bool may_download_area(const Session& s, const FileArea& area);
// The areas the caller may use, in files.toml order, with their positions
// in the full list.
std::vector<std::pair<size_t, FileArea>> usable_file_areas(const Session& s);
// The sum over the session's batch, each file at its current size.
int64_t batch_credit_cost(const Session& s);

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
