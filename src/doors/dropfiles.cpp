/*
 * Turns one caller's session into the drop files a door reads at its start. drop_info copies what
 * is needed out of the session into a plain DropInfo, drop_file_lines lays that out as four lists
 * of lines, and write_drop_files puts them on disk. Because DropInfo holds copies, a launch can
 * gather it first and hand the slow writing to another thread. Line positions carry the meaning in
 * these formats, so a value that is unknown still takes its line.
 */
#include "doors/dropfiles.hpp"

#include <fmt/format.h>

#include <ctime>
#include <fstream>

#include <unicode/unistr.h>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/offloop.hpp"
#include "config/config.hpp"
#include "session/services.hpp"
#include "session/session.hpp"

namespace kestrove::doors {

namespace {

// Only the first space splits: "Mary Ann Lee" gives "Mary" and "Ann Lee". A one-word name gives an
// empty second part, which keeps its line in DORINFO.
std::pair<std::string, std::string> split_first(const std::string& s) {
  const size_t at = s.find(' ');
  if (at == std::string::npos) return {s, ""};
  return {s.substr(0, at), s.substr(at + 1)};
}

std::string n(int64_t v) { return std::to_string(v); }

// Full Unicode upper case (one character may become several).
std::string unicode_upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper().toUTF8String(out);
  return out;
}

}  // namespace

std::string drop_file_date(int64_t unix_secs) {
  // A negative time is raised to 0, so it shows as a date around the start of 1970, not as the
  // fallback.
  std::time_t t = std::max<int64_t>(unix_secs, 0);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "01/01/80";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%m/%d/%y", &tm) == 0) return "01/01/80";
  return buf;
}

DropFiles drop_file_lines(const DropInfo& d) {
  const std::string name = d.real_names && !d.real_name.empty() ? d.real_name : d.alias;
  // Both floors keep a door from seeing no time at all: 30 seconds left is written as 60 seconds
  // and 1 minute, while 150 stays 150 and becomes 2 minutes.
  const int64_t secs = std::max<int64_t>(d.seconds_left, 60);
  const int64_t mins = std::max<int64_t>(d.seconds_left / 60, 1);
  const std::string prev = drop_file_date(d.prev_call);
  const std::string gr = d.ansi ? "GR" : "NG";
  const std::string ansi01 = d.ansi ? "1" : "0";
  const std::string sysop_flag = d.level >= 90 ? "1" : "0";
  DropFiles f;
  // 52 lines, read by position: an entry added or dropped shifts all that follow it.
  f.door_sys = {d.dos ? "COM1:" : "COM0:", "38400", "8", n(d.node), "38400", "Y", "N", "Y", "Y", name,
                d.location, "000-000-0000", "000-000-0000", "", n(d.level), n(d.calls), prev, n(secs),
                n(mins), gr, n(d.rows), d.expert ? "Y" : "N", "", "1", "12/31/99", n(d.user), "Z",
                n(d.uploads), n(d.downloads), "0", "999999", "01/01/80", d.folder_text, d.folder_text,
                d.sysop, d.alias, "00:00", "Y", d.ansi ? "N" : "Y", "Y", "7", "0", prev, d.local_hm,
                "00:00", "999", "0", "0", "0", "", "0", n(d.posts)};
  const auto [sys_first, sys_rest] = split_first(d.sysop);
  const auto [al_first, al_rest] = split_first(d.alias);
  // The caller stands here by alias even when real_names is set; `name` is not used.
  f.dorinfo = {d.bbs_name, sys_first, sys_rest, d.dos ? "COM1" : "COM0", "38400 BAUD,N,8,1", "0",
               unicode_upper(al_first), unicode_upper(al_rest), d.location, ansi01, n(d.level), n(mins),
               "-1"};
  f.chain_txt = {n(d.user), d.alias, name, "", "21", "M", "0.00", prev, n(d.cols), n(d.rows), n(d.level),
                 sysop_flag, sysop_flag, ansi01, "1", n(secs), d.folder_text, d.folder_text, "SYSOP.LOG",
                 "38400", "1", d.bbs_name, d.sysop, n(d.local_day_seconds), n(std::max<int64_t>(d.seconds_on, 0)),
                 "0", n(d.uploads), "0", n(d.downloads), "8N1", "38400", "0"};
  // The first line is 1 for a DOS door, 2 when there is a handle and 0 otherwise. A pipe door's
  // handle of -1 is thus written as "0", "0".
  f.door32_sys = {d.dos ? "1" : (d.handle >= 0 ? "2" : "0"), n(std::max<int64_t>(d.handle, 0)), "38400",
                  "Kestrove 0.3.7", n(d.user), name, d.alias, n(d.level), n(mins), ansi01, n(d.node)};
  return f;
}

void write_drop_file(const std::filesystem::path& folder, const std::string& name,
                     const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  const std::filesystem::path p = folder / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  const std::string bytes = encode_cp437(text);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only here. A failed open or write leaves
  // the stream failed too, so the one test below covers all three.
  out.close();
  if (!out) throw Error(system_error_text(errno)).with("writing " + p.string());
}

DropInfo drop_info(const Session& s, const std::filesystem::path& folder, bool dos, int64_t handle,
                   bool real_names) {
  DropInfo d;
  d.node = s.node;
  d.alias = s.user.alias;
  d.real_name = s.user.real_name;
  d.location = s.user.location;
  d.level = s.user.level;
  d.user = s.user.id;
  d.calls = s.user.calls;
  d.posts = s.user.posts;
  d.uploads = s.user.uploads;
  d.downloads = s.user.downloads;
  d.expert = s.user.expert;
  d.prev_call = s.prev_last_on;
  d.seconds_left = session_seconds_left(s);
  d.seconds_on = session_seconds_on(s);
  d.cols = s.term.cols;
  d.rows = s.term.rows;
  d.ansi = s.term.ansi;
  d.bbs_name = s.settings->main.bbs.name;
  d.sysop = s.settings->main.bbs.sysop;
  // One clock reading serves both values, so they agree: 13:05:09 gives "13:05" and 47109 seconds.
  std::time_t now = now_unix();
  std::tm tm{};
  localtime_r(&now, &tm);
  d.local_hm = fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
  d.local_day_seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // Drop-file paths end in the folder separator; on this system "/".
  d.folder_text = dos ? "D:\\" : folder.string() + "/";
  d.dos = dos;
  d.handle = handle;
  d.real_names = real_names;
  return d;
}

// An existing folder is no error, and old files are overwritten. After a failure the files already
// written stay.
void write_drop_files(const DropInfo& d, const std::filesystem::path& folder) {
  check_off_loop("writing the drop files in " + folder.string());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(ec.message()).with("making " + folder.string());
  const DropFiles f = drop_file_lines(d);
  write_drop_file(folder, "DOOR.SYS", f.door_sys);
  write_drop_file(folder, "DORINFO1.DEF", f.dorinfo);
  // Node 1 already has its numbered name from the line above; node 3 gets both DORINFO1.DEF and
  // DORINFO3.DEF.
  if (d.node >= 2) write_drop_file(folder, "DORINFO" + std::to_string(d.node) + ".DEF", f.dorinfo);
  write_drop_file(folder, "CHAIN.TXT", f.chain_txt);
  write_drop_file(folder, "DOOR32.SYS", f.door32_sys);
}

}  // namespace kestrove::doors
