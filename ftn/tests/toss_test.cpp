// The tosser against an in-memory store: who may send echomail, packet
// passwords, duplicates, bundles with bad entries, unknown areas, a store
// that fails half-way, and one toss at a time.
#include "ftn/toss.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "ftn/bundle.hpp"
#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/packet.hpp"
#include "ftn/text.hpp"
#include "test_util.hpp"

using namespace ftn;
namespace fs = std::filesystem;

namespace {

FtnAddress addr(const char* t) { return parse_ftn_address(t); }

// An in-memory NetMsgStore that records what the toss hands over, so that tests can count it.
// MSGIDs are kept per area under the spelling in areas, and those of netmail under the separate
// key "MAIL".
struct FakeStore : NetMsgStore {
  std::vector<std::string> areas = {"TEST"};
  std::map<std::string, std::set<std::string>> ids;  // area -> MSGIDs
  std::vector<std::pair<std::string, FtnMessage>> echo;
  std::vector<FtnMessage> net;
  std::vector<std::string> added;
  // At -1 nothing fails. With 1, the first store call succeeds and the second throws.
  int fail_after = -1;  // stores before the next one fails

  // Both store methods call this before they record anything, so a failed store leaves no message
  // and no MSGID behind. The counter goes back to -1 before the throw, which lets a second toss
  // with the same store succeed.
  void maybe_fail() {
    if (fail_after == 0) {
      fail_after = -1;
      throw FtnError(FtnErrorKind::Store, "disk full");
    }
    if (fail_after > 0) --fail_after;
  }
  std::optional<EchoAreaRef> area_by_tag(std::string_view tag) override {
    // The reference carries the tag as asked for, but the other methods use only its index.
    // "new.tag" and "NEW.TAG" therefore share one set of MSGIDs.
    for (std::size_t i = 0; i < areas.size(); ++i)
      if (text::ascii_lower(areas[i]) == text::ascii_lower(tag)) return EchoAreaRef{std::string(tag), i};
    return std::nullopt;
  }
  std::optional<EchoAreaRef> add_area(std::string_view tag, const FtnAddress&) override {
    added.emplace_back(tag);
    areas.emplace_back(tag);
    return area_by_tag(tag);
  }
  bool is_duplicate(const EchoAreaRef& a, std::string_view key) override {
    return ids[areas[a.index]].count(std::string(key)) > 0;
  }
  bool is_duplicate_netmail(std::string_view key) override { return ids["MAIL"].count(std::string(key)) > 0; }
  // A message that came without a MSGID has been given one by toss_duplicate_key before it gets
  // here, so its key is remembered by the same loop.
  void store_echomail(const EchoAreaRef& a, const FtnMessage& m) override {
    maybe_fail();
    echo.emplace_back(areas[a.index], m);
    for (const auto& k : m.kludges)
      if (auto v = kludge_value(k, "MSGID")) ids[areas[a.index]].insert(*v);
  }
  void store_netmail(const FtnMessage& m) override {
    maybe_fail();
    net.push_back(m);
    for (const auto& k : m.kludges)
      if (auto v = kludge_value(k, "MSGID")) ids["MAIL"].insert(*v);
  }
  std::vector<OutboundMessage> collect_unexported() override { return {}; }
  void mark_exported(std::int64_t) override {}
};

// The date is the present time, which keeps the message inside the 60-day limit of the fixture. An
// empty msgid leaves the kludges empty, so that the toss has to make a key of its own.
FtnMessage echo_msg(const std::string& area, const std::string& msgid, const std::string& text = "Hello") {
  FtnMessage m;
  m.area = area;
  m.orig = addr("2:250/1");
  m.dest = addr("2:250/100");
  m.from = "Ann";
  m.to = "All";
  m.subject = "Hi";
  m.date = ftn_format_date(local_date_time_now());
  if (!msgid.empty()) m.kludges = {"MSGID: " + msgid};
  m.text = text;
  return m;
}

// The area has to be reset, not just left empty: the toss takes a message for netmail only when
// the optional holds no value, and an empty string would still count as echomail.
FtnMessage net_msg(const char* to_addr, const std::string& msgid) {
  FtnMessage m = echo_msg("", msgid, "Private");
  m.area.reset();
  m.dest = addr(to_addr);
  m.to = "Sysop";
  return m;
}

// We are 2:250/100 with a single link, 2:250/1, that has no password of either kind; tests that
// need one set it themselves. Each test runs on a new fixture, so folders and store start empty.
class Toss : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.inbound = dir / "in";
    cfg.secure_inbound = dir / "secure";
    cfg.outbound = dir / "out";
    cfg.temp = dir / "temp";
    cfg.max_message_age_days = 60;
    fs::create_directories(cfg.inbound);
    fs::create_directories(cfg.secure_inbound);
    NetworkConfig n;
    n.name = "fidonet";
    n.address = addr("2:250/100");
    n.zones = {2};
    cfg.network.push_back(n);
    LinkConfig l;
    l.network = "fidonet";
    l.address = addr("2:250/1");
    cfg.link.push_back(l);
  }

  // Writes a packet to us into the folder. The sender goes into the header, where the toss looks
  // for the link and the password, and also replaces the orig of each message so that the two
  // agree.
  fs::path packet(const fs::path& folder, const std::string& name, std::vector<FtnMessage> msgs,
                  const char* from = "2:250/1", const std::string& password = "") {
    FtnPacket p;
    p.header = new_packet_header(addr(from), addr("2:250/100"), password);
    for (auto& m : msgs) m.orig = addr(from);
    p.messages = std::move(msgs);
    const fs::path f = folder / name;
    ftn_write_packet_file(f, p);
    return f;
  }

  ftn_test::TempDir dir;
  FtnConfig cfg;
  FakeStore store;
};

}  // namespace

