// Whole FTP control connections over loopback on fake time: the idle
// limits, a client that never reads its replies, floods without a line end,
// a thousand pipelined commands, the session limit, a quiet upload and two
// uploads of one name at once; downloads restarted at an offset and an
// upload of many blocks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <fmt/format.h>

#include "base/filesend.hpp"
#include "ftp/internal.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_support.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct FtpBoard : Board {
  FtpBoard() {
    FileArea a;
    a.code = "MAIN";
    a.path = "main";
    a.upload_level = 0;
    config.file_areas.push_back(a);
    config.main.uploads.test_archives = false;
  }
  // A client connected to a new control connection task; with a `verdict`
  // the task does not ask the connection filter (and so takes its place at
  // once, in the order of the calls).
  tcp::socket connect(std::optional<FilterVerdict> verdict = std::nullopt) {
    srv();
    if (!acceptor) acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor->local_endpoint());
    tcp::socket accepted = acceptor->accept();
    counter->fetch_add(1);
    auto remote = accepted.remote_endpoint();
    asio::co_spawn(io,
                   ftp_connection(std::move(accepted), {remote.address().to_string(), remote.port()}, server,
                                  counter, gate, std::move(verdict)),
                   asio::detached);
    return client;
  }
  void run() {
    time.run(io);
    io.restart();
  }
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<uint32_t>> counter = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<EdgeGate> gate = EdgeGate::make();
};

void send(tcp::socket& s, const std::string& text) { asio::write(s, asio::buffer(text)); }

