// FTP data connections: passive listeners and connecting back, the wait for
// the data connection, and the transfer loops with their stall limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/blocking.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/filesend.hpp"
#include "base/log.hpp"
#include "base/spawned.hpp"
#include "base/timer.hpp"
#include "ftp/internal.hpp"
#include "server/server.hpp"
#include "session/accept.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

constexpr auto data_log = &module_logger<"kestrove::ftp">;
constexpr size_t kChunk = 65536;
// Write-back of an upload through the page cache is started after every
// this many bytes.
constexpr uint64_t kUploadFlush = uint64_t(8) << 20;

uint64_t random_u64() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = plain_address(ep.address());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string canonical(const asio::ip::address& addr) { return plain_address(addr).to_string(); }

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_words(x);
  }
  return "failed";
}

// The time limit of a step, raced against it: the step nearly always ends
// first, and the wait's cancel then ends it quietly rather than by an
// exception thrown and caught.
asio::awaitable<void> limit_at(TimerSource::time_point deadline) {
  const bool came = co_await timers().wait_until(deadline);
  (void)came;
}

// Writes all of it within the limit: none, or why not.
asio::awaitable<std::optional<std::string>> timed_write(tcp::socket& d, const char* p, size_t n,
                                                        std::chrono::seconds stall) {
  auto write = asio::async_write(d, asio::buffer(p, n), asio::use_awaitable);
  auto wait = limit_at(timers().now() + stall);
  Raced<size_t> r = co_await race_against(std::move(write), std::move(wait));
  if (!r.first) co_return std::string("stalled");
  if (r.error) co_return error_text(r.error);
  co_return std::nullopt;
}

// The socket is ready to write (wait_write) or has bytes or its end to read
// (wait_read), or why not (timed_out: the stall limit). Both sides of the
// race end in error codes: a transfer waits so thousands of times, and the
// cancel of the loser is no failure.
asio::awaitable<boost::system::error_code> ready_within(std::shared_ptr<tcp::socket> d, tcp::socket::wait_type what,
                                                        std::chrono::seconds stall) {
  auto ex = co_await asio::this_coro::executor;
  auto limit = timers().wait_until(timers().now() + stall);
  auto group = asio::experimental::make_parallel_group(d->async_wait(what, asio::deferred),
                                                       asio::co_spawn(ex, std::move(limit), asio::deferred));
  auto [order, ec, wait_error, came] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wait_error;
  (void)came;
  if (order[0] != 0) co_return asio::error::timed_out;
  co_return ec;
}

// Socket types have no empty state; the race needs one.
asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& a) {
  tcp::socket socket = co_await a.async_accept(asio::use_awaitable);
  co_return std::optional<tcp::socket>(std::move(socket));
}

FtpTransferOutcome failed(uint64_t total, std::string why, bool local = false) {
  return {FtpTransferOutcome::Failed, total, std::move(why), local};
}

FtpTransferOutcome finish_send(tcp::socket& d, uint64_t total) {
  boost::system::error_code ec;
  d.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return failed(total, ec.message());
  return {FtpTransferOutcome::Done, total, {}, false};
}

}  // namespace

// ---- PASV and EPSV ----

asio::awaitable<void> ftp_open_data_port(FtpSession& s, bool extended) {
  if (!extended && s.epsv_all) {
    co_await ftp_reply(s, 503, "Only EPSV after EPSV ALL.");
    co_return;
  }
  boost::system::error_code ec;
  const auto local = asio::ip::make_address(s.local_ip, ec);
  if (ec) throw Error(ec.message()).with("ftp: local address");
  if (!extended && local.is_v6()) {
    co_await ftp_reply(s, 425, "PASV is for IPv4; use EPSV.");
    co_return;
  }
  const auto cfg = s.settings();
  const uint16_t min = cfg->main.ftp.passive_port_min, max = cfg->main.ftp.passive_port_max;
  std::vector<uint16_t> ports;
  if (min == 0 || min > max) {
    ports.push_back(min);
  } else {
    const uint32_t count = uint32_t(max) - min + 1;
    const uint32_t start = uint32_t(random_u64()) % count;
    for (uint32_t i = 0; i < count; ++i) ports.push_back(uint16_t(min + (start + i) % count));
  }
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<tcp::acceptor> acceptor;
  boost::system::error_code last;
  for (uint16_t port : ports) {
    auto a = std::make_unique<tcp::acceptor>(ex);
    const tcp::endpoint ep(local, port);
    a->open(ep.protocol(), ec);
    // A port's last transfer leaves it in TIME_WAIT for a minute; without
    // this a range of N ports would allow only N transfers a minute.
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(4, ec);
    if (!ec) {
      acceptor = std::move(a);
      break;
    }
    last = ec;
  }
  if (!acceptor) {
    data_log()->warn("ftp: no passive port free: {}", last.message());
    co_await ftp_reply(s, 425, "No free port for a data connection.");
    co_return;
  }
  const uint16_t port = acceptor->local_endpoint().port();
  s.passive = std::move(acceptor);
  s.active.reset();
  if (extended) {
    const std::string text = fmt::format("Entering Extended Passive Mode (|||{}|)", port);
    co_await ftp_reply(s, 229, text);
  } else {
    // passive_address may be a host name: looked up on the blocking pool.
    auto lookup = [cfg, local = s.local_ip, peer = s.peer_ip] { return ftp_pasv_announce(*cfg, local, peer); };
    const std::string announce = co_await run_blocking(std::move(lookup));
    const std::string text = ftp_pasv_text(announce, port);
    co_await ftp_reply(s, 227, text);
  }
}

