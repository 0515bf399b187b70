// Message text operations: wrapping, code filtering, reply subjects,
// quoting, Message-IDs and reply threads.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/cpu_time.hpp"
#include "tests/support/db_fixture.hpp"
#include "msgs/msgs.hpp"

using namespace kestrove;
using kestrove::testing::make_msg;

namespace {

using Lines = std::vector<std::string>;

// Each row gives a body, a width and the exact lines wanted. Two ways of counting meet here:
// whether a line fits goes by what shows, so a colour code and 79 letters fit in 79, but cutting
// an overlong word counts the Ctrl-A code, so at width 10 the first piece is the 2-byte code and 8
// letters. Escape sequences are free even then: 75 + 4 letters fill the 79 around a 7-byte
// sequence.
TEST(WrapMessageLines, Table) {
  const std::string x100(100, 'x');
  struct Case {
    const char* name;
    std::string body;
    // Columns that show, not bytes: "aaa bbb" is exactly 7 wide and stays together at 7, while at
    // 6 no two words fit on a line.
    size_t width;
    Lines want;
  } cases[] = {
      {"CR LF and a lone CR end lines", "Hello\r\nWorld\r", 79, {"Hello", "World"}},
      {"blank lines inside stay, at the end go", "a\n\n\nb\n\n", 79, {"a", "", "", "b"}},
      {"a word longer than the width is cut", x100, 79, {std::string(79, 'x'), std::string(21, 'x')}},
      {"words move whole", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"one word per line at width 6", "aaa bbb ccc", 6, {"aaa", "bbb", "ccc"}},
      {"colour codes take no room", "\x01h" + std::string(79, 'y'), 79, {"\x01h" + std::string(79, 'y')}},
      {"a long coded word is cut counting the code",
       "\x01h" + std::string(18, 'y'),
       10,
       {"\x01h" + std::string(8, 'y'), std::string(10, 'y')}},
      {"control and SEEN-BY lines are left out",
       "\x01MSGID: 1:2/3 12345678\r\nSEEN-BY: 1/2 3\r\n\x01hHello\r\n SEEN-BY: 1/2",
       79,
       {"\x01hHello", " SEEN-BY: 1/2"}},
      {"a coded line without a colon is shown", "\x01Hello", 79, {"\x01Hello"}},
      {"only control and blank lines give nothing", "\x01PID: x\r\n  \r\n\x01TZUTC: 0100\r\n", 79, {}},
      {"runs of spaces inside a folded line stay", "ab  cd  ef gh", 8, {"ab  cd ", "ef gh"}},
      {"spaces at the start of a folded line are lost", "abcdef   gh", 6, {"abcdef", "gh"}},
      // Cut inside, "\x1b[?1049" would swallow the next line's first
      // letter and "h" would show; a colour's tail would show as text.
      {"an escape sequence takes no room and is never cut",
       std::string(75, 'x') + "\x1b[1;31m" + std::string(10, 'y'),
       79,
       {std::string(75, 'x') + "\x1b[1;31m" + "yyyy", std::string(6, 'y')}},
      {"a long word ending at a sequence", std::string(79, 'x') + "\x1b[?1049h", 79,
       {std::string(79, 'x') + "\x1b[?1049h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_message_lines(c.body, c.width), c.want);
  }
}

// The two bodies take opposite paths: one word that must be cut again and again, and thousands of
// words that are folded at spaces. Work that grew with the square of the length would show up
// here.
TEST(WrapMessageLines, HugeBodiesStayFast) {
  // 64 KB with no space at all, and 64 KB of short words.
  const std::string word(65536, 'z');
  std::string words;
  while (words.size() < 65536) words += "lorem ipsum ";
  const auto start = kestrove::testing::process_cpu_time();
  auto a = wrap_message_lines(word, 79);
  auto b = wrap_message_lines(words, 79);
  const auto took = kestrove::testing::process_cpu_time() - start;
  // 65536 is 829 full lines of 79 and 45 letters over, so 830 lines are due and the last one holds
  // 45.
  ASSERT_EQ(a.size(), 65536 / 79 + 1);
  EXPECT_EQ(a.back().size(), 65536 % 79);
  for (const auto& l : b) EXPECT_LE(l.size(), 79u);
  EXPECT_LT(took, std::chrono::seconds(1));
}

// The restriction letters decide what is taken out: A covers Ctrl-A codes and escape sequences, B
// covers the bell. They count in either case, as the "ab" row shows, and a user of level 90 is
// exempt from both. After a Ctrl-A the whole UTF-8 letter goes, here both bytes of C3 A9, since
// dropping one byte would leave broken text.
TEST(FilterBodyCodes, ByRestrictionLetters) {
  const std::string body = "\x01hRed\x1b[1;31m text\x07";
  struct Case {
    const char* name;
    std::string restrict;
    uint8_t level;
    std::string body;
    std::string want;
  } cases[] = {
      {"A removes codes and escapes, keeps the bell", "A", 50, body, "Red text\x07"},
      {"AB removes all three", "ab", 50, body, "Red text"},
      {"B only removes the bell", "B", 50, body, "\x01hRed\x1b[1;31m text"},
      {"a sysop keeps everything", "AB", 90, body, body},
      {"no letter keeps everything", "PN", 50, body, body},
      {"ESC ( B keeps the (B", "A", 50, "x\x1b(By", "x(By"},
      {"ESC [ with no letter takes the rest", "A", 50, "keep\x1b[12;", "keep"},
      {"a Ctrl-A at the very end goes", "A", 50, "end\x01", "end"},
      {"a Ctrl-A before a multi-byte letter takes the whole letter", "A", 50, "a\x01\xC3\xA9z", "az"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user for each row, so no letters or level carry over from the row before.
    User u = user_default();
    u.restrict = c.restrict;
    u.level = c.level;
    EXPECT_EQ(filter_body_codes(u, c.body), c.want);
  }
}

// An existing prefix is kept as written, in either case and with or without a space after it. The
// colon is what makes it a prefix, so a bare "re" is an ordinary subject and gets one.
TEST(ReplySubject, Table) {
  EXPECT_EQ(reply_subject("RE:hello"), "RE:hello");
  EXPECT_EQ(reply_subject("Re: x"), "Re: x");
  EXPECT_EQ(reply_subject("Hello"), "Re: Hello");
  EXPECT_EQ(reply_subject("re"), "Re: re");
  EXPECT_EQ(reply_subject(""), "Re: ");
}

TEST(QuoteMessage, InitialsAndWidth) {
  Msg m = make_msg("GENERAL", "s");
  m.from_name = "John  Smith Jr";
  m.body = std::string(80, 'w') + "\r\n\r\nsecond";
  auto q = quote_message(m, 80);
  // The 80 letters make two lines, the blank line and "second" one each, and an empty line closes
  // the quote though the body does not end with a line break.
  ASSERT_EQ(q.size(), 5u);
  // The initials come from the first two words only, and the double space between them adds none.
  // The text gets the width less 6, here 80 - 6 = 74 letters.
  EXPECT_EQ(q[0], " JS> " + std::string(74, 'w'));
  EXPECT_EQ(q[1], " JS> " + std::string(6, 'w'));
  // A blank line is passed on bare, without the quote prefix.
  EXPECT_EQ(q[2], "");
  EXPECT_EQ(q[3], " JS> second");
  EXPECT_EQ(q[4], "");
  m.from_name = "Gandalf";
  m.body = std::string(30, 'v');
  q = quote_message(m, 16);
  EXPECT_EQ(q[0], " G> " + std::string(10, 'v'));
  // Width 3 less 6 would be negative; the text never gets fewer than 10 columns, so the quote is
  // the same as at width 16.
  q = quote_message(m, 3);
  EXPECT_EQ(q[0], " G> " + std::string(10, 'v'));
  m.from_name = "";
  EXPECT_EQ(quote_message(m, 80)[0], " > " + std::string(30, 'v'));
}

// An ID is made of the message number, the area in lower case, the clock's seconds and the system
// name in lower case. The next ID raises only the number and keeps the time as it was.
TEST(MessageIds, FormAndNext) {
  kestrove::testing::FixedZone zone("UTC");
  auto clock = std::make_shared<ManualClock>(1'700'000'123);
  set_clock(clock);
  EXPECT_EQ(make_msgid("KESTROVE", "GENERAL", 12), "<12.general.1700000123@kestrove>");
  EXPECT_EQ(make_msgid("KeStRoVe", "MAIL", 1700000123), "<1700000123.mail.1700000123@kestrove>");
  set_clock(nullptr);
  EXPECT_EQ(next_msgid("<12.general.5@x>"), "<13.general.5@x>");
  // The number is raised as a whole, so 999 grows by a digit.
  EXPECT_EQ(next_msgid("<999.mail.5@x>"), "<1000.mail.5@x>");
  // Anything not of that form is left alone (no number, or not ours).
  EXPECT_EQ(next_msgid("<abc.general.5@x>"), "<abc.general.5@x>");
  EXPECT_EQ(next_msgid("1:2/3 abcdef01"), "1:2/3 abcdef01");
  EXPECT_EQ(next_msgid(""), "");
}

// A list of messages linked by number or Message-ID.
Msg linked(int64_t id, int64_t num, std::string msgid, int64_t reply_to = 0,
           std::string reply_msgid = "") {
  Msg m;
  m.id = id;
  m.num = num;
  m.msgid = std::move(msgid);
  // This is the parent's num, not its id; 0 means no link by number. The list in
  // OrderDepthAndCycles keeps ids at ten times the num, so mixing the two up would show.
  m.reply_to = reply_to;
  m.reply_msgid = std::move(reply_msgid);
  return m;
}

TEST(Threads, OrderDepthAndCycles) {
  // 1 <- 2 <- 4 (by number), 1 <- 3 (by Message-ID), 5 alone; 6 and 7 point
  // at each other.
  std::vector<Msg> list = {
      linked(10, 1, "<a>"),           linked(20, 2, "<b>", 1),
      linked(30, 3, "<c>", 0, "<a>"), linked(40, 4, "<d>", 2),
      linked(50, 5, "<e>"),           linked(60, 6, "<f>", 0, "<g>"),
      linked(70, 7, "<g>", 0, "<f>"),
  };
  // The results are indices into the list, not message numbers. Asked about message 4, the order
  // first climbs to the root 1, then goes down each branch before its sibling: 1, 2, 4, then 3.
  EXPECT_EQ(thread_order(list, list[3]), (std::vector<size_t>{0, 1, 3, 2}));
  EXPECT_EQ(thread_order(list, list[4]), (std::vector<size_t>{4}));
  EXPECT_EQ(reply_depth(list, 3), 2);
  EXPECT_EQ(reply_depth(list, 2), 1);
  EXPECT_EQ(reply_depth(list, 0), 0);
  // Messages 6 and 7 answer each other without end, so the climb stops at the depth limit of 31.
  EXPECT_EQ(reply_depth(list, 5), 31);
  // The climb from 6 reaches 7 and stops there, because the next parent would be 6 again; 7
  // therefore leads the thread.
  EXPECT_EQ(thread_order(list, list[5]), (std::vector<size_t>{6, 5}));
  // A message not in the list starts from the first one.
  EXPECT_EQ(thread_order(list, linked(99, 99, "<z>")), (std::vector<size_t>{0, 1, 3, 2}));
  // A moved reply (number link cut) is still found by Message-ID.
  list[1].reply_to = 0;
  list[1].reply_msgid = "<a>";
  EXPECT_EQ(thread_order(list, list[1]), (std::vector<size_t>{0, 1, 3, 2}));
}

// All 1499 later messages answer the first. The result stops at 1001 entries, the root and its
// first 1000 replies, and the other 499 are left out.
TEST(Threads, CollectStopsAtTheCap) {
  std::vector<Msg> list;
  list.push_back(linked(1, 1, "<r>"));
  for (int i = 2; i <= 1500; ++i) list.push_back(linked(i, i, "<" + std::to_string(i) + ">", 1));
  std::vector<size_t> out;
  collect_thread(list, 0, out);
  ASSERT_EQ(out.size(), 1001u);
  EXPECT_EQ(out[1000], 1000u);
  // Already collected indices are not added again.
  std::vector<size_t> pre = {5};
  collect_thread(list, 5, pre);
  EXPECT_EQ(pre, (std::vector<size_t>{5}));
}

// Each message answers the one before, 1200 deep. The climb from the last one still reaches index
// 0, so it is not held to the 1001 entries that limit the result; the message asked about lies
// beyond that cut.
TEST(Threads, DeepChainsNeedNoDeepStack) {
  std::vector<Msg> list;
  list.push_back(linked(1, 1, "<1>"));
  for (int i = 2; i <= 1200; ++i) list.push_back(linked(i, i, "", i - 1));
  auto order = thread_order(list, list.back());
  EXPECT_EQ(order.size(), 1001u);
  EXPECT_EQ(order.front(), 0u);
  // The true depth is 1199, but 31 is the most that is reported, the same value a cycle gives.
  EXPECT_EQ(reply_depth(list, 1199), 31);
}

}  // namespace
