#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "term/notices.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/term_support.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
using kestrove::testing::TermRig;
using Chunks = std::vector<ScriptedStream::Chunk>;
namespace asio = boost::asio;

namespace kestrove {
void PrintTo(const Key& k, std::ostream* os) {
  *os << "Key(" << int(k.kind) << "," << uint32_t(k.ch) << ")";
}
}  // namespace kestrove

namespace {

Key ch(char32_t c) { return Key::character(c); }
Key of(KeyKind k) { return Key::of(k); }

// Every key until the caller hangs up.
asio::awaitable<std::vector<Key>> all_keys(Term& t) {
  std::vector<Key> keys;
  try {
    for (;;) keys.push_back(co_await term_get_key(t));
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::HungUp) throw;
  }
  co_return keys;
}

// The scripted chunks, then an end of stream one second later.
Chunks then_close(Chunks c) {
  c.push_back({1000ms, ""});
  return c;
}

asio::awaitable<Key> key_or_blank(Term& t) {
  auto k = co_await term_get_key_timeout(t, 100);
  co_return k.value_or(Key{});
}

ErrorKind error_kind_of(TermRig& rig, asio::awaitable<Key> aw) {
  try {
    rig.run(std::move(aw));
  } catch (const Error& e) {
    return e.kind();
  }
  return ErrorKind::Failure;
}

}  // namespace

TEST(TermKeys, DecodingOverTimedChunks) {
  struct Case {
    const char* name;
    Chunks chunks;
    bool utf8;
    std::vector<Key> keys;
  };
  const std::string flood = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\x1b[24;80R";
    return s + "k";
  }();
  const Case cases[] = {
      {"cr lf", {{0ms, "\r\n"}}, false, {of(KeyKind::Enter)}},
      {"cr nul", {{0ms, std::string("\r\0", 2)}}, false, {of(KeyKind::Enter)}},
      {"lone cr, lone lf", {{0ms, "\r"}, {200ms, "x\n"}}, false,
       {of(KeyKind::Enter), ch('x'), of(KeyKind::Enter)}},
      {"lf after cr in a later chunk", {{0ms, "\r"}, {900ms, "\n"}}, false, {of(KeyKind::Enter)}},
      {"two crs", {{0ms, "\r\r"}}, false, {of(KeyKind::Enter), of(KeyKind::Enter)}},
      {"lone esc", {{0ms, "\x1b"}}, false, {of(KeyKind::Esc)}},
      {"esc then x", {{0ms, "\x1bx"}}, false, {of(KeyKind::Esc), ch('x')}},
      {"esc then late bracket", {{0ms, "\x1b"}, {100ms, "[A"}}, false,
       {of(KeyKind::Esc), ch('['), ch('A')}},
      {"esc then bracket in time", {{0ms, "\x1b"}, {50ms, "["}, {50ms, "A"}}, false,
       {of(KeyKind::Up)}},
      {"cursor keys both forms", {{0ms, "\x1b[A\x1bOB\x1b[C\x1bOD"}}, false,
       {of(KeyKind::Up), of(KeyKind::Down), of(KeyKind::Right), of(KeyKind::Left)}},
      {"editing keys",
       {{0ms, "\x1b[H\x1b[F\x1b[K\x1b[V\x1b[U\x1b[@\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~"
              "\x1b[7~\x1b[8~"}},
       false,
       {of(KeyKind::Home), of(KeyKind::End), of(KeyKind::End), of(KeyKind::PgUp),
        of(KeyKind::PgDn), of(KeyKind::Insert), of(KeyKind::Home), of(KeyKind::Insert),
        of(KeyKind::Delete), of(KeyKind::End), of(KeyKind::PgUp), of(KeyKind::PgDn),
        of(KeyKind::Home), of(KeyKind::End)}},
      {"ctrl arrows", {{0ms, "\x1b[1;5D\x1b[1;5C\x1b[5D\x1b[5C\x1bOc\x1bOd"}}, false,
       {of(KeyKind::CtrlLeft), of(KeyKind::CtrlRight), of(KeyKind::CtrlLeft),
        of(KeyKind::CtrlRight), of(KeyKind::CtrlRight), of(KeyKind::CtrlLeft)}},
      {"unknown sequence is dropped", {{0ms, "\x1b[11~y"}}, false, {ch('y')}},
      {"truncated sequence", {{0ms, "\x1b["}, {300ms, "z"}}, false, {ch('z')}},
      {"overlong sequence", {{0ms, "\x1b[123456789012A"}}, false,
       {ch('0'), ch('1'), ch('2'), ch('A')}},
      {"control bytes", {{0ms, std::string("\x01\x03\x1a\x08\x7f\t\0\x1c\x1f", 9)}}, false,
       {Key::ctrl('A'), Key::ctrl('C'), Key::ctrl('Z'), of(KeyKind::Backspace),
        of(KeyKind::Backspace), of(KeyKind::Tab)}},
      {"cursor report among keys", {{0ms, "a\x1b[24;80Rb"}}, false, {ch('a'), ch('b')}},
      {"flood of cursor reports", {{0ms, flood}}, false, {ch('k')}},
      {"cp437 byte", {{0ms, "\x82"}}, false, {ch(U'\u00E9')}},
      {"utf-8 character", {{0ms, "\xC3\xA9"}}, true, {ch(U'\u00E9')}},
      {"utf-8 split over chunks", {{0ms, "\xE2\x82"}, {150ms, "\xAC"}}, true, {ch(U'\u20AC')}},
      {"utf-8 lead that times out", {{0ms, "\xC3"}, {300ms, "\xA9z"}}, true, {ch('z')}},
      {"utf-8 cut short by ascii", {{0ms, "\xC3" "a"}}, true, {ch('a')}},
      {"utf-8 overlong forms", {{0ms, "\xC0\xAF" "b\xE0\x80\xAF" "c"}}, true, {ch('b'), ch('c')}},
      {"utf-8 stray bytes", {{0ms, "\x80\xFF" "d"}}, true, {ch('d')}},
  };
  for (const auto& c : cases) {
    TermRig rig(then_close(c.chunks), ScriptedStream::AtEnd::Close);
    rig.term->utf8 = c.utf8;
    auto keys = rig.run(all_keys(*rig.term));
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_TRUE(rig.term->hung_up) << c.name;
  }
}

