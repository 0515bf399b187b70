#include "ftn/packet.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "test_util.hpp"

using namespace ftn;

namespace {

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0,
                std::optional<std::string> d = std::nullopt) {
  return FtnAddress{z, n, f, p, std::move(d)};
}

void put(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

std::uint16_t get(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A plain type 2 header from 2:5020/1 to 2:5020/2 dated 2024-03-05 09:07:02.
std::string type2_header() {
  std::string b(58, '\0');
  put(b, 0, 1);
  put(b, 2, 2);
  put(b, 4, 2024);
  put(b, 6, 2);
  put(b, 8, 5);
  put(b, 10, 9);
  put(b, 12, 7);
  put(b, 14, 2);
  put(b, 18, 2);
  put(b, 20, 5020);
  put(b, 22, 5020);
  put(b, 34, 2);
  put(b, 36, 2);
  return b;
}

std::string packed(std::string_view date, std::string_view to, std::string_view from,
                   std::string_view subj, std::string_view body) {
  std::string m(14, '\0');
  put(m, 0, 2);
  put(m, 2, 1);
  put(m, 4, 2);
  put(m, 6, 5020);
  put(m, 8, 5020);
  std::string d(date.substr(0, 20));
  d.resize(20, '\0');
  m += d;
  m += std::string(to) + '\0' + std::string(from) + '\0' + std::string(subj) + '\0' +
       std::string(body) + '\0';
  return m;
}

std::string bad_packet(std::string_view bytes) {
  try {
    parse_packet(bytes);
  } catch (const FtnError& e) {
    EXPECT_EQ(e.kind(), FtnErrorKind::BadPacket);
    return e.what();
  }
  return "parsed";
}

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 09:07:02 UTC
    ftn_set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709629622)); });
  }
  void TearDown() override { ftn_set_clock({}); }
};

}  // namespace

using PacketHeaderRead = FixedClock;

TEST_F(PacketHeaderRead, ShortAndWrongTypeHeaders) {
  EXPECT_EQ(bad_packet(std::string(57, '\0')), "bad packet: short header");
  std::string h = type2_header();
  put(h, 18, 1);
  EXPECT_EQ(bad_packet(h), "bad packet: not a type 2 packet (type 1)");
  const std::string ok = type2_header();
  EXPECT_TRUE(parse_packet(ok).messages.empty());
  EXPECT_TRUE(parse_packet(ok + "x").messages.empty());
}

TEST_F(PacketHeaderRead, CapabilityWordDecidesBetweenType2AndType2Plus) {
  std::string h = type2_header();
  put(h, 44, 0x0001);
  put(h, 40, 0x0100);
  put(h, 50, 3);
  put(h, 46, 7);
  PacketHeader p = parse_packet_header(h);
  EXPECT_EQ(p.format, PacketFormat::Type2Plus);
  EXPECT_EQ(p.orig, addr(7, 5020, 1, 3));
  EXPECT_EQ(p.date, (LocalDateTime{2024, 3, 5, 9, 7, 2}));

  put(h, 40, 0);
  p = parse_packet_header(h);
  EXPECT_EQ(p.format, PacketFormat::Type2);
  EXPECT_EQ(p.orig, addr(2, 5020, 1));
  EXPECT_EQ(p.dest, addr(2, 5020, 2));
}

TEST_F(PacketHeaderRead, Type2PlusPointsAndZones) {
  std::string h = type2_header();
  put(h, 44, 0x0001);
  put(h, 40, 0x0100);
  put(h, 20, 0xFFFF);
  put(h, 38, 5020);
  put(h, 50, 7);
  EXPECT_EQ(parse_packet_header(h).orig, addr(2, 5020, 1, 7));
  put(h, 50, 0);
  EXPECT_EQ(parse_packet_header(h).orig.net, 65535);

  std::string z = type2_header();
  put(z, 44, 0x0001);
  put(z, 40, 0x0100);
  put(z, 34, 2);
  put(z, 46, 0);
  EXPECT_EQ(parse_packet_header(z).orig.zone, 2);
  put(z, 34, 0);
  put(z, 36, 0);
  put(z, 48, 2);
  EXPECT_EQ(parse_packet_header(z).orig.zone, 2);
  EXPECT_EQ(parse_packet_header(z).dest.zone, 2);
}

