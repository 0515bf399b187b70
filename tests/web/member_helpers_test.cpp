// The member pages' shared pieces without a server: who may see which area,
// the text cleaners, quoted lines, the HTML pieces with hostile text, the
// paging arithmetic, the order of the post checks, and the download body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/db_fixture.hpp"
#include "web/member/helpers.hpp"
#include "web/member/pages.hpp"

namespace kestrove {
namespace {

using testing::make_temp_dir;

// Calls the member pages' helpers directly with values built in memory and compares their results
// with exact strings or searched-for fragments. member() and areas_config() build the user and the
// site setup that the access checks share. The tests are mostly tables: a row holds an input and
// its expected result, a loop runs the rows, and the text after << names the failing one. Level 90
// is the dividing line in the access and restriction tests, so rows come in pairs on either side
// of it. The last test alone works on disk, with a temporary folder it removes at the end.
User member(uint8_t level, std::string restrict = "") {
  User u;
  u.id = 7;
  u.alias = "Mia";
  u.level = level;
  u.restrict = std::move(restrict);
  return u;
}

// Gives one group with one area and varies just the three settings under test; everything else
// keeps its default. The area code is "General" in mixed case so that lookups in another case have
// something to differ from.
Config areas_config(uint8_t group_level, std::string group_access, std::string read_access) {
  Config c;
  Group g;
  g.name = "Local";
  g.level = group_level;
  g.access = std::move(group_access);
  Area a;
  a.code = "General";
  a.name = "General";
  a.read_access = std::move(read_access);
  g.area.push_back(a);
  c.groups.push_back(g);
  return c;
}

// An access string that can't be parsed closes the area to members below 90 instead of opening it,
// while a blank one sets no condition at all. Group and area strings are tested apart, because
// either one is enough to hide the area.
TEST(MemberHelpers, WhoSeesAnArea) {
  struct Case {
    const char* what;
    uint8_t group_level;
    const char* group_access;
    const char* read_access;
    uint8_t member_level;
    bool seen;
  };
  const Case cases[] = {
      {"group level 50, member 40", 50, "", "", 40, false},
      {"group level 50, member 50", 50, "", "", 50, true},
      {"unparsable group access, level 89", 0, "LEVEL >>", "", 89, false},
      {"unparsable group access, level 90", 0, "LEVEL >>", "", 90, true},
      {"unparsable read access, level 89", 0, "", "((", 89, false},
      {"unparsable read access, level 90", 0, "", "((", 90, true},
      {"blank strings admit everyone", 0, "  ", " ", 0, true},
  };
  for (const Case& c : cases) {
    const Config cfg = areas_config(c.group_level, c.group_access, c.read_access);
    const User u = member(c.member_level);
    // The odd spelling makes each row depend on the code being matched without regard to case.
    EXPECT_EQ(member_area_get(cfg, u, "gENERAL").has_value(), c.seen) << c.what;
  }
  const Config cfg = areas_config(0, "", "");
  auto found = member_area_get(cfg, member(10), "general");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record->code, "General");  // the code as configured
  // Case is ignored but spaces are not: a trailing space makes it a different code.
  EXPECT_FALSE(member_area_get(cfg, member(10), "general "));
}

TEST(MemberHelpers, RestrictionLettersInEitherCase) {
  Msg quoted;
  quoted.from_name = "Sam Smith";
  quoted.body = "hello there";
  for (const char* letters : {"J", "j"}) {
    EXPECT_EQ(reply_quote_text(member(50, letters), quoted), "") << letters;
    EXPECT_NE(reply_quote_text(member(90, letters), quoted), "") << letters;  // waived at 90
  }
  // The quote prefix is built from the initials of the sender's name, "Sam Smith" giving " SS> ",
  // and an empty line follows the quoted text so that the reply starts below it.
  EXPECT_EQ(reply_quote_text(member(50), quoted), " SS> hello there\n\n");

  Config c;
  FileRec f;
  f.name = "a b.zip";
  f.size = 1048575;
  for (const char* letters : {"D", "d"}) {
    const std::string held = file_table_html(c, member(50, letters), "UP", {f});
    EXPECT_EQ(held.find("<a href"), std::string::npos) << letters;
    EXPECT_NE(download_note_html(c, member(50, letters)).find("Downloads are switched off"), std::string::npos);
    // The file name goes through two encodings: its space becomes %20 for the URL, and the &
    // between the parameters becomes &amp; for the attribute.
    EXPECT_NE(file_table_html(c, member(90, letters), "UP", {f}).find("/bbs/files/get?a=UP&amp;f=a%20b.zip"),
              std::string::npos);
    EXPECT_EQ(download_note_html(c, member(90, letters)), "");
  }
  // 1048575 / 1024 is 1023.999, which is cut to 1023K and not rounded up to 1024K.
  EXPECT_NE(file_table_html(c, member(50), "UP", {f}).find("<td class=\"num\">1023K</td>"), std::string::npos);
}

TEST(MemberHelpers, StripDisplayCodes) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two because a \x escape takes in all hex digits that follow:
  // "\x1b7" would be read as one oversized character. In the first row \x01 takes the letter after
  // it along, and the ESC [ sequence ends at its "m", leaving "Hithere". Each invalid UTF-8 byte
  // becomes one replacement character, so two bad bytes give two.
  const Case cases[] = {
      {"\x01RHi\x1b[1;31mthere", "Hithere"},
      {"end\x1b", "end"},
      {"\x1b" "7kept", "7kept"},             // ESC then something else: the character stays
      {"a\tb", "a b"},
      {"bell\x07 nl\r\n del\x7f", "bell nl del"},
      {"c1\xc2\x9b" "31m", "c131m"},          // U+009B (CSI) is a control character
      {"bad \xff\xfe utf", "bad \xef\xbf\xbd\xef\xbf\xbd utf"},
      {"\x1b[31", ""},                        // an unfinished sequence eats the rest
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_display_codes(c.in), c.out) << c.in;
}

