#include "qwk/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qwk {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

struct Block {
  char status = ' ';
  std::string number = "1";
  std::string date = "03-05-24";
  std::string time = "14:07";
  std::string to = "ALL";
  std::string from = "SYSOP";
  std::string subject = "Hello";
  std::string reply = "0";
  std::string blocks = "2";
  uint16_t conference = 0;
  char active = '\xE1';

  std::string bytes() const {
    std::string b;
    b += status;
    b += pad(number, 7) + pad(date, 8) + pad(time, 5) + pad(to, 25) + pad(from, 25) +
         pad(subject, 25) + std::string(12, ' ') + pad(reply, 8) + pad(blocks, 6);
    b += active;
    b += static_cast<char>(conference & 0xFF);
    b += static_cast<char>(conference >> 8);
    b += "   ";
    return b;
  }
};

// A message file: the packet's block, then each message's header block and
// body text padded to whole blocks.
std::string file_of(std::initializer_list<std::pair<Block, std::string>> msgs) {
  std::string f = pad("Produced by test", 128);
  for (const auto& [block, body] : msgs) {
    f += block.bytes();
    f += pad(body, (body.size() + 127) / 128 * 128);
  }
  return f;
}

std::vector<QwkMessage> read(const std::string& file, const HeadersDat* h = nullptr,
                             bool rep = false) {
  return qwk_read_message(file, h, rep);
}

QwkTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0, int off = 0) {
  return *fixed_offset_local(CivilTime{y, mo, d, h, mi, s}, off);
}

// ---- Text helpers --------------------------------------------------------------

TEST(QwkText, DecodesUtf8ElseCp437) {
  EXPECT_EQ(qwk_text_decode("caf\xC3\xA9"), "caf\u00e9");
  EXPECT_EQ(qwk_text_decode("caf\x82"), "caf\u00e9");
  // One stray byte makes the whole text CP437: the UTF-8 pair becomes two
  // CP437 characters.
  EXPECT_EQ(qwk_text_decode("\xC3\xA9 \xE9"), "\u251c\u2310 \u0398");
  EXPECT_EQ(qwk_text_decode("\x80\xFF\xE3\x01"), "\u00c7\u00a0\u03c0\x01");
}

TEST(QwkText, Cp437CharactersBothWays) {
  EXPECT_EQ(cp437_encode_char(U'\u20ac'), std::nullopt);
  EXPECT_EQ(cp437_encode_char(U'\u00e9'), 0x82);
  EXPECT_EQ(cp437_encode_char(U'A'), 0x41);
  EXPECT_EQ(cp437_encode_char(U'\u25a0'), 0xFE);
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(cp437_encode_char(cp437_decode_byte(static_cast<uint8_t>(b))), b);
  EXPECT_EQ(qwk_encode_text("\u00c7a\u20ac\u03c0"), "\x80" "a?\xE3");
}

TEST(QwkText, StripsControlCharacters) {
  EXPECT_EQ(strip_control_chars("a\tb\x1B" "c\u0085d\r\ne\u00a0"), "abcde\u00a0");
}

