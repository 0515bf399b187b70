// What a download that reached its last byte leaves behind, whichever face
// sent it (a terminal transfer, the web, FTP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

struct FinishedDownload {
  int64_t file_id = 0;    // 0: no row stands for the file; only the user is counted
  std::string file_name;  // named in a failure's warning
  int64_t user_id = 0;
  int64_t bytes = 0;
  int64_t cost = 0;       // credits charged
  std::string log_line;   // the activity-log line
  uint16_t node = 0;      // the node the line is logged at (0: none)
};

// Three steps, each on its own so that one failing never skips another:
// the file's download count, the downloader's counts and charge, the log
// line. A failed step is logged as a warning naming `face` ("terminal",
// "web", "ftp"), the step and the file. The downloader's row after the
// counts, none when that step failed or found no row. Blocking work.
std::optional<User> record_finished_download(const Db& db, std::string_view face, const FinishedDownload& d);

}  // namespace kestrove