// Everything the server sent until it closed.
std::string read_all(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Coroutines by reference to what the test owns (a capturing coroutine
// lambda would be gone before it runs).
asio::awaitable<void> write_all(tcp::socket& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

asio::awaitable<void> hold_accepted(tcp::acceptor& acc, std::optional<tcp::socket>& out) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  out.emplace(std::move(s));  // held open, nothing sent
}

// Both data connections are taken before either sends, so both uploads
// are past their name check when the bytes come.
struct Gate {
  explicit Gate(asio::io_context& io) : both(io) {}
  int taken = 0;
  asio::steady_timer both;
};

asio::awaitable<void> feed(tcp::acceptor& acc, const std::string& bytes, Gate& gate) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  if (++gate.taken < 2) {
    gate.both.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await gate.both.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  } else {
    gate.both.cancel();
  }
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> sink{};
  auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

asio::awaitable<void> collect(tcp::socket& s, std::string& out) {
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    out.append(buf.data(), n);
  }
}

// Runs what is ready, never moving the fake clock, until `done` holds (or a
// real minute has gone, as a bound).
template <class Pred>
void drive(asio::io_context& io, Pred done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < bound) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

TEST(FtpConnection, IdleLimitsBeforeAndAfterLogin) {
  struct Case {
    uint64_t idle;
    bool log_in;
    std::chrono::seconds limit;
  } cases[] = {{300, false, 60s}, {300, true, 300s}, {10, false, 30s}, {10, true, 30s}, {45, false, 45s},
               {45, true, 45s}};
  for (const Case& c : cases) {
    FtpBoard b;
    b.config.main.ftp.idle_timeout_secs = c.idle;
    b.add_user("Bob", "secret1");
    tcp::socket client = b.connect();
    if (c.log_in) send(client, "USER Bob\r\nPASS secret1\r\n");
    const auto start = b.time.elapsed();
    b.run();
    const auto took = b.time.elapsed() - start;
    EXPECT_GE(took, c.limit) << c.idle << c.log_in;
    EXPECT_LT(took, c.limit + 1s) << c.idle << c.log_in;
    const std::string got = read_all(client);
    EXPECT_TRUE(got.starts_with("220 Harbour Light FTP (Kestrove ")) << got;
    EXPECT_TRUE(got.ends_with("421 Nothing happening; goodbye.\r\n")) << got;
    EXPECT_EQ(got.find("230 Welcome, Bob.") != std::string::npos, c.log_in) << got;
    EXPECT_EQ(b.counter->load(), 0u);
  }
}

TEST(FtpConnection, PipelinedCommandsAreAllAnsweredInOrder) {
  FtpBoard b;
  tcp::socket client = b.connect();
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += i % 2 ? "NOOP\r\n" : "SYST\n";
  lines += "   \r\n\r\nQUIT\r\n";
  // Written while the server runs: more than the 32 lines it queues.
  asio::co_spawn(b.io, write_all(client, lines), asio::detached);
  b.run();
  const std::string got = read_all(client);
  EXPECT_EQ(count_of(got, "200 OK.\r\n"), 500u);
  EXPECT_EQ(count_of(got, "215 UNIX Type: L8\r\n"), 500u);
  EXPECT_TRUE(got.ends_with("200 OK.\r\n221 Goodbye.\r\n")) << got.substr(got.size() - 60);
  EXPECT_EQ(got.find("215"), got.find("\r\n") + 2);  // SYST, the first line, is answered first
}

TEST(FtpConnection, LineWithoutAnEndClosesSilently) {
  FtpBoard b;
  tcp::socket client = b.connect();
  const std::string flood(5000, 'a');
  asio::co_spawn(b.io, write_all(client, flood), asio::detached);
  const auto start = b.time.elapsed();
  b.run();
  EXPECT_LT(b.time.elapsed() - start, 1s);
  const std::string got = read_all(client);
  EXPECT_EQ(count_of(got, "\r\n"), 1u) << got;  // the greeting only
  EXPECT_EQ(b.counter->load(), 0u);

  // A long line that does end is taken.
  FtpBoard c;
  tcp::socket other = c.connect();
  send(other, "NOOP " + std::string(3000, 'x') + "\r\nQUIT\r\n");
  c.run();
  EXPECT_TRUE(read_all(other).ends_with("200 OK.\r\n221 Goodbye.\r\n"));
}

TEST(FtpConnection, ClientThatNeverReadsHoldsNoSession) {
  FtpBoard b;
  tcp::socket client = b.connect();
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  std::string lines;
  for (int i = 0; i < 30000; ++i) lines += "HELP\r\n";
  asio::co_spawn(b.io, write_all(client, lines), asio::detached);
  const auto start = b.time.elapsed();
  b.run();
  EXPECT_EQ(b.counter->load(), 0u);
  EXPECT_GE(b.time.elapsed() - start, 60s);
  // Ended by a reply nobody took, not by running out of commands.
  EXPECT_LT(count_of(read_all(client), "214 End\r\n"), 30000u);
}

TEST(FtpConnection, SessionLimitRefusesTheOneTooMany) {
  FtpBoard b;
  b.config.main.ftp.max_sessions = 2;
  // The first two hold their places (each waits out its idle limit), and
  // neither has been there long enough to make room for the third.
  const FilterVerdict allowed = FilterVerdict::allow();
  tcp::socket one = b.connect(allowed), two = b.connect(allowed), three = b.connect(allowed);
  b.run();
  EXPECT_TRUE(read_all(one).starts_with("220 "));
  EXPECT_TRUE(read_all(two).starts_with("220 "));
  EXPECT_EQ(read_all(three), "421 Too many FTP connections right now. Try again later.\r\n");
  tcp::socket four = b.connect();
  send(four, "QUIT\r\n");
  b.run();
  EXPECT_TRUE(read_all(four).starts_with("220 "));
  EXPECT_EQ(b.counter->load(), 0u);
}

// Strangers who never log in against one who does: one address holds only
// its share, and at the cap the oldest waiting session of the address that
// holds the most makes room, never the newcomer.
TEST(FtpConnection, AtTheCapTheOldestStrangerMakesRoom) {
  FtpBoard b;
  b.config.main.ftp.max_sessions = 2;
  b.config.main.ftp.sessions_per_address = 1;
  b.config.main.security.make_room_after_secs = 0;
  b.add_user("Bob", "secret1");
  b.srv();
  b.acceptor = std::make_unique<tcp::acceptor>(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A client calling as if from `ip` (a loopback address holds no share).
  auto call = [&](const std::string& ip) {
    tcp::socket client(b.io);
    client.connect(b.acceptor->local_endpoint());
    tcp::socket accepted = b.acceptor->accept();
    b.counter->fetch_add(1);
    asio::co_spawn(b.io,
                   ftp_connection(std::move(accepted), {ip, 4000}, b.server, b.counter, b.gate,
                                  FilterVerdict::allow()),
                   asio::detached);
    return client;
  };
  tcp::socket first = call("192.0.2.7");
  tcp::socket again = call("192.0.2.7");
  tcp::socket second = call("192.0.2.8");
  tcp::socket newcomer = call("192.0.2.9");
  send(newcomer, "USER Bob\r\nPASS secret1\r\nQUIT\r\n");
  b.run();
  EXPECT_EQ(read_all(again), "421 Too many FTP connections from your address right now. Try again later.\r\n");
  const std::string made_room = read_all(first);
  EXPECT_TRUE(made_room.starts_with("220 ")) << made_room;
  EXPECT_EQ(made_room.find("421"), std::string::npos) << "closed at once, not left to idle: " << made_room;
  EXPECT_NE(read_all(second).find("421 Nothing happening; goodbye."), std::string::npos);
  const std::string got = read_all(newcomer);
  EXPECT_NE(got.find("230 Welcome, Bob."), std::string::npos) << got;
  EXPECT_EQ(b.counter->load(), 0u);
  EXPECT_EQ(b.gate->held(), 0u);
}

// Commands do not put off the log-in: a session that has not logged in
// within the log-on grace ends then, however busy it keeps.
TEST(FtpConnection, TheLogOnGraceCountsFromTheConnection) {
  FtpBoard b;
  b.config.main.security.logon_grace_secs = 40;
  tcp::socket client = b.connect();
  std::string noops;
  for (int i = 0; i < 20; ++i) noops += "NOOP\r\n";
  send(client, noops);
  const auto start = b.time.elapsed();
  b.run();
  EXPECT_TRUE(read_all(client).ends_with("421 You did not log in in time; goodbye.\r\n"));
  EXPECT_GE(b.time.elapsed() - start, 40s);
  EXPECT_LT(b.time.elapsed() - start, 60s);
}

namespace {

// A listener for the server's active-mode connections; its PORT argument.
struct ActiveEnd {
  explicit ActiveEnd(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string port_arg() const {
    const uint16_t p = acceptor.local_endpoint().port();
    return fmt::format("127,0,0,1,{},{}", p / 256, p % 256);
  }
  tcp::acceptor acceptor;
};

}  // namespace

TEST(FtpUpload, QuietUploadIsAbandonedAfterTheStallLimit) {
  FtpBoard b;
  b.config.main.ftp.idle_timeout_secs = 10;  // stall limit 30 s
  b.add_user("Bob", "secret1");
  tcp::socket client = b.connect();
  ActiveEnd end(b.io);
  std::optional<tcp::socket> data;
  asio::co_spawn(b.io, hold_accepted(end.acceptor, data), asio::detached);
  send(client, "USER Bob\r\nPASS secret1\r\nPORT " + end.port_arg() + "\r\nSTOR MAIN/quiet.bin\r\n");
  b.run();
  const std::string got = read_all(client);
  EXPECT_NE(got.find("150 Send quiet.bin.\r\n426 The data connection broke; upload abandoned.\r\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(data.has_value());
  EXPECT_FALSE(std::filesystem::exists(b.dir / "files" / "main" / "quiet.bin"));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(temp_dir(b.config), ec))
    EXPECT_FALSE(e.path().filename().native().starts_with("ftp-")) << e.path();
}

TEST(FtpUpload, TwoUploadsOfOneNameStoreOne) {
  FtpBoard b;
  b.config.main.uploads.reject_duplicates = false;  // else the later one is a duplicate
  b.add_user("Bob", "secret1");
  b.add_user("Ann", "secret2");
  tcp::socket bob = b.connect(), ann = b.connect();
  ActiveEnd bob_end(b.io), ann_end(b.io);
  const std::string bob_bytes(200000, 'b'), ann_bytes(150000, 'a');

  Gate gate(b.io);
  asio::co_spawn(b.io, feed(bob_end.acceptor, bob_bytes, gate), asio::detached);
  asio::co_spawn(b.io, feed(ann_end.acceptor, ann_bytes, gate), asio::detached);
  send(bob, "USER Bob\r\nPASS secret1\r\nPORT " + bob_end.port_arg() + "\r\nSTOR MAIN/same.bin\r\nQUIT\r\n");
  send(ann, "USER Ann\r\nPASS secret2\r\nPORT " + ann_end.port_arg() + "\r\nSTOR main/SAME.BIN\r\nQUIT\r\n");
  std::string got_bob, got_ann;
  asio::co_spawn(b.io, collect(bob, got_bob), asio::detached);
  asio::co_spawn(b.io, collect(ann, got_ann), asio::detached);
  // The logins take real time (password hashing): the fake clock stays
  // still until both sessions have said goodbye.
  drive(b.io, [&] { return got_bob.ends_with("221 Goodbye.\r\n") && got_ann.ends_with("221 Goodbye.\r\n"); });
  b.run();
  const size_t stored = count_of(got_bob, "226 Thanks:") + count_of(got_ann, "226 Thanks:");
  EXPECT_EQ(stored, 1u) << got_bob << got_ann;
  // Both were past the name check; the later one is stopped when it is put
  // in place, which never replaces.
  const std::string both = got_bob + got_ann;
  const size_t late = count_of(both, "could not be put in place (is there one already?).");
  EXPECT_EQ(late, 1u) << got_bob << got_ann;
  DbGuard g(b.db);
  Stmt st(g, "SELECT name, size, uploader FROM files");
  std::vector<std::string> rows;
  while (st.step()) rows.push_back(fmt::format("{} {} {}", st.text(0), st.int64(1), st.text(2)));
  ASSERT_EQ(rows.size(), 1u);
  // The stored file is whole: the one its row names.
  const bool bob_won = rows[0] == "same.bin 200000 Bob";
  EXPECT_TRUE(bob_won || rows[0] == "SAME.BIN 150000 Ann") << rows[0];
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(b.dir / "files" / "main" / (bob_won ? "same.bin" : "SAME.BIN"), ec),
            bob_won ? 200000u : 150000u);
  size_t in_folder = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.dir / "files" / "main", ec)) {
    (void)e;
    ++in_folder;
  }
  EXPECT_EQ(in_folder, 1u);
}

namespace {

// The replies of a transcript, each whole (a multi-line reply is one).
std::vector<std::string> replies_of(const std::string& transcript) {
  std::vector<std::string> out;
  std::string current, code;
  size_t at = 0;
  while (at < transcript.size()) {
    size_t end = transcript.find("\r\n", at);
    if (end == std::string::npos) end = transcript.size();
    const std::string line = transcript.substr(at, end - at);
    at = end + 2;
    if (code.empty()) {
      if (line.size() >= 4 && line[3] == '-') {
        code = line.substr(0, 3);
        current = line;
        continue;
      }
      out.push_back(line);
    } else {
      current += "\n" + line;
      if (line.starts_with(code + " ")) {
        out.push_back(current);
        code.clear();
      }
    }
  }
  return out;
}

}  // namespace

TEST(FtpCommands, EveryReplyOfTheTable) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  std::filesystem::create_directories(b.dir / "files" / "main");
  std::ofstream(b.dir / "files" / "main" / "a.txt") << "hello";
  const std::pair<std::string, std::string> steps[] = {
      {"XYZZY", "530 Please log in with USER and PASS."},
      {"DELE x", "530 Please log in with USER and PASS."},
      {"PASS x", "503 Send USER first."},
      {"AUTH TLS", "502 TLS is not available on this server."},
      {"FEAT", "211-Features:\n EPRT\n EPSV\n MDTM\n MLST type*;size*;modify*;perm*;\n PASV\n REST STREAM\n SIZE\n"
               " TVFS\n UTF8\n211 End"},
      {"OPTS utf8 on", "200 Always in UTF-8 mode."},
      {"OPTS MLST size;", "200 MLST OPTS type;size;modify;perm;"},
      {"OPTS UTF8", "501 Option not understood."},
      {"USER Bob", "331 Now your password, please."},
      {"PASS secret1", "230 Welcome, Bob. The folders here are the file areas."},
      {"USER Bob", "530 You are already logged in."},
      {"PASS secret1", "503 You are already logged in."},
      {"XYZZY", "502 Command not implemented."},
      {"DELE x", "550 Not allowed here: only downloads and new uploads."},
      {"RNFR x", "550 Not allowed here: only downloads and new uploads."},
      {"PWD", "257 \"/\" is the current folder."},
      {"CDUP", "250 Folder changed to /."},
      {"CWD nowhere", "550 No such file or folder."},
      {"CWD main", "250 Folder changed to /MAIN."},
      {"PWD", "257 \"/MAIN\" is the current folder."},
      {"CWD a.txt", "550 That is not a folder."},
      {"CWD ..\\x", "550 That path isn't allowed."},
      {"TYPE a", "200 Type set to A (files are still sent as they are)."},
      {"TYPE L 8", "200 Type set to I (binary)."},
      {"TYPE E", "504 Only types A and I."},
      {"MODE s", "200 Mode S."},
      {"MODE B", "504 Only mode S (stream)."},
      {"STRU F", "200 Structure F."},
      {"STRU R", "504 Only structure F (file)."},
      {"REST -5", "501 REST needs a byte offset."},
      {"REST 1.5", "501 REST needs a byte offset."},
      {"REST", "501 REST needs a byte offset."},
      {"REST +7", "350 Restarting at 7. Send RETR to go on."},
      {"STOR new.txt", "554 Resuming uploads isn't supported; send the whole file."},
      {"RETR a.txt", "150 Sending a.txt (5 bytes)."},
      {"", "425 Use PASV, EPSV or PORT first."},  // the same command's second reply
      {"SIZE a.txt", "213 5"},
      {"SIZE A.TXT", "213 5"},
      {"SIZE /MAIN", "550 That is a folder."},
      {"SIZE gone.txt", "550 No such file or folder."},
      {"MLST a.txt", ""},  // checked below
      {"STOR con.txt", "553 That file name isn't allowed here."},
      {"STOR /x.txt", "553 No such file or folder."},
      {"STOR /", "553 Upload into a file area folder, with a file name."},
      {"STOR A.TXT", "553 There is already a A.TXT here."},
      {"PORT 192,0,2,7,3,255", "504 Active mode doesn't connect to ports below 1024."},
      {"PORT 10,0,0,6,4,1", "504 Active mode only connects back to your own address."},
      {"EPRT |3|x|2000|", "501 Can't read that address."},
      {"EPSV 3", "522 Network protocol not supported, use (1,2)"},
      {"EPSV ALL", "200 EPSV ALL: only EPSV from now on."},
      {"PORT garbage", "503 Only EPSV after EPSV ALL."},
      {"PASV", "503 Only EPSV after EPSV ALL."},
      {"ABOR", "225 No transfer to abort."},
      {"ALLO 100", "202 No need."},
      {"STAT", "211-Kestrove FTP status:\n Connected from 192.0.2.7\n Logged in as Bob\n Folder /MAIN\n211 End of status"},
      {"NOOP", "200 OK."},
      {"QUIT", "221 Goodbye."},
  };
  b.srv();
  b.acceptor = std::make_unique<tcp::acceptor>(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(b.io);
  client.connect(b.acceptor->local_endpoint());
  tcp::socket accepted = b.acceptor->accept();
  b.counter->fetch_add(1);
  // A made-up outside peer: loopback would pass every filter rule.
  asio::co_spawn(b.io, ftp_connection(std::move(accepted), {"::ffff:192.0.2.7", 4000}, b.server, b.counter, b.gate),
                 asio::detached);
  std::string all;
  for (const auto& [command, reply] : steps)
    if (!command.empty()) all += command + "\r\n";
  send(client, all);
  b.run();
  const std::vector<std::string> got = replies_of(read_all(client));
  ASSERT_EQ(got.size(), std::size(steps) + 1) << ::testing::PrintToString(got);
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].second.empty()) continue;
    EXPECT_EQ(got[i + 1], steps[i].second) << steps[i].first;
  }
  size_t mlst_at = 0;
  while (steps[mlst_at].first != "MLST a.txt") ++mlst_at;
  const std::string& mlst = got[mlst_at + 1];
  EXPECT_TRUE(mlst.starts_with("250-Listing /MAIN/a.txt\n type=file;size=5;modify=")) << mlst;
  EXPECT_TRUE(mlst.ends_with(";perm=r; /MAIN/a.txt\n250 End")) << mlst;
}

