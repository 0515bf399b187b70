// Packets against a real tosser: crashmail (Debian's CrashMail II) tosses
// packets this library writes into *.MSG areas, and this library reads the
// packets crashmail and crashwrite write.
#include <gtest/gtest.h>

#include <fstream>

#include "ftn/fileio.hpp"
#include "ftn/packet.hpp"
#include "test_util.hpp"

using namespace ftn;
using ftn_test::TempDir;

namespace {

FtnAddress addr(const char* text) { return parse_ftn_address(text); }

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Our system is 2:250/1; crashmail is 2:250/100 and exports TEST to us and
// to a second node 2:250/2 with plain packets.
void write_prefs(const TempDir& d) {
  for (const char* sub : {"in", "out", "tmp", "msg/TEST", "msg/NET", "msg/BAD"}) {
    std::filesystem::create_directories(d / sub);
  }
  const std::string r = d.path().string();
  std::ofstream(d / "cm.prefs") << "SYSOP \"Test Sysop\"\n"
                                << "LOGFILE \"" << r << "/cm.log\"\nLOGLEVEL 3\n"
                                << "DUPEFILE \"" << r << "/dupes\" 200\nDUPEMODE IGNORE\n"
                                << "INBOUND \"" << r << "/in\"\nOUTBOUND \"" << r << "/out\"\n"
                                << "TEMPDIR \"" << r << "/tmp\"\nCREATEPKTDIR \"" << r << "/tmp\"\n"
                                << "PACKETDIR \"" << r << "/out\"\nSTATSFILE \"" << r << "/stats\"\n"
                                << "IMPORTSEENBY\nNOROUTE\nIMPORTEMPTYNETMAIL\n"
                                << "AKA 2:250/100\nDOMAIN \"FidoNet\"\n"
                                << "NODE 2:250/1 \"\" \"\"\nNODE 2:250/2 \"\" \"\"\n"
                                << "NETMAIL \"NETMAIL\" 2:250/100 MSG \"" << r << "/msg/NET\"\n"
                                << "AREA \"BAD\" 2:250/100 MSG \"" << r << "/msg/BAD\"\n"
                                << "AREA \"TEST\" 2:250/100 MSG \"" << r << "/msg/TEST\"\n"
                                << "EXPORT 2:250/1 2:250/2\n";
}

FtnPacket our_packet() {
  FtnPacket p;
  p.header = new_packet_header(addr("2:250/1"), addr("2:250/100"), "");
  FtnMessage e;
  e.area = "TEST";
  e.orig = addr("2:250/1");
  e.dest = addr("2:250/100");
  e.from = "J\u00FCrgen M\u00FCller";
  e.to = "All";
  e.subject = "Gr\u00FC\u00DFe aus \u00D6sterreich";
  e.date = ftn_format_date(local_date_time_now());
  e.kludges = {"MSGID: 2:250/1 5f3a21c0", "TZUTC: 0100", "PID: Kestrove 0.3.7"};
  e.text = "Hallo \u00E4\u00F6\u00FC \u2591\u2592\u2593\nZweite Zeile\n\n--- Kestrove 0.3.7\n"
           " * Origin: Kestrove test (2:250/1)";
  e.seen_by = {{250, 1}};
  e.path = {{250, 1}};
  FtnMessage u = e;
  u.from = "Ann Sender";
  u.subject = "Price 5 \u20AC";
  u.kludges = {"MSGID: 2:250/1 5f3a21c1", "REPLY: 2:250/100 00000001"};
  u.text = "Costs 5 \u20AC, \u4E2D\u6587 too\n--- Kestrove 0.3.7\n * Origin: Kestrove test (2:250/1)";
  FtnMessage n;
  n.orig = addr("2:250/1");
  n.dest = addr("2:250/100");
  n.from = "Ann Sender";
  n.to = "Test Sysop";
  n.subject = "Netmail to you";
  n.date = e.date;
  n.attr = 0x0001;
  n.kludges = {"MSGID: 2:250/1 5f3a21c2"};
  n.text = "A private word.\nWith two lines.";
  p.messages = {e, u, n};
  return p;
}

// A stored message (*.MSG): a 190-byte header, then the body up to a NUL.
struct StoredMessage {
  std::string from, to, subject;
  FtnMessage body;
};

StoredMessage read_msg(const std::filesystem::path& p, std::optional<std::string> area) {
  const std::string b = fileio::read_file(p);
  auto field = [&](std::size_t at, std::size_t w) {
    std::string_view f = std::string_view(b).substr(at, w);
    return f.substr(0, f.find('\0'));
  };
  StoredMessage s;
  s.body.area = area;
  std::string_view body = std::string_view(b).substr(190);
  body = body.substr(0, body.find('\0'));
  const FtnCharset cs = parse_message_body(s.body, body);
  s.from = decode_text(field(0, 36), cs);
  s.to = decode_text(field(36, 36), cs);
  s.subject = decode_text(field(72, 72), cs);
  return s;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, std::string_view ext) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.stem().string()) < std::stoi(b.stem().string());
  });
  return out;
}

int toss(const TempDir& d) {
  return ftn_test::run_program({"crashmail", "SETTINGS", (d / "cm.prefs").string(), "TOSS"},
                               d / "crashmail.out");
}

class InteropCrashmail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ftn_test::have_program("crashmail")) GTEST_SKIP() << "crashmail is not installed";
    write_prefs(dir);
  }
  TempDir dir;
};

}  // namespace

