// rlogin, telnet, door-hub and BBSLink doors against fake peers on the
// loopback: the bytes each peer reads, what the caller sees, and each way a
// connection fails. The peers run on the test's own io_context; the
// time-outs end on a gate the peer opens, never on real time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "base/timer.hpp"
#include "doors/doors.hpp"
#include "doors/placeholders.hpp"
#include "doors/remote.hpp"
#include "session/telnet_stream.hpp"
#include "tests/support/doors_support.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace kestrove::testing {
namespace {

using namespace std::chrono_literals;

// Waits that end only when the test opens the gate (those pending then;
// later ones wait for the next opening), or at once when they are as long
// as `at_once`; every wait asked for is recorded.
class GateTimers final : public TimerSource {
 public:
  // The clock stands still at one hour, so `t - now()` gives back the length that was asked for: a
  // deadline of now() + 15s is recorded as 15s, however long the test itself takes.
  time_point now() const override { return time_point{} + 1h; }
  // Records the wait, then parks on a timer that won't expire by itself. open() ends it normally,
  // as if the time had passed; a cancellation from elsewhere ends it with operation_aborted, as a
  // real timer's wait would.
  awaitable<void> sleep_until(time_point t) override {
    asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - now()));
    // Checked after the push_back, so a wait that ends at once is still counted in `asked`.
    if (at_once && asked.back() == *at_once) co_return;
    // Owned by both this coroutine and waits_: open() drops its share before the cancelled wait
    // resumes, and `opened` is still read after that.
    auto wait = std::make_shared<Wait>(co_await asio::this_coro::executor);
    waits_.push_back(wait);
    boost::system::error_code ec;
    // Both ways out arrive here as the same cancelled-timer error, so `ec` can't tell them apart;
    // `opened` does.
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!wait->opened) throw boost::system::system_error(asio::error::operation_aborted);
  }
  void open() {
    // An entry whose wait was cancelled from elsewhere stays in the list until the next opening;
    // cancelling its idle timer again does nothing.
    for (auto& w : waits_) {
      w->opened = true;
      w->timer.cancel();
    }
    waits_.clear();
  }
  // In whole seconds, fractions cut off, in the order the waits were requested.
  std::vector<std::chrono::seconds> asked;
  // Compared for equality with the recorded seconds; when unset, each wait needs open() or a
  // cancellation to end.
  std::optional<std::chrono::seconds> at_once;

 private:
  struct Wait {
    explicit Wait(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool opened = false;
  };
  std::vector<std::shared_ptr<Wait>> waits_;
};

// A listener on a free loopback port.
struct Peer {
  // Port 0 lets the system choose. This constructor also binds and listens, so port() is valid at
  // once and a client can connect before async_accept is called.
  explicit Peer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  tcp::acceptor acceptor;
};

// Reads until `count` NUL bytes have arrived (an rlogin introduction).
awaitable<std::string> read_nuls(tcp::socket& sock, int count) {
  // The result keeps the NULs. Reading byte by byte leaves whatever follows the last one in the
  // socket; a connection closed too soon throws out of async_read.
  std::string got;
  char c = 0;
  while (count > 0) {
    co_await asio::async_read(sock, asio::buffer(&c, 1), asio::use_awaitable);
    got += c;
    if (c == 0) --count;
  }
  co_return got;
}

// Returns everything read, `end` included. `end` is taken by value so that the coroutine holds its
// own copy while it is suspended.
awaitable<std::string> read_until_text(tcp::socket& sock, std::string end) {
  std::string got;
  char c = 0;
  // The length test must come first: with fewer bytes than `end` has, the unsigned subtraction
  // would wrap. For "\r\n\r\n" the first comparison happens at four bytes.
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    co_await asio::async_read(sock, asio::buffer(&c, 1), asio::use_awaitable);
    got += c;
  }
  co_return got;
}