// Each row is one toss of a single echomail message, with its own folders and store so that
// nothing carries over. The link is always 2:250/1; a row from 2:250/9 thus finds no link at all.
TEST_F(Toss, WhoMaySendEchomail) {
  struct Case {
    const char* what;
    const char* from;
    std::optional<std::string> session_password, packet_password;
    std::string header_password;
    bool secure_inbound, secure_echomail;
    std::uint64_t echomail, dropped;
    bool to_bad;
  };
  // An open link is accepted even in the unsecure inbound, since secure_echomail only bites when
  // the link has a session password. In the third row insecure is true and the password is
  // "secret", so the message is dropped; in the fifth "-" counts as no password and it is stored.
  const Case cases[] = {
      {"unknown origin", "2:250/9", {}, {}, "", true, false, 0, 1, false},
      {"open link, unsecure inbound", "2:250/1", {}, {}, "", false, true, 1, 0, false},
      {"session password, unsecure inbound", "2:250/1", "secret", {}, "", false, true, 0, 1, false},
      {"session password, secure inbound", "2:250/1", "secret", {}, "", true, true, 1, 0, false},
      {"session password '-'", "2:250/1", "-", {}, "", false, true, 1, 0, false},
      {"unsecure inbound without secure_echomail", "2:250/1", "secret", {}, "", false, false, 1, 0, false},
      {"packet password in other case", "2:250/1", {}, "PassWord9", "PASSWORD", false, false, 1, 0, false},
      {"wrong packet password", "2:250/1", {}, "right", "wrong", true, false, 0, 0, true},
      {"packet password missing", "2:250/1", {}, "right", "", true, false, 0, 0, true},
  };
  // A refused message counts as dropped and its packet is still used up. A wrong packet password
  // instead moves the whole file away before any message is looked at, so both counts stay 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ftn_test::TempDir d;
    FtnConfig cf = cfg;
    cf.inbound = d / "in";
    cf.secure_inbound = d / "secure";
    cf.temp = d / "temp";
    cf.secure_echomail = c.secure_echomail;
    cf.link[0].session_password = c.session_password;
    cf.link[0].packet_password = c.packet_password;
    fs::create_directories(cf.inbound);
    fs::create_directories(cf.secure_inbound);
    FakeStore st;
    const fs::path p = packet(c.secure_inbound ? cf.secure_inbound : cf.inbound, "0000aaaa.pkt",
                              {echo_msg("TEST", "2:250/1 00000001")}, c.from, c.header_password);
    // Put there open to everyone (another program's inbound): the bad copy
    // of other people's mail is not.
    fs::permissions(p, fs::perms(0666));
    const TossReport r = ftn_toss(cf, st);
    EXPECT_EQ(r.echomail, c.echomail);
    EXPECT_EQ(st.echo.size(), c.echomail);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_FALSE(fs::exists(p));
    // This has to stop the row when it fails, because the checks below index the first entry.
    ASSERT_EQ(r.bad_files.size(), c.to_bad ? 1u : 0u);
    if (c.to_bad) {
      EXPECT_EQ(r.bad_files[0].second, "bad packet password");
      EXPECT_EQ(r.bad_files[0].first, d / "temp" / "bad" / "0000aaaa.pkt.bad");
      EXPECT_TRUE(fs::exists(r.bad_files[0].first));
      // Taking group write and all rights of others from 0666 leaves 0640.
      EXPECT_EQ(fs::status(r.bad_files[0].first).permissions() & fs::perms::mask, fs::perms(0640));
      // The password is checked before the packet is counted.
      EXPECT_EQ(r.packets, 0u);
    }
  }
}

