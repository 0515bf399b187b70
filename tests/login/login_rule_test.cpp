// The log-in rule: one password test in flight per address, so tries sent
// at once never test more passwords than the lock-out allows; a store that
// cannot be read counts nothing; an address that is locked out or listed is
// tested not at all; and every face asks it before each try. In a folder of
// its own: it drives every log-in face (the terminal, SSH, FTP and both
// web pages), whose headers do not mix with the other rule tests in one
// unity batch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <fstream>

#include <boost/asio/write.hpp>

#include "db/passwords.hpp"
#include "ftp/internal.hpp"
#include "net/net.hpp"
#include "net/ssh.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/site_request.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"

namespace kestrove::testing {
namespace {

namespace asio = boost::asio;

struct LoginBoard : Board {
  LoginBoard() {
    config.main.security.max_login_failures = 5;
    add_user("Bob", "secret1");
  }
  LoginPlace place(const std::string& addr = "192.0.2.7") {
    LoginPlace p;
    p.db = db;
    p.filter = &srv().filter;
    p.settings = std::make_shared<const Config>(config);
    p.addr = addr;
    p.face = "ftp: ";
    return p;
  }
  // The tries, all started at once, each with its password; their verdicts.
  std::vector<LoginVerdict> at_once(const std::vector<std::string>& passwords) {
    std::vector<LoginVerdict> got(passwords.size(), LoginVerdict::TryLater);
    for (size_t i = 0; i < passwords.size(); ++i) {
      LoginClaim c;
      c.name = "Bob";
      c.password = passwords[i];
      asio::co_spawn(io, log_in(place(), std::move(c)), [&got, i](std::exception_ptr e, LoginOutcome out) {
        ASSERT_FALSE(e);
        got[i] = out.verdict;
      });
    }
    time.run(io);
    io.restart();
    return got;
  }
  size_t lines_starting(const std::string& start) {
    auto lines = log_lines();
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
  }
};

size_t count(const std::vector<LoginVerdict>& v, LoginVerdict k) { return size_t(std::count(v.begin(), v.end(), k)); }

TEST(LoginRule, TriesSentAtOnceTestNoMoreThanTheLockOutAllows) {
  for (bool permanently : {false, true}) {
    LoginBoard b;
    b.config.main.security.block_permanently = permanently;
    std::filesystem::create_directories(screens_dir(b.config));
    // 59 wrong passwords and the right one among them.
    std::vector<std::string> passwords;
    for (int i = 0; i < 60; ++i) passwords.push_back(i == 30 ? "secret1" : "wrong" + std::to_string(i));
    const uint64_t before = password_verifications();
    const std::vector<LoginVerdict> got = b.at_once(passwords);
    const uint64_t tested = password_verifications() - before;
    // Five failures block; a right password among the first tests passes.
    EXPECT_LE(tested, 5u + count(got, LoginVerdict::Passed)) << permanently;
    EXPECT_EQ(count(got, LoginVerdict::WrongBlocked), 1u) << permanently;
    EXPECT_EQ(count(got, LoginVerdict::Wrong) + count(got, LoginVerdict::Passed) + 1, tested) << permanently;
    EXPECT_EQ(b.lines_starting("ftp: failed login as Bob from 192.0.2.7"), tested - count(got, LoginVerdict::Passed));
    EXPECT_EQ(b.lines_starting("192.0.2.7 blocked after too many failed logins"), 1u);
    EXPECT_EQ(count(got, LoginVerdict::TryLater), 0u);
    // Once blocked, the right password is not tested either.
    const uint64_t after = password_verifications();
    EXPECT_EQ(b.at_once({"secret1"}), std::vector{LoginVerdict::Blocked});
    EXPECT_EQ(password_verifications(), after);
    if (permanently) {
      std::ifstream in(screens_dir(b.config) / "ip.can");
      std::string line;
      std::getline(in, line);
      EXPECT_TRUE(line.starts_with("192.0.2.7\t")) << line;
    }
  }
}

TEST(LoginRule, OtherAddressesAndLoopbackAreNotHeldUp) {
  LoginBoard b;
  std::vector<std::string> wrong(8, "nope");
  const std::vector<LoginVerdict> got = b.at_once(wrong);
  EXPECT_EQ(count(got, LoginVerdict::Wrong), 4u);
  EXPECT_EQ(count(got, LoginVerdict::WrongBlocked), 1u);
  EXPECT_EQ(count(got, LoginVerdict::Blocked), 3u);
  // Another address still logs in; the machine's own is never locked out.
  for (const char* addr : {"192.0.2.8", "127.0.0.1"}) {
    LoginClaim c;
    c.name = "Bob";
    c.password = "secret1";
    LoginOutcome out = run_fake(b.time, b.io, log_in(b.place(addr), std::move(c)));
    b.io.restart();
    EXPECT_EQ(out.verdict, LoginVerdict::Passed) << addr;
    ASSERT_TRUE(out.user) << addr;
    EXPECT_EQ(out.user->alias, "Bob");
  }
}

TEST(LoginRule, AStoreThatCannotBeReadCountsNothing) {
  LoginBoard b;
  for (int i = 0; i < 8; ++i) {
    LoginClaim c;
    c.name = "Bob";
    c.password = "secret1";
    c.find = [](const Db&) -> std::optional<User> { throw Error("database is locked"); };
    EXPECT_EQ(run_fake(b.time, b.io, log_in(b.place(), std::move(c))).verdict, LoginVerdict::TryLater);
    b.io.restart();
  }
  EXPECT_EQ(b.lines_starting("ftp: failed"), 0u);
  EXPECT_FALSE(filter_blocked_now(b.srv().filter, "192.0.2.7"));
  LoginClaim c;
  c.name = "Bob";
  c.password = "secret1";
  EXPECT_EQ(run_fake(b.time, b.io, log_in(b.place(), std::move(c))).verdict, LoginVerdict::Passed);
}

TEST(LoginRule, AListedAddressIsTestedNotAtAll) {
  LoginBoard b;
  std::filesystem::create_directories(screens_dir(b.config));
  std::ofstream(screens_dir(b.config) / "ip.can") << "192.0.2.0/24\n";
  const uint64_t before = password_verifications();
  LoginClaim c;
  c.name = "Bob";
  c.password = "secret1";
  EXPECT_EQ(run_fake(b.time, b.io, log_in(b.place(), std::move(c))).verdict, LoginVerdict::Blocked);
  EXPECT_EQ(password_verifications(), before);
}

TEST(LoginRule, UnknownAndWrongPasswordsCostOneHashEach) {
  // An unknown name is tested against a dummy hash, so it costs what a wrong
  // password for a real account costs. Counted, not timed.
  LoginBoard b;
  for (const char* name : {"Nobody", "Bob"}) {
    const uint64_t before = password_verifications();
    LoginClaim c;
    c.name = name;
    c.password = "wrong-password";
    EXPECT_EQ(run_fake(b.time, b.io, log_in(b.place(), std::move(c))).verdict, LoginVerdict::Wrong) << name;
    b.io.restart();
    EXPECT_EQ(password_verifications() - before, 1u) << name;
  }
}

TEST(LoginRule, AWrongSecretWaitsHoldingTheTurn) {
  // Three wrong secrets at once from one address: each waits its two
  // seconds in turn, so the third is told after six.
  LoginBoard b;
  std::vector<LoginVerdict> got;
  for (int i = 0; i < 3; ++i) {
    auto check = []() -> asio::awaitable<bool> { co_return false; };
    asio::co_spawn(b.io, check_secret_guarded(b.place(), "failed binkp login from 192.0.2.7 (1:2/3)", check),
                   [&got](std::exception_ptr e, LoginVerdict v) {
                     ASSERT_FALSE(e);
                     got.push_back(v);
                   });
  }
  const auto start = b.time.elapsed();
  b.time.run(b.io);
  EXPECT_EQ(got, std::vector<LoginVerdict>(3, LoginVerdict::Wrong));
  EXPECT_GE(b.time.elapsed() - start, std::chrono::seconds(6));
  EXPECT_EQ(b.lines_starting("failed binkp login from 192.0.2.7 (1:2/3)"), 3u);
}


// ---- Every face asks the rule before each try ----------------------------------

namespace faces {

using boost::asio::ip::tcp;

// Everything the peer sends until it closes.
std::string read_all(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf{};
  boost::system::error_code ec;
  while (true) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

// The right password for Bob through one face, from `addr`: whether it got in.
using FaceTry = std::function<bool(LoginBoard&, const std::string& addr)>;

bool terminal_try(LoginBoard& b, const std::string& addr) {
  auto stream = std::make_unique<DialogStream>(
      std::vector<DialogStream::Step>{answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"}},
      DialogStream::AtEnd::Close);
  SessionStart st = telnet_start(b, std::move(stream), addr);
  // The call was let in before: only its log-in try meets the block.
  st.filter_passed = true;
  const size_t before = b.lines_starting("Bob logged on");
  run_fake(b.time, b.io, caller_session(std::move(st)));
  b.io.restart();
  return b.lines_starting("Bob logged on") > before;
}

bool ssh_try(LoginBoard& b, const std::string& addr) {
  b.srv();
  SshHandler h(b.server, SocketAddr{addr, 4000}, [](SessionStart) {});
  return h.auth_password("Bob", "secret1") == SshHandler::Auth::Accept;
}

bool ftp_try(LoginBoard& b, const std::string& addr) {
  b.srv();
  tcp::acceptor acceptor(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(b.io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto counter = std::make_shared<std::atomic<uint32_t>>(1);
  asio::co_spawn(b.io, ftp_connection(std::move(accepted), {addr, 4000}, b.server, counter, EdgeGate::make()), asio::detached);
  const std::string cmds = "USER Bob\r\nPASS secret1\r\nQUIT\r\n";
  asio::write(client, asio::buffer(cmds));
  b.time.run(b.io);
  b.io.restart();
  return read_all(client).find("\r\n230 ") != std::string::npos;
}

bool web_try(LoginBoard& b, const std::string& addr, const std::string& path, const std::string& body) {
  WebSite site = web_router(b.server ? b.server : (b.srv(), b.server));
  HttpRequest req;
  req.method = "POST";
  req.path = path;
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.body = body;
  req.peer = {addr, 40000};
  HttpResponse r = run_fake(b.time, b.io, site.router.dispatch(site.state, from_site(req)));
  b.io.restart();
  member_sessions().with([](auto& t) { t.clear(); });
  return r.status == 303u;
}

}  // namespace faces

TEST(LoginRule, EveryFaceRefusesABlockedAddressUntested) {
  struct Face {
    const char* name;
    faces::FaceTry attempt;
  } const table[] = {
      {"terminal", faces::terminal_try},
      {"SSH", faces::ssh_try},
      {"FTP", faces::ftp_try},
      {"member web",
       [](LoginBoard& b, const std::string& a) { return faces::web_try(b, a, "/bbs/login", "alias=Bob&password=secret1"); }},
      {"sysop web",
       [](LoginBoard& b, const std::string& a) {
         return faces::web_try(b, a, "/admin/login", "alias=Sysop&password=secret1");
       }},
  };
  for (const Face& f : table) {
    LoginBoard b;
    b.add_user("Sysop", "secret1", 99);
    b.config.main.security.max_login_failures = 2;
    // The face works: from an address with a clean record it gets in.
    EXPECT_TRUE(f.attempt(b, "192.0.2.8")) << f.name;
    // Blocked after its call (or page) was opened: the next try is refused
    // and no password is tested.
    for (int i = 0; i < 2; ++i) (void)filter_note_failed_login(b.srv().filter, b.config, "192.0.2.7");
    ASSERT_TRUE(filter_blocked_now(b.srv().filter, "192.0.2.7"));
    const uint64_t before = password_verifications();
    EXPECT_FALSE(f.attempt(b, "192.0.2.7")) << f.name;
    EXPECT_EQ(password_verifications(), before) << f.name;
  }
}

}  // namespace
}  // namespace kestrove::testing