// ---- The wait for the data connection ----

asio::awaitable<FtpDataConn> ftp_wait_data_connection(FtpSession& s) {
  std::unique_ptr<tcp::acceptor> passive = std::move(s.passive);
  std::optional<tcp::endpoint> active = std::move(s.active);
  s.passive.reset();
  s.active.reset();
  auto ex = co_await asio::this_coro::executor;
  FtpDataConn out;
  if (active) {
    auto socket = std::make_shared<tcp::socket>(ex);
    auto connect = socket->async_connect(*active, asio::use_awaitable);
    auto wait = limit_at(timers().now() + 30s);
    Raced<void> r = co_await race_against(std::move(connect), std::move(wait));
    if (!r.first)
      out.message = fmt::format("Can't connect to {}.", endpoint_text(*active));
    else if (r.error)
      out.message = fmt::format("Can't connect to {}: {}.", endpoint_text(*active), error_text(r.error));
    else
      out.socket = socket;
    co_return out;
  }
  if (!passive) {
    out.message = "Use PASV, EPSV or PORT first.";
    co_return out;
  }
  const auto deadline = timers().now() + 30s;
  for (;;) {
    auto accept = accept_one(*passive);
    auto wait = limit_at(deadline);
    Raced<std::optional<tcp::socket>> r = co_await race_against(std::move(accept), std::move(wait));
    if (!r.first) {
      out.message = "No data connection came.";
      co_return out;
    }
    if (r.error) {
      out.message = fmt::format("Data connection failed: {}.", error_text(r.error));
      co_return out;
    }
    boost::system::error_code ec;
    if (!r.value) continue;
    const tcp::endpoint remote = r.value->remote_endpoint(ec);
    if (!ec && canonical(remote.address()) == s.peer_ip) {
      r.value->set_option(tcp::no_delay(true), ec);
      out.socket = std::make_shared<tcp::socket>(std::move(*r.value));
      co_return out;
    }
    // Only the client itself may use its passive port.
    data_log()->warn("ftp: data connection from {} for {} refused", ec ? std::string("?") : endpoint_text(remote),
                 endpoint_text(tcp::endpoint(asio::ip::make_address(s.peer_ip, ec), s.peer_port)));
    r.value->close(ec);
  }
}

// ---- Transfer loops ----

asio::awaitable<FtpTransferOutcome> ftp_send_text(std::shared_ptr<tcp::socket> d, std::shared_ptr<const std::string> text,
                                                  std::chrono::seconds stall) {
  uint64_t total = 0;
  for (size_t at = 0; at < text->size();) {
    const size_t n = std::min(kChunk, text->size() - at);
    std::optional<std::string> why = co_await timed_write(*d, text->data() + at, n, stall);
    if (why) co_return failed(total, *why);
    at += n;
    total += n;
  }
  co_return finish_send(*d, total);
}

asio::awaitable<FtpTransferOutcome> ftp_send_file(std::shared_ptr<tcp::socket> d, int fd, uint64_t offset,
                                                  std::chrono::seconds stall) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel sends the file; the copy below is for where it can't.
  auto wait = [d, stall] { return ready_within(d, tcp::socket::wait_write, stall); };
  const FileSent sent = co_await send_file_stretch(*d, fd, offset, UINT64_MAX - offset, std::move(wait));
  if (!sent.unsupported) {
    if (sent.error == asio::error::timed_out) co_return failed(sent.bytes, "stalled");
    if (sent.error) co_return failed(sent.bytes, sent.error.message());
    co_return finish_send(*d, sent.bytes);
  }
  // The file's position is still at the offset: sendfile leaves it alone.
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return failed(total, std::strerror(errno), true);
    }
    if (n == 0) break;
    std::optional<std::string> why = co_await timed_write(*d, buf.data(), size_t(n), stall);
    if (why) co_return failed(total, *why);
    total += uint64_t(n);
  }
  co_return finish_send(*d, total);
}

