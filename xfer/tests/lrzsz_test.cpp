// Transfers against Debian's lrzsz programs (sz, rz) as the other side, over
// a socketpair, in real time.
#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zm_helpers.hpp"

namespace xfer::test {
namespace {

using Paths = std::vector<fs::path>;
using Sent = Outcome<std::vector<SentFile>>;
using Got = Outcome<std::vector<ReceivedFile>>;

struct Folders {
  TempDir ours;    // where our side keeps or stores files
  TempDir theirs;  // the lrzsz program's working folder
};

Sent send_to(std::vector<std::string> argv, const fs::path& cwd, Paths files, XferProtocol proto,
             XferOptions opts = quick_options()) {
  return with_peer<std::vector<SentFile>>(std::move(argv), cwd, [&](XferStream& s, Peer&) {
    return xfer_send(files, {}, s, opts, proto);
  });
}

Got receive_from(std::vector<std::string> argv, const fs::path& cwd, const fs::path& folder,
                 XferProtocol proto, std::uint64_t limit = 1ull << 34,
                 XferOptions opts = quick_options()) {
  return with_peer<std::vector<ReceivedFile>>(std::move(argv), cwd, [&](XferStream& s, Peer&) {
    return xfer_receive(folder, {}, limit, s, opts, proto);
  });
}

#define EXPECT_OK(out)                                                   \
  ASSERT_FALSE((out).error) << (out).error->what() << "\n" << (out).peer_log; \
  EXPECT_EQ((out).peer_status, 0) << (out).peer_log

// A stream between us and the peer that flips one byte in each direction
// at chosen offsets and logs what passes, with our progress reports in the
// same log.
struct ProxyEntry {
  char what;  // 'r' bytes read, 'w' bytes written, 'p' progress
  Bytes bytes;
  std::uint64_t progress = 0;
};
using ProxyLog = std::vector<ProxyEntry>;

class Proxy : public XferStream {
 public:
  Proxy(std::unique_ptr<XferStream> inner, ProxyLog& log, std::optional<std::uint64_t> flip_in,
        std::optional<std::uint64_t> flip_out)
      : log(log), inner_(std::move(inner)), flip_in_(flip_in), flip_out_(flip_out) {}
  ProxyLog& log;

  Instant now() const override { return inner_->now(); }
  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf, Instant dl) override {
    IoResult r = co_await inner_->read_some(buf, dl);
    note_read(buf, r);
    co_return r;
  }
  IoResult poll(std::span<std::uint8_t> buf) override {
    IoResult r = inner_->poll(buf);
    note_read(buf, r);
    return r;
  }
  boost::asio::awaitable<IoResult> write(std::span<const std::uint8_t> data, Instant dl) override {
    Bytes b(data.begin(), data.end());
    if (flip_out_ && *flip_out_ >= out_ && *flip_out_ < out_ + b.size()) b[*flip_out_ - out_] ^= 0x20;
    out_ += b.size();
    log.push_back({'w', b});
    co_return co_await inner_->write(b, dl);
  }
  boost::asio::awaitable<IoResult> flush(Instant dl) override { co_return co_await inner_->flush(dl); }

 private:
  void note_read(std::span<std::uint8_t> buf, const IoResult& r) {
    if (r.ec || r.bytes == 0) return;
    if (flip_in_ && *flip_in_ >= in_ && *flip_in_ < in_ + r.bytes) buf[*flip_in_ - in_] ^= 0x20;
    in_ += r.bytes;
    log.push_back({'r', Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes))});
  }
  std::unique_ptr<XferStream> inner_;
  std::optional<std::uint64_t> flip_in_, flip_out_;
  std::uint64_t in_ = 0, out_ = 0;
};

TEST(LrzszZmodem, SendToRzFilesOfEverySize) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 70000u}) {
    Folders f;
    Bytes data = random_bytes(size, static_cast<unsigned>(size));
    write_file(f.ours / "file.bin", data);
    Sent out = send_to({"rz", "-q"}, f.theirs.path(), {f.ours / "file.bin"}, XferProtocol::Zmodem);
    EXPECT_OK(out);
    ASSERT_EQ(out.value->size(), 1u);
    EXPECT_EQ((*out.value)[0].bytes, size);
    EXPECT_FALSE((*out.value)[0].skipped);
    EXPECT_EQ(read_file(f.theirs / "file.bin"), data) << size;
  }
}

