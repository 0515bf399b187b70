// Key echo with many callers connected: `kestrove run` on a temporary board
// with N telnet callers waiting at "Login: " (connected in batches, each one
// answering the size and UTF-8 probes), then one letter at a time sent by a
// caller picked in turn and timed until its echo comes back (a backspace
// after each keeps the field empty). The same client against a socat echo
// with as many connections open gives the floor; rounds alternate the two,
// the order turned every round. Last, the server's CPU over a window with
// every caller idle, from /proc/PID/stat, as a fraction of a core, and the
// server's resident memory per idle caller (its VmRSS with them all at
// "Login: " less its VmRSS before the first). Run by hand:
//
//   build/bench/term_echo [--callers N] [--samples S] [--rounds R]
//                         [--idle-secs T] [--kestrove build/src/kestrove]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/telnet_caller.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Wall = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Options {
  int callers = 1000;
  int samples = 2000;
  int rounds = 5;
  int batch = 50;
  int idle_secs = 10;
  std::string kestrove = "build/src/kestrove";
};

// A child process whose stdout we read until a line appears, then drain.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::thread drain;

  void start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  // Reads the child's output until `text` shows; false at its end.
  bool wait_for(const std::string& text) {
    std::string seen;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
      if (seen.find(text) != std::string::npos) break;
    }
    drain = std::thread([fd = out] {
      char b[4096];
      while (read(fd, b, sizeof b) > 0) {
      }
    });
    return true;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
    if (drain.joinable()) drain.join();
    if (out >= 0) close(out);
    pid = -1;
  }
};

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = all.rfind(')');
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A process's resident memory in KB, from /proc/PID/status.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One caller: connect, answer the probes, read until "Login: ".
asio::awaitable<void> reach_login(uint16_t port, tcp::socket& s, bool& ok) {
  try {
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    std::string utf8 = "\x1b[24;1R";
    co_await bench::read_to_login(s, utf8);
    ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "caller: %s\n", e.what());
  }
}

// Sends one byte and reads until `until` has come back; gives the time to
// the first byte of it.
asio::awaitable<double> echo_once(tcp::socket& s, char key, std::string_view until) {
  char buf[512];
  std::string got;
  auto t0 = Wall::now();
  co_await asio::async_write(s, asio::buffer(&key, 1), asio::use_awaitable);
  double first = -1;
  for (;;) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    if (first < 0) first = std::chrono::duration<double, std::micro>(Wall::now() - t0).count();
    got.append(buf, n);
    if (got.find(until) != std::string::npos) break;
  }
  co_return first;
}

