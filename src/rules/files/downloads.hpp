// What a download that reached its last byte leaves behind, whichever face
// sent it (web, FTP).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/handle.hpp"

namespace kestrove {

struct FinishedDownload {
  int64_t file_id = 0;
  std::string file_name;  // named in a failure's warning
  int64_t user_id = 0;
  int64_t bytes = 0;
  int64_t cost = 0;       // credits charged
  std::string log_line;   // the activity-log line
};

// Three steps, each on its own so that one failing never skips another:
// the file's download count, the downloader's counts and charge, the log
// line. A failed step is logged as a warning naming `face` ("web", "ftp"),
// the step and the file. Blocking work.
void record_finished_download(const Db& db, std::string_view face, const FinishedDownload& d);

}  // namespace kestrove