TEST(LrzszZmodem, SendBatchWithAllByteValuesAndTensOfMegabytes) {
  Folders f;
  Bytes all = all_byte_values(64), big = random_bytes(24u << 20, 11);
  write_file(f.ours / "all.bin", all);
  write_file(f.ours / "empty", {});
  write_file(f.ours / "big.bin", big);
  Sent out = send_to({"rz", "-q"}, f.theirs.path(),
                     {f.ours / "all.bin", f.ours / "empty", f.ours / "big.bin"}, XferProtocol::Zmodem);
  EXPECT_OK(out);
  ASSERT_EQ(out.value->size(), 3u);
  EXPECT_EQ((*out.value)[2].bytes, big.size());
  EXPECT_EQ(read_file(f.theirs / "all.bin"), all);
  EXPECT_EQ(fs::file_size(f.theirs / "empty"), 0u);
  EXPECT_EQ(read_file(f.theirs / "big.bin"), big);
}

TEST(LrzszZmodem, ResumeWithRzDashR) {
  Folders f;
  Bytes data = random_bytes(1 << 20, 12);
  write_file(f.ours / "r.bin", data);
  write_file(f.theirs / "r.bin", Bytes(data.begin(), data.begin() + 300000));
  Sent out = send_to({"rz", "-q", "-r"}, f.theirs.path(), {f.ours / "r.bin"}, XferProtocol::Zmodem);
  EXPECT_OK(out);
  EXPECT_EQ(read_file(f.theirs / "r.bin"), data);
  EXPECT_GT((*out.value)[0].bytes, 0u);
  EXPECT_LE((*out.value)[0].bytes, data.size() - 300000 + 1024);
  EXPECT_LT((*out.value)[0].bytes, data.size());
}