TEST(FtpLogin, FailuresCountPerConnectionAndPerAddress) {
  struct Case {
    uint32_t max_failures;
    std::vector<std::string> want;
  } cases[] = {
      {10, {"530 Unknown name or wrong password.", "530 Unknown name or wrong password.", "421 Too many tries; goodbye."}},
      {2, {"530 Unknown name or wrong password.", "421 Too many failed logins; goodbye."}},
  };
  for (const Case& c : cases) {
    FtpBoard b;
    b.config.main.security.max_login_failures = c.max_failures;
    b.add_user("Bob", "secret1");
    b.srv();
    b.acceptor = std::make_unique<tcp::acceptor>(b.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(b.io);
    client.connect(b.acceptor->local_endpoint());
    tcp::socket accepted = b.acceptor->accept();
    b.counter->fetch_add(1);
    asio::co_spawn(b.io, ftp_connection(std::move(accepted), {"192.0.2.7", 4000}, b.server, b.counter, b.gate),
                   asio::detached);
    send(client, "USER Bob\r\nPASS wrong\r\nUSER #1\r\nPASS  secret1\r\nUSER B\x1b[2Job\r\nPASS x\r\n");
    const auto start = b.time.elapsed();
    b.run();
    std::vector<std::string> got = replies_of(read_all(client));
    std::vector<std::string> verdicts;
    for (const std::string& r : got)
      if (r.starts_with("530") || r.starts_with("421")) verdicts.push_back(r);
    EXPECT_EQ(verdicts, c.want) << c.max_failures;
    // Each failure waits two seconds, except the one that blocks.
    EXPECT_GE(b.time.elapsed() - start, std::chrono::seconds(2 * (c.want.size() == 3 ? 3 : 1)));
    EXPECT_TRUE(b.logged("ftp: failed login as Bob from 192.0.2.7"));
    // The password with a leading space is not the password.
    EXPECT_TRUE(b.logged("ftp: failed login as #1 from 192.0.2.7"));
    if (c.want.size() == 3) {
      EXPECT_TRUE(b.logged("ftp: failed login as Bob from 192.0.2.7"));
    } else {
      EXPECT_TRUE(b.logged("192.0.2.7 blocked after too many failed logins"));
    }
  }
}

TEST(FtpLogin, GuestAndExpiredAccounts) {
  FtpBoard b;
  b.add_user("Guest", "unused1", 20);
  b.add_user("Old", "secret1", 50);
  db_exec(db_lock(b.db).conn(), "UPDATE users SET restrict_='G' WHERE alias='Guest'");
  db_exec(db_lock(b.db).conn(), "UPDATE users SET expire=1000 WHERE alias='Old'");
  tcp::socket guest = b.connect(), old = b.connect();
  send(guest, "USER Anonymous\r\nPASS me@example.org\r\nSTOR MAIN/x.txt\r\nQUIT\r\n");
  send(old, "USER old\r\nPASS secret1\r\nQUIT\r\n");
  b.run();
  const std::vector<std::string> g = replies_of(read_all(guest));
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[1], "331 Guest login: send your e-mail address as the password.");
  EXPECT_EQ(g[2], "230 Welcome, Guest. The folders here are the file areas.");
  EXPECT_EQ(g[3], "550 Guests can't upload.");
  EXPECT_TRUE(b.logged("ftp: Guest logged in from 127.0.0.1 (anonymous)"));
  const std::vector<std::string> o = replies_of(read_all(old));
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[2], "230 Welcome, Old. The folders here are the file areas.");
  std::optional<User> stored = user_by_alias(b.db, "Old");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->level, 10);
  EXPECT_EQ(stored->expire, 0);
}

