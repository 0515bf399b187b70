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
#include "oneliners/oneliners.hpp"
#include "tests/support/builtins_support.hpp"
#include "db/log.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Reads, writes and accepts that use this token hand back their error code as the first tuple
// element instead of throwing, so a client that hangs up is an ordinary case for the server to
// test for.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How the test server treats one connection after it has read the request.
struct Script {
  // The order of these fields matters, because the tests fill them by position: {{ping}, false, 1,
  // true} sends one line, keeps the socket open, reads one PONG and then goes silent.
  std::vector<std::string> replies;  // written once the request is read
  bool close_after = false;          // then shuts its sending side
  int expect_back = 0;               // then reads this many lines (PONGs)
  bool silent = false;               // then lets time pass until the client goes
  int pings = 0;                     // or: a PING a second, each answered before the next
};

// A small JSON line server. While it waits for bytes the client is sending
// or for the client to read what it sent, it holds the fake clock, so the
// client's limits run out only where the script is silent on purpose.
struct LineServer {
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens as soon
  // as it is constructed, so a client may connect before serve() has reached its accept; the
  // connection waits in the queue.
  LineServer(asio::io_context& io, FakeTimers& timers)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), timers(timers) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Reads one line into `received`; false at the end of the stream.
  asio::awaitable<bool> take_line(tcp::socket& sock, std::string& buf) {
    // A read may bring in bytes beyond the newline. n counts up to and including the newline, so
    // just that part is taken and the rest stays in buf for the next call. The same buf must
    // therefore be passed for the whole connection. The stored line keeps its "\r\n", which the
    // tests compare too.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n', kTuple);
    if (ec) co_return false;
    received.push_back(buf.substr(0, n));
    buf.erase(0, n);
    co_return true;
  }

  asio::awaitable<void> serve(Script script) {
    // Kept in an optional so that the hold can be dropped and taken again in the middle of the
    // script. An early co_return destroys it, so a failed connection doesn't leave the clock
    // stopped.
    std::optional<ClockHold> held;
    // The hold starts before the accept, so no fake time passes while the client is still
    // connecting.
    held.emplace(timers);
    auto [aec, sock] = co_await acceptor.async_accept(kTuple);
    if (aec) co_return;
    std::string buf;
    const bool asked = co_await take_line(sock, buf);
    if (!asked) co_return;
    for (const auto& r : script.replies) {
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(r), kTuple);
      if (wec) co_return;
    }
    if (script.close_after) {
      // Just the sending side is shut: the client sees the end of the stream while the loop at the
      // bottom can still read from it. An error here means the client has gone already, which that
      // loop finds out by itself.
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    for (int i = 0; i < script.expect_back; ++i) {
      const bool answered = co_await take_line(sock, buf);
      if (!answered) co_return;
    }
    for (int i = 0; i < script.pings; ++i) {
      // The first ping goes out at once and ping i after i seconds of fake time. The hold has to
      // be released around the sleep, as the sleep can't end while the clock is held, and is taken
      // again before the write.
      if (i > 0) {
        held.reset();
        co_await timers.sleep_for(std::chrono::seconds(1));
        held.emplace(timers);
      }
      const std::string ping = "{\"func\":\"PING\",\"data\":" + std::to_string(i) + "}\r\n";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(ping), kTuple);
      if (wec) co_return;
      const bool answered = co_await take_line(sock, buf);
      if (!answered) co_return;
    }
    // Any other script keeps the hold until the client hangs up, which is why those requests are
    // expected to take exactly 0 seconds.
    if (script.silent || script.pings > 0) held.reset();
    // On until the client goes.
    for (;;) {
      // Lines read here still go into `received`, so a request or PONG that the script did not
      // wait for is recorded as well.
      const bool more = co_await take_line(sock, buf);
      if (!more) break;
    }
  }

  tcp::acceptor acceptor;
  FakeTimers& timers;
  // Not cleared between calls of serve(): a server that serves two connections in turn has the
  // first one's lines followed by the second one's.
  std::vector<std::string> received;
};

