// Listening sockets for the configured "host:port" addresses, shared by every
// listener (telnet, rlogin, SSH, web, FTP).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestrove {

// "host:port", "[v6]:port" or ":port" as host and port texts.
std::pair<std::string, std::string> split_host_port(std::string_view address);

// A listening socket on the first address the text resolves to that can be
// bound. Fails with "could not resolve to any address" or the last bind
// error unchanged. The port must be a number unless `numeric_port` is false
// (then a service name such as "http" is looked up too).
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_first_address(const std::string& address,
                                                                          bool numeric_port = true);

// bind_first_address with "NAME: bind ADDRESS" as the failure's context.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener(std::string name, std::string address,
                                                                     bool numeric_port = true);

// Errors of accept that come and go (out of descriptors or memory, a caller
// who left before the accept): the listener waits a moment and goes on
// rather than ending.
bool accept_error_passes(const boost::system::error_code& ec);

// What a listener does after a failed accept. Out of descriptors or memory,
// the connection stays in the backlog and the next accept would fail at
// once: the listener says so once, then tries again on a timer that backs
// off (up to a second) until an accept works, which it logs too. A caller
// who left before the accept is just skipped.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(std::string name) : name_(std::move(name)) {}
  // After a failed accept: false when the error does not pass (the
  // listener ends with it); true once the wait before the next try is over.
  boost::asio::awaitable<bool> failed(const boost::system::error_code& ec);
  // After an accept that worked.
  void succeeded();
  // Failed accepts of the current run of them.
  uint64_t failures() const { return failures_; }

 private:
  std::string name_;
  uint64_t failures_ = 0;
  std::chrono::milliseconds wait_{0};
};

}  // namespace kestrove
