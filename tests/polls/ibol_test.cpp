// The shared-wall client against a small JSON line server written here:
// good answers, PINGs, garbage, errors, silence and a closed socket, and
// the wall's fall-back when the server cannot be reached.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "polls/polls.hpp"
#include "tests/support/builtins_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Runs the InterBBS oneliners client over loopback TCP against a scripted server on the same
// io_context, so client and server coroutines take turns on one thread and need no locks. The
// server sends its lines after the first request line and records what the client sends, so a test
// can check both sides of the talk. Socket errors reach the server as values through kTuple, so a
// client that hangs up ends it quietly instead of throwing. The Ibol tests call the client's
// functions directly; the SharedWall tests run the wall screen with typed keys and check the
// screen and the database too.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers each connection with the scripted lines after reading the
// request, then either closes or reads on until the client goes.
struct LineServer {
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // returns, so port() is valid and a client may connect before serve() gets to its accept.
  explicit LineServer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Serves one connection per call. The replies come by value because the coroutine starts later
  // than the call, when a caller's temporary would be gone.
  asio::awaitable<void> serve(std::vector<std::string> replies, bool close_after) {
    auto [aec, sock] = co_await acceptor.async_accept(kTuple);
    if (aec) co_return;
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n', kTuple);
    if (ec) co_return;
    // n counts up to and including the newline, so a recorded line keeps its \r\n. Bytes read past
    // it stay in buf for the next read.
    received.push_back(buf.substr(0, n));
    buf.erase(0, n);
    for (const auto& r : replies) {
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(r), kTuple);
      if (wec) co_return;
    }
    // Returning destroys sock, which closes the connection.
    if (close_after) co_return;
    // The replies are all written before this loop reads, so the answers to PINGs are collected
    // here.
    for (;;) {
      auto [rec, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n', kTuple);
      if (rec) break;
      received.push_back(buf.substr(0, rn));
      buf.erase(0, rn);
    }
  }

  tcp::acceptor acceptor;
  std::vector<std::string> received;
};

Config config_for(uint16_t port) {
  Config c;
  c.main = default_config();
  c.main.oneliners.server = "127.0.0.1";
  c.main.oneliners.port = port;
  return c;
}

// Runs a fetch against a server with the replies; the lines or the error.
struct Outcome {
  std::vector<Line> lines;
  std::string error;
  std::vector<std::string> received;
};
// An empty error means that the fetch succeeded. The server must be bound before its port goes
// into the config.
Outcome fetch_with(std::vector<std::string> replies, bool close_after = false) {
  asio::io_context io;
  LineServer server(io);
  asio::co_spawn(io, server.serve(std::move(replies), close_after), asio::detached);
  const Config c = config_for(server.port());
  Outcome out;
  asio::co_spawn(io, ibol_fetch_lines(c, 15), [&](std::exception_ptr e, std::vector<Line> lines) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        out.error = x.what();
      }
    }
    out.lines = std::move(lines);
  });
  io.run();
  // run() returns once both coroutines are done, so the record is complete here.
  out.received = server.received;
  return out;
}

// Shortens the client's global answer limit for one scope, so that the silent case takes 300 ms.
// The destructor puts back the defaults, not the values found before.
struct ShortWaits {
  ShortWaits() {
    ibol_limits.answer = std::chrono::milliseconds(300);
  }
  ~ShortWaits() { ibol_limits = IbolLimits{}; }
};

}  // namespace

