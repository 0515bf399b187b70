// The screen tap: replay, held-back bytes, relay conversion, key bytes, the
// tapped stream's reads and writes, the live feed and the web view.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "server/spy.hpp"
#include "server/spy_tap.hpp"
#include "base/timer.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/scripted_stream.hpp"
#include "tests/support/term_support.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using kestrove::testing::run_fake;

// Follows the bytes of a watched session through the tap and back. spy_feed puts output into a
// ring, from which spy_snapshot makes the replay, and hands it to live receivers and to a kept web
// view; spy_inject_keys sends keys the other way, into the reads of the tapped stream. The first
// tests call the conversion functions on plain strings. The later ones use TapRig, which joins a
// scripted connection, a tap and a fake clock, so waits of many seconds are exact and take no real
// time.
TEST(SpyReplay, StartsAtTheLastClearOrAfterTheCutLine) {
  // 20,000 bytes without a clear: the ring keeps the last 16,384 and the
  // replay skips the first (cut) line of those.
  std::string long_out;
  for (int i = 0; long_out.size() < 20000; ++i) long_out += "line " + std::to_string(i) + "\r\n";
  long_out.resize(20000);
  // Drops the first 20,000 - 16,384 = 3,616 bytes, which leaves what the ring still holds after
  // all the writes.
  const std::string kept = long_out.substr(20000 - kSpyRingBytes);
  const std::string after_first_lf = kept.substr(kept.find('\n') + 1);

  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty ring", {}, ""},
      {"short ring without clear", {"hello\r\nworld"}, "hello\r\nworld"},
      {"clear screen", {"old stuff\r\n", "\x1b[2J\x1b[Hmenu"}, "\x1b[2J\x1b[Hmenu"},
      {"last of two clears", {"\x1b[2Jone", "\x1b[2Jtwo"}, "\x1b[2Jtwo"},
      {"20000 bytes, no clear", {long_out}, after_first_lf},
      {"same in small writes", {long_out.substr(0, 7000), long_out.substr(7000, 7000), long_out.substr(14000)},
       after_first_lf},
      {"full ring without a line feed", {std::string(kSpyRingBytes + 10, 'x')},
       std::string(kSpyRingBytes, 'x')},
  };
  // A new tap for each case, since the ring would otherwise still hold the output of the case
  // before. The case without a line feed has no cut line to skip to, so all of the ring is
  // replayed.
  for (const Case& c : cases) {
    ScreenTap tap;
    for (const auto& w : c.writes) spy_feed(tap, w);
    EXPECT_EQ(spy_snapshot(tap), c.expected) << c.name;
  }
}

TEST(SpyHeldBack, HoldsUnfinishedEscapesAndCharacters) {
  struct Case {
    std::string bytes;
    bool utf8;
    size_t held;
  };
  // Literals such as "\xE2" "b" are written in two parts because a hex escape takes in every hex
  // digit after it, and b is one.
  const std::vector<Case> cases = {
      {"plain text", false, 0},
      {"text\x1b", false, 1},
      {"text\x1b[1;3", false, 5},
      {"text\x1b[1;31m", false, 0},
      {"text\x1b(B", false, 0},  // ESC not followed by "[": complete
      {"caf\xC3", true, 1},
      {"caf\xC3\xA9", true, 0},
      {"dash \xE2\x80", true, 2},
      {"dash \xE2\x80", false, 0},  // CP437: every byte is a character
      {"\xF0\x9F\x98", true, 3},
      {"\x1b[0m\xE2", true, 1},  // a complete sequence, then a lead byte
      {"", true, 0},
      {"bad \xFF", true, 0},       // never a lead byte
      {"bad \xE2" "b", true, 0},  // a lead byte that nothing continues
  };
  // The result counts bytes at the end that must wait for more output. "text\x1b[1;3" gives 5:
  // ESC, "[", "1", ";" and "3". As soon as the "m" arrives the sequence is complete and nothing is
  // held.
  for (const Case& c : cases) EXPECT_EQ(spy_held_back(c.bytes, c.utf8), c.held) << c.bytes;
}

TEST(SpyRelay, ConvertsBetweenCharacterSets) {
  struct Case {
    const char* name;
    bool watched_utf8;
    bool viewer_utf8;
    std::vector<std::string> chunks;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"same sets", true, true, {"a\xE2\x80\x94"}, {"a\xE2\x80\x94"}},
      {"em dash to CP437", true, false, {"a\xE2\x80\x94z"}, {"a-z"}},
      {"box line to UTF-8", false, true, {"\xC4\xC4"}, {"\xE2\x94\x80\xE2\x94\x80"}},
      {"split character shown once", true, false, {"x\xE2\x94", "\x80y"}, {"x", "\xC4y"}},
      {"invalid UTF-8", true, false, {"a\xFF" "b"}, {"a?b"}},
      {"lead byte then no continuation", true, false, {"a\xE2" "bc"}, {"a?bc"}},
      {"escapes pass", false, true, {"\x1b[2J"}, {"\x1b[2J"}},
  };
  for (const Case& c : cases) {
    // One converter serves all chunks of a case, because it carries the unfinished bytes over. In
    // the split case E2 94 stays behind after "x" is shown; the 80 of the next chunk completes the
    // box line, which comes out once, as C4.
    RelayConverter rc{{}, c.watched_utf8, c.viewer_utf8};
    for (size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(spy_relay_convert(rc, c.chunks[i]), c.shown[i]) << c.name << " chunk " << i;
  }
}

