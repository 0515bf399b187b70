// The small programs callers reach from the menus, the logon steps and the
// door list: text files, the caller's own settings, who's
// online, the last callers, node messages, the auto-message, the
// information menu and user list, the gazette and the bulletins. Each one
// runs on the caller's session task and ends with the terminal's error
// (hang-up, idle, out of time) or a database error, which its caller passes
// up unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct Session;
class Registry;

// The actions who, nodemsg, bulletins, gazette, lastcallers, automsg,
// userconfig, userlist, info and textfiles, and the logon steps bulletins
// (the unseen ones), gazette, automsg and lastcallers.
void register_builtins(Registry& r);
struct Config;
class Db;

// ---- Text files ----------------------------------------------------------------

// The regular files of the "textfiles" folders of the screens folder and of
// the text folder, sorted by path; folders and links left out.
std::vector<std::filesystem::path> text_file_list(const Config& c);
// The list title of a file: its name without the last extension, "_" shown
// as a space.
std::string text_file_title(const std::filesystem::path& file);
// The numbered list of text files and the one the caller picks.
boost::asio::awaitable<void> text_files(Session& s);

// ---- The caller's settings -----------------------------------------------------

// Terminal, screen size, paging, expert mode, protocol, editor, location,
// real name and password. Each change is written at once, and only the
// columns it changed, so edits made elsewhere during the call stay.
boost::asio::awaitable<void> user_settings(Session& s);

// ---- Other nodes ---------------------------------------------------------------

// Every node from 1 to [bbs] nodes with who is on it.
boost::asio::awaitable<void> show_whos_online(Session& s);
// The last 15 calls, then a pause.
boost::asio::awaitable<void> show_last_callers(Session& s);
// A one-line message to one node or to everyone online.
boost::asio::awaitable<void> send_node_message(Session& s);

// ---- Auto-message --------------------------------------------------------------

// The newest auto-message and a pause; nothing at all when there is none.
boost::asio::awaitable<void> show_automsg(Session& s);
// The auto-message, then the offer to write a new one.
boost::asio::awaitable<void> automsg_menu(Session& s);

// ---- Information ---------------------------------------------------------------

boost::asio::awaitable<void> info_menu(Session& s);
// Every user that is not deleted, by number, then a pause.
boost::asio::awaitable<void> show_user_list(Session& s);
// Today's and the all-time calls, new users and posts as a small table;
// throws the database's Error when a count cannot be read.
std::string stats_summary_text(const Db& db);

// ---- Gazette -------------------------------------------------------------------

// The one-page news of the board; nothing when [gazette] enabled is off.
boost::asio::awaitable<void> show_gazette(Session& s);
// A section rule of 79 columns with the title and an optional label.
std::string gazette_heading(std::string_view title, std::string_view label);

// ---- Bulletins -----------------------------------------------------------------

// With `logon`, every logon bulletin the caller has not seen in its current
// version first; then the bulletin menu when it has entries.
boost::asio::awaitable<void> show_bulletins(Session& s, bool logon);
// The logon bulletins (bulletin*.ans/.msg/.asc of the screens and the text
// folder, the screens folder's copy hiding a same-named one) in display
// order: by number, then by name.
std::vector<std::filesystem::path> list_bulletin_files(const Config& c);
// The number in a file name's stem (from its first digit), 1 when there is
// none or it is no number.
uint32_t file_name_number(std::string_view name);
// "bulletin:" and the file name: the `seen` item of a bulletin.
std::string bulletin_seen_item(std::string_view name);
// The version of a bulletin file that the `seen` rows record: its
// modification time as a Windows file-time text, "SystemTime { intervals: N
// }" with N in 100 ns units since 1601-01-01 UTC; empty when the file's
// times cannot be read. Every writer and reader of those rows uses this.
std::string bulletin_stamp(const std::filesystem::path& file);
// The same text for a modification time of `secs` seconds and `nanos`
// nanoseconds after 1970-01-01 UTC.
std::string bulletin_stamp_for(int64_t secs, int64_t nanos);
// The bulletin menu's files: from "bullseye.cfg" of the screens or the text
// folder, else the files of a "bulletins" folder.
std::vector<std::filesystem::path> bullseye_list(const Config& c);


// ---- Bulletin manager (the sysop's door "bulletinmgr") --------------------------

struct BulletinEntry {
  std::filesystem::path path;
  std::string name;  // the file name as text
  uint32_t number = 0;
};
struct RenumberStep {
  BulletinEntry entry;
  std::string new_name;
};

// The entries of list_bulletin_files, in its order.
std::vector<BulletinEntry> bulletin_entries(const Config& c);
// The whole tool; returns when the sysop quits, or with the error that ended
// it (terminal, put off, a database error during a seen reset).
boost::asio::awaitable<void> bulletin_manager(Session& s);
// The file name the bulletin at position `n` (from 1) should have.
std::string name_for_number(std::string_view name, uint64_t n);
// Renames the bulletin files to gapless numbers through temporary names and
// moves their seen marks; the renames as (old, new) names, empty when
// nothing had to change. Fails (Error) before any rename when a target is
// taken by something that is not itself renamed.
std::vector<std::pair<std::string, std::string>> renumber_bulletins(const Config& c, const Db& db);
// Moves the file into "bulletin_archive" beside it under a name that is not
// taken (never overwriting) and deletes its seen marks; the archived path.
std::filesystem::path archive_bulletin(const Db& db, const BulletinEntry& entry);
// The first line of the content with three letters in a row, cleaned of
// colour codes and control bytes; empty when none.
std::string bulletin_title(std::string_view bytes);
// The modification time as local "%Y-%m-%d %H:%M"; empty when unreadable.
std::string bulletin_changed_text(const std::filesystem::path& file);
// Callers whose seen row holds the file's current version; none (logged)
// when they can't be counted.
std::optional<int64_t> bulletin_seen_count(const Db& db, const BulletinEntry& entry);
// Deletes every seen row of the bulletin; how many there were.
int64_t reset_bulletin_seen(const Db& db, const BulletinEntry& entry);

}  // namespace kestrove
