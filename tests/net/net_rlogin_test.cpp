// The rlogin handshake: its fields, the door code, the automatic log-on from
// the two user names, and a whole connection over loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "net/net.hpp"
#include "tests/support/session_support.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

std::string field_of(const std::string& bytes) {
  FakeTime ft;
  asio::io_context io;
  ScriptedStream s({{0ms, bytes}}, ScriptedStream::AtEnd::Close);
  return run_fake(ft, io, read_rlogin_field(s));
}

// Answers every password test from a table, and counts the tests.
struct FakePasswords : RloginPasswordCheck {
  std::map<int64_t, std::string> right;
  bool blocked = false;
  int tests = 0;
  asio::awaitable<std::optional<bool>> check(int64_t id, std::string pw) override {
    ++tests;
    if (blocked) co_return std::nullopt;
    co_return right.count(id) && right[id] == pw;
  }
};

}  // namespace

TEST(RloginField, LengthAndEnds) {
  EXPECT_EQ(field_of("alice\0rest"s), "alice");
  EXPECT_EQ(field_of("\0"s), "");
  EXPECT_EQ(field_of("caf\xE9\0"s), "caf\xEF\xBF\xBD");  // invalid UTF-8 replaced
  EXPECT_EQ(field_of(std::string(256, 'x') + '\0'), std::string(256, 'x'));
  try {
    field_of(std::string(257, 'x') + '\0');
    ADD_FAILURE() << "a 257-byte field was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "rlogin field too long");
  }
  EXPECT_THROW(field_of("no end"), Error);
}

TEST(RloginDoorCode, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"xtrn=LORD/38400", "LORD"},
      {"  XTRN= tw2002 /9600 ", "tw2002"},
      {"Xtrn=lord", "lord"},
      {"xtrn=/9600", std::nullopt},
      {"xtrn=", std::nullopt},
      {"ansi/9600", std::nullopt},
      {"xtrn=two words/1", std::nullopt},
      {"xtrn=caf\xC3\xA9", std::nullopt},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(rlogin_door_code(field), want);
  }
  EXPECT_EQ(rlogin_door_code("xtrn=" + std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(rlogin_door_code("xtrn=" + std::string(41, 'a')), std::nullopt);
}

TEST(RloginAutoLogin, Table) {
  Board b;
  User bob = b.add_user("Bob", "secret1");
  User gone = b.add_user("Gone", "secret2");
  gone.deleted = true;
  save_user(b.db, gone);
  struct Case {
    const char* name;
    std::string a, b;
    bool trusted;
    RloginLogin want;
    int tests;  // password tests made
  };
  auto in = [&](std::optional<std::string> pw) { return RloginLogin{true, bob.id, {}, pw}; };
  const Case cases[] = {
      {"alias and right password", "bob", "secret1", false, in("secret1"), 1},
      {"alias and wrong password", "Bob", "nope", false, {}, 1},
      {"names swapped", "secret1", "Bob", false, in("secret1"), 1},
      {"by number", "#1", "secret1", false, in("secret1"), 1},
      {"trusted without a test", "Bob", "whatever", true, in("whatever"), 0},
      {"trusted with no password", "Bob", "", true, in(std::nullopt), 0},
      {"untrusted with no password", "Bob", "", false, {}, 0},
      {"a deleted account", "Gone", "secret2", true, {}, 0},
      {"nobody: offered for sign-up", "Newcomer", "pw", false, {false, 0, "Newcomer", {}}, 0},
      {"nobody and no second name", "Newcomer", "", false, {false, 0, "Newcomer", {}}, 0},
      {"nothing at all", "", "", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasswords pw;
    pw.right[bob.id] = "secret1";
    RloginLogin got = run_fake(b.time, b.io, rlogin_auto_login(b.db, c.a, c.b, c.trusted, pw));
    b.io.restart();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pw.tests, c.tests);
  }
  // A blocked address gets no password test's answer: not logged on.
  FakePasswords blocked;
  blocked.right[bob.id] = "secret1";
  blocked.blocked = true;
  EXPECT_EQ(run_fake(b.time, b.io, rlogin_auto_login(b.db, "Bob", "secret1", false, blocked)),
            RloginLogin{});
}

bool logged(const Db& db, const std::string& text) {
  DbGuard g(db);
  Stmt st(g, "SELECT COUNT(*) FROM log WHERE text=?1");
  st.binds(text);
  st.step();
  return st.int64(0) > 0;
}

// A whole rlogin connection on loopback: the handshake, the acknowledgement
// and the caller session; wrong passwords from the front end count towards
// the lock-out.
TEST(RloginConnection, WrongPasswordsFromTheHandshakeAreCounted) {
  FakeTime ft;
  auto dir = make_temp_dir();
  Config cfg;
  cfg.home = dir;
  cfg.main = default_config();
  cfg.main.security.max_login_failures = 2;
  Db db = db_open(dir / "data" / "kestrove.db");
  create_user(db, "Bob", "secret1", 50, 240);
  auto [tx, rx] = make_channel<std::string>();
  auto server = server_new(cfg, db, tx);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto connect_once = [&](const std::string& handshake) {
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::ip::tcp::socket accepted = acceptor.accept();
    // The filter treats loopback callers as never blocked, so the test's
    // caller comes from a documentation address.
    asio::co_spawn(io, rlogin_connection(std::move(accepted), {"192.0.2.7", 5000}, server),
                   asio::detached);
    asio::write(client, asio::buffer(handshake));
    std::string got;
    boost::system::error_code ec;
    // The session probes, waits 2.5 s for no answer, and meets a closed
    // connection at the first prompt once we shut our side.
    client.shutdown(asio::socket_base::shutdown_send);
    ft.run(io);
    io.restart();
    asio::read(client, asio::dynamic_buffer(got), ec);
    return got;
  };
  std::string first = connect_once("\0Bob\0wrong1\0ansi/9600\0"s);
  EXPECT_EQ(first.substr(0, 1), "\0"s);
  EXPECT_TRUE(logged(db, "failed login as Bob from 192.0.2.7"));
  std::string second = connect_once("\0Bob\0wrong2\0ansi/9600\0"s);
  EXPECT_TRUE(logged(db, "192.0.2.7 blocked after too many failed logins"));
  EXPECT_EQ(second.substr(0, 1), "\0"s);
  // Once blocked, the caller is dropped before the acknowledgement: not one
  // byte comes.
  EXPECT_EQ(connect_once("\0Bob\0secret1\0ansi/9600\0"s), ""s);
  EXPECT_TRUE(logged(db, "RLogin connection from 192.0.2.7:5000 dropped (blocked)"));
  server.reset();
  db = Db();
  std::filesystem::remove_all(dir);
}

TEST(RloginConnection, SilentClientIsDroppedAfterTenSecondsWithoutANode) {
  Board b;
  asio::io_context& io = b.io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto accepted = acceptor.accept();
  auto start = b.time.elapsed();
  bool done = false;
  b.srv();
  asio::co_spawn(io, rlogin_connection(std::move(accepted), {"192.0.2.8", 1}, b.server),
                 [&](std::exception_ptr) { done = true; });
  b.time.run(io);
  EXPECT_TRUE(done);
  EXPECT_GE(b.time.elapsed() - start, 10s);
  EXPECT_LT(b.time.elapsed() - start, 11s);
  EXPECT_TRUE(b.log_lines().empty());
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "");
}