TEST(Ibol, SliceRequestPingAndGoodAnswer) {
  // The first four lines (no JSON, no object, no func, an unknown func) are passed over without
  // ending the fetch. Each PING gets a PONG, and the RESPONSE ends it.
  const auto o = fetch_with({
      "not json at all\r\n",
      "[1,2]\r\n",
      "{\"nofunc\":1}\r\n",
      "{\"func\":\"OTHER\"}\r\n",
      "{\"func\":\"PING\",\"data\":{\"n\":5}}\r\n",
      "{\"func\":\"PING\"}\r\n",
      "{\"func\":\"RESPONSE\",\"data\":["
      "{\"time\":5,\"alias\":\"Zed\",\"systemName\":\"Far BBS\",\"oneliner\":\"hello \\u0001rthere\"},"
      "{\"time\":\"x\",\"alias\":\"Bad\",\"oneliner\":\"skipped\"},"
      "{\"alias\":\"OnlyAlias\"},"
      "[7,\"Arr\",\"Sys\",\"from array\"],"
      "{\"oneliner\":\"  \\u0001r \"}"
      "]}\r\n",
  });
  ASSERT_EQ(o.error, "");
  // Two of five entries survive. A time that is text, a missing oneliner and a text that is blank
  // after cleaning each drop their entry; an array is read as time, alias, system and text.
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].alias, "Zed");
  EXPECT_EQ(o.lines[0].systemName, "Far BBS");
  EXPECT_EQ(o.lines[0].oneliner, "hello there");
  EXPECT_EQ(o.lines[1].time, 7);
  EXPECT_EQ(o.lines[1].oneliner, "from array");
  ASSERT_EQ(o.received.size(), 3u);
  // The -15 comes from the 15 lines fetch_with asks for. The keys are in alphabetical order
  // because nlohmann's json sorts them, so the text can be compared whole.
  EXPECT_EQ(o.received[0],
            "{\"data\":{\"start\":-15},\"func\":\"QUERY\",\"location\":\"ONELINERS\",\"lock\":1,"
            "\"oper\":\"SLICE\",\"scope\":\"ONELINERS\",\"timeout\":-1}\r\n");
  // A PONG carries the PING's data back, or null if there was none.
  EXPECT_EQ(o.received[1], "{\"data\":{\"n\":5},\"func\":\"PONG\",\"scope\":\"SOCKET\"}\r\n");
  EXPECT_EQ(o.received[2], "{\"data\":null,\"func\":\"PONG\",\"scope\":\"SOCKET\"}\r\n");
}

TEST(Ibol, FailuresEndTheRequestWithTheirText) {
  ShortWaits waits;
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool close_after;
    std::string error;
  };
  // Silence has to keep the socket open, or it would end as "closed"; its PING shows that a PING
  // alone is no answer. The overlong reply is one byte above 262144 and has no newline.
  const Case cases[] = {
      {"closed", {}, true, "the oneliners server closed the connection"},
      {"silence", {"{\"func\":\"PING\"}\r\n"}, false, "the oneliners server did not answer in time"},
      {"error", {"{\"func\":\"ERROR\",\"data\":{\"description\":\"locked\"}}\r\n"}, true,
       "the oneliners server said: locked"},
      {"error without text", {"{\"func\":\"ERROR\",\"data\":{\"description\":3}}\r\n"}, true,
       "the oneliners server said: error"},
      {"too long", {std::string(262145, 'x')}, false, "the oneliners server sent too much"},
      {"not utf-8", {"\xff\xfe\r\n"}, false, "the oneliners server sent text that is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = fetch_with(c.replies, c.close_after);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Ibol, LineOfExactlyTheLimitIsRead) {
  const std::string head = "{\"func\":\"RESPONSE\",\"data\":\"";
  const std::string tail = "\"}\n";
  // The limit counts the newline: 27 bytes of head, 262114 of filler and 3 of tail make 262144.
  const std::string line = head + std::string(262144 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), 262144u);
  const auto o = fetch_with({line});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.lines.empty());  // data is not an array
}

TEST(Ibol, CleaningAndQwkId) {
  // A 0x01 takes the character after it along, and at the end of the text it goes alone. A tab is
  // dropped, not turned into a space, and so are the control characters U+0085 and U+009B.
  EXPECT_EQ(clean_wall_text("\x01rword"), "word");
  EXPECT_EQ(clean_wall_text("end\x01"), "end");
  EXPECT_EQ(clean_wall_text("a\tb c"), "ab c");
  EXPECT_EQ(clean_wall_text("\xc2\x85\xc2\x9b"), "");
  // Letters and digits are kept in lower case and cut to eight: "mybbs2024" becomes "mybbs202". If
  // nothing is left, the id is "kestrove".
  EXPECT_EQ(ibol_qwkid("My-BBS 2024"), "mybbs202");
  EXPECT_EQ(ibol_qwkid("ABCDEFGHIJ"), "abcdefgh");
  EXPECT_EQ(ibol_qwkid("----"), "kestrove");
  EXPECT_EQ(ibol_qwkid(""), "kestrove");
}

