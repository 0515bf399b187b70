// Our binkp sessions against Debian's binkd on loopback, both ways: we call
// binkd, and binkd calls us, each with a session password (binkd answers
// CRAM-MD5 challenges) and files going both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "ftn/binkp_session.hpp"
#include "ftn/bso.hpp"
#include "ftn/error.hpp"
#include "ftn/links.hpp"
#include "ftn/fileio.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::free_port;
using ftn_test::port_open;
using ftn_test::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

FtnAddress addr(const char* text) { return parse_ftn_address(text); }

// Makes content in which a lost or displaced block is likely to show. Steps of 7 modulo 91 repeat
// every 13 bytes, and i / 251 shifts that cycle by one for each further run of 251: position 13
// gives seed + 0 again, position 251 gives 1758 % 91 = 29, so seed + 29.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 91);
  return s;
}

// We are 2:250/100; binkd is 2:250/1 with the session password "secret".
class BinkpWithBinkd : public ::testing::Test {
 protected:
  // Gives each side its own tree, k for us and b for binkd, and configurations that name each
  // other's port and share the password. After a skip the test body does not run, but TearDown
  // still does.
  void SetUp() override {
    if (!ftn_test::have_program("binkd")) GTEST_SKIP() << "binkd is not installed";
    binkd_port = free_port();
    our_port = free_port();
    for (const char* sub : {"k/outbound", "k/in", "k/secure", "k/temp", "b/outbound", "b/in"}) {
      fs::create_directories(dir / sub);
    }
    const std::string r = (dir / "b").string();
    // The temporary stream closes at the end of the statement, so the configuration is complete on
    // disk before a test starts binkd.
    std::ofstream(dir / "b.cfg")
        << "domain fidonet " << r << "/outbound 2\naddress 2:250/1@fidonet\n"
        << "sysname \"Node B\"\nsysop \"Sysop\"\nlocation \"Loopback\"\n"
        << "nodeinfo 115200,TCP,BINKP\nlog " << r << "/binkd.log\nloglevel 4\nconlog 0\n"
        << "pid-file " << r << "/binkd.pid\ninbound " << r << "/in\ninbound-nonsecure " << r
        << "/in\nlisten 127.0.0.1:" << binkd_port << "\n"
        << "node 2:250/100@fidonet 127.0.0.1:" << our_port << " secret\n";
    cfg.system_name = "Kestrove test";
    cfg.sysop = "Sysop";
    cfg.inbound = dir / "k" / "in";
    cfg.secure_inbound = dir / "k" / "secure";
    cfg.outbound = dir / "k" / "outbound";
    cfg.temp = dir / "k" / "temp";
    cfg.timeout_secs = 30;
    NetworkConfig net;
    net.name = "fidonet";
    net.address = addr("2:250/100");
    cfg.network.push_back(net);
    LinkConfig l;
    l.network = "fidonet";
    l.address = addr("2:250/1");
    l.host = "127.0.0.1:" + std::to_string(binkd_port);
    l.session_password = "secret";
    cfg.link.push_back(l);
    bso = bso_for_config(cfg);
  }

