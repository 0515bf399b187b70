// The ZMODEM receiver against a scripted sender on simulated time.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "zm_helpers.hpp"

namespace xfer::test {
namespace {

// A finished run fills files; an XferError leaves files empty, since the assignment is never
// reached.
struct Received {
  std::optional<std::vector<ReceivedFile>> files;
  std::optional<XferError> error;
};

// Runs one whole receive call to its end. Input is normally queued on the stream beforehand, so
// the sender's side is a fixed script that does not wait for our answers.
Received receive(SimStream& s, const fs::path& folder, std::uint64_t limit = 1 << 30,
                 XferOptions o = {}) {
  Received out;
  out.error = error_of([&] { out.files = run(xfer_receive(folder, {}, limit, s, o, XferProtocol::Zmodem)); });
  return out;
}

Bytes frames(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<ZEvent> our_headers(const SimStream& s) { return headers_only(parse_events(s.all_written())); }

std::vector<std::pair<std::uint8_t, std::uint32_t>> types_values(const SimStream& s) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  for (const auto& h : our_headers(s)) out.emplace_back(h.type, h.value);
  return out;
}

Bytes cancel_sequence() {
  // Eight CANs, then eight backspaces. (Made whole: g++ 12 misreports an
  // insert at the end of this short vector as reading out of bounds.)
  Bytes c(16, 0x08);
  std::fill_n(c.begin(), 8, CAN);
  return c;
}

// The flags fill the top byte and the rest is zero, so the two low bytes, which hold the buffer
// size, announce 0.
const std::uint32_t kZrinit = flags_value(CANFDX | CANOVIO | CANFC32);

TEST(ZmodemReceiver, SilentSenderGetsZrinitEveryTimeoutThenTimesOut) {
  TempDir d;
  SimStream s;
  Received out = receive(s, d.path());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::TimedOut);
  // Writes fall at 0, 10, 20, 30, 40 and 50 seconds; one more silent wait ends the call.
  ASSERT_EQ(s.writes.size(), 7u);  // six ZRINITs, then the cancel sequence
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.writes[i].at, std::chrono::seconds(10 * i));
    EXPECT_EQ(s.writes[i].bytes, hex(ZRINIT, kZrinit));
  }
  EXPECT_EQ(s.writes[6].bytes, cancel_sequence());
}

TEST(ZmodemReceiver, WholeBatchWithTheAnswersOfEachStep) {
  TempDir d;
  Bytes a = random_bytes(3000, 1), b = all_byte_values(3);
  SimStream s;
  // The literal is split after \0 because "\03000" would be read as the octal escape \030. The
  // length is given because a plain C string would stop at the NUL: 6 characters for the name part
  // and 20 for the rest make 26.
  s.deliver(frames({hex(ZRQINIT), file_frame(std::string("a.bin\0" "3000 14473250 100644", 26)),
                    data_frame(0, {{Bytes(a.begin(), a.begin() + 1024), ZCRCG},
                                   {Bytes(a.begin() + 1024, a.begin() + 2048), ZCRCQ},
                                   {Bytes(a.begin() + 2048, a.end()), ZCRCE}}),
                    build_binary_header(ZEOF, 3000, true, false),
                    file_frame("b.bin", false),
                    data_frame(0, {{b, ZCRCW}}, false), build_binary_header(ZEOF, static_cast<std::uint32_t>(b.size()), false, false),
                    hex(ZFIN), Bytes{'O', 'O'}}));
  Received out = receive(s, d.path());
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 2u);
  EXPECT_EQ(read_file(d / "a.bin"), a);
  EXPECT_EQ(read_file(d / "b.bin"), b);
  using P = std::pair<std::uint8_t, std::uint32_t>;
  // The first ZRINIT is sent unasked and the second answers ZRQINIT. Each file then gives a ZRPOS,
  // its ZACK and a ZRINIT in answer to ZEOF. The second file uses CRC-16 frames, so both kinds
  // must work within one batch.
  EXPECT_EQ(types_values(s), (std::vector<P>{{ZRINIT, kZrinit}, {ZRINIT, kZrinit}, {ZRPOS, 0}, {ZACK, 2048},
                                             {ZRINIT, kZrinit}, {ZRPOS, 0}, {ZACK, static_cast<std::uint32_t>(b.size())},
                                             {ZRINIT, kZrinit}, {ZFIN, 0}}));
}

