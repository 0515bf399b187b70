// The event scheduler: timed [[event]] entries, run-now requests and queued
// job names from the event queue, the built-in jobs and the nightly upkeep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace kestrove {

struct Server;
class Registry;

void register_events(Registry& r);

// The task body: runs until the server's task set is dropped.
boost::asio::awaitable<void> event_scheduler(std::shared_ptr<Server> server, Receiver<std::string> queue);

// True when the event is due now; reads and updates its "event:" record.
bool event_due(const Db& db, const Event& e);
// "event:NAME[\tWHO]": the configured event (matched without regard to
// ASCII case) and who asked ("sysop" when not said).
std::optional<std::pair<Event, std::string>> parse_event_request(const Config& c, std::string_view item);

// The last n non-blank lines (trailing white space removed), at most 2000
// characters.
std::string output_tail(std::string_view text, size_t n);

// A sysop's command line through /bin/sh -c, standard input on /dev/null,
// standard output then standard error captured.
struct CommandOutcome {
  std::optional<int> code;  // none when a signal ended it
  int signal = 0;
  std::string output;  // stdout followed by stderr, raw
};
CommandOutcome run_shell_command(const std::string& command, const std::filesystem::path& dir);

// One built-in job by name ("backup", "maintenance", ...); throws Error.
void run_job(Server& s, const std::string& name);
bool is_builtin_job(std::string_view run);

// One run of an event, recorded in event_runs and the activity log.
boost::asio::awaitable<void> run_event(std::shared_ptr<Server> s, Event e, std::string who);

// The scheduler's work of one timer tick and of one queue item.
boost::asio::awaitable<void> scheduler_tick(std::shared_ptr<Server> s);
boost::asio::awaitable<void> scheduler_serve(std::shared_ptr<Server> s, std::string item);

// ---- The running and waiting state, and run-now requests ----
void set_running_event(std::optional<std::string> name);
void clear_waiting_request(const std::string& name);
// Empty on success, else the text to show the sysop.
std::optional<std::string> request_event_run(Server& s, std::string_view name, std::string_view who);
std::string event_state_text(std::string_view name);
std::string event_when_text(const Event& e);
std::string run_duration_text(int64_t start, int64_t end);

// ---- Nightly upkeep ----
void run_maintenance(Server& s);      // throws Error
void run_backup_job(Server& s);       // never fails; reports to the activity log
std::string make_backup(const Config& c, const Db& db);  // throws Error
std::vector<User> purge_inactive_users(Server& s, bool list_only, int64_t node);
std::optional<std::string> check_disk_space(const Config& c, Server& s);

}  // namespace kestrove
