// The FTP client against a scripted server on loopback: replies of one and
// several lines, login, EPSV and the PASV fall-back, transfers and the
// time-out of a single step.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qwk/ftp.hpp"
#include "qwk/net.hpp"
#include "qwk/tests/ftp_script.hpp"

namespace qwk {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qwk::testing;

// Runs the script and the client side to their ends; the client's QwkError
// text, or "" when it succeeded.
std::string drive(Script script, std::function<asio::awaitable<void>(FtpClient&)> body, ServerLog* out_log = nullptr,
                  uint64_t timeout = 5) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  ServerLog log;
  std::string error;
  asio::co_spawn(io, run_script(acceptor, std::move(script), log), [](std::exception_ptr) {});
  auto client = [&]() -> asio::awaitable<void> {
    try {
      FtpClient c = co_await FtpClient::connect("127.0.0.1", port, timeout);
      co_await body(c);
    } catch (const QwkError& e) {
      error = e.what();
    }
    acceptor.close();
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run_for(std::chrono::seconds(30));
  if (out_log) *out_log = log;
  return error;
}

asio::awaitable<void> nothing(FtpClient&) { co_return; }

TEST(FtpClient, RepliesOfOneAndSeveralLines) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
    std::string text;   // expected text, or
    std::string error;  // expected error
  };
  const std::vector<Case> cases = {
      {"two-line greeting joined", "220-Welcome\r\n220 Ready\r\n", 220, "220-Welcome\r\n220 Ready", ""},
      {"inner lines of other codes do not end it", "220-a\r\n230 x\r\n220-b\r\n220 end  \r\n", 220,
       "220-a\r\n230 x\r\n220-b\r\n220 end", ""},
      {"three digits then line end", "200\r\n", 200, "200", ""},
      {"too short", "22\r\n", 0, "", "FTP: bad reply 22\r\n"},
      {"not digits", "hello\r\n", 0, "", "FTP: bad reply hello\r\n"},
      {"closed inside a multi-line reply", "220-start\r\n", 0, "", "FTP: connection closed"},
      {"not UTF-8", "200 \xff\xfe\r\n", 0, "", "I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{{{"", "220 hi\r\n"}, {"NOOP", c.bytes}}};
    FtpReply got;
    const std::string err = drive(s, [&](FtpClient& f) -> asio::awaitable<void> {
      got = co_await f.command("NOOP");
    });
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.text, c.text);
    } else {
      EXPECT_TRUE(err.starts_with(c.error)) << err;
    }
  }
}

