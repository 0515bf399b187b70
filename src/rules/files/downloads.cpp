/*
 * Records a finished download by running each piece of bookkeeping through a wrapper that turns an
 * exception into a warning.
 */
#include "rules/files/downloads.hpp"

#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

namespace {

// Exceptions stop here, so the caller goes on to its next step.
template <class F>
void step(std::string_view face, std::string_view what, const FinishedDownload& d, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::warn("{}: {} for the download of {}: {}", face, what, d.file_name, to_error(e).joined());
  }
}

}  // namespace

std::optional<User> record_finished_download(const Db& db, std::string_view face, const FinishedDownload& d) {
  if (d.file_id > 0) step(face, "counting the file", d, [&] { count_download(db, d.file_id); });
  // Stays empty when the step below throws before assigning it.
  std::optional<User> counted;
  step(face, "counting and charging the user", d,
       [&] { counted = add_user_download(db, d.user_id, d.bytes, d.cost); });
  step(face, "logging", d, [&] { db_log(db, d.node, d.log_line); });
  return counted;
}

}  // namespace kestrove