TEST(ZmodemReceiver, SkipsAFileOverTheLimitAndGoesOn) {
  TempDir d;
  SimStream s;
  // The data of the refused file follows at once, as from a sender that streams without waiting
  // for the answer. The receiver has to drop it and still find the next ZFILE.
  s.deliver(frames({file_frame(std::string("big\0" "5000", 8)), data_frame(0, {{Bytes(100, 'x'), ZCRCE}}),
                    file_frame(std::string("small\0" "10", 8)), data_frame(0, {{Bytes(10, 's'), ZCRCE}}),
                    build_binary_header(ZEOF, 10, true, false), hex(ZFIN)}));
  s.close_after_inbox();  // the sender hangs up without "OO"
  Received out = receive(s, d.path(), 1000);
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 1u);
  EXPECT_EQ((*out.files)[0].requested_name, "small");
  EXPECT_FALSE(fs::exists(d / "big"));
  auto tv = types_values(s);
  // Entry 0 is the opening ZRINIT. One ZSKIP answers the ZFILE and the next answers the ZDATA that
  // came all the same.
  EXPECT_EQ(tv[1].first, ZSKIP);
  EXPECT_EQ(tv[2].first, ZSKIP);
  EXPECT_EQ(tv[3].first, ZRPOS);
}

// The size a ZFILE announces meets the limit without wrapping: each one at
// 0, the limit, one past it, 2^63, 2^64 - 1 and 2^64 (which does not read,
// so no size is known), against a limit of 1000 and against none at all.
TEST(ZmodemReceiver, AnnouncedSizesMeetTheLimitWithoutWrapping) {
  const struct {
    const char* size;
    std::uint64_t limit;
    bool taken;
  } cases[] = {
      {"0", 1000, true},
      {"1000", 1000, true},
      {"1001", 1000, false},
      {"9223372036854775808", 1000, false},
      {"18446744073709551615", 1000, false},
      {"18446744073709551616", 1000, true},
      {"18446744073709551615", UINT64_MAX, true},
      {"1001", UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " against " + std::to_string(c.limit));
    TempDir d;
    SimStream s;
    // Ten bytes are sent whatever size was announced, so the announcement alone decides between
    // the cases.
    s.deliver(frames({file_frame(std::string("f.bin") + '\0' + c.size), data_frame(0, {{Bytes(10, 'f'), ZCRCE}}),
                      build_binary_header(ZEOF, 10, true, false), hex(ZFIN)}));
    s.close_after_inbox();
    Received out = receive(s, d.path(), c.limit);
    ASSERT_FALSE(out.error) << out.error->what();
    // A refused file is no error: the call succeeds with an empty list.
    EXPECT_EQ(out.files->size(), c.taken ? 1u : 0u);
    EXPECT_EQ(fs::exists(d / "f.bin"), c.taken);
    EXPECT_EQ(types_values(s)[1].first, c.taken ? ZRPOS : ZSKIP);
  }
  // What arrives is counted against the limit too, up to its very end.
  for (const std::uint64_t limit : {std::uint64_t(19), std::uint64_t(20), UINT64_MAX}) {
    SCOPED_TRACE(limit);
    TempDir d;
    SimStream s;
    // No size is announced here, so only the count of arriving bytes can stop the transfer. Ten
    // and ten make 20: a limit of 19 fails, 20 just passes, and UINT64_MAX shows that the count
    // does not wrap near the top.
    s.deliver(frames({file_frame(std::string("g.bin\0", 6)),
                      data_frame(0, {{Bytes(10, 'g'), ZCRCG}, {Bytes(10, 'h'), ZCRCE}}),
                      build_binary_header(ZEOF, 20, true, false), hex(ZFIN)}));
    s.close_after_inbox();
    Received out = receive(s, d.path(), limit);
    EXPECT_EQ(bool(out.error), limit < 20);
    if (!out.error) {
      EXPECT_EQ(fs::file_size(d / "g.bin"), 20u);
    }
  }
}

