// The ZMODEM sender against a scripted receiver on simulated time.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "zm_helpers.hpp"

namespace xfer::test {
namespace {

// A receiver that answers the way a plain ZMODEM receiver would, with knobs
// for the cases under test.
struct ZReceiver {
  std::uint8_t flags = CANFDX | CANOVIO | CANFC32;
  // Goes into the low 16 bits of the ZRINIT value, below the flags. With 0 the sender is free to
  // stream if the flags allow it.
  std::uint16_t bufsize = 0;
  // Gives the reply to a file offer. It runs when the ZFILE's subpacket has arrived, not at its
  // header, so the event it gets holds the file information.
  std::function<Bytes(const ZEvent&)> offer = [](const ZEvent&) { return hex(ZRPOS, 0); };
  // Runs after the data is stored and after any ZACK; its second argument is the position just
  // past the subpacket.
  std::function<Bytes(const ZEvent&, std::uint64_t)> on_subpacket;  // extra reply
  bool ack = true;
  bool answer_fin = true;
  std::vector<ZEvent> events;
  Bytes received;  // data as stored at the positions it was sent for
  // Where the next data byte belongs. Each ZDATA header sets it, and each data subpacket moves it
  // on.
  std::uint64_t pos = 0;
  ZScript script;

  // Hooks this object into the stream by address, so it must not move or go away during the run.
  // The knobs are read when an event comes, not when attach is called.
  void attach(SimStream& s) {
    script.react = [this](SimStream& st, const ZEvent& e) {
      events.push_back(e);
      if (e.is_header) {
        if (e.type == ZRQINIT) st.deliver(hex(ZRINIT, flags_value(flags) | bufsize));
        if (e.type == ZDATA) pos = e.value;
        // A ZEOF is accepted whatever its position; tests that care look at the recorded headers.
        if (e.type == ZEOF) st.deliver(hex(ZRINIT, flags_value(flags) | bufsize));
        if (e.type == ZFIN && answer_fin) st.deliver(hex(ZFIN));
        return;
      }
      if (e.type == ZFILE) {
        st.deliver(offer(e));
        return;
      }
      if (e.type == ZDATA) {
        // The buffer only grows. Data sent again overwrites the old bytes in place, and a start
        // past the end leaves zeros before it, which is why tests with an offset compare from that
        // offset on.
        if (received.size() < pos + e.data.size()) received.resize(pos + e.data.size());
        std::copy(e.data.begin(), e.data.end(), received.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += e.data.size();
        // ZCRCG and ZCRCE ask for no answer. The ZACK carries the position after this subpacket.
        if (ack && (e.end == ZCRCQ || e.end == ZCRCW)) st.deliver(hex(ZACK, static_cast<std::uint32_t>(pos)));
        if (on_subpacket) st.deliver(on_subpacket(e, pos));
      }
    };
    script.attach(s);
  }
  std::vector<ZEvent> headers() const { return headers_only(events); }
  // Leaves out the ZFILE subpackets, which hold file information and not contents.
  std::vector<ZEvent> subpackets() const {
    std::vector<ZEvent> out;
    for (const auto& e : events)
      if (!e.is_header && e.type == ZDATA) out.push_back(e);
    return out;
  }
};

struct Sent {
  std::optional<std::vector<SentFile>> files;
  std::optional<XferError> error;
};

Sent send(SimStream& s, std::vector<fs::path> files, XferOptions o = {}) {
  Sent out;
  out.error = error_of([&] { out.files = run(xfer_send(files, {}, s, o, XferProtocol::Zmodem)); });
  return out;
}

TEST(ZmodemSender, OpensWithRzAndZrqinitThenRetriesEveryTimeout) {
  SimStream s;
  Sent out = send(s, {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::TimedOut);
  // The text goes out once, ahead of the first ZRQINIT and in the same write; the repeats carry
  // the header alone.
  Bytes first = {'r', 'z', '\r'};
  Bytes rq = hex(ZRQINIT);
  first.insert(first.end(), rq.begin(), rq.end());
  EXPECT_EQ(s.writes[0].bytes, first);
  EXPECT_EQ(s.writes[1].bytes, rq);
  EXPECT_EQ(s.writes[1].at, 10s);
  // Six waits of ten seconds each.
  EXPECT_EQ(s.elapsed(), 60s);
  EXPECT_EQ(s.writes.back().bytes.size(), 16u);  // the cancel sequence
}

TEST(ZmodemSender, RefusesASenderAndAnswersAChallenge) {
  {
    SimStream s;
    s.deliver(hex(ZRQINIT));
    Sent out = send(s, {});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(std::string(out.error->what()), "protocol error: the other side is sending, not receiving");
  }
  {
    SimStream s;
    s.deliver(hex(ZCHALLENGE, 0xCAFEBABE));
    // Spaced out in time so that each is read at its own step. With no files to send, the ZRINIT
    // leads straight to our ZFIN, and the ZFIN at two seconds answers that.
    s.deliver(hex(ZRINIT, flags_value(0x23)), 1s);
    s.deliver(hex(ZFIN), 2s);
    Sent out = send(s, {});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_EQ(s.writes[1].bytes, hex(ZACK, 0xCAFEBABE));
    EXPECT_EQ(s.writes[1].bytes.back(), 0x8A);  // no XON after a ZACK
    // The parser passes over the "OO" that follows, since it holds no ZPAD, so ZFIN is still the
    // last header.
    EXPECT_EQ(headers_only(parse_events(s.all_written())).back().type, ZFIN);
    Bytes all = s.all_written();
    EXPECT_EQ(Bytes(all.end() - 2, all.end()), (Bytes{'O', 'O'}));
  }
}

// The receiver's ZRPOS, at the start or in the middle, never moves the
// sender past the file's end or what it has sent: at 0, the size, one past
// it, 2^31 and 2^32 - 1.
TEST(ZmodemSender, ZrposAtAnyValueStaysWithinTheFile) {
  TempDir d;
  const Bytes data = random_bytes(5000, 3);
  write_file(d / "f.bin", data);
  for (const std::uint32_t at : {0u, 5000u, 5001u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(at);
    {
      SimStream s;
      ZReceiver r;
      r.offer = [at](const ZEvent&) { return hex(ZRPOS, at); };
      r.attach(s);
      Sent out = send(s, {d / "f.bin"});
      ASSERT_FALSE(out.error) << out.error->what();
      // An offset past the end counts as the end: 5001 becomes 5000, and the sender reports 0
      // bytes sent.
      const std::uint64_t first = std::min<std::uint64_t>(at, data.size());
      ASSERT_EQ(out.files->size(), 1u);
      EXPECT_EQ((*out.files)[0].bytes, data.size() - first);
      const auto hs = r.headers();
      auto zdata = std::find_if(hs.begin(), hs.end(), [](const ZEvent& h) { return h.type == ZDATA; });
      ASSERT_NE(zdata, hs.end());
      EXPECT_EQ(zdata->value, first);
      // Bytes before the start were never sent and are zeros in the receiver's buffer, so they are
      // left out.
      EXPECT_TRUE(std::equal(r.received.begin() + static_cast<std::ptrdiff_t>(first), r.received.end(),
                             data.begin() + static_cast<std::ptrdiff_t>(first), data.end()));
    }
    {
      // Asked once, after the first subpacket: the file still arrives whole.
      SimStream s;
      ZReceiver r;
      bool asked = false;
      // Asks on the first call only; asking each time would restart the sender until it gave up.
      r.on_subpacket = [&](const ZEvent&, std::uint64_t) {
        if (asked) return Bytes{};
        asked = true;
        return hex(ZRPOS, at);
      };
      r.attach(s);
      Sent out = send(s, {d / "f.bin"});
      ASSERT_FALSE(out.error) << out.error->what();
      // An offset beyond what has been sent must not make the sender jump ahead, or the skipped
      // part would be missing here.
      EXPECT_EQ(r.received, data);
      for (const auto& h : r.headers()) {
        if (h.type == ZDATA || h.type == ZEOF) {
          EXPECT_LE(h.value, data.size());
        }
      }
    }
  }
}

TEST(ZmodemSender, FullStreamingAsksForNothingUntilTheEnd) {
  TempDir d;
  Bytes data = random_bytes(200000, 1);
  write_file(d / "f.bin", data);
  SimStream s;
  ZReceiver r;
  // Without ZACKs, a sender that waited for one would stall, so finishing proves that it streams
  // freely.
  r.ack = false;
  r.attach(s);
  Sent out = send(s, {d / "f.bin"});
  ASSERT_FALSE(out.error) << out.error->what();
  auto subs = r.subpackets();
  ASSERT_GE(subs.size(), 2u);
  // The last subpacket is left out of the loop, as it alone closes the frame.
  for (std::size_t i = 0; i + 1 < subs.size(); ++i) EXPECT_EQ(subs[i].end, ZCRCG) << i;
  EXPECT_EQ(subs.back().end, ZCRCE);
  std::size_t zdata = 0;
  for (const auto& h : r.headers()) zdata += h.type == ZDATA;
  EXPECT_EQ(zdata, 1u);
  EXPECT_EQ(r.received, data);
}

TEST(ZmodemSender, OwnWindowUsesCrc32AndZcrcqAndStopsAt64KUnacked) {
  TempDir d;
  Bytes data = random_bytes(200000, 1);
  write_file(d / "f.bin", data);
  SimStream s;
  ZReceiver r;
  r.ack = false;
  r.attach(s);
  XferOptions o;
  // Lets the run end soon after the stall, since no ZACK will ever come.
  o.max_errors = 1;
  o.zmodem_window = 65536;
  Sent out = send(s, {d / "f.bin"}, o);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::TooManyErrors);
  auto hs = r.headers();
  ASSERT_GE(hs.size(), 4u);
  // Header 0 is the ZRQINIT, so the file offer is at 1 and the first data frame at 2.
  EXPECT_EQ(hs[1].type, ZFILE);
  EXPECT_EQ(hs[1].kind, HeaderKind::Crc32);
  EXPECT_EQ(hs[2].type, ZDATA);
  EXPECT_EQ(hs[2].kind, HeaderKind::Crc32);
  auto subs = r.subpackets();
  ASSERT_GE(subs.size(), 64u);
  // 64 subpackets of 1024 bytes fill the window of 65536. An acknowledgement is asked for at every
  // eighth, so at indexes 7, 15 and so on, once per 8 KiB.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(subs[i].end, (i + 1) % 8 == 0 ? ZCRCQ : ZCRCG) << i;
    EXPECT_TRUE(subs[i].crc_ok);
  }
  // 64 KiB out without an acknowledgement: the sender waits, then starts
  // again from the acknowledged offset after the time-out.
  EXPECT_EQ(hs[3].type, ZDATA);
  // Nothing was acknowledged, so the restart goes back to 0.
  EXPECT_EQ(hs[3].value, 0u);
  EXPECT_EQ(subs[64].data.size(), 0u);  // the open frame is closed first
  EXPECT_EQ(subs[64].end, ZCRCE);
}

TEST(ZmodemSender, WindowRulesFromTheReceiversBuffer) {
  struct Case {
    std::uint8_t flags;
    std::uint16_t bufsize;
    std::vector<std::uint8_t> ends;  // first subpackets' ends
    std::size_t zdata_headers;       // for a 5000-byte file
  };
  // 5000 bytes make four subpackets of 1024 and one of 904. Without the flags each one waits for
  // its ZACK, and as ZCRCW also ends the frame, each needs a new ZDATA: five headers. A buffer of
  // 2048 holds two subpackets, so the ZCRCW comes at every second one and the file takes three
  // frames.
  const std::vector<Case> cases = {
      {0, 0, {ZCRCW, ZCRCW, ZCRCW, ZCRCW, ZCRCE}, 5},
      {CANFDX | CANOVIO, 2048, {ZCRCG, ZCRCW, ZCRCG, ZCRCW, ZCRCE}, 3},
  };
  for (const auto& c : cases) {
    TempDir d;
    Bytes data = random_bytes(5000, 2);
    write_file(d / "f", data);
    SimStream s;
    ZReceiver r;
    r.flags = c.flags;
    r.bufsize = c.bufsize;
    r.attach(s);
    Sent out = send(s, {d / "f"});
    ASSERT_FALSE(out.error) << out.error->what();
    std::vector<std::uint8_t> ends;
    for (const auto& sp : r.subpackets()) ends.push_back(sp.end);
    EXPECT_EQ(ends, c.ends);
    std::size_t zdata = 0;
    for (const auto& h : r.headers()) zdata += h.type == ZDATA;
    EXPECT_EQ(zdata, c.zdata_headers);
    EXPECT_EQ(r.received, data);
    // Neither case offers CANFC32, so the file offer has to fall back to CRC-16.
    EXPECT_EQ(r.headers()[1].kind, HeaderKind::Crc16);
  }
}

TEST(ZmodemSender, EscapesEveryControlByteWhenAsked) {
  TempDir d;
  write_file(d / "f", all_byte_values(8));
  SimStream s;
  ZReceiver r;
  r.flags = CANFDX | CANOVIO | ESCCTL;
  r.attach(s);
  Sent out = send(s, {d / "f"});
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(r.received, all_byte_values(8));
  for (const auto& w : s.writes) {
    // Hex headers begin with two ZPADs and end in raw line-end bytes, so they are left out; binary
    // headers have one ZPAD and are checked.
    if (w.bytes.size() < 2 || w.bytes[0] != ZPAD || w.bytes[1] != ZPAD) {
      for (std::size_t i = 0; i < w.bytes.size(); ++i) {
        std::uint8_t b = w.bytes[i];
        bool last_xon = b == XON && i + 1 == w.bytes.size();
        // The mask finds 0x00 to 0x1F and 0x80 to 0x9F: 0x8D & 0x60 is 0, while 0x2A & 0x60 is
        // 0x20. ZDLE has to stay raw since it starts each escape, and the opening write is passed
        // over for its carriage return.
        if ((b & 0x60) == 0 && b != ZDLE && !last_xon && w.bytes[0] != 'r')
          ADD_FAILURE() << "raw control byte " << int(b);
      }
    }
  }
}

TEST(ZmodemSender, StartOffsetsFromTheFirstZrpos) {
  struct Case {
    std::size_t size;
    std::uint32_t zrpos;
    std::uint64_t sent_bytes;
  };
  // An empty file, an offset past the end of a short file, and a true resume, where 5000 less 1000
  // leaves 4000 to send.
  for (const Case& c : {Case{0, 0, 0}, Case{100, 5000, 0}, Case{5000, 1000, 4000}}) {
    TempDir d;
    Bytes data = random_bytes(c.size, 3);
    write_file(d / "f", data);
    SimStream s;
    ZReceiver r;
    r.offer = [&](const ZEvent&) { return hex(ZRPOS, c.zrpos); };
    r.attach(s);
    Sent out = send(s, {d / "f"});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_EQ((*out.files)[0].bytes, c.sent_bytes);
    auto hs = r.headers();
    std::uint64_t start = std::min<std::uint64_t>(c.zrpos, c.size);
    EXPECT_EQ(hs[2].type, ZDATA);
    EXPECT_EQ(hs[2].value, start);
    EXPECT_EQ(hs[3].type, ZEOF);
    EXPECT_EQ(hs[3].value, c.size);
    // With nothing left to send there is still a data frame, made of one empty subpacket that
    // closes it.
    if (start == c.size) {
      ASSERT_EQ(r.subpackets().size(), 1u);
      EXPECT_TRUE(r.subpackets()[0].data.empty());
      EXPECT_EQ(r.subpackets()[0].end, ZCRCE);
    }
    // The inner min keeps the iterator within the buffer should less have arrived than the start
    // offset.
    EXPECT_EQ(Bytes(r.received.begin() + static_cast<std::ptrdiff_t>(std::min(r.received.size(), static_cast<std::size_t>(start))), r.received.end()),
              Bytes(data.begin() + static_cast<std::ptrdiff_t>(start), data.end()));
  }
}

TEST(ZmodemSender, SkippedFilesAreNotSent) {
  TempDir d;
  write_file(d / "a", Bytes(10, 'a'));
  write_file(d / "b", Bytes(20, 'b'));
  SimStream s;
  ZReceiver r;
  int n = 0;
  // The first file is declined with ZSKIP and the second with ZFERR; both must count as skipped
  // without ending the batch.
  r.offer = [&](const ZEvent&) { return ++n == 1 ? hex(ZSKIP) : hex(ZFERR); };
  r.attach(s);
  Sent out = send(s, {d / "a", d / "b"});
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(out.files->size(), 2u);
  for (const auto& f : *out.files) {
    EXPECT_TRUE(f.skipped);
    EXPECT_EQ(f.bytes, 0u);
  }
  for (const auto& h : r.headers()) EXPECT_NE(h.type, ZDATA);
}

TEST(ZmodemSender, RepositionsWithoutProgressEndTheCall) {
  TempDir d;
  write_file(d / "f", random_bytes(100000, 4));
  SimStream s;
  ZReceiver r;
  r.ack = false;
  // Every subpacket is refused: ask again for offset 0.
  r.on_subpacket = [](const ZEvent&, std::uint64_t) { return hex(ZRPOS, 0); };
  r.attach(s);
  Sent out = send(s, {d / "f"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "too many errors");
  std::vector<std::size_t> first_sizes;
  std::size_t restarts = 0;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const auto& e = r.events[i];
    if (e.is_header && e.type == ZDATA) {
      ++restarts;
      // Notes the size of the subpacket right after each ZDATA, and passes over a frame that was
      // given up before sending one.
      if (i + 1 < r.events.size() && !r.events[i + 1].is_header) first_sizes.push_back(r.events[i + 1].data.size());
    }
  }
  EXPECT_EQ(restarts, 11u);  // the first frame and ten restarts; the eleventh ZRPOS ends it
  ASSERT_GE(first_sizes.size(), 4u);
  // The subpacket size halves at each restart, from 1024 to 512 to 256, and stays at 256 from
  // there.
  EXPECT_EQ(first_sizes[0], 1024u);
  EXPECT_EQ(first_sizes[1], 512u);
  EXPECT_EQ(first_sizes[2], 256u);
  EXPECT_EQ(first_sizes[3], 256u);
}

TEST(ZmodemSender, EachZrposDropsWhatIsHeldAndRestartsAtItsOffset) {
  // The second ZRPOS is rz's repeat of the first (sent while it skipped the
  // stale stream), a later offset, or the end of what the receiver kept from
  // the first frame, beyond what the new frame has sent again; each is
  // answered alike.
  for (std::uint32_t second : {4096u, 6144u, 8192u}) {
    TempDir d;
    Bytes data = random_bytes(20000, 9);
    write_file(d / "f", data);
    SimStream s;
    ZReceiver r;
    std::vector<std::size_t> asked_at;  // writes made when each ZRPOS went out
    // Asks twice at most. The first time is in the first frame once 8192 bytes are in; the second
    // is in the second frame once it reaches 7168, so 8192 lies beyond what that frame has sent
    // again.
    r.on_subpacket = [&](const ZEvent&, std::uint64_t pos) {
      std::size_t frames = 0;
      for (const auto& h : r.headers()) frames += h.type == ZDATA;
      std::optional<std::uint32_t> ask;
      if (asked_at.empty() && frames == 1 && pos >= 8192) ask = 4096;
      else if (asked_at.size() == 1 && frames == 2 && pos >= 4096 + 3072) ask = second;
      if (!ask) return Bytes{};
      // The write being answered is already counted, so this is also the index of the sender's
      // next write.
      asked_at.push_back(s.writes.size());
      return hex(ZRPOS, *ask);
    };
    r.attach(s);
    Sent out = send(s, {d / "f"});
    ASSERT_FALSE(out.error) << out.error->what();
    std::vector<std::uint32_t> starts;
    for (const auto& h : r.headers())
      if (h.type == ZDATA) starts.push_back(h.value);
    EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 4096, second}));
    // Only the first subpacket after each reposition asks for a ZACK.
    std::vector<std::uint8_t> asks;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
      const auto& e = r.events[i];
      // A subpacket is never the first event, so looking one back is within range. The value noted
      // is 1 when a ZDATA header stands right before it.
      if (!e.is_header && e.type == ZDATA && e.end == ZCRCQ)
        asks.push_back(r.events[i - 1].is_header && r.events[i - 1].type == ZDATA);
    }
    EXPECT_EQ(asks, (std::vector<std::uint8_t>{1, 1}));
    // Nothing more was written between each ZRPOS and the drop; then the
    // open frame ends and the new one starts at the asked offset.
    ASSERT_EQ(s.discarded_at, asked_at);
    for (std::size_t k = 0; k < asked_at.size(); ++k) {
      const std::size_t i = asked_at[k];
      ASSERT_LT(i + 1, s.writes.size());
      // The first write after the drop closes the frame in progress with an empty end; the one
      // after it holds the new ZDATA header and no other header.
      EXPECT_EQ(s.writes[i].bytes.at(0), ZDLE);
      EXPECT_EQ(s.writes[i].bytes.at(1), ZCRCE);
      auto next = headers_only(parse_events(s.writes[i + 1].bytes));
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].type, ZDATA);
      EXPECT_EQ(next[0].value, k == 0 ? 4096u : second);
    }
    // With 8192 as the second offset, the bytes from where the second frame stopped up to there
    // come from the first frame. The file is whole only because those were kept.
    EXPECT_EQ(r.received, data);
  }
}