// The same key depends on the watched session's character set: é is C3 A9 in UTF-8 and the single
// byte 82 in CP437. A character that CP437 lacks becomes "?", and a key with no byte form, such as
// CtrlLeft, gives an empty string.
TEST(SpyKeys, KeysBecomeTheBytesTheWatchedSessionReads) {
  struct Case {
    Key key;
    bool utf8;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {Key::character(U'w'), false, "w"},
      {Key::character(U'\u00e9'), true, "\xC3\xA9"},
      {Key::character(U'\u00e9'), false, "\x82"},
      {Key::character(U'\u2500'), false, "\xC4"},
      {Key::character(U'\u4e2d'), false, "?"},
      {Key::of(KeyKind::Enter), false, "\r"},
      {Key::of(KeyKind::Backspace), false, "\b"},
      {Key::of(KeyKind::Delete), false, "\x7f"},
      {Key::of(KeyKind::Tab), false, "\t"},
      {Key::of(KeyKind::Esc), false, "\x1b"},
      {Key::of(KeyKind::Up), false, "\x1b[A"},
      {Key::of(KeyKind::Left), false, "\x1b[D"},
      {Key::of(KeyKind::End), false, "\x1b[K"},
      {Key::of(KeyKind::PgUp), false, "\x1b[V"},
      {Key::of(KeyKind::PgDn), false, "\x1b[U"},
      {Key::of(KeyKind::Insert), false, "\x1b[@"},
      {Key::ctrl('C'), false, "\x03"},
      {Key::of(KeyKind::CtrlLeft), false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spy_key_bytes(c.key, c.utf8), c.bytes) << int(c.key.kind) << " " << uint32_t(c.key.ch);
}

// A tapped scripted stream on fake time.
struct TapRig {
  // Members are destroyed in reverse order, so the stream goes before the io context and the fake
  // clock.
  FakeTime time;
  boost::asio::io_context io;
  std::shared_ptr<ScreenTap> tap;
  std::shared_ptr<ScriptedStream::Log> log;
  std::unique_ptr<ConnStream> stream;

  explicit TapRig(std::vector<ScriptedStream::Chunk> script = {}) {
    auto inner = std::make_unique<ScriptedStream>(std::move(script));
    // The log has to be fetched before the scripted stream is moved away; afterwards the rig holds
    // only the tapped stream around it.
    log = inner->log();
    auto [t, keys] = spy_tap_new();
    tap = t;
    // The stream takes the receiving end of the key queue, while the tap stays shared with the
    // rig, so a test can inject keys and look at the ring from outside.
    stream = tapped_stream(std::move(inner), tap, std::move(keys));
  }
  void write(std::string_view text) {
    run_fake(time, io, stream->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    // An io_context that has run out of work stays stopped, and the next run would return at once
    // without this restart.
    io.restart();
  }
  // Makes one read_some of at most 64 bytes, so what it returns shows where one read ends and the
  // next begins.
  std::string read() {
    uint8_t buf[64];
    size_t n = run_fake(time, io, stream->read_some(buf));
    io.restart();
    return std::string(reinterpret_cast<char*>(buf), n);
  }
};

TEST(TappedStream, TapsOnlyWhatTheConnectionAccepted) {
  TapRig rig;
  rig.write("hello ");
  rig.log->fail_writes = true;
  // The failed write must still throw to its caller, and "lost" may then appear neither in the
  // replay nor in the connection's log.
  EXPECT_THROW(rig.write("lost"), std::exception);
  rig.log->fail_writes = false;
  rig.write("world");
  EXPECT_EQ(spy_snapshot(*rig.tap), "hello world");
  EXPECT_EQ(rig.log->written, "hello world");
}

TEST(TappedStream, VectoredWriteStaysOneWriteAndTapsEveryPiece) {
  TapRig rig;
  // Subscribes before the write, as live chunks are not kept for a receiver that comes later.
  SpyReceiver live = spy_subscribe(rig.tap);
  const std::string a = "one ", b = "two";
  std::span<const uint8_t> pieces[] = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                       {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
  run_fake(rig.time, rig.io, rig.stream->write_vectored(pieces));
  // The two pieces must reach the inner stream as a single write, although the tap records the
  // text of both.
  EXPECT_EQ(rig.log->writes, 1u);
  EXPECT_EQ(spy_snapshot(*rig.tap), "one two");
  std::string got;
  // Joins whatever chunks are waiting, so the check does not depend on whether the pieces arrive
  // as one chunk or two.
  for (auto t = live.try_take(); t.kind == SpyReceiver::Taken::Chunk; t = live.try_take()) got += *t.chunk;
  EXPECT_EQ(got, "one two");
}

TEST(TappedStream, LiveChunksOnlyWhileWatchedAndALaggingWatcherSkips) {
  TapRig rig;
  rig.write("before anyone watched");
  SpyReceiver live = spy_subscribe(rig.tap);
  EXPECT_EQ(live.try_take().kind, SpyReceiver::Taken::Empty);
  // Nothing is taken during these writes, so the receiver falls behind and the oldest chunks are
  // given up.
  for (int i = 0; i < 1000; ++i) rig.write("chunk " + std::to_string(i) + "\n");
  auto first = live.try_take();
  ASSERT_EQ(first.kind, SpyReceiver::Taken::Lagged);
  // The loss is reported once, before the first chunk that survives. Chunks are numbered from 0,
  // so the count of lost chunks is also the number of the next one.
  EXPECT_EQ(first.lost, 1000 - kSpyLiveChunks);
  auto next = live.try_take();
  ASSERT_EQ(next.kind, SpyReceiver::Taken::Chunk);
  EXPECT_EQ(*next.chunk, "chunk " + std::to_string(1000 - kSpyLiveChunks) + "\n");
  // Starts at 1 for the chunk already taken above.
  size_t rest = 1;
  while (live.try_take().kind == SpyReceiver::Taken::Chunk) ++rest;
  EXPECT_EQ(rest, kSpyLiveChunks);
  // A dropped receiver stops the copies.
  { SpyReceiver gone = std::move(live); }
  // The receiver was moved into the inner block and destroyed there; the emptied one left in live
  // no longer counts as a watcher.
  EXPECT_EQ(rig.tap->watchers.load(), 0u);
}

TEST(TappedStream, InjectedKeysComeFirstAndWakeAWaitingRead) {
  // The caller types "c" at 5 s; a key injected at 1 s must end the read
  // that already waits on the caller, and come before the caller's byte.
  TapRig rig({{5s, "c"}});
  uint8_t buf[16];
  std::string got;
  // Both coroutine lambdas are named locals because a running coroutine reaches its captures
  // through the lambda object, which therefore has to outlive it.
  auto reader = [&]() -> boost::asio::awaitable<void> {
    size_t n = co_await rig.stream->read_some(buf);
    got.assign(reinterpret_cast<char*>(buf), n);
  };
  auto injector = [&]() -> boost::asio::awaitable<void> {
    co_await timers().sleep_for(1s);
    spy_inject_keys(*rig.tap, "W");
  };
  // The injector only starts to run together with the reader inside run_fake, so the read is
  // already waiting when the clock comes to 1 s.
  boost::asio::co_spawn(rig.io, injector(), boost::asio::detached);
  run_fake(rig.time, rig.io, reader());
  rig.io.restart();
  EXPECT_EQ(got, "W");
  // Proves that the injected key ended the read, and not the caller's byte at 5 s.
  EXPECT_LT(rig.time.elapsed(), 5s);
  EXPECT_EQ(rig.read(), "c");  // the caller's byte was not lost

  // Queued before the caller's: injected bytes first, the caller's next.
  TapRig both({{0s, "x"}});
  // Both sources are ready before the first read. The expected reads keep them apart: "ab" alone,
  // then "x".
  spy_inject_keys(*both.tap, "ab");
  EXPECT_EQ(both.read(), "ab");
  EXPECT_EQ(both.read(), "x");
}

// A caller waiting for a key gets what the sysop types as it comes, ahead
// of the caller's own next key, and that key is not lost.
TEST(TappedStream, ASysopsKeysReachACallerWaitingForAKey) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> typed_at;  // none: queued before the wait
    std::chrono::milliseconds key_at;                   // the caller's "c"
    bool in_order;  // "W" then "c" (else either order: they come together)
  };
  const Case cases[] = {
      {"typed while the caller waits", 1s, 5s, true},
      {"typed before the wait", std::nullopt, 5s, true},
      {"typed as the caller's key comes", 5s, 5s, false},
  };
  for (const Case& c : cases) {
    TapRig rig({{c.key_at, "c"}});
    // The Term takes over the stream, but the tap is still reachable through the rig for the
    // typist.
    Term t(std::move(rig.stream));
    if (!c.typed_at) spy_inject_keys(*rig.tap, "W");
    std::vector<Key> keys;
    std::vector<std::chrono::nanoseconds> at;
    auto body = [&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto typist = [&]() -> boost::asio::awaitable<void> {
        if (c.typed_at) {
          co_await timers().sleep_for(*c.typed_at);
          spy_inject_keys(*rig.tap, "W");
        }
      };
      auto caller = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          Key k = co_await term_get_key(t);
          keys.push_back(k);
          at.push_back(rig.time.elapsed());
        }
      };
      // Runs the caller and the typist side by side and goes on when both have ended, so neither
      // still refers to the locals of this round afterwards.
      auto group = boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, caller(), boost::asio::deferred),
          boost::asio::co_spawn(ex, typist(), boost::asio::deferred));
      auto [order, e_caller, e_typist] =
          co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
      (void)order;
      // The group returns exceptions as values; unless they are thrown again here, a failed
      // coroutine would go unnoticed.
      if (e_caller) std::rethrow_exception(e_caller);
      if (e_typist) std::rethrow_exception(e_typist);
    };
    run_fake(rig.time, rig.io, body());
    ASSERT_EQ(keys.size(), 2u) << c.name;
    if (c.in_order) {
      EXPECT_EQ(keys[0], Key::character('W')) << c.name;
      EXPECT_EQ(keys[1], Key::character('c')) << c.name;
      // The first key must arrive the moment it is typed: at 1 s in the first case, and at 0 when
      // it was queued before the wait.
      EXPECT_EQ(at[0], c.typed_at.value_or(0ms)) << c.name;
    } else {
      EXPECT_TRUE((keys[0] == Key::character('W') && keys[1] == Key::character('c')) ||
                  (keys[0] == Key::character('c') && keys[1] == Key::character('W')))
          << c.name;
    }
    // The injected key must not delay the caller's own, which still arrives at its scripted time.
    EXPECT_EQ(at[1], c.key_at) << c.name;
  }
}