TEST(TermKeys, TheEnterOfAChoiceIsPassedOverOnlyBeforeTheFirstWait) {
  // A choice ended at its digit started a door: an Enter that came before
  // the door's first key wait is the choice's (with the LF or NUL of its
  // line end); one that comes while the door waits is the door's own, as
  // is any other first key.
  struct Case {
    const char* name;
    Chunks chunks;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {"cr", {{0ms, "\rx"}}, {ch('x')}},
      {"cr lf", {{0ms, "\r\nx"}}, {ch('x')}},
      {"cr nul", {{0ms, std::string("\r\0x", 3)}}, {ch('x')}},
      {"lf", {{0ms, "\nx"}}, {ch('x')}},
      {"cr typed while the door waits", {{200ms, "\r"}}, {of(KeyKind::Enter)}},
      {"another key first", {{0ms, "y\r"}}, {ch('y'), of(KeyKind::Enter)}},
  };
  for (const auto& c : cases) {
    TermRig rig(then_close(c.chunks), ScriptedStream::AtEnd::Close);
    rig.term->enter_after_choice = true;
    EXPECT_EQ(rig.run(all_keys(*rig.term)), c.keys) << c.name;
    EXPECT_FALSE(rig.term->enter_after_choice) << c.name;
  }
  // The same in a wait with a time limit: the choice's Enter alone is no key.
  TermRig rig({{0ms, "\r\n"}});
  rig.term->enter_after_choice = true;
  EXPECT_EQ(rig.run(key_or_blank(*rig.term)), Key{});
}

TEST(TermKeys, CursorReportsSetTheSizeWithinBounds) {
  struct Case {
    std::string report;
    uint16_t rows, cols;
  };
  const Case cases[] = {
      {"\x1b[24;80R", 24, 80},
      {"\x1b[2;10R", 5, 20},
      {"\x1b[50;65535R", 50, kMaxTermCols},
      {"\x1b[65535;65535R", 24, 80},  // too long to be collected: dropped as junk
  };
  for (const auto& c : cases) {
    TermRig rig(then_close({{0ms, c.report}}), ScriptedStream::AtEnd::Close);
    rig.run(all_keys(*rig.term));
    EXPECT_EQ(rig.term->rows, c.rows) << c.report;
    EXPECT_EQ(rig.term->cols, c.cols) << c.report;
  }
}