TEST(Ibol, NothingToPostOpensNoConnection) {
  asio::io_context io;
  const Config c = config_for(1);  // nothing listens there
  std::string error;
  // The text is blank once cleaned. Getting this error and not a refused connection shows that the
  // check comes before the connect.
  asio::co_spawn(io, ibol_push_line(c, "Alice", "10.0.0.9", " \x01r\t "), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      error = x.what();
    }
  });
  io.run();
  EXPECT_EQ(error, "nothing to post");
}

TEST(SharedWall, ShowsTheServersLinesAndPostsThere) {
  BuiltinRig rig({"y", "Shared hello\r"});
  LineServer server(rig.io);
  rig.settings().main.oneliners.interbbs = true;
  rig.settings().main.oneliners.server = "127.0.0.1";
  rig.settings().main.oneliners.port = server.port();
  rig.settings().main.bbs.qwk_id = "HARBOUR";
  // The wall opens one connection to fetch and another to post. The first serve() returns only
  // when the client has closed, and until the second accepts, a new connection waits in the listen
  // queue.
  auto both = [](LineServer& srv) -> asio::awaitable<void> {
    std::vector<std::string> slice{
        "{\"func\":\"RESPONSE\",\"data\":[{\"alias\":\"Zed\",\"systemName\":\"Far\",\"oneliner\":\"|12hot\"}]}\r\n"};
    std::vector<std::string> push{"{\"func\":\"RESPONSE\"}\r\n"};
    co_await srv.serve(std::move(slice), false);
    co_await srv.serve(std::move(push), false);
  };
  asio::co_spawn(rig.io, both(server), asio::detached);
  rig.run(oneliners_wall(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_NE(raw.find(" InterBBS oneliners "), std::string::npos);
  EXPECT_NE(raw.find("Zed"), std::string::npos);
  EXPECT_NE(raw.find("Add a oneliner to the shared wall"), std::string::npos);
  // One request line per connection: the SLICE, then the PUSH.
  ASSERT_EQ(server.received.size(), 2u);
  const json push = json::parse(server.received[1]);
  EXPECT_EQ(push["oper"], "PUSH");
  EXPECT_EQ(push["lock"], 2);
  EXPECT_EQ(push["data"]["oneliner"], "Shared hello");
  EXPECT_EQ(push["data"]["alias"], "Alice");
  EXPECT_EQ(push["data"]["qwkid"], "harbour");
  // A line posted to the shared wall is not stored on the BBS's own wall as well.
  EXPECT_TRUE(recent_oneliners(rig.s->db, 5).empty());
  DbGuard g(rig.s->db);
  Stmt st(g, "SELECT COUNT(*) FROM log WHERE text='Alice posted an InterBBS oneliner'");
  st.step();
  EXPECT_EQ(st.int64(0), 1);
}

TEST(SharedWall, AnUnreachableServerFallsBackToTheOwnWall) {
  BuiltinRig rig({"y", "Local after all\r"});
  uint16_t dead_port = 0;
  {
    tcp::acceptor a(rig.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }  // closed again: connections are refused
  rig.settings().main.oneliners.interbbs = true;
  rig.settings().main.oneliners.server = "127.0.0.1";
  rig.settings().main.oneliners.port = dead_port;
  rig.run(oneliners_wall(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_EQ(raw.find(" InterBBS oneliners "), std::string::npos);
  EXPECT_NE(raw.find("(the shared wall can't be reached: this BBS's own)"), std::string::npos);
  EXPECT_NE(raw.find("Add a oneliner to the wall"), std::string::npos);
  // After the failed fetch the typed line goes into the local database.
  const auto rows = recent_oneliners(rig.s->db, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "Local after all");
}
