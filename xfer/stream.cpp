#include "xfer/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

namespace xfer {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_socket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

class FdStream final : public XferStream {
 public:
  FdStream(asio::io_context& io, int read_fd, int write_fd)
      : rd_(io, read_fd), timer_(io), arm_(std::make_shared<Arm>()),
        write_is_socket_(is_socket(write_fd)) {
    set_nonblocking(read_fd);
    if (write_fd != read_fd) {
      set_nonblocking(write_fd);
      wr_.emplace(io, write_fd);
    }
  }
  ~FdStream() override { arm_->alive = false; }

  awaitable<IoResult> read_some(std::span<std::uint8_t> buf, Instant deadline) override {
    // After a read that drained the descriptor the next one would most
    // likely find nothing: it goes straight to the reactor, whose own first
    // try costs the same read when bytes are there after all.
    if (!drained_) {
      IoResult r = poll(buf);
      if (r.ec != std::errc::operation_would_block) {
        drained_ = r.bytes < buf.size();
        co_return r;
      }
    }
    for (;;) {
      if (Clock::now() >= deadline)
        co_return IoResult{0, std::make_error_code(std::errc::timed_out)};
      arm_for(deadline);
      auto [ec, n] = co_await rd_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      disarm();
      if (!ec) {
        drained_ = n < buf.size();
        co_return IoResult{n, {}};
      }
      if (ec == asio::error::eof) co_return IoResult{0, {}};
      // A cancel comes from the timer; the deadline decides.
      if (ec != asio::error::operation_aborted && ec != asio::error::interrupted)
        co_return IoResult{0, std::error_code(ec.value(), std::generic_category())};
    }
  }

  IoResult poll(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(rd_.native_handle(), buf.data(), buf.size());
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {0, std::make_error_code(std::errc::operation_would_block)};
      return {0, errno_code()};
    }
  }

  awaitable<IoResult> write(std::span<const std::uint8_t> data, Instant deadline) override {
    auto& desc = wr_ ? *wr_ : rd_;
    const int fd = desc.native_handle();
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write_is_socket_
                      ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                      : ::write(fd, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{done, errno_code()};
      if (Clock::now() >= deadline)
        co_return IoResult{done, std::make_error_code(std::errc::timed_out)};
      arm_for(deadline);
      co_await desc.async_wait(asio::posix::descriptor_base::wait_write,
                               asio::as_tuple(asio::use_awaitable));
      disarm();
    }
    co_return IoResult{done, {}};
  }

  awaitable<IoResult> flush(Instant) override { co_return IoResult{}; }

 private:
  // The one timer of the stream, set for each wait and stopped after it:
  // when it fires first it cancels the wait, and the caller sees from the
  // clock that its deadline has passed. A handler that fires after its wait
  // was over (or after the stream is gone) finds another generation and
  // does nothing.
  struct Arm {
    bool alive = true;
    std::uint64_t generation = 0;
  };

  void arm_for(Instant deadline) {
    const std::uint64_t gen = ++arm_->generation;
    timer_.expires_at(deadline);
    timer_.async_wait([arm = arm_, gen, this](const boost::system::error_code& ec) {
      if (ec || !arm->alive || arm->generation != gen) return;
      boost::system::error_code ignored;
      rd_.cancel(ignored);
      if (wr_) wr_->cancel(ignored);
    });
  }
  void disarm() {
    ++arm_->generation;
    timer_.cancel();
  }

  asio::posix::stream_descriptor rd_;
  std::optional<asio::posix::stream_descriptor> wr_;
  asio::steady_timer timer_;
  std::shared_ptr<Arm> arm_;
  bool write_is_socket_;
  bool drained_ = false;
};

}  // namespace

std::unique_ptr<XferStream> make_fd_stream(asio::io_context& io, int read_fd, int write_fd) {
  return std::make_unique<FdStream>(io, read_fd, write_fd);
}

}  // namespace xfer
