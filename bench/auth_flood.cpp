// Password floods against a server in a child process: 100 callers at once
// giving a wrong password over telnet, then over SSH, while one real caller
// logs on. Reports the server's peak memory during each flood, its memory a
// second after the flood has ended, and how long the real caller waited
// from sending its password to being let in; then the memory that 100 SSH
// callers logged on with a password hold.
//
// A measurement, not a timed test: one iteration, figures as counters.
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bench/telnet_caller.hpp"
#include "db/handle.hpp"
#include "db/users.hpp"
#include "net/net.hpp"
#include "net/ssh.hpp"
#include "server/server.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace kestrove;
using Wall = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using bench::free_port;
using bench::read_until;

constexpr int kFlood = 100;
constexpr const char* kAlias = "Alice";
constexpr const char* kPassword = "secret99";
// The callers answer the UTF-8 probe as a terminal that shows its bytes.
constexpr const char* kNoUtf8 = "\x1b[24;4R";

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The server with telnet and SSH listeners on loopback ports, forked so
// that its memory is its own.
class ServerChild {
 public:
  // Returns once the child has reported its SSH port, so a caller can connect over SSH straight
  // away. The telnet port is picked before the fork, which is how both processes know it; the SSH
  // port is picked in the child and comes back through the pipe.
  ServerChild() {
    dir_ = fs::temp_directory_path() / ("kestrove-bench-flood-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "kestrove.toml") << "[bbs]\nnodes = 250\n";
    telnet_port_ = free_port();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // The child gets its own copy of this object, with dir_ and telnet_port_ already set. It must
    // not return into the benchmark runner, so it stays in serve().
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The read blocks until the child writes its port. As the parent has closed its own write end,
    // a child that dies first gives an end of file here instead of an endless wait, and the short
    // read aborts.
    uint16_t port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
    ssh_port_ = port;
  }
  // The child sits in an endless pause loop, so it is killed outright. Waiting for it before the
  // removal means that it no longer writes into the folder being deleted.
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t telnet_port() const { return telnet_port_; }
  uint16_t ssh_port() const { return ssh_port_; }
  // Takes the resident size from /proc: a line "VmRSS:   51200 kB" gives 51200, as stol skips the
  // blanks and stops at the unit. Gives -1 if the file cannot be read or has no such line.
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

 private:
  // Runs in the child and does not return. The closing pause loop also keeps rt, server and db
  // alive, since the listeners work with them.
  void serve(int out) {
    spdlog::set_level(spdlog::level::err);
    Config c = load_config(dir_);
    c.main.security.lookup_hosts = false;
    Db db = db_open(data_dir(c) / "kestrove.db");
    // Wrong and right passwords are both tried against this one account, so it has to exist before
    // the listeners start.
    create_user(db, kAlias, kPassword, 20, 600);
    auto [tx, rx] = make_channel<std::string>();
    auto server = server_new(std::move(c), db, std::move(tx));
    server->features = kestrove::testing::full_features();
    Runtime rt;
    asio::co_spawn(rt.io(), telnet_listener("127.0.0.1:" + std::to_string(telnet_port_), server),
                   asio::detached);
    // Port 0 lets the system choose a free port. The callback sends the number up the pipe, which
    // releases the parent's constructor, and then closes the write end. The pending limit of 512
    // leaves room for the 101 callers that connect together.
    asio::co_spawn(rt.io(),
                   ssh_listener_with("127.0.0.1:0", server, SshLimits{.max_pending = 512},
                                     [out](uint16_t p) {
                                       (void)!::write(out, &p, sizeof p);
                                       ::close(out);
                                     }),
                   asio::detached);
    for (;;) ::pause();
  }
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t telnet_port_ = 0;
  uint16_t ssh_port_ = 0;
};

// The server starts at the first call and is shared by the benchmarks below, so a later one begins
// with whatever memory the earlier ones left in use.
ServerChild& child() {
  static ServerChild c;
  return c;
}

// Reads the server's memory every 5 ms while it lives; keeps the peak.
class RssWatch {
 public:
  // The peak starts at 0, so a failed reading of -1 cannot become the result.
  RssWatch() : thread_([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), child().rss_kb());
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~RssWatch() { stop(); }
  // May be called twice, as happens when a benchmark asks for the peak and the destructor follows:
  // the joinable test skips the second join. After the join the peak no longer changes.
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  // Declared last so that done_ and peak_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

// ---- Telnet ----

struct TelnetFlood {
  int at_password = 0;  // callers waiting with their password typed out
  int answered = 0;     // wrong ones told so
  // A plain bool and plain counters are enough, because the callers and the flood coroutine run on
  // one io_context driven by one thread.
  bool go = false;
  std::unique_ptr<asio::steady_timer> gate;  // cancelled when everyone may send
  Wall::duration real_wait{};
  bool real_in = false;
};

// One caller up to the password prompt; then all send at once.
asio::awaitable<void> telnet_caller(uint16_t port, TelnetFlood& f, bool real) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string seen;
  co_await read_until(s, seen, "Login: ", 0, kNoUtf8);
  // The temporary string lives until the whole co_await expression has finished, so the buffer
  // stays valid during the write.
  co_await asio::async_write(s, asio::buffer(std::string(kAlias) + "\r"), asio::use_awaitable);
  co_await read_until(s, seen, "Password: ", 0, kNoUtf8);
  // Nothing suspends between this count and the start of the wait below. When telnet_flood sees
  // 101, the last caller is therefore already at the gate and cannot miss the cancel.
  ++f.at_password;
  if (!f.go) {
    // Cancelling the timer ends the wait with an error. redirect_error puts it into ec, where it
    // is ignored, instead of throwing it out of the coroutine.
    boost::system::error_code ec;
    co_await f.gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The real caller sends last, behind the whole flood.
  if (real) {
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // The text seen so far already holds the first "Login: ". Searching from here on makes sure that
  // the match is the server's answer to the password.
  size_t from = seen.size();
  std::string typed = real ? std::string(kPassword) + "\r" : std::string("wrong-one\r");
  auto sent = Wall::now();
  co_await asio::async_write(s, asio::buffer(typed), asio::use_awaitable);
  if (real) {
    co_await read_until(s, seen, "Logging on to", from, kNoUtf8);
    f.real_wait = Wall::now() - sent;
    f.real_in = true;
  } else {
    co_await read_until(s, seen, "Login: ", from, kNoUtf8);
    ++f.answered;
  }
}

// Starts the callers, waits until all of them stand at the password prompt and then opens the
// gate. The frames keep a reference to f, so it must outlive the run of the io_context.
asio::awaitable<void> telnet_flood(uint16_t port, TelnetFlood& f) {
  auto ex = co_await asio::this_coro::executor;
  // An expiry at the end of time means that in practice the cancel is what ends the wait.
  f.gate = std::make_unique<asio::steady_timer>(ex, Wall::time_point::max());
  // Runs to kFlood inclusive: callers 0 to 99 send the wrong password and caller 100 is the real
  // one.
  for (int i = 0; i <= kFlood; ++i)
    asio::co_spawn(ex, telnet_caller(port, f, i == kFlood), asio::detached);
  asio::steady_timer poll(ex);
  while (f.at_password < kFlood + 1) {
    poll.expires_after(10ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  f.go = true;
  f.gate->cancel();
}

void BM_TelnetWrongPasswords(benchmark::State& state) {
  ServerChild& c = child();
  std::this_thread::sleep_for(300ms);  // the telnet listener is bound
  for (auto _ : state) {
    long before = c.rss_kb();
    RssWatch watch;
    TelnetFlood f;
    asio::io_context clients;
    asio::co_spawn(clients, telnet_flood(c.telnet_port(), f), asio::detached);
    clients.run();  // every caller has been answered and hung up
    std::this_thread::sleep_for(1s);
    long after = c.rss_kb();
    // The watch runs on through the second of calm, so the peak also covers memory that grows just
    // after the last answer.
    long peak = watch.stop();
    state.counters["wrong_answered"] = f.answered;
    state.counters["rss_before_MB"] = double(before) / 1024;
    state.counters["rss_peak_MB"] = double(peak) / 1024;
    state.counters["rss_after_MB"] = double(after) / 1024;
    // A value of -1 says that the real caller was not let in, which sets it apart from a very
    // short wait.
    state.counters["real_caller_ms"] = f.real_in ? ms(f.real_wait) : -1;
  }
}
// The second repetition meets the same server process, so its rss_before_MB shows what the first
// flood left behind.
BENCHMARK(BM_TelnetWrongPasswords)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- SSH ----

ssh_session ssh_connect_to(uint16_t port, const char* user) {
  ssh_session s = ssh_new();
  int verbosity = SSH_LOG_NOLOG;
  bool no = false;
  // libssh reads the port through a pointer to unsigned int, so the 16-bit number is widened
  // first.
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, user);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Keeps the user's own ssh configuration files from changing how the benchmark connects.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  // A failed connection frees the session here and gives null. Otherwise the session belongs to
  // the caller, who must disconnect and free it.
  if (ssh_connect(s) != SSH_OK) {
    ssh_free(s);
    return nullptr;
  }
  ssh_userauth_none(s, nullptr);
  return s;
}

// The libssh calls block, so each caller has a thread and a session of its own. The threads
// connect first, wait on go and then send their passwords together.
void BM_SshWrongPasswords(benchmark::State& state) {
  ServerChild& c = child();
  for (auto _ : state) {
    long before = c.rss_kb();
    RssWatch watch;
    std::atomic<int> ready{0}, refused{0};
    std::atomic<bool> go{false};
    std::atomic<double> real_ms{-1};
    std::vector<std::thread> clients;
    for (int i = 0; i <= kFlood; ++i) {
      clients.emplace_back([&, real = i == kFlood] {
        ssh_session s = ssh_connect_to(c.ssh_port(), "alice");
        // Counted even when the connection failed; otherwise the wait for 101 ready callers would
        // not end.
        ++ready;
        while (!go) std::this_thread::sleep_for(1ms);
        if (!s) return;
        if (real) {
          // The real caller's password goes out 50 ms after the flood's, and its clock starts
          // after that pause.
          std::this_thread::sleep_for(50ms);
          auto sent = Wall::now();
          if (ssh_userauth_password(s, nullptr, kPassword) == SSH_AUTH_SUCCESS)
            real_ms = ms(Wall::now() - sent);
        } else if (ssh_userauth_password(s, nullptr, "wrong-one") == SSH_AUTH_DENIED) {
          ++refused;
        }
        ssh_disconnect(s);
        ssh_free(s);
      });
    }
    while (ready < kFlood + 1) std::this_thread::sleep_for(5ms);
    go = true;
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(1s);
    long after = c.rss_kb();
    long peak = watch.stop();
    state.counters["wrong_refused"] = refused.load();
    state.counters["rss_before_MB"] = double(before) / 1024;
    state.counters["rss_peak_MB"] = double(peak) / 1024;
    state.counters["rss_after_MB"] = double(after) / 1024;
    state.counters["real_caller_ms"] = real_ms.load();
  }
}
BENCHMARK(BM_SshWrongPasswords)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 connections that each logged on with the password, held open.
void BM_SshLoggedOnMemory(benchmark::State& state) {
  ServerChild& c = child();
  for (auto _ : state) {
    long before = c.rss_kb();
    // Sized in advance so that each thread writes to its own slot, with no lock and no
    // reallocation. A slot stays null where the connection failed.
    std::vector<ssh_session> open(kFlood);
    std::vector<std::thread> clients;
    std::atomic<int> in{0};
    for (int i = 0; i < kFlood; ++i)
      clients.emplace_back([&, i] {
        open[i] = ssh_connect_to(c.ssh_port(), "alice");
        if (open[i] && ssh_userauth_password(open[i], nullptr, kPassword) == SSH_AUTH_SUCCESS) ++in;
      });
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(1s);
    long held = c.rss_kb();
    state.counters["logged_on"] = in.load();
    state.counters["rss_MB"] = double(held) / 1024;
    // The growth is spread over the 100 callers: from 60000 KB to 111200 KB makes 512 KB for each.
    state.counters["per_caller_KB"] = double(held - before) / kFlood;
    // The sessions are kept until the memory has been read, and closed from this thread once the
    // others have been joined.
    for (ssh_session s : open)
      if (s) {
        ssh_disconnect(s);
        ssh_free(s);
      }
    std::this_thread::sleep_for(1s);
  }
}
BENCHMARK(BM_SshLoggedOnMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
