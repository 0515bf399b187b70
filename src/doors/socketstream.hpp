// The server's end of a door's TCP connection as a byte stream (socket
// doors, the DOS serial bridge). Its shutdown ends the sending direction, so
// the door reads the end of its input. Internal to the doors module.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "term/connstream.hpp"

namespace kestrove::doors {

class DoorSocketStream final : public ConnStream {
 public:
  explicit DoorSocketStream(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = co_await sock_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  std::optional<size_t> try_read(std::span<uint8_t>) override { return std::nullopt; }
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override {
    co_await boost::asio::async_write(sock_, boost::asio::buffer(data.data(), data.size()),
                                      boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }

 private:
  boost::asio::ip::tcp::socket sock_;
};

}  // namespace kestrove::doors
