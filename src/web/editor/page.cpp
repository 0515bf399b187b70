// GET /admin/screens/edit: the editor document. Its style sheet and body are
// fixed texts among the program's assets; the script is the editor's own
// asset set, inlined so the page needs no other file.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <limits>

#include "base/assets.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
#include "server/server.hpp"
#include "term/vga_font.hpp"
#include "web/editor/editor.hpp"
#include "web/page.hpp"

namespace kestrove {

namespace {

// Builds the whole editor document as one string. screen_editor_page fetches the configuration,
// the clock and the uptime, and editor_page_html turns them into head, style sheet, body and two
// script elements. The first script sets window.KS from JSON data, the second holds the joined
// scripts, so the data is in place before they run. Text from the settings or the query is
// HTML-escaped in the title and JSON-encoded in the data. A missing style sheet or body throws an
// Error and no page comes out.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view asset_text(std::string_view path) {
  const AssetFile* f = find_asset(path);
  if (!f) throw Error("the screen editor's " + std::string(path) + " is missing from this build");
  return f->bytes;
}

// The editor's scripts: every web/screenedit/*.js, editor.js last (it
// starts the page; the others only define what it uses).
std::string editor_script() {
  constexpr std::string_view kFolder = "web/screenedit/";
  constexpr std::string_view kMain = "web/screenedit/editor.js";
  std::string out;
  const AssetFile* main = nullptr;
  for (const auto& f : asset_files()) {
    // rfind with start position 0 can match only at the very front, so this is a prefix test.
    // Scripts in deeper folders below kFolder match as well.
    if (f.path.rfind(kFolder, 0) != 0 || f.path.size() < 3 || f.path.substr(f.path.size() - 3) != ".js") continue;
    if (f.path == kMain) {
      main = &f;
      continue;
    }
    out += f.bytes;
    // The newline keeps a file that ends in a line comment from swallowing the first line of the
    // next one.
    out += "\n";
  }
  // A missing editor.js raises no error here, unlike a missing asset in asset_text.
  if (main) out += main->bytes;
  return out;
}

// The search goes on after the inserted text, so a replacement that contains `from` is not matched
// again. `from` must not be empty: an empty text matches everywhere and the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The three texts are filled together, or all stay empty when the time cannot be converted.
struct LocalTimes {
  std::string time, date, datetime;
};

LocalTimes local_times(int64_t unix_now) {
  LocalTimes out;
  // Matters where time_t is narrower than 64 bits: the cast below would otherwise turn a far date
  // into a wrong one.
  if (unix_now < int64_t(std::numeric_limits<time_t>::min()) || unix_now > int64_t(std::numeric_limits<time_t>::max()))
    return out;
  time_t t = time_t(unix_now);
  struct tm tm {};
  // The weekday and the month index kDays and kMonths below, so both are checked against the table
  // sizes first.
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return out;
  out.time = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Day first, with a two-digit year. tm_mon counts from 0 and tm_year from 1900, so 5 March 2024
  // (tm_mon 2, tm_year 124) gives 05/03/24.
  out.date = fmt::format("{:02}/{:02}/{:02}", tm.tm_mday, tm.tm_mon + 1, (tm.tm_year + 1900) % 100);
  out.datetime = fmt::format("{} {} {:02} {} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                             tm.tm_year + 1900, out.time);
  return out;
}

// The first word of a text split at white space.
std::string first_word(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0;
  while (b < s.size() && space(s[b])) ++b;
  // A blank or empty text leaves b at its end, and the result is an empty string.
  size_t e = b;
  while (e < s.size() && !space(s[e])) ++e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> editor_samples(const Config& c, const std::optional<User>& sysop,
                                                                int64_t unix_now, std::string_view uptime) {
  const auto& bbs = c.main.bbs;
  const LocalTimes t = local_times(unix_now);
  // Each fallback builds on the one before. A sysop with alias "Night Owl" and no real name gets
  // "Night Owl" for NAME and "Night" for FIRST. Without a sysop the alias is "Sysop" and the
  // location is the board's.
  const std::string alias = sysop ? sysop->alias : "Sysop";
  const std::string real = sysop && !sysop->real_name.empty() ? sysop->real_name : alias;
  const std::string location = sysop && !sysop->location.empty() ? sysop->location : bbs.location;
  const std::string version = "Kestrove " + std::string(build_info().version);
  // Each row gives one value to all the names in its list, so another spelling of a code needs
  // only another entry in that list.
  const std::pair<std::vector<const char*>, std::string> rows[] = {
      {{"BBS", "BOARDNAME", "SYSTEM"}, bbs.name},
      {{"SYSOP"}, bbs.sysop},
      {{"SYS_LOCATION", "SYSLOC"}, bbs.location},
      {{"HOSTNAME", "INETADDR"}, bbs.hostname},
      {{"QWKID"}, bbs.qwk_id},
      {{"VER", "VERSION"}, version},
      {{"ALIAS", "USER"}, alias},
      {{"FIRST"}, first_word(alias)},
      {{"NAME", "REALNAME"}, real},
      {{"LOCATION", "FROM"}, location},
      {{"NODE", "NN"}, "1"},
      {{"TNODE", "TNODES"}, std::to_string(bbs.nodes)},
      {{"UN", "USERNUM"}, "1"},
      {{"LEVEL", "SECURITY"}, "99"},
      {{"CALLS", "NUMCALLS"}, "42"},
      {{"TIME"}, t.time},
      {{"DATE"}, t.date},
      {{"DATETIME"}, t.datetime},
      {{"LASTDATEON", "LASTON", "SINCE", "FIRSTON", "MEMBERSINCE"}, t.date},
      {{"TLEFT", "TIMELEFT"}, "1:00:00"},
      {{"MINLEFT"}, "60"},
      {{"TPERD", "TIMEPERDAY"}, "01:00"},
      {{"TUSED", "TTODAY"}, "00:05"},
      {{"UPTIME"}, std::string(uptime)},
      {{"TCALLS", "TOTALCALLS"}, "1234"},
      {{"MAILW", "MAILU", "MAILP", "POSTS", "MSGS", "UPLOADS", "DOWNLOADS"}, "3"},
      {{"CONN"}, "Telnet"},
      {{"IP", "HOST"}, "203.0.113.7"},
      {{"COLS"}, "80"},
      {{"ROWS"}, "24"},
      {{"CHARSET"}, "CP437"},
      {{"TERM"}, "ANSI"},
      {{"GRP", "GROUP", "GRPL"}, "Local"},
      {{"SUB", "SUBL", "MSG_AREA", "MSG_SUB", "MSG_AREA_DESC"}, "General"},
      {{"MSG_SUBJECT"}, "Hello there"},
      {{"MSG_FROM", "MSG_TO"}, alias},
      {{"MSG_DATE"}, t.datetime},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [names, value] : rows)
    for (const char* n : names) out.emplace_back(n, value);
  return out;
}

// Character number i of the result is the table's entry for byte i, so the order must stay that of
// the table and no entry may be left out.
std::string editor_cp437_text() {
  std::string out;
  for (size_t i = 0; i < 256; ++i) utf8_append(out, cp437_table[i]);
  return out;
}

std::string editor_page_html(const Config& c, const std::optional<User>& sysop, std::string_view dir,
                             std::string_view name, int64_t unix_now, std::string_view uptime) {
  nlohmann::ordered_json samples = nlohmann::ordered_json::object();
  // ordered_json keeps the order of the rows. A name that stood in two rows would end up with the
  // later value.
  for (auto& [k, v] : editor_samples(c, sysop, unix_now, uptime)) samples[k] = v;
  nlohmann::ordered_json data;
  // Any other word, an empty one included, becomes "text", the same rule as dir_word in
  // routes.cpp.
  data["dir"] = dir == "mine" ? "mine" : dir == "theme" ? "theme" : "text";
  data["name"] = std::string(name);
  data["samples"] = std::move(samples);
  data["cp437"] = editor_cp437_text();
  data["font"] = vga_font_hex();
  // Compact output with UTF-8 left unescaped. The replace handler puts U+FFFD for invalid UTF-8,
  // where the default handler would throw and lose the page over one bad byte in a setting.
  std::string json = data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // No text from the settings or the query may end the script element.
  replace_all(json, "</", "<\\/");

  const std::string title = name.empty() ? std::string("New screen") : std::string(name);
  std::string out;
  // Only a size hint that saves regrowth; a longer page still fits.
  out.reserve(json.size() + 200000);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += html_escape(title) + " - screen editor - " + html_escape(c.main.bbs.name);
  out += "</title>\n<style>\n";
  out += asset_text("web/editor/editor.css");
  out += "</style>\n</head>\n<body>\n";
  out += asset_text("web/editor/body.html");
  // The backslash added before a slash is a valid escape in JSON and JavaScript, so the script
  // reads the values unchanged.
  out += "<script>window.KS = " + json + ";</script>\n<script>\n";
  std::string script = editor_script();
  // The script is the program's own text; only a literal end tag in it
  // could break the document.
  replace_all(script, "</script", "<\\/script");
  out += script;
  out += "\n</script>\n</body>\n</html>\n";
  return out;
}

// The clock is read once, so every sample time on a page agrees, and cfg holds the configuration
// until the page is built. edit_page runs this through run_blocking.
std::string screen_editor_page(const Server& server, const std::optional<User>& sysop, std::string_view dir,
                               std::string_view name) {
  auto cfg = current_config(server);
  const int64_t now = now_unix();
  return editor_page_html(*cfg, sysop, dir, name, now, uptime_text(server));
}

}  // namespace kestrove
