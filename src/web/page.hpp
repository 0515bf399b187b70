// The page kit every web page is built with: the frame around a page, HTML
// escaping, times, URL encoding, area option lists, the "Not saved" block,
// and the helpers of the screens pages. Each output is exact: pages quote
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.hpp"

namespace kestrove {

struct Server;

inline constexpr std::string_view kPublicNav =
    "<nav><a href=\"/\">Home</a><a href=\"/bbs\">Members</a><a href=\"/admin\">Sysop</a></nav>";
inline constexpr std::string_view kSysopNav =
    "<nav><a href=\"/admin\">Nodes</a><a href=\"/admin/users\">Users</a><a href=\"/admin/screens\">Screens</a>"
    "<a href=\"/admin/doors\">Doors</a><a href=\"/admin/menus\">Menus</a><a href=\"/admin/messages\">Messages</a>"
    "<a href=\"/admin/files\">Files</a><a href=\"/admin/chat\">Chat</a><a href=\"/admin/blocked\">Blocked</a>"
    "<a href=\"/admin/log\">Log</a><a href=\"/admin/stats\">Statistics</a><a href=\"/admin/events\">Events</a>"
    "<a href=\"/\">Public page</a><form class=\"inline\" method=\"post\" action=\"/admin/logout\">"
    "<button class=\"alt\">Log out</button></form></nav>";

// The site's style sheet (it begins and ends with a line feed).
std::string_view web_style_sheet();

// The whole document: title and BBS name escaped, the body as it is.
std::string web_page_frame(const Server& server, std::string_view title, bool sysop_bar,
                           std::string_view body);
// The same over a settings snapshot.
std::string web_page_frame(const Config& config, std::string_view title, bool sysop_bar,
                           std::string_view body);
// The frame in its two parts, for a page made in one buffer: web_page_open,
// the body, web_page_close are web_page_frame's bytes. web_page_frame_size
// is at least what the two parts take.
void web_page_open(std::string& out, const Config& config, std::string_view title, bool sysop_bar);
void web_page_close(std::string& out);
size_t web_page_frame_size(const Config& config, std::string_view title);

// Text as a page shows it: "&", "<", ">" and the double quote as entities
// (in that order), the apostrophe kept; and, since much of it comes from
// outside (a subject or name from a network), no control character: C0
// but TAB, LF and the CR of a CR LF, DEL, and C1 (U+0080-U+009F, or a byte 80-9F that is not
// part of a UTF-8 sequence) are dropped, so a page read into a terminal
// (curl) cannot move, recolour or write to it.
std::string html_escape(std::string_view text);
// The same appended to `out`; or written at `out`, which has room for
// kHtmlEscapeGrowth bytes for every byte of the text, giving the end.
void html_escape_append(std::string& out, std::string_view text);
inline constexpr size_t kHtmlEscapeGrowth = 6;  // "&quot;"
char* html_escape_to(char* out, std::string_view text);
// The same for an edit box whose text is stored again as it comes back (a
// message body): TAB, LF and the Ctrl-A of colour codes kept as they are,
// every other C0 control and DEL written as a character reference ("&#27;"),
// which the browser turns back into the character for the form while the
// page itself carries none; C1 controls dropped as above.
std::string html_escape_for_editing(std::string_view text);
// "Tue 3 Jun 09:05" in local time, English names whatever the locale; the
// empty text when the date cannot be represented.
std::string web_fmt_time(int64_t unix_secs);
// Letters, digits, "-", ".", "/" and "_" kept; every other byte %XX.
std::string url_encode(std::string_view bytes);
// The same without "/".
std::string url_encode_component(std::string_view bytes);

// "<option value=...>NAME (CODE)</option>" for every area but the current.
std::string msg_area_options(std::string_view current, const Config& config);
std::string file_area_options(std::string_view current, const Config& config);
// The "Not saved" section, or the empty text for no problems.
std::string not_saved_html(const std::vector<std::string>& problems);

// "theme": the theme's screens (else the text folder); "mine": the BBS's
// screens; anything else: the text folder.
std::filesystem::path screen_folder_for(std::string_view word, const Config& config);
// A browser's screen name as a relative name below a folder, or none when
// it could climb out of it (a "..", a root, a drive, a leading ".").
std::optional<std::string> screen_path_join(std::string_view name);
// The plain-name rule of the screens pages and the screen editor: after the leading "/" a
// non-empty relative name whose parts are ordinary names (no "..", no root
// or drive, no leading "."; no NUL or other control byte); none otherwise.
std::optional<std::string> screen_name_plain(std::string_view name);
// The "Edit" link of a screens-list row for a file the editor knows.
std::string screen_edit_button(std::string_view dir_word, std::string_view file_name);
// Every file below `folder` as a path relative to `base` with "/" between
// parts; dot names skipped, sub-folders' errors ignored; the folder's own
// read error is returned.
std::error_code screen_files_under(const std::filesystem::path& folder, const std::filesystem::path& base,
                                   std::vector<std::string>& out);
// Decimal or "0x" hexadecimal, trimmed; 0 for anything else.
int64_t parse_int_text(std::string_view text);

}  // namespace kestrove