TEST(QwkText, TruncatesWholeCharacters) {
  EXPECT_EQ(truncate_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

// ---- Header block fields ------------------------------------------------------------

TEST(HeaderFields, Numbers) {
  EXPECT_EQ(qwk_parse_number("  42   "), 42u);
  EXPECT_EQ(qwk_parse_number("12ab"), 12u);
  EXPECT_EQ(qwk_parse_number("+5"), 0u);
  EXPECT_EQ(qwk_parse_number("4294967295"), 4294967295u);
  EXPECT_EQ(qwk_parse_number("4294967296"), 0u);
  EXPECT_EQ(qwk_parse_number(""), 0u);
}

TEST(HeaderFields, NamesEncodeToExactly25Bytes) {
  std::string thirty(30, 'x');
  EXPECT_EQ(qwk_encode_name(thirty, false), std::string(25, 'x'));
  std::string thirteen_two_byte;
  for (int i = 0; i < 13; ++i) thirteen_two_byte += "\u00e9";
  std::string enc = qwk_encode_name(thirteen_two_byte, true);
  EXPECT_EQ(enc.size(), 25u);
  EXPECT_EQ(enc.substr(0, 24), thirteen_two_byte.substr(0, 24));
  EXPECT_EQ(enc[24], ' ');
  EXPECT_EQ(qwk_encode_name("a\tb\u20ac\u00e9", false), pad("ab?\x82", 25));
  EXPECT_EQ(qwk_decode_name(pad(" Bob", 24) + '\0', false), " Bob");
  EXPECT_EQ(qwk_decode_name("\xFF\xFE", true), "\uFFFD\uFFFD");
}

TEST(HeaderFields, RouteContainsId) {
  EXPECT_TRUE(qwk_path_contains(" HUB1 / node2/NODE3 ", "node3"));
  EXPECT_FALSE(qwk_path_contains("HUB1/NODE2", "NODE"));
  EXPECT_TRUE(qwk_path_contains("VERT", "vert"));
  EXPECT_FALSE(qwk_path_contains("", "VERT"));
}

TEST(HeaderFields, ExtraPairsByName) {
  QwkMessage m;
  m.extra = {{"X-A", "1"}, {"x-a", "2"}, {"B", "3"}};
  EXPECT_EQ(m.extra_value("X-a"), "1");
  EXPECT_EQ(m.extra_value("C"), std::nullopt);
  m.remove_extra("X-A");
  EXPECT_THAT(m.extra, ElementsAre(Pair("B", "3")));
  HeaderPairs list = {{"a", "1"}, {"B", "2"}, {"b", "3"}};
  EXPECT_EQ(take_header_key(list, "b"), "2");
  EXPECT_THAT(list, ElementsAre(Pair("a", "1"), Pair("b", "3")));
  EXPECT_EQ(take_header_key(list, "z"), std::nullopt);
}

// ---- Reading message files ------------------------------------------------------------

TEST(ReadMessages, SmallFilesAndSkippedBlocks) {
  EXPECT_TRUE(read(std::string(255, ' ')).empty());
  Block one;
  one.blocks = "1";
  EXPECT_TRUE(read(file_of({{one, ""}})).empty());
  // A block with count 0 or 1 is skipped; the next block is read.
  Block zero;
  zero.blocks = "0";
  Block good;
  good.subject = "second";
  auto msgs = read(file_of({{zero, ""}, {good, "Hi\xE3"}}));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].subject, "second");
}

TEST(ReadMessages, BlockCountPastTheEndIsCut) {
  Block b;
  b.blocks = "9";
  std::string f = file_of({{b, "one\xE3" + std::string(200, 'x')}});  // 3 blocks remain
  auto msgs = read(f);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "one\n" + std::string(200, 'x'));
  // A partial block at the end of the file is never read.
  f += "tail";
  EXPECT_EQ(read(f).size(), 1u);
  Block huge;
  huge.blocks = "999999";
  auto bare = read(file_of({{huge, ""}}));  // only the header block is left
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].body, "");
}

TEST(ReadMessages, StatusBytes) {
  struct Case {
    char status;
    bool is_private, read;
  } cases[] = {{' ', false, false}, {'-', false, true}, {'+', true, false},
               {'*', true, true},   {'`', false, true}, {'%', false, false}};
  for (const auto& c : cases) {
    Block b;
    b.status = c.status;
    b.active = '\xE2';  // the active flag is not looked at
    auto msgs = read(file_of({{b, "x\xE3"}}));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].is_private, c.is_private) << c.status;
    EXPECT_EQ(msgs[0].read, c.read) << c.status;
  }
}

TEST(ReadMessages, NumbersAndConferences) {
  Block b;
  b.number = "70000";
  b.reply = "12";
  b.conference = 0x0102;
  auto qwk = read(file_of({{b, "x\xE3"}}));
  ASSERT_EQ(qwk.size(), 1u);
  EXPECT_EQ(qwk[0].number, 70000u);
  EXPECT_EQ(qwk[0].conference, 0x0102);
  EXPECT_EQ(qwk[0].reply_number, 12u);
  auto rep = read(file_of({{b, "x\xE3"}}), nullptr, true);
  EXPECT_EQ(rep[0].number, 0u);
  EXPECT_EQ(rep[0].conference, 4464);  // 70000 modulo 65536
}

TEST(ReadMessages, BodyLines) {
  Block b;
  EXPECT_EQ(read(file_of({{b, "Hello\xE3World\xE3"}}))[0].body, "Hello\nWorld");
  EXPECT_EQ(read(file_of({{b, "Bye\xE3\xE3"}}))[0].body, "Bye\n");
  EXPECT_EQ(read(file_of({{b, "no end"}}))[0].body, "no end");
  // Lines that are valid UTF-8 read as UTF-8 even in a CP437 message.
  EXPECT_EQ(read(file_of({{b, "caf\xC3\xA9\xE3" "caf\x82\xE3"}}))[0].body, "caf\u00e9\ncaf\u00e9");
}