TEST(TermKeys, ReadErrorHangsUp) {
  TermRig rig({{0ms, "a"}}, ScriptedStream::AtEnd::ReadError);
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('a'));
  EXPECT_EQ(error_kind_of(rig, term_get_key(*rig.term)), ErrorKind::HungUp);
  EXPECT_TRUE(rig.term->hung_up);
}

asio::awaitable<void> wait_for_a_key(Term& t) { co_await term_get_key(t); }
asio::awaitable<void> look_with_no_time_left(Term& t) { co_await term_wait_input(t, 0ms); }
asio::awaitable<void> print_two_lines(Term& t) { co_await term_print(t, "a\r\nb"); }

// A failed read ends the call as a plain hang-up, so its cause is kept in
// the log, whichever read met it: a key wait's, the one look when no time is
// left, or the look for a Ctrl-C after a printed line (the print goes on).
TEST(TermKeys, ReadFailureCauseIsLogged) {
  const std::string line = std::string("reading the caller's connection failed: ") +
                           boost::system::system_error(asio::error::connection_reset).what();
  struct Case {
    const char* name;
    asio::awaitable<void> (*run)(Term&);
    std::optional<ErrorKind> ends;
  };
  const Case cases[] = {
      {"key wait", wait_for_a_key, ErrorKind::HungUp},
      {"no time left", look_with_no_time_left, ErrorKind::HungUp},
      {"printing", print_two_lines, std::nullopt},
  };
  for (const auto& c : cases) {
    kestrove::testing::LogCapture log;
    TermRig rig({}, ScriptedStream::AtEnd::ReadError);
    std::optional<ErrorKind> ended;
    try {
      rig.run(c.run(*rig.term));
    } catch (const Error& e) {
      ended = e.kind();
    }
    EXPECT_EQ(ended, c.ends) << c.name;
    EXPECT_EQ(log.count(line), 1u) << c.name;
    if (!c.ends) {
      EXPECT_TRUE(kestrove::testing::has(rig.seen(), "a\r\nb")) << c.name;
    }
  }
}

TEST(TermLimits, IdleCallerIsWarnedOnceThenDropped) {
  TermRig rig;
  EXPECT_EQ(error_kind_of(rig, term_get_key(*rig.term)), ErrorKind::Idle);
  EXPECT_TRUE(rig.term->hung_up);
  auto elapsed = rig.time.elapsed();
  EXPECT_GE(elapsed, 300s);
  EXPECT_LT(elapsed, 301s);
  const std::string warning = "Are you still there? Press a key.";
  int warnings = 0;
  for (const auto& [when, bytes] : rig.log->timeline) {
    if (bytes.find(warning) == std::string::npos) continue;
    ++warnings;
    EXPECT_GE(when, 240s);
    EXPECT_LT(when, 241s);
    EXPECT_EQ(bytes.front(), '\a');
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_NE(rig.log->written.find("No key pressed for a while. Goodbye."), std::string::npos);
}

TEST(TermLimits, AKeyRestartsTheIdleClock) {
  TermRig rig({{250s, "x"}});
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('x'));
  EXPECT_EQ(error_kind_of(rig, term_get_key(*rig.term)), ErrorKind::Idle);
  EXPECT_GE(rig.time.elapsed(), 550s);
  EXPECT_LT(rig.time.elapsed(), 551s);
}

TEST(TermLimits, TimeLimitEndsTheCall) {
  TermRig rig;
  rig.term->deadline = rig.time.timers().now() + 10s;
  EXPECT_EQ(error_kind_of(rig, term_get_key(*rig.term)), ErrorKind::OutOfTime);
  EXPECT_TRUE(rig.term->hung_up);
  EXPECT_GE(rig.time.elapsed(), 10s);
  EXPECT_LT(rig.time.elapsed(), 11s);
  EXPECT_NE(rig.log->written.find("Your time is up for today. Goodbye."), std::string::npos);

  TermRig late;
  late.term->deadline = late.time.timers().now();
  EXPECT_EQ(error_kind_of(late, key_or_blank(*late.term)), ErrorKind::OutOfTime);
}