// An account that can't be read again between commands is a store failure
// ("try again later"), never an account that is gone.
TEST(FtpLogin, AnAccountThatCannotBeReadAgainIsNotGone) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  tcp::socket client = b.connect();
  std::string got;
  asio::co_spawn(b.io, collect(client, got), asio::detached);
  send(client, "USER Bob\r\nPASS secret1\r\n");
  drive(b.io, [&] { return got.find("\r\n230 ") != std::string::npos; });
  ASSERT_NE(got.find("\r\n230 "), std::string::npos) << got;
  db_exec(db_lock(b.db).conn(), "ALTER TABLE users RENAME TO users_gone");
  send(client, "PWD\r\n");
  drive(b.io, [&] { return got.find("\r\n421 ") != std::string::npos; });
  EXPECT_TRUE(got.ends_with("421 The user records can't be read right now; try again later.\r\n")) << got;
  EXPECT_EQ(got.find("not available any more"), std::string::npos) << got;
  db_exec(db_lock(b.db).conn(), "ALTER TABLE users_gone RENAME TO users");
  b.run();
}

// A password changed after the log-in (here as the command line does it)
// ends the session at its next command.
TEST(FtpLogin, APasswordChangedSinceTheLoginEndsTheSession) {
  FtpBoard b;
  const User bob = b.add_user("Bob", "secret1");
  tcp::socket client = b.connect();
  std::string got;
  asio::co_spawn(b.io, collect(client, got), asio::detached);
  send(client, "USER Bob\r\nPASS secret1\r\nPWD\r\n");
  drive(b.io, [&] { return got.find("\r\n257 ") != std::string::npos; });
  ASSERT_NE(got.find("\r\n257 "), std::string::npos) << got;
  set_password(b.db, bob.id, "secret2");
  send(client, "PWD\r\n");
  drive(b.io, [&] { return got.find("\r\n421 ") != std::string::npos; });
  EXPECT_TRUE(got.ends_with("421 The password of this account has been changed; log in again with the new one.\r\n"))
      << got;
  b.run();
}

