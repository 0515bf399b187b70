/*
 * Checks the binkp layer below a session: frame bytes, file names and arguments, option lines, and
 * the path from a send queue over a socket to a frame reader. Frames are encoded, pushed on a
 * BinkpQueue, some of them with a BinkpPermit that limits how many may wait, and a writer
 * coroutine drains the queue until it is closed. Coroutines run on an io_context driven by the
 * test's own thread, so nothing moves until run() is called. The clock, TZ and the logger's sinks
 * belong to the whole process, so tests that change them put them back.
 */
#include "ftn/binkp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "ftn/binkp_asio.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/log.hpp"

using namespace ftn;
namespace asio = boost::asio;

namespace {

// Runs one coroutine to its end and returns its value or rethrows its exception. An io_context
// that ran out of work stays stopped, so without restart() a second use would run nothing and
// get() would wait forever.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

std::vector<BinkpFrame> decode_all(std::string_view wire) {
  BinkpFrameDecoder d;
  d.feed(wire);
  std::vector<BinkpFrame> out;
  while (auto f = d.next()) out.push_back(std::move(*f));
  return out;
}

}  // namespace

TEST(BinkpFrames, EncodingCutsAt32767Bytes) {
  const std::string cmd = std::string(1, '\x00') + std::string(40000, 'a');
  const std::string f = binkp_encode_frame(true, cmd);
  // The 40001 payload bytes are cut to 32767, plus two for the header. The header's top bit marks
  // a command and the other 15 bits hold the length, so both bytes are 0xFF here.
  ASSERT_EQ(f.size(), 32769u);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(f[1]), 0xFF);
  // The explicit length keeps the leading zero byte, and the split literal stops the hex escape
  // from swallowing "abc" as more digits.
  EXPECT_EQ(binkp_encode_frame(false, "abc"), std::string("\x00\x03" "abc", 5));
  EXPECT_EQ(binkp_encode_frame(true, std::string("\x05", 1)), std::string("\x80\x01\x05", 3));
}

TEST(BinkpFrames, DecodingDropsNulsAndEmptyCommands) {
  std::string wire;
  wire += binkp_encode_frame(true, std::string("\x00SYS x\x00\x00", 8));
  wire += std::string("\x80\x00", 2);  // empty command frame: skipped
  wire += std::string("\x00\x00", 2);  // empty data frame: delivered
  wire += binkp_encode_frame(true, std::string("\x07", 1));
  wire += binkp_encode_frame(true, std::string("\xC8zz", 3));
  wire += binkp_encode_frame(true, std::string("\x01\xC3\x28", 3));
  const auto frames = decode_all(wire);
  // Six frames go in and five come out, since the empty command vanishes. A bare command number
  // gives empty args, the unknown number 200 is kept as it is, and 0xC3 without its second UTF-8
  // byte becomes U+FFFD while the "(" after it survives.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], BinkpFrame::make_command(M_NUL, "SYS x"));
  EXPECT_EQ(frames[1], BinkpFrame::make_data(""));
  EXPECT_EQ(frames[2], BinkpFrame::make_command(M_ERR, ""));
  EXPECT_EQ(frames[3].command, 200);
  EXPECT_EQ(binkp_frame_name(frames[3].command), "M_???");
  EXPECT_EQ(frames[4].args, "\uFFFD(");
  for (std::uint8_t c = 0; c <= 10; ++c) EXPECT_NE(binkp_frame_name(c), "M_???");
  EXPECT_EQ(binkp_frame_name(M_SKIP), "M_SKIP");

  // Bytes fed one at a time give the same frames.
  BinkpFrameDecoder d;
  std::vector<BinkpFrame> slow;
  // This splits every header and body, so next() has to hold back partial frames; pending() at 0
  // shows that no byte was left over.
  for (char c : wire) {
    d.feed(std::string_view(&c, 1));
    while (auto f = d.next()) slow.push_back(*f);
  }
  EXPECT_EQ(slow, frames);
  EXPECT_EQ(d.pending(), 0u);
}

TEST(BinkpFrames, PasswordsNeverReachTheLog) {
  EXPECT_EQ(binkp_command_log_text(M_PWD, "CRAM-MD5-abc"), "binkp > M_PWD ********");
  EXPECT_EQ(binkp_command_log_text(M_ADR, "2:5020/1"), "binkp > M_ADR 2:5020/1");

  auto logger = ftn_logger(kLogBinkp);
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The logger is shared by the process and would keep writing to captured after it is gone, so
  // its sinks and level are restored before the checks.
  const auto old_sinks = logger->sinks();
  const auto old_level = logger->level();
  logger->sinks() = {sink};
  logger->set_level(spdlog::level::trace);
  asio::io_context io;
  BinkpQueue q(io.get_executor());
  // No writer runs here: the log line comes from queueing the command, not from sending it.
  binkp_send_command(q, M_PWD, "secret-password");
  binkp_send_command(q, M_NUL, "SYS x");
  logger->flush();
  logger->sinks() = old_sinks;
  logger->set_level(old_level);
  EXPECT_EQ(captured.str().find("secret"), std::string::npos);
  EXPECT_NE(captured.str().find("binkp > M_PWD ********"), std::string::npos);
  EXPECT_NE(captured.str().find("binkp > M_NUL SYS x"), std::string::npos);
}

