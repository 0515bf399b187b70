#include "ftn/message.hpp"

#include <gtest/gtest.h>

using namespace ftn;

namespace {

FtnAddress addr(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p = 0) {
  return FtnAddress{z, n, f, p, std::nullopt};
}

FtnMessage parse(std::string_view body, FtnAddress orig = addr(2, 5020, 1),
                 FtnAddress dest = addr(2, 5020, 2)) {
  FtnMessage m;
  m.orig = orig;
  m.dest = dest;
  parse_message_body(m, body);
  return m;
}

const std::string kEcho =
    "AREA:TEST\r"
    "\x01MSGID: 2:5020/1.3 abcd\r"
    "Hello\r"
    " * Origin: My BBS (2:5020/99)\r"
    "SEEN-BY: 5020/1 2\r";

}  // namespace

TEST(FtnMessageBody, EchomailTakesAreaKludgesSeenByAndOriginAddress) {
  const FtnMessage m = parse(kEcho);
  EXPECT_EQ(m.area, "TEST");
  EXPECT_EQ(m.kludges, std::vector<std::string>{"MSGID: 2:5020/1.3 abcd"});
  EXPECT_EQ(m.text, "Hello\n * Origin: My BBS (2:5020/99)");
  EXPECT_EQ(m.seen_by, (std::vector<NetNode>{{5020, 1}, {5020, 2}}));
  EXPECT_EQ(m.orig, addr(2, 5020, 99));
  EXPECT_EQ(msgid(m), "2:5020/1.3 abcd");
}

TEST(FtnMessageBody, EchomailFallsBackToTheFirstMsgid) {
  std::string body = kEcho;
  body.replace(body.find("(2:5020/99)"), 11, "(no address)");
  EXPECT_EQ(parse(body).orig, addr(2, 5020, 1, 3));
  // Neither gives an address: orig stays.
  EXPECT_EQ(parse("AREA:X\r\x01MSGID: junk 1\rhi\r").orig, addr(2, 5020, 1));
}

TEST(FtnMessageBody, AreaLineOnlyBeforeTheText) {
  EXPECT_EQ(parse("area:test\rhi\r").area, std::nullopt);
  EXPECT_EQ(parse("area:test\rhi\r").text, "area:test\nhi");
  EXPECT_EQ(parse("hi\rAREA:X\r").area, std::nullopt);
  EXPECT_EQ(parse("\x01PID: x\rAREA: X \rhi").area, "X");
  // A second AREA line is text.
  EXPECT_EQ(parse("AREA:A\rAREA:B\r").text, "AREA:B");
}

TEST(FtnMessageBody, CharsetComesFromTheLastChrsLine) {
  FtnMessage m = parse("caf\xC3\xA9\r\x01" "CHRS: UTF-8 4\r");
  EXPECT_EQ(m.charset, FtnCharset::Utf8);
  EXPECT_EQ(m.text, "caf\u00E9");
  EXPECT_TRUE(m.kludges.empty());
  m = parse("\x01" "CHRS: UTF-8 4\r\x01" "CHARSET: LATIN-1\r\xE9\r");
  EXPECT_EQ(m.charset, FtnCharset::Latin1);
  EXPECT_EQ(m.text, "\u00E9");
  EXPECT_EQ(parse("\x82\r").text, "\u00E9");
}

TEST(FtnMessageBody, NetmailIntlFmptAndTopt) {
  FtnMessage m = parse("\x01INTL 2:5020/10 1:100/200\r\x01" "FMPT 3\rhi\r");
  EXPECT_EQ(m.dest, addr(2, 5020, 10));
  EXPECT_EQ(m.orig, addr(1, 100, 200, 3));
  m = parse("\x01INTL 2:5020/10\rhi\r");
  EXPECT_EQ(m.dest, addr(2, 5020, 2));
  EXPECT_EQ(m.orig, addr(2, 5020, 1));
  m = parse("\x01" "FMPT 3\r\x01" "FMPT x\r\x01TOPT +7\r", addr(2, 5020, 1, 9));
  EXPECT_EQ(m.orig.point, 9);
  EXPECT_EQ(m.dest.point, 7);
}

TEST(FtnMessageBody, ControlLinesPathAndVia) {
  const FtnMessage m =
      parse("hi\r\x01PATH: 5020/1 2\r\x01Via 2:5020/1 @20240101 tool\r\x01PID: X 1\r\x01MSGIDX 1\r");
  EXPECT_EQ(m.path, (std::vector<NetNode>{{5020, 1}, {5020, 2}}));
  EXPECT_EQ(m.via, std::vector<std::string>{"2:5020/1 @20240101 tool"});
  EXPECT_EQ(m.kludges, (std::vector<std::string>{"PID: X 1", "MSGIDX 1"}));
}