TEST(TappedStream, KeysVanishOnceTheCallerHasGone) {
  auto rig = std::make_unique<TapRig>();
  // This copy keeps the tap alive after the stream is destroyed, as it would be for a sysop who is
  // still watching.
  auto tap = rig->tap;
  EXPECT_FALSE(spy_is_gone(*tap));
  // Destroying the stream is what marks the caller as gone; the tap itself remains and can still
  // be asked.
  rig->stream.reset();
  EXPECT_TRUE(spy_is_gone(*tap));
  spy_inject_keys(*tap, "x");  // dropped, no error
  EXPECT_FALSE(tap->keys.is_open());
}

TEST(SpyWebView, KeptWithin30SecondsRebuiltAfter) {
  FakeTime time;
  auto [tap, keys] = spy_tap_new();
  tap->cols = 20;
  tap->rows = 5;
  spy_feed(*tap, "\x1b[2J\x1b[Hhello");
  auto [html1, rebuilt1] = spy_screen_html(*tap);
  EXPECT_TRUE(rebuilt1);
  EXPECT_NE(html1.find("hello"), std::string::npos);
  // The feed keeps the view current; a split character waits for its end.
  spy_feed(*tap, " there");
  // Exactly 30 s still counts as within the limit, so the next call returns the kept view with "
  // there" already fed into it.
  time.clock().advance(30s);
  auto [html2, rebuilt2] = spy_screen_html(*tap);
  EXPECT_FALSE(rebuilt2);
  EXPECT_NE(html2.find("hello there"), std::string::npos);
  time.clock().advance(31s);
  spy_feed(*tap, "!");  // the view is dropped by this write, not fed
  EXPECT_EQ(tap->view, nullptr);
  auto [html3, rebuilt3] = spy_screen_html(*tap);
  EXPECT_TRUE(rebuilt3);
  // The view was dropped before this call, so the whole text has to come back from the output the
  // tap still keeps.
  EXPECT_NE(html3.find("hello there!"), std::string::npos);
}

TEST(SpyWebView, UnfinishedEscapeIsHeldBackUntilItEnds) {
  FakeTime time;
  auto [tap, keys] = spy_tap_new();
  spy_feed(*tap, "\x1b[2J\x1b[Hab");
  (void)spy_screen_html(*tap);
  // The colour sequence is cut between two feeds. If the first half were drawn at once, "[1" would
  // show up in the page as text.
  spy_feed(*tap, "\x1b[1");
  spy_feed(*tap, ";31mcd");
  auto [html, rebuilt] = spy_screen_html(*tap);
  // The first call built the view, so both halves went into that kept view and not into a fresh
  // replay, where they would already be joined.
  EXPECT_FALSE(rebuilt);
  EXPECT_EQ(html.find("[1"), std::string::npos) << html;
  EXPECT_NE(html.find("cd"), std::string::npos) << html;
}

}  // namespace
}  // namespace kestrove