// The PATH of the looped message holds 250/100, our own net and node, so it counts as a duplicate
// although its MSGID is new. The other two are stored.
TEST_F(Toss, DuplicatesAndMailThatPassedUs) {
  FtnMessage looped = echo_msg("TEST", "2:250/1 00000003");
  looped.path = {{250, 1}, {250, 100}};
  FtnMessage no_id = echo_msg("TEST", "", "same text");
  packet(cfg.inbound, "00000001.pkt", {echo_msg("TEST", "2:250/1 00000001"), no_id, looped});
  TossReport r = ftn_toss(cfg, store);
  EXPECT_EQ(r.echomail, 2u);
  EXPECT_EQ(r.dupes, 1u);
  // The message without MSGID is stored with the key it was checked by.
  ASSERT_EQ(store.echo.size(), 2u);
  ASSERT_FALSE(store.echo[1].second.kludges.empty());
  EXPECT_TRUE(store.echo[1].second.kludges.back().starts_with("MSGID: NOMSGID "));
  // The key is a 64-bit hash printed as 16 hex digits, padded with zeros.
  EXPECT_EQ(store.echo[1].second.kludges.back().size(), std::string("MSGID: NOMSGID ").size() + 16);

  // The same messages again: all duplicates, also the one without MSGID.
  packet(cfg.inbound, "00000002.pkt", {echo_msg("TEST", "2:250/1 00000001"), no_id});
  // The key of no_id covers its date as well as its text. Sending the same object again keeps the
  // date equal; one built afresh a second later could get another key.
  r = ftn_toss(cfg, store);
  EXPECT_EQ(r.echomail, 0u);
  EXPECT_EQ(r.dupes, 2u);
}

// Tosses one packet twice with a store failure between, to show that the duplicate check on
// netmail makes the repeat harmless.
TEST_F(Toss, NetmailForUsOnlyAndNeverTwiceAfterAFailedStore) {
  packet(cfg.inbound, "00000001.pkt",
         {net_msg("2:250/100", "2:250/1 0000000a"), net_msg("2:250/7", "2:250/1 0000000b"),
          echo_msg("TEST", "2:250/1 0000000c")});
  // The echomail after the netmail fails to store: the run fails and the
  // packet stays for the next toss.
  store.fail_after = 1;
  // The first netmail uses up the one store call allowed. The one for 2:250/7 is dropped without
  // reaching the store, and the echomail then throws.
  EXPECT_THROW(ftn_toss(cfg, store), FtnError);
  EXPECT_TRUE(fs::exists(cfg.inbound / "00000001.pkt"));
  ASSERT_EQ(store.net.size(), 1u);

  // The store works again by now. The first netmail is found by the MSGID remembered in the failed
  // run, and the echomail, which left no trace then, is stored for the first time.
  const TossReport r = ftn_toss(cfg, store);
  EXPECT_FALSE(fs::exists(cfg.inbound / "00000001.pkt"));
  EXPECT_EQ(store.net.size(), 1u) << "netmail delivered twice";
  EXPECT_EQ(r.netmail, 0u);
  EXPECT_EQ(r.dupes, 1u);
  EXPECT_EQ(r.dropped, 1u);  // the netmail for 2:250/7
  EXPECT_EQ(r.echomail, 1u);
  EXPECT_EQ(store.echo.size(), 1u);
}

// Five files cover the ways a bundle can end: removed when all its packets are good, moved to the
// bad folder when one is not or when it is no ZIP, deleted when empty, and left alone when the
// name is neither a bundle's nor a packet's.
TEST_F(Toss, BundlesWithBadEntries) {
  auto pkt_bytes = [&](std::vector<FtnMessage> msgs) {
    FtnPacket p;
    p.header = new_packet_header(addr("2:250/1"), addr("2:250/100"), "");
    p.messages = std::move(msgs);
    return ftn_write_packet(p);
  };
  const fs::path good = cfg.inbound / "0000aaaa.mo0";
  bundle_add_packet(good, "11111111.pkt", pkt_bytes({echo_msg("TEST", "2:250/1 1")}));
  // An entry that is not named like a packet is only skipped with a warning; it does not make the
  // bundle bad.
  bundle_add_packet(good, "readme.txt", "not a packet");
  const fs::path mixed = cfg.inbound / "0000aaaa.tu1";
  bundle_add_packet(mixed, "22222222.pkt", pkt_bytes({echo_msg("TEST", "2:250/1 2")}));
  // The good packet beside this one is still tossed, which is why two echomail messages are
  // expected.
  bundle_add_packet(mixed, "33333333.pkt", "short");
  const fs::path empty = cfg.inbound / "0000aaaa.we2";
  std::ofstream(empty).flush();
  const fs::path not_zip = cfg.inbound / "0000aaaa.th3";
  std::ofstream(not_zip) << "plain text";
  const fs::path other = cfg.inbound / "notes.txt";
  std::ofstream(other) << "left alone";

  const TossReport r = ftn_toss(cfg, store);
  // Only bundles that could be unpacked count: the good one and the mixed one.
  EXPECT_EQ(r.bundles, 2u);
  EXPECT_EQ(r.echomail, 2u);
  EXPECT_FALSE(fs::exists(good));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(other));
  std::map<std::string, std::string> bad;
  // Keyed by file name, because the order of the reports depends on file times.
  for (const auto& [p, why] : r.bad_files) bad[p.filename().string()] = why;
  // The mixed bundle gives two entries, one for the packet inside it and one for the bundle
  // itself. The text file posing as a bundle is the third; the empty one is deleted without a
  // report.
  EXPECT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad["0000aaaa.th3.bad"], "not a ZIP bundle");
  EXPECT_EQ(bad["0000aaaa.tu1.bad"], "bundle held bad packets");
  EXPECT_TRUE(bad["33333333.pkt.bad"].starts_with("bad packet: ")) << bad["33333333.pkt.bad"];
  // The toss runs in this process, so its unpack folder carries our own pid.
  EXPECT_FALSE(fs::exists(cfg.temp / "toss" / ("b" + std::to_string(::getpid()))));
}