// Anonymous log-ins are the guest account's: with none (here an account of
// the guest's name without restriction G) the name is refused at once, and
// the password that follows has no name before it.
TEST(FtpLogin, AnonymousWithoutAGuestAccountIsRefusedAtTheName) {
  FtpBoard b;
  b.add_user("Guest", "unused1", 20);
  tcp::socket s = b.connect();
  send(s, "USER anonymous\r\nPASS me@example.org\r\nQUIT\r\n");
  b.run();
  const std::vector<std::string> r = replies_of(read_all(s));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], "530 Anonymous access is not set up here; log in with your BBS name and password.");
  EXPECT_EQ(r[2], "503 Send USER first.");
}

namespace {

asio::awaitable<void> feed_one(tcp::acceptor& acc, const std::string& bytes) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (!ec) s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16> sink{};
  auto [ec2, m] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  (void)ec2;
  (void)m;
}

}  // namespace

TEST(FtpUpload, SizeLimitAndEmptyUploads) {
  struct Case {
    uint64_t max_mb;
    size_t bytes;
    std::string reply;
  } cases[] = {
      {1, 1048576, "226 Thanks: up.bin is in MAIN."},
      {1, 1048577, "552 That file is bigger than the 1 MB this BBS takes."},
      {0, 5, "552 That file is bigger than the 0 MB this BBS takes."},
      {512, 0, "550 The file was empty."},
      // Limits whose bytes would not fit 64 bits are no limit, never a small one.
      {(uint64_t(1) << 44) - 1, 100, "226 Thanks: up.bin is in MAIN."},
      {uint64_t(1) << 44, 100, "226 Thanks: up.bin is in MAIN."},
      {UINT64_MAX, 100, "226 Thanks: up.bin is in MAIN."},
  };
  for (const Case& c : cases) {
    FtpBoard b;
    b.config.main.ftp.max_upload_mb = c.max_mb;
    b.add_user("Bob", "secret1");
    tcp::socket client = b.connect();
    ActiveEnd end(b.io);
    const std::string bytes(c.bytes, 'z');
    asio::co_spawn(b.io, feed_one(end.acceptor, bytes), asio::detached);
    send(client, "USER Bob\r\nPASS secret1\r\nPORT " + end.port_arg() + "\r\nSTOR MAIN/up.bin\r\nQUIT\r\n");
    std::string got;
    asio::co_spawn(b.io, collect(client, got), asio::detached);
    drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n"); });
    b.run();
    const std::vector<std::string> r = replies_of(got);
    ASSERT_EQ(r.size(), 7u) << got;
    EXPECT_EQ(r[5], c.reply) << c.bytes;
    const bool stored = c.reply.starts_with("226");
    EXPECT_EQ(std::filesystem::exists(b.dir / "files" / "main" / "up.bin"), stored);
    if (c.reply.starts_with("552")) {
      EXPECT_TRUE(b.logged(fmt::format("ftp: Bob upload up.bin refused: bigger than {} MB", c.max_mb)));
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(temp_dir(b.config), ec))
      EXPECT_FALSE(e.path().filename().native().starts_with("ftp-")) << e.path();
  }
}