TEST(LrzszZmodem, RzSkipsAFileItAlreadyHas) {
  Folders f;
  write_file(f.ours / "have.txt", Bytes(5000, 'n'));
  write_file(f.ours / "new.txt", Bytes(3000, 'm'));
  write_file(f.theirs / "have.txt", Bytes{'o', 'l', 'd'});
  Sent out = send_to({"rz", "-q"}, f.theirs.path(), {f.ours / "have.txt", f.ours / "new.txt"},
                     XferProtocol::Zmodem);
  ASSERT_FALSE(out.error) << out.error->what() << out.peer_log;
  ASSERT_EQ(out.value->size(), 2u);
  EXPECT_TRUE((*out.value)[0].skipped);
  EXPECT_FALSE((*out.value)[1].skipped);
  EXPECT_EQ(read_file(f.theirs / "have.txt"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(read_file(f.theirs / "new.txt"), Bytes(3000, 'm'));
}

TEST(LrzszZmodem, ReceiveBatchFromSz) {
  Folders f;
  Bytes a = all_byte_values(40), b = random_bytes(24u << 20, 7);
  write_file(f.theirs / "a.bin", a);
  write_file(f.theirs / "b b.bin", b);
  write_file(f.theirs / "empty", {});
  Got out = receive_from({"sz", "-q", "a.bin", "b b.bin", "empty"}, f.theirs.path(), f.ours.path(),
                         XferProtocol::Zmodem);
  EXPECT_OK(out);
  ASSERT_EQ(out.value->size(), 3u);
  EXPECT_EQ((*out.value)[1].requested_name, "b b.bin");
  EXPECT_EQ((*out.value)[1].path, f.ours / "b_b.bin");
  EXPECT_EQ(read_file(f.ours / "a.bin"), a);
  EXPECT_EQ(read_file(f.ours / "b_b.bin"), b);
  EXPECT_EQ(fs::file_size(f.ours / "empty"), 0u);
}

// File work on a thread of its own, as the server runs it on its blocking
// pool: each job is counted, and the transfer resumes on its own loop.
struct WorkThread {
  boost::asio::thread_pool pool{1};
  std::atomic<int> jobs{0};
  std::thread::id ran_on;
  FileWork work() {
    return [this](std::function<void()> job) -> boost::asio::awaitable<void> {
      auto on_pool = [this, job = std::move(job)]() -> boost::asio::awaitable<void> {
        ran_on = std::this_thread::get_id();
        ++jobs;
        job();
        co_return;
      };
      co_await boost::asio::co_spawn(pool.get_executor(), std::move(on_pool), boost::asio::use_awaitable);
    };
  }
};

TEST(LrzszFileWork, EveryFileStepBothWaysGoesThroughTheWork) {
  // 1 MiB and a ragged end: the reads ahead and the buffer's writes.
  const Bytes data = random_bytes((1u << 20) + 1234, 21);
  const int steps = int(data.size() / 65536);
  for (XferProtocol proto : {XferProtocol::Zmodem, XferProtocol::Ymodem}) {
    SCOPED_TRACE(int(proto));
    const bool z = proto == XferProtocol::Zmodem;
    {
      Folders f;
      write_file(f.theirs / "tide.bin", data);
      WorkThread w;
      XferOptions o = quick_options();
      o.file_work = w.work();
      Got out = receive_from({z ? "sz" : "sb", "-q", "tide.bin"}, f.theirs.path(), f.ours.path(), proto,
                             1ull << 34, o);
      EXPECT_OK(out);
      EXPECT_EQ(read_file(f.ours / "tide.bin"), data);
      // The open, a write per full buffer and the finish.
      EXPECT_GE(w.jobs.load(), steps + 2);
      EXPECT_NE(w.ran_on, std::this_thread::get_id());
    }
    {
      Folders f;
      write_file(f.ours / "tide.bin", data);
      WorkThread w;
      XferOptions o = quick_options();
      o.file_work = w.work();
      Sent out = send_to({z ? "rz" : "rb", "-q"}, f.theirs.path(), {f.ours / "tide.bin"}, proto, o);
      EXPECT_OK(out);
      EXPECT_EQ(read_file(f.theirs / "tide.bin"), data);
      // The open and a read per 64 KiB read ahead.
      EXPECT_GE(w.jobs.load(), steps + 1);
    }
  }
}

TEST(LrzszZmodem, ReceiveSkipsWhatTheLimitCannotHoldAndKeepsExistingFiles) {
  Folders f;
  write_file(f.theirs / "big.bin", random_bytes(100000, 1));
  write_file(f.theirs / "small.bin", Bytes(10, 's'));
  write_file(f.ours / "small.bin", Bytes{'k', 'e', 'e', 'p'});
  Got out = receive_from({"sz", "-q", "big.bin", "small.bin"}, f.theirs.path(), f.ours.path(),
                         XferProtocol::Zmodem, 50000);
  EXPECT_OK(out);
  ASSERT_EQ(out.value->size(), 1u);
  EXPECT_EQ((*out.value)[0].path, f.ours / "small_1.bin");
  EXPECT_EQ(read_file(f.ours / "small.bin"), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(f.ours / "big.bin"));
}

TEST(LrzszZmodem, SizeLimitHoldsMidFileWhenNoSizeWasSent) {
  Folders f;
  write_file(f.theirs / "stdin.bin", random_bytes(200000, 2));
  // From standard input sz announces no size.
  Got out = receive_from({"sh", "-c", "sz -q - < stdin.bin"}, f.theirs.path(), f.ours.path(),
                         XferProtocol::Zmodem, 100000);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "upload size limit exceeded");
  EXPECT_NE(out.peer_status, 0);
  EXPECT_TRUE(fs::is_empty(f.ours.path()));
}

TEST(LrzszZmodem, ZcommandIsRefused) {
  Folders f;
  Got out = receive_from({"sz", "-q", "-c", "touch hacked"}, f.theirs.path(), f.ours.path(),
                         XferProtocol::Zmodem);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "protocol error: ZCOMMAND refused");
  EXPECT_NE(out.peer_status, 0);
  EXPECT_FALSE(fs::exists(f.ours / "hacked"));
  EXPECT_FALSE(fs::exists(f.theirs / "hacked"));
}

TEST(LrzszZmodem, HostileNamesFromSzStayInTheFolder) {
  Folders f;
  fs::create_directory(f.theirs / "deep");
  write_file(f.theirs / "deep" / "evil\x01 name.txt", Bytes(100, 'e'));
  // -f sends the full path.
  Got out = receive_from({"sz", "-q", "-f", (f.theirs / "deep" / "evil\x01 name.txt").string()},
                         f.theirs.path(), f.ours.path(), XferProtocol::Zmodem);
  EXPECT_OK(out);
  ASSERT_EQ(out.value->size(), 1u);
  EXPECT_EQ((*out.value)[0].path, f.ours / "evil__name.txt");
}

