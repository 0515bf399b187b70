// What the end of a call leaves in the database, written for many calls in
// one transaction: when a crowd hangs up at once their ends go in together,
// not each on a thread of its own waiting for the write lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

struct CallEnd {
  int64_t node = 0;
  int64_t call = 0;     // the callers row; 0 when the call made none
  bool forget = false;  // a guest's short call: out of the callers list and the counts
  int64_t minutes = 0;  // added to the user's minutes today and the statistics
  User before;          // the user record as the call found it
  User after;           // and as it leaves it: only the columns that differ are written
  std::string alias;
};

// Writes each end: the callers row closed (or forgotten, with its log line),
// the minutes added, the user's own changes saved, the minutes counted and
// "ALIAS logged off" in the activity log. A step that fails is logged to
// the process log and the rest go on, as when each call wrote its own. One
// transaction for all, unless SQLite gives it up part way: then each end is
// written again on its own.
void write_call_ends(const Db& db, const std::vector<CallEnd>& ends);

}  // namespace kestrove
