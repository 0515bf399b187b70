// The classic door drop files, written into the node folder before a program
// door starts: DOOR.SYS, DORINFO1.DEF (and DORINFOn.DEF), CHAIN.TXT and
// DOOR32.SYS, CR LF lines in CP437.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrove {
struct Session;
namespace doors {

// What the drop files say, gathered from the session.
struct DropInfo {
  int64_t node = 1;
  std::string alias, real_name, location;
  int64_t level = 0, user = 0, calls = 0, posts = 0, uploads = 0, downloads = 0;
  bool expert = false;
  int64_t prev_call = 0;     // Unix seconds
  int64_t seconds_left = 0;  // the session's
  int64_t seconds_on = 0;
  uint16_t cols = 80, rows = 24;
  bool ansi = true;
  std::string bbs_name, sysop;
  std::string local_hm;          // now, "%H:%M"
  int64_t local_day_seconds = 0;  // now, since local midnight
  std::string folder_text;       // the folder and its separator, or "D:\"
  bool dos = false;
  int64_t handle = -1;
  bool real_names = false;
};

struct DropFiles {
  std::vector<std::string> door_sys, dorinfo, chain_txt, door32_sys;
};
DropFiles drop_file_lines(const DropInfo& d);

// "%m/%d/%y" of a local date; "01/01/80" when it cannot be shown.
std::string drop_file_date(int64_t unix_secs);
// The lines joined with CR LF, one more after the last, in CP437.
void write_drop_file(const std::filesystem::path& folder, const std::string& name,
                     const std::vector<std::string>& lines);
DropInfo drop_info(const Session& s, const std::filesystem::path& folder, bool dos, int64_t handle,
                   bool real_names);
// Makes the folder and writes every file; the first failure is thrown.
void write_drop_files(const DropInfo& d, const std::filesystem::path& folder);

}  // namespace doors
}  // namespace kestrove