Config config_for(uint16_t port) {
  Config c;
  c.main = default_config();
  c.main.oneliners.server = "127.0.0.1";
  c.main.oneliners.port = port;
  return c;
}

// An empty string stands for success, so tests compare with "" to require that nothing was thrown.
// Something thrown that is not a std::exception would pass through.
std::string error_text(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// A fetch of 15 lines on fake time: the lines or the error, what the server
// read, and how much fake time the request took.
struct Outcome {
  std::vector<Line> lines;
  std::string error;
  std::vector<std::string> received;
  std::chrono::nanoseconds took{};
};
// Server and client run as two coroutines on one io_context, and both refer to locals of this
// function, so time.run must be done with them before it returns. The server is built first
// because the client's config needs its port.
Outcome fetch_with(Script script) {
  FakeTime time;
  asio::io_context io;
  LineServer server(io, time.timers());
  asio::co_spawn(io, server.serve(std::move(script)), asio::detached);
  const Config c = config_for(server.port());
  Outcome out;
  asio::co_spawn(io, ibol_fetch_lines(c, 15, time.timers()),
                 [&](std::exception_ptr e, std::vector<Line> lines) {
                   out.error = error_text(e);
                   out.lines = std::move(lines);
                   // Taken as the request completes, so whatever the server does afterwards is not
                   // counted.
                   out.took = time.elapsed();
                 });
  time.run(io);
  out.received = server.received;
  return out;
}

}  // namespace

TEST(Ibol, SliceRequestPingAndGoodAnswer) {
  // The first four replies are not JSON, not an object, without a func, or of an unknown func; the
  // client skips them and reads on. Of the seven entries in the answer two survive: a time that is
  // a string or a fraction, a missing oneliner, an array of five values and a text that is empty
  // once cleaned each drop their own entry and not the whole answer.
  const auto o = fetch_with({{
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
      "[1,\"Too\",\"Many\",\"values\",5],"
      "{\"time\":1.5,\"oneliner\":\"fractional time\"},"
      "{\"oneliner\":\"  \\u0001r \"}"
      "]}\r\n",
  }});
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].alias, "Zed");
  EXPECT_EQ(o.lines[0].systemName, "Far BBS");
  EXPECT_EQ(o.lines[0].oneliner, "hello there");
  // An entry given as an array is read by position: time, alias, system name, text.
  EXPECT_EQ(o.lines[1].time, 7);
  EXPECT_EQ(o.lines[1].alias, "Arr");
  EXPECT_EQ(o.lines[1].oneliner, "from array");
  // The request and one PONG for each of the two PINGs; the skipped lines get no reply.
  ASSERT_EQ(o.received.size(), 3u);
  // The keys come in alphabetical order because nlohmann::json keeps objects sorted by key. The 15
  // lines asked for become a start of -15.
  EXPECT_EQ(o.received[0],
            "{\"data\":{\"start\":-15},\"func\":\"QUERY\",\"location\":\"ONELINERS\",\"lock\":1,"
            "\"oper\":\"SLICE\",\"scope\":\"ONELINERS\",\"timeout\":-1}\r\n");
  EXPECT_EQ(o.received[1], "{\"data\":{\"n\":5},\"func\":\"PONG\",\"scope\":\"SOCKET\"}\r\n");
  // A PING without data is answered with null rather than with the key left out.
  EXPECT_EQ(o.received[2], "{\"data\":null,\"func\":\"PONG\",\"scope\":\"SOCKET\"}\r\n");
  EXPECT_EQ(o.took, std::chrono::nanoseconds(0));
}