TEST(ReadMessages, HeaderZoneLines) {
  Block b;
  std::string forty(40, 'N');
  auto m = read(file_of({{b, "@MSGID: 1:2/3 abcd1234\xE3\xE3To: " + forty + "\xE3Hello\xE3"}}))[0];
  EXPECT_EQ(m.message_id, "1:2/3");
  EXPECT_EQ(m.to, forty);
  EXPECT_EQ(m.body, "Hello");

  m = read(file_of({{b, " @VIA: x\xE3@VIA: y\xE3"}}))[0];
  EXPECT_EQ(m.via, std::nullopt);
  EXPECT_EQ(m.body, " @VIA: x\n@VIA: y");
  m = read(file_of({{b, "@VIA x\xE3@VIA: y\xE3"}}))[0];
  EXPECT_EQ(m.body, "@VIA x\n@VIA: y");

  m = read(file_of({{b, "@MSGID: first\xE3@MSGID: second\xE3@VIA: a\xE3@VIA: b\xE3"
                        "@REPLY: r1 x\xE3@REPLYTO: me\xE3@PID: Tool 1\xE3@X_Y-1: z\xE3"
                        "subject: Long one\xE3\xE3text\xE3\xE3more\xE3"}}))[0];
  EXPECT_EQ(m.message_id, "first");
  EXPECT_EQ(m.via, "b");
  EXPECT_EQ(m.in_reply_to, "r1");
  EXPECT_EQ(m.reply_to, "me");
  EXPECT_EQ(m.subject, "Long one");
  EXPECT_THAT(m.extra, ElementsAre(Pair("@PID", "Tool 1"), Pair("@X_Y-1", "z")));
  EXPECT_EQ(m.body, "text\n\nmore");
  // "@: x" has no key between '@' and ':'.
  EXPECT_EQ(read(file_of({{b, "@: x\xE3"}}))[0].body, "@: x");
}

TEST(ReadMessages, FromLineLosesToTheSenderKey) {
  Block b;
  std::string f = file_of({{b, "From: Body Name\xE3To: Body To\xE3hi\xE3"}});
  HeadersDat h = {{128, {{"Sender", "Header Name"}}}};
  auto m = read(f, &h)[0];
  EXPECT_EQ(m.from, "Header Name");
  EXPECT_EQ(m.to, "Body To");
  EXPECT_EQ(read(f)[0].from, "Body Name");
}

TEST(ReadMessages, FallbackDatesFromTheHeaderBlock) {
  struct Case {
    const char* date;
    const char* time;
    QwkTime want;
  } cases[] = {
      {"13-01-24", "10:00", QwkTime{}},
      {"02-29-23", "10:00", QwkTime{}},
      {"02-29-24", "25:61", utc(2024, 2, 29, 23, 59)},
      {"01-02-69", "00:00", utc(2069, 1, 2, 0, 0)},
      {"01-02-70", "00:00", utc(1970, 1, 2, 0, 0)},
      {"00-00-24", "08:30", utc(2024, 1, 1, 8, 30)},
      {"01-32-24", "08:30", QwkTime{}},
  };
  for (const auto& c : cases) {
    Block b;
    b.date = c.date;
    b.time = c.time;
    EXPECT_EQ(read(file_of({{b, "x\xE3"}}))[0].written, c.want) << c.date << " " << c.time;
  }
}

TEST(ReadMessages, TzLineSetsTheFallbackOffset) {
  Block b;
  auto m = read(file_of({{b, "@TZ: 103c\xE3hi\xE3"}}))[0];
  EXPECT_EQ(m.zone, 0x103C);
  EXPECT_EQ(m.written, utc(2024, 3, 5, 14, 7, 0, 3600));
  // An unreadable @TZ puts the offset back to 0 but keeps the zone.
  m = read(file_of({{b, "@TZ: 103c\xE3@TZ: zz\xE3hi\xE3"}}))[0];
  EXPECT_EQ(m.zone, 0x103C);
  EXPECT_EQ(m.written, utc(2024, 3, 5, 14, 7));
}

