// The one accept loop every listener runs (telnet, rlogin, SSH, web, FTP,
// binkp): the back-off when descriptors or memory run short, the connection
// filter before a caller's task sees the caller, and each caller on the next
// of the runtime's loops, its task's failure logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/common.h>

#include <functional>
#include <memory>
#include <string>

#include "server/filter.hpp"
#include "session/session.hpp"

namespace spdlog {
class logger;
}

namespace kestrove {

struct Server;

// An address as callers are known by: an IPv4-mapped IPv6 address (a v4
// caller of a dual-stack socket) given as IPv4.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a);

// The peer of an accepted socket, its address as plain_address gives it.
SocketAddr socket_addr_of(const boost::asio::ip::tcp::endpoint& ep);

struct AcceptLoop {
  // "telnet": names the listener in its log lines and errors.
  std::string name;
  // The process log that hears of a failed connection task, and how loudly.
  std::shared_ptr<spdlog::logger> log;
  spdlog::level::level_enum task_failure_level = spdlog::level::warn;
  // The verdict on every caller, asked before `serve` (connection_filter);
  // none: every caller is allowed (the web site).
  std::function<boost::asio::awaitable<FilterVerdict>(const SocketAddr& peer)> filter;
  // Takes every caller queued at one wake in one turn, not one caller a turn
  // behind all the work the others have queued meanwhile.
  bool burst = false;
  // An accept error that does not pass ends the loop with it ("NAME:
  // accept"), unless this is set: then it is logged, and the loop goes on a
  // moment later.
  bool outlast_errors = false;
  // Keys and their echo must not wait behind Nagle's delay (not for SSH,
  // whose library sets its socket up itself).
  bool no_delay = true;
  // The caller's socket: how its task runs (the loop it is on, by default).
  std::function<boost::asio::any_io_executor(const boost::asio::any_io_executor& loop)> executor;
  // On the listener's loop, at once for each caller: false turns the caller
  // away (the socket closes unheard). None: every caller is taken.
  std::function<bool(boost::asio::ip::tcp::socket& socket, const SocketAddr& peer)> take;
  // A taken caller whose task failed before `serve` (the filter could not
  // be asked): what `take` counted is given back. None: nothing to give.
  std::function<void(const SocketAddr& peer)> untake;
  // The caller's task, posted to the loop its socket is on.
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket socket, SocketAddr peer,
                                             FilterVerdict verdict)>
      serve;
};

// The connection filter of `server` (its lists, flood rule and lock-out)
// under the settings of the moment.
std::function<boost::asio::awaitable<FilterVerdict>(const SocketAddr& peer)> connection_filter(
    std::shared_ptr<Server> server);

// Accepts on `acceptor` until an error that does not pass (see `outlast_errors`)
// or the acceptor is closed. Each caller's socket is on next_loop.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, AcceptLoop loop);

// Starts `task` on `ex`; a failure is logged as "WHAT: WHY" at `level`
// ("telnet: connection task: ...").
void spawn_logged(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string what,
                  std::shared_ptr<spdlog::logger> log, spdlog::level::level_enum level);

}  // namespace kestrove