// `count` samples over `socks` in turn; letter then backspace (the letter's
// echo is what is timed).
asio::awaitable<void> sample(std::vector<tcp::socket>& socks, size_t& next, int count, bool login,
                             std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    auto& s = socks[next++ % socks.size()];
    // The login field capitalises the first letter.
    double us = co_await echo_once(s, 'x', login ? "X" : "x");
    out.push_back(us);
    co_await echo_once(s, '\b', login ? "\b \b" : "\b");
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--callers") o.callers = std::stoi(v);
    else if (k == "--samples") o.samples = std::stoi(v);
    else if (k == "--rounds") o.rounds = std::stoi(v);
    else if (k == "--idle-secs") o.idle_secs = std::stoi(v);
    else if (k == "--batch") o.batch = std::stoi(v);
    else if (k == "--kestrove") o.kestrove = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  fs::path dir = fs::temp_directory_path() / ("kestrove-echo-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const uint16_t port = bench::free_port();
  {
    std::ofstream toml(dir / "kestrove.toml");
    // Enough nodes for every caller, all from one address; loopback
    // callers are never rate limited or looked up.
    toml << "[bbs]\nnodes = " << (o.callers + 10) << "\n"
         << "[servers]\ntelnet = \"127.0.0.1:" << port << "\"\nrlogin = \"\"\nssh = \"\"\nweb = \"\"\n"
         << "ssh_logins_per_address = 0\nnodes_per_address = 0\n"
         << "[security]\nmax_connects_per_minute = 0\nlookup_hosts = false\n";
  }
  Child bbs;
  bbs.start({o.kestrove, "run", "-d", dir.string()});
  if (!bbs.wait_for("listening on")) {
    std::fprintf(stderr, "kestrove did not start\n");
    return 1;
  }
  const uint16_t socat_port = bench::free_port();
  Child socat;
  socat.start({"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(socat_port) + ",reuseaddr,fork,backlog=1024,bind=127.0.0.1",
               "PIPE"});
  if (!socat.wait_for("listening on")) {
    std::fprintf(stderr, "socat did not start\n");
    return 1;
  }

  const long rss_before = rss_kb(bbs.pid);
  asio::io_context io;
  std::vector<tcp::socket> callers;
  callers.reserve(size_t(o.callers));
  auto t_connect = Wall::now();
  for (int start = 0; start < o.callers; start += o.batch) {
    int end = std::min(o.callers, start + o.batch);
    std::vector<char> ok(size_t(end - start), 0);
    for (int i = start; i < end; ++i) {
      callers.emplace_back(io);
      asio::co_spawn(io, reach_login(port, callers.back(), reinterpret_cast<bool&>(ok[size_t(i - start)])),
                     asio::detached);
    }
    io.restart();
    io.run();
    int good = int(std::count(ok.begin(), ok.end(), 1));
    if (good != end - start) {
      // Past the last node a caller is told all nodes are busy and hung up
      // on.
      std::fprintf(stderr, "batch at %d: %d of %d callers reached Login: (nodes asked for: %d)\n", start, good,
                   end - start, o.callers + 10);
      bbs.stop();
      socat.stop();
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 1;
    }
  }
  std::printf("%d callers at Login: after %.1f s\n", o.callers,
              std::chrono::duration<double>(Wall::now() - t_connect).count());
  const long rss_idle = rss_kb(bbs.pid);
  std::printf("server RSS %ld KB before the callers, %ld KB with them: %.1f KB per idle caller\n", rss_before,
              rss_idle, double(rss_idle - rss_before) / double(std::max(1, o.callers)));

  // The floor: socat echoing through a pipe, a process per connection, with
  // as many connections open as ours has callers (the keys go round them
  // as they go round ours).
  std::vector<tcp::socket> floor;
  floor.reserve(size_t(o.callers));
  for (int i = 0; i < o.callers; ++i) {
    floor.emplace_back(io);
    floor.back().connect({asio::ip::make_address("127.0.0.1"), socat_port});
    floor.back().set_option(tcp::no_delay(true));
  }

  std::vector<double> ours, peer;
  std::vector<double> ours_p50, ours_p99, peer_p50, peer_p99;
  size_t next_ours = 0, next_peer = 0;
  const int per_round = std::max(1, o.samples / o.rounds);
  std::printf("load before echo: %s\n", loadavg().c_str());
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<double> a, b;
    const std::string load = loadavg();
    // The order turns every round, so neither side always runs on the
    // heels of the other.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0))
        asio::co_spawn(io, sample(callers, next_ours, per_round, true, a), asio::detached);
      else
        asio::co_spawn(io, sample(floor, next_peer, per_round, false, b), asio::detached);
      io.restart();
      io.run();
    }
    ours_p50.push_back(pct(a, 0.5));
    ours_p99.push_back(pct(a, 0.99));
    peer_p50.push_back(pct(b, 0.5));
    peer_p99.push_back(pct(b, 0.99));
    ours.insert(ours.end(), a.begin(), a.end());
    peer.insert(peer.end(), b.begin(), b.end());
    std::printf("round %d (%s first, load %s): ours p50 %.1f us p99 %.1f us | socat p50 %.1f us p99 %.1f us\n",
                r + 1, r % 2 == 0 ? "ours" : "socat", load.c_str(), ours_p50.back(), ours_p99.back(),
                peer_p50.back(), peer_p99.back());
  }
  std::printf("load after echo: %s\n", loadavg().c_str());
  const double floor_p50 = median(peer_p50);
  std::printf("echo, medians of %d rounds of %d: ours p50 %.1f us p99 %.1f us; socat p50 %.1f us p99 %.1f us\n",
              o.rounds, per_round, median(ours_p50), median(ours_p99), floor_p50, median(peer_p99));
  std::printf("ours p50 / socat p50 = %.2f, ours p99 / socat p50 = %.2f, ours p99 / socat p99 = %.2f\n",
              median(ours_p50) / floor_p50, median(ours_p99) / floor_p50, median(ours_p99) / median(peer_p99));

  // Idle: nobody types.
  const long hz = sysconf(_SC_CLK_TCK);
  const long before = cpu_ticks(bbs.pid);
  auto w0 = Wall::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_secs));
  const long after = cpu_ticks(bbs.pid);
  const double wall = std::chrono::duration<double>(Wall::now() - w0).count();
  std::printf("idle: %d callers, %.3f of a core over %.1f s (load %s)\n", o.callers,
              double(after - before) / double(hz) / wall, wall, loadavg().c_str());

  for (auto& s : callers) {
    boost::system::error_code ec;
    s.close(ec);
  }
  for (auto& s : floor) {
    boost::system::error_code ec;
    s.close(ec);
  }
  bbs.stop();
  socat.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