TEST(FtnMessageBody, LineEndsAndTrailingBlankLines) {
  EXPECT_EQ(parse("A\r\rB").text, "A\n\nB");
  EXPECT_EQ(parse("A\nB\r\nC\rD").text, "A\nB\nC\nD");
  EXPECT_EQ(parse("A\r\r\r\r   \r").text, "A");
  EXPECT_EQ(parse("").text, "");
}

TEST(FtnMessageBody, SeenByWordsKeepTheirNet) {
  FtnMessage m = parse("hi\rSEEN-BY: 5020/1 2 3 5030/4.1 x 5\rSEEN-BY: 7\r");
  EXPECT_EQ(m.seen_by, (std::vector<NetNode>{
                           {5020, 1}, {5020, 2}, {5020, 3}, {5030, 4}, {5030, 5}, {5030, 7}}));
}

TEST(FtnMessageBody, KludgeValueNeedsSpaceColonOrEnd) {
  EXPECT_EQ(kludge_value("msgid 2:5020/1 abcd", "MSGID"), "2:5020/1 abcd");
  EXPECT_EQ(kludge_value("MSGID", "MSGID"), "");
  EXPECT_EQ(kludge_value("MSGID:   x  ", "MSGID"), "x  ");
  EXPECT_EQ(kludge_value("MSGIDX 1", "MSGID"), std::nullopt);
  EXPECT_EQ(kludge_value("MSG", "MSGID"), std::nullopt);
}

TEST(FtnMessageBody, OriginLineAddress) {
  EXPECT_EQ(origin_line_address("x\n * Origin: a (b) (1:2/3.4)\n * Origin: (5:5/5)"),
            addr(1, 2, 3, 4));
  EXPECT_EQ(origin_line_address(" * Origin: BBS (Some place 2:5/6)"), addr(2, 5, 6));
  EXPECT_EQ(origin_line_address(" * Origin: BBS (2:5/6"), std::nullopt);
  EXPECT_EQ(origin_line_address(" * Origin: BBS ()"), std::nullopt);
  EXPECT_EQ(origin_line_address(" * Origin: BBS (2:5/6)\r"), addr(2, 5, 6));
  EXPECT_EQ(origin_line_address("* Origin: BBS (2:5/6)"), std::nullopt);
}

TEST(FtnNetNodes, FormatsWrappedLinesOfAtMost79) {
  EXPECT_EQ(format_net_node_lines("SEEN-BY:", {{5020, 1}, {5020, 2}, {5020, 3}, {5030, 4}}),
            std::vector<std::string>{"SEEN-BY: 5020/1 2 3 5030/4"});
  EXPECT_TRUE(format_net_node_lines("SEEN-BY:", {}).empty());
  std::vector<NetNode> many;
  for (std::uint16_t i = 0; i < 200; ++i) many.push_back({static_cast<std::uint16_t>(5000 + i / 7), static_cast<std::uint16_t>(10000 + i)});
  const auto lines = format_net_node_lines("\x01PATH:", many);
  ASSERT_GT(lines.size(), 3u);
  std::vector<NetNode> back;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 79u);
    ASSERT_TRUE(l.starts_with("\x01PATH: "));
    // The first entry of every line carries its net.
    const std::string first = l.substr(7, l.find(' ', 7) - 7);
    EXPECT_NE(first.find('/'), std::string::npos) << l;
    parse_net_node_list(l.substr(6), back);
  }
  EXPECT_EQ(back, many);
}

TEST(FtnNetNodes, SeenByIsSortedAndPathSkipsRepeats) {
  FtnMessage m;
  m.seen_by = {{5020, 1}};
  add_seen_by(m, {{5020, 3}, {5020, 1}});
  EXPECT_EQ(m.seen_by, (std::vector<NetNode>{{5020, 1}, {5020, 3}}));
  add_path(m, {1, 1});
  add_path(m, {1, 1});
  add_path(m, {1, 2});
  EXPECT_EQ(m.path, (std::vector<NetNode>{{1, 1}, {1, 2}}));
}

TEST(FtnMessageBuild, NetmailGetsIntlAndPointLines) {
  FtnMessage m;
  m.orig = addr(2, 5020, 1);
  m.dest = addr(1, 100, 200, 5);
  m.text = "Hi";
  EXPECT_EQ(build_message_body(m, FtnCharset::Cp437),
            "\x01INTL 1:100/200 2:5020/1\r\x01TOPT 5\r\x01" "CHRS: CP437 2\rHi\r");
  m.orig.point = 3;
  m.orig.domain = "fidonet";
  m.via = {"2:5020/1 @x"};
  EXPECT_EQ(build_message_body(m, FtnCharset::Utf8),
            "\x01INTL 1:100/200 2:5020/1\r\x01" "FMPT 3\r\x01TOPT 5\r\x01" "CHRS: UTF-8 4\rHi\r"
            "\x01Via 2:5020/1 @x\r");
}