TEST(ReadMessages, HeadersDatSectionOverridesTheBlock) {
  Block b;
  b.conference = 3;
  std::string f = file_of({{b, "body\xE3"}, {b, "second\xE3"}});
  HeadersDat h = {
      {128,
       {{"utf8", "TRUE"},
        {"Conference", " +17 "},
        {"To", "A very long recipient name indeed"},
        {"Sender", "S"},
        {"Subject", "Subj"},
        {"ToNetAddr", "1:2/3"},
        {"SenderNetAddr", "4:5/6"},
        {"Message-ID", "<id@x>"},
        {"In-Reply-To", "<parent@x>"},
        {"Tags", "a,b"},
        {"WhenWritten", "20240305140709Z 212c"},
        {"X-Other", "kept"},
        {"To", "second To stays"}}},
      {384, {{"Conference", "70000"}, {"WhenWritten", "2024"}}},
      {999, {{"To", "nobody"}}},
  };
  auto msgs = read(f, &h);
  ASSERT_EQ(msgs.size(), 2u);
  const QwkMessage& m = msgs[0];
  EXPECT_TRUE(m.utf8);
  EXPECT_EQ(m.conference, 17);
  EXPECT_EQ(m.to, "A very long recipient name indeed");
  EXPECT_EQ(m.from, "S");
  EXPECT_EQ(m.subject, "Subj");
  EXPECT_EQ(m.to_net_addr, "1:2/3");
  EXPECT_EQ(m.sender_net_addr, "4:5/6");
  EXPECT_EQ(m.message_id, "<id@x>");
  EXPECT_EQ(m.in_reply_to, "<parent@x>");
  EXPECT_EQ(m.tags, "a,b");
  EXPECT_EQ(m.written, utc(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(m.zone, 0x212C);
  EXPECT_THAT(m.extra, ElementsAre(Pair("X-Other", "kept"), Pair("To", "second To stays")));
  // In a UTF-8 message the separator is LF, so 0xE3 is part of the text.
  EXPECT_EQ(m.body, "body\uFFFD");
  // Bad known values leave the block's values and do not reach extra.
  EXPECT_EQ(msgs[1].conference, 3);
  EXPECT_EQ(msgs[1].written, utc(2024, 3, 5, 14, 7));
  EXPECT_TRUE(msgs[1].extra.empty());
}

TEST(ReadMessages, KeyLinesPerMessageAreCapped) {
  Block b;
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "@K" + std::to_string(i) + ": v\xE3";
  b.blocks = std::to_string((lines.size() + 127) / 128 + 1);
  auto m = read(file_of({{b, lines + "@MSGID: late\xE3" "body\xE3"}}))[0];
  EXPECT_EQ(m.extra.size(), 1000u);
  EXPECT_EQ(m.extra.back().first, "@K999");
  EXPECT_EQ(m.message_id, "late");  // known keys are still read
  EXPECT_EQ(m.body, "body");

  std::string h = "[80]\n";
  for (int i = 0; i < 2000; ++i) h += "K" + std::to_string(i) + ": v\n";
  h += " continued\n[100]\nA: 1\n";
  HeadersDat parsed = qwk_parse_headers_dat(h);
  EXPECT_EQ(parsed[128].size(), 1011u);
  EXPECT_EQ(parsed[128].back().second, "v");
  EXPECT_THAT(parsed[256], ElementsAre(Pair("A", "1")));
}

TEST(ReadMessages, BodyOfSeparatorsOnly) {
  Block b;
  std::string seps(1 << 20, '\xE3');
  b.blocks = std::to_string(seps.size() / 128 + 1);
  auto m = read(file_of({{b, seps}}))[0];
  // The header zone drops the leading empty lines; nothing is left.
  EXPECT_EQ(m.body, "");
  auto again = read(file_of({{b, "x" + seps.substr(1)}}))[0];
  EXPECT_EQ(again.body.size(), seps.size() - 1);
}

// ---- HEADERS.DAT ------------------------------------------------------------------

TEST(HeadersDatReading, SectionsKeysAndContinuations) {
  HeadersDat h = qwk_parse_headers_dat("[80]\r\nUtf8 = TRUE\r\nSender: A\r\n\r\n[100]\nTo: B");
  EXPECT_THAT(h, ElementsAre(Pair(128, ElementsAre(Pair("Utf8", "TRUE"), Pair("Sender", "A"))),
                             Pair(256, ElementsAre(Pair("To", "B")))));

  h = qwk_parse_headers_dat("[80]\nSubject: part one\n  part two\n");
  EXPECT_EQ(h[128][0].second, "part one\n  part two");

  h = qwk_parse_headers_dat("[80]\nX-Key = a: b\nName: x = y\nno separator\n: empty key\n");
  EXPECT_THAT(h[128], ElementsAre(Pair("X-Key", "a: b"), Pair("Name", "x = y"), Pair("", "empty key")));

  h = qwk_parse_headers_dat("[0x80]\nTo: lost\n[[ +A0 ]]\nTo: kept\n");
  EXPECT_THAT(h, ElementsAre(Pair(160, ElementsAre(Pair("To", "kept")))));

  h = qwk_parse_headers_dat("[80]\nA: 1\n[90]\n[80]\nB: 2\n");
  EXPECT_THAT(h[128], ElementsAre(Pair("A", "1"), Pair("B", "2")));

  // Lines before any section, and continuations with nothing to continue.
  h = qwk_parse_headers_dat("To: x\n  cont\n[80]\n\tcont\nK: v\n");
  EXPECT_THAT(h, ElementsAre(Pair(128, ElementsAre(Pair("K", "v")))));

  // Values that are not UTF-8 read as CP437; keys with replacement.
  h = qwk_parse_headers_dat("[80]\nK\xFF: caf\x82\n");
  EXPECT_THAT(h[128], ElementsAre(Pair("K\uFFFD", "caf\u00e9")));

  // A section name too big for 64 bits is no section.
  EXPECT_TRUE(qwk_parse_headers_dat("[10000000000000000]\nK: v\n").empty());
}

TEST(HeadersDatReading, KeepsOnlyWantedSections) {
  HeadersDat h = qwk_parse_headers_dat("[80]\nA: 1\n[100]\nB: 2\n[180]\nC: 3\n", {384, 128});
  EXPECT_THAT(h, ElementsAre(Pair(128, ElementsAre(Pair("A", "1"))),
                             Pair(384, ElementsAre(Pair("C", "3")))));
}

TEST(HeadersDatWriting, SectionLayout) {
  QwkMessage m;
  m.from = "Me";
  m.to = "You";
  m.subject = "Caf\u00e9 \u20ac";
  m.conference = 5;
  m.to_net_addr = "1:2/3";
  m.message_id = "<a@b>";
  m.written = utc(2024, 3, 5, 14, 7, 9, -5 * 3600);
  m.extra = {{"Utf8", "false"}, {"CONFERENCE", "9"}, {"X-Foo", "bar"}};
  std::string out;
  write_headers_section(m, 128, false, out);
  EXPECT_EQ(out,
            "[80]\n"
            "Utf8 = false\n"
            "Message-ID: <a@b>\n"
            "WhenWritten:  20240305140709-0500  212c\n"
            "Sender: Me\n"
            "Subject: Caf\x82 ?\n"
            "To: You\n"
            "X-Foo: bar\n"
            "Conference: 5\n"
            "\n");
  out.clear();
  m.conference = 0;
  m.in_reply_to = "<p@b>";
  m.sender_net_addr = "7:8/9";
  m.tags = "t";
  m.extra.clear();
  write_headers_section(m, 0x1000, true, out);
  EXPECT_EQ(out,
            "[1000]\n"
            "Utf8 = true\n"
            "Message-ID: <a@b>\n"
            "In-Reply-To: <p@b>\n"
            "WhenWritten:  20240305140709-0500  212c\n"
            "Sender: Me\n"
            "SenderNetAddr: 7:8/9\n"
            "Subject: Caf\u00e9 \u20ac\n"
            "To: You\n"
            "ToNetAddr: 1:2/3\n"
            "Tags: t\n"
            "Conference: 0\n"
            "\n");
}

TEST(HeadersDatWriting, LineEndsInValuesCannotStartLines) {
  QwkMessage m;
  m.subject = "part one\n  part two";  // a continuation, as read from a hub
  m.extra = {{"X-Evil", "x\n[80]\nTo: forged"}};
  std::string out;
  write_headers_section(m, 128, true, out);
  HeadersDat h = qwk_parse_headers_dat(out);
  ASSERT_EQ(h.size(), 1u);
  HeaderPairs s = h[128];
  EXPECT_EQ(take_header_key(s, "Subject"), "part one\n  part two");
  EXPECT_EQ(take_header_key(s, "X-Evil"), "x [80] To: forged");
  EXPECT_EQ(take_header_key(s, "To"), "");
}

// ---- Writing messages ----------------------------------------------------------------

std::string write(const QwkMessage& m, const QwkWriteOptions& o, std::string* headers = nullptr) {
  std::string f = pad("", 128);
  qwk_write_message(m, o, f, headers);
  return f.substr(128);
}

TEST(WriteMessage, BlockCountsAndPadding) {
  QwkMessage m;
  std::string out = write(m, {});
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out.substr(116, 6), "2     ");
  EXPECT_EQ(out.substr(128), "\xE3" + std::string(127, ' '));

  m.body = std::string(127, 'a');
  out = write(m, {});
  EXPECT_EQ(out.size(), 256u);
  EXPECT_EQ(out.substr(128), std::string(127, 'a') + "\xE3");

  m.body = std::string(128, 'a');
  std::string f = pad("", 128);
  EXPECT_EQ(qwk_write_message(m, {}, f, nullptr), 3u);
  EXPECT_EQ(f.substr(128 + 116, 6), "3     ");
  EXPECT_EQ(f.size(), 128u * 4);
}

TEST(WriteMessage, HeaderBlockFields) {
  QwkMessage m;
  m.to = "Sysop";
  m.from = std::string(26, 'F');
  m.subject = "Re: things";
  m.number = 9000000;
  m.reply_number = 8388609;
  m.conference = 0x0203;
  m.is_private = true;
  m.written = utc(2024, 3, 5, 14, 7, 9, 3600);
  QwkWriteOptions o;
  std::string b = write(m, o).substr(0, 128);
  EXPECT_EQ(b[0], '+');
  EXPECT_EQ(b.substr(1, 7), "611392 ");
  EXPECT_EQ(b.substr(8, 13), "03-05-2414:07");
  EXPECT_EQ(b.substr(21, 25), pad("Sysop", 25));
  EXPECT_EQ(b.substr(46, 25), std::string(25, 'F'));
  EXPECT_EQ(b.substr(96, 12), std::string(12, ' '));
  EXPECT_EQ(b.substr(108, 8), "1       ");
  EXPECT_EQ(b.substr(122, 6), "\xE1\x03\x02   ");
  m.read = true;
  o.rep = true;
  o.network = true;
  b = write(m, o).substr(0, 128);
  EXPECT_EQ(b[0], '*');
  EXPECT_EQ(b.substr(1, 7), "515    ");  // the conference
  EXPECT_EQ(b[127], '*');
  m.is_private = false;
  EXPECT_EQ(write(m, o)[0], '-');
}

TEST(WriteMessage, BodyLinesAndPi) {
  QwkMessage m;
  m.body = "Hello\r\nWorld";
  EXPECT_EQ(write(m, {}).substr(128, 13), "Hello\xE3World\xE3 ");
  m.body = "\u03c0";
  EXPECT_EQ(write(m, {}).substr(128, 2), "*\xE3");
  QwkWriteOptions u;
  u.utf8 = u.headers_dat = true;
  m.utf8 = true;
  EXPECT_EQ(write(m, u).substr(128, 3), "\u03c0\n");
}

TEST(WriteMessage, CharacterSetChoice) {
  QwkMessage m;
  m.subject = "\u20ac5";
  QwkWriteOptions o;
  o.utf8 = true;
  std::string h;
  EXPECT_EQ(write(m, o, &h).substr(71, 3), "?5 ");
  EXPECT_TRUE(h.empty());
  o.headers_dat = true;
  std::string out = write(m, o, &h);
  EXPECT_EQ(out.substr(71, 4), "\u20ac5");
  EXPECT_EQ(out.substr(128, 1), "\n");
  EXPECT_NE(h.find("Utf8 = true\n"), std::string::npos);
  // CP437 can carry an é, so it alone does not make a message UTF-8.
  m.subject = "caf\u00e9";
  h.clear();
  out = write(m, o, &h);
  EXPECT_EQ(out.substr(71, 4), "caf\x82");
  EXPECT_NE(h.find("Utf8 = false\n"), std::string::npos);
}

TEST(WriteMessage, LongFieldLines) {
  QwkMessage m;
  m.from = std::string(26, 'a');
  m.to = std::string(30, 't');
  m.subject = std::string(200, 's');
  QwkWriteOptions o;
  o.qwke = true;
  std::string out = write(m, o);
  EXPECT_EQ(out.substr(46, 25), std::string(25, 'a'));
  std::string text = out.substr(128);
  EXPECT_EQ(text.find("From: " + std::string(26, 'a') + "\xE3"), 0u);
  EXPECT_NE(text.find("\xE3To: " + std::string(30, 't') + "\xE3"), std::string::npos);
  EXPECT_NE(text.find("\xE3Subject: " + std::string(128, 's') + "\xE3"), std::string::npos);
  EXPECT_EQ(text.find(std::string(129, 's')), std::string::npos);
  // Without qwke the names are only cut.
  EXPECT_EQ(write(m, {}).substr(128, 1), "\xE3");
}

TEST(WriteMessage, AddressedMail) {
  QwkMessage m;
  m.to = "Sysop";
  m.to_net_addr = "1:2/3";
  EXPECT_EQ(write(m, {}).substr(21, 25), pad("Sysop@1:2/3", 25));
  QwkWriteOptions net;
  net.rep = net.network = true;
  m.to_net_addr = "FIDO/1:2/3";
  std::string out = write(m, net);
  EXPECT_EQ(out.substr(21, 25), pad("NETMAIL", 25));
  EXPECT_EQ(out.substr(128, 12), "Sysop@1:2/3\xE3");
  m.to_net_addr = "VERT";  // no route part: the name stays
  EXPECT_EQ(write(m, net).substr(21, 25), pad("Sysop", 25));
  // A long address with qwke goes whole into a To: line.
  QwkWriteOptions q;
  q.qwke = true;
  m.to_net_addr = "someone.far.away@example";
  out = write(m, q);
  EXPECT_EQ(out.substr(21, 25), pad("NETMAIL", 25));
  EXPECT_EQ(out.substr(128, 35), "To: Sysop@someone.far.away@example\xE3");
  // Outside conference 0 addresses are not written.
  m.conference = 5;
  EXPECT_EQ(write(m, {}).substr(21, 25), pad("Sysop", 25));
}

TEST(WriteMessage, ControlLines) {
  QwkMessage m;
  m.via = "HUB1/NODE2";
  m.message_id = "<id@x>";
  m.in_reply_to = "<p@x> extra";
  m.reply_to = "me@x";
  m.written = utc(2024, 3, 5, 14, 7, 9, 3600);
  m.body = "text";
  QwkWriteOptions o;
  o.control_lines = true;
  std::string text = write(m, o).substr(128);
  EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1),
            "@VIA: HUB1/NODE2\xE3@MSGID: <id@x>\xE3@REPLY: <p@x>\xE3@TZ: 103c\xE3"
            "@REPLYTO: me@x\xE3text\xE3");
  m = QwkMessage{};
  EXPECT_EQ(write(m, o).substr(128, 1), "\xE3");  // no @TZ at UTC
  m.written = utc(2024, 3, 5, 14, 7, 9, -5 * 3600);
  m.zone = 0x412C;  // names the same offset, so it is kept
  EXPECT_EQ(write(m, o).substr(128, 10), "@TZ: 412c\xE3");
}

