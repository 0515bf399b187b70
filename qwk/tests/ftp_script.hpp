// A scripted FTP server on loopback for the client's and the exchange's
// tests: it waits for each expected command and answers as told, opening
// data connections where a reply names "{port}".
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qwk::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// One exchange of the script: the command line the server waits for (empty:
// none, the reply is sent at once) and what it answers. "{port}" in a reply
// opens a data listener and names its port (EPSV form, or h1,..,p2 after
// "227"). A data step then runs on the next data connection.
struct Step {
  enum Data { None, Send, Receive, Stall };
  Step(std::string e = "", std::string r = "", Data d = None, std::string p = "", std::string a = "")
      : expect(std::move(e)), reply(std::move(r)), data(d), payload(std::move(p)), after(std::move(a)) {}
  std::string expect;
  std::string reply;
  Data data = None;
  std::string payload;  // sent (Send)
  std::string after;    // the final reply once the data connection is done
};

struct Script {
  std::vector<Step> steps;
  bool close_at_end = true;
};

struct ServerLog {
  std::vector<std::string> commands;
  std::string received;  // what a Receive step read
};

inline asio::awaitable<void> run_script(tcp::acceptor& acceptor, Script script, ServerLog& log) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket control = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf in;
  std::optional<tcp::acceptor> data_listener;
  for (const Step& step : script.steps) {
    if (!step.expect.empty()) {
      size_t n = co_await asio::async_read_until(control, in, "\r\n", asio::use_awaitable);
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n - 2);
      in.consume(n);
      log.commands.push_back(line);
      EXPECT_TRUE(line.starts_with(step.expect)) << "got " << line << ", expected " << step.expect;
    }
    std::string reply = step.reply;
    if (auto at = reply.find("{port}"); at != std::string::npos) {
      data_listener.emplace(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const uint16_t p = data_listener->local_endpoint().port();
      const std::string text = reply.starts_with("227") ? "127,0,0,1," + std::to_string(p / 256) + "," +
                                                              std::to_string(p % 256)
                                                        : std::to_string(p);
      reply.replace(at, 6, text);
    }
    if (!reply.empty()) co_await asio::async_write(control, asio::buffer(reply), asio::use_awaitable);
    if (step.data != Step::None) {
      tcp::socket data = co_await data_listener->async_accept(asio::use_awaitable);
      if (step.data == Step::Send) {
        if (!step.payload.empty())
          co_await asio::async_write(data, asio::buffer(step.payload), asio::use_awaitable);
        data.close();
      } else if (step.data == Step::Receive) {
        std::string got;
        auto [ec, n] = co_await asio::async_read(data, asio::dynamic_buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
        (void)n;
        log.received = got;
        data.close();
      } else {
        // Stall: the data connection stays open and silent until the
        // client gives up on it and closes it.
        char c;
        auto [ec, n] = co_await data.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)n;
      }
      if (!step.after.empty()) co_await asio::async_write(control, asio::buffer(step.after), asio::use_awaitable);
    }
  }
  if (!script.close_at_end) {
    // Hold the connection until the client closes it.
    char c;
    auto [ec, n] = co_await control.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
}

}  // namespace qwk::testing