TEST(LrzszZmodem, CorruptionFromSzIsAskedForAgainAtTheRightOffset) {
  Folders f;
  Bytes data = random_bytes(600000, 3);
  write_file(f.theirs / "c.bin", data);
  ProxyLog log;
  auto out = with_peer<std::vector<ReceivedFile>>(
      {"sz", "-q", "c.bin"}, f.theirs.path(),
      [&](XferStream& s, Peer&) {
        return xfer_receive(f.ours.path(), [&](XferProgress p) { log.push_back({'p', {}, p.bytes}); },
                            1 << 30, s, quick_options(), XferProtocol::Zmodem);
      },
      [&](std::unique_ptr<XferStream> inner) {
        return std::unique_ptr<XferStream>(std::make_unique<Proxy>(std::move(inner), log, 300000, std::nullopt));
      });
  EXPECT_OK(out);
  EXPECT_EQ(read_file(f.ours / "c.bin"), data);
  // The ZRPOS after the damage names the bytes stored before it.
  std::uint64_t stored = 0;
  int repositions = 0;
  for (const auto& e : log) {
    if (e.what == 'p') stored = e.progress;
    if (e.what != 'w') continue;
    for (const auto& h : headers_only(parse_events(e.bytes)))
      if (h.type == ZRPOS && stored > 0) {
        EXPECT_EQ(h.value, stored);
        ++repositions;
      }
  }
  // A repeat (when sz is slow to turn round) names the same bytes.
  EXPECT_GE(repositions, 1);
}

TEST(LrzszZmodem, CorruptionTowardsRzIsResentFromItsZrpos) {
  Folders f;
  Bytes data = random_bytes(600000, 4);
  write_file(f.ours / "c.bin", data);
  // The default time-out: only ZRPOS (never a slow rz) may send us back.
  XferOptions o = quick_options();
  o.timeout = XferOptions{}.timeout;
  ProxyLog log;
  auto out = with_peer<std::vector<SentFile>>(
      {"rz", "-q"}, f.theirs.path(),
      [&](XferStream& s, Peer&) { return xfer_send({f.ours / "c.bin"}, {}, s, o, XferProtocol::Zmodem); },
      [&](std::unique_ptr<XferStream> inner) {
        return std::unique_ptr<XferStream>(std::make_unique<Proxy>(std::move(inner), log, std::nullopt, 300000));
      });
  EXPECT_OK(out);
  EXPECT_EQ(read_file(f.theirs / "c.bin"), data);
  // rz repeats its ZRPOS every few KiB while it skips the stream already
  // under way, and when a repeat sends us back again it asks from where it
  // got to: how many ZRPOS and at which offsets depends on timing. What
  // holds: each ZDATA starts at an offset rz asked for after the ZRPOS the
  // previous ZDATA answered, and the first ZRPOS after the damage names an
  // offset before the damaged wire byte.
  Bytes in;
  std::size_t answered = 0;  // ZRPOS headers read up to the one the last ZDATA answered
  std::vector<std::uint32_t> starts;
  std::optional<std::uint32_t> first_retry;
  for (const auto& e : log) {
    if (e.what == 'r') in.insert(in.end(), e.bytes.begin(), e.bytes.end());
    if (e.what != 'w') continue;
    // A ZDATA header goes out in a write of its own.
    auto written = headers_only(parse_events(e.bytes));
    if (written.size() != 1 || written[0].type != ZDATA) continue;
    std::vector<std::uint32_t> asked;
    for (const auto& h : headers_only(parse_events(in)))
      if (h.type == ZRPOS) asked.push_back(h.value);
    for (auto v : asked)
      if (v > 0 && !first_retry) first_retry = v;
    ASSERT_GT(asked.size(), answered) << "a ZDATA nobody asked for, at " << written[0].value;
    auto it = std::find(asked.begin() + static_cast<std::ptrdiff_t>(answered), asked.end(), written[0].value);
    ASSERT_NE(it, asked.end()) << "ZDATA at " << written[0].value << " after ZRPOS at " << asked.back();
    answered = static_cast<std::size_t>(it - asked.begin()) + 1;
    starts.push_back(written[0].value);
  }
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0u);
  ASSERT_TRUE(first_retry);
  EXPECT_LT(*first_retry, 300000u);
  EXPECT_EQ(starts[1], *first_retry);
}

TEST(LrzszZmodem, StalledSenderEndsWithTooManyErrorsAndNoPartialFile) {
  Folders f;
  write_file(f.theirs / "s.bin", random_bytes(8 << 20, 5));
  XferOptions o = quick_options();
  o.timeout = std::chrono::milliseconds(200);
  o.max_errors = 3;
  bool stopped = false;
  auto out = with_peer<std::vector<ReceivedFile>>(
      {"sz", "-q", "s.bin"}, f.theirs.path(), [&](XferStream& s, Peer& peer) {
        return xfer_receive(f.ours.path(),
                            [&, pid = peer.pid()](XferProgress p) {
                              if (!stopped && p.bytes > (1 << 20)) {
                                ::kill(pid, SIGSTOP);
                                stopped = true;
                              }
                            },
                            1 << 30, s, o, XferProtocol::Zmodem);
      });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(std::string(out.error->what()), "too many errors");
  EXPECT_TRUE(fs::is_empty(f.ours.path()));
}