TEST(ZmodemSender, ZrposForTheOffsetJustSentFromIsIgnored) {
  TempDir d;
  Bytes data = random_bytes(3000, 5);
  write_file(d / "f", data);
  SimStream s;
  ZReceiver r;
  // Both headers arrive together, so the second is still unread when the sender starts from 0.
  // Obeying it would show as a second ZDATA.
  r.offer = [](const ZEvent&) {
    Bytes b = hex(ZRPOS, 0);
    Bytes again = hex(ZRPOS, 0);
    b.insert(b.end(), again.begin(), again.end());
    return b;
  };
  r.attach(s);
  Sent out = send(s, {d / "f"});
  ASSERT_FALSE(out.error) << out.error->what();
  std::size_t zdata = 0;
  for (const auto& h : r.headers()) zdata += h.type == ZDATA;
  EXPECT_EQ(zdata, 1u);
  EXPECT_EQ(r.received, data);
}

TEST(ZmodemSender, AnswersCrcRequestsAndAnnouncesWhatIsLeft) {
  TempDir d;
  Bytes a = random_bytes(10, 6), b = random_bytes(20, 7), c = random_bytes(30, 8);
  write_file(d / "a", a);
  write_file(d / "b", b);
  write_file(d / "c", c);
  SimStream s;
  ZReceiver r;
  std::vector<std::string> infos;
  r.offer = [&](const ZEvent& e) {
    infos.emplace_back(e.data.begin(), e.data.end());
    // The value is the number of bytes to sum, and 0 means the whole file. Only the second offer
    // asks for a part, its first 5 bytes. The ZRPOS behind it lets the transfer go on once the sum
    // has been sent.
    Bytes reply = hex(ZCRC, infos.size() == 2 ? 5 : 0);
    Bytes pos = hex(ZRPOS, 0);
    reply.insert(reply.end(), pos.begin(), pos.end());
    return reply;
  };
  r.attach(s);
  Sent out = send(s, {d / "a", d / "b", d / "c"});
  ASSERT_FALSE(out.error) << out.error->what();
  ASSERT_EQ(infos.size(), 3u);
  std::string second = infos[1];
  EXPECT_EQ(second.substr(0, 5), std::string("b\0" "20 ", 5));
  // The last seven characters are "0 2 50" and the closing NUL: two files left, this one included,
  // with 20 + 30 = 50 bytes. The literal's leading space is cut off by substr(1).
  EXPECT_EQ(second.substr(second.size() - 7), std::string(" 0 2 50\0", 8).substr(1));
  std::vector<std::uint32_t> crcs;
  for (const auto& h : r.headers())
    if (h.type == ZCRC) crcs.push_back(h.value);
  ASSERT_EQ(crcs.size(), 3u);
  EXPECT_EQ(crcs[0], crc32_of(a));
  EXPECT_EQ(crcs[1], crc32_of(std::span(b.data(), 5)));
}

