// What the many-caller telnet benchmarks share: a free loopback port and a
// caller's road to "Login: ", answering the terminal probes on the way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

inline uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Reads from a connected caller into `seen` until `want` shows at or after
// `from`, answering the size probe (24 x 80) and the UTF-8 probe with
// `utf8_answer`: the column a byte-order mark leaves the cursor at
// ("\x1b[24;1R" for a UTF-8 terminal, where it takes no room, "\x1b[24;4R"
// for one that shows its three bytes).
inline boost::asio::awaitable<void> read_until(boost::asio::ip::tcp::socket& s, std::string& seen,
                                               std::string_view want, size_t from,
                                               std::string utf8_answer) {
  namespace asio = boost::asio;
  char buf[4096];
  bool answered_size = false, answered_bom = false;
  while (seen.find(want, from) == std::string::npos) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    seen.append(buf, n);
    if (!answered_size && seen.find("\x1b[6n") != std::string::npos) {
      answered_size = true;
      co_await asio::async_write(s, asio::buffer(std::string("\x1b[24;80R")), asio::use_awaitable);
    }
    if (!answered_bom && seen.find("\xEF\xBB\xBF\x1b[6n") != std::string::npos) {
      answered_bom = true;
      co_await asio::async_write(s, asio::buffer(utf8_answer), asio::use_awaitable);
    }
  }
}

// From a caller's connect to "Login: ".
inline boost::asio::awaitable<void> read_to_login(boost::asio::ip::tcp::socket& s,
                                                  std::string utf8_answer) {
  std::string seen;
  co_await read_until(s, seen, "Login: ", 0, std::move(utf8_answer));
}

}  // namespace bench