namespace {

// The first of `count` loopback ports in a row that are free right now, from
// below the range the kernel hands outgoing connections: a port of that range
// can be taken by any other test's client socket between this look and the
// session's bind (seen under a loaded parallel run: every PASV got 425).
std::optional<uint16_t> free_port_run(asio::io_context& io, uint16_t count) {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = low > 12000 ? 10000 : 1025;
  if (low <= first + count) return std::nullopt;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> start(first, low - count - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto p = uint16_t(start(pick));
    bool all = true;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    for (uint16_t i = 0; i < count && all; ++i) {
      auto a = std::make_unique<tcp::acceptor>(io);
      boost::system::error_code ec;
      a->open(tcp::v4(), ec);
      if (!ec) a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(p + i)), ec);
      all = !ec;
      held.push_back(std::move(a));
    }
    if (all) return p;
  }
  return std::nullopt;
}

asio::awaitable<std::string> read_reply_line(tcp::socket& s, std::string& buffered) {
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffered), "\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "(closed: " + ec.message() + ")";
  std::string line = buffered.substr(0, n - 2);
  buffered.erase(0, n);
  co_return line;
}

// Logs in, then lists the root through a new passive port `rounds` times,
// closing each data connection only after the server has (so the server's
// end is the one left waiting); each round's final reply goes to `got`.
asio::awaitable<void> passive_listings(tcp::socket& control, int rounds, std::vector<std::string>& got,
                                       bool& done) {
  std::string buffered;
  co_await write_all(control, "USER Bob\r\nPASS secret1\r\n");
  for (std::string line; !line.starts_with("230") && !line.starts_with("(closed");)
    line = co_await read_reply_line(control, buffered);
  for (int i = 0; i < rounds; ++i) {
    co_await write_all(control, "EPSV\r\n");
    const std::string epsv = co_await read_reply_line(control, buffered);
    const size_t bar = epsv.find("(|||");
    if (!epsv.starts_with("229") || bar == std::string::npos) {
      got.push_back(epsv);
      continue;
    }
    const auto port = uint16_t(std::stoul(epsv.substr(bar + 4)));
    tcp::socket data(control.get_executor());
    co_await data.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await write_all(control, "LIST\r\n");
    std::string listing;
    co_await collect(data, listing);
    data.close();
    const std::string opened = co_await read_reply_line(control, buffered);
    const std::string result = co_await read_reply_line(control, buffered);
    got.push_back(opened.starts_with("150") ? result : opened);
  }
  done = true;
}

}  // namespace

TEST(FtpData, PassiveTransfersInARowOutnumberTheRange) {
  struct Case {
    uint16_t ports;
    int transfers;
  } cases[] = {{1, 3}, {3, 7}};
  for (const Case& c : cases) {
    FtpBoard b;
    const std::optional<uint16_t> first = free_port_run(b.io, c.ports);
    if (!first) GTEST_SKIP() << "no run of " << c.ports << " free loopback ports";
    b.config.main.ftp.passive_port_min = *first;
    b.config.main.ftp.passive_port_max = uint16_t(*first + c.ports - 1);
    b.add_user("Bob", "secret1");
    tcp::socket client = b.connect();
    std::vector<std::string> got;
    bool done = false;
    asio::co_spawn(b.io, passive_listings(client, c.transfers, got, done), asio::detached);
    drive(b.io, [&] { return done; });
    // The session ends with its connection, and its timers with it.
    client.close();
    b.run();
    const std::vector<std::string> want(size_t(c.transfers), "226 List sent.");
    EXPECT_EQ(got, want) << c.ports << " ports";
  }
}