TEST(BinkpNames, EscapingAndCleaning) {
  EXPECT_EQ(binkp_escape_name("my file (1).pkt"), "my\\x20file\\x20(1).pkt");
  EXPECT_EQ(binkp_escape_name("a\\b\u00E4"), "a\\x5cb\\xc3\\xa4");
  EXPECT_EQ(binkp_escape_name(".-_~!$&()+,;=@[]{}'^Az9"), ".-_~!$&()+,;=@[]{}'^Az9");
  // Incomplete or non-hex escapes stay as they are. The decoded bytes are then read as UTF-8: c3
  // a4 is one letter, while ff alone becomes U+FFFD.
  EXPECT_EQ(binkp_unescape_name("a\\x2"), "a\\x2");
  EXPECT_EQ(binkp_unescape_name("\\X41\\x62"), "Ab");
  EXPECT_EQ(binkp_unescape_name("\\xzz\\"), "\\xzz\\");
  EXPECT_EQ(binkp_unescape_name("\\xc3\\xa4\\xff"), "\u00E4\uFFFD");
  for (const char* n : {"my file (1).pkt", "\u00E4\u00F6\u00FC.tar.gz", "back\\slash"}) {
    EXPECT_EQ(binkp_unescape_name(binkp_escape_name(n)), n);
  }

  struct Case {
    const char* in;
    const char* out;
  };
  // Both kinds of slash separate folders and just the last part counts, so "C:\\dir\\a:b?.pkt" is
  // cut to "a:b?.pkt" and then becomes "a_b_.pkt". Outer dots and spaces are trimmed, and a name
  // with nothing left is "unnamed". U+0085 is two bytes but gives one underscore.
  const Case cases[] = {{"../../etc/passwd", "passwd"}, {"C:\\dir\\a:b?.pkt", "a_b_.pkt"},
                        {"dir/", "unnamed"},          {" . name . ", "name"},
                        {"...", "unnamed"},           {"a\x01" "b\x7F" "c", "a_b_c"},
                        {"x\u0085y<>|\"*.pkt", "x_y_____.pkt"}, {"", "unnamed"},
                        {"..\\..\\boot.ini", "boot.ini"}};
  for (const auto& c : cases) EXPECT_EQ(binkp_clean_received_name(c.in), c.out) << c.in;
}

// Name, size and time are required. Size is an unsigned 64-bit number, so 2^64 - 1 passes and 2^64
// is refused, while time may be negative. An offset that is absent or unreadable counts as 0, and
// further words are ignored.
TEST(BinkpArgs, FileArguments) {
  EXPECT_EQ(binkp_parse_file_args("file.pkt 100"), std::nullopt);
  EXPECT_EQ(binkp_parse_file_args("file.pkt +5 -3"), (BinkpFileArgs{"file.pkt", 5, -3, 0}));
  EXPECT_EQ(binkp_parse_file_args("file.pkt 5 3 x"), (BinkpFileArgs{"file.pkt", 5, 3, 0}));
  EXPECT_EQ(binkp_parse_file_args("file.pkt -5 3"), std::nullopt);
  EXPECT_EQ(binkp_parse_file_args("f + 3"), std::nullopt);
  EXPECT_EQ(binkp_parse_file_args("f 18446744073709551616 3"), std::nullopt);
  EXPECT_EQ(binkp_parse_file_args("  my\\x20f  18446744073709551615  1700000000  -1 extra "),
            (BinkpFileArgs{"my f", 18446744073709551615ull, 1700000000, -1}));
  EXPECT_EQ(binkp_parse_file_args(""), std::nullopt);
  EXPECT_EQ(binkp_file_args_text({"a b", 5, 7, 9}, true), "a\\x20b 5 7 9");
  EXPECT_EQ(binkp_file_args_text({"a", 5, 7, 9}, false), "a 5 7");
}

