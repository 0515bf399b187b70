// The event history (event_runs): one row per run of a configured event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"

namespace kestrove {

struct EventRun {
  int64_t id = 0;
  std::string name;
  int64_t start = 0;
  int64_t end = 0;  // 0 while the run goes on
  std::string status;  // "running", "ok", "failed"
  std::optional<int64_t> code;
  std::string result;
  std::string output;
  std::string who;
  bool operator==(const EventRun&) const = default;
};

// The recording statements never fail their caller: a database error is
// logged and the run goes on. A failed insert gives -1, which matches no row.
int64_t start_event_run(const Db& db, std::string_view name, std::string_view who) noexcept;
void finish_event_run(const Db& db, int64_t id, bool ok, std::optional<int64_t> code,
                      std::string_view result, std::string_view output) noexcept;
// Keeps the newest 200 rows of each event name.
void prune_event_runs(const Db& db) noexcept;
// Closes the rows a stopped process left open, as failed with no duration.
void fail_interrupted_runs(const Db& db) noexcept;

// Newest first; with a name only that event's runs (compared exactly).
std::vector<EventRun> load_event_runs(const Db& db, std::optional<std::string> name, int64_t limit);

// The activity-log ids, for reading what a job wrote at node 0; none (logged)
// when the log does not read.
std::optional<int64_t> max_log_id(const Db& db) noexcept;
std::vector<std::string> node0_log_after(const Db& db, int64_t id);
// Drops activity-log lines older than the given Unix time; gives how many.
int64_t prune_log_before(const Db& db, int64_t time);

}  // namespace kestrove
