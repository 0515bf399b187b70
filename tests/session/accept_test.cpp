// The accept loop every listener runs: each caller's task gets the
// connection filter's verdict, a caller `take` turns away is closed unheard,
// and a task that fails (in the filter or after it) is logged, not dropped.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "session/accept.hpp"

using namespace kestrove;
namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the accept loop against a real loopback connection, once for each way a caller can fare.
// The case decides what take, filter and serve do; the lambdas note in served and untaken how far
// the loop came, and a ring buffer sink catches what it logs. The client reads until the server's
// end closes, then stops the io context, and only after that are the results compared. A second
// test covers how addresses are written.
TEST(AcceptLoop, EachCallerGetsTheVerdictOrItsFailureIsLogged) {
  enum class Fails { Nothing, Filter, Task };
  struct Case {
    const char* name;
    std::optional<FilterVerdict> verdict;  // none: the caller is not taken
    Fails fails;
    const char* logged;  // the line the loop logs, or ""
  };
  const Case cases[] = {
      {"allowed", FilterVerdict::allow(), Fails::Nothing, ""},
      {"refused", FilterVerdict::refuse("badip"), Fails::Nothing, ""},
      {"dropped", FilterVerdict::drop(), Fails::Nothing, ""},
      {"not taken", std::nullopt, Fails::Nothing, ""},
      {"filter fails", FilterVerdict::allow(), Fails::Filter, "test: connection task: no lists"},
      {"task fails", FilterVerdict::allow(), Fails::Task, "test: connection task: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Leaves only the message in each logged line, without time or level, so it can be compared
    // whole.
    ring->set_pattern("%v");
    auto log = std::make_shared<spdlog::logger>("accept-test", ring);
    asio::io_context io;
    // Port 0 lets the system choose a free port, which the client reads back from local_endpoint.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<FilterVerdict> served;
    std::optional<SocketAddr> untaken;
    AcceptLoop loop;
    loop.name = "test";
    loop.log = log;
    loop.take = [&](tcp::socket&, const SocketAddr&) { return c.verdict.has_value(); };
    loop.untake = [&](const SocketAddr& peer) { untaken = peer; };
    loop.filter = [&](const SocketAddr&) -> asio::awaitable<FilterVerdict> {
      if (c.fails == Fails::Filter) throw Error("no lists");
      // The case without a verdict is turned away by take, so there is a value to read here.
      co_return *c.verdict;
    };
    loop.serve = [&](tcp::socket socket, SocketAddr, FilterVerdict v) -> asio::awaitable<void> {
      served = v;
      if (c.fails == Fails::Task) throw Error("gone");
      asio::write(socket, asio::buffer("hi", 2));
      co_return;
    };
    asio::co_spawn(io, accept_loop(acceptor, std::move(loop)), asio::detached);
    tcp::socket client(io);
    // This blocking connect succeeds before the loop has run, because the system completes
    // connections to a listening socket on its own.
    client.connect(acceptor.local_endpoint());
    // Until the server's end is closed: served, turned away or failed.
    std::string got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      char b[16];
      for (;;) {
        // as_tuple turns the closed connection into an error value, so the expected end of the
        // reading is not an exception.
        auto [e, n] = co_await client.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        got.append(b, n);
        if (e) break;
      }
      acceptor.close();
      // The accept loop would wait for the next caller for good; closing the acceptor and stopping
      // the context lets run return.
      io.stop();
    }, asio::detached);
    io.run();
    // A failing task counts as served, since it got its verdict before it threw; a failing filter
    // means serve is never called.
    const bool serves = c.verdict && c.fails != Fails::Filter;
    EXPECT_EQ(served.has_value(), serves);
    if (serves) {
      EXPECT_EQ(*served, *c.verdict);
    }
    EXPECT_EQ(got, serves && c.fails == Fails::Nothing ? "hi" : "");
    // A caller is given back through untake only if take accepted it and the filter then failed. A
    // failure inside serve does not do this.
    EXPECT_EQ(untaken.has_value(), c.fails == Fails::Filter);
    const auto lines = ring->last_formatted();
    if (*c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      // Cuts off the line end that the sink's formatter adds.
      EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), c.logged);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(AcceptLoop, AMappedAddressIsGivenAsIpv4) {
  EXPECT_EQ(plain_address(asio::ip::make_address("::ffff:192.0.2.7")).to_string(), "192.0.2.7");
  EXPECT_EQ(plain_address(asio::ip::make_address("2001:db8::7")).to_string(), "2001:db8::7");
  EXPECT_EQ(socket_addr_of({asio::ip::make_address("::ffff:127.0.0.1"), 23}), (SocketAddr{"127.0.0.1", 23}));
}
