// The message side of a hub exchange (what goes into the REP, what is
// marked, how the hub's packet is mapped and screened) over a store double,
// and the work files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "qwk/hub.hpp"
#include "qwk/packet.hpp"

namespace qwk {
namespace {

namespace fs = std::filesystem;

struct FakeStore : QwkStore {
  std::map<std::string, std::vector<QwkMessage>> unsent;  // by area
  std::vector<std::pair<std::string, QwkMessage>> stored;
  std::vector<ExportMark> marks;
  std::set<std::string> present;  // keys the store already holds
  std::string fail_subject;       // a message the store fails on
  std::vector<QwkMessage> unexported_local(const std::string&, const std::string& area) override {
    return unsent[area];
  }
  void mark_exported_upto(const std::string&, const std::string& area, uint32_t up_to) override {
    marks.push_back({area, up_to});
  }
  StoreOutcome store_network_msg(const std::string& area, const QwkMessage& m, const std::string&) override {
    if (m.subject == fail_subject) throw QwkError::store("disk full");
    if (present.count(qwk_message_key(m))) return StoreOutcome::Duplicate;
    if (m.subject == "refuse me") return StoreOutcome::Refused;
    stored.emplace_back(area, m);
    return StoreOutcome::Stored;
  }
};

QwkMessage msg(uint32_t number, std::string subject) {
  QwkMessage m;
  m.number = number;
  m.subject = std::move(subject);
  m.from = "Writer";
  m.to = "All";
  m.body = "text\n";
  m.written.seconds = 1765000000;
  return m;
}

NodeConfig node() {
  NodeConfig n;
  n.qwk_id = "MYNODE";
  n.bbs_name = "My BBS";
  n.inet_addr = "my.example";
  n.tagline = "node tagline";
  return n;
}

HubConfig hub() {
  HubConfig h;
  h.id = "MYHUB";
  h.tagline = "hub tagline";
  h.conference = {{1, "GEN", std::nullopt, false}, {2, "QUIET", std::nullopt, true}, {3, "EMPTYTAG", "", false}};
  return h;
}

const QwkMessage* find(const RepBatch& b, std::string_view subject) {
  for (const auto& m : b.messages)
    if (m.subject == subject) return &m;
  return nullptr;
}

TEST(HubExport, WhatGoesIntoTheRepAndWhatIsMarked) {
  FakeStore store;
  auto& gen = store.unsent["GEN"];
  gen.push_back(msg(5, "ne: not for the net"));
  gen.push_back(msg(6, "\xc3\xa9\xc3\xa9 accented"));
  gen.push_back(msg(9, "came from the hub"));
  gen.back().via = "HUB1/MYHUB";
  auto& mail = store.unsent["mail"];
  mail.push_back(msg(3, "to node2"));
  mail.back().to_net_addr = "myhub/NODE2";
  mail.push_back(msg(4, "to another hub"));
  mail.back().to_net_addr = "OTHERHUB/MYHUB";
  store.unsent["QUIET"].push_back(msg(2, "quiet"));
  store.unsent["QUIET"].back().extra = {{"exportedfrom", "ELSE 1 2"}, {"Organization", "Theirs"}};
  store.unsent["EMPTYTAG"].push_back(msg(7, "fido sender"));
  store.unsent["EMPTYTAG"].back().sender_net_addr = "1:2/3";

  const RepBatch b = build_rep_messages(store, node(), hub());
  std::vector<std::string> subjects;
  for (const auto& m : b.messages) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"to node2", "\xc3\xa9\xc3\xa9 accented", "quiet", "fido sender"}));
  EXPECT_EQ(b.marks, (std::vector<ExportMark>{{"mail", 4}, {"GEN", 9}, {"QUIET", 2}, {"EMPTYTAG", 7}}));

  const QwkMessage* m = find(b, "to node2");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_private);
  EXPECT_EQ(m->conference, 0);
  EXPECT_EQ(m->body, "text\n") << "e-mail gets no tagline";

  m = find(b, "\xc3\xa9\xc3\xa9 accented");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->conference, 1);
  EXPECT_NE(m->body.find("hub tagline"), std::string::npos) << m->body;
  EXPECT_EQ(m->extra_value("ExportedFrom"), "MYNODE GEN 6");
  EXPECT_EQ(m->extra_value("Organization"), "My BBS");
  ASSERT_TRUE(m->message_id);
  EXPECT_NE(m->message_id->find("@my.example>"), std::string::npos) << *m->message_id;

  m = find(b, "quiet");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "text\n") << "no_tagline";
  int exported_from = 0;
  for (const auto& [k, v] : m->extra) exported_from += (k == "ExportedFrom" || k == "exportedfrom");
  EXPECT_EQ(exported_from, 1);
  EXPECT_EQ(m->extra_value("ExportedFrom"), "MYNODE QUIET 2");
  EXPECT_EQ(m->extra_value("Organization"), "Theirs");

  m = find(b, "fido sender");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "text\n") << "an empty conference tagline chooses no tagline";
  EXPECT_EQ(m->extra_value("Organization"), "My BBS") << "a FidoNet sender is no route";
}

