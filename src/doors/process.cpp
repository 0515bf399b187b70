// Door programs' processes: started directly (never through a shell) in a
// process group of their own, waited for on the blocking pool, and stopped
// with everything they started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/spawned.hpp"
#include "doors/relay.hpp"

extern char** environ;

namespace kestrove::doors {

namespace {

std::mutex stop_mutex;
StopTimes stop_times;

}  // namespace

StopTimes door_stop_times() {
  std::lock_guard lk(stop_mutex);
  return stop_times;
}

void set_door_stop_times(StopTimes t) {
  std::lock_guard lk(stop_mutex);
  stop_times = t;
}

DoorProcess::~DoorProcess() {
  if (reaped_) return;
  // Dropped while running (the server is stopping): nothing of it stays.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool DoorProcess::signal_group(int sig) const {
  if (reaped_) return false;
  return ::kill(-pid_, sig) == 0;
}

void DoorProcess::reap() {
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::shared_ptr<DoorProcess> spawn_door_process(const SpawnPlan& plan) {
  if (plan.argv.empty() || plan.argv.front().empty()) throw Error("the door has no command");
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env_map[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : plan.env) env_map[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = plan.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (plan.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, plan.stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (plan.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, plan.stdout_fd, 1);
  if (plan.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, plan.stderr_fd, 2);
  else if (plan.stdout_fd >= 0) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A dup onto itself clears close-on-exec in the child alone, so the
  // descriptor never leaks into programs other sessions start meanwhile.
  if (plan.keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, plan.keep_fd, plan.keep_fd);
  if (!plan.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, plan.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(system_error_text(rc));
  return std::make_shared<DoorProcess>(pid);
}

namespace {

// Seen ended but left unreaped: its id stays reserved until the launch has
// stopped what is left of its group.
boost::asio::awaitable<ChildEnd> wait_ended(pid_t pid) {
  auto job = [pid] {
    ChildEnd end;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
      end.error = system_error_text(errno);
      return end;
    }
    end.status = info.si_status;
    end.signalled = info.si_code != CLD_EXITED;
    return end;
  };
  ChildEnd end = co_await run_blocking(std::move(job));
  co_return end;
}

// The wait on the blocking pool cannot be called off, so it runs as a task
// of its own and reports on a channel, which can be raced.
boost::asio::awaitable<void> report_end(pid_t pid, Sender<ChildEnd> ended) {
  ChildEnd end = co_await wait_ended(pid);
  ended.send(std::move(end));
}

}  // namespace

boost::asio::awaitable<ChildEnd> child_wait(std::shared_ptr<DoorProcess> child, ExitSender notice) {
  ChildEnd end = co_await wait_ended(child->pid());
  notice.send(Exited{});
  co_return end;
}

boost::asio::awaitable<std::optional<int>> child_wait_or_kill(std::shared_ptr<DoorProcess> child,
                                                              KillRequest kill, ExitSender notice) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [ended_tx, ended_rx] = make_channel<ChildEnd>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, report_end(child->pid(), std::move(ended_tx)),
                        log_escape(fmt::format("door: waiting for process {}", child->pid())));
  auto ended = ended_rx.receive();
  auto asked = kill.receive();
  auto first = co_await (std::move(ended) || std::move(asked));
  std::optional<int> result;
  if (first.index() == 0) {
    const std::optional<ChildEnd>& end = std::get<0>(first);
    if (end && end->error.empty() && !end->signalled) result = end->status;
  } else {
    child->signal_group(SIGKILL);
    std::optional<ChildEnd> end = co_await ended_rx.receive();
    (void)end;  // terminated on request: no exit code to give
  }
  notice.send(Exited{});
  co_return result;
}

}  // namespace kestrove::doors
