// The oneliner wall and the client of the shared (InterBBS) oneliner wall.
// Each runs on the caller's session task and ends with the terminal's error
// (hang-up, idle, out of time) or a database error, which its caller passes
// up unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove {

struct Session;
struct Config;
class TimerSource;
class Registry;

// The action and the logon step oneliners and the built-in door kind
// oneliners.
void register_oneliners(Registry& r);

// ---- Oneliner wall -------------------------------------------------------------

struct WallEntry {
  std::string alias;
  std::string system;  // empty for this BBS's own lines
  std::string text;
};

boost::asio::awaitable<void> oneliners_wall(Session& s);
std::vector<WallEntry> wall_entries_from_local(
    const std::vector<std::pair<std::string, std::string>>& rows);
// Pipe colour codes (|00..|23) as Ctrl-A codes, cut after `width` visible
// characters; with the number of visible characters kept.
std::pair<std::string, size_t> render_pipe_codes(std::string_view text, size_t width);
// One row of the wall box: the name and the text of an entry.
std::string wall_row(const WallEntry& e);

// ---- InterBBS oneliners client -------------------------------------------------

struct Line {
  int64_t time = 0;
  std::string alias;
  std::string systemName;
  std::string oneliner;
};

// Ctrl-A codes (with their letter) and every other control code removed,
// then trimmed.
std::string clean_wall_text(std::string_view text);
// A Line from an object (by key) or an array of up to four values; throws
// Error when unreadable.
Line visit_oneliner_line(const nlohmann::json& v);
// The qwkid key of a PUSH: letters and digits of qwk_id, lower case, at
// most 8; "kestrove" when none.
std::string ibol_qwkid(std::string_view qwk_id);
// The last `n` lines of the shared wall, cleaned, in the server's order.
// Each request makes its own connection and waits on `waits` up to 8 seconds
// for it and 8 seconds for the answer. Arguments are referenced until the
// request ends.
boost::asio::awaitable<std::vector<Line>> ibol_fetch_lines(const Config& c, uint64_t n,
                                                           TimerSource& waits);
// Posts one line; throws Error ("nothing to post" when cleaning empties it).
boost::asio::awaitable<void> ibol_push_line(const Config& c, const std::string& alias,
                                            const std::string& client, const std::string& text,
                                            TimerSource& waits);

}  // namespace kestrove
