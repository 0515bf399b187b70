// The message base behind the tosser: imported messages stored with their
// time zone, line ends and control lines, netmail to the right account,
// local messages collected for export, and a toss through the whole road.
#include "ftnmail/netstore.hpp"

#include <gtest/gtest.h>

#include "ftn/message.hpp"
#include "ftn/packet.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

using kestrove::testing::DbTest;
using kestrove::testing::query_int;
using kestrove::testing::query_text;

// Builds the message every test here starts from. The text mixes the three line ends (CRLF, lone
// CR, lone LF) and has none after the last word, so a conversion that misses one kind, or adds an
// end of its own, shows in the body check.
ftn::FtnMessage imported(std::vector<std::string> kludges, std::string date = "05 Mar 24  12:00:00") {
  ftn::FtnMessage m;
  m.from = "Ann";
  m.to = "Bob";
  m.subject = "Hi";
  m.date = std::move(date);
  m.kludges = std::move(kludges);
  m.text = "one\r\ntwo\rthree\nfour";
  m.orig = ftn::parse_ftn_address("2:250/1");
  return m;
}

// Only FTEST has a network and a tag, which makes LOCAL the area whose posts must never leave. The
// ftn settings hold just the sysop names here; the toss test adds its own folders, network and
// link.
class NetStore : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    config.home = dir;
    config.main.bbs.sysop = "Kim";
    Group g;
    g.name = "Fido";
    Area local;
    local.code = "LOCAL";
    Area echo;
    echo.code = "FTEST";
    echo.ftn_network = "fidonet";
    echo.ftn_tag = "TEST";
    // Padded on purpose: the collect test expects the spaces at both ends to be gone.
    echo.origin_line = "  Our own corner  ";
    g.area = {local, echo};
    config.groups.push_back(g);
    // No account bears this name or either alias, so netmail to them can only reach Kim by way of
    // config.main.bbs.sysop.
    ftn.sysop = "Kim Sysop";
    ftn.sysop_aliases = {"Sysop", "Postmaster"};
  }
  Config config;
  ftn::FtnConfig ftn;
};