TEST_F(InteropCrashmail, TossesOurPacketWithTheSameTexts) {
  const FtnPacket p = our_packet();
  ftn_write_packet_file(dir / "in" / "0000abcd.pkt", p);
  ASSERT_EQ(toss(dir), 0) << fileio::read_file(dir / "crashmail.out");
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "0000abcd.pkt"));
  EXPECT_TRUE(files_in(dir / "msg" / "BAD", ".msg").empty());

  const auto echo = files_in(dir / "msg" / "TEST", ".msg");
  ASSERT_EQ(echo.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const FtnMessage& want = p.messages[i];
    const StoredMessage got = read_msg(echo[i], "TEST");
    SCOPED_TRACE(want.subject);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.subject, want.subject);
    EXPECT_EQ(got.body.text, want.text);
    EXPECT_EQ(got.body.kludges, want.kludges);
    EXPECT_EQ(got.body.charset, i == 0 ? FtnCharset::Cp437 : FtnCharset::Utf8);
    // crashmail adds itself to SEEN-BY and PATH.
    EXPECT_EQ(got.body.seen_by, (std::vector<NetNode>{{250, 1}, {250, 2}, {250, 100}}));
    EXPECT_EQ(got.body.path, (std::vector<NetNode>{{250, 1}, {250, 100}}));
  }
  const auto net = files_in(dir / "msg" / "NET", ".msg");
  ASSERT_EQ(net.size(), 1u);
  const StoredMessage got = read_msg(net[0], std::nullopt);
  EXPECT_EQ(got.from, "Ann Sender");
  EXPECT_EQ(got.to, "Test Sysop");
  EXPECT_EQ(got.subject, "Netmail to you");
  EXPECT_EQ(got.body.text, "A private word.\nWith two lines.");
  EXPECT_EQ(got.body.kludges, std::vector<std::string>{"MSGID: 2:250/1 5f3a21c2"});
}

TEST_F(InteropCrashmail, WeReadThePacketsCrashmailWrites) {
  // crashmail forwards our echomail to 2:250/2 in a packet of its own.
  const FtnPacket p = our_packet();
  ftn_write_packet_file(dir / "in" / "0000abcd.pkt", p);
  ASSERT_EQ(toss(dir), 0) << fileio::read_file(dir / "crashmail.out");
  const auto out = files_in(dir / "out", ".pkt");
  ASSERT_EQ(out.size(), 1u);
  const FtnPacket fwd = ftn_read_packet(out[0]);
  EXPECT_EQ(fwd.header.orig, addr("2:250/100"));
  EXPECT_EQ(fwd.header.dest, addr("2:250/2"));
  ASSERT_EQ(fwd.messages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const FtnMessage& want = p.messages[i];
    const FtnMessage& got = fwd.messages[i];
    EXPECT_EQ(got.area, "TEST");
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.subject, want.subject);
    EXPECT_EQ(got.date, want.date);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.kludges, want.kludges);
    EXPECT_EQ(got.orig, addr("2:250/1"));
    EXPECT_EQ(got.seen_by, (std::vector<NetNode>{{250, 1}, {250, 2}, {250, 100}}));
    EXPECT_EQ(got.path, (std::vector<NetNode>{{250, 1}, {250, 100}}));
  }

  // crashwrite makes an echomail and a netmail from a CP437 text file.
  write(dir / "text.txt", "Gr\x81\xE1" "e\r\nSecond line\r\n");
  for (bool echomail : {true, false}) {
    std::vector<std::string> args = {"crashwrite",  "DIR",     (dir / "cw").string(),
                                     "FROMNAME",    "Joe Sender", "FROMADDR", "2:250/1.7",
                                     "TONAME",      "Test Sysop", "TOADDR",   "2:250/100",
                                     "SUBJECT",     "From crashwrite", "TEXT", (dir / "text.txt").string()};
    if (echomail) {
      args.insert(args.end(), {"AREA", "TEST", "ORIGIN", "Crash BBS"});
    }
    std::filesystem::remove_all(dir / "cw");
    std::filesystem::create_directories(dir / "cw");
    ASSERT_EQ(ftn_test::run_program(args, dir / "crashwrite.out"), 0);
    const auto pkts = files_in(dir / "cw", ".pkt");
    ASSERT_EQ(pkts.size(), 1u);
    const FtnPacket cw = ftn_read_packet(pkts[0]);
    ASSERT_EQ(cw.messages.size(), 1u);
    const FtnMessage& m = cw.messages[0];
    SCOPED_TRACE(echomail);
    EXPECT_EQ(m.from, "Joe Sender");
    EXPECT_EQ(m.to, "Test Sysop");
    EXPECT_EQ(m.subject, "From crashwrite");
    EXPECT_TRUE(m.text.starts_with("Gr\u00FC\u00DF" "e\nSecond line")) << m.text;
    ASSERT_TRUE(msgid(m));
    EXPECT_EQ(msgid(m)->substr(0, 10), "2:250/1.7 ");
    EXPECT_EQ(m.orig, addr("2:250/1.7"));
    EXPECT_EQ(m.dest, addr("2:250/100"));
    if (echomail) {
      EXPECT_EQ(m.area, "TEST");
      EXPECT_NE(m.text.find("\n--- CrashWrite"), std::string::npos) << m.text;
      EXPECT_TRUE(m.text.ends_with("\n * Origin: Crash BBS (2:250/1.7)")) << m.text;
    } else {
      EXPECT_EQ(m.area, std::nullopt);
    }
  }
}