namespace {

// Direct writes need their buffer, length and file offset on this boundary
// (the device's logical block; 4096 covers every common one).
constexpr size_t kDirectAlign = 4096;
static_assert(kFtpUploadBlock % kDirectAlign == 0);

// An upload's file, written on the blocking pool through a descriptor of its
// own: at shutdown the session may end (and close its own) while a write runs.
struct UploadFile {
  int fd = -1;
  // Written past the page cache: copying a big upload into the page cache
  // cost more CPU than everything else the upload does, and the one sync at
  // the end then still had all of it to write.
  bool direct = false;
  uint64_t written = 0;
  uint64_t flushed = 0;  // through the page cache: write-back started up to here
  ~UploadFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Through the page cache from here on: for the end that is not a whole
// aligned piece, or a file system that refuses a direct write. 0 or errno.
int stop_direct(UploadFile& f) {
  const int flags = ::fcntl(f.fd, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_DIRECT) < 0) return errno;
  f.direct = false;
  f.flushed = f.written;
  return 0;
}

// A block of an upload, aligned for direct writes. In huge pages where the
// system has them: a direct write pins every page of its buffer.
struct UploadBlock {
  static constexpr size_t kHugePage = size_t(2) << 20;
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data{static_cast<char*>(std::aligned_alloc(kHugePage, kFtpUploadBlock))};
  static_assert(kFtpUploadBlock % kHugePage == 0);
  size_t filled = 0;
  UploadBlock() {
    if (data) ::madvise(data.get(), kFtpUploadBlock, MADV_HUGEPAGE);  // only a hint
  }
};

// 0, or the errno of the failed write.
int write_block(UploadFile& f, const char* p, size_t n) {
  for (size_t done = 0; done < n;) {
    size_t want = n - done;
    if (f.direct) want &= ~(kDirectAlign - 1);
    if (want == 0) {
      if (const int e = stop_direct(f)) return e;
      continue;
    }
    const ssize_t w = ::write(f.fd, p + done, want);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && f.direct) {
        if (const int e = stop_direct(f)) return e;
        continue;
      }
      return errno;
    }
    done += size_t(w);
    f.written += uint64_t(w);
  }
  // The disk starts on what is written now, so the one sync at the end has
  // little left to wait for. Only a hint: a failure here is the sync's to see.
  if (!f.direct && f.written - f.flushed >= kUploadFlush) {
    ::sync_file_range(f.fd, off_t(f.flushed), off_t(f.written - f.flushed), SYNC_FILE_RANGE_WRITE);
    f.flushed = f.written;
  }
  return 0;
}

// What filling a block came to.
struct Filled {
  enum Kind { Full, Ended, TooBig, Failed } kind = Failed;
  std::string error;
};

// Reads into the block until it is full or the data ends, while bytes are
// there; waited on (with the stall limit) only when none are.
asio::awaitable<Filled> fill_block(std::shared_ptr<tcp::socket> d, std::shared_ptr<UploadBlock> b,
                                   std::shared_ptr<uint64_t> total, uint64_t limit, std::chrono::seconds stall) {
  b->filled = 0;
  while (b->filled < kFtpUploadBlock) {
    boost::system::error_code ec;
    const size_t n = d->read_some(asio::buffer(b->data.get() + b->filled, kFtpUploadBlock - b->filled), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = co_await ready_within(d, tcp::socket::wait_read, stall);
      if (ec == asio::error::timed_out) co_return Filled{Filled::Failed, "stalled"};
      if (ec) co_return Filled{Filled::Failed, ec.message()};
      continue;
    }
    if (ec == asio::error::eof) co_return Filled{Filled::Ended, {}};
    if (ec) co_return Filled{Filled::Failed, ec.message()};
    b->filled += n;
    // *total never passes the limit, so the room left can't wrap.
    const bool over = n > limit - *total;
    *total = n > UINT64_MAX - *total ? UINT64_MAX : *total + n;
    if (over) co_return Filled{Filled::TooBig, {}};
  }
  co_return Filled{Filled::Full, {}};
}

}  // namespace