TEST(Ibol, FailuresEndTheRequestWithTheirText) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Script script;
    std::string error;
    std::chrono::nanoseconds took;
  };
  // The braces in each script are replies, close_after, expect_back and silent. The silent case
  // reads the one PONG before it releases the clock, so the full 8 seconds run from the start of
  // the request. A description that is not a string, or no data at all, gives the plain word
  // "error". The 262145 bytes have no newline and are one over the longest line the client takes.
  const Case cases[] = {
      {"closed", {{}, true}, "the oneliners server closed the connection", 0s},
      {"silence after a ping", {{"{\"func\":\"PING\"}\r\n"}, false, 1, true},
       "the oneliners server did not answer in time", 8s},
      {"error", {{"{\"func\":\"ERROR\",\"data\":{\"description\":\"locked\"}}\r\n"}, true},
       "the oneliners server said: locked", 0s},
      {"error without text", {{"{\"func\":\"ERROR\",\"data\":{\"description\":3}}\r\n"}, true},
       "the oneliners server said: error", 0s},
      {"error without data", {{"{\"func\":\"ERROR\"}\r\n"}, true}, "the oneliners server said: error", 0s},
      {"too long", {{std::string(262145, 'x')}}, "the oneliners server sent too much", 0s},
      {"not utf-8", {{"\xff\xfe\r\n"}}, "the oneliners server sent text that is not UTF-8", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = fetch_with(c.script);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.took, c.took);
  }
}

TEST(Ibol, PingsEverySecondDoNotMoveTheDeadline) {
  Script script;
  script.pings = 20;  // a ping a second, far past the limit
  const auto o = fetch_with(script);
  EXPECT_EQ(o.error, "the oneliners server did not answer in time");
  // The limit counts from the start of the request; had each ping restarted it, the client would
  // have lasted past the twentieth.
  EXPECT_EQ(o.took, std::chrono::seconds(8));
  // Every ping up to the deadline was answered (the request line first).
  ASSERT_GE(o.received.size(), 1u + 8u);
  // Index 0 is the request, so index 8 is the eighth PONG, for the ping numbered 7 and sent at
  // second 7. Ping 8 falls on the deadline itself, so the check above asks for at least nine lines
  // and not an exact number.
  EXPECT_EQ(o.received[8], "{\"data\":7,\"func\":\"PONG\",\"scope\":\"SOCKET\"}\r\n");
}

TEST(Ibol, AConnectionThatIsNeverTakenEndsAfterEightSeconds) {
  FakeTime time;
  asio::io_context io;
  // A listener that takes no more: its one place is filled, so a further
  // connection attempt is never answered.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io);
  // This connect succeeds although nobody accepts, since the system completes the handshake for a
  // queued connection. The filler has to stay open until the end of the test to keep the place
  // taken.
  filler.connect(full.local_endpoint());
  const uint16_t port = full.local_endpoint().port();
  const Config c = config_for(port);
  std::string error;
  std::chrono::nanoseconds took{};
  asio::co_spawn(io, ibol_fetch_lines(c, 15, time.timers()),
                 [&](std::exception_ptr e, std::vector<Line>) {
                   error = error_text(e);
                   took = time.elapsed();
                 });
  time.run(io);
  // Failing to connect has its own text, with address and port, unlike a server that accepts and
  // then stays silent.
  EXPECT_EQ(error, "the oneliners server 127.0.0.1:" + std::to_string(port) + " did not answer");
  EXPECT_EQ(took, std::chrono::seconds(8));
}

TEST(Ibol, LineOfExactlyTheLimitIsRead) {
  const std::string head = "{\"func\":\"RESPONSE\",\"data\":\"";
  const std::string tail = "\"}\n";
  // The newline counts towards the limit: head is 27 bytes and tail 3, so 262114 letters make
  // 262144 in all. One byte more is the "too long" case above. The line also ends in a bare "\n",
  // without "\r".
  const std::string line = head + std::string(262144 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(line.size(), 262144u);
  const auto o = fetch_with({{line}});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.lines.empty());  // data is not an array
}

TEST(Ibol, AnAnswerThatIsNotAnArrayGivesNoLines) {
  for (const char* reply : {"{\"func\":\"RESPONSE\"}\r\n", "{\"func\":\"RESPONSE\",\"data\":{\"a\":1}}\r\n"}) {
    SCOPED_TRACE(reply);
    const auto o = fetch_with({{reply}});
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.lines.empty());
  }
}