TEST_F(PacketHeaderRead, InvalidHeaderDateGivesTheTimeOfReading) {
  const LocalDateTime now{2024, 3, 5, 9, 7, 2};
  for (auto [at, v] : {std::pair{6, 12}, {8, 0}, {10, 24}, {12, 60}}) {
    std::string h = type2_header();
    put(h, 4, 1999);
    put(h, static_cast<std::size_t>(at), static_cast<std::uint16_t>(v));
    EXPECT_EQ(parse_packet_header(h).date, now) << at;
  }
  std::string feb = type2_header();
  put(feb, 4, 2023);
  put(feb, 6, 1);
  put(feb, 8, 30);
  EXPECT_EQ(parse_packet_header(feb).date, now);
}

TEST_F(PacketHeaderRead, Type22FormWithDomains) {
  std::string h(58, '\0');
  put(h, 0, 1);
  put(h, 2, 2);
  put(h, 4, 4);
  put(h, 6, 6);
  put(h, 16, 2);
  put(h, 18, 2);
  put(h, 20, 5020);
  put(h, 22, 5030);
  put(h, 34, 2);
  put(h, 36, 3);
  h[24] = 0x11;
  h[25] = 3;
  std::memcpy(&h[26], "Secret\0\0", 8);
  std::memcpy(&h[38], "FidoNet\0", 8);
  const PacketHeader p = parse_packet_header(h);
  EXPECT_EQ(p.format, PacketFormat::Type22);
  EXPECT_EQ(p.orig, addr(2, 5020, 1, 4, "fidonet"));
  EXPECT_EQ(p.dest, addr(3, 5030, 2, 6));
  EXPECT_EQ(p.product_code, 0x11);
  EXPECT_EQ(p.revision_major, 3);
  EXPECT_EQ(p.password, "Secret");
  EXPECT_EQ(p.date, (LocalDateTime{2024, 3, 5, 9, 7, 2}));

  // An echomail without its own domain takes the packet's.
  const FtnPacket pkt = parse_packet(h + packed("05 Mar 24  09:07:02", "All", "Me", "Hi",
                                                "AREA:X\rtext\r * Origin: o (2:5020/9)\r") +
                                     std::string(2, '\0'));
  ASSERT_EQ(pkt.messages.size(), 1u);
  EXPECT_EQ(pkt.messages[0].orig, addr(2, 5020, 9, 0, "fidonet"));
}

TEST_F(PacketHeaderRead, MessageErrors) {
  const std::string h = type2_header();
  std::string t1 = h;
  t1 += std::string("\x01\x00", 2) + std::string(40, 'x');
  EXPECT_EQ(bad_packet(t1), "bad packet: bad message type 1 at offset 58");
  EXPECT_EQ(bad_packet(h + std::string("\x02\x00", 2) + std::string(31, 'x')),
            "bad packet: truncated message header");
  std::string long_to(1024, 'a');
  EXPECT_EQ(bad_packet(h + packed("d", long_to, "f", "s", "b")), "bad packet: unterminated string");
  std::string ok_to(1023, 'a');
  const FtnPacket p = parse_packet(h + packed("d", ok_to, "f", "s", "b"));
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].to, ok_to);
  std::string no_nul = h + packed("d", "t", "f", "s", "body");
  no_nul.pop_back();
  EXPECT_EQ(bad_packet(no_nul), "bad packet: unterminated string");
}