asio::awaitable<FtpTransferOutcome> ftp_receive_file(std::shared_ptr<tcp::socket> d, int fd, uint64_t limit,
                                                     std::chrono::seconds stall) {
  auto file = std::make_shared<UploadFile>();
  file->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file->fd < 0) co_return failed(0, std::strerror(errno), true);
  // A file system without direct writes takes the upload through the page
  // cache. The flag is the open file's, so the caller's descriptor has it too.
  const int flags = ::fcntl(file->fd, F_GETFL);
  file->direct = flags >= 0 && ::fcntl(file->fd, F_SETFL, flags | O_DIRECT) == 0;
  boost::system::error_code ec;
  d->non_blocking(true, ec);
  if (ec) co_return failed(0, ec.message());
  std::shared_ptr<UploadBlock> blocks[2] = {std::make_shared<UploadBlock>(), std::make_shared<UploadBlock>()};
  if (!blocks[0]->data || !blocks[1]->data) co_return failed(0, std::strerror(ENOMEM), true);
  auto total = std::make_shared<uint64_t>(0);
  auto ex = co_await asio::this_coro::executor;
  // One block is read from the socket while the pool writes the one before.
  std::shared_ptr<UploadBlock> writing;
  for (int i = 0;; i ^= 1) {
    std::shared_ptr<UploadBlock> reading = blocks[i];
    Filled f;
    int e = 0;
    if (writing) {
      auto job = [file, writing] { return write_block(*file, writing->data.get(), writing->filled); };
      auto group = asio::experimental::make_parallel_group(
          asio::co_spawn(ex, fill_block(d, reading, total, limit, stall), asio::deferred),
          asio::co_spawn(ex, run_blocking(std::move(job)), asio::deferred));
      auto [order, fill_error, filled, write_error, written] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      if (fill_error) std::rethrow_exception(fill_error);
      if (write_error) std::rethrow_exception(write_error);
      f = std::move(filled);
      e = written;
    } else {
      f = co_await fill_block(d, reading, total, limit, stall);
    }
    if (e != 0) co_return failed(*total, std::strerror(e), true);
    if (f.kind == Filled::TooBig) co_return FtpTransferOutcome{FtpTransferOutcome::TooBig, *total, {}, false};
    if (f.kind == Filled::Failed) co_return failed(*total, f.error);
    if (f.kind == Filled::Ended) {
      if (reading->filled > 0) {
        auto job = [file, reading] { return write_block(*file, reading->data.get(), reading->filled); };
        e = co_await run_blocking(std::move(job));
        if (e != 0) co_return failed(*total, std::strerror(e), true);
      }
      break;
    }
    writing = reading;
  }
  co_return FtpTransferOutcome{FtpTransferOutcome::Done, *total, {}, false};
}

// ---- A transfer beside the control lines ----

namespace {

struct TransferNote {
  bool done = false;
  FtpTransferOutcome outcome;
};

asio::awaitable<void> run_noting(asio::awaitable<FtpTransferOutcome> op, std::shared_ptr<TransferNote> note,
                                 std::shared_ptr<FtpControl> c) {
  try {
    note->outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    note->outcome = failed(0, error_words(e));
  }
  note->done = true;
  c->notify();
}

}  // namespace

asio::awaitable<FtpWatched> ftp_watch_transfer(FtpSession& s, std::shared_ptr<tcp::socket> data,
                                               asio::awaitable<FtpTransferOutcome> op) {
  auto c = s.control;
  auto note = std::make_shared<TransferNote>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_noting(std::move(op), note, c), log_escape("ftp: a data transfer", data_log()));
  FtpWatched out;
  bool stopping = false;
  for (;;) {
    while (!stopping && !c->lines.empty()) {
      std::string line = std::move(c->lines.front());
      c->lines.pop_front();
      c->notify_room();
      auto [verb, arg] = ftp_split_command(line);
      if (verb == "ABOR") {
        out.end = FtpWatched::Aborted;
        stopping = true;
      } else {
        s.pending_lines.push_back(std::move(line));
      }
    }
    if (!stopping && c->closed && c->lines.empty()) {
      out.end = FtpWatched::Gone;
      stopping = true;
    }
    if (stopping && !note->done) {
      boost::system::error_code ec;
      data->close(ec);  // the loop ends at its current step
    }
    if (note->done) break;
    co_await ftp_wait_wake(c);
  }
  out.outcome = note->outcome;
  boost::system::error_code ec;
  data->close(ec);
  co_return out;
}

asio::awaitable<void> ftp_abort(FtpSession& s) {
  co_await ftp_reply(s, 426, "Transfer aborted.");
  co_await ftp_reply(s, 226, "Abort done.");
}

}  // namespace kestrove