TEST_F(NetStore, ImportedMessagesKeepTheirTimeLineEndsAndControlLines) {
  struct Case {
    const char* tzutc;
    // Minutes east of UTC, read from hours and minutes: 0200 gives 2 * 60 = 120, and the stored
    // date is then 120 * 60 = 7200 seconds earlier than the written time. Three digits (100) count
    // as no zone, while four (1000) give 600.
    int tz;
    int64_t date;
  };
  // 2024-03-05 12:00:00 taken as UTC is 1709640000.
  const Case cases[] = {{"", 0, 1709640000},          {"TZUTC: 0200", 120, 1709640000 - 7200},
                        {"TZUTC: -0500", -300, 1709640000 + 18000}, {"TZUTC: +0100", 60, 1709640000 - 3600},
                        {"TZUTC: 100", 0, 1709640000},  {"TZUTC: 1000", 600, 1709640000 - 36000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tzutc);
    // Two MSGID lines: the first one must win.
    std::vector<std::string> k = {"MSGID: 2:250/1 1", "MSGID: 2:250/1 2", "REPLY: 2:250/9 7"};
    if (*c.tzutc) k.push_back(c.tzutc);
    const Msg m = local_msg_from_ftn(imported(k), "FTEST", "fidonet");
    EXPECT_EQ(m.tz, c.tz);
    EXPECT_EQ(m.date, c.date);
    EXPECT_EQ(m.body, "one\r\ntwo\r\nthree\r\nfour");
    EXPECT_EQ(m.msgid, "2:250/1 1");
    EXPECT_EQ(m.reply_msgid, "2:250/9 7");
    EXPECT_EQ(m.origin, "ftn:fidonet");
    EXPECT_EQ(m.from_net, "2:250/1");
  }
  const Msg bare = local_msg_from_ftn(imported({}, "not a date"), "FTEST", "fidonet");
  EXPECT_EQ(bare.date, 1'700'000'000);  // the time of the toss
  EXPECT_EQ(bare.extra, R"({"kludges":[],"path":[],"seen_by":[]})");
}

TEST_F(NetStore, NetmailGoesToTheRightAccountOrIsLogged) {
  const User bob = create_user(db, "Bob", "secret99", 20, 60);
  const User kim = create_user(db, "Kim", "secret99", 99, 60);
  MsgBaseStore store(config, db, ftn);
  struct Case {
    const char* to;
    int64_t user;  // 0: not stored
  };
  // Names match whatever their case and the spaces around them.
  const Case cases[] = {{"bob", bob.id}, {"  SYSOP ", kim.id}, {"postmaster", kim.id}, {"Kim Sysop", kim.id},
                        {"kim", kim.id}, {"Nobody", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // The recipient is part of the MSGID, so each case finds its own row and none is a duplicate
    // of an earlier one.
    ftn::FtnMessage m = imported({std::string("MSGID: 2:250/1 ") + c.to});
    m.to = c.to;
    store.store_netmail(m);
    const std::string where = fmt::format("FROM msgs WHERE area='MAIL' AND msgid='2:250/1 {}'", c.to);
    if (c.user) {
      EXPECT_EQ(query_int(db, "SELECT to_user " + where), c.user);
      EXPECT_EQ(query_int(db, "SELECT private " + where), 1);
      EXPECT_TRUE(store.is_duplicate_netmail(std::string("2:250/1 ") + c.to));
    } else {
      EXPECT_EQ(query_int(db, "SELECT count(*) " + where), 0);
    }
  }
  // Checked after the whole loop: the five delivered messages must have logged nothing.
  EXPECT_EQ(store.log_lines, (std::vector<std::string>{"netmail for unknown user Nobody from 2:250/1"}));
}

TEST_F(NetStore, OnlyLocalMessagesOfTaggedAreasAndAddressedMailAreCollected) {
  // Writes straight to the message base, past the store; tz is in minutes, as in Msg.
  auto post = [&](const char* area, const char* origin, const char* to_net, int32_t tz = 0) {
    Msg m;
    m.area = area;
    m.from_name = "Kim";
    m.to_name = "All";
    m.subject = "S";
    m.body = "Line\r\n";
    m.date = 1'700'000'000;
    m.tz = tz;
    m.origin = origin;
    m.to_net = to_net;
    return post_msg(db, m).id;
  };
  const int64_t e1 = post("FTEST", "local", "", 120);
  // This and the next post stay behind: one came from the network, the other is in an area without
  // a tag.
  post("FTEST", "ftn:fidonet", "");
  post("LOCAL", "local", "");
  const int64_t n1 = post("MAIL", "local", "2:250/1", 1440);
  // Mail without a network address is local, and 250/1 lacks a zone, so neither is collected.
  post("MAIL", "local", "");
  post("MAIL", "local", "250/1");
  MsgBaseStore store(config, db, ftn);
  const auto out = store.collect_unexported();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, e1);
  EXPECT_EQ(out[0].tag, "TEST");
  EXPECT_EQ(out[0].origin_line, "Our own corner");
  EXPECT_EQ(out[0].offset_secs, 7200);
  // The reverse of the import: CRLF in the base becomes a bare LF on the way out.
  EXPECT_EQ(out[0].body, "Line\n");
  EXPECT_EQ(out[1].id, n1);
  EXPECT_EQ(out[1].dest, ftn::parse_ftn_address("2:250/1"));
  EXPECT_EQ(out[1].offset_secs, 0);  // a day or more is no offset
  // Marking takes e1 out of the next collection and leaves n1 waiting.
  store.mark_exported(e1);
  EXPECT_EQ(store.collect_unexported().size(), 1u);
}

TEST_F(NetStore, TossThroughTheMessageBase) {
  ftn.inbound = dir / "in";
  ftn.secure_inbound = dir / "secure";
  ftn.outbound = dir / "out";
  ftn.temp = dir / "temp";
  ftn::NetworkConfig n;
  n.name = "fidonet";
  n.address = ftn::parse_ftn_address("2:250/100");
  ftn.network.push_back(n);
  ftn::LinkConfig l;
  l.network = "fidonet";
  l.address = ftn::parse_ftn_address("2:250/1");
  ftn.link.push_back(l);
  std::filesystem::create_directories(ftn.inbound);
  ftn::FtnPacket p;
  p.header = ftn::new_packet_header(l.address, n.address, "");
  ftn::FtnMessage m = imported({"MSGID: 2:250/1 abc"});
  // Lower case against the configured TEST: the tag must match regardless of case.
  m.area = "test";
  // The helper's fixed 2024 date would risk being counted as too old.
  m.date = ftn::ftn_format_date(ftn::local_date_time_now());
  // The same MSGID twice in one packet: the first copy is stored, the second is the one dupe. The
  // ELSEWHERE copy shares that MSGID too, yet counts as a bad area and not as a dupe.
  p.messages = {m, m};
  ftn::FtnMessage other = m;
  other.area = "ELSEWHERE";
  p.messages.push_back(other);
  ftn::ftn_write_packet_file(ftn.inbound / "00000001.pkt", p);
  const TossSummary s = netglue_ftn_toss(config, db, ftn);
  EXPECT_EQ(s.text, R"(tossed 1 echomail, 0 netmail, 1 dupes, 0 too old, bad areas ["ELSEWHERE"])");
  EXPECT_EQ(query_text(db, "SELECT subject FROM msgs WHERE area='FTEST'"), "Hi");
  // A tossed message is already flagged as exported, which keeps it from being sent out again as
  // new.
  EXPECT_EQ(query_int(db, "SELECT ftn_exported FROM msgs WHERE area='FTEST'"), 1);
}

}  // namespace
}  // namespace kestrove