TEST(Ibol, CleaningAndQwkId) {
  // In order: Ctrl-A takes the next character with it, a Ctrl-A at the very end goes alone, a tab
  // is removed without leaving a space, and the two-byte UTF-8 forms of the controls U+0085 and
  // U+009B go as whole characters.
  EXPECT_EQ(clean_wall_text("\x01rword"), "word");
  EXPECT_EQ(clean_wall_text("end\x01"), "end");
  EXPECT_EQ(clean_wall_text("a\tb c"), "ab c");
  EXPECT_EQ(clean_wall_text("\xc2\x85\xc2\x9b"), "");
  // Letters are lowered, anything but letters and digits is dropped, and the cut to eight comes
  // last: "My-BBS 2024" becomes "mybbs2024" and then "mybbs202". If nothing is left, the fixed
  // name is used.
  EXPECT_EQ(ibol_qwkid("My-BBS 2024"), "mybbs202");
  EXPECT_EQ(ibol_qwkid("ABCDEFGHIJ"), "abcdefgh");
  EXPECT_EQ(ibol_qwkid("----"), "kestrove");
  EXPECT_EQ(ibol_qwkid(""), "kestrove");
}

TEST(Ibol, NothingToPostOpensNoConnection) {
  FakeTime time;
  asio::io_context io;
  const Config c = config_for(1);  // nothing listens there
  // Cleaning leaves nothing of this text. The strings are named locals so that they outlive the
  // coroutine, which does its work inside time.run.
  const std::string alias = "Alice", client = "10.0.0.9", text = " \x01r\t\xc2\x85 ";
  std::string error;
  asio::co_spawn(io, ibol_push_line(c, alias, client, text, time.timers()),
                 [&](std::exception_ptr e) { error = error_text(e); });
  time.run(io);
  // Had the client tried port 1 first, the error would have been about the connection.
  EXPECT_EQ(error, "nothing to post");
}

TEST(SharedWall, ShowsTheServersLinesAndPostsThere) {
  BuiltinRig rig({"y", "Shared hello\r"});
  LineServer server(rig.io, rig.time.timers());
  rig.settings().main.oneliners.interbbs = true;
  rig.settings().main.oneliners.server = "127.0.0.1";
  rig.settings().main.oneliners.port = server.port();
  rig.settings().main.bbs.qwk_id = "HARBOUR";
  auto both = [](LineServer& srv) -> asio::awaitable<void> {
    Script slice{{"{\"func\":\"RESPONSE\",\"data\":[{\"alias\":\"Zed\",\"systemName\":\"Far\","
                  "\"oneliner\":\"|12hot\"}]}\r\n"}};
    // serve() returns when the client closes its connection, so the push arrives on a second one
    // and needs its own call.
    co_await srv.serve(slice);
    // The caller's keys come meanwhile; the post waits in the listener's
    // queue until the server takes it.
    co_await srv.timers.sleep_for(std::chrono::seconds(5));
    Script push{{"{\"func\":\"RESPONSE\"}\r\n"}};
    co_await srv.serve(push);
  };
  asio::co_spawn(rig.io, both(server), asio::detached);
  rig.run(oneliners_wall(*rig.s));
  const std::string raw = rig.raw();
  EXPECT_NE(raw.find(" InterBBS oneliners "), std::string::npos);
  EXPECT_NE(raw.find("Zed"), std::string::npos);
  EXPECT_NE(raw.find("Add a oneliner to the shared wall"), std::string::npos);
  // The SLICE from the first connection and the PUSH from the second.
  ASSERT_EQ(server.received.size(), 2u);
  const json push = json::parse(server.received[1]);
  EXPECT_EQ(push["oper"], "PUSH");
  EXPECT_EQ(push["lock"], 2);
  EXPECT_EQ(push["data"]["oneliner"], "Shared hello");
  EXPECT_EQ(push["data"]["alias"], "Alice");
  EXPECT_EQ(push["data"]["qwkid"], "harbour");
  // A post that the server took is not also kept on the local wall.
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
    // Binding to port 0 and closing again yields a port number with no listener behind it. The
    // inner scope must end before the wall runs.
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
  const auto rows = recent_oneliners(rig.s->db, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "Local after all");
}

