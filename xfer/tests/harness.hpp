// Test helpers: running coroutines to their end, a stream on simulated time
// with a scripted peer, temporary folders, and lrzsz programs as real peers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "xfer/lib.hpp"
#include "xfer/link.hpp"
#include "xfer/stream.hpp"

namespace xfer::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a coroutine on a fresh io_context and gives its value (or rethrows).
template <class T>
T run(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void run(boost::asio::awaitable<void> coro) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// The XferError a call throws, or nothing.
template <class F>
std::optional<XferError> error_of(F&& fn) {
  try {
    fn();
  } catch (const XferError& e) {
    return e;
  }
  return std::nullopt;
}

// A stream whose clock only moves when the link waits: a read with nothing
// due before its deadline jumps to the deadline and times out. The peer is a
// callback that sees every write and may queue replies at chosen times.
class SimStream : public XferStream {
 public:
  struct Write {
    Duration at;
    Bytes bytes;
  };

  Instant now() const override { return now_; }
  Duration elapsed() const { return now_ - Instant{}; }

  // Bytes that arrive `delay` from now.
  void deliver(const Bytes& bytes, Duration delay = Duration::zero()) {
    if (bytes.empty()) return;
    Instant at = now_ + delay;
    auto it = inbox_.begin();
    while (it != inbox_.end() && it->first <= at) ++it;
    inbox_.insert(it, {at, bytes});
  }
  void deliver(std::string_view s, Duration delay = Duration::zero()) {
    deliver(Bytes(s.begin(), s.end()), delay);
  }
  // After everything queued has been read, reads give end of stream.
  void close_after_inbox() { eof_ = true; }
  // Writes never complete; each one times out at its deadline.
  void stall_writes() { stall_writes_ = true; }

  std::function<void(SimStream&, const Bytes&)> on_write;
  std::vector<Write> writes;
  std::size_t max_read = 16384;

  Bytes all_written() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return out;
  }

  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf,
                                             Instant deadline) override {
    if (!inbox_.empty() && inbox_.front().first <= std::max(now_, deadline)) {
      now_ = std::max(now_, inbox_.front().first);
      co_return take(buf);
    }
    if (inbox_.empty() && eof_) co_return IoResult{};
    now_ = std::max(now_, deadline);
    co_return IoResult{0, std::make_error_code(std::errc::timed_out)};
  }

  IoResult poll(std::span<std::uint8_t> buf) override {
    if (!inbox_.empty() && inbox_.front().first <= now_) return take(buf);
    if (inbox_.empty() && eof_) return {};
    return {0, std::make_error_code(std::errc::operation_would_block)};
  }

  boost::asio::awaitable<IoResult> write(std::span<const std::uint8_t> data,
                                         Instant deadline) override {
    if (stall_writes_) {
      now_ = std::max(now_, deadline);
      co_return IoResult{0, std::make_error_code(std::errc::timed_out)};
    }
    Bytes b(data.begin(), data.end());
    writes.push_back({elapsed(), b});
    if (on_write) on_write(*this, b);
    co_return IoResult{data.size(), {}};
  }

  boost::asio::awaitable<IoResult> flush(Instant) override { co_return IoResult{}; }

  // Each time the sender dropped its unsent output: how many writes it had made.
  std::vector<std::size_t> discarded_at;
  void discard_unsent() override { discarded_at.push_back(writes.size()); }

 private:
  IoResult take(std::span<std::uint8_t> buf) {
    auto& front = inbox_.front().second;
    std::size_t n = std::min({buf.size(), front.size(), max_read});
    std::copy(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) inbox_.pop_front();
    return {n, {}};
  }

  Instant now_{};
  std::deque<std::pair<Instant, Bytes>> inbox_;
  bool eof_ = false;
  bool stall_writes_ = false;
};

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "xfer-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// Every byte value many times over, including runs of the bytes ZMODEM escapes.
inline Bytes all_byte_values(std::size_t repeats) {
  Bytes b;
  for (std::size_t r = 0; r < repeats; ++r)
    for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
  for (std::uint8_t special : {0x18, 0x11, 0x13, 0x0D, 0x2A, 0x7F, 0xFF, 0x00})
    b.insert(b.end(), 40, special);
  b.push_back('e');  // an end that is no XMODEM padding
  return b;
}

inline void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// An lrzsz program on one end of a socketpair, with our stream on the other.
class Peer {
 public:
  Peer(std::vector<std::string> argv, const fs::path& cwd) {
    ::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    static int counter = 0;
    log_ = fs::temp_directory_path() /
           ("xfer-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    fd_ = sv[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(log_, ec);
  }

  int take_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  pid_t pid() const { return pid_; }

  // The exit status, killing the program when it has not ended in time.
  int wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string log() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  fs::path log_;
};

// Options for real peers: short waits so failures end quickly.
inline XferOptions quick_options() {
  XferOptions o;
  o.timeout = 3s;
  o.start_timeout = 10s;
  return o;
}

template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<XferError> error;
  int peer_status = -1;
  std::string peer_log;
};

// Runs `body` (given our stream) against the peer program and waits for both.
template <class T, class Body>
Outcome<T> with_peer(std::vector<std::string> argv, const fs::path& cwd, Body body,
                     std::function<std::unique_ptr<XferStream>(std::unique_ptr<XferStream>)> wrap = {}) {
  Peer peer(std::move(argv), cwd);
  Outcome<T> out;
  {
    boost::asio::io_context io;
    int fd = peer.take_fd();
    std::unique_ptr<XferStream> stream = make_fd_stream(io, fd, fd);
    if (wrap) stream = wrap(std::move(stream));
    std::exception_ptr ep;
    boost::asio::co_spawn(io, body(*stream, peer), [&](std::exception_ptr e, T v) {
      ep = e;
      if (!e) out.value = std::move(v);
    });
    io.run();
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const XferError& e) {
        out.error = e;
      }
    }
  }  // our end closes here, so a peer still waiting sees the end of the stream
  ::kill(peer.pid(), SIGCONT);  // a test may have stopped it
  out.peer_status = peer.wait();
  out.peer_log = peer.log();
  return out;
}

}  // namespace xfer::test