TEST_F(PacketHeaderRead, MessagesFieldsAndEnds) {
  const std::string h = type2_header();
  // Twenty non-NUL bytes of date are read whole; the to-name follows them.
  std::string p = h + packed("05 Mar 24  09:07:02XY", "Bob", "Ann", "Subj", "Hello\r") +
                  std::string(2, '\0') + "junk after the end";
  FtnPacket pkt = parse_packet(p);
  ASSERT_EQ(pkt.messages.size(), 1u);
  const FtnMessage& m = pkt.messages[0];
  EXPECT_EQ(m.date, "05 Mar 24  09:07:02X");
  EXPECT_EQ(m.to, "Bob");
  EXPECT_EQ(m.from, "Ann");
  EXPECT_EQ(m.subject, "Subj");
  EXPECT_EQ(m.text, "Hello");
  EXPECT_EQ(m.orig, addr(2, 5020, 1));
  EXPECT_EQ(m.dest, addr(2, 5020, 2));
  // Without the closing zero word the packet is read in full.
  pkt = parse_packet(h + packed("d", "a", "b", "c", "x") + packed("d", "a", "b", "c", "y"));
  ASSERT_EQ(pkt.messages.size(), 2u);
  EXPECT_EQ(pkt.messages[1].text, "y");
  // Names decode in the body's charset.
  pkt = parse_packet(h + packed("d", "J\xC3\xBCrgen", "x", "y", "\x01" "CHRS: UTF-8 4\rhi"));
  EXPECT_EQ(pkt.messages[0].to, "J\u00FCrgen");
  pkt = parse_packet(h + packed("d", "J\x81rgen", "x", "y", "hi"));
  EXPECT_EQ(pkt.messages[0].to, "J\u00FCrgen");
}

using PacketWrite = FixedClock;

TEST_F(PacketWrite, HeaderOfAPointReadsBack) {
  const PacketHeader h = new_packet_header(addr(2, 5020, 1, 7), addr(2, 5020, 2), "password9");
  EXPECT_EQ(h.password, "password");
  const std::string b = packet_header_bytes(h);
  ASSERT_EQ(b.size(), 58u);
  EXPECT_EQ(get(b, 20), 0xFFFF);
  EXPECT_EQ(get(b, 38), 5020);
  EXPECT_EQ(get(b, 44), 0x0001);
  EXPECT_EQ(get(b, 40), 0x0100);
  EXPECT_EQ(get(b, 6), 2);  // March, counted from 0
  const PacketHeader back = parse_packet_header(b);
  EXPECT_EQ(back.orig, h.orig);
  EXPECT_EQ(back.dest, h.dest);
  EXPECT_EQ(back.date, (LocalDateTime{2024, 3, 5, 9, 7, 2}));
  EXPECT_EQ(back.product_code, 0x00FE);
  EXPECT_EQ(back.revision_major, 0);
  EXPECT_EQ(back.revision_minor, 1);
  EXPECT_EQ(back.password, "password");
  EXPECT_EQ(back.format, PacketFormat::Type2Plus);
}

TEST_F(PacketWrite, PasswordMatching) {
  PacketHeader h;
  h.password = "SECRET12";
  EXPECT_TRUE(packet_password_matches(h, "secret123"));
  EXPECT_FALSE(packet_password_matches(h, "secret1"));
  h.password = "";
  EXPECT_TRUE(packet_password_matches(h, ""));
  EXPECT_FALSE(packet_password_matches(h, "x"));
  h.password = "x";
  EXPECT_FALSE(packet_password_matches(h, ""));
}

