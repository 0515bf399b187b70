// The offline packets: conference numbers, the packet limit, what a packet
// holds and the pointers it moves, and local messages as QWK messages.
#include <gtest/gtest.h>

#include "qwknet/qwknet.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/msgs_support.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"

namespace kestrove::testing {
namespace {

// Sets up a board with areas A to D in two groups, where B needs level 80 and so is closed to Ann.
// The tests follow a packet both ways: read pointers choose the messages, the built packet is read
// back to see what it holds, and a REP packet of replies is imported into the areas. Conference 0
// is private mail, and the areas count from 1 across the groups in config order. The last test
// turns single messages into QWK form and needs no board.
struct OfflineTest : ::testing::Test {
  MsgBoard b;
  User ann;
  void SetUp() override {
    Group g1;
    g1.name = "G1";
    g1.area = {make_area("A", "Area A"), make_area("B", "Area B")};
    g1.area[1].read_level = 80;
    Group g2;
    g2.name = "G2";
    g2.area = {make_area("C", "Area C"), make_area("D", "Area D")};
    b.config.groups = {g1, g2};
    ann = b.add_user("Ann", "secret99");
  }
  // A nonzero to_user makes the message private mail to Ann; the caller then has to name "MAIL" as
  // the area.
  void post(const std::string& area, const std::string& subject, int64_t to_user = 0) {
    Msg m;
    m.area = area;
    m.from_name = "Bob";
    m.to_name = to_user ? "Ann" : "All";
    m.to_user = to_user;
    m.private_ = to_user != 0;
    m.subject = subject;
    m.body = "b\r\n";
    m.origin = "local";
    m.date = 1765000000;
    post_msg(b.db, m);
  }
};

TEST_F(OfflineTest, ConferenceNumbersKeepTheirPlaces) {
  const auto confs = qwk_conferences(b.config, b.db, "Ann");
  std::vector<std::pair<uint16_t, std::string>> got;
  for (const auto& c : confs) got.emplace_back(c.number, c.code);
  // B is left out but keeps number 2, so C is still 3. If the numbers closed up, a reply could
  // land in another area when a caller's level changes.
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{{1, "A"}, {3, "C"}, {4, "D"}}));
  // An alias no user has sees what level 0 sees.
  EXPECT_EQ(qwk_conferences(b.config, b.db, "Nobody").size(), 3u);
  // A user that can't be read is a failure, never a level-0 caller (whose
  // replies to the other conferences would be refused as unknown).
  raw_exec(b.db.path(), "ALTER TABLE users RENAME TO users_gone");
  EXPECT_THROW(qwk_conferences(b.config, b.db, "Ann"), Error);
  raw_exec(b.db.path(), "ALTER TABLE users_gone RENAME TO users");
}

TEST_F(OfflineTest, PacketLimit) {
  // The whole text must be a number that fits in 32 bits; a leading plus is fine. A minus, a
  // space, trailing letters or 4294967296 give the default of 5000. A stored 0 is returned as it
  // is.
  const std::vector<std::pair<std::optional<std::string>, uint32_t>> cases = {
      {std::nullopt, 5000}, {"250", 250}, {"+300", 300}, {"0", 0}, {"-5", 5000}, {"12x", 5000},
      {"", 5000}, {"4294967295", 4294967295u}, {"4294967296", 5000}, {" 7", 5000}};
  for (const auto& [value, limit] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    // The unset case has to stay first, since no later case removes the key again.
    if (value) kv_set(b.db, "qwk_max:" + std::to_string(ann.id), *value);
    EXPECT_EQ(qwk_packet_limit(b.db, ann.id), limit);
  }
}