TEST(TermLimits, TheSessionsCheckIsAskedWhileAKeyWaitGoesOnAndMayEndIt) {
  // A caller who types nothing is still within reach of what ends the call
  // from elsewhere: the check comes every period of the wait, not only at
  // a key; a check that throws ends the wait with its error.
  TermRig rig({{95s, "k"}});
  std::vector<std::chrono::nanoseconds> asked;
  rig.term->periodic_check = [&]() -> asio::awaitable<void> {
    asked.push_back(rig.time.elapsed());
    co_return;
  };
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('k'));
  ASSERT_EQ(asked.size(), 3u);
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_GE(asked[i], std::chrono::seconds(30 * (i + 1)));
    EXPECT_LT(asked[i], std::chrono::seconds(30 * (i + 1) + 1));
  }

  TermRig ended;
  ended.term->periodic_check = []() -> asio::awaitable<void> {
    throw Error::disconnected("password changed");
    co_return;
  };
  EXPECT_EQ(error_kind_of(ended, term_get_key(*ended.term)), ErrorKind::Disconnected);
  EXPECT_GE(ended.time.elapsed(), 30s);
  EXPECT_LT(ended.time.elapsed(), 31s);
}

TEST(TermLimits, NodeMessagesShowWhileWaitingAndKeepTheColour) {
  TermRig rig({{10s, "k"}});
  auto [tx, rx] = make_channel<std::string>();
  rig.term->messages = std::move(rx);
  rig.term->attr = CellAttr{1, 0, 3, 0};
  asio::co_spawn(
      rig.io,
      [tx = tx]() -> asio::awaitable<void> {
        co_await timers().sleep_for(3s);
        tx.send("Sysop: hello there");
      },
      asio::detached);
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('k'));
  bool shown = false;
  for (const auto& [when, bytes] : rig.log->timeline) {
    if (bytes.find("Sysop: hello there") == std::string::npos) continue;
    shown = true;
    EXPECT_GE(when, 3s);
    EXPECT_LE(when, 3500ms);
    EXPECT_EQ(bytes, "\r\nSysop: hello there\r\n");
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(rig.term->attr, (CellAttr{1, 0, 3, 0}));
}

// A message under a notice that was closed while it waited (a chat request
// withdrawn while the caller was busy) is dropped at the next key wait; one
// whose notice is still open, and a plain one, are shown as they are.
TEST(TermLimits, WithdrawnNoticesAreNotShownLater) {
  TermRig rig({{1s, "k"}});
  auto [tx, rx] = make_channel<std::string>();
  rig.term->messages = std::move(rx);
  const uint64_t withdrawn = notice_open();
  NoticeScope waiting;
  tx.send(notice_message(withdrawn, "Alice would like to chat"));
  tx.send(notice_message(waiting.id(), "Bob would like to chat"));
  tx.send("Sysop: hello there");
  notice_close(withdrawn);
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('k'));
  const std::string& seen = rig.log->written;
  EXPECT_EQ(seen.find("Alice"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nBob would like to chat\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nSysop: hello there\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1e'), std::string::npos) << seen;
  // Text that only looks like a notice's mark is shown whole.
  EXPECT_EQ(notice_shown("\x1e" "12x\x1e" "hi"), std::optional<std::string>("\x1e" "12x\x1e" "hi"));
}

// A node message with a long sender's name is folded at word boundaries for
// the caller's screen: no word is split at the edge of an 80-column screen.
TEST(TermLimits, NodeMessagesFoldAtWordsForTheScreen) {
  TermRig rig({{1s, "k"}});
  auto [tx, rx] = make_channel<std::string>();
  rig.term->messages = std::move(rx);
  rig.term->cols = 80;
  const std::string alias = "Bartholomew Quillfeather-Abernathy of Launceston";
  tx.send("\x07\x01n\x01h\x01y" + alias + " on node 3 would like to chat with you: press P "
          "in the chat menu to answer.");
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('k'));
  // What the screen shows: the codes take no room.
  std::string shown;
  const std::string& seen = rig.log->written;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == '\x01') {
      ++i;
    } else if (seen[i] == '\x1b' && i + 1 < seen.size() && seen[i + 1] == '[') {
      i += 2;
      while (i < seen.size() && !(seen[i] >= 0x40 && seen[i] <= 0x7e)) ++i;
    } else if (seen[i] != '\x07') {
      shown += seen[i];
    }
  }
  std::string words;
  size_t start = 0;
  while (start <= shown.size()) {
    size_t end = shown.find("\r\n", start);
    if (end == std::string::npos) end = shown.size();
    const std::string line = shown.substr(start, end - start);
    EXPECT_LE(line.size(), 79u) << shown;
    if (!line.empty()) words += (words.empty() ? "" : " ") + line;
    start = end + 2;
  }
  EXPECT_EQ(words, alias + " on node 3 would like to chat with you: press P in the chat menu to answer.")
      << shown;
}

