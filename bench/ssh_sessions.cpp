// SSH callers against a server in a child process: key exchange and
// authentication per second (as "new", which needs no hash, and with a
// password), and the server's memory with 100 callers at the log-in prompt.
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/handle.hpp"
#include "db/users.hpp"
#include "net/ssh.hpp"
#include "base/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kestrove;

namespace {

// A `kestrove run` of its own: a BBS folder and an SSH listener on a
// loopback port, in a forked child so that its memory can be read apart.
class ServerChild {
 public:
  ServerChild() {
    // Named before the fork, so parent and child hold the same path, with the parent's process id
    // in it.
    dir_ = fs::temp_directory_path() / ("kestrove-bench-ssh-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // 250 nodes leave room for the 100 callers of the memory benchmark. The temporary stream
    // closes at the end of this statement, so the file is complete before the child loads it.
    std::ofstream(dir_ / "kestrove.toml") << "[bbs]\nnodes = 250\n";
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Does not return: the child stays in serve() until the destructor kills it.
      serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    uint16_t port = 0;
    // Blocks until the listener reports its port, so no caller can connect too early. As the
    // parent has closed its own writing end, a child that dies first ends the pipe, and the short
    // read aborts instead of hanging.
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
    port_ = port;
  }
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is dead and reaped by now, so nothing writes into the folder any more. The error
    // code keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  // A field of /proc/PID/status ("VmRSS", "Threads"), in its own unit.
  long status(const std::string& field) const {
    // Opened anew on each call, since the kernel makes the text at reading time. From "VmRSS: 5120
    // kB" stol skips the blanks and stops at the unit, giving 5120; a field that is not found
    // gives -1.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

 private:
  void serve(int out) {
    Config c = load_config(dir_);
    Db db = db_open(data_dir(c) / "kestrove.db");
    // Made before the listener starts, so the account exists by the time the parent learns the
    // port. BM_SshHandshakePassword logs in with this password.
    create_user(db, "Alice", "secret99", 20, 600);
    // `rx` is not read, but it stays in scope as long as the server runs, which keeps the
    // channel's receiving end alive.
    auto [tx, rx] = make_channel<std::string>();
    auto server = server_new(std::move(c), db, std::move(tx));
    server->features = kestrove::testing::full_features();
    Runtime rt;
    // Port 0 lets the kernel choose a free one, and the callback sends the real number up the
    // pipe. The limit of 512 pending connections is well above the 100 callers that arrive
    // together.
    asio::co_spawn(rt.io(),
                   ssh_listener_with("127.0.0.1:0", server, SshLimits{.max_pending = 512},
                                     [out](uint16_t p) {
                                       (void)!::write(out, &p, sizeof p);
                                       ::close(out);
                                     }),
                   asio::detached);
    // pause returns after a handled signal, hence the loop. Leaving it would destroy the runtime
    // and the server, which are locals here.
    for (;;) ::pause();
  }
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One server for all the benchmarks, forked on first use. The static's initialisation runs once
// even when four benchmark threads arrive together, and its destructor stops the server at exit.
ServerChild& child() {
  static ServerChild c;
  return c;
}

// Gives a connected session that the caller must disconnect and free, or null after freeing it
// here. Authentication is left to the caller.
ssh_session connect(uint16_t port, const char* user) {
  ssh_session s = ssh_new();
  int verbosity = SSH_LOG_NOLOG;
  bool no = false;
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Skips the ssh configuration files, so that settings of the machine or user do not change the
  // measurement.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  // As OpenSSH does for interactive sessions.
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  if (ssh_connect(s) != SSH_OK) {
    ssh_free(s);
    return nullptr;
  }
  return s;
}

void BM_SshHandshakeNew(benchmark::State& state) {
  uint16_t port = child().port();
  for (auto _ : state) {
    ssh_session s = connect(port, "new");
    // The null test comes first, so authentication is not tried on a failed connection; the
    // clean-up below tests again for the same reason.
    if (!s || ssh_userauth_none(s, nullptr) != SSH_AUTH_SUCCESS) state.SkipWithError("handshake failed");
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Measured in wall time, because the client spends much of a handshake waiting for the server,
// which its own CPU time would not show.
BENCHMARK(BM_SshHandshakeNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

void BM_SshHandshakePassword(benchmark::State& state) {
  uint16_t port = child().port();
  for (auto _ : state) {
    ssh_session s = connect(port, "alice");
    if (!s) {
      state.SkipWithError("connect failed");
      break;
    }
    ssh_userauth_none(s, nullptr);
    if (ssh_userauth_password(s, nullptr, "secret99") != SSH_AUTH_SUCCESS) state.SkipWithError("refused");
    ssh_disconnect(s);
    ssh_free(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SshHandshakePassword)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

// Reads the channel until `want` has come (or 20 seconds passed).
bool read_until(ssh_channel ch, const std::string& want, std::string& seen) {
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Searches all the text gathered so far, so a match split between two reads is found, as is one
  // that came with an earlier call.
  while (seen.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waits at most a second at a time, so the 20-second limit is still checked when the server is
    // silent.
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 1000);
    if (n < 0) return false;
    seen.append(buf, size_t(n));
  }
  return true;
}

void BM_SshSessionsMemory(benchmark::State& state) {
  const int callers = int(state.range(0));
  uint16_t port = child().port();
  for (auto _ : state) {
    // Taken before anyone connects, as the base for the differences below; it includes whatever
    // earlier benchmarks left in the shared server.
    long base_kb = child().status("VmRSS");
    long base_threads = child().status("Threads");
    std::vector<std::pair<ssh_session, ssh_channel>> open;
    // Everyone calls at once; then each answers the size probe and waits
    // for the log-in prompt.
    for (int i = 0; i < callers; ++i) {
      ssh_session s = connect(port, "new");
      if (!s || ssh_userauth_none(s, nullptr) != SSH_AUTH_SUCCESS) {
        state.SkipWithError("handshake failed");
        break;
      }
      ssh_channel ch = ssh_channel_new(s);
      ssh_channel_open_session(ch);
      ssh_channel_request_pty_size(ch, "xterm", 80, 24);
      ssh_channel_request_shell(ch);
      open.emplace_back(s, ch);
    }
    // One text per caller, kept across both rounds: a prompt that arrives along with the probe is
    // not lost to the second round.
    std::vector<std::string> seen(open.size());
    for (size_t i = 0; i < open.size(); ++i) {
      if (!read_until(open[i].second, "\x1b[6n", seen[i])) state.SkipWithError("no probe");
      // The probe asks for the cursor's position; this answers row 24, column 80, agreeing with
      // the 80x24 terminal requested above. The reply is 8 bytes long, counting ESC.
      ssh_channel_write(open[i].second, "\x1b[24;80R", 8);
    }
    for (size_t i = 0; i < open.size(); ++i)
      if (!read_until(open[i].second, "Login: ", seen[i])) state.SkipWithError("no log-in prompt");
    // Read while the sessions are still open, since closing them first would let the server
    // release what is being measured.
    long full_kb = child().status("VmRSS");
    state.counters["server_rss_idle_MB"] = double(base_kb) / 1024;
    state.counters["server_rss_MB"] = double(full_kb) / 1024;
    // Growth from 20,000 to 45,000 kB with 100 callers would give 250 KB each.
    state.counters["per_session_KB"] = double(full_kb - base_kb) / callers;
    state.counters["server_threads"] = double(child().status("Threads") - base_threads);
    for (auto& [s, ch] : open) {
      // A channel belongs to its session, so it is freed first.
      ssh_channel_free(ch);
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
}
BENCHMARK(BM_SshSessionsMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