TEST_F(PacketWrite, MessageFieldsCharsetsAndLimits) {
  const PacketHeader h = new_packet_header(addr(2, 5020, 1), addr(2, 5020, 2), "");
  FtnMessage m;
  m.orig = addr(2, 5020, 1);
  m.dest = addr(2, 5020, 2);
  m.attr = 0xFFFF;
  m.date = "05 Mar 24  09:07:02 and more";
  m.to = std::string(40, 'T');
  m.subject = "caf\u00E9";
  m.text = "x";
  std::string b = write_packed_message(h, m);
  EXPECT_EQ(get(b, 10), 0xFA13);
  EXPECT_EQ(b.substr(14, 20), std::string("05 Mar 24  09:07:02") + '\0');
  EXPECT_EQ(b.substr(34, 36), std::string(35, 'T') + '\0');
  EXPECT_NE(b.find(std::string("caf\x82") + '\0'), std::string::npos);
  EXPECT_NE(b.find("\x01" "CHRS: CP437 2\r"), std::string::npos);

  m.text = "costs 5 \u20AC";
  b = write_packed_message(h, m);
  EXPECT_NE(b.find("\x01" "CHRS: UTF-8 4\r"), std::string::npos);
  EXPECT_NE(b.find(std::string("caf\xC3\xA9") + '\0'), std::string::npos);

  // A two-byte character in the 35th and 36th bytes is not split.
  std::string buf;
  write_packet_string(buf, FtnCharset::Utf8, std::string(34, 'a') + "\u00E9", 36);
  EXPECT_EQ(buf, std::string(34, 'a') + '\0');
  buf.clear();
  write_packet_string(buf, FtnCharset::Cp437, std::string("a\0b", 3), 36);
  EXPECT_EQ(buf, std::string("ab\0", 3));
}

TEST_F(PacketWrite, PacketRoundTripsUnchanged) {
  FtnPacket p;
  p.header = new_packet_header(addr(2, 5020, 1), addr(2, 5020, 2), "pw");
  FtnMessage echo;
  echo.area = "TEST";
  echo.orig = addr(2, 5020, 1);
  echo.dest = addr(2, 5020, 2);
  echo.from = "Ann Sender";
  echo.to = "All";
  echo.subject = "\u00C4rger \u20AC";
  echo.date = "05 Mar 24  09:07:02";
  echo.kludges = {"MSGID: 2:5020/1 5f3a21c0", "TZUTC: 0100"};
  echo.text = "Line one\n\nLine three\n--- Kestrove\n * Origin: Home (2:5020/1)";
  echo.seen_by = {{5020, 1}, {5020, 2}};
  echo.path = {{5020, 1}};
  echo.charset = FtnCharset::Utf8;
  FtnMessage net;
  net.orig = addr(2, 5020, 1, 4);
  net.dest = addr(1, 100, 200);
  net.from = "Ann";
  net.to = "Bob";
  net.subject = "Hi";
  net.date = "05 Mar 24  09:07:03";
  net.attr = 0x0001;  // private; bits the writer clears are left out
  net.kludges = {"MSGID: 2:5020/1.4 1"};
  net.text = "Netmail text";
  net.via = {"2:5020/1 @20240305.090703 Kestrove"};
  p.messages = {echo, net};

  const std::string bytes = ftn_write_packet(p);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
  const FtnPacket back = parse_packet(bytes);
  EXPECT_EQ(back.header, p.header);
  ASSERT_EQ(back.messages.size(), 2u);
  EXPECT_EQ(back.messages[0], echo);
  net.charset = FtnCharset::Cp437;
  EXPECT_EQ(back.messages[1], net);
  EXPECT_EQ(ftn_write_packet(back), bytes);
}

TEST_F(PacketWrite, FilesAreReplacedWholeAndReadBack) {
  ftn_test::TempDir tmp;
  const auto& dir = tmp.path();
  FtnPacket p;
  p.header = new_packet_header(addr(2, 5020, 1), addr(2, 5020, 2), "");
  const auto file = dir / "a.pkt";
  std::ofstream(file) << "old content that is longer than the packet would be? no";
  ftn_write_packet_file(file, p);
  EXPECT_EQ(std::filesystem::file_size(file), 60u);
  EXPECT_EQ(ftn_read_packet(file).header, p.header);
  // A file far larger than any packet is refused before it is read.
  {
    std::ofstream big(dir / "big.pkt");
  }
  std::filesystem::resize_file(dir / "big.pkt", kMaxPacketFileSize + 1);
  try {
    ftn_read_packet(dir / "big.pkt");
    FAIL();
  } catch (const FtnError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bad packet: file of 67108865 bytes is larger than 67108864 bytes");
  }
  try {
    ftn_read_packet(dir / "missing.pkt");
    FAIL();
  } catch (const FtnError& e) {
    EXPECT_EQ(std::string(e.what()), "I/O error: No such file or directory");
  }
}