TEST(BinkpArgs, RemoteVersions) {
  using V = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(binkp_remote_version("mailer/1.0.8 binkp/1.1"), V(1, 1));
  EXPECT_EQ(binkp_remote_version("BINKP/1.1beta"), V(1, 1));
  EXPECT_EQ(binkp_remote_version("binkp/1"), V(1, 0));
  EXPECT_EQ(binkp_remote_version("binkp/2.0"), V(2, 0));
  // An unreadable major number falls back to 1 but the minor is still taken; text without a
  // version counts as 1.0.
  EXPECT_EQ(binkp_remote_version("binkp/x.5"), V(1, 5));
  EXPECT_EQ(binkp_remote_version(""), V(1, 0));
  EXPECT_TRUE(binkp_speaks_1_1(V(1, 1)));
  EXPECT_TRUE(binkp_speaks_1_1(V(2, 0)));
  EXPECT_FALSE(binkp_speaks_1_1(V(1, 0)));
}

TEST(BinkpOptions, LinesSentAtTheStart) {
  // POSIX TZ signs run backwards: UTC-10 is ten hours ahead, so 04:03:09 UTC prints as 14:03:09
  // +1000. tzset() makes the change take effect.
  setenv("TZ", "UTC-10", 1);
  tzset();
  ftn_set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1736049789)); });
  FtnConfig cfg;
  cfg.system_name = "Test BBS";
  cfg.sysop = "";
  const auto lines = binkp_option_lines(cfg, std::nullopt);
  EXPECT_EQ(lines, (std::vector<std::string>{"SYS Test BBS", "ZYZ ", "LOC Unknown", "NDL CM,IBN",
                                             "TIME Sun, 5 Jan 2025 14:03:09 +1000",
                                             "VER Kestrove/0.3.7 binkp/1.1"}));
  cfg.location = "Here";
  const auto with = binkp_option_lines(cfg, "00ff");
  EXPECT_EQ(with[2], "LOC Here");
  EXPECT_EQ(with.back(), "OPT CRAM-MD5-00ff");
  setenv("TZ", "UTC+5", 1);
  tzset();
  EXPECT_EQ(binkp_time_text(1736049789), "Sat, 4 Jan 2025 23:03:09 -0500");
  ftn_set_clock({});
  unsetenv("TZ");
  tzset();
}

TEST(BinkpOptions, ReadingTheRemotesLines) {
  BinkpRemoteOptions o;
  binkp_read_option_line("SYS Other BBS", o);
  binkp_read_option_line("VER binkd/1.1a-115/Linux binkp/1.1", o);
  binkp_read_option_line("OPT NR CRAM-MD5-00ff CRYPT", o);
  binkp_read_option_line("ZYZ Someone", o);
  // A line without text must not wipe the name read earlier.
  binkp_read_option_line("SYS", o);
  EXPECT_EQ(o.system_name, "Other BBS");
  EXPECT_EQ(o.version, "binkd/1.1a-115/Linux binkp/1.1");
  EXPECT_EQ(o.cram_challenge, "00ff");
  BinkpRemoteOptions p;
  binkp_read_option_line("OPT cram-md5-00ff", p);
  // The match is case-sensitive. An empty challenge still counts as present, and with several the
  // last one wins.
  EXPECT_EQ(p.cram_challenge, std::nullopt);
  binkp_read_option_line("OPT CRAM-MD5-", p);
  EXPECT_EQ(p.cram_challenge, "");
  binkp_read_option_line("OPT CRAM-MD5-aa CRAM-MD5-bb", p);
  EXPECT_EQ(p.cram_challenge, "bb");
}

TEST(BinkpFileTime, WholeSecondsNeverBefore1970) {
  using namespace std::chrono;
  // The fraction is dropped, not rounded: 999 ms still gives the same second.
  const auto t = file_clock::from_sys(sys_seconds(seconds(1700000000)) + milliseconds(999));
  EXPECT_EQ(binkp_file_time(t), 1700000000);
  EXPECT_EQ(binkp_file_time(file_clock::from_sys(sys_seconds(seconds(-50)))), 0);
}

