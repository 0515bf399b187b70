// What the transfer benchmarks share: lrzsz started on one end of a
// connection, a loopback TCP pair, CPU time from rusage, and medians.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Starts argv with `fd` as its standard input and output (standard error
// thrown away) in `cwd`; -1 when it cannot be started.
inline pid_t spawn_on(int fd, std::vector<std::string> argv, const std::filesystem::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time together.
inline double cpu_of(const rusage& u) { return seconds_of(u.ru_utime) + seconds_of(u.ru_stime); }

// RUSAGE_SELF or RUSAGE_CHILDREN (the reaped ones).
inline double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return cpu_of(u);
}

// An ended child: its exit status (128 when a signal ended it), its CPU
// time, and when it was reaped.
struct Reaped {
  int status = -1;
  double cpu = 0;
  std::chrono::steady_clock::time_point at;
};

inline Reaped reap(pid_t pid) {
  Reaped r;
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.at = std::chrono::steady_clock::now();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  r.cpu = cpu_of(u);
  return r;
}

inline int wait_for(pid_t pid) { return reap(pid).status; }

// A connected loopback pair, without Nagle's delay, as the server's are.
inline void tcp_pair(boost::asio::io_context& io, boost::asio::ip::tcp::socket& a,
                     boost::asio::ip::tcp::socket& b) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acc(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(ip::tcp::no_delay(true));
  b.set_option(ip::tcp::no_delay(true));
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench
