// The message base behind the tosser: imported messages stored with their
// time zone, line ends and control lines, netmail to the right account,
// local messages collected for export, and a toss through the whole road.
#include "rules/ftn/ftnglue.hpp"

#include <gtest/gtest.h>

#include "ftn/message.hpp"
#include "ftn/packet.hpp"
#include "ftn/scan.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include "tests/support/db_fixture.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"

namespace kestrove {
namespace {

using kestrove::testing::DbTest;
using kestrove::testing::query_int;
using kestrove::testing::query_text;

// Builds a message from 2:250/1 whose text mixes all three line ends: CR LF, a lone CR and a lone
// LF. The date text carries no zone; that can only come from a TZUTC line among the kludges. The
// area is left for the caller to set.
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

class NetStore : public DbTest {
 protected:
  // The sysop has two names here: "Kim" is the account on the board, "Kim Sysop" the name used in
  // the network. LOCAL has no network and no tag, so its messages must never be exported. The
  // blanks around the origin line are there to show that it gets trimmed.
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
    echo.origin_line = "  Our own corner  ";
    g.area = {local, echo};
    config.groups.push_back(g);
    ftn.sysop = "Kim Sysop";
    ftn.sysop_aliases = {"Sysop", "Postmaster"};
  }
  Config config;
  ftn::FtnConfig ftn;
};

TEST_F(NetStore, ImportedMessagesKeepTheirTimeLineEndsAndControlLines) {
  // tz is in minutes and date in UTC seconds. The message says 12:00 local time, so an offset is
  // subtracted: 0200 is 120 minutes, and the stored date is 7200 seconds earlier. The digits are
  // split into hours and minutes without a range check: 9999 gives 99 * 60 + 99 = 6039 minutes.
  // Text of another form counts as no offset.
  struct Case {
    const char* tzutc;
    int tz;
    int64_t date;
  };
  // 2024-03-05 12:00:00 taken as UTC is 1709640000.
  const Case cases[] = {{"", 0, 1709640000},          {"TZUTC: 0200", 120, 1709640000 - 7200},
                        {"TZUTC: -0500", -300, 1709640000 + 18000}, {"TZUTC: +0100", 60, 1709640000 - 3600},
                        {"TZUTC: 100", 0, 1709640000},  {"TZUTC: 1000", 600, 1709640000 - 36000},
                        // Only four digits HHMM are an offset, as the tosser's age test reads them.
                        {"TZUTC: +02000", 0, 1709640000}, {"TZUTC: --0200", 0, 1709640000},
                        {"TZUTC: 02:00", 0, 1709640000},  {"TZUTC: 0a30", 0, 1709640000},
                        {"TZUTC:  ++0130 ", 90, 1709640000 - 5400}, {"TZUTC: 9999", 6039, 1709640000 - 362340}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tzutc);
    // There are two MSGID lines, and the first one must win.
    std::vector<std::string> k = {"MSGID: 2:250/1 1", "MSGID: 2:250/1 2", "REPLY: 2:250/9 7"};
    if (*c.tzutc) k.push_back(c.tzutc);
    const Msg m = local_msg_from_ftn(imported(k), "FTEST", "fidonet");
    EXPECT_EQ(m.tz, c.tz);
    EXPECT_EQ(m.date, c.date);
    EXPECT_EQ(m.body, "one\r\ntwo\r\nthree\r\nfour");
    EXPECT_EQ(m.msgid, "2:250/1 1");
    EXPECT_EQ(m.reply_msgid, "2:250/9 7");
    // The origin names the network the message came from. Messages marked this way are passed over
    // when local ones are collected for export, so they aren't sent back.
    EXPECT_EQ(m.origin, "ftn:fidonet");
    EXPECT_EQ(m.from_net, "2:250/1");
  }
  // A date that can't be read doesn't lose the message. It also has no MSGID here, and the stored
  // extra text still has all three keys with empty lists.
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
  // Names are compared without case and without the blanks around them. The aliases and the
  // network name of the sysop all lead to the account Kim, even though no account is called
  // Postmaster.
  const Case cases[] = {{"bob", bob.id}, {"  SYSOP ", kim.id}, {"postmaster", kim.id}, {"Kim Sysop", kim.id},
                        {"kim", kim.id}, {"Nobody", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // The MSGID ends in the name of the case, blanks included, so each query below finds the row
    // of its own case only.
    ftn::FtnMessage m = imported({std::string("MSGID: 2:250/1 ") + c.to});
    m.to = c.to;
    store.store_netmail(m);
    const std::string where = fmt::format("FROM msgs WHERE area='MAIL' AND msgid='2:250/1 {}'", c.to);
    if (c.user) {
      EXPECT_EQ(query_int(db, "SELECT to_user " + where), c.user);
      EXPECT_EQ(query_int(db, "SELECT private " + where), 1);
      // Netmail is found again straight after it is stored; no end_packet is needed in between.
      EXPECT_TRUE(store.is_duplicate_netmail(std::string("2:250/1 ") + c.to));
    } else {
      EXPECT_EQ(query_int(db, "SELECT count(*) " + where), 0);
    }
  }
  EXPECT_EQ(store.log_lines, (std::vector<std::string>{"netmail for unknown user Nobody from 2:250/1"}));
}

TEST_F(NetStore, OnlyLocalMessagesOfTaggedAreasAndAddressedMailAreCollected) {
  // Posts a message as the board itself would store it, with CR LF line ends and the zone in
  // minutes. Origin, area and destination decide whether it is collected.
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
  // This one and the four after it each test one rule: it came from the network, its area has no
  // tag, it is mail with a full address, it is mail without an address, or its address lacks the
  // zone number. Only the one with the full address is collected, together with e1.
  post("FTEST", "ftn:fidonet", "");
  post("LOCAL", "local", "");
  const int64_t n1 = post("MAIL", "local", "2:250/1", 1440);
  post("MAIL", "local", "");
  post("MAIL", "local", "250/1");
  MsgBaseStore store(config, db, ftn);
  const auto out = store.collect_unexported();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, e1);
  EXPECT_EQ(out[0].tag, "TEST");
  EXPECT_EQ(out[0].origin_line, "Our own corner");
  // The store keeps minutes and the export wants seconds: 120 * 60 = 7200. The 1440 minutes of n1
  // are a full day and give 0.
  EXPECT_EQ(out[0].offset_secs, 7200);
  EXPECT_EQ(out[0].body, "Line\n");
  EXPECT_EQ(out[1].id, n1);
  EXPECT_EQ(out[1].dest, ftn::parse_ftn_address("2:250/1"));
  EXPECT_EQ(out[1].offset_secs, 0);  // a day or more is no offset
  store.mark_exported(e1);
  // Collecting doesn't mark anything by itself. A message is offered again until it has been
  // marked as exported.
  EXPECT_EQ(store.collect_unexported().size(), 1u);
  store.mark_exported_all({n1});
  EXPECT_TRUE(store.collect_unexported().empty());
}