TEST(BinkpQueueTest, FramesKeepOrderAndPermitsComeBack) {
  asio::io_context io;
  BinkpSemaphore sem(io.get_executor(), 2);
  BinkpQueue q(io.get_executor());
  // With two permits and five frames, the producer has to pause until the writer releases some.
  // The final command takes no permit. After close(), pop() still hands out what is queued and
  // then returns nothing, which ends the writer.
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      BinkpPermit p = co_await sem.acquire();
      binkp_queue_frame(q, binkp_encode_frame(false, std::to_string(i)), std::move(p));
    }
    binkp_send_command(q, M_EOB, "");
    q.close();
  };
  std::vector<std::string> seen;
  std::vector<std::size_t> free_when_seen;
  auto writer = [&]() -> asio::awaitable<void> {
    while (auto item = co_await q.pop()) {
      seen.push_back(item->frame);
      item->permit.release();
    }
  };
  asio::co_spawn(io, producer(), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  io.run();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], binkp_encode_frame(false, std::to_string(i)));
  EXPECT_EQ(seen[5], binkp_encode_frame(true, std::string(1, '\x05')));
  EXPECT_EQ(sem.available(), 2u);

  // Once closed, queueing fails and the permit goes straight back.
  BinkpPermit p = run(io, sem.acquire());
  EXPECT_EQ(sem.available(), 1u);
  try {
    binkp_queue_frame(q, "x", std::move(p));
    FAIL();
  } catch (const FtnError& e) {
    EXPECT_EQ(std::string(e.what()), "binkp: connection closed");
  }
  EXPECT_EQ(sem.available(), 2u);
  sem.close();
  EXPECT_THROW(run(io, sem.acquire()), FtnError);
}

TEST(BinkpQueueTest, AbandonedQueueDropsFramesAndFreesPermits) {
  asio::io_context io;
  BinkpSemaphore sem(io.get_executor(), 3);
  BinkpQueue q(io.get_executor());
  q.push("a", run(io, sem.acquire()));
  q.push("b", run(io, sem.acquire()));
  EXPECT_EQ(sem.available(), 1u);
  // Unlike close(), this throws away the waiting frames, and their permits return with them.
  q.abandon();
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_FALSE(run(io, q.pop()).has_value());
  EXPECT_THROW(binkp_send_command(q, M_EOB, ""), FtnError);
}

TEST(BinkpStream, ReaderAndWriterOverASocketPair) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  BinkpQueue q(io.get_executor());
  binkp_send_command(q, M_NUL, "SYS kestrove");
  binkp_queue_frame(q, binkp_encode_frame(false, std::string(16384, 'd')));
  binkp_queue_frame(q, std::string("\x80\x00", 2));
  binkp_send_command(q, M_EOB, "");
  q.close();
  std::vector<BinkpFrame> got;
  std::string error;
  std::error_code code;
  auto reader = [&]() -> asio::awaitable<void> {
    try {
      while (true) got.push_back(co_await binkp_read_frame(b));
    } catch (const FtnError& e) {
      error = e.what();
      code = e.code();
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    co_await binkp_write_frames(a, q);
    // Closing this end is what stops the reader's endless loop, through the end-of-file error. Of
    // the four frames sent it sees three, since the empty command is skipped.
    a.close();
  };
  asio::co_spawn(io, reader(), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], BinkpFrame::make_command(M_NUL, "SYS kestrove"));
  EXPECT_EQ(got[1].data.size(), 16384u);
  EXPECT_EQ(got[2], BinkpFrame::make_command(M_EOB, ""));
  EXPECT_EQ(error, "I/O error: End of file");
  // The session tells the peer's close by the code, never by the text
  // (which follows the system's language).
  EXPECT_EQ(code, std::error_code(boost::system::error_code(asio::error::eof)));
}

TEST(BinkpStream, PeerClosingInsideAFrameIsAnIoError) {
  // Cut in the body, or after the first byte of the header.
  for (const std::string& sent : {std::string("\x80\x10" "abc", 5), std::string("\x80", 1)}) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The bytes wait in the socket buffer after the close. The first case announces 16 bytes and
    // brings 3; the second stops inside the header.
    asio::write(a, asio::buffer(sent));
    a.close();
    std::string error;
    auto reader = [&]() -> asio::awaitable<void> {
      try {
        co_await binkp_read_frame(b);
      } catch (const FtnError& e) {
        error = e.what();
      }
    };
    asio::co_spawn(io, reader(), asio::detached);
    io.run();
    EXPECT_EQ(error, "I/O error: the connection closed inside a frame") << sent.size() << " bytes sent";
  }
}

TEST(BinkpStream, WriterFailureClosesTheQueue) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  b.close();
  BinkpSemaphore sem(io.get_executor(), 8);
  BinkpQueue q(io.get_executor());
  // Takes four of the eight permits. All eight must be free after the failure, including that of
  // the frame being written.
  for (int i = 0; i < 4; ++i) q.push(binkp_encode_frame(false, std::string(16384, 'x')), run(io, sem.acquire()));
  std::string error;
  auto writer = [&]() -> asio::awaitable<void> {
    try {
      co_await binkp_write_frames(a, q);
    } catch (const FtnError& e) {
      error = e.what();
    }
  };
  asio::co_spawn(io, writer(), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(error.rfind("I/O error: ", 0), 0u);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(sem.available(), 8u);
  EXPECT_THROW(binkp_send_command(q, M_EOB, ""), FtnError);
}