TEST(Listeners, AnAddressInUseEndsTheListenerWithTheBindContext) {
  Board b;
  asio::ip::tcp::acceptor taken(b.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::string failure;
  b.srv();
  asio::co_spawn(b.io, telnet_listener(address, b.server), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const Error& err) {
      failure = err.joined();
    }
  });
  b.io.run();
  EXPECT_EQ(failure.rfind("telnet: bind " + address + ": ", 0), 0u) << failure;
  std::string nothing;
  asio::co_spawn(b.io, rlogin_listener("127.0.0.1:no-port", b.server), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const Error& err) {
      nothing = err.joined();
    }
  });
  b.io.restart();
  b.io.run();
  EXPECT_EQ(nothing, "rlogin: bind 127.0.0.1:no-port: could not resolve to any address");
}

// A caller the filter drops (listed in ip-silent.can, or locked out) gets
// not one byte from either listener: no telnet offers, no rlogin
// acknowledgement.
TEST(Listeners, ADroppedCallerGetsNotOneByte) {
  using Connection = asio::awaitable<void> (*)(asio::ip::tcp::socket, SocketAddr, std::shared_ptr<Server>,
                                               std::optional<FilterVerdict>);
  struct Face {
    const char* via;
    Connection connection;
    std::string sends;
  };
  const Face faces[] = {{"Telnet", telnet_connection, ""},
                        {"RLogin", rlogin_connection, "\0Bob\0Bob\0ansi/9600\0"s}};
  const char* why[] = {"listed in ip-silent.can", "locked out"};
  for (const Face& face : faces) {
    for (const char* reason : why) {
      SCOPED_TRACE(fmt::format("{}, {}", face.via, reason));
      FakeTime ft;
      auto dir = make_temp_dir();
      Config cfg;
      cfg.home = dir;
      cfg.main = default_config();
      cfg.main.security.lookup_hosts = false;
      cfg.main.security.max_login_failures = 1;
      Db db = db_open(dir / "data" / "kestrove.db");
      auto [tx, rx] = make_channel<std::string>();
      auto server = server_new(cfg, db, tx);
      if (std::string_view(reason) == "locked out") {
        filter_note_failed_login(server->filter, cfg, "192.0.2.7");
      } else {
        std::filesystem::create_directories(screens_dir(cfg));
        std::ofstream(screens_dir(cfg) / "ip-silent.can") << "192.0.2.0/24\n";
      }
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::tcp::socket client(io);
      client.connect({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
      asio::ip::tcp::socket accepted = acceptor.accept();
      // The filter spares loopback: the caller comes from a documentation
      // address.
      asio::co_spawn(io, face.connection(std::move(accepted), {"192.0.2.7", 5000}, server, std::nullopt), asio::detached);
      if (!face.sends.empty()) asio::write(client, asio::buffer(face.sends));
      ft.run(io);
      std::string got;
      boost::system::error_code ec;
      asio::read(client, asio::dynamic_buffer(got), ec);
      EXPECT_EQ(got, "");
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      EXPECT_TRUE(logged(db, fmt::format("{} connection from 192.0.2.7:5000 dropped (blocked)", face.via)));
      server.reset();
      db = Db();
      std::filesystem::remove_all(dir);
    }
  }
}