TEST(WriteMessage, Taglines) {
  QwkMessage m;
  m.body = "Hi";
  QwkWriteOptions o;
  o.tagline = "Visit us";
  EXPECT_EQ(write(m, o).substr(128, 30), "Hi\xE3---\xE3 \xFE Kestrove \xFE Visit us\xE3");
  o.software_name = "VeryLongSoftwareName";
  m.body = "Hi\n--- GoldED";
  EXPECT_EQ(write(m, o).substr(128, 40),
            "Hi\xE3--- GoldED\xE3 \xFE VeryLongSo \xFE Visit us\xE3 ");
  o.tagline = "";
  EXPECT_EQ(write(m, o).substr(128, 14), "Hi\xE3--- GoldED\xE3");
}

TEST(WriteMessage, HeaderLinesCannotBeSplitOrForged) {
  QwkMessage m;
  m.subject = std::string(30, 's') + "\u03c0\nTo: forged";
  QwkWriteOptions o;
  o.qwke = true;
  auto back = qwk_read_message(pad("", 128) + write(m, o), nullptr, false);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].subject, std::string(30, 's') + "* To: forged");
  EXPECT_EQ(back[0].to, "");
  EXPECT_EQ(back[0].body, "");
}

TEST(MessageId, MadeFromTimeNumberAreaAndHost) {
  EXPECT_EQ(qwk_make_message_id(utc(2024, 3, 5, 14, 7, 9), 42, "GENERAL", "H"),
            "<65E7270D.42.general@H>");
  EXPECT_EQ(qwk_make_message_id(QwkTime{-1, 0}, 1, "\u00c9T\u00c9", "h"), "<FFFFFFFF.1.\u00e9t\u00e9@h>");
}