TEST(FtpClient, Greetings) {
  EXPECT_EQ(drive({{{"", "220-Welcome\r\n220 Ready\r\n"}}}, nothing), "");
  EXPECT_EQ(drive({{{"", "421 Too many users\r\n"}}}, nothing), "FTP: greeting: 421 Too many users");
  EXPECT_EQ(drive({{}}, nothing), "FTP: connection closed");
  // Accepted, never greeted: one time-out (0 seconds counts as 1).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(drive({{}, false}, nothing, nullptr, 0), "FTP: timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(FtpClient, Login) {
  struct Case {
    const char* name;
    Script script;
    std::string error;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"USER then PASS",
       {{{"", "220 hi\r\n"}, {"USER", "331 pass?\r\n"}, {"PASS", "230 in\r\n"}, {"TYPE I", "200 ok\r\n"}}},
       "",
       {"USER node", "PASS secret", "TYPE I"}},
      {"230 at USER sends no PASS",
       {{{"", "220 hi\r\n"}, {"USER", "230 in\r\n"}, {"TYPE I", "200 ok\r\n"}}},
       "",
       {"USER node", "TYPE I"}},
      {"530 at USER", {{{"", "220 hi\r\n"}, {"USER", "530 no\r\n"}}}, "FTP: login failed: 530 no", {"USER node"}},
      {"530 at PASS",
       {{{"", "220 hi\r\n"}, {"USER", "331 pass?\r\n"}, {"PASS", "530 wrong\r\n"}}},
       "FTP: login failed: 530 wrong",
       {"USER node", "PASS secret"}},
      {"TYPE I refused",
       {{{"", "220 hi\r\n"}, {"USER", "230 in\r\n"}, {"TYPE I", "504 no\r\n"}}},
       "FTP: TYPE I: 504 no",
       {"USER node", "TYPE I"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLog log;
    const std::string err = drive(
        c.script, [](FtpClient& f) -> asio::awaitable<void> { co_await f.login("node", "secret"); }, &log);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(log.commands, c.commands);
  }
}

TEST(FtpClient, PassivePorts) {
  EXPECT_EQ(epsv_port("229 Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(epsv_port("229 no parenthesis"), std::nullopt);
  EXPECT_EQ(epsv_port("229 (|||70000|)"), std::nullopt);
  EXPECT_EQ(pasv_port("227 Entering Passive Mode (192,168,1,20,19,137)."), 5001);
  EXPECT_EQ(pasv_port("227 (10,0,0,5,19)"), std::nullopt);
  EXPECT_EQ(pasv_numbers("a1,70000,2"), (std::vector<uint32_t>{1, 2}));
}

const Step kGreet{"", "220 hi\r\n"};

TEST(FtpClient, Transfers) {
  struct Case {
    const char* name;
    Script script;
    bool store;  // else retrieve
    std::string error;
    std::optional<std::string> got;  // retrieve's result
    std::vector<std::string> commands;
  };
  const std::string big(200000, 'x');
  const std::vector<Case> cases = {
      {"EPSV then RETR",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"},
         {"RETR", "150 here\r\n", Step::Send, "PK-bytes", "226 done\r\n"}}},
       false, "", std::string("PK-bytes"), {"EPSV", "RETR HUB.qwk"}},
      {"EPSV refused, PASV used; the data goes to the control peer",
       {{kGreet, {"EPSV", "500 what\r\n"}, {"PASV", "227 Entering Passive Mode ({port}).\r\n"},
         {"RETR", "125 here\r\n", Step::Send, big, "250 done\r\n"}}},
       false, "", big, {"EPSV", "PASV", "RETR HUB.qwk"}},
      {"no such file: none, no error",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "550 no file\r\n"}}},
       false, "", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"450 is no file either",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "450 not there\r\n"}}},
       false, "", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"a refused data connection is a failure, not no file",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "425 cannot open data connection\r\n"}}},
       false, "FTP: RETR: 425 cannot open data connection", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"the service closing is a failure",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "421 going down\r\n"}}},
       false, "FTP: RETR: 421 going down", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"empty download is an empty string",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "150 here\r\n", Step::Send, "", "226 done\r\n"}}},
       false, "", std::string(), {"EPSV", "RETR HUB.qwk"}},
      {"226 without 150",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "226 eh\r\n"}}},
       false, "FTP: RETR: 226 eh", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"bad final reply after a download",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "150 here\r\n", Step::Send, "x", "426 broken\r\n"}}},
       false, "FTP: RETR transfer: 426 broken", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"229 without a port: no PASV",
       {{kGreet, {"EPSV", "229 nothing here\r\n"}}},
       false, "FTP: bad EPSV reply 229 nothing here", std::nullopt, {"EPSV"}},
      {"PASV with five numbers",
       {{kGreet, {"EPSV", "502 no\r\n"}, {"PASV", "227 (127,0,0,1,19)\r\n"}}},
       false, "FTP: bad PASV reply 227 (127,0,0,1,19)", std::nullopt, {"EPSV", "PASV"}},
      {"PASV refused",
       {{kGreet, {"EPSV", "502 no\r\n"}, {"PASV", "421 no\r\n"}}},
       false, "FTP: PASV failed: 421 no", std::nullopt, {"EPSV", "PASV"}},
      {"a stalled download times out",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"RETR", "150 here\r\n", Step::Stall}}, false},
       false, "FTP: timed out", std::nullopt, {"EPSV", "RETR HUB.qwk"}},
      {"STOR",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"STOR", "150 go\r\n", Step::Receive, "", "226 got\r\n"}}},
       true, "", std::nullopt, {"EPSV", "STOR HUB.REP"}},
      {"STOR refused",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"STOR", "553 no\r\n"}}},
       true, "FTP: STOR: 553 no", std::nullopt, {"EPSV", "STOR HUB.REP"}},
      {"bad final reply after an upload",
       {{kGreet, {"EPSV", "229 ok (|||{port}|)\r\n"}, {"STOR", "150 go\r\n", Step::Receive, "", "452 full\r\n"}}},
       true, "FTP: STOR transfer: 452 full", std::nullopt, {"EPSV", "STOR HUB.REP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLog log;
    std::optional<std::string> got;
    const bool store = c.store;
    const std::string upload = big + "end";
    const std::string err = drive(
        c.script,
        [&](FtpClient& f) -> asio::awaitable<void> {
          if (store) {
            co_await f.store("HUB.REP", upload);
          } else {
            got = co_await f.retrieve("HUB.qwk");
          }
        },
        &log, 1);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(log.commands, c.commands);
    if (!store && c.error.empty()) {
      EXPECT_EQ(got, c.got);
    }
    if (store && c.error.empty()) {
      EXPECT_EQ(log.received, upload);
    }
  }
}

TEST(FtpClient, QuitOnAClosedConnectionIsNoError) {
  EXPECT_EQ(drive({{kGreet}}, [](FtpClient& f) -> asio::awaitable<void> { co_await f.quit(); }), "");
}

}  // namespace
}  // namespace qwk
