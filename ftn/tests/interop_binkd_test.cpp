// The BSO outbound against a real mailer: an outbound this library fills is
// sent by binkd to a second binkd on loopback, cleaned up the way the flow
// files say, and left alone while this library holds the busy flag.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ftn/bso.hpp"
#include "ftn/bundle.hpp"
#include "ftn/fileio.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::free_port;
using ftn_test::port_open;
using ftn_test::TempDir;

namespace {

FtnAddress addr(const char* text) { return parse_ftn_address(text); }

FtnPacket packet_for_link(const std::string& subject) {
  FtnPacket p;
  p.header = new_packet_header(addr("2:250/100"), addr("2:250/1"), "secret");
  FtnMessage m;
  m.area = "TEST";
  m.orig = addr("2:250/100");
  m.dest = addr("2:250/1");
  m.from = "Sysop A";
  m.to = "All";
  m.subject = subject;
  m.date = ftn_format_date(local_date_time_now());
  m.kludges = {"MSGID: 2:250/100 00000001"};
  m.text = "Sent by binkd\n * Origin: A (2:250/100)";
  p.messages.push_back(m);
  return p;
}

// Node A (2:250/100) calls node B (2:250/1); the outbound of A's default
// zone 2 is the folder A/outbound.
class InteropBinkd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ftn_test::have_program("binkd")) GTEST_SKIP() << "binkd is not installed";
    port = free_port();
    for (const char* sub : {"a/outbound", "a/in", "b/outbound", "b/in"}) {
      std::filesystem::create_directories(dir / sub);
    }
    auto cfg = [&](const std::string& side, const std::string& own, const std::string& node_line,
                   const std::string& extra) {
      const std::string r = (dir / side).string();
      std::ofstream(dir / (side + ".cfg"))
          << "domain fidonet " << r << "/outbound 2\n"
          << "address " << own << "@fidonet\n"
          << "sysname \"Node " << side << "\"\nsysop \"Sysop\"\nlocation \"Loopback\"\n"
          << "nodeinfo 115200,TCP,BINKP\nlog " << r << "/binkd.log\nloglevel 4\nconlog 0\n"
          << "pid-file " << r << "/binkd.pid\ninbound " << r << "/in\n"
          << "inbound-nonsecure " << r << "/in\n" << extra << node_line << "\n";
    };
    cfg("a", "2:250/100", "node 2:250/1@fidonet 127.0.0.1:" + std::to_string(port) + " secret", "");
    cfg("b", "2:250/1", "node 2:250/100@fidonet - secret", "listen 127.0.0.1:" + std::to_string(port) + "\n");
    bso.outbound = dir / "a" / "outbound";
    bso.default_zone = 2;
  }

  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ftn_test::wait_program(server, std::chrono::seconds(10));
    }
  }

  void start_b() {
    server = ftn_test::start_program({"binkd", "-s", (dir / "b.cfg").string()}, dir / "b.out");
    ASSERT_GT(server, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_open(port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "binkd B did not start listening";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int poll_b() {
    return ftn_test::run_program({"binkd", "-p", "-P", "2:250/1", (dir / "a.cfg").string()},
                                 dir / "a.out", std::chrono::seconds(60));
  }

  std::string log_of(const char* side) {
    std::error_code ec;
    return fileio::exists(dir / side / "binkd.log") ? fileio::read_file(dir / side / "binkd.log") : "";
  }

  TempDir dir;
  Bso bso;
  int port = 0;
  pid_t server = -1;
  const FtnAddress link = addr("2:250/1");
};

}  // namespace

TEST_F(InteropBinkd, SendsTheOutboundWeFilled) {
  const FtnPacket plain = packet_for_link("plain packet");
  const auto out_file = bso_add_packet(bso, link, Flavour::Normal, plain, 250 * 1024);
  const std::string out_bytes = fileio::read_file(out_file);
  const auto bundle =
      bso_add_bundle(bso, addr("2:250/100"), link, Flavour::Crash, packet_for_link("bundled"), 250 * 1024);
  const std::string bundle_bytes = fileio::read_file(bundle);
  const auto attach = dir / "a" / "files" / "hello world.txt";
  std::filesystem::create_directories(attach.parent_path());
  std::ofstream(attach) << "an attached file\n";
  bso_attach(bso, link, Flavour::Normal, '^', attach);

  start_b();
  ASSERT_EQ(poll_b(), 0) << log_of("a");

  // B received the packet (under a .pkt name), the bundle and the file.
  std::vector<std::filesystem::path> pkts;
  std::map<std::string, std::filesystem::path> received;
  for (const auto& e : std::filesystem::directory_iterator(dir / "b" / "in")) {
    received[e.path().filename().string()] = e.path();
    if (is_packet_name(e.path().filename().string())) pkts.push_back(e.path());
  }
  ASSERT_EQ(pkts.size(), 1u) << log_of("b");
  EXPECT_EQ(fileio::read_file(pkts[0]), out_bytes);
  EXPECT_EQ(ftn_read_packet(pkts[0]).messages.at(0).subject, "plain packet");
  ASSERT_TRUE(received.contains(bundle.filename().string())) << log_of("b");
  EXPECT_EQ(fileio::read_file(received[bundle.filename().string()]), bundle_bytes);
  const auto unpacked = unpack_bundle(received[bundle.filename().string()], dir / "b" / "work");
  ASSERT_EQ(unpacked.size(), 1u);
  EXPECT_EQ(ftn_read_packet(unpacked[0]).messages.at(0).subject, "bundled");
  ASSERT_TRUE(received.contains("hello world.txt")) << log_of("b");
  EXPECT_EQ(fileio::read_file(received["hello world.txt"]), "an attached file\n");

  // A cleaned its outbound up as the flow files said.
  EXPECT_FALSE(fileio::exists(out_file));
  EXPECT_FALSE(fileio::exists(bso_path(bso, link, "flo")));
  EXPECT_FALSE(fileio::exists(bso_path(bso, link, "clo")));
  EXPECT_FALSE(fileio::exists(attach));  // "^": deleted once sent
  ASSERT_TRUE(fileio::exists(bundle));   // "#": truncated once sent
  EXPECT_EQ(std::filesystem::file_size(bundle), 0u);
  EXPECT_FALSE(fileio::exists(bso_path(bso, link, "bsy")));
}

TEST_F(InteropBinkd, LeavesAnAddressAloneWhileWeHoldItsBusyFlag) {
  const auto out_file = bso_add_packet(bso, link, Flavour::Normal, packet_for_link("wait"), 250 * 1024);
  const auto flag = bso_busy_flag(bso, link);
  start_b();
  EXPECT_EQ(poll_b(), 0) << log_of("a");
  EXPECT_TRUE(fileio::exists(out_file));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "b" / "in"));
  EXPECT_TRUE(fileio::exists(flag));

  // Once we let go, binkd sends it.
  std::filesystem::remove(flag);
  EXPECT_EQ(poll_b(), 0) << log_of("a");
  EXPECT_FALSE(fileio::exists(out_file));
  EXPECT_FALSE(std::filesystem::is_empty(dir / "b" / "in"));
}