TEST(Tagline, AddedToABody) {
  EXPECT_EQ(qwk_add_tagline("Hi\n\n", "Kestrove", "Come by"),
            "Hi\n---\n \u25a0 Kestrove \u25a0 Come by");
  EXPECT_EQ(qwk_add_tagline("Hi\n--- GoldED 3\n", "Kestrove", "x"),
            "Hi\n--- GoldED 3\n \u25a0 Kestrove \u25a0 x");
  EXPECT_EQ(qwk_add_tagline("", "ABCDEFGHIJKL", std::string(130, 't')),
            "\n---\n \u25a0 ABCDEFGHIJ \u25a0 " + std::string(127, 't'));
}

// ---- Every writer option comes back through the reader ------------------------

QwkMessage full_message() {
  QwkMessage m;
  m.to = "A recipient with a long name";
  m.from = "Sender N\u00e4me that is long too";
  m.subject = "A subject longer than twenty-five bytes";
  m.body = "First line\nsecond \u00e9 line\n\nlast";
  m.message_id = "<1.2@host>";
  m.in_reply_to = "<0.1@host>";
  m.via = "HUB/NODE";
  m.reply_to = "reply@x";
  m.tags = "tag1";
  m.sender_net_addr = "NODE";
  m.written = utc(2024, 3, 5, 14, 7, 9, -5 * 3600);
  m.zone = 0x412C;
  m.number = 77;
  m.reply_number = 76;
  m.conference = 9;
  m.is_private = true;
  m.extra = {{"X-Custom", "value"}};
  return m;
}