TEST_F(NetStore, DuplicatesAreFoundInTheirOwnPacketAndInTheBase) {
  // A second area in the same network, so that the same Message-ID can be looked up in an area
  // where it was never posted. It is added before the store is built from this config.
  Area other;
  other.code = "FOTHER";
  other.ftn_network = "fidonet";
  other.ftn_tag = "OTHER";
  config.groups[0].area.push_back(other);
  MsgBaseStore store(config, db, ftn);
  // The result is used without a check, so each tag in the table has to belong to a configured
  // area. "test" does, because tags are found without regard to case.
  auto echo = [&](const char* tag) { return *store.area_by_tag(tag); };
  auto msg = [&](const char* tag, std::string id) {
    ftn::FtnMessage m = imported({"MSGID: " + id});
    m.area = tag;
    return m;
  };
  // An earlier packet, stored; then this packet's first messages, not yet.
  store.store_echomail(echo("TEST"), msg("TEST", "2:250/1 old"));
  // Ends the earlier packet and writes its message to the base. The three messages after it belong
  // to a packet that is still open, so the first round of lookups has to search both places.
  store.end_packet();
  store.store_echomail(echo("TEST"), msg("TEST", "2:250/1 one"));
  store.store_echomail(echo("OTHER"), msg("OTHER", "2:250/1 two"));
  store.store_echomail(echo("TEST"), msg("TEST", "2:250/1 three"));
  struct Case {
    const char* tag;
    const char* key;
    bool dupe;
  };
  const Case cases[] = {
      {"TEST", "2:250/1 one", true},    // earlier in this packet
      {"test", "2:250/1 three", true},  // the tag in other case
      {"OTHER", "2:250/1 one", false},  // the same Message-ID in another area
      {"OTHER", "2:250/1 two", true},
      {"TEST", "2:250/1 two", false},
      {"TEST", "2:250/1 old", true},    // stored by the earlier packet
      {"OTHER", "2:250/1 old", false},
      {"TEST", "2:250/1 ONE", false},   // Message-IDs compare exactly
      {"TEST", "2:250/1 on", false},
      {"TEST", "2:250/1 one ", false},
  };
  // A duplicate needs both the same area and exactly the same Message-ID. A shorter text, a blank
  // at the end or another case makes it a different message.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.key);
    EXPECT_EQ(store.is_duplicate(echo(c.tag), c.key), c.dupe);
  }
  // Written: the same answers now come from the base.
  store.end_packet();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stored ") + c.tag + " " + c.key);
    EXPECT_EQ(store.is_duplicate(echo(c.tag), c.key), c.dupe);
  }
  // The three are old, one and three. Message two went to the other area, and the lookups have
  // added nothing.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM msgs WHERE area='FTEST'"), 3);
}