TEST_F(OfflineTest, ALimitedPacketAndItsPointers) {
  for (int i = 1; i <= 6; ++i) post("MAIL", "skip", ann.id);  // mail 1-6, read below
  post("MAIL", "mail 7", ann.id);
  post("MAIL", "mail 8", ann.id);
  for (const auto& m : mail_for_user(b.db, ann.id, false))
    if (m.num <= 6) mark_msg_read(b.db, m.id);
  for (int i = 1; i <= 12; ++i) post("A", "a " + std::to_string(i));
  set_lastread(b.db, ann.id, "A", 9);
  post("C", "c 1");
  // The mail pointer comes out at 6, with mail 1 to 6 read and 7 and 8 not. C was never read and
  // starts at 0.
  const PointerMap start = offline_start_pointers(b.config, b.db, ann);
  EXPECT_EQ(start.at("mail"), 6u);
  EXPECT_EQ(start.at("A"), 9u);
  EXPECT_EQ(start.at("C"), 0u);
  qwk::OfflinePacketInfo info("MYBBS", "My BBS", "Ann");
  // The limit of 3 is used up by mail 7, mail 8 and message 10 of A.
  const OfflinePacket p = build_offline_packet(b.config, b.db, info, start, 3, qwk::QwkTime{1765000000, 0});
  EXPECT_EQ(p.packed, 3u);
  EXPECT_EQ(p.pointers.at("mail"), 8u);
  // The pointer stops at the last message packed, not at the area's last, so 11 and 12 are left
  // for another packet. C did not get a turn and stays at 0.
  EXPECT_EQ(p.pointers.at("A"), 10u);
  EXPECT_EQ(p.pointers.at("C"), 0u);
  const qwk::QwkPacket read = qwk::qwk_read_packet(p.bytes);
  ASSERT_EQ(read.messages.size(), 3u);
  EXPECT_EQ(read.messages[0].subject, "mail 7");
  EXPECT_EQ(read.messages[2].subject, "a 10");
  EXPECT_EQ(read.messages[2].conference, 1);
}

TEST_F(OfflineTest, RepRepliesGoToTheirConferences) {
  std::vector<qwk::QwkMessage> replies(3);
  replies[0].conference = 3;
  replies[0].subject = "to C";
  replies[1].conference = 2;
  replies[1].subject = "to B, not readable";
  replies[2].conference = 0;
  replies[2].to = "Ann";
  replies[2].subject = "mail to self";
  for (auto& r : replies) {
    r.from = "Forged Name";
    r.body = "hi\n";
  }
  const std::string rep = qwk::rep_write("MYBBS", replies, true, false, true);
  const RepImportReport r = import_offline_rep(b.state(), 1, b.config, "MYBBS", "Ann", rep);
  EXPECT_EQ(r.posted, 2u);
  EXPECT_EQ(r.refused, 1u);
  // The refused reply leaves a warning and does not hold up the other two.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"unknown conference 2"});
  // The author is the caller who sent the packet, whatever name the reply carries.
  EXPECT_EQ(query_text(b.db, "SELECT from_name FROM msgs WHERE area='C'"), "Ann");
  // A packet written for another BBS id is refused as a whole.
  EXPECT_THROW(import_offline_rep(b.state(), 1, b.config, "OTHER", "Ann", rep), qwk::QwkError);
}

TEST(QwkFromLocal, ZonesAndBodies) {
  struct Case {
    int32_t tz;
    int32_t offset;
    int32_t zone_minutes;
  };
  // The zone is in minutes and the offset in seconds, so 600 gives 36000. The zone stops at 840,
  // while the offset for 900 still follows the message at 54000. For 2000 the offset falls to 0.
  for (const Case& c : std::vector<Case>{{600, 36000, 600}, {900, 54000, 840}, {2000, 0, 840}, {-300, -18000, -300}}) {
    SCOPED_TRACE(c.tz);
    Msg m;
    m.tz = c.tz;
    m.date = 1765000000;
    m.body = "a\r\nb\rc\n";
    const qwk::QwkMessage q = qwk_msg_from_local(m);
    EXPECT_EQ(q.written.offset, c.offset);
    ASSERT_TRUE(q.zone);
    EXPECT_EQ(qwk::tz_code_minutes(*q.zone), c.zone_minutes);
    // CR LF, a lone CR and a lone LF each become one newline.
    EXPECT_EQ(q.body, "a\nb\nc\n");
    EXPECT_FALSE(q.utf8);
    EXPECT_FALSE(q.message_id);
  }
  Msg m;
  // The two bytes after "caf" are one UTF-8 character, which sets the flag that the plain ASCII
  // bodies above leave off.
  m.body = "caf\xc3\xa9";
  EXPECT_TRUE(qwk_msg_from_local(m).utf8);
}

}  // namespace
}  // namespace kestrove::testing