TEST(ZmodemReceiver, RepeatedOfferGetsThePositionAndOneFile) {
  TempDir d;
  SimStream s;
  // The second offer comes after 500 bytes were stored and acknowledged, as if the sender had
  // missed an answer. The file must go on from there and not start afresh.
  s.deliver(frames({file_frame("r.txt"), data_frame(0, {{Bytes(500, 'r'), ZCRCW}}), file_frame("r.txt"),
                    data_frame(500, {{Bytes(20, 't'), ZCRCE}}), build_binary_header(ZEOF, 520, true, false), hex(ZFIN)}));
  Received out = receive(s, d.path());
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 1u);
  EXPECT_EQ(fs::file_size(d / "r.txt"), 520u);
  // One directory entry shows that the repeated offer made no second file under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);
  auto tv = types_values(s);
  // The answers before this one are ZRINIT, ZRPOS 0 and the ZACK for the ZCRCW at 500.
  EXPECT_EQ(tv[3], (std::pair<std::uint8_t, std::uint32_t>{ZRPOS, 500}));
}

TEST(ZmodemReceiver, DamageAndWrongPositionsAskForTheRightOffset) {
  TempDir d;
  Bytes a = random_bytes(4096, 3);
  auto part = [&](int i) { return Bytes(a.begin() + 1024 * i, a.begin() + 1024 * (i + 1)); };
  Bytes stream = data_frame(0, {{part(0), ZCRCG}, {part(1), ZCRCG}, {part(2), ZCRCG}, {part(3), ZCRCE}});
  // Damage the second subpacket's data.
  stream[build_binary_header(ZDATA, 0, true, false).size() + 1100] ^= 0x01;
  SimStream s;
  // The first data frame starts at 1024 while nothing is stored, so it is refused. The damaged
  // stream then leaves 1024 good bytes, and the third frame carries on from exactly there up to
  // 4096.
  s.deliver(frames({file_frame("d.bin"), data_frame(1024, {{part(1), ZCRCE}}), stream,
                    data_frame(1024, {{part(1), ZCRCG}, {part(2), ZCRCG}, {part(3), ZCRCE}}),
                    build_binary_header(ZEOF, 4000, true, false)}));
  // One millisecond after the time-out, so the receiver has asked again before the right ZEOF
  // comes.
  s.deliver(frames({build_binary_header(ZEOF, 4096, true, false), hex(ZFIN)}), 10s + 1ms);
  Received out = receive(s, d.path());
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(read_file(d / "d.bin"), a);
  using P = std::pair<std::uint8_t, std::uint32_t>;
  auto tv = types_values(s);
  // ZRPOS 0 (accept), ZRPOS 0 (ZDATA at 1024 with nothing stored), ZRPOS 1024
  // (bad subpacket); the ZEOF at 4000 is ignored, then a time-out asks again.
  ASSERT_GE(tv.size(), 5u);
  EXPECT_EQ(tv[1], (P{ZRPOS, 0}));
  EXPECT_EQ(tv[2], (P{ZRPOS, 0}));
  EXPECT_EQ(tv[3], (P{ZRPOS, 1024}));
  EXPECT_EQ(tv[4], (P{ZRPOS, 4096}));
  // Each answer so far was a write of its own, so write 4 is the same ZRPOS as tv[4].
  EXPECT_EQ(s.writes[4].at, 10s);
}

TEST(ZmodemReceiver, SizeLimitMidFileRemovesThePartialFile) {
  TempDir d;
  SimStream s;
  // The sender announces 100 bytes and sends 2000. The first 1000 fit under the limit of 1500; the
  // second 1000 go over it after part of the file has been received.
  s.deliver(frames({file_frame(std::string("liar.bin\0" "100", 13)),
                    data_frame(0, {{Bytes(1000, 'x'), ZCRCG}, {Bytes(1000, 'y'), ZCRCE}})}));
  Received out = receive(s, d.path(), 1500);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "upload size limit exceeded");
  // The file begun before the limit was hit must be gone, not left behind cut short.
  EXPECT_TRUE(fs::is_empty(d.path()));
  EXPECT_EQ(s.writes.back().bytes, cancel_sequence());
}

