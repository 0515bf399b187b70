// Whole FTP control connections over loopback on fake time: the idle
// limits, a client that never reads its replies, floods without a line end,
// a thousand pipelined commands, the session limit, a quiet upload and two
// uploads of one name at once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ftp/internal.hpp"
#include "tests/support/session_support.hpp"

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
  // A client connected to a new control connection task.
  tcp::socket connect() {
    srv();
    if (!acceptor) acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor->local_endpoint());
    tcp::socket accepted = acceptor->accept();
    const uint32_t open_now = counter->fetch_add(1) + 1;
    auto remote = accepted.remote_endpoint();
    asio::co_spawn(io,
                   ftp_connection(std::move(accepted), {remote.address().to_string(), remote.port()}, server,
                                  counter, open_now),
                   asio::detached);
    return client;
  }
  void run() {
    time.run(io);
    io.restart();
  }
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<uint32_t>> counter = std::make_shared<std::atomic<uint32_t>>(0);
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
}

TEST(FtpConnection, SessionLimitRefusesTheOneTooMany) {
  FtpBoard b;
  b.config.main.ftp.max_sessions = 2;
  tcp::socket one = b.connect(), two = b.connect(), three = b.connect();
  send(one, "QUIT\r\n");
  send(two, "QUIT\r\n");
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
