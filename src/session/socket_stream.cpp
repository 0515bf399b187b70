#include "session/socket_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <vector>

namespace asio = boost::asio;

namespace kestrove {

namespace {

class SocketStream final : public ConnStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // Only the synchronous try_read is affected; the async operations manage
    // the descriptor's mode themselves.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }

  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    // Long output polls after every line; a poll that comes within a
    // millisecond of one that found nothing answers "not ready" without
    // asking the kernel again.
    auto now = std::chrono::steady_clock::now();
    if (now - last_empty_poll_ < std::chrono::milliseconds(1)) return std::nullopt;
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      last_empty_poll_ = now;
      return std::nullopt;
    }
    if (ec == asio::error::eof) return 0;
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  asio::awaitable<void> write(std::span<const uint8_t> data) override {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::use_awaitable);
  }

  asio::awaitable<void> write_vectored(std::span<const std::span<const uint8_t>> pieces) override {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
    co_await asio::async_write(socket_, bufs, asio::use_awaitable);
  }

  asio::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    co_return;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::chrono::steady_clock::time_point last_empty_poll_{};
};

}  // namespace

std::unique_ptr<ConnStream> make_socket_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace kestrove
