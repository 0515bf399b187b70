#include "session/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/timer.hpp"
#include "server/server.hpp"
#include "session/bind.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

// Callers taken from the kernel's queue at one wake of a bursting listener,
// before it lets the runtime's other work have a turn.
constexpr int kAcceptsPerTurn = 256;

// The caller's task: the connection filter first, then the listener's own.
asio::awaitable<void> filtered(std::shared_ptr<const AcceptLoop> l, tcp::socket socket, SocketAddr peer) {
  FilterVerdict verdict = FilterVerdict::allow();
  if (l->filter) {
    std::exception_ptr failure;
    try {
      verdict = co_await l->filter(peer);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (l->untake) l->untake(peer);
      std::rethrow_exception(failure);
    }
  }
  co_await l->serve(std::move(socket), std::move(peer), std::move(verdict));
}

// Hands one accepted caller on. The task is posted, not run here: its first
// steps (the filter, the session's records, a node) would otherwise run
// inside the listener, one caller after another, while callers wait in the
// kernel's queue.
void start(const std::shared_ptr<const AcceptLoop>& shared, tcp::socket socket) {
  const AcceptLoop& l = *shared;
  boost::system::error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  if (ignored) return;  // the caller is gone already
  SocketAddr peer = socket_addr_of(remote);
  if (l.take && !l.take(socket, peer)) {
    socket.close(ignored);
    return;
  }
  if (l.no_delay) socket.set_option(tcp::no_delay(true), ignored);
  asio::any_io_executor loop = socket.get_executor();
  asio::any_io_executor ex = l.executor ? l.executor(loop) : loop;
  asio::post(loop, [ex, shared, socket = std::move(socket), peer = std::move(peer)]() mutable {
    spawn_logged(ex, filtered(shared, std::move(socket), std::move(peer)), shared->name + ": connection task", shared->log,
                 shared->task_failure_level);
  });
}

}  // namespace

asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

SocketAddr socket_addr_of(const tcp::endpoint& ep) { return {plain_address(ep.address()).to_string(), ep.port()}; }

std::function<asio::awaitable<FilterVerdict>(const SocketAddr&)> connection_filter(std::shared_ptr<Server> server) {
  return [server = std::move(server)](const SocketAddr& peer) {
    return connection_filter_verdict(server, current_config(*server), peer);
  };
}

void spawn_logged(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what,
                  std::shared_ptr<spdlog::logger> log, spdlog::level::level_enum level) {
  asio::co_spawn(ex, std::move(task), [what = std::move(what), log = std::move(log), level](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log->log(level, "{}: {}", what, x.what());
    }
  });
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, AcceptLoop setup) {
  // Shared with the callers' tasks, which may outlive the loop.
  auto shared = std::make_shared<const AcceptLoop>(std::move(setup));
  const AcceptLoop& l = *shared;
  const auto ex = acceptor.get_executor();
  // The accepts after a wake's first only take what is queued already.
  if (l.burst) acceptor.non_blocking(true);
  AcceptBackoff backoff(l.name);
  for (;;) {
    tcp::socket socket(next_loop(ex));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    for (int taken = 0; !ec; ++taken) {
      backoff.succeeded();
      start(shared, std::move(socket));
      if (!l.burst || taken + 1 == kAcceptsPerTurn) break;
      socket = tcp::socket(next_loop(ex));
      acceptor.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        break;
      }
    }
    if (!ec) continue;
    if (co_await backoff.failed(ec)) continue;
    if (!l.outlast_errors) throw Error(ec.message()).with(l.name + ": accept");
    if (!acceptor.is_open()) co_return;
    l.log->warn("{}: accept: {}", l.name, ec.message());
    co_await timers().sleep_for(200ms);
  }
}

}  // namespace kestrove