// The sysop's hang-up reaches a caller who is only waiting: the message
// queued with it is shown, then the call ends.
TEST(TermLimits, TheSysopsHangUpEndsAKeyWait) {
  TermRig rig({{60s, "k"}});
  auto [tx, rx] = make_channel<std::string>();
  rig.term->messages = std::move(rx);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  rig.term->put_off = flag;
  asio::co_spawn(
      rig.io,
      [tx = tx, flag]() -> asio::awaitable<void> {
        co_await timers().sleep_for(3s);
        tx.send("The sysop has ended your call.");
        flag->store(true);
      },
      asio::detached);
  EXPECT_EQ(error_kind_of(rig, term_get_key(*rig.term)), ErrorKind::Disconnected);
  EXPECT_TRUE(rig.term->hung_up);
  EXPECT_LT(rig.time.elapsed(), 4s);
  EXPECT_NE(rig.log->written.find("The sysop has ended your call."), std::string::npos);
}

// A key typed as a node message comes in is the caller's next key, whichever
// the wait sees first: shown messages look for a Ctrl-C and so take in what
// was typed meanwhile. (Such a key once waited until the idle hang-up.)
TEST(TermLimits, AKeyTypedAsAMessageComesIsTheNextKey) {
  struct Case {
    const char* name;
    std::chrono::milliseconds key_at;      // when the caller's "x" arrives
    std::chrono::milliseconds message_at;  // when the message is sent
    bool queued_before;                    // the message waits before the key wait starts
    bool shown_first;                      // the message is on the screen before the key returns
  };
  const Case cases[] = {
      {"a message queued, the key already there", 0ms, 0ms, true, true},
      {"a message queued, the key a moment later", 5ms, 0ms, true, true},
      {"both at the same moment during the wait", 2s, 2s, false, false},
      {"the message just before the key", 2s, 1999ms, false, true},
      {"the key just before the message", 1999ms, 2s, false, false},
  };
  for (const Case& c : cases) {
    TermRig rig({{c.key_at, "x"}});
    auto [tx, rx] = make_channel<std::string>();
    rig.term->messages = std::move(rx);
    if (c.queued_before) {
      tx.send("BOB has logged on to node 2.");
    } else {
      asio::co_spawn(
          rig.io,
          [tx = tx, at = c.message_at]() -> asio::awaitable<void> {
            co_await timers().sleep_for(at);
            tx.send("BOB has logged on to node 2.");
          },
          asio::detached);
    }
    Key got{};
    int failed = -1;
    try {
      got = rig.run(term_get_key(*rig.term));
    } catch (const Error& e) {
      failed = int(e.kind());
    }
    ASSERT_EQ(got, ch('x')) << c.name << " (error kind " << failed << ")";
    EXPECT_LT(rig.time.elapsed(), 3s) << c.name;
    if (c.shown_first) {
      EXPECT_NE(rig.seen().find("BOB has logged on to node 2."), std::string::npos) << c.name;
    }
  }
}