TEST(HubImport, MappingAndScreening) {
  std::vector<QwkMessage> in;
  in.push_back(msg(1, "general"));
  in.back().conference = 1;
  in.push_back(msg(2, "unmapped"));
  in.back().conference = 7;
  in.push_back(msg(3, "dupe a"));
  in.back().conference = 1;
  in.back().message_id = "<same@x>";
  in.push_back(msg(4, "dupe b"));
  in.back().conference = 1;
  in.back().message_id = "<same@x>";
  in.push_back(msg(5, "own"));
  in.back().conference = 1;
  in.back().via = "NODE1/mynode";
  in.push_back(msg(6, "mail"));
  in.back().conference = 0;
  in.back().via = "node7";
  in.push_back(msg(7, "broken"));
  in.back().conference = 1;
  in.push_back(msg(8, "refuse me"));
  in.back().conference = 1;
  in.push_back(msg(9, "already here"));
  in.back().conference = 2;
  in.back().message_id = "<old@x>";
  QwkWriteOptions o;
  o.headers_dat = true;
  o.control_lines = true;
  const BuiltMessages built = qwk_build_messages(std::string(128, ' '), in, o);
  const std::string packet = zip_write_files({{"MESSAGES.DAT", built.messages}, {"HEADERS.DAT", built.headers}});

  FakeStore store;
  store.fail_subject = "broken";
  store.present.insert("<old@x>");
  HubConfig h = hub();
  h.id = "MyHub";
  const PacketImport r = import_hub_packet(store, node(), h, packet);
  EXPECT_EQ(r.imported, 3u);
  EXPECT_EQ(r.dupes, 2u);
  EXPECT_EQ(r.rejected, 1u);
  EXPECT_EQ(r.own_messages, 1u);
  EXPECT_EQ(r.unmapped, 1u);
  EXPECT_EQ(r.store_errors, std::vector<std::string>{"store: disk full"});
  ASSERT_EQ(store.stored.size(), 3u);
  EXPECT_EQ(store.stored[0].first, "GEN");
  EXPECT_EQ(store.stored[0].second.via, "MYHUB");
  EXPECT_EQ(store.stored[2].first, "mail");
  EXPECT_EQ(store.stored[2].second.via, "MYHUB/NODE7");

  EXPECT_THROW(import_hub_packet(store, node(), h, "not a zip"), QwkError);
}

TEST(HubReport, SummaryLine) {
  HubRunReport r;
  r.sent = 3;
  r.received = 2048;
  r.imported = 5;
  r.dupes = 1;
  EXPECT_EQ(HubRunReport::summary_line("dove", r),
            "QWK dove: sent 3 messages, received 2048 (imported 5, dupes 1), warnings []");
  r.warnings = {"hub sent an empty QWK packet", "a \"q\" \\ b\n"};
  EXPECT_EQ(quoted_list(r.warnings), "[\"hub sent an empty QWK packet\", \"a \\\"q\\\" \\\\ b\\n\"]");
}

class WorkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qwk-hub-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    NodeConfig n = node();
    n.work_dir = root.string();
    HubConfig h = hub();
    h.id = "MyHub";
    paths = hub_work_paths(n, h);
    fs::create_directories(paths.folder);
  }
  void TearDown() override { fs::remove_all(root); }
  void touch(const std::string& name) { std::ofstream(paths.folder / name) << "x"; }
  fs::path root;
  HubWorkPaths paths;
};

TEST_F(WorkFiles, NamesAndTheSafeWrite) {
  EXPECT_EQ(paths.folder.filename(), "myhub");
  EXPECT_EQ(paths.rep.filename(), "MYHUB.REP");
  EXPECT_EQ(downloaded_packet_name(paths).filename(), "MYHUB.qwk");
  touch("MYHUB.qwk");
  touch("MYHUB.qw0");
  EXPECT_EQ(downloaded_packet_name(paths).filename(), "MYHUB.qw1");
  for (int d = 1; d <= 9; ++d) touch("MYHUB.qw" + std::to_string(d));
  EXPECT_EQ(downloaded_packet_name(paths).filename(), "MYHUB.qw9");

  touch("MYHUB.REP");
  std::ofstream(paths.folder / "MYHUB.tmp") << "stale and longer than the new bytes";
  write_work_file(paths.rep, "new");
  std::ifstream in(paths.rep, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new");
  EXPECT_FALSE(fs::exists(paths.folder / "MYHUB.tmp"));

  const std::string aside = set_aside_work_file(paths.rep);
  EXPECT_TRUE(aside.starts_with(paths.rep.string() + ".") && aside.ends_with(".bad")) << aside;
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(paths.rep));
}

TEST_F(WorkFiles, OneExchangePerHubAtATime) {
  std::optional<HubLock> first;
  first.emplace(paths, "MyHub");
  try {
    HubLock second(paths, "MyHub");
    ADD_FAILURE() << "a second exchange got the lock";
  } catch (const QwkError& e) {
    EXPECT_STREQ(e.what(), "I/O error: another exchange with hub MyHub is running");
  }
  first.reset();
  EXPECT_NO_THROW(HubLock again(paths, "MyHub"));
}

TEST_F(WorkFiles, ImportingPacketFiles) {
  FakeStore store;
  HubConfig h = hub();
  HubRunReport report;
  touch("MYHUB.qw4");
  import_packet_file(store, node(), h, paths.folder / "MYHUB.qw4", "not a packet", report);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_TRUE(report.warnings[0].starts_with("cannot import QWK (")) << report.warnings[0];
  EXPECT_NE(report.warnings[0].find("), kept as " + (paths.folder / "MYHUB.qw4").string() + "."), std::string::npos);
  EXPECT_FALSE(fs::exists(paths.folder / "MYHUB.qw4"));

  std::ofstream(paths.folder / "MYHUB.qwk");
  import_packet_file(store, node(), h, paths.folder / "MYHUB.qwk", "", report);
  EXPECT_FALSE(fs::exists(paths.folder / "MYHUB.qwk")) << "an empty packet is removed";
  EXPECT_EQ(report.warnings.size(), 1u);
}

}  // namespace
}  // namespace qwk
