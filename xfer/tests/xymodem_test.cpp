// XMODEM and YMODEM: blocks, the sender against a scripted receiver, and the
// receiver against a scripted sender, on simulated time.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "xfer/xymodem.hpp"

namespace xfer::test {
namespace {

Bytes padded(const Bytes& data, std::size_t size) {
  Bytes b = data;
  b.resize(size, SUB);
  return b;
}

// A receiver that answers every block: records the blocks it was sent.
struct ScriptedReceiver {
  std::vector<Bytes> blocks;
  std::uint8_t start = CRC_START;
  std::function<Bytes(const Bytes&)> answer = [](const Bytes& w) {
    if (w[0] == SOH && w[1] == 0) return Bytes{ACK, CRC_START};
    return Bytes{ACK};
  };
  void attach(SimStream& s) {
    s.deliver(Bytes{start});
    s.on_write = [this](SimStream& st, const Bytes& w) {
      blocks.push_back(w);
      st.deliver(answer(w), 10ms);
    };
  }
};

struct Sent {
  std::optional<std::vector<SentFile>> files;
  std::optional<XferError> error;
};

Sent send(SimStream& s, std::vector<fs::path> files, XferProtocol proto, XferOptions o = {}) {
  Sent out;
  out.error = error_of([&] { out.files = run(xfer_send(files, {}, s, o, proto)); });
  return out;
}

TEST(XmodemBlock, Layout) {
  Bytes data(128, 'x');
  Bytes b = make_block(7, data, true);
  ASSERT_EQ(b.size(), 133u);
  EXPECT_EQ(b[0], SOH);
  EXPECT_EQ(b[1], 7);
  EXPECT_EQ(b[2], 248);
  std::uint16_t crc = crc16_xmodem(data);
  EXPECT_EQ(b[131], crc >> 8);
  EXPECT_EQ(b[132], crc & 0xFF);
  Bytes c = make_block(255, Bytes(1024, 1), false);
  ASSERT_EQ(c.size(), 1028u);
  EXPECT_EQ(c[0], STX);
  EXPECT_EQ(c[2], 0);
  EXPECT_EQ(c[1027], 0);  // 1024 ones sum to 0 modulo 256
  EXPECT_EQ(crc16_xmodem(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
}

TEST(YmodemHeader, NameSizeTimeAndMode) {
  std::string name(100, 'n');
  Bytes h = ymodem_header_data(name, 12345, 01234567);
  ASSERT_EQ(h.size(), 128u);
  std::string want = name + '\0' + "12345 1234567 100644";
  EXPECT_EQ(std::string(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  EXPECT_TRUE(std::all_of(h.begin() + static_cast<std::ptrdiff_t>(want.size()), h.end(), [](auto b) { return b == 0; }));
  Bytes longer = ymodem_header_data(std::string(1000, 'z'), 1, 0);
  ASSERT_EQ(longer.size(), 1024u);
  EXPECT_EQ(longer[899], 'z');
  EXPECT_EQ(longer[900], 0);
}

TEST(ParseFileInfo, NameAndSizeFields) {
  auto info = [](std::string s) {
    return parse_file_info(Bytes(s.begin(), s.end()));
  };
  using U = std::optional<std::uint64_t>;
  struct Case {
    std::string in;
    std::string name;
    U size;
  };
  const std::vector<Case> cases = {
      {std::string("a.txt\0001234 14473250 100644\0", 29), "a.txt", 1234},
      {std::string("b\0+77\0", 6), "b", 77},
      {std::string("c\0 \t 9\0", 7), "c", 9},
      {std::string("d\0", 2), "d", U{}},
      {std::string("e\0" "12a4 5", 8), "e", U{}},
      {std::string("f\0+", 3), "f", U{}},
      {std::string("g\0-5", 4), "g", U{}},
      {std::string("h\0" "18446744073709551615", 22), "h", 18446744073709551615ull},
      {std::string("i\0" "18446744073709551616", 22), "i", U{}},
      {"nonul", "nonul", U{}},
      {std::string("bad\xFF\0" "3", 6), "bad\xEF\xBF\xBD", 3},
  };
  for (const auto& c : cases) {
    FileInfo fi = info(c.in);
    EXPECT_EQ(fi.name, c.name);
    EXPECT_EQ(fi.size, c.size) << c.name;
  }
}

TEST(XmodemSender, BlockSizesFollowWhatIsLeft) {
  struct Case {
    std::size_t size;
    XferProtocol proto;
    std::uint8_t start;
    std::vector<std::size_t> block_lengths;  // whole blocks on the wire
  };
  const std::vector<Case> cases = {
      {897, XferProtocol::Xmodem1k, CRC_START, {1029}},
      {896, XferProtocol::Xmodem1k, CRC_START, std::vector<std::size_t>(7, 133)},
      {1100, XferProtocol::Xmodem1k, CRC_START, {1029, 133}},
      {1100, XferProtocol::Xmodem, CRC_START, std::vector<std::size_t>(9, 133)},
      {1100, XferProtocol::Xmodem1k, NAK, std::vector<std::size_t>(9, 132)},
  };
  for (const auto& c : cases) {
    TempDir d;
    Bytes data = random_bytes(c.size, 5);
    write_file(d / "f", data);
    SimStream s;
    ScriptedReceiver r;
    r.start = c.start;
    r.attach(s);
    Sent out = send(s, {d / "f"}, c.proto);
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_EQ((*out.files)[0].bytes, c.size);
    ASSERT_EQ(r.blocks.size(), c.block_lengths.size() + 1);
    Bytes joined;
    for (std::size_t i = 0; i < c.block_lengths.size(); ++i) {
      EXPECT_EQ(r.blocks[i].size(), c.block_lengths[i]) << c.size << " block " << i;
      std::size_t n = r.blocks[i].size() - 3 - (c.start == NAK ? 1 : 2);
      joined.insert(joined.end(), r.blocks[i].begin() + 3, r.blocks[i].begin() + 3 + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(r.blocks.back(), Bytes{EOT});
    EXPECT_EQ(joined, padded(data, joined.size()));
  }
}

TEST(XmodemSender, BlockNumbersWrapAt256) {
  TempDir d;
  write_file(d / "f", random_bytes(257 * 128, 1));
  SimStream s;
  ScriptedReceiver r;
  r.attach(s);
  ASSERT_FALSE(send(s, {d / "f"}, XferProtocol::Xmodem).error);
  EXPECT_EQ(r.blocks[254][1], 255);
  EXPECT_EQ(r.blocks[255][1], 0);
  EXPECT_EQ(r.blocks[256][1], 1);
}

TEST(XmodemSender, EveryBlockRefusedIsWrittenElevenTimes) {
  TempDir d;
  write_file(d / "f", Bytes(10, 'a'));
  SimStream s;
  ScriptedReceiver r;
  r.answer = [](const Bytes&) { return Bytes{NAK}; };
  r.attach(s);
  Sent out = send(s, {d / "f"}, XferProtocol::Xmodem);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "too many errors");
  // Eleven copies of block 1, then the cancel sequence.
  ASSERT_EQ(r.blocks.size(), 12u);
  EXPECT_EQ(r.blocks[10], r.blocks[0]);
  EXPECT_EQ(r.blocks[11].size(), 16u);
}

TEST(XmodemSender, SilenceIsRetriedAndALoneCanIgnored) {
  TempDir d;
  write_file(d / "f", Bytes(10, 'a'));
  SimStream s;
  int n = 0;
  ScriptedReceiver r;
  // First answer: nothing (10 s time-out); second: CAN then ACK.
  r.answer = [&](const Bytes& w) { return ++n == 1 ? Bytes{} : w[0] == EOT ? Bytes{ACK} : Bytes{CAN, ACK}; };
  r.attach(s);
  Sent out = send(s, {d / "f"}, XferProtocol::Xmodem);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(r.blocks.size(), 3u);  // block twice, EOT
  EXPECT_EQ(s.writes[1].at - s.writes[0].at, 10s);
}

TEST(XmodemSender, TwoCansCancel) {
  TempDir d;
  write_file(d / "f", Bytes(10, 'a'));
  SimStream s;
  ScriptedReceiver r;
  r.answer = [](const Bytes&) { return Bytes{CAN, CAN}; };
  r.attach(s);
  Sent out = send(s, {d / "f"}, XferProtocol::Xmodem);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::Cancelled);
  EXPECT_EQ(r.blocks.size(), 1u);  // no cancel sequence after the other side's cancel
}

TEST(YmodemSender, EmptyFileHeaderThenEotAndHangUpAfterTheEnd) {
  TempDir d;
  write_file(d / "empty.txt", Bytes{});
  SimStream s;
  ScriptedReceiver r;
  r.answer = [&](const Bytes& w) {
    if (w[0] == SOH && w[3] == 0) s.close_after_inbox();  // hangs up after the end block
    if (w[0] == SOH || w[0] == EOT) return Bytes{ACK, CRC_START};
    return Bytes{ACK};
  };
  r.attach(s);
  Sent out = send(s, {d / "empty.txt"}, XferProtocol::Ymodem);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ((*out.files)[0].bytes, 0u);
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(std::string(r.blocks[0].begin() + 3, r.blocks[0].begin() + 15), std::string("empty.txt\0" "0 ", 12));
  EXPECT_EQ(r.blocks[1], Bytes{EOT});
  EXPECT_EQ(r.blocks[2], make_block(0, Bytes(128, 0), true));
}

TEST(YmodemSender, QuietAfterHeaderKeepsTheStartMode) {
  TempDir d;
  write_file(d / "f", Bytes(200, 'q'));
  SimStream s;
  ScriptedReceiver r;
  r.answer = [](const Bytes& w) {
    if (w[0] == SOH && w[1] == 0 && w[3] == 'f') return Bytes{ACK};  // header: ACK, no 'C'
    if (w[0] == EOT) return Bytes{ACK, CRC_START};
    return Bytes{ACK};
  };
  r.attach(s);
  Sent out = send(s, {d / "f"}, XferProtocol::Ymodem);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(r.blocks[1].size(), 133u);  // CRC mode, data follows after the quiet time-out
  EXPECT_GE(s.writes[1].at - s.writes[0].at, 10s);
}

// ---- Receiver ----

struct Received {
  std::optional<std::vector<ReceivedFile>> files;
  std::optional<XferError> error;
};

Received receive(SimStream& s, const fs::path& folder, XferProtocol proto,
                 std::uint64_t limit = 1 << 30, XferOptions o = {}) {
  Received out;
  out.error = error_of([&] { out.files = run(xfer_receive(folder, {}, limit, s, o, proto)); });
  return out;
}

Bytes blocks(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(XmodemReceiver, SilentSenderGetsCThenNakAndTimesOut) {
  for (auto proto : {XferProtocol::Xmodem, XferProtocol::Ymodem}) {
    TempDir d;
    SimStream s;
    Received out = receive(s, d.path(), proto);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), XferErrorKind::TimedOut);
    EXPECT_GE(s.elapsed(), 60s);
    EXPECT_LT(s.elapsed(), 64s);
    std::string starts;
    for (const auto& w : s.writes)
      if (w.bytes.size() == 1) starts += w.bytes[0] == CRC_START ? 'C' : w.bytes[0] == NAK ? 'N' : '?';
    EXPECT_EQ(s.writes[1].at, 3s);
    if (proto == XferProtocol::Xmodem) {
      EXPECT_EQ(starts.substr(0, 5), "CCCNN");
      EXPECT_EQ(starts.find('C', 3), std::string::npos);  // never 'C' again
    } else {
      EXPECT_EQ(starts.find('N'), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(d.path()));  // the XMODEM file is removed again
  }
}

TEST(XmodemReceiver, StoresThreeBlocksWithoutTheirPadding) {
  TempDir d;
  Bytes data = random_bytes(300, 9);
  data[10] = SUB;  // padding-like bytes inside the file stay
  SimStream s;
  s.deliver(blocks({make_block(1, Bytes(data.begin(), data.begin() + 128), true),
                    make_block(2, Bytes(data.begin() + 128, data.begin() + 256), true),
                    make_block(2, Bytes(data.begin() + 128, data.begin() + 256), true),  // repeat
                    make_block(3, padded(Bytes(data.begin() + 256, data.end()), 128), true),
                    Bytes{EOT}}),
            100ms);
  s.deliver(Bytes{EOT}, 200ms);
  XferOptions o;
  o.xmodem_name = "up.bin";
  Received out = receive(s, d.path(), XferProtocol::Xmodem, 1 << 30, o);
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 1u);
  EXPECT_EQ((*out.files)[0].size, 300u);
  EXPECT_EQ(read_file(d / "up.bin"), data);
  // 'C', ACK x4 (one for the repeat), NAK for the first EOT, ACK.
  Bytes answers;
  for (const auto& w : s.writes) answers.insert(answers.end(), w.bytes.begin(), w.bytes.end());
  EXPECT_EQ(answers, (Bytes{CRC_START, ACK, ACK, ACK, ACK, NAK, ACK}));
}

TEST(YmodemReceiver, CutsToTheAnnouncedSizeAndEndsAtTheEmptyHeader) {
  TempDir d;
  Bytes data = random_bytes(1024, 2);
  Bytes noname = random_bytes(100, 4);
  auto header = [](std::string fields) {
    Bytes h(fields.begin(), fields.end());
    h.resize(128, 0);
    return make_block(0, h, true);
  };
  SimStream s;
  s.deliver(blocks({header(std::string("a.bin\0" "1000 0 100644", 18)),
                    header(std::string("a.bin\0" "1000 0 100644", 18)),  // header repeated
                    make_block(1, data, true), Bytes{EOT}, Bytes{EOT},
                    header(std::string("b.bin\0" "1x", 8)),
                    make_block(1, padded(noname, 128), true), Bytes{EOT}, Bytes{EOT},
                    make_block(0, Bytes(128, 0), true)}));
  Received out = receive(s, d.path(), XferProtocol::Ymodem);
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 2u);
  EXPECT_EQ(read_file(d / "a.bin"), Bytes(data.begin(), data.begin() + 1000));
  EXPECT_EQ(read_file(d / "b.bin"), noname);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 2);
}

TEST(YmodemReceiver, RefusesWhatBreaksTheProtocolOrTheLimit) {
  struct Case {
    Bytes input;
    std::uint64_t limit;
    std::string error;
  };
  Bytes hdr(128, 0);
  std::string f = std::string("x.bin\0" "5000", 10);
  std::copy(f.begin(), f.end(), hdr.begin());
  const std::vector<Case> cases = {
      {make_block(1, Bytes(128, 'a'), true), 1 << 30,
       "protocol error: expected a Ymodem header (sender using Xmodem?)"},
      {blocks({make_block(0, hdr, true), make_block(1, Bytes(128, 'a'), true), make_block(3, Bytes(128, 'a'), true)}),
       1 << 30, "protocol error: block numbers out of sequence"},
      {make_block(0, hdr, true), 4999, "upload size limit exceeded"},
  };
  for (const auto& c : cases) {
    TempDir d;
    SimStream s;
    s.deliver(c.input);
    Received out = receive(s, d.path(), XferProtocol::Ymodem, c.limit);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(std::string(out.error->what()), c.error);
    EXPECT_TRUE(fs::is_empty(d.path()));
    Bytes cancel(8, CAN);
    cancel.insert(cancel.end(), 8, 0x08);
    EXPECT_EQ(s.writes.back().bytes, cancel);
  }
}

TEST(XmodemReceiver, SizeLimitHoldsMidFile) {
  TempDir d;
  SimStream s;
  Bytes in;
  for (int i = 1; i <= 10; ++i) {
    Bytes b = make_block(static_cast<std::uint8_t>(i), Bytes(128, 'k'), true);
    in.insert(in.end(), b.begin(), b.end());
  }
  s.deliver(in);
  Received out = receive(s, d.path(), XferProtocol::Xmodem, 1000);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::TooBig);
  EXPECT_TRUE(fs::is_empty(d.path()));
}

TEST(XmodemReceiver, BlockNumberZeroFollows255) {
  TempDir d;
  SimStream s;
  Bytes in;
  for (int i = 1; i <= 257; ++i) {
    Bytes b = make_block(static_cast<std::uint8_t>(i), Bytes(128, static_cast<std::uint8_t>(i)), true);
    in.insert(in.end(), b.begin(), b.end());
  }
  in.push_back(EOT);
  in.push_back(EOT);
  s.deliver(in);
  Received out = receive(s, d.path(), XferProtocol::Xmodem);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ((*out.files)[0].size, 257u * 128);
}

TEST(XmodemReceiver, ABadBlockIsPurgedAndRefused) {
  TempDir d;
  SimStream s;
  Bytes bad = make_block(1, Bytes(128, 'a'), true);
  bad[50] ^= 0xFF;
  s.deliver(bad, 100ms);
  s.deliver(Bytes(30, 'j'), 500ms);  // line noise: the purge waits for quiet
  // CAN then SOH within a second: the block is read normally.
  s.deliver(blocks({Bytes{CAN}, make_block(1, Bytes(128, 'a'), true), Bytes{EOT}}), 3s);
  s.deliver(Bytes{EOT}, 3500ms);
  Received out = receive(s, d.path(), XferProtocol::Xmodem);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(read_file(d / "upload.bin"), Bytes(128, 'a'));
  // The NAK comes after one quiet second following the noise.
  ASSERT_GE(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1].bytes, Bytes{NAK});
  EXPECT_EQ(s.writes[1].at, 1500ms);
}

TEST(XmodemReceiver, ChecksumModeOnRequest) {
  TempDir d;
  SimStream s;
  s.deliver(blocks({make_block(1, Bytes(128, 'c'), false), Bytes{EOT, EOT}}));
  XferOptions o;
  o.xmodem_checksum = true;
  Received out = receive(s, d.path(), XferProtocol::Xmodem, 1 << 30, o);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(s.writes[0].bytes, Bytes{NAK});
}

}  // namespace
}  // namespace xfer::test