// Three tosses against one store that knows only TEST: without auto-add, with auto-add on an open
// link, and with auto-add backed by a packet password.
TEST_F(Toss, UnknownAreasAndAutoAdd) {
  cfg.bad_area_file = dir / "badareas.txt";
  std::ofstream(*cfg.bad_area_file) << "OLD.TAG 2:250/1\n";
  packet(cfg.inbound, "00000001.pkt",
         {echo_msg("NEW.TAG", "2:250/1 1"), echo_msg("new.tag", "2:250/1 2"), echo_msg("OLD.TAG", "2:250/1 3")});
  TossReport r = ftn_toss(cfg, store);
  // Spellings that differ only in case are reported once, under the first one seen. OLD.TAG is
  // reported too, although it is already in the file.
  EXPECT_EQ(r.bad_areas, (std::vector<std::string>{"NEW.TAG", "OLD.TAG"}));
  // Only NEW.TAG is appended, as OLD.TAG already has its line.
  EXPECT_EQ(fileio::read_file(*cfg.bad_area_file), "OLD.TAG 2:250/1\nNEW.TAG 2:250/1\n");
  EXPECT_TRUE(store.added.empty());

  // Auto-add only for a sender that proved itself: an open link with
  // auto_add_areas gets nothing added, one with a packet password does.
  cfg.link[0].auto_add_areas = true;
  packet(cfg.inbound, "00000002.pkt", {echo_msg("NEW.TAG", "2:250/1 4")});
  r = ftn_toss(cfg, store);
  EXPECT_TRUE(store.added.empty());
  EXPECT_EQ(r.bad_areas, (std::vector<std::string>{"NEW.TAG"}));

  cfg.link[0].packet_password = "pw";
  packet(cfg.inbound, "00000003.pkt", {echo_msg("NEW.TAG", "2:250/1 5"), echo_msg("new.tag", "2:250/1 6")},
         "2:250/1", "pw");
  r = ftn_toss(cfg, store);
  // The first message adds the area and the second finds it regardless of case, so there is one
  // new area but two stored messages.
  EXPECT_EQ(store.added, (std::vector<std::string>{"NEW.TAG"}));
  EXPECT_EQ(r.new_areas, (std::vector<std::string>{"NEW.TAG"}));
  EXPECT_EQ(r.echomail, 2u);
}

TEST_F(Toss, OldEchomailIsDroppedAndOneTossRunsAtATime) {
  FtnMessage old = echo_msg("TEST", "2:250/1 1");
  // Years beyond the 60-day limit, whatever the day the test runs.
  old.date = "01 Jan 20  10:00:00";
  packet(cfg.inbound, "00000001.pkt", {old});
  // No toss has run yet, so the folder for the lock file has to be made here.
  fs::create_directories(cfg.temp / "toss");
  const int fd = ::open((cfg.temp / "toss" / "toss.lock").c_str(), O_RDWR | O_CREAT, 0644);
  // A flock belongs to the open file description, not to the process, so the toss is shut out even
  // though it runs in this same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  try {
    ftn_toss(cfg, store);
    ADD_FAILURE() << "a second toss ran";
  } catch (const FtnError& e) {
    EXPECT_EQ(e.kind(), FtnErrorKind::Busy);
  }
  // The lock is taken before the inbound folders are read, so a refused toss leaves the mail
  // untouched.
  EXPECT_TRUE(fs::exists(cfg.inbound / "00000001.pkt"));
  ::close(fd);
  // Closing the descriptor gave up the lock, so this run goes through.
  const TossReport r = ftn_toss(cfg, store);
  EXPECT_EQ(r.too_old, 1u);
  EXPECT_EQ(r.echomail, 0u);
}
