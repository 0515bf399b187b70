// The door I/O relay: the caller's connection joined to a door's byte
// streams, and the child-wait task that tells the relay when the door's
// process has ended. Everything here runs on the caller's session task,
// except the process wait itself, which blocks and goes to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "term/connstream.hpp"

namespace kestrove {
struct Session;
namespace doors {

// The one-shot signal that the door's process has ended. The receiver also
// reads the end when every sender is gone without sending.
struct Exited {};
using ExitNotice = Receiver<Exited>;
using ExitSender = Sender<Exited>;

// Joins the caller and the door until the caller hangs up (the terminal's
// hung-up flag is then set), either door stream ends or fails, the exit
// notice arrives (the door's late output is drained first) or the caller's
// time runs out. Keys the caller typed ahead go to the door first. Door
// output goes to the caller's connection as the door wrote it, past the
// terminal's buffer and character conversion. At the end the door's input
// is shut down (`door_in.shutdown()`), so the door sees the end of its input.
// In line mode (a program that reads whole lines) the door's LF reaches the
// caller as CR LF, and the caller types a line with echo and Backspace that
// the door gets at Enter, ended by a LF. Never fails.
boost::asio::awaitable<void> door_relay(Session& s, ConnStream& door_out, ConnStream& door_in,
                                        std::optional<ExitNotice> exit_notice, bool line_mode = false);

// A door program's process, leader of a process group of its own so that
// whatever it starts can be stopped with it. Until it is reaped its process
// id cannot be reused, so signals to its group never reach a stranger.
class DoorProcess {
 public:
  explicit DoorProcess(pid_t pid) : pid_(pid) {}
  ~DoorProcess();  // a process still here is killed with its group and reaped
  DoorProcess(const DoorProcess&) = delete;
  DoorProcess& operator=(const DoorProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Signals the whole group; false when nothing of it is left.
  bool signal_group(int sig) const;
  // Collects the ended leader's status (the wait must have seen it end).
  void reap();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// How a door's process ended: its exit status, or the error of waiting.
struct ChildEnd {
  int status = -1;  // as waitid reports it (exit code, or the signal)
  bool signalled = false;
  std::string error;  // why the wait failed; empty when it did not
};

// Waits (on the blocking pool) until the process has ended, without reaping
// it, then sends the exit notice, whether or not anyone still listens.
boost::asio::awaitable<ChildEnd> child_wait(std::shared_ptr<DoorProcess> child, ExitSender notice);

// The kill request of a door whose program the system may have to end (DOS
// doors): sent, or its sender dropped, it asks for the end.
using KillRequest = Receiver<Exited>;
using KillSender = Sender<Exited>;
// Waits for the first of the process ending or the kill request; on the
// request the process's group is killed and waited for. Then sends the exit
// notice. Gives the exit code when the program ended by itself and the wait
// worked, none otherwise.
boost::asio::awaitable<std::optional<int>> child_wait_or_kill(std::shared_ptr<DoorProcess> child,
                                                              KillRequest kill, ExitSender notice);

// The pipe or socket ends a native door is started with.
struct SpawnPlan {
  std::vector<std::string> argv;  // argv[0] is looked up on the PATH
  std::string dir;                // working folder
  std::vector<std::pair<std::string, std::string>> env;  // added to the server's
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: inherited
  int stderr_fd = -1;  // -1: /dev/null when stdout is given, else inherited
  int keep_fd = -1;    // one more descriptor the program inherits under its number
};
// Starts the program in a new process group; the OS error when it cannot.
std::shared_ptr<DoorProcess> spawn_door_process(const SpawnPlan& plan);

// How long a door's program may go on after its relay has ended before its
// group is stopped: `grace` after the relay, then SIGTERM, then `kill_after`
// more before SIGKILL. A single-node door stays claimed all that time.
struct StopTimes {
  std::chrono::milliseconds grace{10'000};
  std::chrono::milliseconds kill_after{2'000};
};
StopTimes door_stop_times();
void set_door_stop_times(StopTimes t);  // tests shorten them

}  // namespace doors
}  // namespace kestrove