TEST(FtnMessageBuild, ChrsLineFollowsTheMsgid) {
  FtnMessage m;
  m.area = "TEST";
  m.kludges = {"PID: X", "MSGID: 1:2/3 4", "CHRS: LATIN-1 2", "TZUTC: 0100"};
  EXPECT_EQ(build_message_body(m, FtnCharset::Cp437),
            "AREA:TEST\r\x01PID: X\r\x01MSGID: 1:2/3 4\r\x01" "CHRS: CP437 2\r\x01TZUTC: 0100\r\r");
  m.kludges = {"PID: X", "TZUTC: 0100"};
  m.text = "a\r\nb\n\n";
  m.seen_by = {{2, 3}};
  m.path = {{2, 4}};
  EXPECT_EQ(build_message_body(m, FtnCharset::Cp437),
            "AREA:TEST\r\x01PID: X\r\x01TZUTC: 0100\r\x01" "CHRS: CP437 2\ra\rb\r"
            "SEEN-BY: 2/3\r\x01PATH: 2/4\r");
  m.kludges.clear();
  m.text.clear();
  EXPECT_EQ(build_message_body(m, FtnCharset::Cp437),
            "AREA:TEST\r\x01" "CHRS: CP437 2\r\rSEEN-BY: 2/3\r\x01PATH: 2/4\r");
}

TEST(FtnMessageBuild, BuildThenParseGivesTheMessageBack) {
  FtnMessage m;
  m.area = "FSX_GEN";
  m.orig = addr(2, 5020, 1, 0);
  m.dest = addr(2, 5020, 2);
  m.kludges = {"MSGID: 2:5020/1 12345678", "REPLY: 2:5030/4 87654321", "TZUTC: -0130"};
  m.text = "Gr\u00FC\u00DF dich\n\n--- Kestrove\n * Origin: Here (2:5020/1)";
  m.seen_by = {{5020, 1}, {5020, 2}};
  m.path = {{5020, 1}};
  for (FtnCharset cs : {FtnCharset::Cp437, FtnCharset::Utf8, FtnCharset::Latin1}) {
    FtnMessage back;
    back.orig = m.dest;
    back.dest = m.dest;
    EXPECT_EQ(parse_message_body(back, build_message_body(m, cs)), cs);
    EXPECT_EQ(back.area, m.area);
    EXPECT_EQ(back.kludges, m.kludges);
    EXPECT_EQ(back.text, m.text);
    EXPECT_EQ(back.seen_by, m.seen_by);
    EXPECT_EQ(back.path, m.path);
    EXPECT_EQ(back.orig, m.orig);
  }
}

TEST(FtnMessageBuild, NeedsUtf8OnlyForCharactersBeyondCp437) {
  FtnMessage m;
  m.subject = "caf\u00E9";
  EXPECT_FALSE(message_needs_utf8(m));
  m.kludges = {"X: \u20AC"};
  EXPECT_TRUE(message_needs_utf8(m));
  m.kludges.clear();
  m.area = "\u20AC";
  m.via = {"\u20AC"};
  EXPECT_FALSE(message_needs_utf8(m));
}

TEST(FtnMessageAge, CountsTheTzutcOffset) {
  const std::int64_t now = date_time_as_utc_seconds({2024, 6, 1, 12, 0, 0});
  EXPECT_EQ(date_time_from_utc_seconds(now), (LocalDateTime{2024, 6, 1, 12, 0, 0}));
  auto dated = [&](std::int64_t secs_back, std::optional<std::string> tz) {
    FtnMessage m;
    m.date = ftn_format_date(date_time_from_utc_seconds(now - secs_back));
    if (tz) m.kludges.push_back("TZUTC: " + *tz);
    return m;
  };
  const std::int64_t day = 86400;
  EXPECT_TRUE(message_too_old(30, dated(31 * day, std::nullopt), now));
  EXPECT_FALSE(message_too_old(30, dated(29 * day, std::nullopt), now));
  EXPECT_TRUE(message_too_old(30, dated(31 * day, "-1200"), now));   // 30.5 days
  EXPECT_FALSE(message_too_old(31, dated(31 * day, "-1200"), now));
  EXPECT_TRUE(message_too_old(31, dated(31 * day, "0200"), now));    // 31 days 2 hours
  EXPECT_TRUE(message_too_old(30, dated(29 * day + 77760, "0300"), now));  // 30.025 days
  EXPECT_FALSE(message_too_old(0, dated(400 * day, std::nullopt), now));
  FtnMessage bad;
  bad.date = "yesterday";
  EXPECT_FALSE(message_too_old(30, bad, now));
}
