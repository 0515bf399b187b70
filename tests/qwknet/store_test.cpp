// Messages arriving by QWK: a caller's REP replies pass the posting and mail
// rules of the terminal, hub messages are stored as already exported, and
// each hub keeps its own sent marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/qwk.hpp"
#include "db/msgpost.hpp"
#include "db/msgs.hpp"
#include "db/sql.hpp"
#include "qwknet/qwknet.hpp"
#include "rules/qwk/qwkhub.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/msgs_support.hpp"

namespace kestrove::testing {
namespace {

qwk::QwkMessage reply(std::string to, std::string subject, std::string body = "line one\nline two\n") {
  qwk::QwkMessage m;
  m.from = "whatever the packet says";
  m.to = std::move(to);
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.written.seconds = 1765000000;
  m.written.offset = 7200;
  return m;
}

struct QwkStoreTest : ::testing::Test {
  MsgBoard b;
  void SetUp() override {
    b.config.groups[0].area[1].moderated = "LEVEL 0";  // CHAT holds every post
    b.add_user("Sysop", "secret99", 99);
    b.add_user("Ann", "secret99");
  }
  void restrict_user(const std::string& alias, const std::string& letters, int level = 50) {
    DbGuard g(b.db);
    Stmt(g, "UPDATE users SET restrict_=?1, level=?3 WHERE alias=?2").binds(letters, alias, level).run();
  }
};

TEST_F(QwkStoreTest, OfflineRepliesPassTheTerminalsRules) {
  struct Case {
    const char* name;
    std::string letters;
    int level;
    std::string area;
    std::string to;
    std::optional<std::string> to_net;
    qwk::StoreOutcome outcome;
  };
  using O = qwk::StoreOutcome;
  const std::vector<Case> cases = {
      {"plain post", "", 50, "GENERAL", "All", {}, O::Stored},
      {"N: local area", "n", 50, "GENERAL", "All", {}, O::Stored},
      {"N: QWK area", "N", 50, "QNET", "All", {}, O::Refused},
      {"N: FidoNet area", "N", 50, "FIDO", "All", {}, O::Refused},
      {"P: area", "p", 50, "GENERAL", "All", {}, O::Refused},
      {"P: private mail", "P", 50, "mail", "Ann", {}, O::Stored},
      {"sysop level ignores P and N", "PN", 95, "QNET", "All", {}, O::Stored},
      {"not in areas.toml", "", 50, "NOSUCH", "All", {}, O::Refused},
      {"mail to nobody", "", 50, "mail", "Nobody Here", {}, O::Refused},
      {"mail to an alias in other case", "", 50, "MAIL", "ANN", {}, O::Stored},
      {"E: mail to a user", "E", 50, "mail", "Ann", {}, O::Refused},
      {"E: mail to the sysop", "E", 50, "mail", "Sysop", {}, O::Stored},
      {"S: mail to the sysop", "S", 50, "mail", "Sysop", {}, O::Refused},
      {"S: mail to a user", "S", 50, "mail", "Ann", {}, O::Stored},
      {"M: netmail", "M", 50, "mail", "Far Away", std::string("1:2/3"), O::Refused},
      {"netmail", "", 50, "mail", "Far Away", std::string("1:2/3"), O::Stored},
  };
  std::ofstream(b.config.home / "ftn.toml") << "";  // a FidoNet network is set up
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.add_user("Writer" + std::to_string(n), "secret99");
    const std::string alias = "Writer" + std::to_string(n++);
    restrict_user(alias, c.letters, c.level);
    qwk::QwkMessage m = reply(c.to, std::string("subject ") + c.name);
    m.to_net_addr = c.to_net;
    m.from = alias;
    EXPECT_EQ(store_network_msg(b.config, b.db, c.area, m, OfflineReply{alias, &b.state(), 1}), c.outcome);
  }
  // Without one, netmail could never leave: refused, nothing stored.
  std::filesystem::remove(b.config.home / "ftn.toml");
  const int64_t before = query_int(b.db, "SELECT COUNT(*) FROM msgs");
  qwk::QwkMessage m = reply("Far Away", "no network");
  m.to_net_addr = "1:2/3";
  m.from = "Writer0";
  EXPECT_EQ(store_network_msg(b.config, b.db, "mail", m, OfflineReply{"Writer0", &b.state(), 1}), O::Refused);
  EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM msgs"), before);
}

TEST_F(QwkStoreTest, ReplyFieldsModerationAndFilter) {
  b.add_user("Writer", "secret99");
  restrict_user("Writer", "A");
  qwk::QwkMessage m = reply("All", "hello", "\x01hbright\nplain\n");
  m.from = "Writer";
  ASSERT_EQ(store_network_msg(b.config, b.db, "CHAT", m, OfflineReply{"Writer", &b.state(), 1}), qwk::StoreOutcome::Stored);
  const auto row = msg_by_num(b.db, "CHAT", 1);
  EXPECT_FALSE(row) << "a moderated area holds the reply";
  EXPECT_EQ(query_int(b.db, "SELECT deleted FROM msgs WHERE area='CHAT'"), 2);
  EXPECT_EQ(query_text(b.db, "SELECT body FROM msgs WHERE area='CHAT'"), "bright\r\nplain\r\n");
  EXPECT_EQ(query_text(b.db, "SELECT origin FROM msgs WHERE area='CHAT'"), "local");
  EXPECT_EQ(query_int(b.db, "SELECT date FROM msgs WHERE area='CHAT'"), 1765000000);
  EXPECT_EQ(query_int(b.db, "SELECT tz FROM msgs WHERE area='CHAT'"), 120);
  // The same reply again is a duplicate, before any rule.
  EXPECT_EQ(store_network_msg(b.config, b.db, "CHAT", m, OfflineReply{"Writer", &b.state(), 1}), qwk::StoreOutcome::Duplicate);
}

TEST_F(QwkStoreTest, HubMessagesAndPerHubMarks) {
  qwk::QwkMessage m = reply("All", "from the hub");
  m.via = "HUB1/NODE7";
  ASSERT_EQ(store_network_msg(b.config, b.db, "QNET", m, Hub{"hub1"}), qwk::StoreOutcome::Stored);
  EXPECT_EQ(query_text(b.db, "SELECT origin || ' ' || from_net FROM msgs"), "qwk:hub1 HUB1/NODE7");

  // Two local messages in GENERAL, which both hubs carry.
  for (int i = 1; i <= 2; ++i) {
    Msg local;
    local.area = "GENERAL";
    local.from_name = "Ann";
    local.to_name = "All";
    local.subject = "local " + std::to_string(i);
    local.body = "x\r\n";
    local.origin = "local";
    post_msg(b.db, local);
  }
  auto config = std::make_shared<const Config>(b.config);
  MsgBaseQwkStore store(config, b.db);
  EXPECT_EQ(store.unexported_local("HUBA", "general").size(), 2u);
  store.mark_exported_upto("huba", "GENERAL", 1);
  EXPECT_EQ(store.unexported_local("HUBA", "GENERAL").size(), 1u);
  EXPECT_EQ(store.unexported_local("HUBB", "GENERAL").size(), 2u) << "one hub's marks are not another's";
  EXPECT_TRUE(store.unexported_local("HUBA", "QNET").empty()) << "hub messages never go out again";
}

// The store marks what its collection handed out, not what the area holds
// by the time the packet is written: a held message approved in between,
// below the collected top, goes with the next exchange, and a marking with
// no collection before it marks the area up to the number as ever.
TEST_F(QwkStoreTest, AMessageApprovedDuringAnExchangeGoesWithTheNext) {
  auto local = [&](const char* subject) {
    Msg m;
    m.area = "GENERAL";
    m.from_name = "Ann";
    m.to_name = "All";
    m.subject = subject;
    m.body = "x\r\n";
    m.origin = "local";
    return m;
  };
  post_msg(b.db, local("first"));
  const Msg held = post_msg_for_approval(b.db, local("held"), {});
  post_msg(b.db, local("last"));
  auto subjects = [](const std::vector<qwk::QwkMessage>& got) {
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(m.subject);
    return out;
  };
  auto config = std::make_shared<const Config>(b.config);
  {
    MsgBaseQwkStore store(config, b.db);
    const auto sent = store.unexported_local("HUBA", "general");
    ASSERT_EQ(subjects(sent), (std::vector<std::string>{"first", "last"}));
    approve_msg(b.db, held.id);
    store.mark_exported_upto("huba", "GENERAL", sent.back().number);
  }
  {
    MsgBaseQwkStore store(config, b.db);
    const auto sent = store.unexported_local("HUBA", "GENERAL");
    ASSERT_EQ(subjects(sent), std::vector<std::string>{"held"});
    store.mark_exported_upto("HUBA", "GENERAL", sent.at(0).number);
    EXPECT_TRUE(store.unexported_local("HUBA", "GENERAL").empty());
  }
  MsgBaseQwkStore store(config, b.db);
  post_msg(b.db, local("unseen"));
  const auto top = uint32_t(query_int(b.db, "SELECT MAX(num) FROM msgs WHERE area='GENERAL'"));
  store.mark_exported_upto("HUBB", "GENERAL", top);
  EXPECT_TRUE(store.unexported_local("HUBB", "GENERAL").empty());
}

// Private mail from a hub finds its user as the recipient look-up does,
// deleted accounts included (an undeleted account finds its mail waiting).
TEST_F(QwkStoreTest, HubMailReachesADeletedUsersAccount) {
  const User gone = b.add_user("Gone", "secret99");
  {
    DbGuard g(b.db);
    Stmt(g, "UPDATE users SET deleted=1 WHERE id=?1").binds(gone.id).run();
  }
  ASSERT_EQ(store_network_msg(b.config, b.db, "mail", reply("GONE", "still here?"), Hub{"hub1"}),
            qwk::StoreOutcome::Stored);
  EXPECT_EQ(query_int(b.db, "SELECT to_user FROM msgs WHERE subject='still here?'"), gone.id);
  EXPECT_EQ(store_network_msg(b.config, b.db, "mail", reply("Nobody", "lost"), Hub{"hub1"}),
            qwk::StoreOutcome::Refused);
}

// qwk.toml as check, `qwk HUB` and the scheduler take it: the work folder
// made absolute and created; an area's tagline settings over the mapping's.
TEST_F(QwkStoreTest, TheSettingsCheckTakesTheAreasTaglines) {
  EXPECT_FALSE(check_qwk_config(b.config));
  b.config.groups[1].area[1].qwk_tagline = "  Harbour Light, on the air  ";  // QNET
  b.config.groups[0].area[0].add_tagline = false;                           // GENERAL
  std::ofstream(b.dir / "qwk.toml")
      << "[node]\nqwk_id = \"MYBBS\"\nbbs_name = \"My BBS\"\ninet_addr = \"bbs.example\"\n"
         "tagline = \"the node's\"\nwork_dir = \"q/work\"\n"
         "[[hub]]\nid = \"HUB1\"\nhost = \"h\"\npassword = \"p\"\n"
         "conference = [{ number = 1, area = \"qnet\", tagline = \"the file's\" },\n"
         "  { number = 2, area = \"GENERAL\", no_tagline = false },\n"
         "  { number = 3, area = \"NOSUCH\", tagline = \"kept\", no_tagline = true }]\n";
  const std::optional<qwk::QwkConfig> q = check_qwk_config(b.config);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->node.work_dir, (b.dir / "q" / "work").string());
  EXPECT_TRUE(std::filesystem::is_directory(b.dir / "q" / "work"));
  const auto& conf = q->hub.at(0).conference;
  ASSERT_EQ(conf.size(), 3u);
  EXPECT_EQ(conf[0].tagline, std::optional<std::string>("Harbour Light, on the air"));
  EXPECT_FALSE(conf[0].no_tagline);
  EXPECT_EQ(conf[1].tagline, std::nullopt);
  EXPECT_TRUE(conf[1].no_tagline);
  EXPECT_EQ(conf[2].tagline, std::optional<std::string>("kept"));
  EXPECT_TRUE(conf[2].no_tagline);
  // A file that does not read is one text naming it.
  std::ofstream(b.dir / "qwk.toml", std::ios::trunc) << "[node]\n";
  try {
    check_qwk_config(b.config);
    ADD_FAILURE() << "a bad qwk.toml was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined().rfind("qwk.toml: config: TOML parse error", 0), 0u) << e.joined();
    EXPECT_EQ(e.joined(), e.what());  // one text, no chain
  }
}

}  // namespace
}  // namespace kestrove::testing
