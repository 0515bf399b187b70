// The web screen editor's server side: the page (a self-contained document
// whose script draws and edits a character grid) and its data routes, which
// read a screen into a grid, turn an upload into a grid, save a grid into
// the screens folder (keeping what it replaces under ".backup"), and turn a
// grid into a file for download. The conversions are term/screenfile.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "term/screenfile.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace kestrove {

class WebRouter;
struct Server;
struct WebState;

// The query of the page and of the grid route.
struct EditQ {
  std::string dir;   // "mine", "theme"; anything else is the text folder
  std::string name;  // relative to that folder, extension included
  std::optional<uint64_t> cols;  // only 40 to 132 counts
  static constexpr auto fields() {
    return std::tuple{opt("dir", &EditQ::dir), opt("name", &EditQ::name), opt("cols", &EditQ::cols, "Width")};
  }
};

// The query of the import route: the uploaded file's own name.
struct ImportQ {
  std::string name;
  static constexpr auto fields() { return std::tuple{opt("name", &ImportQ::name)}; }
};

// The grid as JSON, both ways; written with its fields in this order.
struct GridJson {
  uint64_t cols = 0;
  uint64_t rows = 0;
  std::vector<uint8_t> ch;
  std::vector<uint8_t> at;
  bool cls = false;
  bool ice = false;
  std::optional<std::pair<uint64_t, uint64_t>> end;  // (column, row); none is "after the last line"
  std::string title;
  std::string author;
  std::string group;
  std::string name;
  std::string dir;
  std::string format;
  bool operator==(const GridJson&) const = default;
};

// The body of the save and download routes.
struct SaveReq {
  std::string name;
  std::string format;
  bool sauce = false;
  GridJson grid;
};

// The reply of the save route.
struct SaveReply {
  bool ok = false;
  std::string msg;
  std::string name;
};

// A JSON body read into its record, or the answer that refuses it: 415
// without a JSON content type, 400 for text that is no JSON, 422 for JSON
// of the wrong shape or range. Refusals are plain text naming the problem.
template <class T>
struct JsonRead {
  std::optional<T> value;
  HttpResponse refusal;
};
JsonRead<GridJson> read_grid_json(const HttpRequest& req);
JsonRead<SaveReq> read_save_req(const HttpRequest& req);

// The records as JSON text, fields in their declared order.
std::string grid_json_text(const GridJson& g);
std::string save_reply_text(const SaveReply& r);

// A decoded screen as grid JSON (name, dir and format left empty).
GridJson grid_json_from_screen(const DecodedScreen& d);
// A request's grid, with the format and the SAUCE wish, as the exporter
// takes it.
SubmittedGrid submitted_grid(const SaveReq& req);

// The @-code sample values of the page's preview, name and value, in the
// order of the page's table.
std::vector<std::pair<std::string, std::string>> editor_samples(const Config& c, const std::optional<User>& sysop,
                                                                int64_t unix_now, std::string_view uptime);
// The 256 characters of CP437 as the page draws them (byte 0 a space).
std::string editor_cp437_text();
// The whole document over a settings snapshot at the instant given.
std::string editor_page_html(const Config& c, const std::optional<User>& sysop, std::string_view dir,
                             std::string_view name, int64_t unix_now, std::string_view uptime);
// The editor page for the signed-in sysop (none when the record could not
// be read: the samples fall back).
std::string screen_editor_page(const Server& server, const std::optional<User>& sysop, std::string_view dir,
                               std::string_view name);

// A screen save's temporary file (".NAME.saving-PID-N"), by its name.
bool is_screen_save_leftover(std::string_view name);
// At start: removes the temporary files of screen saves a killed run left,
// one log line each.
void sweep_screen_saves(const Config& c, const Db& db);

// A live sysop session and the site's origin check (web/guard.hpp).
boost::asio::awaitable<bool> sysop_request_ok(std::shared_ptr<WebState> st, const HttpRequest& req);

inline constexpr std::string_view kSaveIncomplete = "The screen data was not complete.";
inline constexpr std::string_view kSaveBadName = "Use a name like menu/main.ans.";
inline constexpr std::string_view kSaveNoFolder = "Could not make the folder.";
inline constexpr std::string_view kSaveFailed = "Could not save: ";

// The stamp a backup's name ends in: the local time "YYYYMMDD-HHMMSS".
std::string screen_backup_stamp(int64_t unix_now);

// The copies kept of one screen in the backup folder.
inline constexpr std::size_t kScreenBackupsKept = 5;
// Of the backup copies of `screen` (a file name) in `folder`, the ones named
// screen.STAMP or screen.STAMP-N, removes all but the newest `keep`.
// Failures are logged; the save that called it has done its work.
void prune_screen_backups(const std::filesystem::path& folder, const std::string& screen,
                          std::size_t keep = kScreenBackupsKept);

// Saves the exported file under `name` (as the sysop typed it) in the
// screens folder. The new file is written under a temporary name and
// renamed over the old one only after the old one has been copied into the
// backup folder; other files of the same screen (same stem, a screen
// extension) move into the backup folder only after the rename. A backup
// never replaces an earlier one ("-2", "-3" added). `unix_now` gives the
// backup stamp (local time).
SaveReply save_screen_file(const std::filesystem::path& screens, std::string_view name,
                           const ExportedScreen& file, int64_t unix_now);

// The download's file name: the stem of the name's last part ("screen" when
// empty) made safe, a dot and the kind.
std::string download_file_name(std::string_view name, std::string_view kind);

// The five routes.
WebRouter editor_router();

}  // namespace kestrove
