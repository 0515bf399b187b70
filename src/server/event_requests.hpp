// What the sysop's event screens (sysop menu, web pages) and the scheduler
// share about configured events: which one runs now, which are asked for and
// not run yet, the run-now request itself, and the texts that describe an
// event's schedule and its runs. The scheduler lives above in events/; the
// screens reach this through the server layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "db/events.hpp"

namespace kestrove {

struct Server;

// The event running now (none between runs); one per process.
void set_running_event(std::optional<std::string> name);
// The name leaves the asked-for set (no effect when absent).
void clear_waiting_request(const std::string& name);

// Queues "event:NAME\tWHO" for the scheduler, once per event until that run
// has ended. Nothing on success, else the text to show the sysop. It writes
// the activity log: call it on the blocking pool.
std::optional<std::string> request_event_run(Server& s, std::string_view name, std::string_view who);

// The nightly upkeep the scheduler runs every day whatever the settings
// say (its run record is kept under its name like any event's).
Event nightly_maintenance_event();

// "running", "waiting" or "".
std::string event_state_text(std::string_view name);
// "every 15 min", "daily 03:00" or "no time set".
std::string event_when_text(const Event& e);
// The next run: "off", "now", "-", "03:00" today or "Tue 03:00" on another
// day. Reads the event's due record.
std::string event_schedule_text(const Db& db, const Event& e);
// "14 Dec 03:00:07" in local time; "-" before 1970-01-01 00:00:01.
std::string format_run_start(int64_t unix_secs);
// "-" while running, else "59s", "3m05s".
std::string run_duration_text(const EventRun& r);

// The instant of a local date and time: a time that a change to summer time
// skips is moved one hour later, the earlier of two instants is taken when
// the clocks go back; none when there is no such local time.
std::optional<int64_t> local_datetime_at(int year, int month, int day, int hour, int minute);

}  // namespace kestrove
