// `kestrove run`: the folders, the process log, the runtime and the top-level
// task that starts the listeners and the event scheduler as one task set and
// waits for Ctrl+C / SIGTERM, the service stop, or the set to empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"

namespace kestrove {

struct Server;
class Registry;

// The service's stop signal: a value, or the loss of every sender, stops the
// server.
using StopSignal = Receiver<bool>;

// What the top-level task starts. A listener takes the Server and its own
// copy of its `[servers]` address and ends only by failing; the scheduler
// takes the Server and the event queue's receiver. Each is a coroutine
// function taking its arguments by value (an aborted task may still run for
// a moment after the top-level task has returned).
using ListenerFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<Server>, std::string)>;
using SchedulerFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<Server>, Receiver<std::string>)>;

// Work done once at start, before anything listens, on what a killed run
// left behind; an error is logged and the start goes on.
using StartSweepFn = std::function<void(const Config&, const Db&)>;

struct ListenerEntry {
  std::string name;                 // "telnet", also the task's name
  std::string Servers::*address;    // started only when this is not empty
  ListenerFn run;
};

// What the sysop should hear of the settings at start (keys nothing reads,
// values left as the starter files have them): each line is logged as a
// warning after the start banner. Reads files; runs off the network threads.
using StartNotesFn = std::function<std::vector<std::string>(const Config&)>;

struct ServerTasks {
  std::vector<ListenerEntry> listeners;  // started in this order
  SchedulerFn scheduler;                 // always started (when set)
  std::vector<StartSweepFn> start_sweeps;  // run in this order
  StartNotesFn start_notes;              // when set
  // What the features registered, for the server's sessions.
  std::shared_ptr<const Registry> features;
};

// Holds the event queue open until the task is aborted: the scheduler of a
// build without one.
boost::asio::awaitable<void> hold_event_queue(std::shared_ptr<Server> server, Receiver<std::string> queue);

// The temporary files that an interrupted settings write leaves (NAME.new
// beside kestrove.toml and the feature files, and beside menus.toml): each
// plain file of exactly such a name is removed, with a log line. Gives the
// paths removed.
std::vector<std::filesystem::path> remove_settings_leftovers(const Config& config);

// The start-up warning of a board without users: how its sysop account is
// made, naming the folder (absolute, quoted for the shell where needed).
std::string no_users_line(const std::filesystem::path& home);

// Takes the folder lock, creates the folders, installs the process log,
// removes the settings leftovers, runs the start sweeps, builds the runtime
// and blocks until the server has stopped. The command line passes no stop
// signal; the service passes its receiver.
void run_server(Config config, Db db, std::optional<StopSignal> stop, ServerTasks tasks);

// The error the run ends with when every listener it started has stopped
// (their addresses taken by other programs, say).
inline constexpr std::string_view kNoListenerLeft = "no listener left: the board stops, as nobody can reach it";

// The top-level task. Without a stop signal SIGINT and SIGTERM both stop the
// server ("stopping"); with one only SIGINT does, as SIGTERM is then the
// service manager's stop request, which the service turns into the signal.
boost::asio::awaitable<void> server_main(Config config, Db db, std::optional<StopSignal> stop,
                                         ServerTasks tasks);

}  // namespace kestrove