  void TearDown() override {
    // kill with -1 would signal every process we are allowed to signal, so a test that started no
    // server must not reach the call.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ftn_test::wait_program(server, std::chrono::seconds(10));
    }
  }

  // Having a process id does not mean binkd is listening yet, so the port is tried every 20 ms for
  // up to 30 seconds before a test may call it.
  void start_binkd() {
    server = ftn_test::start_program({"binkd", "-s", (dir / "b.cfg").string()}, dir / "b.out");
    ASSERT_GT(server, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_open(binkd_port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "binkd did not start listening";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A file for binkd to send us: listed in its flow file for 2:250/100.
  fs::path binkd_offers(const std::string& name, const std::string& bytes) {
    const fs::path f = dir / "b" / "files" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    fs::create_directories(dir / "b" / "outbound");
    // The name is net and node in hex: 250 is 00fa and 100 is 0064. Appending lets several offers
    // share one flow file, and "^" marks the file for deletion after sending.
    std::ofstream(dir / "b" / "outbound" / "00fa0064.flo", std::ios::app) << "^" << f.string() << "\n";
    return f;
  }
  fs::path we_offer(const std::string& name, const std::string& bytes) {
    const fs::path f = dir / "k" / "files" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    // The file must exist by now, because bso_attach lists its canonical path, here in
    // 00fa0001.flo.
    bso_attach(bso, addr("2:250/1"), Flavour::Normal, '^', f);
    return f;
  }

  std::string log_of() {
    return fileio::exists(dir / "b" / "binkd.log") ? fileio::read_file(dir / "b" / "binkd.log") : "";
  }

  TempDir dir;
  FtnConfig cfg;
  Bso bso;
  int binkd_port = 0, our_port = 0;
  pid_t server = -1;
};

}  // namespace

TEST_F(BinkpWithBinkd, WeCallBinkdAndFilesGoBothWays) {
  // A frame carries at most 32767 bytes, so this file needs at least ten of them and the receiver
  // has to join them in order.
  const std::string big = pattern(300000, 'a');
  const fs::path ours = we_offer("report.txt", big);
  const fs::path second = we_offer("small.txt", "x");
  const std::string theirs_bytes = pattern(70000, 'A');
  binkd_offers("from-b.txt", theirs_bytes);
  start_binkd();

  asio::io_context io;
  std::vector<fs::path> completed;  // what the caller queues a toss for
  // co_spawn only schedules the call. io.run() carries it out and returns when no work is left, so
  // get() does not wait; it returns the result or rethrows the session's error.
  auto fut = asio::co_spawn(io, binkp_call_link(cfg, cfg.link[0], &completed), asio::use_future);
  io.run();
  SessionResult r;
  try {
    r = fut.get();
  } catch (const FtnError& e) {
    FAIL() << e.what() << "\n" << log_of();
  }
  EXPECT_TRUE(r.secure);
  ASSERT_EQ(r.remote_addresses.size(), 1u);
  EXPECT_EQ(link_address_text(r.remote_addresses[0]), "2:250/1");
  EXPECT_EQ(r.remote_system, "Node B");
  EXPECT_EQ(r.sent, (std::vector<std::string>{"report.txt", "small.txt"})) << log_of();
  ASSERT_EQ(r.received.size(), 1u) << log_of();
  // The password matched, so the file lands in the secure inbound and not in k/in.
  EXPECT_EQ(r.received[0], dir / "k" / "secure" / "from-b.txt");
  EXPECT_EQ(fileio::read_file(r.received[0]), theirs_bytes);
  EXPECT_EQ(completed, r.received);
  EXPECT_EQ(fileio::read_file(dir / "b" / "in" / "report.txt"), big);
  EXPECT_EQ(fileio::read_file(dir / "b" / "in" / "small.txt"), "x");
  // "^" files are gone once acknowledged, and so is our busy flag.
  EXPECT_FALSE(fileio::exists(ours));
  EXPECT_FALSE(fileio::exists(second));
  EXPECT_FALSE(fileio::exists(bso_path(bso, addr("2:250/1"), "bsy")));
  EXPECT_FALSE(fileio::exists(bso_path(bso, addr("2:250/1"), "flo")));
}

TEST_F(BinkpWithBinkd, BinkdCallsUsWithCramMd5) {
  const std::string theirs_bytes = pattern(50000, 'q');
  binkd_offers("to-us.bin", theirs_bytes);
  const fs::path ours = we_offer("to-b.bin", pattern(40000, 'z'));
  // The same name already in our inbound is never replaced.
  std::ofstream(dir / "k" / "secure" / "to-us.bin") << "older";

  if (getenv("BINKP_TRACE")) spdlog::set_level(spdlog::level::trace);
  asio::io_context io;
  // Listening starts here, before the caller thread exists, so binkd's connection cannot come too
  // early.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(our_port)});
  std::optional<SessionResult> result;
  std::optional<std::string> failure;
  std::vector<fs::path> completed;
  // Takes a single connection: with no further accept pending, io.run() returns once that session
  // has ended.
  acc.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    ASSERT_FALSE(ec);
    asio::co_spawn(io, binkp_session(std::move(s), cfg, std::nullopt, {}, &completed),
                   [&](std::exception_ptr e, SessionResult r) {
                     // The outcome is stored, not thrown. An exception leaving this handler would
                     // come out of io.run() with the caller thread still joinable, and destroying
                     // such a thread object ends the program.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         failure = x.what();
                       }
                     } else {
                       result = std::move(r);
                     }
                   });
  });
  // run_program waits for binkd while this side has to serve the session, so it needs a thread of
  // its own. The handlers stay on the test's thread, so result and failure need no lock.
  std::thread caller([&] {
    ftn_test::run_program({"binkd", "-p", "-P", "2:250/100", (dir / "b.cfg").string()}, dir / "b.out",
                          std::chrono::seconds(60));
  });
  io.run();
  caller.join();
  ASSERT_FALSE(failure) << *failure << "\n" << log_of();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->secure);
  ASSERT_EQ(result->received.size(), 1u);
  // The older file holds the plain name, so the new one gets "-1" before its extension.
  EXPECT_EQ(result->received[0], dir / "k" / "secure" / "to-us-1.bin");
  EXPECT_EQ(fileio::read_file(result->received[0]), theirs_bytes);
  EXPECT_EQ(fileio::read_file(dir / "k" / "secure" / "to-us.bin"), "older");
  // The answering mailer queues its toss from this list.
  EXPECT_EQ(completed, result->received);
  EXPECT_EQ(result->sent, (std::vector<std::string>{"to-b.bin"}));
  EXPECT_FALSE(fileio::exists(ours));
}
