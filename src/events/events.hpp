// The event scheduler: timed [[event]] entries, run-now requests and queued
// job names from the event queue, the built-in jobs, DOS and command events,
// and the nightly upkeep. The state the sysop's screens share (the request,
// what runs and waits, the schedule texts) is server/event_requests.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "server/event_requests.hpp"
#include "rules/users/inactive.hpp"

namespace ftn {
struct FtnConfig;
}
namespace qwk {
struct QwkConfig;
}

namespace kestrove {

struct Server;
class Registry;

// The binkp mailer of the running server (the ftnmail module's): runs until
// the process ends; an error means it could not start (its listen address).
using MailerFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<const ftn::FtnConfig>,
                                                            std::shared_ptr<Server>)>;

// The scheduler, which starts `mailer` once at its own start when ftn.toml
// asks for a mailer.
void register_events(Registry& r, MailerFn mailer);

// The FidoNet and QWK settings a job works with; null when the file is
// missing or did not load. `shared_ftn` is the copy made once at the
// scheduler's start (present exactly when ftn.toml loaded then): the links
// are called with it.
struct JobSettings {
  std::shared_ptr<const ftn::FtnConfig> ftn;
  std::shared_ptr<const qwk::QwkConfig> qwk;
  std::shared_ptr<const ftn::FtnConfig> shared_ftn;
};

struct JobContext {
  std::string name;
  JobSettings settings;
  std::shared_ptr<Server> server;
};

// What the scheduler keeps between ticks.
struct SchedulerState {
  std::shared_ptr<const Config> seen;  // the settings snapshot last looked at
  JobSettings settings;
  std::map<std::string, Clock::steady_point> hub_exchanged;  // hub id -> last automatic exchange
  std::optional<Clock::steady_point> last_disk_check;
  // ftn.toml loaded at the start with a `listen` address or a link that
  // polls: the mailer runs, with settings.shared_ftn.
  bool mailer_wanted = false;
};

// The task body: runs until the server's task set is dropped; the mailer
// it starts (when wanted and given) ends with it.
boost::asio::awaitable<void> event_scheduler(std::shared_ptr<Server> server, Receiver<std::string> queue,
                                             MailerFn mailer = {});

// The start: closes the runs a stopped process left open and loads ftn.toml
// and qwk.toml (a failure is logged and that network stays off); logs
// whether the mailer runs, and warns of a `[servers] binkp` that the sysop
// may think starts it.
boost::asio::awaitable<SchedulerState> scheduler_start(std::shared_ptr<Server> s);
// The work of one timer tick and of one queue item.
boost::asio::awaitable<void> scheduler_tick(std::shared_ptr<Server> s, SchedulerState& st);
boost::asio::awaitable<void> scheduler_serve(std::shared_ptr<Server> s, SchedulerState& st, std::string item);

// True when the event is due now; reads and updates its "event:" record.
bool event_due(const Db& db, const Event& e);
// "event:NAME[\tWHO]": the configured event (matched without regard to
// ASCII case) and who asked ("sysop" when not said).
std::optional<std::pair<Event, std::string>> parse_event_request(const Config& c, std::string_view item);

// The last n non-blank lines (trailing white space removed), at most 2000
// characters.
std::string output_tail(std::string_view text, size_t n);

// A child process that ended: its exit code, or the signal that ended it.
struct CommandOutcome {
  std::optional<int> code;  // none when a signal ended it
  int signal = 0;
  std::string output;  // stdout followed by stderr, raw (command only)
};
// The child being waited for, so that an abandoned run can kill it: set to
// the child's process group while it runs, 0 once it has been reaped.
using ChildSlot = std::shared_ptr<std::atomic<int>>;

// A sysop's command line through /bin/sh -c, standard input on /dev/null,
// standard output then standard error captured. Throws Error when it cannot
// be started.
CommandOutcome run_shell_command(const std::string& command, const std::filesystem::path& dir,
                                 ChildSlot child = nullptr);

// A DOS event: the configuration text for DOSBox, and the run. The time
// limit ends the program (killed) with an Error "DOS job ran for 30 minutes;
// stopped" for the default.
std::string dos_event_config(const Config& c, const Event& e);
CommandOutcome run_dos_event(const Config& c, const Event& e, std::chrono::seconds limit,
                             ChildSlot child = nullptr);

// One built-in job by name ("backup", "ftn-toss", "qwk-exchange:HUB", ...).
// Throws Error when the job fails.
boost::asio::awaitable<void> run_job(JobContext ctx);
// The job names an event's `run` may give (exactly, letter case included).
bool is_builtin_job(std::string_view run);

// One run of an event, recorded in event_runs and the activity log. The
// DOS time limit is a parameter for the tests.
boost::asio::awaitable<void> run_event(std::shared_ptr<Server> s, Event e, std::string who, JobSettings settings,
                                       std::chrono::seconds dos_limit = std::chrono::seconds(1800));

// ---- Nightly upkeep (blocking: run on the pool) ----
void run_maintenance(Server& s);                         // throws Error
void run_backup_job(Server& s);                          // throws Error when the backup failed
std::string make_backup(const Config& c, const Db& db);  // throws Error
// At start: backups found readable by others become the owner's only.
void mend_backup_modes(const Config& c, const Db& db);
std::optional<std::string> check_disk_space(const Config& c, Server& s);

}  // namespace kestrove