TEST(FtpUpload, AnUploadWhoseRecordFailsIsAnError) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  db_exec(db_lock(b.db).conn(),
          "CREATE TRIGGER no_files BEFORE INSERT ON files BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  tcp::socket client = b.connect();
  ActiveEnd end(b.io);
  // Named: the sending coroutine holds a reference to the bytes until it
  // runs (a temporary here was gone by then, and the data never ended).
  const std::string bytes(5000, 'r');
  asio::co_spawn(b.io, feed_one(end.acceptor, bytes), asio::detached);
  send(client, "USER Bob\r\nPASS secret1\r\nPORT " + end.port_arg() + "\r\nSTOR MAIN/up.bin\r\nQUIT\r\n");
  std::string got;
  asio::co_spawn(b.io, collect(client, got), asio::detached);
  drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n"); });
  // Answered at once: the fake clock has not moved, so no stall limit ran out.
  EXPECT_TRUE(got.ends_with("221 Goodbye.\r\n")) << got;
  b.run();
  const std::vector<std::string> r = replies_of(got);
  ASSERT_EQ(r.size(), 7u) << got;
  EXPECT_EQ(r[5], "451 The upload could not be recorded; please send it again later.");
  // Nothing is left that no row lists, so the same upload can come again.
  EXPECT_FALSE(std::filesystem::exists(b.dir / "files" / "main" / "up.bin"));
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM files"), 0);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(temp_dir(b.config), ec))
    EXPECT_FALSE(e.path().filename().native().starts_with("ftp-")) << e.path();
}

// The uploader's counts are not the upload: when they cannot be raised the
// file and its row stay, the failure is logged and the client is thanked.
TEST(FtpUpload, AnUploadWhoseCountsFailStaysStored) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  db_exec(db_lock(b.db).conn(),
          "CREATE TRIGGER no_counts BEFORE UPDATE ON users BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  LogCapture log;
  tcp::socket client = b.connect();
  ActiveEnd end(b.io);
  const std::string bytes(5000, 'c');
  asio::co_spawn(b.io, feed_one(end.acceptor, bytes), asio::detached);
  send(client, "USER Bob\r\nPASS secret1\r\nPORT " + end.port_arg() + "\r\nSTOR MAIN/up.bin\r\nQUIT\r\n");
  std::string got;
  asio::co_spawn(b.io, collect(client, got), asio::detached);
  drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n"); });
  b.run();
  const std::vector<std::string> r = replies_of(got);
  ASSERT_EQ(r.size(), 7u) << got;
  EXPECT_EQ(r[5], "226 Thanks: up.bin is in MAIN.");
  EXPECT_TRUE(std::filesystem::exists(b.dir / "files" / "main" / "up.bin"));
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM files WHERE name='up.bin' AND uploader='Bob'"), 1);
  EXPECT_EQ(query_int(b.db, "SELECT uploads FROM users WHERE alias='Bob'"), 0);
  bool logged = false;
  for (const std::string& m : log.messages())
    logged = logged || (m.starts_with("ftp: counting the upload of up.bin for Bob: ") && m.find("disk full") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST(FtpUpload, TheStartSweepRemovesWhatAKilledRunLeft) {
  FtpBoard b;
  const std::filesystem::path temp = temp_dir(b.config);
  std::filesystem::create_directories(temp / "ftp-00000000000000a1");
  std::ofstream(temp / "ftp-00000000000000a1" / "half.zip") << std::string(1500, 'h');
  std::filesystem::create_directories(temp / "ftp-00000000000000b2");
  std::ofstream(temp / "ftp-notes") << "a file, not an upload folder";
  std::filesystem::create_directories(temp / "upload-node3");
  std::filesystem::create_directories(b.dir / "elsewhere");
  std::filesystem::create_directory_symlink(b.dir / "elsewhere", temp / "ftp-link");
  LogCapture log;
  sweep_ftp_uploads(b.config, b.db);
  EXPECT_FALSE(std::filesystem::exists(temp / "ftp-00000000000000a1"));
  EXPECT_FALSE(std::filesystem::exists(temp / "ftp-00000000000000b2"));
  for (const char* kept : {"ftp-notes", "upload-node3", "ftp-link"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp / kept))) << kept;
  EXPECT_TRUE(std::filesystem::exists(b.dir / "elsewhere"));
  const std::string a = (temp / "ftp-00000000000000a1").string(), c = (temp / "ftp-00000000000000b2").string();
  EXPECT_EQ(log.count("removed " + a + ": an FTP upload a stopped run left (1500 bytes)"), 1u);
  EXPECT_EQ(log.count("removed " + c + ": an FTP upload a stopped run left (0 bytes)"), 1u);
}

namespace {

asio::awaitable<void> take_download(tcp::acceptor& acc, std::string& out, bool& done) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  co_await collect(s, out);
  done = true;
}

// Bytes that differ from place to place, so a stretch from a wrong offset
// or a lost block shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = char(x >> 16);
  }
  return s;
}

}  // namespace