TEST(SharedWall, NoServerSetFallsBackToTheOwnWall) {
  // The shared wall switched on with no server named (the default is none).
  BuiltinRig rig({"n"});
  rig.settings().main.oneliners.interbbs = true;
  rig.settings().main.oneliners.server = "";
  rig.run(oneliners_wall(*rig.s));
  EXPECT_NE(rig.raw().find("(the shared wall can't be reached: this BBS's own)"), std::string::npos);
}

TEST(SharedWall, APostTheServerRefusesGoesOnTheOwnWall) {
  // The last key answers the pause after the notice that the server refused the line.
  BuiltinRig rig({"y", "Refused \x01rline\r", " "});
  LineServer server(rig.io, rig.time.timers());
  rig.settings().main.oneliners.interbbs = true;
  rig.settings().main.oneliners.server = "127.0.0.1";
  rig.settings().main.oneliners.port = server.port();
  auto both = [](LineServer& srv) -> asio::awaitable<void> {
    // An empty array is a good answer: the shared wall is shown as empty, with no fall-back at
    // this point.
    Script slice{{"{\"func\":\"RESPONSE\",\"data\":[]}\r\n"}};
    co_await srv.serve(slice);
    co_await srv.timers.sleep_for(std::chrono::seconds(5));
    Script push{{"{\"func\":\"ERROR\",\"data\":{\"description\":\"wall is locked\"}}\r\n"}};
    co_await srv.serve(push);
  };
  asio::co_spawn(rig.io, both(server), asio::detached);
  rig.run(oneliners_wall(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("The wall is empty. Be the first."), std::string::npos);
  EXPECT_TRUE(paused_before_clear(rig.raw(),
                                  "The shared wall didn't take it; it went on this BBS's own wall."));
  const auto rows = recent_oneliners(rig.s->db, 5);
  ASSERT_EQ(rows.size(), 1u);
  // Typed text loses the control byte alone and keeps the "r", whereas clean_wall_text, for lines
  // from the server, drops the pair.
  EXPECT_EQ(rows[0].second, "Refused rline");  // without its control code
  DbGuard g(rig.s->db);
  Stmt st(g, "SELECT COUNT(*) FROM log WHERE text LIKE '%InterBBS%'");
  st.step();
  EXPECT_EQ(st.int64(0), 0);
}

TEST(SharedWall, WhoIsAskedForALine) {
  struct Case {
    const char* name;
    std::string restrict;
    int level;
    bool shared;
    bool asked;
  };
  // Level 95 lifts restriction W but does not lift G on the shared wall, while G has no effect on
  // the own wall.
  const Case cases[] = {
      {"W below 90 on the own wall", "W", 50, false, false},
      {"W as a sysop", "W", 95, false, true},
      {"G on the own wall", "G", 50, false, true},
      {"G as a sysop on the shared wall", "G", 95, true, false},
      {"anyone else on the shared wall", "", 50, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig({"n"});
    LineServer server(rig.io, rig.time.timers());
    rig.s->user.restrict = c.restrict;
    rig.s->user.level = c.level;
    rig.settings().main.oneliners.interbbs = c.shared;
    rig.settings().main.oneliners.server = "127.0.0.1";
    rig.settings().main.oneliners.port = server.port();
    // The server runs for the shared cases alone: on the own wall no client would come, and
    // serve() would sit in its accept holding the clock.
    if (c.shared) {
      Script slice{{"{\"func\":\"RESPONSE\",\"data\":[[1,\"Zed\",\"Far\",\"hi\"]]}\r\n"}};
      asio::co_spawn(rig.io, server.serve(slice), asio::detached);
    }
    rig.run(oneliners_wall(*rig.s));
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find(c.shared ? " InterBBS oneliners " : " oneliners "), std::string::npos);
    // The text stops before "to the wall" or "to the shared wall", so it matches the question of
    // either wall.
    EXPECT_EQ(seen.find("Add a oneliner") != std::string::npos, c.asked) << seen;
  }
}
