// A key's way through the terminal with many callers connected: 1,000 telnet
// callers wait at the "Login: " prompt while one more types a letter and a
// backspace, again and again, and times each echo. The same client then
// times the same bytes against a socat echo on loopback (the floor: the
// kernel and the client alone), in alternating rounds. Before the typing,
// the CPU the whole server takes while every caller only waits is read.
//
//   term_echo [callers=1000] [rounds=5] [keys per round=400]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "tests/support/features_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrove;
using Wall = std::chrono::steady_clock;

namespace {

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A caller that answers the terminal probes and waits at "Login: ".
asio::awaitable<void> caller(uint16_t port, int& at_prompt, std::vector<tcp::socket>& keep) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string seen;
  char buf[4096];
  bool answered_size = false, answered_bom = false;
  while (seen.find("Login: ") == std::string::npos) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    seen.append(buf, n);
    if (!answered_size && seen.find("\x1b[6n") != std::string::npos) {
      answered_size = true;
      const std::string reply = "\x1b[24;80R";
      co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    }
    if (!answered_bom && seen.find("\xEF\xBB\xBF\x1b[6n") != std::string::npos) {
      answered_bom = true;
      const std::string reply = "\x1b[24;4R";
      co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    }
  }
  ++at_prompt;
  keep.push_back(std::move(s));
}

struct Board {
  explicit Board(uint16_t nodes) {
    dir = std::filesystem::temp_directory_path() /
          ("kestrove-bench-" + std::to_string(std::random_device{}()));
    Config c;
    c.home = dir;
    c.main = default_config();
    c.main.bbs.nodes = nodes;
    c.main.security.lookup_hosts = false;
    db = db_open(dir / "data" / "kestrove.db");
    server = server_new(c, db, make_channel<std::string>().first);
    server->features = kestrove::testing::full_features();
  }
  ~Board() {
    server.reset();
    db = Db();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Db db;
  std::shared_ptr<Server> server;
};

// A plain blocking client: the same for both ends, so only the far side differs.
int connect_to(uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // socat is starting
  }
  throw std::runtime_error("could not connect");
}

void send_all(int fd, const std::string& s) {
  if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size()))
    throw std::runtime_error("send failed");
}

// Reads until `want` has arrived (after what came before).
void read_until(int fd, const std::string& want, std::string& seen) {
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("the connection ended");
    seen.append(buf, size_t(n));
  }
  seen.erase(0, seen.find(want) + want.size());
}

// Types a letter and a backspace `keys` times, timing each echo (µs).
void type_keys(int fd, int keys, std::vector<double>& out) {
  std::string seen;
  for (int i = 0; i < keys; ++i) {
    const bool letter = i % 2 == 0;
    const std::string key = letter ? "a" : "\x7f";
    const std::string echo = letter ? "a" : "\b \b";
    auto t0 = Wall::now();
    send_all(fd, key);
    read_until(fd, echo, seen);
    out.push_back(std::chrono::duration<double, std::micro>(Wall::now() - t0).count());
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int callers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int keys = argc > 3 ? std::max(2, std::atoi(argv[3])) : 400;
  spdlog::set_level(spdlog::level::warn);

  Board board{static_cast<uint16_t>(callers + 1)};
  Runtime rt;
  const uint16_t port = free_port();
  asio::co_spawn(rt.io(), telnet_listener("127.0.0.1:" + std::to_string(port), board.server),
                 asio::detached);
  asio::io_context clients;
  std::vector<tcp::socket> keep;
  int at_prompt = 0;
  for (int i = 0; i < callers + 1; ++i)
    asio::co_spawn(clients, caller(port, at_prompt, keep), asio::detached);
  clients.run();
  if (at_prompt != callers + 1) {
    std::fprintf(stderr, "only %d callers reached the prompt\n", at_prompt);
    return 1;
  }

  // Idle: every caller waits at the prompt; the server's own CPU over 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double c0 = cpu_seconds();
  const auto w0 = Wall::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle_cores =
      (cpu_seconds() - c0) / std::chrono::duration<double>(Wall::now() - w0).count();

  // The typing caller is the last one; its socket goes over to the blocking client.
  const int ours_fd = ::dup(keep.back().native_handle());
  keep.back().close();
  {
    int fl = 0;
    ::ioctl(ours_fd, FIONBIO, &fl);
    int one = 1;
    ::setsockopt(ours_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  const uint16_t echo_port = free_port();
  const std::string listen = "TCP4-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr";
  pid_t socat = ::fork();
  if (socat == 0) {
    ::execlp("socat", "socat", listen.c_str(), "PIPE", nullptr);
    _exit(127);
  }
  const int floor_fd = connect_to(echo_port);

  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      type_keys(ours_fd, keys, ours);
      type_keys(floor_fd, keys, floor);
    } else {
      type_keys(floor_fd, keys, floor);
      type_keys(ours_fd, keys, ours);
    }
  }
  ::close(floor_fd);
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  ::close(ours_fd);

  std::printf("%d callers waiting at the log-in prompt\n", callers);
  std::printf("idle: %.4f of a core busy\n", idle_cores);
  std::printf("key echo (µs)      p50      p99\n");
  std::printf("ours          %8.1f %8.1f\n", pct(ours, 0.5), pct(ours, 0.99));
  std::printf("socat echo    %8.1f %8.1f\n", pct(floor, 0.5), pct(floor, 0.99));
  std::printf("ours / floor  %8.2f %8.2f\n", pct(ours, 0.5) / pct(floor, 0.5),
              pct(ours, 0.99) / pct(floor, 0.99));
  keep.clear();
  rt.shutdown();
  return 0;
}