TEST(LrzszYmodem, SendBatchToRz) {
  Folders f;
  Bytes a = all_byte_values(20), b = random_bytes(200000, 6);
  write_file(f.ours / "a.bin", a);
  write_file(f.ours / "b.bin", b);
  write_file(f.ours / "empty", {});
  Sent out = send_to({"rz", "-q", "--ymodem"}, f.theirs.path(), {f.ours / "a.bin", f.ours / "b.bin", f.ours / "empty"},
                     XferProtocol::Ymodem);
  EXPECT_OK(out);
  EXPECT_EQ(read_file(f.theirs / "a.bin"), a);
  EXPECT_EQ(read_file(f.theirs / "b.bin"), b);
  EXPECT_EQ(fs::file_size(f.theirs / "empty"), 0u);
}

TEST(LrzszYmodem, ReceiveBatchFromSz) {
  for (bool one_k : {false, true}) {
    Folders f;
    Bytes a = all_byte_values(20), b = random_bytes(200000, 8);
    write_file(f.theirs / "a.bin", a);
    write_file(f.theirs / "b.bin", b);
    std::vector<std::string> argv = {"sz", "-q", "--ymodem", "a.bin", "b.bin"};
    if (one_k) argv.insert(argv.begin() + 2, "-k");
    Got out = receive_from(argv, f.theirs.path(), f.ours.path(), XferProtocol::Ymodem);
    EXPECT_OK(out);
    ASSERT_EQ(out.value->size(), 2u);
    EXPECT_EQ(read_file(f.ours / "a.bin"), a);
    EXPECT_EQ(read_file(f.ours / "b.bin"), b);
  }
}

TEST(LrzszXmodem, SendToRzWithAndWithout1k) {
  struct Case {
    XferProtocol proto;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {XferProtocol::Xmodem, {"rz", "-q", "-X", "x.bin"}},          // checksum
      {XferProtocol::Xmodem, {"rz", "-q", "-X", "-c", "x.bin"}},    // CRC
      {XferProtocol::Xmodem1k, {"rz", "-q", "-X", "-c", "x.bin"}},  // CRC, 1K blocks
  };
  for (const auto& c : cases) {
    Folders f;
    Bytes data = random_bytes(100000, 9);
    write_file(f.ours / "src.bin", data);
    Sent out = send_to(c.argv, f.theirs.path(), {f.ours / "src.bin"}, c.proto);
    EXPECT_OK(out);
    Bytes got = read_file(f.theirs / "x.bin");
    ASSERT_GE(got.size(), data.size());
    EXPECT_LT(got.size(), data.size() + 128);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(data.size())), data);
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(data.size()), got.end(), [](auto b) { return b == 0x1A; }));
  }
}

TEST(LrzszXmodem, ReceiveFromSzWithAndWithout1k) {
  for (bool one_k : {false, true}) {
    Folders f;
    Bytes data = all_byte_values(300);
    write_file(f.theirs / "x.bin", data);
    std::vector<std::string> argv = {"sz", "-q", "-X", "x.bin"};
    if (one_k) argv.insert(argv.begin() + 2, "-k");
    XferOptions o = quick_options();
    o.xmodem_name = "named by caller.bin";
    Got out = receive_from(argv, f.theirs.path(), f.ours.path(), XferProtocol::Xmodem, 1 << 30, o);
    EXPECT_OK(out);
    EXPECT_EQ(read_file(f.ours / "named_by_caller.bin"), data);
  }
}

TEST(LrzszXmodem, SizeLimitStopsSzMidFile) {
  Folders f;
  write_file(f.theirs / "x.bin", random_bytes(50000, 10));
  Got out = receive_from({"sz", "-q", "-X", "x.bin"}, f.theirs.path(), f.ours.path(), XferProtocol::Xmodem, 10000);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), XferErrorKind::TooBig);
  EXPECT_NE(out.peer_status, 0);
  EXPECT_TRUE(fs::is_empty(f.ours.path()));
}

}  // namespace
}  // namespace xfer::test