// A node message shown during a key wait never pauses for a page, however
// full the page is: such a pause took the first letter the caller typed for
// the prompt (a name at "Login:" lost its first letter).
TEST(TermLimits, AMessageOnAFullPageTakesNoKey) {
  for (uint16_t lines : {uint16_t(0), uint16_t(22), uint16_t(23), uint16_t(40)}) {
    TermRig rig({{2s, "Al"}});
    auto [tx, rx] = make_channel<std::string>();
    rig.term->messages = std::move(rx);
    rig.term->rows = 24;
    rig.term->paging = true;
    rig.term->lines = lines;
    asio::co_spawn(
        rig.io,
        [tx = tx]() -> asio::awaitable<void> {
          co_await timers().sleep_for(1s);
          tx.send("BOB has logged off node 2.");
          tx.send("CAROL has logged on to node 3.");
        },
        asio::detached);
    EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('A')) << lines;
    EXPECT_EQ(rig.run(term_get_key(*rig.term)), ch('l')) << lines;
    EXPECT_NE(rig.seen().find("CAROL has logged on to node 3."), std::string::npos) << lines;
    EXPECT_EQ(rig.seen().find("[Hit a key]"), std::string::npos) << lines;
    EXPECT_TRUE(rig.term->paging) << lines;
  }
}

TEST(TermLimits, KeysArrivingAsAWaitEndsAreKept) {
  // The key comes exactly when each bounded wait runs out.
  TermRig rig({{500ms, "x"}, {1000ms, "y"}});
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) {
    auto k = rig.run(term_get_key_within(*rig.term, 500ms));
    if (k) keys.push_back(*k);
  }
  EXPECT_EQ(keys, (std::vector<Key>{ch('x'), ch('y')}));

  TermRig rig2({{100ms, "z"}});
  EXPECT_EQ(rig2.run(term_get_key_timeout(*rig2.term, 50)), std::nullopt);
  EXPECT_EQ(rig2.run(term_get_key_timeout(*rig2.term, 100)), ch('z'));
}

// A key wait cancelled from outside (its task stopped) ends at once, and
// the read it had under way is over with it: the connection is free for
// the next reader, and the caller's later byte reaches that reader.
TEST(TermLimits, ACancelledKeyWaitEndsAtOnceAndFreesTheConnection) {
  TermRig rig({{5s, "c"}});
  std::exception_ptr key_error;
  std::chrono::nanoseconds ended_at{};
  std::string after;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, term_get_key(*rig.term), asio::deferred),
        asio::co_spawn(ex, timers().sleep_for(1s), asio::deferred));
    auto [order, e_key, key, e_sleep] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)key;
    (void)e_sleep;
    key_error = e_key;
    ended_at = rig.time.elapsed();
    uint8_t buf[8];
    size_t n = co_await rig.term->conn->read_some(buf);
    after.assign(reinterpret_cast<char*>(buf), n);
  };
  rig.run(body());
  EXPECT_TRUE(key_error);
  EXPECT_EQ(ended_at, 1s);
  EXPECT_EQ(after, "c");
  EXPECT_EQ(rig.time.elapsed(), 5s);
}

TEST(TermLimits, KeyWithinAfterCrLfGivesNothing) {
  TermRig rig({{0ms, "\r\n"}});
  EXPECT_EQ(rig.run(term_get_key(*rig.term)), of(KeyKind::Enter));
  EXPECT_EQ(rig.run(term_get_key_within(*rig.term, 100ms)), std::nullopt);
  EXPECT_TRUE(rig.term->input.empty());
}

TEST(TermKeys, KeyFromAnAllowedSet) {
  TermRig rig({{0ms, "xy"}, {10ms, "\r"}, {10ms, "\x03"}, {10ms, "\xC3\xA9"}});
  rig.term->utf8 = true;
  auto pick = [&] { return rig.run(term_get_key_from(*rig.term, "YNQ\xC3\xA9", U'Q')); };
  EXPECT_EQ(pick(), U'Y');
  EXPECT_EQ(pick(), U'Q');
  EXPECT_EQ(pick(), U'Q');
  EXPECT_EQ(pick(), U'\u00E9');
}

TEST(TermKeys, InputFloodStaysBounded) {
  Chunks flood;
  for (int i = 0; i < 200; ++i) flood.push_back({0ms, std::string(1024, 'x')});
  TermRig rig(flood);
  // Long output polls for Ctrl-C after each line and so takes in the flood.
  rig.term->paging = false;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line\r\n";
  rig.run(term_print(*rig.term, text));
  EXPECT_LE(rig.term->input.size(), kMaxInputBytes);
  EXPECT_FALSE(rig.term->input.empty());
}
