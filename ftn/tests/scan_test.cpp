// The scanner: MSGID serials, the texts of an outgoing message, routing,
// packets split by size, busy links, and marking only what was written, also
// when the run fails part way.
#include "ftn/scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ftn/bso.hpp"
#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/links.hpp"
#include "ftn/packet.hpp"
#include "test_util.hpp"

using namespace ftn;
namespace fs = std::filesystem;

namespace {

FtnAddress addr(const char* t) { return parse_ftn_address(t); }

// Stands in for the message base and remembers what the scan did to it. The methods for incoming
// mail are stubs that find and store nothing; only collecting and marking have behaviour, so a
// second ftn_scan on the same store sees just what the first one left.
struct ExportStore : NetMsgStore {
  std::vector<OutboundMessage> msgs;
  std::vector<std::int64_t> marked;
  std::optional<EchoAreaRef> area_by_tag(std::string_view) override { return std::nullopt; }
  std::optional<EchoAreaRef> add_area(std::string_view, const FtnAddress&) override { return std::nullopt; }
  bool is_duplicate(const EchoAreaRef&, std::string_view) override { return false; }
  bool is_duplicate_netmail(std::string_view) override { return false; }
  void store_echomail(const EchoAreaRef&, const FtnMessage&) override {}
  void store_netmail(const FtnMessage&) override {}
  // Filters by id against the marks, so a test can keep adding to msgs and run again: after 1, 2
  // and 3 are marked, adding 4 gives a list of 4 alone. A test that reuses an id has to clear
  // marked first.
  std::vector<OutboundMessage> collect_unexported() override {
    std::vector<OutboundMessage> left;
    for (const auto& m : msgs)
      if (std::find(marked.begin(), marked.end(), m.id) == marked.end()) left.push_back(m);
    return left;
  }
  void mark_exported(std::int64_t id) override { marked.push_back(id); }
};

OutboundMessage echo(std::int64_t id, const char* tag, std::string body = "Hello") {
  OutboundMessage m;
  m.id = id;
  m.tag = tag;
  m.from = "Ann";
  m.to = "All";
  m.subject = "Hi";
  m.body = std::move(body);
  m.date_unix = 1700000000;
  return m;
}

// Fixture with one network and two links whose areas do not overlap: TEST and LOCAL.* go to
// 2:250/1, OTHER goes to 2:250/2. Any other tag has no link. Paths lie under a TempDir, and tests
// change cfg before they scan.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now at each call, so a test moves the clock simply by assigning to that
    // field.
    ftn_set_clock([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
    cfg.inbound = dir / "in";
    cfg.secure_inbound = dir / "secure";
    cfg.outbound = dir / "out";
    cfg.temp = dir / "temp";
    cfg.origin = "Our BBS";
    NetworkConfig n;
    n.name = "fidonet";
    n.address = addr("2:250/100");
    n.zones = {2};
    cfg.network.push_back(n);
    LinkConfig a;
    a.network = "fidonet";
    a.address = addr("2:250/1");
    a.areas = {"TEST", "LOCAL.*"};
    cfg.link.push_back(a);
    // Copied from the first link so that the two differ in address and areas alone.
    LinkConfig b = a;
    b.address = addr("2:250/2");
    b.areas = {"OTHER"};
    cfg.link.push_back(b);
  }
  // The installed clock holds a pointer to this fixture, so it has to be replaced before the
  // fixture is destroyed.
  void TearDown() override { ftn_set_clock({}); }

  // Reads back what is waiting for a link by parsing the packets themselves. The .out packet comes
  // first and the .pkt files follow in the order bso_outbound_files gives; the tests that index
  // into the result depend on that order.
  std::vector<FtnMessage> sent_to(const char* link) {
    std::vector<FtnMessage> out;
    const Bso bso = bso_for_config(cfg);
    std::vector<fs::path> files;
    if (fs::exists(bso_path(bso, addr(link), "out"))) files.push_back(bso_path(bso, addr(link), "out"));
    for (const auto& f : bso_outbound_files(bso, addr(link)))
      if (f.path.extension() == ".pkt") files.push_back(f.path);
    for (const auto& f : files)
      for (auto& m : ftn_read_packet(f).messages) out.push_back(std::move(m));
    return out;
  }

  std::int64_t now = 1700000000;
  ftn_test::TempDir dir;
  FtnConfig cfg;
  ExportStore store;
};

}  // namespace