TEST(RoundTrip, HeadersDatCarriesEveryField) {
  for (bool utf8 : {false, true}) {
    QwkMessage m = full_message();
    if (utf8) m.subject += " \u20ac";
    QwkWriteOptions o;
    o.headers_dat = true;
    o.utf8 = true;
    o.control_lines = true;
    o.qwke = true;
    std::string file = pad("", 128), headers;
    qwk_write_message(m, o, file, &headers);
    qwk_write_message(m, o, file, &headers);
    HeadersDat h = qwk_parse_headers_dat(headers);
    auto back = qwk_read_message(file, &h, false);
    ASSERT_EQ(back.size(), 2u);
    QwkMessage want = m;
    want.utf8 = utf8;
    // Body control lines come after HEADERS.DAT keys; @VIA and @REPLYTO are
    // only carried as control lines.
    for (const QwkMessage& got : back) EXPECT_EQ(got, want) << utf8;
  }
}

TEST(RoundTrip, BlockAndControlLinesAlone) {
  QwkMessage m = full_message();
  m.extra.clear();
  m.tags.reset();
  m.sender_net_addr.reset();
  m.body = "Plain \u00e9 body\nline two";
  QwkWriteOptions o;
  o.control_lines = true;
  o.qwke = true;
  std::string file = pad("", 128);
  qwk_write_message(m, o, file, nullptr);
  auto back = qwk_read_message(file, nullptr, false);
  ASSERT_EQ(back.size(), 1u);
  QwkMessage want = m;
  want.written = utc(2024, 3, 5, 14, 7, 0, -5 * 3600);  // the block has no seconds
  EXPECT_EQ(back[0], want);

  // A REP carries the conference in the number field.
  o.rep = o.network = true;
  file = pad("", 128);
  qwk_write_message(m, o, file, nullptr);
  back = qwk_read_message(file, nullptr, true);
  EXPECT_EQ(back[0].conference, 9);
  EXPECT_EQ(back[0].number, 0u);
}

TEST(RoundTrip, TaglineAndAddressedMail) {
  QwkMessage m;
  m.to = "Sysop";
  m.to_net_addr = "FIDO/1:2/3";
  m.body = "Hello";
  QwkWriteOptions o;
  o.rep = o.network = true;
  o.tagline = "Come by";
  std::string file = pad("", 128);
  qwk_write_message(m, o, file, nullptr);
  auto back = qwk_read_message(file, nullptr, true);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].to, "NETMAIL");
  EXPECT_EQ(back[0].body, "Sysop@1:2/3\nHello\n---\n \u25a0 Kestrove \u25a0 Come by");
}

}  // namespace
}  // namespace qwk