TEST(ZmodemReceiver, RefusedAndCancelledFrames) {
  struct Case {
    Bytes input;
    std::string error;
    // True where our side ends the session. When the other side has cancelled, no cancel sequence
    // goes back.
    bool cancel_sent;
  };
  Bytes cmd = build_binary_header(ZCOMMAND, 0, true, false);
  build_subpacket(cmd, Bytes{'r', 'm', ' ', '-', 'r', 'f', 0}, ZCRCW, true, false);
  const std::vector<Case> cases = {
      {cmd, "protocol error: ZCOMMAND refused", true},
      {hex(ZFERR), "protocol error: the sender reported a file error", true},
      {frames({file_frame("c.bin"), Bytes{'a', CAN, CAN, CAN, CAN, CAN}}), "cancelled by the other side", false},
      {hex(ZCAN), "cancelled by the other side", false},
      {hex(ZABORT), "cancelled by the other side", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    SimStream s;
    s.deliver(c.input);
    Received out = receive(s, d.path());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(std::string(out.error->what()), c.error);
    // Compares the last write only, and checks both directions: the sequence must be there when
    // expected and absent when not.
    EXPECT_EQ(s.writes.back().bytes == cancel_sequence(), c.cancel_sent) << c.error;
    EXPECT_TRUE(fs::is_empty(d.path()));
  }
}

TEST(ZmodemReceiver, AnswersFreeSpaceChallengeAndSinit) {
  TempDir d;
  Bytes sinit = build_binary_header(ZSINIT, 0, false, false);
  build_subpacket(sinit, Bytes{0}, ZCRCW, false, false);
  Bytes bad_sinit = sinit;
  // Flips one bit near the end of the subpacket, so its check fails. The whole ZSINIT is answered
  // with ZACK and this copy with ZNAK.
  bad_sinit[bad_sinit.size() - 3] ^= 1;
  SimStream s;
  s.deliver(frames({hex(ZFREECNT), hex(ZCHALLENGE, 0x01020304), sinit, bad_sinit, hex(ZFIN)}));
  // 16 << 20 is 16777216, the number the ZACK to ZFREECNT has to carry: the limit is what gets
  // reported as free space.
  Received out = receive(s, d.path(), 16 << 20);
  ASSERT_FALSE(out.error) << out.error->what();
  using P = std::pair<std::uint8_t, std::uint32_t>;
  EXPECT_EQ(types_values(s), (std::vector<P>{{ZRINIT, kZrinit}, {ZACK, 16777216}, {ZACK, 0x01020304},
                                             {ZACK, 0}, {ZNAK, 0}, {ZFIN, 0}}));
}

TEST(ZmodemReceiver, HostileNamesStayInsideTheFolder) {
  TempDir d;
  // A folder one level down, so that a name climbing out with "../" would land in d, where the
  // checks at the end can see it.
  fs::path folder = d / "in";
  std::vector<std::string> names = {"../x", "/etc/passwd", "a\x01\x1b]0;pwn\x07.txt", std::string(300, 'L') + ".zip",
                                    "..\\..\\boot.ini", "con"};
  Bytes in;
  for (const auto& n : names) {
    // Each name gets a complete one-byte file, so each must be stored, under a changed name where
    // needed, and none refused.
    Bytes f = frames({file_frame(n), data_frame(0, {{Bytes{'z'}, ZCRCE}}), build_binary_header(ZEOF, 1, true, false)});
    in.insert(in.end(), f.begin(), f.end());
  }
  Bytes fin = hex(ZFIN);
  in.insert(in.end(), fin.begin(), fin.end());
  SimStream s;
  s.deliver(in);
  Received out = receive(s, folder);
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), names.size());
  std::vector<std::string> stored;
  for (const auto& f : *out.files) {
    EXPECT_EQ(f.path.parent_path(), folder);
    stored.push_back(f.path.filename().string());
  }
  // Only the last path part is kept, for slashes and backslashes alike. The control bytes and the
  // semicolon become underscores, the 300 letters are cut to 60 with the extension kept, and the
  // device name gets a prefix.
  EXPECT_EQ(stored, (std::vector<std::string>{"x", "passwd", "a__]0_pwn_.txt", std::string(60, 'L') + ".zip",
                                              "boot.ini", "_con"}));
  EXPECT_FALSE(fs::exists(d / "x"));
  // The single entry is the folder "in" itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);
}

}  // namespace
}  // namespace xfer::test