// Waits for the other end to close.
awaitable<void> drain(tcp::socket& sock) {
  // What arrives is thrown away. Peers use this to hold their socket open, since returning would
  // destroy it and the door would see a close instead of silence.
  std::array<char, 256> buf{};
  boost::system::error_code ec;
  while (!ec) co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

// One board with its io_context, new for each case. serve() merely queues a peer; it makes
// progress while run() drives the same io_context for the door, so peers must be queued first.
struct RemoteRig {
  Door door(DoorKind kind, std::string host) {
    Door d;
    d.code = "FAR";
    d.name = "Far Game";
    d.kind = kind;
    d.host = std::move(host);
    return d;
  }
  // Runs the door for the caller; the error it ended with, if any.
  std::optional<Error> run(Session& s, const Door& d) {
    // No value means the door returned normally, which includes doors that failed to connect and
    // told the caller so. Exceptions other than Error pass through to the test.
    try {
      run_fake(b.time, b.io, doors::run_door(s, d));
    } catch (const Error& e) {
      // An io_context that has stopped or run out of work does nothing on a further run until
      // restarted, so both ways out do this.
      b.io.restart();
      return e;
    }
    b.io.restart();
    return std::nullopt;
  }
  // Takes a callable that returns an awaitable, or an awaitable itself. co_spawn keeps the moved
  // callable alive while its coroutine runs, but variables captured by reference must outlive the
  // run. With `detached`, a peer's exception is dropped, so a failed peer shows up through what it
  // did not record.
  template <class F>
  void serve(F f) {
    asio::co_spawn(b.io, std::move(f), asio::detached);
  }
  Board b;
};

// No connection is made here: the address comes from the kind and host alone, with 513 or 23 added
// when the host has no colon.
TEST(RemoteDoor, HostsWithoutAPortTakeTheKindsDefault) {
  struct Case {
    DoorKind kind;
    std::string host, address;
  } cases[] = {
      {DoorKind::Rlogin, "games.example.org", "games.example.org:513"},
      {DoorKind::Telnet, "games.example.org", "games.example.org:23"},
      {DoorKind::Rlogin, "10.0.0.8:5130", "10.0.0.8:5130"},
      {DoorKind::Telnet, "10.0.0.8:5130", "10.0.0.8:5130"},
      {DoorKind::Telnet, "fe80::1", "fe80::1"},  // a colon anywhere: as written
  };
  for (const Case& c : cases) {
    Door d;
    d.kind = c.kind;
    d.host = c.host;
    EXPECT_EQ(doors::remote_door_address(d), c.address) << c.host;
  }
}

// Plays each introduction against a peer that reads it whole, then answers. Four fields' worth of
// NULs frame it: a leading one and one after each of three strings.
TEST(RemoteDoor, RloginIntroductionsAreByteExactAndTheAnswerByteIsNotShown) {
  // Known once the caller exists and the door has run, which is why each case's expected bytes are
  // a function and not a string.
  struct Values {
    std::string alias;
    int64_t user;
    int64_t node;
    std::string node_folder;
    std::string hub_password;
  };
  // The literals need explicit lengths because a plain C string would stop at its first NUL:
  // "\0\0ansi-bbs/38400\0" is 2 + 14 + 1 = 17. In the first case an empty user falls back to the
  // alias, an empty server user stays empty, and an empty term becomes ansi-bbs/38400.
  struct Case {
    std::string what;
    DoorKind kind;
    std::string user, server_user, term, command;
    std::function<std::string(const Values&)> expected;
  } cases[] = {
      {"all fields empty", DoorKind::Rlogin, "", "", "", "",
       [](const Values& v) { return std::string("\0", 1) + v.alias + std::string("\0\0ansi-bbs/38400\0", 17); }},
      {"%a is the alias", DoorKind::Rlogin, "%a", "guest", "vt100/9600", "",
       [](const Values& v) { return std::string("\0", 1) + v.alias + std::string("\0guest\0vt100/9600\0", 18); }},
      {"%u, %# and %n", DoorKind::Rlogin, "u%u", "n%#", "%n", "",
       [](const Values& v) {
         // With user id 7 on node 1 this is "\0u7\0n1\0", then the node folder and a last NUL:
         // text around a placeholder is kept.
         return std::string("\0u", 2) + std::to_string(v.user) + std::string("\0n", 2) + std::to_string(v.node) +
                std::string("\0", 1) + v.node_folder + std::string("\0", 1);
       }},
      {"door hub: its password, the alias, the trimmed command", DoorKind::Doorhub, "x", "y", "z", "  hub-term  ",
       [](const Values& v) {
         // The case sets the rlogin fields to x, y and z to show that a door hub ignores them.
         return std::string("\0", 1) + v.hub_password + std::string("\0", 1) + v.alias +
                std::string("\0hub-term\0", 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteRig rig;
    Peer peer(rig.b.io);
    Door d = rig.door(c.kind, peer.address());
    d.rlogin_user = c.user;
    d.rlogin_server_user = c.server_user;
    d.rlogin_term = c.term;
    d.command = c.command;
    std::string got;
    rig.serve([&]() -> awaitable<void> {
      tcp::socket sock = co_await peer.acceptor.async_accept(asio::use_awaitable);
      got = co_await read_nuls(sock, 4);
      // Any byte will do as the answer.
      const std::string answer = "\x07Welcome aboard\r\n";
      // The answer byte and the text go out in one write, so the door must drop exactly one byte
      // and pass on the rest. The peer then returns, which closes the socket and ends the door.
      co_await asio::async_write(sock, asio::buffer(answer), asio::use_awaitable);
    });
    DoorDialogCaller caller(rig.b, {}, DialogStream::AtEnd::Silent);
    caller.s->user = rig.b.add_user("Bob Ray", "secret1");
    EXPECT_FALSE(rig.run(*caller.s, d));
    // Asked for after the door has run; the hub case passes if this is the same password the door
    // sent.
    std::string hub = run_fake(rig.b.time, rig.b.io, doors::door_password(*caller.s, "doorhub"));
    rig.b.io.restart();
    const Values v{"Bob Ray", caller.s->user.id, caller.s->node, doors::node_folder(*caller.s).string(), hub};
    EXPECT_EQ(got, c.expected(v));
    const std::string seen = caller.seen();
    // The two texts must be adjacent, so nothing may stand where the answer byte was.
    EXPECT_NE(seen.find("Connecting to Far Game ...\nWelcome aboard"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x07'), std::string::npos);
    EXPECT_EQ(seen.find("couldn't start"), std::string::npos) << seen;
  }
}

// Each case builds a different broken peer, picked by comparing `what`, so changing a label there
// means changing the comparisons below too.
TEST(RemoteDoor, EachFailureToConnectIsShownAndTheCallerGoesBack) {
  struct Case {
    std::string what;
    DoorKind kind;
    std::string text;
  } cases[] = {
      {"refused", DoorKind::Telnet, "Connection refused"},
      {"never connected", DoorKind::Telnet, "no answer"},
      {"unknown name", DoorKind::Rlogin, "could not resolve to any address"},
      {"closed before the answer", DoorKind::Rlogin, "early eof"},
      {"no answer byte", DoorKind::Rlogin, "no rlogin answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteRig rig;
    auto gate = std::make_shared<GateTimers>();
    std::string host;
    std::optional<Peer> peer;
    std::optional<tcp::acceptor> full;
    std::optional<tcp::socket> filler;
    if (c.what == "refused") {
      // Borrows a free port and gives it up: `closed` is destroyed at the end of this branch, so
      // nothing listens there when the door connects.
      Peer closed(rig.b.io);
      host = closed.address();
    } else if (c.what == "never connected") {
      // A listener whose one-place queue is taken drops further
      // connection requests unanswered.
      const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
      // Opened step by step because the one-line constructor listens with the default, much longer
      // queue.
      full.emplace(rig.b.io);
      full->open(loopback.protocol());
      full->bind(loopback);
      full->listen(0);
      filler.emplace(rig.b.io);
      // This blocking connect finishes without an accept, since the kernel completes it into the
      // queue; `filler` must then stay alive to keep the place taken.
      filler->connect(full->local_endpoint());
      host = "127.0.0.1:" + std::to_string(full->local_endpoint().port());
      // No peer coroutine sees a connection here, so nobody could open the gate; the 15-second
      // limit ends by itself instead.
      gate->at_once = 15s;
    } else if (c.what == "unknown name") {
      host = "nowhere.invalid";
    } else {
      peer.emplace(rig.b.io);
      host = peer->address();
      const bool answer_late = c.what == "no answer byte";
      // `answer_late` is copied because it goes out of scope before the coroutine runs; `peer` and
      // `gate` belong to the loop body and outlast the run.
      rig.serve([&, answer_late]() -> awaitable<void> {
        tcp::socket sock = co_await peer->acceptor.async_accept(asio::use_awaitable);
        // When no late answer is wanted the peer returns right after this, and the closed socket
        // gives "early eof".
        std::string intro = co_await read_nuls(sock, 4);
        if (answer_late) {
          // open() reaches just the waits already pending, so it comes after the introduction has
          // been read. The drain keeps the socket open, as a close would be reported as "early
          // eof" instead.
          gate->open();
          co_await drain(sock);
        }
      });
    }
    Door d = rig.door(c.kind, host);
    DoorDialogCaller caller(rig.b, {kPause}, DialogStream::AtEnd::Silent, gate);
    caller.s->user = rig.b.add_user("Bob", "secret1");
    // A failed connection isn't an Error to run_door's caller: the door shows the text itself and
    // returns.
    EXPECT_FALSE(rig.run(*caller.s, d));
    const std::string seen = caller.seen();
    EXPECT_NE(seen.find("Connecting to Far Game ...\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("That door couldn't start: " + c.text + "\n"), std::string::npos) << seen;
    EXPECT_TRUE(caller.log->steps_done == 1) << "the pause after the text";
    // A lower bound, because other waits of the same length may be recorded too. The silent peer
    // needs two: one limit for connecting, one for the answer byte.
    const auto limits = std::count(gate->asked.begin(), gate->asked.end(), 15s);
    EXPECT_GE(limits, c.what == "no answer byte" ? 2 : 1) << "the connection's and the answer's 15 seconds";
    // A door that failed must not leave its node listed as being in a door.
    EXPECT_TRUE(rig.b.srv().node_doors.with([](auto& m) { return m.empty(); }));
  }
}

// The peer sends each request twice before its prompt, and the exact bytes that come back show
// that the second round got no reply.
TEST(TelnetDoor, RepeatedRequestsAreAnsweredOnceWithAnsiAnd80By24) {
  using namespace telnet;
  RemoteRig rig;
  Peer peer(rig.b.io);
  Door d = rig.door(DoorKind::Telnet, peer.address());
  std::string from_client;
  rig.serve([&]() -> awaitable<void> {
    tcp::socket sock = co_await peer.acceptor.async_accept(asio::use_awaitable);
    // DO NAWS and DO TTYPE, the same pair again, then one subnegotiation asking for the terminal
    // type.
    const std::string asks = {char(IAC), char(DO),  char(NAWS), char(IAC),  char(DO), char(TTYPE), char(IAC),
                              char(DO),  char(NAWS), char(IAC),  char(DO),   char(TTYPE), char(IAC), char(SB),
                              char(TTYPE), char(SEND), char(IAC), char(SE)};
    // Sent in the same write as the requests, so the door has to separate commands from text
    // within what it reads.
    const std::string prompt = asks + "ready> ";
    co_await asio::async_write(sock, asio::buffer(prompt), asio::use_awaitable);
    // None of the expected reply bytes equals 'x', so this stops at the caller's key with all the
    // negotiation before it.
    from_client = co_await read_until_text(sock, "x");
    const std::string bye = "\r\nbye\r\n";
    co_await asio::async_write(sock, asio::buffer(bye), asio::use_awaitable);
  });
  DoorDialogCaller caller(rig.b, {{"ready> ", "x"}}, DialogStream::AtEnd::Silent);
  caller.s->user = rig.b.add_user("Bob", "secret1");
  caller.s->term.cols = 132;  // the remote system is told 80 x 24 all the same
  caller.s->term.rows = 50;
  EXPECT_FALSE(rig.run(*caller.s, d));
  // NAWS carries width and height as two bytes each, high byte first: 0, 80 and 0, 24. A second
  // WILL or size report would show up before the 'x' and break the equality.
  const std::string expected = {char(IAC), char(WILL), char(NAWS), char(IAC),  char(SB), char(NAWS), 0,
                                80,        0,          24,         char(IAC),  char(SE), char(IAC), char(WILL),
                                char(TTYPE), char(IAC), char(SB),  char(TTYPE), char(IS), 'A',       'N',
                                'S',       'I',        char(IAC),  char(SE),   'x'};
  EXPECT_EQ(from_client, expected);
  const std::string seen = caller.seen();
  EXPECT_NE(seen.find("ready> "), std::string::npos) << seen;
  EXPECT_NE(seen.find("bye"), std::string::npos) << seen;
  // 0xFF is IAC, the byte that starts each telnet command.
  EXPECT_EQ(seen.find('\xFF'), std::string::npos) << "negotiation never reaches the caller";
}

// The two requests of a BBSLink start, as the fake service read them.
struct BbsLinkService {
  // The replies are kept as members because async_write doesn't copy its buffer. The object must
  // outlive the run, as serve() works on it throughout.
  BbsLinkService(asio::io_context& io, std::string token_reply, std::string auth_reply)
      : peer(io), token_reply_(std::move(token_reply)), auth_reply_(std::move(auth_reply)) {}
  // One connection per request, the token's first and then the authorisation's. The socket closes
  // at the end of each round, which marks the end of a reply that has no Content-Length.
  awaitable<void> serve() {
    for (const std::string* reply : {&token_reply_, &auth_reply_}) {
      tcp::socket sock = co_await peer.acceptor.async_accept(asio::use_awaitable);
      // The requests are GETs without a body, so the blank line ends them.
      std::string request = co_await read_until_text(sock, "\r\n\r\n");
      requests.push_back(request);
      co_await asio::async_write(sock, asio::buffer(*reply), asio::use_awaitable);
    }
  }
  Peer peer;
  std::vector<std::string> requests;

 private:
  std::string token_reply_, auth_reply_;
};

// Changes a copy and points this session at it, leaving the Config that others may share as it
// was. Call it before the door runs.
void set_bbslink(Session& s, BbsLink link) {
  auto cfg = std::make_shared<Config>(*s.settings);
  cfg->main.bbslink = std::move(link);
  s.settings = cfg;
}

// Compares the second request as one string, so header order, spelling and extra headers all
// count. The key is random on each run while the digests are fixed literals, so the digests can't
// depend on the key.
TEST(BbsLinkDoor, TheRequestsCarryTheExactHeadersAndDigests) {
  // The first case trims "  tok42 \r\n" to tok42 and " lord " to lord, and shows that "Complete"
  // isn't taken for "complete". The second shows that the body of a 403 reply still reaches the
  // caller.
  struct Case {
    std::string what, token_reply, auth_reply, command;
    std::string token, auth, code, door;  // expected in the second request
    std::string caller_sees;
  } cases[] = {
      {"refused with a capital C", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n  tok42 \r\n",
       "HTTP/1.0 200 OK\r\n\r\nComplete", " lord ", "tok42", "cbea1cc281dca18815f3089a8d1a2e8f",
       "4fb56315c6121e9596dd7644af34064b", "lord", "The BBSLink server said: [Complete]\n"},
      {"no blank line: an empty token; an empty command asks for the menu", "garbage", "HTTP/1.0 403 No\r\n\r\nbad key",
       "  ", "", "62b8632e21c06c5dff8c43c2bfe615c0", "87721dd2cf9b017d31b98607df6fda55", "menu",
       "The BBSLink server said: [bad key]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteRig rig;
    BbsLinkService service(rig.b.io, c.token_reply, c.auth_reply);
    rig.serve(service.serve());
    Door d = rig.door(DoorKind::Bbslink, "");
    d.command = c.command;
    DoorDialogCaller caller(rig.b, {kPause}, DialogStream::AtEnd::Silent);
    caller.s->user = rig.b.add_user("Bob", "secret1");
    // An unusual height, so that X-Rows: 37 can't come from a default.
    caller.s->term.rows = 37;
    set_bbslink(*caller.s, {service.peer.address(), "SYS1", "AUTHSECRET", "SCHEMEX"});
    EXPECT_FALSE(rig.run(*caller.s, d));
    // Asserted, not expected, because the lines below index both requests.
    ASSERT_EQ(service.requests.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(service.requests[0], m,
                                 std::regex("GET /token\\.php\\?key=([A-Za-z0-9]{6}) HTTP/1\\.0\r\n"
                                            "Host: 127\\.0\\.0\\.1\r\nUser-Agent: Kestrove\r\n\r\n")))
        << service.requests[0];
    // Copied out of the first request, since the second must repeat the very same key in its URL
    // and in X-Key.
    const std::string key = m[1];
    const std::string expected = "GET /auth.php?key=" + key + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Kestrove\r\n" +
                                 "X-User: " + std::to_string(caller.s->user.id) + "\r\nX-System: SYS1\r\n" +
                                 "X-Auth: " + c.auth + "\r\nX-Code: " + c.code + "\r\nX-Rows: 37\r\nX-Key: " + key +
                                 "\r\nX-Door: " + c.door + "\r\nX-Token: " + c.token +
                                 "\r\nX-Type: JS\r\nX-Version: 1.2.1\r\n\r\n";
    EXPECT_EQ(service.requests[1], expected);
    const std::string seen = caller.seen();
    EXPECT_NE(seen.find("Connecting to Far Game ...\n" + c.caller_sees), std::string::npos) << seen;
    EXPECT_EQ(caller.log->steps_done, 1u);
  }
}

// "complete\r\n" is accepted with its line end trimmed, and the door carries on as a telnet door.
TEST(BbsLinkDoor, CompleteGoesOnByTelnetToPort23OfTheServiceHost) {
  RemoteRig rig;
  BbsLinkService service(rig.b.io, "HTTP/1.0 200 OK\r\n\r\nabc", "HTTP/1.0 200 OK\r\n\r\ncomplete\r\n");
  rig.serve(service.serve());
  Door d = rig.door(DoorKind::Bbslink, "");
  DoorDialogCaller caller(rig.b, {kPause}, DialogStream::AtEnd::Silent);
  caller.s->user = rig.b.add_user("Bob", "secret1");
  set_bbslink(*caller.s, {service.peer.address(), "SYS1", "A", "S"});
  // The result is left unchecked because it depends on what listens on port 23 of the machine
  // running the test.
  rig.run(*caller.s, d);
  ASSERT_EQ(service.requests.size(), 2u);
  // The telnet door prints its own line; whatever port 23 here does, the
  // caller is back afterwards.
  const std::string seen = caller.seen();
  // The first line comes from the BBSLink step; searching again from one place further on finds
  // the telnet door's own.
  const size_t first = seen.find("Connecting to Far Game ...");
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_NE(seen.find("Connecting to Far Game ...", first + 1), std::string::npos) << seen;
}

// All these cases end with a text and one pause, and none with an Error. Just the "no reply" peer
// gets as far as reading a request.
TEST(BbsLinkDoor, ACodeMissingOrAServiceAwayIsShownWithAPause) {
  struct Case {
    std::string what;
    bool scheme_set;
    std::string text;
  } cases[] = {
      {"no scheme code", false, "BBSLink isn't set up on this BBS yet.\n"},
      {"nothing listening", true, "Could not reach BBSLink: Connection refused\n"},
      {"no reply", true, "Could not reach BBSLink: no reply\n"},
      // A host left out names no machine, never this one.
      {"an empty host", true, "Could not reach BBSLink: could not resolve to any address\n"},
      {"a port without a host", true, "Could not reach BBSLink: could not resolve to any address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteRig rig;
    auto gate = std::make_shared<GateTimers>();
    Peer peer(rig.b.io);
    std::string address = peer.address();
    if (c.what == "an empty host") address.clear();
    // Uses the port that really is listening, so treating the missing host as loopback would
    // connect and the expected text would not appear.
    if (c.what == "a port without a host") address = ":" + std::to_string(peer.port());
    int requests = 0;
    if (c.what == "a port without a host") {
      // Left listening on this machine's port, unanswered: a connection
      // here would wait for a reply that never comes.
    } else if (c.what == "no reply") {
      rig.serve([&]() -> awaitable<void> {
        tcp::socket sock = co_await peer.acceptor.async_accept(asio::use_awaitable);
        std::string request = co_await read_until_text(sock, "\r\n\r\n");
        // Counted once the whole request is in, so a bare connection doesn't count.
        ++requests;
        // Ends the door's wait for a reply while the drain keeps the connection open, so no real
        // time passes.
        gate->open();
        co_await drain(sock);
      });
    } else {
      // With the port closed, the "no scheme code" case also shows that the set-up check comes
      // before connecting: otherwise the text would be "Connection refused".
      peer.acceptor.close();
    }
    Door d = rig.door(DoorKind::Bbslink, "");
    DoorDialogCaller caller(rig.b, {kPause}, DialogStream::AtEnd::Silent, gate);
    caller.s->user = rig.b.add_user("Bob", "secret1");
    // An empty scheme code is enough to count as not set up, even with the other three values
    // filled in.
    set_bbslink(*caller.s, {address, "SYS1", "AUTH", c.scheme_set ? "S" : ""});
    EXPECT_FALSE(rig.run(*caller.s, d));
    const std::string seen = caller.seen();
    EXPECT_NE(seen.find(c.text), std::string::npos) << seen;
    EXPECT_EQ(seen.find("couldn't start"), std::string::npos) << "no door failure: " << seen;
    EXPECT_EQ(caller.log->steps_done, 1u);
    EXPECT_EQ(requests, c.what == "no reply" ? 1 : 0);
  }
}

TEST(DoorServer, KeysAndUrlEncoding) {
  // Repeated because the characters are random and one key shows few of them; regex_match covers
  // the whole string, so the length is checked as well.
  for (int i = 0; i < 20; ++i) {
    const std::string k = doors::random_key(6);
    EXPECT_TRUE(std::regex_match(k, std::regex("[A-Za-z0-9]{6}"))) << k;
  }
  // At 32 characters two equal keys by chance are out of the question, so equality would mean a
  // repeating generator.
  EXPECT_NE(doors::random_key(32), doors::random_key(32));
  // The slash is kept but the tilde is encoded, unlike in many other URL encoders.
  EXPECT_EQ(doors::url_encode("a b/c~"), "a%20b/c%7E");
  // Works byte by byte with upper-case hex, so a two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(doors::url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(doors::url_encode("A-z_0.9"), "A-z_0.9");
  EXPECT_EQ(doors::url_encode(""), "");
}

}  // namespace
}  // namespace kestrove::testing