TEST(MemberHelpers, TruncateCharsCountsCharacters) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  // Blanks are trimmed before the cut, or the first row would spend two of its five characters on
  // spaces. The limit counts characters, not bytes: four accented letters take 8 bytes, and a
  // limit of 3 keeps 6 of them. The last row differs from strip_display_codes, which would drop
  // the whole sequence.
  const Case cases[] = {
      {"  abcdefg  ", 5, "abcde"},
      {"a\x01" "b\x02" "cdefg", 5, "abcde"},  // control characters do not count
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"ab   cd", 3, "ab"},                   // trimmed again after the cut
      {" \t\r\n ", 36, ""},
      {"\x1b[2J", 10, "[2J"},                 // ESC goes; the rest is plain text
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in;
}

TEST(MemberHelpers, WebBodyToText) {
  const User u = member(50);
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // No value means that nothing but white space was sent, which callers can tell apart from a
  // text. CR, LF and CRLF all come out as CRLF, and the line end after the last line is dropped.
  // The \x01 is removed and its line stays as plain text, whereas a SEEN-BY line is removed whole.
  const Case cases[] = {
      {"   \r\n \r\n\t\r\n", std::nullopt},
      {"", std::nullopt},
      {"one\r\ntwo\r\n", "one\r\ntwo"},
      {"one\rtwo\nthree", "one\r\ntwo\r\nthree"},
      {"\x01MSGID: 1:2/3 abc\r\nhi", "MSGID: 1:2/3 abc\r\nhi"},  // no kludge can be typed in
      {"SEEN-BY: 1/2\r\nhi", "hi"},
      {"a\tb\x07\x1b[31mred", "a b[31mred"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(web_body_to_text(u, c.in), c.out) << c.in;
  const std::string long_line(100, 'x');
  auto wrapped = web_body_to_text(u, "word " + long_line);
  ASSERT_TRUE(wrapped);
  // The line breaks at the space first, which is dropped, leaving "word" alone. The 100 x's have
  // no space to break at, so they are cut hard at 78, and 100 - 78 = 22 go on the next line.
  EXPECT_EQ(*wrapped, "word\r\n" + std::string(78, 'x') + "\r\n" + std::string(22, 'x'));
}

TEST(MemberHelpers, QuotedLines) {
  struct Case {
    const char* line;
    bool quoted;
  };
  // Up to five characters may stand before the mark: "12345>" counts and "123456>" does not. A
  // mark with nothing before or after it is no quote, even when indented.
  const Case cases[] = {
      {"> hi", true},  {"  >> word", true}, {">", false},           {"  >", false},
      {"Joe> hi", true}, {"Joseph says > hi", false}, {"12345>", true}, {"123456>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_quoted_line(c.line), c.quoted) << c.line;
  // Escaping is applied inside the quote span too, line ends become a bare \n, and the line
  // starting with \x01 is left out entirely.
  EXPECT_EQ(message_body_html("> <b>x</b>\r\nplain & simple\r\n\x01PID: x\r\n"),
            "<span class=\"q\">&gt; &lt;b&gt;x&lt;/b&gt;</span>\nplain &amp; simple\n");
}

TEST(MemberHelpers, MessageHeader) {
  Msg m;
  m.subject = "\x01R<script>alert(1)</script>";
  m.from_name = "Ann \"A\"";
  m.from_net = "1:2/3";
  m.to_name = "All";
  m.date = 1'700'000'000;
  // The offset is in minutes: 570 is 9 hours 30, shown as +0930, and -300 is 5 hours behind, shown
  // as -0500. An offset of 0 gets no digits.
  for (auto [tz, zone] : {std::pair{570, "UTC+0930"}, {-300, "UTC-0500"}, {0, "UTC"}}) {
    m.tz = tz;
    const std::string h = message_header_html(m);
    EXPECT_NE(h.find(std::string("</dd><dt>Date</dt><dd>")), std::string::npos);
    EXPECT_NE(h.find(std::string(" ") + zone + " <span class=\"muted\">("), std::string::npos) << h;
    // The colour code at the start of the subject is taken out, and what remains is escaped, so
    // the tag shows as text.
    EXPECT_NE(h.find("<dd><b>&lt;script&gt;alert(1)&lt;/script&gt;</b></dd>"), std::string::npos) << h;
    EXPECT_NE(h.find("<dd>Ann &quot;A&quot; (1:2/3)</dd><dt>To</dt><dd>All</dd>"), std::string::npos) << h;
  }
}

TEST(MemberHelpers, SizesTablesAndForms) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // Kilobytes are cut to whole numbers; from 1048576 bytes on there is one decimal, so 1572864 /
  // 1048576 gives 1.5M.
  const Case sizes[] = {{0, "0B"},          {1023, "1023B"},    {2048, "2K"},
                        {1048575, "1023K"}, {1048576, "1.0M"}, {1572864, "1.5M"}};
  for (const Case& c : sizes) EXPECT_EQ(web_size_text(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(mail_list_table({}, "From", true), "<p class=\"muted\">None.</p>");
  Msg older, newer;
  older.id = 1;
  older.subject = "   ";
  older.from_name = "Bo";
  older.read = true;
  newer.id = 2;
  newer.subject = "<i>new</i>";
  newer.from_name = "Cy";
  newer.from_net = "1:2/3";
  // The list goes in oldest first and the table turns it round.
  const std::string inbox = mail_list_table({older, newer}, "From", true);
  EXPECT_LT(inbox.find("id=2"), inbox.find("id=1"));  // newest first
  EXPECT_NE(inbox.find("<a href=\"/bbs/mail/read?id=2\" class=\"new\">&lt;i&gt;new&lt;/i&gt;</a></td><td>Cy "
                       "(1:2/3)</td>"),
            std::string::npos);
  EXPECT_NE(inbox.find("<a href=\"/bbs/mail/read?id=1\">(no subject)</a>"), std::string::npos);
  // The same unread mail gets no "new" mark when the last argument is false.
  EXPECT_EQ(mail_list_table({newer}, "To", false).find("class=\"new\""), std::string::npos);

  const std::string form =
      compose_form_html("/bbs/post", {{"a", "G\"x"}, {"reply", "0"}}, "To", "<b>", "\"q\"", "</textarea><x>", "");
  EXPECT_NE(form.find("<input type=\"hidden\" name=\"a\" value=\"G&quot;x\">"), std::string::npos);
  EXPECT_NE(form.find("value=\"&lt;b&gt;\""), std::string::npos);
  EXPECT_NE(form.find("value=\"&quot;q&quot;\" required"), std::string::npos);
  // The body stands between the textarea tags, so an unescaped closing tag in it would end the
  // field early.
  EXPECT_NE(form.find("required>&lt;/textarea&gt;&lt;x&gt;</textarea>"), std::string::npos);
}

TEST(MemberHelpers, Paging) {
  struct Case {
    const char* what;
    std::optional<uint64_t> asked;
    int64_t messages;
    std::optional<int64_t> first_new_pos;
    int64_t page;
  };
  // A page holds 40 messages, and first_new_pos counts from 0: position 40 is the 41st message,
  // and 40 / 40 + 1 gives page 2. Without a page asked for, the first new message decides, or the
  // last page if there is none. A page asked for is held between 1 and the last, 100001 messages
  // making 2501 pages. UINT64_MAX must be limited before it is turned into a signed number, where
  // it would become -1.
  const Case cases[] = {
      {"empty area", std::nullopt, 0, std::nullopt, 1},
      {"40 read", std::nullopt, 40, std::nullopt, 1},
      {"41 all read: the last page", std::nullopt, 41, std::nullopt, 2},
      {"41 none read", std::nullopt, 41, 0, 1},
      {"the 41st is new", std::nullopt, 41, 40, 2},
      {"page 0", 0, 41, std::nullopt, 1},
      {"too high", 3, 41, std::nullopt, 2},
      {"2^64-1", UINT64_MAX, 100001, std::nullopt, 2501},
      {"page 2501 of 100001", 2501, 100001, 0, 2501},
      {"empty area, page 5", 5, 0, std::nullopt, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(area_page_to_show(c.asked, c.messages, c.first_new_pos), c.page) << c.what;

  // A single page needs no pager, so the result is empty.
  EXPECT_EQ(area_pager_html("G", 1, 40), "");
  EXPECT_EQ(area_pager_html("G", 1, 41),
            "<p class=\"bar\"><span class=\"muted\">Page 1 of 2</span> <a href=\"/bbs/area?a=G&amp;page=2\">Next</a>"
            "<a href=\"/bbs/area?a=G&amp;page=2\">Last</a></p>");
  EXPECT_EQ(area_pager_html("a b", 2, 100001),
            "<p class=\"bar\"><a href=\"/bbs/area?a=a%20b&amp;page=1\">First</a><a "
            "href=\"/bbs/area?a=a%20b&amp;page=1\">Previous</a><span class=\"muted\">Page 2 of 2501</span> <a "
            "href=\"/bbs/area?a=a%20b&amp;page=3\">Next</a><a href=\"/bbs/area?a=a%20b&amp;page=2501\">Last</a></p>");
  EXPECT_EQ(area_pager_html("G", 2501, 100001).find("Next"), std::string::npos);
}

TEST(MemberHelpers, FileBodyStream) {
  const std::filesystem::path dir = make_temp_dir();
  const std::filesystem::path file = dir / "f.bin";
  std::string data(2 * kFileChunk + 5, 'a');
  // The odd byte opens the second chunk, so handing out the first chunk twice would be noticed.
  data[kFileChunk] = 'b';
  // The unnamed stream is destroyed at the end of this statement, which flushes the data before
  // the file is opened below.
  std::ofstream(file, std::ios::binary) << data;
  struct Case {
    uint64_t announced;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {data.size(), {kFileChunk, kFileChunk, 5}},
      {kFileChunk + 1, {kFileChunk, 1}},        // ends at the announced length
      {data.size() + 100, {kFileChunk, kFileChunk, 5}},  // a read of 0 bytes ends it
  };
  for (const Case& c : cases) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto body = file_body_stream(fd, c.announced);
    std::vector<size_t> got;
    std::string all;
    while (auto chunk = body->next()) {
      got.push_back(chunk->size());
      all += *chunk;
    }
    EXPECT_EQ(got, c.chunks) << c.announced;
    // A body may end short of the file, so it is compared with just as much of the data as was
    // read.
    EXPECT_EQ(all, data.substr(0, all.size()));
    EXPECT_FALSE(body->next());
  }
  int fd = ::open(dir.c_str(), O_RDONLY);  // reading a folder fails
  ASSERT_GE(fd, 0);
  auto broken = file_body_stream(fd, 10);
  EXPECT_THROW(broken->next(), Error);
  // After a failed read the stream counts as ended and does not throw again.
  EXPECT_FALSE(broken->next());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrove
