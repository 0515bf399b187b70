// ZMODEM frames on the wire: exact encodings, escaping, and what the readers
// make of good, damaged and hostile input.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "zm_helpers.hpp"

namespace xfer::test {
namespace {

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads with a context over a simulated stream holding `input`.
struct Reader {
  SimStream s;
  XferLink link{s, XferOptions{}};
  ZmodemCtx ctx{link};
  explicit Reader(const Bytes& input, bool close = true) {
    s.deliver(input);
    if (close) s.close_after_inbox();
    link.set_can_limit(5);
  }
  ZHeader header() { return run(read_header(ctx, link.deadline())); }
  SubpacketEnd subpacket(bool crc32) { return run(read_subpacket(ctx, link.deadline(), crc32)); }
  EscapedByte escaped() { return run(read_escaped_byte(ctx, link.deadline())); }
};

TEST(ZmodemHexHeader, ExactBytes) {
  Bytes zrqinit = cat(str("**\x18" "B00000000000000"), Bytes{0x0D, 0x8A, 0x11});
  EXPECT_EQ(build_hex_header(ZRQINIT, 0), zrqinit);
  // ZFIN and ZACK end without XON.
  EXPECT_EQ(build_hex_header(ZFIN, 0), cat(str("**\x18" "B0800000000022d"), Bytes{0x0D, 0x8A}));
  Bytes ack = build_hex_header(ZACK, 0x12345678);
  EXPECT_EQ(ack.size(), 20u);
  EXPECT_EQ(std::string(ack.begin() + 4, ack.begin() + 14), "0378563412");
  EXPECT_EQ(build_hex_header(ZRINIT, flags_value(0x23)).size(), 21u);
}

TEST(ZmodemBinaryHeader, FormAndEscapedCrc) {
  Bytes h = build_binary_header(ZDATA, 0, false, false);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{ZPAD, ZDLE, ZBIN}));
  EXPECT_EQ(build_binary_header(ZDATA, 0, true, false)[2], ZBIN32);
  // Find a value whose CRC-16 holds 0x18: it goes out as 0x18 0x58.
  for (std::uint32_t v = 0; v < 100000; ++v) {
    std::array<std::uint8_t, 5> raw{ZDATA, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v >> 16), 0};
    std::uint16_t crc = crc16_xmodem(raw);
    if ((crc >> 8) != 0x18) continue;
    Bytes b = build_binary_header(ZDATA, v, false, false);
    ASSERT_GE(b.size(), 10u);
    EXPECT_EQ(b[b.size() - 3], 0x18);
    EXPECT_EQ(b[b.size() - 2], 0x58);
    return;
  }
  FAIL() << "no value found";
}

TEST(ZmodemEscape, WhichBytesGoEscaped) {
  struct Case {
    std::uint8_t byte;
    bool escape_controls;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {0x0D, false, {0x18, 0x4D}}, {0x8D, false, {0x18, 0xCD}}, {0x18, false, {0x18, 0x58}},
      {0x11, false, {0x18, 0x51}}, {0x93, false, {0x18, 0xD3}}, {0x10, false, {0x18, 0x50}},
      {0x00, false, {0x00}},       {0x9F, false, {0x9F}},       {0x00, true, {0x18, 0x40}},
      {0x9F, true, {0x18, 0xDF}},  {0x7F, true, {0x7F}},        {0xFF, true, {0xFF}},
      {0x7F, false, {0x7F}},       {0x41, true, {0x41}},
  };
  for (const auto& c : cases) {
    Bytes out;
    zdle_escape(out, std::span(&c.byte, 1), c.escape_controls);
    EXPECT_EQ(out, c.wire) << int(c.byte) << " " << c.escape_controls;
  }
}

TEST(ZmodemReadEscaped, DecodesEscapes) {
  Reader r({ZDLE, ZRUB0, ZDLE, ZRUB1, ZDLE, 0x41, XON, 0x55, ZDLE, XON, ZCRCG, ZDLE, ZDLE});
  EXPECT_EQ(r.escaped().byte, 0x7F);
  EXPECT_EQ(r.escaped().byte, 0xFF);
  EXPECT_EQ(r.escaped().byte, 0x01);
  EXPECT_EQ(r.escaped().byte, 0x55);
  auto end = r.escaped();
  EXPECT_EQ(end.kind, EscapedByte::End);
  EXPECT_EQ(end.byte, ZCRCG);
  EXPECT_EQ(r.escaped().kind, EscapedByte::Bad);
}

TEST(ZmodemReadHeader, AcceptsWhatThePeerMaySend) {
  // Uppercase hex digits, extra asterisks, an XON inside a binary header,
  // and garbage before each header.
  Bytes upper = str("**\x18" "B0900000100");
  std::array<std::uint8_t, 5> raw{ZRPOS, 0, 0, 1, 0};
  std::uint16_t crc = crc16_xmodem(raw);
  char tail[8];
  std::snprintf(tail, sizeof tail, "%02X%02X\r\n", crc >> 8, crc & 0xFF);
  upper = cat(upper, str(tail));
  Bytes bin = build_binary_header(ZDATA, 777, true, false);
  bin.insert(bin.begin() + 5, XON);
  Bytes in = cat(cat(cat(str("garbage**"), upper), str("***\x18" "D")), cat(str("x***"), bin));
  Reader r(in);
  ZHeader a = r.header();
  EXPECT_EQ(a.kind, HeaderKind::Crc16);
  EXPECT_EQ(a.frame_type, ZRPOS);
  EXPECT_EQ(a.value(), 0x10000u);
  ZHeader b = r.header();
  EXPECT_EQ(b.kind, HeaderKind::Crc32);
  EXPECT_EQ(b.frame_type, ZDATA);
  EXPECT_EQ(b.value(), 777u);
}

TEST(ZmodemReadHeader, DamageComesBackBadNotAsAnError) {
  Bytes wrong_crc = build_hex_header(ZRINIT, 0);
  wrong_crc[17] ^= 1;
  Bytes xon_in_digits = build_hex_header(ZRINIT, 0);
  xon_in_digits.insert(xon_in_digits.begin() + 8, XON);
  Bytes bin_wrong = build_binary_header(ZDATA, 5, false, false);
  bin_wrong[4] ^= 1;
  for (const Bytes& in : {wrong_crc, xon_in_digits, bin_wrong}) {
    Reader r(in);
    EXPECT_EQ(r.header().kind, HeaderKind::Bad);
  }
}

TEST(ZmodemReadHeader, LinkErrorsPassThrough) {
  Reader garbage(Bytes(5000, 'x'), false);
  auto e1 = error_of([&] { garbage.header(); });
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->kind(), XferErrorKind::TimedOut);
  Reader cans(cat(str("abc"), Bytes(5, CAN)), false);
  auto e2 = error_of([&] { cans.header(); });
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind(), XferErrorKind::Cancelled);
}

TEST(ZmodemReadHeader, LineEndWaitOnlyWhereASubpacketFollows) {
  // ZRINIT without its line end: returned at once.
  Bytes zrinit = build_hex_header(ZRINIT, 0);
  zrinit.resize(18);
  Reader r1(zrinit, false);
  EXPECT_EQ(r1.header().frame_type, ZRINIT);
  EXPECT_EQ(r1.s.elapsed(), Duration::zero());
  // ZDATA: each line-end byte is waited for up to 500 ms; a time-out ends
  // the wait without an error.
  Bytes zdata = build_hex_header(ZDATA, 0);
  zdata.resize(18);
  Reader r2(zdata, false);
  EXPECT_EQ(r2.header().frame_type, ZDATA);
  EXPECT_EQ(r2.s.elapsed(), 500ms);
  zdata.push_back(0x0D);
  Reader r2b(zdata, false);
  r2b.s.deliver(Bytes{0x8A}, 400ms);
  EXPECT_EQ(r2b.header().frame_type, ZDATA);
  EXPECT_EQ(r2b.s.elapsed(), 400ms);
  EXPECT_FALSE(r2b.link.peek_now());
  // A byte that is no line end stays for the next reader.
  Bytes zfile = build_hex_header(ZFILE, 0);
  zfile.resize(18);
  zfile.push_back('Q');
  Reader r3(zfile);
  EXPECT_EQ(r3.header().frame_type, ZFILE);
  EXPECT_EQ(r3.escaped().byte, 'Q');
}

TEST(ZmodemSubpacket, RoundTripsEveryByteInEveryMode) {
  Bytes data = all_byte_values(4);
  for (bool crc32 : {false, true})
    for (bool esc : {false, true})
      for (std::uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
        Bytes wire;
        build_subpacket(wire, data, end, crc32, esc);
        Reader r(wire);
        SubpacketEnd got = r.subpacket(crc32);
        EXPECT_FALSE(got.bad);
        EXPECT_EQ(got.end, end);
        EXPECT_EQ(r.ctx.buffer, data);
        if (esc) {
          for (std::size_t i = 0; i < wire.size(); ++i) {
            if ((wire[i] & 0x60) == 0) {
              EXPECT_TRUE(wire[i] == ZDLE || (end == ZCRCW && i == wire.size() - 1));
            }
          }
        }
      }
}

TEST(ZmodemSubpacket, SameDataWhateverTheReadsAndFlowControl) {
  // Every byte value, escaped, with XON and XOFF (either parity) dropped in
  // after each escape and among the CRC bytes; read in pieces of every size
  // that puts an escape's two bytes, or the CRC, across two reads.
  const Bytes data = all_byte_values(2);
  for (bool crc32 : {false, true}) {
    Bytes plain;
    build_subpacket(plain, data, ZCRCG, crc32, true);
    Bytes wire;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      wire.push_back(plain[i]);
      if (plain[i] == ZDLE || i + 4 >= plain.size()) wire.push_back(i % 2 ? XON : 0x93);
    }
    for (std::size_t piece : {1, 2, 3, 7, 15, 16, 17, 33, 4096}) {
      SCOPED_TRACE(testing::Message() << "crc32 " << crc32 << ", reads of " << piece);
      Reader r(wire);
      r.s.max_read = piece;
      SubpacketEnd got = r.subpacket(crc32);
      EXPECT_FALSE(got.bad);
      EXPECT_EQ(got.end, ZCRCG);
      EXPECT_EQ(r.ctx.buffer, data);
    }
  }
}

TEST(ZmodemSubpacket, LimitsAndDamage) {
  {
    Bytes wire;
    build_subpacket(wire, Bytes(16384, 'a'), ZCRCW, true, false);
    Reader r(wire);
    EXPECT_FALSE(r.subpacket(true).bad);
  }
  {
    Bytes wire;
    build_subpacket(wire, Bytes(16385, 'a'), ZCRCW, true, false);
    Reader r(wire);
    EXPECT_TRUE(r.subpacket(true).bad);
  }
  {
    // CRC bytes holding an end letter (ZDLE h) are not data.
    const Bytes wire{'a', 'b', 'c', ZDLE, ZCRCE, ZDLE, ZCRCG, 0x00};
    Reader r(wire);
    EXPECT_TRUE(r.subpacket(false).bad);
  }
  {
    Bytes wire;
    build_subpacket(wire, str("hello"), ZCRCG, false, false);
    wire[1] ^= 0x01;
    Reader r(wire);
    EXPECT_TRUE(r.subpacket(false).bad);
  }
}

}  // namespace
}  // namespace xfer::test
