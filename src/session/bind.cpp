/*
 * Opens the listening sockets for configured addresses and decides whether a listener goes on
 * after a failed accept. bind_listener wraps bind_first_address, which splits the text, resolves
 * it and tries the results in turn. AcceptBackoff sorts accept errors with the two predicates and
 * keeps the length of the current run of failures and its wait. A listener has to report its
 * successes as well as its failures, or the run never ends.
 */
#include "session/bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace kestrove {

// Errors not named here, such as operation_aborted from a closed acceptor, make
// AcceptBackoff::failed return false.
bool accept_error_passes(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::connection_reset || ec == asio::error::would_block || ec == asio::error::try_again;
}

namespace {

constexpr auto bind_log = &module_logger<"kestrove::net">;

// Out of a resource the whole process shares: trying again at once fails
// again.
bool accept_starved(const boost::system::error_code& ec) {
  // Each error listed here must also be in accept_error_passes, which failed() asks first;
  // otherwise the wait is never reached.
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// The waits of one run are 25, 50, 100, 200, 400 and 800 ms, then 1000 ms each time.
constexpr std::chrono::milliseconds kFirstWait{25};
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

asio::awaitable<bool> AcceptBackoff::failed(const boost::system::error_code& ec) {
  if (!accept_error_passes(ec)) co_return false;
  if (!accept_starved(ec)) {
    // One caller's trouble (gone before the accept, refused by a firewall):
    // the next connection is another.
    bind_log()->debug("{}: accept: {}", name_, ec.message());
    co_return true;
  }
  // Only the first failure of a run is logged as a warning, so a long shortage does not fill the
  // log. Errors of a single caller returned above and change neither the count nor the wait.
  if (failures_++ == 0) {
    bind_log()->warn("{}: accept: {}; trying again until it works", name_, ec.message());
    wait_ = kFirstWait;
  } else {
    wait_ = std::min(wait_ * 2, kLongestWait);
  }
  co_await timers().sleep_for(wait_);
  co_return true;
}

// Without this call after a good accept, the next shortage would go on with the old count: no
// warning, and a longer first wait.
void AcceptBackoff::succeeded() {
  if (failures_ == 0) return;
  bind_log()->info("{}: accepting again after {} failed accept(s)", name_, failures_);
  failures_ = 0;
  wait_ = std::chrono::milliseconds{0};
}

// "[::1]:23" gives "::1" and "23"; the brackets keep the address's own colons apart from the
// port's. ":23" gives an empty host, and text without a colon an empty port.
std::pair<std::string, std::string> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':')
      return {std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), ""};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

asio::awaitable<tcp::acceptor> bind_first_address(const std::string& address, bool numeric_port) {
  auto ex = co_await asio::this_coro::executor;
  auto [host, port] = split_host_port(address);
  tcp::resolver resolver(ex);
  // The passive flag makes an empty host resolve to the wildcard address, so ":23" listens on all
  // interfaces.
  const auto flags = numeric_port ? tcp::resolver::passive | tcp::resolver::numeric_service
                                  : tcp::resolver::passive;
  auto [rec, results] = co_await resolver.async_resolve(host, port, flags, asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) throw Error("could not resolve to any address");
  boost::system::error_code last;
  // Each step runs only if the one before it worked, and an acceptor that failed is closed as its
  // round ends. The first success is returned, so a name with several addresses still gets one
  // listener.
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // Set before bind, where it takes effect; on POSIX systems it lets a restarted program bind
    // while old connections are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last = ec;
  }
  throw Error(last.message());
}

asio::awaitable<tcp::acceptor> bind_listener(std::string name, std::string address, bool numeric_port) {
  const std::string context = name + ": bind " + address;
  try {
    co_return co_await bind_first_address(address, numeric_port);
  } catch (Error& e) {
    // Caught by reference, so the context is added to the exception in flight and the bare throw
    // passes that same object on. The handler below turns other exceptions into Error too.
    e.context(context);
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).with(context);
  }
}

}  // namespace kestrove