TEST(FtpData, RestartedDownloadsSendExactlyTheRestAndCountAtTheEnd) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  const std::string bytes = patterned(size_t(2 * kFileSendStep + 12345));
  std::filesystem::create_directories(b.dir / "files" / "main");
  std::ofstream(b.dir / "files" / "main" / "big.bin", std::ios::binary) << bytes;
  const struct Case {
    uint64_t offset;
    bool counted;  // a transfer that sends nothing is no download
  } cases[] = {{0, true}, {kFileSendStep + 7, true}, {bytes.size() - 1, true}, {bytes.size(), false}};
  int64_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    tcp::socket client = b.connect();
    ActiveEnd end(b.io);
    std::string data;
    bool taken = false;
    asio::co_spawn(b.io, take_download(end.acceptor, data, taken), asio::detached);
    send(client, fmt::format("USER Bob\r\nPASS secret1\r\nPORT {}\r\nREST {}\r\nRETR MAIN/big.bin\r\nQUIT\r\n",
                             end.port_arg(), c.offset));
    std::string got;
    asio::co_spawn(b.io, collect(client, got), asio::detached);
    drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n") && taken; });
    b.run();
    const std::string want =
        fmt::format("150 Sending big.bin ({} bytes).\r\n226 Transfer complete.\r\n", bytes.size() - c.offset);
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_EQ(data.size(), bytes.size() - c.offset);
    EXPECT_TRUE(data == bytes.substr(c.offset));
    if (c.counted) ++counted;
    EXPECT_EQ(query_int(b.db, "SELECT downloads FROM files WHERE name = 'big.bin'"), counted);
  }
}

// REST and ALLO at 0, the file's size, one past it, 2^63, 2^64 - 1 and
// 2^64: an offset is read within 64 bits or refused, and checked against
// the file before anything is sent; ALLO's count is never used.
TEST(FtpData, RestAndAlloAtEveryEdgeOfTheRange) {
  FtpBoard b;
  b.add_user("Bob", "secret1");
  const std::string bytes = patterned(1000);
  std::filesystem::create_directories(b.dir / "files" / "main");
  std::ofstream(b.dir / "files" / "main" / "f.bin", std::ios::binary) << bytes;
  const struct Case {
    const char* value;
    const char* rest;    // the reply to REST
    const char* retr;    // the first reply to RETR
    uint64_t from;       // where the download starts, when there is one
  } cases[] = {
      {"0", "350 Restarting at 0. Send RETR to go on.", "150 Sending f.bin (1000 bytes).", 0},
      {"1000", "350 Restarting at 1000. Send RETR to go on.", "150 Sending f.bin (0 bytes).", 1000},
      {"1001", "350 Restarting at 1001. Send RETR to go on.", "554 The restart point is past the end of the file.",
       0},
      {"9223372036854775808", "350 Restarting at 9223372036854775808. Send RETR to go on.",
       "554 The restart point is past the end of the file.", 0},
      {"18446744073709551615", "350 Restarting at 18446744073709551615. Send RETR to go on.",
       "554 The restart point is past the end of the file.", 0},
      {"18446744073709551616", "501 REST needs a byte offset.", "150 Sending f.bin (1000 bytes).", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    tcp::socket client = b.connect();
    ActiveEnd end(b.io);
    const bool sends = std::string_view(c.retr).starts_with("150");
    std::string data;
    bool taken = false;
    if (sends) asio::co_spawn(b.io, take_download(end.acceptor, data, taken), asio::detached);
    send(client, fmt::format("USER Bob\r\nPASS secret1\r\nALLO {0}\r\nALLO {0} R 512\r\nREST {0}\r\nPORT {1}\r\n"
                             "RETR MAIN/f.bin\r\nQUIT\r\n",
                             c.value, end.port_arg()));
    std::string got;
    asio::co_spawn(b.io, collect(client, got), asio::detached);
    drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n") && (taken || !sends); });
    b.run();
    const std::vector<std::string> r = replies_of(got);
    ASSERT_EQ(r.size(), sends ? 10u : 9u) << got;
    EXPECT_EQ(r[3], "202 No need.");
    EXPECT_EQ(r[4], "202 No need.");
    EXPECT_EQ(r[5], c.rest);
    EXPECT_EQ(r[7], c.retr);
    if (sends) {
      EXPECT_EQ(r[8], "226 Transfer complete.");
      EXPECT_TRUE(data == bytes.substr(c.from));
    }
  }
}

TEST(FtpUpload, AnUploadOfManyBlocksIsStoredWholeWithItsRecord) {
  // Blocks are written past the page cache in aligned pieces; the end that
  // is not one goes through the page cache.
  const size_t cases[] = {
      (size_t(3) << 20) + 4321,       // one short block, an aligned part and a rest
      3 * kFtpUploadBlock + 4321,     // whole blocks written while the next is read, then a short one
      2 * kFtpUploadBlock,            // ends on a block's end
      kFtpUploadBlock + 8192,         // a short block with no rest
      100,                            // only a rest
  };
  for (const size_t size : cases) {
    SCOPED_TRACE(size);
    FtpBoard b;
    b.add_user("Bob", "secret1");
    tcp::socket client = b.connect();
    ActiveEnd end(b.io);
    const std::string bytes = patterned(size);
    asio::co_spawn(b.io, feed_one(end.acceptor, bytes), asio::detached);
    send(client, "USER Bob\r\nPASS secret1\r\nPORT " + end.port_arg() + "\r\nSTOR MAIN/up.bin\r\nQUIT\r\n");
    std::string got;
    asio::co_spawn(b.io, collect(client, got), asio::detached);
    drive(b.io, [&] { return got.ends_with("221 Goodbye.\r\n"); });
    b.run();
    EXPECT_NE(got.find("226 Thanks: up.bin is in MAIN.\r\n"), std::string::npos) << got;
    std::ifstream in(b.dir / "files" / "main" / "up.bin", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.size(), bytes.size());
    EXPECT_TRUE(stored == bytes);
    EXPECT_EQ(query_int(b.db, "SELECT size FROM files WHERE name = 'up.bin' AND uploader = 'Bob'"),
              int64_t(bytes.size()));
  }
}
