/*
 * Runs the parts of the terminal that wait (paging, flushing, prompts and the start-up probe)
 * against scripted input on a fake clock, so a timeout of a minute costs no real time. A Chunk is
 * a delay and the bytes that arrive after it; the rig feeds them to the Term's stream and records
 * what was written. Tests then compare the echoed bytes, the returned value, the flags left on the
 * Term and the time that passed. Input that no prompt or probe used has to stay in the Term's
 * input buffer for the next reader.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "session/socket_stream.hpp"
#include "term/line_input.hpp"
#include "tests/support/term_support.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
using kestrove::testing::TermRig;
using Chunks = std::vector<ScriptedStream::Chunk>;
namespace asio = boost::asio;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The search goes on one byte after each hit, so overlapping hits count. That makes the wipe
// checks strict: 13 erasures in a row would count as two runs of 12.
size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The prompt "[Hit a key] " is 12 characters wide, and "\b \b" steps back, blanks one cell and
// steps back again.
const std::string kWipe12 = repeat("\b \b", 12);
// "[Yes] No " and "Yes [No] " are both 9 characters wide, so one wipe fits either state of the
// question.
const std::string kWipe9 = repeat("\b \b", 9);
// Saves the cursor, moves it 255 cells down and right, asks for its position and restores it. A
// terminal stops the move at its edges, so the position it reports is its size.
const std::string kProbe = "\r\n\x1b[s\x1b[255B\x1b[255C\x1b[6n\x1b[u";

// A call that throws nothing gives Failure, so a test that expects WriteFailed also fails when the
// call succeeds. Exceptions other than Error pass through.
template <class F>
ErrorKind kind_of_failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  return ErrorKind::Failure;
}

}  // namespace

// The prompt comes after rows - 1 lines: 23 on a 24-row screen, even if no text follows, and 9 on
// a 10-row one, so 30 lines pause at 9, 18 and 27. The stop keys set abort in both writers, but
// only term_print_bytes ends there, with 23 lines written; term_print carries on to 30.
TEST(TermPaging, PromptsEveryScreenful) {
  struct Case {
    const char* name;
    uint16_t rows;
    bool paging;
    int lines;
    std::string keys;  // one key per second
    bool screen_bytes;  // term_print_bytes instead of term_print
    size_t prompts;
    bool abort;
    size_t lines_written;
  };
  const Case cases[] = {
      {"one pause in 30 lines", 24, true, 30, " ", false, 1, false, 30},
      {"screen bytes pause too", 24, true, 30, " ", true, 1, false, 30},
      {"exactly a screenful", 24, true, 23, " ", false, 1, false, 23},
      {"q stops screen bytes", 24, true, 30, "q", true, 1, true, 23},
      {"N stops screen bytes", 24, true, 30, "N", true, 1, true, 23},
      {"ctrl-c stops screen bytes", 24, true, 30, "\x03", true, 1, true, 23},
      {"q marks but text goes on", 24, true, 30, "q", false, 1, true, 30},
      {"small screen pauses often", 10, true, 30, "abc", false, 3, false, 30},
      {"paging off", 24, false, 100, "", false, 0, false, 100},
      {"too few rows to page", 3, true, 100, "", false, 0, false, 100},
  };
  for (const auto& c : cases) {
    Chunks chunks;
    for (char k : c.keys) chunks.push_back({1s, std::string(1, k)});
    TermRig rig(chunks);
    rig.term->rows = c.rows;
    rig.term->paging = c.paging;
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    if (c.screen_bytes) rig.run(term_print_bytes(*rig.term, text));
    else rig.run(term_print(*rig.term, text));
    std::string seen = rig.seen();
    EXPECT_EQ(count(seen, "[Hit a key] "), c.prompts) << c.name;
    // Each prompt must also be wiped again, or it would stay in the middle of the text.
    EXPECT_EQ(count(seen, kWipe12), c.prompts) << c.name;
    EXPECT_EQ(rig.term->abort, c.abort) << c.name;
    EXPECT_EQ(count(seen, "line "), c.lines_written) << c.name;
    // No answer to the prompt, not even N, may change the paging setting for later text.
    EXPECT_TRUE(rig.term->paging == c.paging) << c.name;
  }
}

TEST(TermPaging, PromptComesAfterTheLastLineOfAScreenAndColourReturns) {
  TermRig rig({{1s, " "}});
  rig.term->attr.fg = 2;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\r\n";
  rig.run(term_print(*rig.term, text));
  std::string seen = rig.seen();
  // The prompt has its own bright red, and the wipe comes before the colour change. The text's
  // green is written again only when the next character needs it.
  std::string expected_turn = "line 22\r\n\x1b[0;1;31;40m[Hit a key] " + kWipe12 +
                              "\x1b[0;32;40mline 23";
  EXPECT_NE(seen.find(expected_turn), std::string::npos) << seen;
  EXPECT_EQ(rig.term->lines, 7);
}

TEST(TermPaging, CtrlCDuringOutputStopsAtTheNextLineAndDropsTypedAhead) {
  // Ctrl-C discards what was typed before it (ab) and keeps what came after (cd). The literal is
  // split because c and d are hex digits and would otherwise be read as part of the \x03 escape.
  TermRig rig({{0ms, "ab\x03" "cd"}});
  rig.term->paging = false;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\r\n";
  rig.run(term_print_bytes(*rig.term, text));
  EXPECT_TRUE(rig.term->abort);
  EXPECT_EQ(rig.seen(), "line 0\r\n");
  EXPECT_EQ(std::string(rig.term->input.begin(), rig.term->input.end()), "cd");
}

// A stalled write is given up after 60 s, the unsent output is dropped and the Term is marked as
// hung up. The mark does not shorten a later flush: the second one waits its own 60 s, which
// brings the clock to 120 s.
TEST(TermFlush, StalledPeerFailsAfterSixtySecondsEachTime) {
  TermRig rig;
  rig.log->stall_writes = true;
  rig.run(term_print(*rig.term, "hello"));
  EXPECT_EQ(kind_of_failure([&] { rig.run(term_flush(*rig.term)); }), ErrorKind::WriteFailed);
  EXPECT_EQ(rig.time.elapsed(), 60s);
  EXPECT_TRUE(rig.term->hung_up);
  EXPECT_TRUE(rig.term->output.empty());
  rig.run(term_print(*rig.term, "again"));
  EXPECT_EQ(kind_of_failure([&] { rig.run(term_flush(*rig.term)); }), ErrorKind::WriteFailed);
  EXPECT_EQ(rig.time.elapsed(), 120s);
}

// An error from the stream gives the same kind as a timeout, but at once, with no time passed.
TEST(TermFlush, FailedWriteIsWriteFailed) {
  TermRig rig;
  rig.log->fail_writes = true;
  rig.run(term_print(*rig.term, "hello"));
  EXPECT_EQ(kind_of_failure([&] { rig.run(term_flush(*rig.term)); }), ErrorKind::WriteFailed);
  EXPECT_EQ(rig.time.elapsed(), 0s);
}

// Uses a real loopback connection to show that a blocked write suspends only its own coroutine.
// Both terminals share one io_context, so if the flush blocked the thread, the answer due at 5 s
// could not arrive in time.
TEST(TermFlush, SocketPeerThatStopsReadingBlocksNoOtherCaller) {
  FakeTime time;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The connect below can finish before accept is called
  // because the listening socket queues it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket peer(io);  // connects and then never reads
  peer.connect(acceptor.local_endpoint());
  auto server_side = acceptor.accept();
  // Small buffers on both ends keep the kernel from taking in the whole text; the 4 MiB printed
  // below is far more than they hold, so the write cannot finish.
  server_side.set_option(asio::socket_base::send_buffer_size(4096));
  peer.set_option(asio::socket_base::receive_buffer_size(4096));
  Term stalled(make_socket_stream(std::move(server_side)));
  stalled.paging = false;
  Term other(std::make_unique<ScriptedStream>(Chunks{{5s, "yes\r"}}));

  std::optional<ErrorKind> stalled_end;
  std::chrono::nanoseconds stalled_at{}, other_at{};
  std::string answer;
  // Neither coroutine starts until time.run drives io, and the locals they capture by reference
  // outlive that call.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The error has to be caught in here, since asio::detached would discard it and the test
        // could not see its kind.
        try {
          co_await term_print(stalled, std::string(4 << 20, 'x'));
          co_await term_flush(stalled);
        } catch (const Error& e) {
          stalled_end = e.kind();
        }
        stalled_at = time.elapsed();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await term_get_line(other, "", 10, 0);
        other_at = time.elapsed();
      },
      asio::detached);
  time.run(io);
  EXPECT_EQ(stalled_end, ErrorKind::WriteFailed);
  EXPECT_EQ(stalled_at, 60s);
  EXPECT_TRUE(stalled.hung_up);
  EXPECT_EQ(answer, "yes");
  EXPECT_EQ(other_at, 5s);
}

// Checks the result and the exact echo of each option and editing key. An initial value behaves
// like selected text: the first character the line accepts wipes and replaces it, while Backspace,
// a cursor key or a tab keeps it for editing. With "80" and a limit of 3, typing 132 first erases
// two cells and gives 132; appending would have stopped at 801.
TEST(TermPrompts, GetLine) {
  struct Case {
    const char* name;
    std::string initial;
    size_t max;
    uint32_t opts;
    Chunks typed;
    std::string result;
    std::string echo;
  };
  const std::string bs = "\b \b";
  // The 200 ms gap after an ESC lets it be taken as a key of its own and not as the start of a
  // sequence. Hidden input echoes stars, but a space still shows as a space. Trimming changes only
  // the result, not the echo. Byte 0xE1, the sharp s of CP437, is capitalised to a single S.
  const Case cases[] = {
      {"auto enter when full", "", 3, LineOpts::auto_enter, {{0ms, "abc"}}, "abc", "abc\r\n"},
      {"capitalise words", "", 30, LineOpts::capitalise, {{0ms, "john smith\r"}}, "John Smith",
       "John Smith\r\n"},
      {"capitalise uses full upper case", "", 30, LineOpts::capitalise, {{0ms, "\xE1" "a\r"}},
       "Sa", "Sa\r\n"},
      {"upper", "", 30, LineOpts::upper, {{0ms, "abc\r"}}, "ABC", "ABC\r\n"},
      {"hidden echoes stars, tab a space", "", 30, LineOpts::hidden, {{0ms, "ab\tc\r"}}, "ab c",
       "** *\r\n"},
      {"ctrl-u clears", "", 30, 0, {{0ms, "hello\x15\r"}}, "", "hello" + repeat(bs, 5) + "\r\n"},
      {"ctrl-x clears", "", 30, 0, {{0ms, "hel\x18lo\r"}}, "lo", "hel" + repeat(bs, 3) + "lo\r\n"},
      {"esc ignored", "", 30, 0, {{0ms, "a\x1b"}, {200ms, "b\r"}}, "ab", "ab\r\n"},
      {"esc cancels", "", 30, LineOpts::esc_cancels, {{0ms, "a\x1b"}, {200ms, "b\r"}}, "",
       "a\r\n"},
      {"ctrl-c cancels", "", 30, 0, {{0ms, "ab\x03"}}, "", "ab\r\n"},
      {"ctrl-c ignored", "", 30, LineOpts::ignore_ctrl_c, {{0ms, "a\x03" "b\r"}}, "ab",
       "ab\r\n"},
      {"digits only", "", 30, LineOpts::digits, {{0ms, "a1b2\r"}}, "12", "12\r\n"},
      {"trimmed", "", 30, 0, {{0ms, "  a \r"}}, "a", "  a \r\n"},
      {"keep spaces", "", 30, LineOpts::keep_spaces, {{0ms, "  a \r"}}, "  a ", "  a \r\n"},
      {"backspace", "", 30, 0, {{0ms, "abc\x08\r"}}, "ab", "abc" + bs + "\r\n"},
      {"full line ignores more", "", 2, 0, {{0ms, "abc\t\r"}}, "ab", "ab\r\n"},
      {"no newline", "", 30, LineOpts::no_newline, {{0ms, "ok\r"}}, "ok", "ok"},
      {"backspace first keeps the initial text for editing", "Bob", 30, 0, {{0ms, "\x08\x08ill\r"}}, "Bill",
       "Bob" + bs + bs + "ill\r\n"},
      // A pre-filled value is replaced by the first character typed.
      {"typing replaces the initial text", "Launceston, Tasmania", 30, 0, {{0ms, "Hobart\r"}}, "Hobart",
       "Launceston, Tasmania" + repeat(bs, 20) + "Hobart\r\n"},
      {"enter keeps the initial text", "Launceston", 30, 0, {{0ms, "\r"}}, "Launceston", "Launceston\r\n"},
      {"a cursor key first keeps it", "Bob", 30, 0, {{0ms, "\x1b[Cby\r"}}, "Bobby", "Bobby\r\n"},
      {"a tab first keeps it", "Bob", 30, 0, {{0ms, "\tJr\r"}}, "Bob Jr", "Bob Jr\r\n"},
      {"only the first key replaces", "80", 3, LineOpts::digits, {{0ms, "132\r"}}, "132",
       "80" + bs + bs + "132\r\n"},
      {"a character the line refuses keeps it selected", "80", 3, LineOpts::digits, {{0ms, "x1\r"}}, "1",
       "80" + bs + bs + "1\r\n"},
      {"a value at the limit is replaced, not refused", "abc", 3, 0, {{0ms, "x\r"}}, "x",
       "abc" + bs + bs + bs + "x\r\n"},
      {"hidden initial text is wiped as its stars", "pw", 30, LineOpts::hidden, {{0ms, "n\r"}}, "n",
       "**" + bs + bs + "*\r\n"},
      {"capitalise applies to the replacing text", "Hobart", 30, LineOpts::capitalise, {{0ms, "st helens\r"}},
       "St Helens", "Hobart" + repeat(bs, 6) + "St Helens\r\n"},
      {"ctrl-c still cancels", "Bob", 30, 0, {{0ms, "\x03"}}, "", "Bob\r\n"},
  };
  for (const auto& c : cases) {
    TermRig rig(c.typed);
    auto got = rig.run(term_get_line(*rig.term, c.initial, c.max, c.opts));
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(rig.seen(), c.echo) << c.name;
  }
}

// The text passed in counts as already typed, so it is echoed and the 2 is added to it.
// term_get_line would treat the 4 as selected and return 2.
TEST(TermPrompts, ContinuedLineKeepsWhatWasTypedAhead) {
  TermRig rig({{0ms, "2\r"}});
  EXPECT_EQ(rig.run(term_continue_line(*rig.term, "4", 6, LineOpts::digits)), "42");
  EXPECT_EQ(rig.seen(), "42\r\n");
}

TEST(TermPrompts, TypedLineSaysWhenKeysCameWhileFull) {
  struct Case {
    const char* name;
    std::string initial;
    uint32_t opts;
    std::string typed;
    std::string text;
    bool overflowed;
  };
  // The limit is 5. Once a key has been refused for lack of room the flag stays set: in the
  // backspace case f and g are lost, so it is true although the line ends up fitting. With
  // auto_enter the line returns at the fifth key and never looks at the sixth. Replacing a full
  // initial value empties it first, so nothing is refused.
  const Case cases[] = {
      {"fits", "", 0, "abcde\r", "abcde", false},
      {"one more than fits", "", 0, "abcdef\r", "abcde", true},
      {"a tab past the end", "", 0, "abcde\t\r", "abcde", true},
      {"cut, then backspace and a fitting end", "", 0, "abcdefg\x08x\r", "abcdx", true},
      {"auto enter takes the full line", "", LineOpts::auto_enter, "abcdef\r", "abcde", false},
      {"a replaced value does not count", "abcde", 0, "xy\r", "xy", false},
  };
  for (const auto& c : cases) {
    TermRig rig({{0ms, c.typed}});
    auto got = rig.run(term_get_typed_line(*rig.term, c.initial, 5, c.opts));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.overflowed, c.overflowed) << c.name;
  }
}

TEST(TermPrompts, GetNumber) {
  struct Case {
    uint64_t max;
    std::optional<uint64_t> dflt;
    std::string typed;
    std::optional<uint64_t> result;
    std::string echo;
  };
  // The prompt returns without Enter once another digit could not fit: with a limit of 250, 26
  // ends at once because 260 is too large, but 25 waits since 250 is still possible. A digit that
  // would pass the limit is ignored, so 251 and Enter give 25. A leading 0 is not echoed. Q quits
  // only as the first key. The default is not held to the limit, as 4 with a limit of 0 shows.
  const Case cases[] = {
      {9, {}, "5", 5, "5\r\n"},
      {9, {}, "03", 3, "3\r\n"},
      {9, {}, "Q", {}, "Q\r\n"},
      {9, 7, "\r", 7, "\r\n"},
      {9, {}, "\r", {}, "\r\n"},
      {250, {}, "250", 250, "250\r\n"},
      {250, {}, "26", 26, "26\r\n"},
      {250, {}, "251\r", 25, "25\r\n"},
      {250, {}, "2\x08" "7\r", 7, "2\b \b7\r\n"},
      {250, {}, "1q\x03", {}, "1\r\n"},
      {0, 4, "123\r", 4, "\r\n"},
  };
  for (const auto& c : cases) {
    TermRig rig({{0ms, c.typed}});
    auto got = rig.run(term_get_number(*rig.term, c.max, c.dflt));
    EXPECT_EQ(got, c.result) << c.typed;
    EXPECT_EQ(rig.seen(), c.echo) << c.typed;
  }
  // ESC gives no value even when there is a default; only Enter takes the default.
  TermRig esc({{0ms, "4\x1b"}});
  EXPECT_EQ(esc.run(term_get_number(*esc.term, 99, 1)), std::nullopt);
}

TEST(TermPrompts, YesNoOnAPlainTerminal) {
  TermRig rig({{0ms, " "}, {10ms, "\r"}});
  rig.term->ansi = false;
  EXPECT_TRUE(rig.run(term_yes_no(*rig.term, "Continue", false)));
  // Without ANSI the choice is redrawn by wiping 9 cells and writing it again. Space moves from No
  // to Yes, and Enter replaces both words with the answer. Byte 0xFB is the CP437 check mark.
  EXPECT_EQ(rig.seen(), "[\xFB] Continue? Yes [No] " + kWipe9 + "[Yes] No " + kWipe9 + "Yes\r\n");
}

TEST(TermPrompts, YesNoKeys) {
  struct Case {
    bool dflt;
    std::string typed;
    bool answer;
  };
  // Y and N answer at once, Ctrl-C means No whatever the default, and x is ignored. Up and Tab
  // switch the choice, so two tabs come back to the default Yes.
  const Case cases[] = {
      {true, "n", false}, {false, "Y", true}, {true, "\x03", false}, {false, "x\r", false},
      {false, "\x1b[A\r", true}, {true, "\t\t\r", true},
  };
  for (const auto& c : cases) {
    TermRig rig({{0ms, c.typed}});
    EXPECT_EQ(rig.run(term_yes_no(*rig.term, "Sure", c.dflt)), c.answer) << c.typed;
    std::string seen = rig.seen();
    // Only the end is compared, as the redraws before it depend on the keys. The answer is always
    // painted last, in bright white.
    std::string tail = c.answer ? "\x1b[0;1;37;40mYes\r\n" : "\x1b[0;1;37;40mNo\r\n";
    EXPECT_EQ(seen.substr(seen.size() - tail.size()), tail) << c.typed;
    EXPECT_NE(seen.find(c.dflt ? "[Yes]" : "[No]"), std::string::npos);
  }
}

TEST(TermProbe, ReportsDecideAnsiSizeAndUtf8) {
  struct Case {
    const char* name;
    std::optional<bool> choice;
    Chunks replies;
    bool ansi, utf8;
    uint16_t rows, cols;
    std::string left_in_input;
  };
  // Any cursor report proves ANSI; without one, UTF-8 is on only if the caller asked for it. With
  // no choice given, a second report decides: after a three-byte UTF-8 mark of no width the cursor
  // is still in column 1, while a CP437 terminal shows three characters and reports 1 + 3 = 4. A
  // report too small to be a real screen leaves 24 by 80 but still counts as ANSI.
  const Case cases[] = {
      {"big screen", false, {{100ms, "\x1b[50;132R"}}, true, false, 50, 132, ""},
      {"tiny report keeps size", false, {{100ms, "\x1b[3;10R"}}, true, false, 24, 80, ""},
      {"no answer", false, {}, false, false, 24, 80, ""},
      {"no answer, utf-8 wanted", true, {}, false, true, 24, 80, ""},
      {"no answer, detect", {}, {}, false, false, 24, 80, ""},
      {"utf-8 told", true, {{100ms, "\x1b[24;80R"}}, true, true, 24, 80, ""},
      {"utf-8 detected", {}, {{50ms, "\x1b[24;80R"}, {100ms, "\x1b[24;1R"}}, true, true, 24, 80,
       ""},
      {"cp437 detected", {}, {{50ms, "\x1b[24;80R"}, {100ms, "\x1b[24;4R"}}, true, false, 24, 80,
       ""},
      {"keys around the reports kept", {},
       {{50ms, "ab\x1b[24;80Rcd"}, {100ms, "e\x1b[24;1Rf"}}, true, true, 24, 80, "abcdef"},
      {"huge report clamped", false, {{50ms, "\x1b[65535;65535R"}}, true, false, kMaxTermRows,
       kMaxTermCols, ""},
      {"junk reply kept as keys", false, {{50ms, "hello"}}, false, false, 24, 80, "hello"},
  };
  for (const auto& c : cases) {
    TermRig rig(c.replies);
    rig.run(term_probe_size(*rig.term, c.choice));
    EXPECT_EQ(rig.term->ansi, c.ansi) << c.name;
    EXPECT_EQ(rig.term->utf8, c.utf8) << c.name;
    EXPECT_EQ(rig.term->rows, c.rows) << c.name;
    EXPECT_EQ(rig.term->cols, c.cols) << c.name;
    // Keys that arrive before, between or after the reports must stay in order for the first
    // prompt.
    EXPECT_EQ(std::string(rig.term->input.begin(), rig.term->input.end()), c.left_in_input)
        << c.name;
    EXPECT_EQ(rig.log->written.substr(0, kProbe.size()), kProbe) << c.name;
    EXPECT_LT(rig.time.elapsed(), 4500ms) << c.name;
  }
}

TEST(TermProbe, SilentTerminalCostsTwoAndAHalfSeconds) {
  TermRig rig;
  rig.run(term_probe_size(*rig.term, std::nullopt));
  EXPECT_FALSE(rig.term->ansi);
  EXPECT_GE(rig.time.elapsed(), 2500ms);
  EXPECT_LT(rig.time.elapsed(), 2800ms);
  // A terminal that ignored the first question is not sent the mark test, so there is no second
  // wait.
  EXPECT_EQ(rig.log->written, kProbe);
}

TEST(TermProbe, DetectWritesTheMarkTestAndCleansTheLine) {
  TermRig rig({{50ms, "\x1b[24;80R"}, {100ms, "\x1b[24;1R"}});
  rig.run(term_probe_size(*rig.term, std::nullopt));
  // The mark is written at the start of the line, and the closing carriage return and ESC [K erase
  // whatever a terminal without UTF-8 showed for it.
  EXPECT_EQ(rig.seen(), kProbe + "\r\xEF\xBB\xBF\x1b[6n\r\x1b[K");
}

TEST(TermProbe, ReportedWindowSizeWins) {
  TermRig rig({{50ms, "\x1b[50;132R"}});
  // The slot takes columns then rows, the reverse of a cursor report. A size the connection gave
  // beats the 50 by 132 that the terminal reports.
  rig.term->window_slot->store(100, 40);
  rig.run(term_probe_size(*rig.term, false));
  EXPECT_EQ(rig.term->cols, 100);
  EXPECT_EQ(rig.term->rows, 40);
}

TEST(TermProbe, FloodDuringTheProbeStaysBounded) {
  Chunks flood;
  // 300 chunks of 1024 bytes over 3 s, with no report among them. Arriving bytes must neither
  // extend the wait, which has to end before the flood does, nor grow the input buffer past its
  // limit.
  for (int i = 0; i < 300; ++i) flood.push_back({10ms, std::string(1024, 'x')});
  TermRig rig(flood);
  rig.run(term_probe_size(*rig.term, std::nullopt));
  EXPECT_FALSE(rig.term->ansi);
  EXPECT_LE(rig.term->input.size(), kMaxInputBytes);
  EXPECT_LT(rig.time.elapsed(), 3s);
}
