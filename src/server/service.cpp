#include "server/service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "base/error.hpp"
#include "server/run.hpp"

extern char** environ;

namespace kestrove {

namespace fs = std::filesystem;

namespace {

bool is_control_text(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// Runs a program with fixed arguments (no shell) and gives its exit status,
// or -1 when it could not be started.
int run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void systemctl_or_fail(const std::string& systemctl, const std::vector<std::string>& args) {
  int rc = run_program(systemctl, args);
  if (rc == 0) return;
  std::string line = "systemctl";
  for (const auto& a : args) line += " " + a;
  throw Error(rc < 0 ? line + " could not be run" : line + " ended with status " + std::to_string(rc));
}

// Writes the unit as a new file; fails when one is there already.
void create_unit_file(const fs::path& target, const std::string& text) {
  std::string tmpl = (target.parent_path() / ".kestrovebbs.service.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw Error(system_error_text(errno)).with("writing " + target.string());
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw Error(system_error_text(e)).with("writing " + target.string());
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) fail(errno);
  ::close(fd);
  // link() refuses an existing name, so an installed unit is never replaced.
  int rc = ::link(tmpl.c_str(), target.c_str());
  int e = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    if (e == EEXIST) throw Error("the service is installed already (" + target.string() + ")");
    throw Error(system_error_text(e)).with("writing " + target.string());
  }
}

// A path as one word for a shell command the sysop may paste.
std::string shell_word(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+:,@%", c) != nullptr));
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Replaces the file with the text, through a temporary file beside it.
void replace_file(const fs::path& file, const std::string& text) {
  std::string tmpl = file.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fchmod(fd, 0644) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) ::unlink(tmpl.c_str());
}

// The service manager's stop request is SIGTERM. This thread waits for it
// (the signal is blocked everywhere else) and fires the stop signal once;
// later requests find nothing to send.
class StopOnSigterm {
 public:
  explicit StopOnSigterm(Sender<bool> stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked before any other thread starts, so every thread inherits it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set, stop = std::optional<Sender<bool>>(std::move(stop))]() mutable {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (done_) return;
        if (stop) {
          stop->send(true);
          stop.reset();
        }
      }
    });
  }
  ~StopOnSigterm() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

fs::path service_unit_dir() {
  if (const char* d = std::getenv("KESTROVE_UNIT_DIR"); d && *d) return d;
  return "/etc/systemd/system";
}

std::string service_systemctl() {
  if (const char* s = std::getenv("KESTROVE_SYSTEMCTL")) return s;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/systemctl";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string service_unit_user(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) throw Error(system_error_text(errno)).with("BBS folder " + folder.string());
  if (st.st_uid == 0) return "";
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(st.st_uid);
}

void service_command(std::string_view action, const fs::path& folder) {
  const fs::path dir = service_unit_dir();
  if (::access(dir.c_str(), W_OK) != 0)
    throw Error(system_error_text(errno) + " (" + dir.string() + ")").with("could not open the service manager (run this as root)");
  if (action != "install" && action != "remove") throw Error::usage("kestrove service install|remove [-d FOLDER]");
  const fs::path unit = dir / kServiceUnitName;
  const std::string systemctl = service_systemctl();

  if (action == "install") {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message());
    if (is_control_text(folder.string()) || is_control_text(exe.string()))
      throw Error("a unit cannot name a path with control characters in it: " + folder.string());
    // The service runs as the folder's owner, who owns what the board writes.
    create_unit_file(unit, service_unit_text(exe, folder, service_unit_user(folder)));
    if (systemctl.empty()) {
      std::cout << "Installed the KestroveBBS service for " << folder.string()
                << " (no systemctl here: enable and start " << kServiceUnitName << " yourself).\n";
      return;
    }
    systemctl_or_fail(systemctl, {"daemon-reload"});
    systemctl_or_fail(systemctl, {"enable", "--now", std::string(kServiceUnitName)});
    std::cout << "Installed and started the KestroveBBS service for " << folder.string() << ".\n";
    return;
  }

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(unit, ec)))
    throw Error("the service is not installed (no " + unit.string() + ")");
  // Stopping is asked for and not checked: a service that is not running is
  // no problem.
  if (!systemctl.empty()) run_program(systemctl, {"disable", "--now", std::string(kServiceUnitName)});
  if (::unlink(unit.c_str()) != 0) throw Error(system_error_text(errno)).with("removing " + unit.string());
  if (!systemctl.empty()) run_program(systemctl, {"daemon-reload"});
  std::cout << "Removed the KestroveBBS service.\n";
}

void service_run(const fs::path& bbs_folder, ServerTasks tasks) {
  std::error_code ec;
  fs::path folder = fs::absolute(bbs_folder, ec);
  if (ec) folder = bbs_folder;
  const fs::path error_file = folder / "logs" / "service-error.txt";

  const char* invocation = std::getenv("INVOCATION_ID");
  if (!invocation || !*invocation) {
    // Started by hand (a container, WSL, a test): the board runs with `run`.
    Error e = Error("INVOCATION_ID is not set, so systemd did not start this process; outside the service "
                    "manager start the board with: kestrove run -d " +
                    shell_word(folder.string()))
                  .with("not started by the service manager");
    replace_file(error_file, e.joined());
    throw e;
  }

  auto [stop_tx, stop_rx] = make_channel<bool>();
  StopOnSigterm control(std::move(stop_tx));

  try {
    require_a_bbs(bbs_folder);
    Config config = load_config(folder);
    Db db = db_open(data_dir(config) / "kestrove.db");
    run_server(std::move(config), std::move(db), std::move(stop_rx), std::move(tasks));
  } catch (...) {
    // Nothing of a failed start reaches a console: the file keeps the
    // reason (with no logs folder nothing is written). The error still
    // goes on, so the service manager sees the start fail.
    Error e = current_exception_error();
    replace_file(error_file, e.joined());
    throw e;
  }
}

}  // namespace kestrove