TEST_F(NetStore, ADateNoCalendarHoldsGoesOutAsTheStartOf1970) {
  ftn::FtnConfig cfg;
  ftn::LinkConfig link;
  link.address = ftn::parse_ftn_address("2:250/1");
  const ftn::FtnAddress us = ftn::parse_ftn_address("2:250/100");
  // The range is tested on the UTC date, before the offset is added. The last valid second plus
  // two hours falls in the year 262144 and still goes out, as year 44. One second more is out of
  // range and is replaced by 0, which shows as 02:00:00 at +0200.
  struct Case {
    int64_t date;
    const char* text;  // the packed message's date text, offset +0200
  };
  // 262143-12-31 23:59:59 and -262144-01-01 00:00:00 UTC are the ends.
  const Case cases[] = {{1'700'000'000, "15 Nov 23  00:13:20"},
                        {8'210'298'412'799, "01 Jan 44  01:59:59"},
                        {-8'334'632'851'200, "01 Jan 56  02:00:00"},
                        {8'210'298'412'800, "01 Jan 70  02:00:00"},
                        {-8'334'632'851'201, "01 Jan 70  02:00:00"},
                        {INT64_MAX, "01 Jan 70  02:00:00"},
                        {INT64_MIN, "01 Jan 70  02:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    Msg m;
    m.area = "FTEST";
    m.from_name = "Kim";
    m.to_name = "All";
    m.subject = "S";
    m.body = "Line\r\n";
    m.date = c.date;
    m.tz = 120;
    m.origin = "local";
    post_msg(db, m);
    MsgBaseStore store(config, db, ftn);
    const auto out = store.collect_unexported();
    // Exactly one, because each round marks its message as exported at the end; otherwise the
    // earlier ones would come back here.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].offset_secs, 7200);
    const ftn::FtnMessage packed = ftn::ftn_outbound_message(cfg, out[0], us, link, 1);
    EXPECT_EQ(packed.date, c.text);
    // A positive offset is written without a plus sign.
    EXPECT_NE(std::find(packed.kludges.begin(), packed.kludges.end(), "TZUTC: 0200"), packed.kludges.end());
    store.mark_exported(out[0].id);
  }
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
  // Only the folder that the packet is put into is made here.
  std::filesystem::create_directories(ftn.inbound);
  ftn::FtnPacket p;
  p.header = ftn::new_packet_header(l.address, n.address, "");
  ftn::FtnMessage m = imported({"MSGID: 2:250/1 abc"});
  // The tag is TEST in the configuration, so the toss has to find the area without regard to case.
  m.area = "test";
  // The fixed date of imported() lies in the past and could be counted as too old, so the message
  // gets the current time.
  m.date = ftn::ftn_format_date(ftn::local_date_time_now());
  // The same message twice in one packet: the first is stored and the second counted as a
  // duplicate, before anything of this packet was in the base.
  p.messages = {m, m};
  // It has the same MSGID as the other two but an area that isn't configured, and its link doesn't
  // add areas by itself. It must be reported as a bad area and not as a second duplicate.
  ftn::FtnMessage other = m;
  other.area = "ELSEWHERE";
  p.messages.push_back(other);
  ftn::ftn_write_packet_file(ftn.inbound / "00000001.pkt", p);
  const TossSummary s = netglue_ftn_toss(config, db, ftn);
  EXPECT_EQ(s.text, R"(tossed 1 echomail, 0 netmail, 1 dupes, 0 too old, bad areas ["ELSEWHERE"])");
  EXPECT_EQ(query_text(db, "SELECT subject FROM msgs WHERE area='FTEST'"), "Hi");
  // An imported message is stored as already exported, so the next scan doesn't send it out again.
  EXPECT_EQ(query_int(db, "SELECT ftn_exported FROM msgs WHERE area='FTEST'"), 1);
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

// Works on real configuration files, because add_area changes areas.toml and ftn.toml on disk and
// the tests compare their text before and after.
class AutoAdd : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The codes are chosen for the tests below. The two areas of Fido share the prefix FN_, which
    // a new area there takes over, and HAM_RADIO_ is already used in another group, so a tag that
    // leads to the same code collides with it.
    write("areas.toml",
          "# Our areas\n[[group]]\nname = \"Local\"\n[[group.area]]\ncode = \"HAM_RADIO_\"\nname = \"Radio\"\n\n"
          "# FidoNet echoes\n[[group]]\nname = \"Fido\"\n[[group.area]]\ncode = \"FN_LINUX\"  # the penguins\n"
          "name = \"Linux\"\nftn_network = \"fidonet\"\nftn_tag = \"LINUX\"\n[[group.area]]\ncode = \"FN_CHAT\"\n"
          "name = \"Chat\"\nftn_network = \"fidonet\"\nftn_tag = \"CHAT\"\n");
    // The three links differ in what they may do: 2:250/1 adds areas and lists its tags one by
    // one, 9:1/1 adds areas and takes every tag with "*", and 2:250/3 doesn't add areas.
    write("ftn.toml",
          "system_name = \"K\"\nsysop = \"Kim\"\norigin = \"K\"\ninbound = \"in\"\nsecure_inbound = \"sec\"\n"
          "outbound = \"out\"\ntemp = \"temp\"\n[[network]]\nname = \"fidonet\"\naddress = \"2:250/100\"\n"
          "[[network]]\nname = \"othernet\"\naddress = \"9:1/2\"\n"
          "# our hub\n[[link]]\nnetwork = \"fidonet\"\naddress = \"2:250/1\"\nareas = [\"LINUX\", \"CHAT\"]  # kept\n"
          "auto_add_areas = true\n[[link]]\nnetwork = \"othernet\"\naddress = \"9:1/1\"\nareas = [\"*\"]\n"
          "auto_add_areas = true\n[[link]]\nnetwork = \"fidonet\"\naddress = \"2:250/3\"\n");
    // Both files must have been written before this point, since the settings are read back from
    // them.
    config = load_config(dir);
    ftn = *ftn::check_ftn_config(dir);
  }
  void write(const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Config config;
  ftn::FtnConfig ftn;
};

// Backups are stamped to the second: areas made in the same second each
// keep a copy of their own, and the first holds the files as they were
// before the toss.
TEST_F(AutoAdd, AreasMadeInOneSecondKeepThePreTossFilesInABackup) {
  const std::string areas_before = read(dir / "areas.toml");
  const std::string ftn_before = read(dir / "ftn.toml");
  MsgBaseStore store(config, db, ftn);
  // Each new area changes both files, so three areas should leave three backups of each. If a copy
  // made in the same second replaced an earlier one, there would be fewer.
  for (const char* tag : {"ONE", "TWO", "THREE"}) ASSERT_TRUE(store.add_area(tag, ftn::parse_ftn_address("2:250/1")));
  std::map<std::string, std::vector<std::string>> copies;  // file -> the backups' texts
  for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "config-backup")) {
    const std::string name = e.path().filename().string();
    // Cuts the stamp off the name: in "areas.toml.…" the search finds position 5, and 5 more
    // characters make "areas.toml".
    copies[name.substr(0, name.find(".toml.") + 5)].push_back(read(e.path()));
  }
  ASSERT_EQ(copies["areas.toml"].size(), 3u);
  ASSERT_EQ(copies["ftn.toml"].size(), 3u);
  auto holds = [](const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // The order of the copies isn't checked. It is enough that one of them holds the text from
  // before the first change.
  EXPECT_TRUE(holds(copies["areas.toml"], areas_before));
  EXPECT_TRUE(holds(copies["ftn.toml"], ftn_before));
}

// Letters go to upper case; digits, dots, dashes and underscores stay. Any other character becomes
// one underscore, counted by character and not by byte: the two bytes of ä give a single one.
TEST_F(AutoAdd, CodesFromTags) {
  EXPECT_EQ(code_from_tag("Linux.Help"), "LINUX.HELP");
  EXPECT_EQ(code_from_tag("Ham Radio!"), "HAM_RADIO_");
  EXPECT_EQ(code_from_tag("a-b_c9\xc3\xa4x"), "A-B_C9_X");
}

TEST_F(AutoAdd, MakesTheAreaKeepsTheCommentsAndTellsTheSysop) {
  MsgBaseStore store(config, db, ftn);
  // The first link exists but doesn't add areas, and the second isn't configured at all. Both are
  // refused without a log line and without touching the files.
  EXPECT_FALSE(store.add_area("NOPE", ftn::parse_ftn_address("2:250/3")));
  EXPECT_FALSE(store.add_area("NOPE", ftn::parse_ftn_address("2:250/77")));
  EXPECT_TRUE(store.log_lines.empty());

  const auto ref = store.add_area("Linux.Help", ftn::parse_ftn_address("2:250/1"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->tag, "Linux.Help");
  // Three areas are configured, with indexes 0 to 2, so the new one gets 3.
  EXPECT_EQ(ref->index, 3u);
  EXPECT_EQ(store.log_lines, (std::vector<std::string>{
                                 "FidoNet: new echo area Linux.Help from 2:250/1 (fidonet): message area FN_LINUX.HELP "
                                 "made in group Fido",
                                 "FidoNet: Linux.Help added to the areas of link 2:250/1 in ftn.toml"}));
  const std::string areas = read(dir / "areas.toml");
  // The comments must survive, so the files can't simply be written anew from the parsed settings.
  EXPECT_NE(areas.find("# Our areas"), std::string::npos);
  EXPECT_NE(areas.find("code = \"FN_LINUX\"  # the penguins"), std::string::npos);
  const Areas parsed = parse_areas_toml(areas);
  ASSERT_EQ(parsed.group.size(), 2u);
  ASSERT_EQ(parsed.group[1].area.size(), 3u);
  EXPECT_EQ(parsed.group[1].area[2].code, "FN_LINUX.HELP");
  EXPECT_EQ(parsed.group[1].area[2].ftn_tag, "Linux.Help");
  const std::string ftn_text = read(dir / "ftn.toml");
  EXPECT_NE(ftn_text.find("# our hub"), std::string::npos);
  // The tag is added at the end of the link's list in the spelling it came with, although it is
  // compared without case.
  EXPECT_EQ(ftn::ftn_config_parse(ftn_text).link[0].areas,
            (std::vector<std::string>{"LINUX", "CHAT", "Linux.Help"}));
  size_t backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "config-backup"))
    backups += e.path().filename().string().starts_with("areas.toml.") || e.path().filename().string().starts_with("ftn.toml.");
  EXPECT_EQ(backups, 2u);
  // Found again in this run without a reload.
  EXPECT_TRUE(store.area_by_tag("LINUX.HELP"));

  // A later run before a reload adopts the area from the file.
  MsgBaseStore later(config, db, ftn);
  // config and ftn still hold the state from before the first run. The area has to be found in
  // areas.toml itself, or a second one would be made for the same tag.
  ASSERT_TRUE(later.add_area("linux.help", ftn::parse_ftn_address("2:250/1")));
  EXPECT_EQ(parse_areas_toml(read(dir / "areas.toml")).group[1].area.size(), 3u);
  EXPECT_EQ(later.added_areas[0].code, "FN_LINUX.HELP");
  for (const auto& l : later.log_lines) EXPECT_EQ(l.find("new echo area"), std::string::npos) << l;

  // Another network: a new group without prefix; a taken code gets -2; the
  // link's "*" already carries the tag, so ftn.toml stays as it is.
  const std::string before = read(dir / "ftn.toml");
  MsgBaseStore other(config, db, ftn);
  ASSERT_TRUE(other.add_area("Ham Radio!", ftn::parse_ftn_address("9:1/1")));
  // "Ham Radio!" gives HAM_RADIO_, which an area of the group Local already has. Codes must be
  // unique over all groups, not just within the new one.
  EXPECT_EQ(other.added_areas[0].code, "HAM_RADIO_-2");
  const Areas now = parse_areas_toml(read(dir / "areas.toml"));
  ASSERT_EQ(now.group.size(), 3u);
  EXPECT_EQ(now.group[2].name, "othernet");
  EXPECT_EQ(read(dir / "ftn.toml"), before);
}

}  // namespace
}  // namespace kestrove
