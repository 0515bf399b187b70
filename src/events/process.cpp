// The child processes of events: a sysop's command line through /bin/sh -c
// with its output captured, and DOSBox for a DOS event with a time limit.
// Both run on the blocking pool; the child's process group is published in
// a ChildSlot so that an abandoned run (the server stopping) can kill it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "events/events.hpp"
#include "rules/doors/dosbox.hpp"

extern char** environ;

namespace kestrove {

namespace fs = std::filesystem;

namespace {

struct Spawn {
  std::string program;            // a path, or a name looked up on the PATH
  std::vector<std::string> args;  // after argv[0]
  fs::path dir;                   // the working folder; empty keeps ours
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  bool capture = false;           // stdout and stderr to pipes, else /dev/null
};

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest(path ? path : "/usr/bin:/bin");
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw Error("not found on the PATH").with("starting " + program);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the child in a process group of its own. What the child could not
// do (enter the folder, start the program) comes back through a pipe that
// the exec closes, so a failure to start is an error here, not an exit code.
Child spawn(const Spawn& sp, const ChildSlot& slot) {
  const std::string path = resolve_program(sp.program);
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_s = {sp.program};
  argv_s.insert(argv_s.end(), sp.args.begin(), sp.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const bool replaced = std::any_of(sp.env.begin(), sp.env.end(), [&](const auto& p) {
      return kv.size() > p.first.size() && kv.starts_with(p.first) && kv[p.first.size()] == '=';
    });
    if (!replaced) env_s.emplace_back(kv);
  }
  for (const auto& [k, v] : sp.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = sp.dir.string();

  int report[2], out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(system_error_text(errno)).with("making a pipe");
  if (sp.capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    const int e = errno;
    for (int fd : {report[0], report[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    throw Error(system_error_text(e)).with("making a pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {report[0], report[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    throw Error(system_error_text(e)).with("starting " + sp.program);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // The server's signal mask and ignored SIGPIPE would be inherited
    // through exec; the program gets the defaults a shell would give it.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    auto fail = [&](int stage) {
      const int msg[2] = {stage, errno};
      (void)!::write(report[1], msg, sizeof msg);
      ::_exit(127);
    };
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) fail(0);
    if (::dup2(sp.capture ? out[1] : null_fd, 1) < 0 || ::dup2(sp.capture ? err[1] : null_fd, 2) < 0) fail(0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(1);
    ::execve(path.c_str(), argv.data(), envp.data());
    fail(2);
  }
  ::setpgid(pid, pid);  // also here: the kill may come before the child runs
  if (slot) slot->store(pid);
  close_fd(report[1]);
  close_fd(out[1]);
  close_fd(err[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do n = ::read(report[0], msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == ssize_t(sizeof msg)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (slot) slot->store(0);
    close_fd(out[0]);
    close_fd(err[0]);
    const std::string what = msg[0] == 1 ? "entering " + dir : msg[0] == 2 ? "starting " + path : "starting " + sp.program;
    throw Error(system_error_text(msg[1])).with(what);
  }
  return {pid, out[0], err[0]};
}

CommandOutcome reap(Child& c, const ChildSlot& slot) {
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (slot) slot->store(0);
  CommandOutcome r;
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

}  // namespace

CommandOutcome run_shell_command(const std::string& command, const fs::path& dir, ChildSlot slot) {
  Spawn sp{"/bin/sh", {"-c", command}, dir, {}, true};
  Child c = spawn(sp, slot);
  std::string out, err;
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  // Until both pipes end: a child of the command that keeps them open keeps
  // the run going, as it would in a terminal.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& s = i == 0 ? out : err;
        s.append(buf, size_t(n));
        // Only the tail is ever kept: bound what a chatty command costs.
        if (s.size() > (1u << 20)) s.erase(0, s.size() - (1u << 19));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  CommandOutcome r = reap(c, slot);
  r.output = out + err;
  return r;
}

std::string dos_event_config(const Config& c, const Event& e) {
  const fs::path work = nodes_dir(c) / "event";
  const fs::path doors = xtrn_dir(c).lexically_normal();
  const fs::path dir(e.dir);
  const fs::path program_dir = (dir.is_absolute() ? dir : doors / dir).lexically_normal();
  const fs::path dos_drive = resolve_bbs_path(c, c.main.dosbox.dos_dir);
  const std::string program = dosbox_program(c.main.dosbox);
  std::string t;
  auto line = [&](const std::string& l) { t += l + "\n"; };
  line("[dosbox]");
  line(fmt::format("memsize={}", c.main.dosbox.memsize));
  for (const char* l : {"[cpu]", "cycles=max", "[mixer]", "nosound=true", "[sblaster]", "sbtype=none", "[speaker]",
                        "pcspeaker=false", "[serial]", "serial1=disabled", "serial2=disabled", "[dos]"})
    line(l);
  if (is_dosbox_x(program)) line("share=true");
  line("[autoexec]");
  line("@echo off");
  std::error_code ec;
  if (fs::is_directory(dos_drive, ec)) line("mount c \"" + dos_drive.string() + "\"");
  line("mount d \"" + work.string() + "\"");
  line("mount e \"" + doors.string() + "\"");
  line("e:");
  line("cd " + dos_drive_path(doors, program_dir));
  line("call " + e.run);
  line("exit");
  return t;
}

CommandOutcome run_dos_event(const Config& c, const Event& e, std::chrono::seconds limit, ChildSlot slot) {
  const fs::path work = nodes_dir(c) / "event";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw Error(ec.message()).with("creating " + work.string());
  const fs::path conf = work / "dosbox-event.conf";
  {
    const std::string text = dos_event_config(c, e);
    std::ofstream f(conf, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) throw Error(system_error_text(errno)).with("writing " + conf.string());
  }
  const std::string program = dosbox_program(c.main.dosbox);
  Spawn sp{program, dosbox_args(program, conf.string()), {}, {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}},
           false};
  Child child = spawn(sp, slot);
  // Through syscall(): the C library of the target has no wrapper for it.
  const int pidfd = int(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    kill_group(child.pid);
    reap(child, slot);
    throw Error(system_error_text(err)).with("waiting for " + program);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      ::close(pidfd);
      kill_group(child.pid);
      reap(child, slot);
      throw Error(system_error_text(err)).with("waiting for " + program);
    }
    ended = r > 0;
  }
  ::close(pidfd);
  if (!ended) {
    kill_group(child.pid);
    reap(child, slot);
    const int64_t secs = limit.count();
    throw Error(secs % 60 == 0 ? fmt::format("DOS job ran for {} minutes; stopped", secs / 60)
                               : fmt::format("DOS job ran for {} seconds; stopped", secs));
  }
  return reap(child, slot);
}

}  // namespace kestrove
