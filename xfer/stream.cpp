#include "xfer/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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
      : rd_(io, read_fd), timer_(io), write_is_socket_(is_socket(write_fd)) {
    set_nonblocking(read_fd);
    if (write_fd != read_fd) {
      set_nonblocking(write_fd);
      wr_.emplace(io, write_fd);
    }
  }

  awaitable<IoResult> read_some(std::span<std::uint8_t> buf, Instant deadline) override {
    for (;;) {
      ssize_t n = ::read(rd_.native_handle(), buf.data(), buf.size());
      if (n >= 0) co_return IoResult{static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{0, errno_code()};
      if (Clock::now() >= deadline)
        co_return IoResult{0, std::make_error_code(std::errc::timed_out)};
      co_await wait_until_ready(rd_, asio::posix::descriptor_base::wait_read, deadline);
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
      co_await wait_until_ready(desc, asio::posix::descriptor_base::wait_write, deadline);
    }
    co_return IoResult{done, {}};
  }

  awaitable<IoResult> flush(Instant) override { co_return IoResult{}; }

 private:
  // Waits until the descriptor is ready or the deadline passes; the caller
  // then tries the operation again and sees which it was.
  awaitable<void> wait_until_ready(asio::posix::stream_descriptor& desc,
                                   asio::posix::descriptor_base::wait_type what,
                                   Instant deadline) {
    using namespace asio::experimental::awaitable_operators;
    timer_.expires_at(deadline);
    co_await (desc.async_wait(what, asio::as_tuple(asio::use_awaitable)) ||
              timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  asio::posix::stream_descriptor rd_;
  std::optional<asio::posix::stream_descriptor> wr_;
  asio::steady_timer timer_;
  bool write_is_socket_;
};

}  // namespace

std::unique_ptr<XferStream> make_fd_stream(asio::io_context& io, int read_fd, int write_fd) {
  return std::make_unique<FdStream>(io, read_fd, write_fd);
}

}  // namespace xfer