TEST(ZmodemSender, FinishEvenWhenZfinIsNeverAnswered) {
  SimStream s;
  ZReceiver r;
  r.answer_fin = false;
  r.attach(s);
  Sent out = send(s, {});
  // The files are already done by then, so a missing farewell is no failure; the sender stops
  // after ten tries.
  ASSERT_FALSE(out.error) << out.error->what();
  std::size_t fins = 0;
  for (const auto& h : r.headers()) fins += h.type == ZFIN;
  EXPECT_EQ(fins, 10u);
}

TEST(ZmodemSender, ALateZrinitAfterZfinGetsNoSecondZfin) {
  // The receiver's answer to a repeated ZEOF comes after our ZFIN, ahead of
  // its own ZFIN: one ZFIN from us, then "OO".
  SimStream s;
  ZReceiver r;
  // The plain ZFIN answer is turned off because it would reach the sender ahead of the late
  // ZRINIT.
  r.answer_fin = false;
  r.attach(s);
  auto react = r.script.react;
  // Replacing the reaction after attach works because the script looks it up at each event. The
  // copy taken before keeps the plain answers and the event record going.
  r.script.react = [&, react](SimStream& st, const ZEvent& e) {
    react(st, e);
    if (e.is_header && e.type == ZFIN) {
      st.deliver(hex(ZRINIT, flags_value(r.flags)));
      st.deliver(hex(ZFIN));
    }
  };
  Sent out = send(s, {});
  ASSERT_FALSE(out.error) << out.error->what();
  std::size_t fins = 0;
  for (const auto& h : r.headers()) fins += h.type == ZFIN;
  EXPECT_EQ(fins, 1u);
  Bytes all = s.all_written();
  EXPECT_EQ(Bytes(all.end() - 2, all.end()), (Bytes{'O', 'O'}));
}

TEST(ZmodemSender, FiveCansDuringDataCancel) {
  TempDir d;
  write_file(d / "f", random_bytes(50000, 9));
  SimStream s;
  ZReceiver r;
  int n = 0;
  // Five CANs in a row come after the third subpacket, while the sender is still streaming.
  r.on_subpacket = [&](const ZEvent&, std::uint64_t) { return ++n == 3 ? Bytes(5, CAN) : Bytes{}; };
  r.attach(s);
  Sent out = send(s, {d / "f"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "cancelled by the other side");
  Bytes all = s.all_written();
  Bytes cancel(8, CAN);
  // A search that finds nothing returns the end, so this says that no cancel sequence of our own
  // was sent back.
  EXPECT_EQ(std::search(all.begin(), all.end(), cancel.begin(), cancel.end()), all.end());
}

}  // namespace
}  // namespace xfer::test