TEST_F(Scan, SerialsNeverGoBackAndNeverFallBelowTheClock) {
  EXPECT_EQ(ftn_scan(cfg, store).echomail, 0u);
  EXPECT_FALSE(fs::exists(cfg.temp)) << "nothing to send creates nothing";

  store.msgs = {echo(1, "TEST"), echo(2, "TEST"), echo(3, "TEST")};
  ftn_scan(cfg, store);
  // The file holds the last serial used, not the next one: three messages starting at now use now,
  // now + 1 and now + 2.
  EXPECT_EQ(fileio::read_file(cfg.temp / "msgid.seq"), std::to_string(now + 2));
  auto got = sent_to("2:250/1");
  ASSERT_EQ(got.size(), 3u);
  // A serial is eight lower-case hex digits, so 1700000000 appears as 6553f100 and the third
  // message has 6553f102.
  EXPECT_EQ(*msgid(got[0]), fmt::format("2:250/100 {:08x}", now));
  EXPECT_EQ(*msgid(got[2]), fmt::format("2:250/100 {:08x}", now + 2));

  store.msgs.push_back(echo(4, "TEST"));
  ftn_scan(cfg, store);
  // The clock has not moved, so the stored serial decides: one past now + 2, which is above now.
  EXPECT_EQ(fileio::read_file(cfg.temp / "msgid.seq"), std::to_string(now + 3));

  struct Case {
    const char* file;
    std::uint32_t first;
  };
  now = 10;
  // The clock is set far back to 10 so that the stored value can win. Text reading as 41 gives 42,
  // the larger of 41 + 1 and 10. A negative number or a word counts as no serial and gives 10. So
  // does 4294967295, which has no successor in 32 bits.
  const Case cases[] = {{" +41 \n", 42}, {"-5", 10}, {"abc", 10}, {"4294967295", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fileio::replace_file(cfg.temp / "msgid.seq", c.file);
    store.msgs = {echo(10, "TEST")};
    // The same id is used for each case, and a mark left from the previous one would hide the
    // message from the scan.
    store.marked.clear();
    fs::remove_all(cfg.outbound);
    ftn_scan(cfg, store);
    EXPECT_EQ(fileio::read_file(cfg.temp / "msgid.seq"), std::to_string(c.first));
  }

  // A serial file that is there but does not read stops the scan, named, with
  // nothing sent or marked: serials from the clock again could repeat MSGIDs.
  fs::remove(cfg.temp / "msgid.seq");
  // A directory under the file's name exists but cannot be read as a file, which is different from
  // the missing file of a first run.
  fs::create_directories(cfg.temp / "msgid.seq");
  store.msgs = {echo(11, "TEST")};
  store.marked.clear();
  fs::remove_all(cfg.outbound);
  try {
    ftn_scan(cfg, store);
    ADD_FAILURE() << "the scan went on";
  } catch (const FtnError& e) {
    EXPECT_NE(std::string(e.what()).find((cfg.temp / "msgid.seq").string() + ": "), std::string::npos) << e.what();
  }
  EXPECT_TRUE(store.marked.empty());
  EXPECT_TRUE(sent_to("2:250/1").empty());
}

TEST_F(Scan, TheTextsOfAnOutgoingMessage) {
  LinkConfig link = cfg.link[0];
  OutboundMessage m = echo(1, "TEST", "Hi\r\nthere\r\r\n  ");
  m.date_unix = 1700000000;  // 2023-11-14 22:13:20 UTC
  m.offset_secs = 2 * 3600;
  m.reply_msgid = "2:250/1 0000abcd";
  // Serial 255 becomes 000000ff. The local time is 22:13:20 UTC plus two hours, which moves the
  // date on to 15 November, and a positive offset is written without a sign.
  FtnMessage out = ftn_outbound_message(cfg, m, addr("2:250/100.7"), link, 255);
  EXPECT_EQ(out.date, "15 Nov 23  00:13:20");
  EXPECT_EQ(out.kludges, (std::vector<std::string>{"MSGID: 2:250/100.7 000000ff", "REPLY: 2:250/1 0000abcd",
                                                   "PID: Kestrove " + std::string(FTN_TEST_VERSION),
                                                   "TZUTC: 0200"}));
  // CRLF becomes a single newline and the trailing returns and blanks are dropped before the tear
  // line and origin are added.
  EXPECT_EQ(out.text, "Hi\nthere\n\n--- Kestrove " + std::string(FTN_TEST_VERSION) +
                          "\n * Origin: Our BBS (2:250/100.7)");
  // SEEN-BY and PATH hold net and node only, so point 7 shows in the MSGID and the origin line but
  // not here. SEEN-BY names the receiving link as well, in ascending order.
  EXPECT_EQ(out.seen_by, (std::vector<NetNode>{{250, 1}, {250, 100}}));
  EXPECT_EQ(out.path, (std::vector<NetNode>{{250, 100}}));
  EXPECT_EQ(out.attr, 0);

  m.offset_secs = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(ftn_outbound_message(cfg, m, addr("2:250/100"), link, 1).kludges[3], "TZUTC: -0330");

  // The origin line stays within 79 characters.
  m.origin_line = std::string(60, 'o');
  out = ftn_outbound_message(cfg, m, addr("2:250/100"), link, 1);
  const std::string last = out.text.substr(out.text.rfind('\n') + 1);
  EXPECT_EQ(last.size(), 79u);
  // The text is cut, never the address: 11 characters before it and 12 after leave 79 - 23 = 56 of
  // the 60.
  EXPECT_EQ(last, " * Origin: " + std::string(56, 'o') + " (2:250/100)");

  m.plain_body = true;
  EXPECT_EQ(ftn_outbound_message(cfg, m, addr("2:250/100"), link, 1).text, "Hi\nthere");
  // The rarer Unicode blanks at the end go too.
  m.body = "Hi\r\nthere\xc2\x85\xe1\x9a\x80 \xe2\x81\x9f\xe2\x80\x83";
  EXPECT_EQ(ftn_outbound_message(cfg, m, addr("2:250/100"), link, 1).text, "Hi\nthere");

  LinkConfig far = link;
  far.address = addr("1:1/1");
  // A link in another zone is left out, since a net/node pair could not tell 1:1/1 from a 1/1 in
  // our own zone.
  EXPECT_EQ(ftn_outbound_message(cfg, m, addr("2:250/100"), far, 1).seen_by, (std::vector<NetNode>{{250, 100}}));

  OutboundMessage net = echo(2, "", "Private");
  // An absent tag is what makes a message netmail; an empty one is still a tag.
  net.tag.reset();
  net.dest = addr("2:250/9");
  out = ftn_outbound_message(cfg, net, addr("2:250/100"), link, 1);
  EXPECT_EQ(out.attr, 1);
  // plain_body is not set on this message, so the tear line and origin are missing because it is
  // netmail.
  EXPECT_EQ(out.text, "Private");
  EXPECT_TRUE(out.seen_by.empty());
  EXPECT_TRUE(out.path.empty());
  ASSERT_EQ(out.via.size(), 1u);
  EXPECT_TRUE(out.via[0].starts_with("2:250/100 @20231114.221320.UTC Kestrove ")) << out.via[0];
  // The destination is the final addressee, not the link 2:250/1 that carries the message.
  EXPECT_EQ(out.dest, addr("2:250/9"));
}

TEST_F(Scan, RoutingSizeSplitBusyLinksAndMarking) {
  cfg.packet_size_kb = 1;
  OutboundMessage lost = echo(9, "NOWHERE");
  OutboundMessage net = echo(5, "");
  net.tag.reset();
  net.dest = addr("2:250/2");
  store.msgs = {echo(1, "OTHER"), echo(2, "TEST", std::string(420, 'a')), echo(3, "LOCAL.X", std::string(420, 'b')),
                echo(4, "TEST", std::string(420, 'c')), net, lost};
  // The first link is busy: its messages wait, the second link is served.
  const Bso bso = bso_for_config(cfg);
  // This call creates the flag as well as naming it, as another program holding the link would.
  const fs::path flag = bso_busy_flag(bso, addr("2:250/1"));
  ScanReport r = ftn_scan(cfg, store);
  EXPECT_EQ(r.busy, (std::vector<FtnAddress>{addr("2:250/1")}));
  // An unrouted message is reported but not marked, so later scans will collect it again.
  EXPECT_EQ(r.unrouted, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(store.marked, (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(r.echomail, 1u);
  EXPECT_EQ(r.netmail, 1u);
  EXPECT_TRUE(fs::exists(flag)) << "someone else's busy flag is left alone";
  fs::remove(flag);

  // Makes messages 1 and 5 outstanding again, so that this scan has work for both links.
  store.marked.clear();
  r = ftn_scan(cfg, store);
  EXPECT_TRUE(r.busy.empty());
  // Links in the order of ftn.toml, whatever the order of the messages.
  EXPECT_EQ(store.marked, (std::vector<std::int64_t>{2, 3, 4, 1, 5}));
  EXPECT_EQ(r.echomail, 4u);
  // Three messages of about 500 bytes under a 1 KB limit: one packet each.
  std::set<fs::path> packets;
  for (const auto& f : r.files) packets.insert(f);
  const auto to_first = sent_to("2:250/1");
  ASSERT_EQ(to_first.size(), 3u);
  EXPECT_EQ(to_first[0].text.substr(0, 3), "aaa");
  EXPECT_EQ(to_first[2].text.substr(0, 3), "ccc");
  std::size_t pkt_files = 0;
  for (const auto& f : bso_outbound_files(bso, addr("2:250/1"))) pkt_files += f.path.extension() == ".pkt";
  // A link's packets can be in two places, the .out file and the listed .pkt files, so both are
  // counted.
  EXPECT_EQ(pkt_files + fs::exists(bso_path(bso, addr("2:250/1"), "out")), 3u);
  EXPECT_FALSE(fs::exists(bso_path(bso, addr("2:250/1"), "bsy")));
}

TEST_F(Scan, AFailurePartWayKeepsAndMarksWhatWasWrittenBeforeIt) {
  cfg.packet_size_kb = 1;
  // The second link's folder cannot be made: a file stands where it goes.
  cfg.link[1].address = addr("2:250/2.5");
  const Bso bso = bso_for_config(cfg);
  // The parent folder has to exist so that a plain file can occupy the path where the link's own
  // folder should go.
  const fs::path in_the_way = bso_link_dir(bso, cfg.link[1].address);
  fs::create_directories(in_the_way.parent_path());
  std::ofstream(in_the_way) << "in the way";
  store.msgs = {echo(1, "TEST", std::string(420, 'a')), echo(2, "OTHER"), echo(3, "TEST", std::string(420, 'b')),
                echo(4, "LOCAL.X", std::string(420, 'c'))};
  EXPECT_THROW(ftn_scan(cfg, store), FtnError);
  // The first link's three packets are in their places and listed, and
  // only their messages are marked.
  EXPECT_EQ(store.marked, (std::vector<std::int64_t>{1, 3, 4}));
  const auto to_first = sent_to("2:250/1");
  ASSERT_EQ(to_first.size(), 3u);
  EXPECT_EQ(to_first[1].text.substr(0, 3), "bbb");
  // Nothing half made is left behind: no temporary files, no busy flags.
  for (const auto& e : fs::recursive_directory_iterator(cfg.outbound)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_NE(e.path().extension(), ".bsy") << e.path();
  }
  // With the way clear the next scan sends what waited, and only that.
  fs::remove(in_the_way);
  const ScanReport r = ftn_scan(cfg, store);
  EXPECT_EQ(store.marked, (std::vector<std::int64_t>{1, 3, 4, 2}));
  EXPECT_EQ(r.echomail, 1u);
  // Still three: the marks made before the failure kept those messages from being sent twice.
  EXPECT_EQ(sent_to("2:250/1").size(), 3u);
}

TEST_F(Scan, OneScanAtATime) {
  store.msgs = {echo(1, "TEST")};
  fs::create_directories(cfg.temp);
  {
    // Takes the same lock file that ftn_scan uses, and the clash shows even inside one process.
    // The folder is made beforehand because no scan has created it yet. The lock ends with this
    // block, which lets the last scan through.
    RunLock held(cfg.temp / "scan.lock", "scan");
    try {
      ftn_scan(cfg, store);
      ADD_FAILURE() << "a second scan ran";
    } catch (const FtnError& e) {
      EXPECT_EQ(e.kind(), FtnErrorKind::Busy);
      EXPECT_STREQ(e.what(), "busy: another scan is running");
    }
    EXPECT_TRUE(store.marked.empty());
  }
  EXPECT_EQ(ftn_scan(cfg, store).echomail, 1u);
}
