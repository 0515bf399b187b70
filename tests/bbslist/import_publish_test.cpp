/*
 * Runs the BBS list from messages to table and back. The fixture sets up one message area and
 * posts list messages into it; the import turns them into rows, and publishing posts this BBS's
 * own entry, which the message parser must read back unchanged. Import keeps its place in a stored
 * pointer, so the order of posts and of import calls matters within a test. The remaining cases
 * check address rules, the posting schedule, the export and the command line without relying on
 * that flow.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "rules/bbslist/bbslist_command.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/bbslist/bbslist_list.hpp"
#include "rules/bbslist/bbslist_message.hpp"
#include "rules/bbslist/bbslist_own.hpp"
#include "rules/bbslist/bbslist_publish.hpp"
#include "tests/support/db_fixture.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"

namespace kestrove {
namespace {

using testing::DbTest;
using testing::query_int;

// Has to equal the time the fixture's clock starts at: a future message date is expected to be
// held to exactly this value, and the published message id contains it.
constexpr int64_t kNow = 1'700'000'000;

class BbsListFlow : public DbTest {
 protected:
  // The base class sets up first, then the settings are filled in. Each test gets its own fixture,
  // so changes to cfg do not leak into the next.
  void SetUp() override {
    DbTest::SetUp();
    cfg.main.bbs.name = "Home BBS";
    cfg.main.bbs.hostname = "home.example";
    cfg.main.bbs.qwk_id = "HOME";
    cfg.main.bbslist.enabled = true;
    // Blanks and lower case are deliberate: the setting still has to find the area with code SYNC.
    cfg.main.bbslist.area = " sync ";
    Group g;
    g.name = "Net";
    Area a;
    a.code = "SYNC";
    g.area.push_back(a);
    cfg.groups.push_back(g);
  }
  // Stores a message that looks as if it came from another system; passing "local" as origin makes
  // it one posted here, which the import passes over. The stored copy is returned because its
  // number is what the import pointer is compared with.
  Msg post(std::string to, std::string subject, std::string body, std::string from = "Al",
           std::string net = "AL", int64_t date = kNow, std::string origin = "qwk") {
    Msg m;
    m.area = "SYNC";
    m.to_name = std::move(to);
    m.subject = std::move(subject);
    m.body = std::move(body);
    m.from_name = std::move(from);
    m.from_net = std::move(net);
    m.date = date;
    m.origin = std::move(origin);
    return post_msg(db, m);
  }
  Config cfg;
};

TEST_F(BbsListFlow, OwnEntryFromTheSettings) {
  Config c = cfg;
  c.main.bbs.hostname = "localhost";
  try {
    own_bbslist_entry(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(),
              "\"localhost\" is not an address other people can call: set [bbs] hostname to the BBS's "
              "public host name (or [bbslist] services)");
  }
  Entry e = own_bbslist_entry(cfg);
  ASSERT_EQ(e.services.size(), 2u);
  // No services are set in the fixture, so both come from the default settings, joined with the
  // host name.
  EXPECT_EQ(e.services[0], (Service{"telnet", "home.example", 2323, ""}));
  EXPECT_EQ(e.services[1], (Service{"ssh", "home.example", 2222, ""}));
  c = cfg;
  // The first is in the wrong form; the others have the right form but name days that do not
  // exist. 2019 is no leap year, while 2020-02-29 below is accepted.
  for (const char* bad : {"06/01/2019", "2019-02-31", "2019-02-29", "2019-04-31"}) {
    c.main.bbslist.first_online = bad;
    try {
      own_bbslist_entry(c);
      ADD_FAILURE() << bad;
    } catch (const Error& err) {
      EXPECT_EQ(err.outermost(), fmt::format("[bbslist] first_online \"{}\" is not a date like 2026-01-31", bad));
    }
  }
  c.main.bbslist.first_online = "2020-02-29";
  EXPECT_EQ(own_bbslist_entry(c).first_online, "2020-02-29T00:00:00.000Z");
  c.main.bbslist.first_online = "2019-06-01";
  EXPECT_EQ(own_bbslist_entry(c).first_online, "2019-06-01T00:00:00.000Z");
}

TEST(BbsListAddress, CallableTable) {
  // A label may have 63 characters and a whole name 253: three labels of 63, three dots and 61
  // more make 253, and one more character is refused. IPv6 addresses are taken bare, not in
  // brackets, and a port is not part of an address.
  const std::pair<std::string, bool> cases[] = {
      {"bbs.example", true},   {"10.0.0.5", true},      {"localhost", false},  {"", false},
      {"a..b", false},         {".a.b", false},         {"a.b.", false},       {"-a.b", false},
      {"a-.b", false},         {"a_b.c", true},         {"h.example:23", false}, {"::1", true},
      {"[::1]", false},        {"2001:db8::1", true},   {"a b.c", false},      {"é.example", false},
      {std::string(63, 'a') + ".b", true}, {std::string(64, 'a') + ".b", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
  };
  for (const auto& [addr, ok] : cases) EXPECT_EQ(is_callable_address(addr), ok) << addr;
}

TEST_F(BbsListFlow, ImportRulesForListMessages) {
  const std::string body = "Telnet: cave.example\n";
  // A pointer that is not a number must count as no pointer, so that the import starts at the
  // first message.
  kv_set(db, "bbslist:ptr:SYNC", "abc");
  post("sbl", "Cave", body);                                   // new
  post("SBL-ADD", "Other", body);                              // not a list message
  post("SBL", "Mine", body, "Al", "AL", kNow, "local");        // posted here: passed over
  post("SBL ", "Cave", body, "Bo", "AL");                      // another poster: ignored
  post("SBL", "CAVE", "Telnet: cave.example\nLocation: here\n", "AL", "al", kNow - 1);  // older: ignored
  // The same date as the stored row is enough for an update; only an earlier one, as in the post
  // before, is ignored. The poster matches although the case of name and network differs.
  post("SBL", "CAVE", "Telnet: cave.example\nLocation: there\n", "AL", "al", kNow);     // updated
  post("SBL", std::string(31, 'x'), body);                     // name too long: ignored
  post("SBL", std::string(30, 'y'), body, "Al", "AL", kNow + 500);  // new, future date held to now
  post("SBL-REMOVE", "Nobody", body);                          // ignored
  const Msg last = post("SBL", "Home BBS", body, "Zed", "Z");  // new (the local row does not exist yet)
  ImportSummary s = bbslist_import(cfg, db);
  // Ten messages were posted; SBL-ADD and the local one are not counted. The other eight split
  // into three new, one updated and four ignored.
  EXPECT_EQ(s.total, 8u);
  EXPECT_EQ(s.new_, 3u);
  EXPECT_EQ(s.updated, 1u);
  EXPECT_EQ(s.ignored, 4u);
  // The pointer ends at the last message read, whatever became of the ones before it.
  EXPECT_EQ(kv_get(db, "bbslist:ptr:SYNC").value_or(""), std::to_string(last.num));
  auto cave = find_bbslist_entry(db, "cave");
  ASSERT_TRUE(cave);
  // The update said CAVE and came from AL, yet the row keeps the name and poster it was first
  // stored with; only the contents changed.
  EXPECT_EQ(cave->entry.name, "Cave");
  EXPECT_EQ(cave->entry.location, "there");
  EXPECT_EQ(cave->created_by, "Al");
  EXPECT_EQ(find_bbslist_entry(db, std::string(30, 'y'))->updated_on, kNow);
  // The refresh replaced the imported "Home BBS" row by the local one.
  auto home = find_bbslist_entry(db, "Home BBS");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->local);
  EXPECT_EQ(home->created_by, "Sysop");
  // Removal from the creator, ASCII case ignored.
  post("SBL-REMOVE", "cave", "", "AL", "AL");
  // Reading resumes after the pointer, so the removal is the only message counted this time.
  s = bbslist_import(cfg, db);
  EXPECT_EQ(s.text(), "BBS list: 0 new, 0 updated, 1 removed, 0 ignored, 0 dropped as inactive");
  EXPECT_FALSE(find_bbslist_entry(db, "Cave"));
  // Age limit: the imported row goes, the local row stays.
  clock->set_unix(kNow + 181 * 86400);
  // The imported row left is the one named with 30 y's. It was last updated at kNow, now 181 days
  // ago, and no new message has arrived, so age alone removes it.
  s = bbslist_import(cfg, db);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM bbslist"), 1);
  // Switched off: fails and changes nothing.
  cfg.main.bbslist.enabled = false;
  try {
    bbslist_import(cfg, db);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "the BBS list is switched off ([bbslist] enabled = false in kestrove.toml)");
  }
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM bbslist WHERE local=1"), 1);
}

TEST(BbsListDue, DecisionTable) {
  struct Case {
    int64_t age;
    bool changed;
    uint32_t days;
    bool due;
  };
  // A changed entry is due after one full day, 86400 seconds. An unchanged one waits for the given
  // number of days, and 0 days means it is never repeated. A clock that has gone back, age -5,
  // makes nothing due.
  const Case cases[] = {
      {86399, true, 30, false}, {86400, true, 30, true},      {30 * 86400 - 1, false, 30, false},
      {30 * 86400, false, 30, true}, {1000 * 86400, false, 0, false}, {-5, true, 30, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bbslist_due(kNow + c.age, kNow, c.changed, c.days), c.due) << c.age;
  EXPECT_TRUE(bbslist_due(kNow, 0, true, 30));  // no record yet
}

TEST_F(BbsListFlow, PublishedBodyReadsBackAsTheEntry) {
  cfg.main.bbslist.publish = true;
  cfg.main.bbslist.first_online = "2019-06-01";
  // Quotes, an accented letter and a character beyond 16 bits: the last must be escaped as a
  // surrogate pair in the JSON block.
  cfg.main.bbs.name = "Kåre's \"BBS\" \xF0\x9F\x98\x80";
  cfg.main.bbslist.description = {"one", "", "two"};
  cfg.main.bbslist.networks = {{"fsxNet", "21:1/1"}};
  auto line = bbslist_publish(cfg, db, false);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("BBS list: posted this BBS's entry (", 0), 0u) << *line;
  // The clock has not moved and the entry is unchanged, so an unforced call returns no line and
  // posts nothing. The two messages counted below are the first post and the forced one.
  EXPECT_FALSE(bbslist_publish(cfg, db, false));  // not due again
  EXPECT_TRUE(bbslist_publish(cfg, db, true));    // forced
  auto msgs = msgs_after(db, "SYNC", 0, 10);
  ASSERT_EQ(msgs.size(), 2u);
  const Msg& m = msgs[0];
  EXPECT_EQ(m.to_name, "SBL");
  EXPECT_EQ(m.msgid, "<bbslist." + std::to_string(kNow) + "@home>");
  EXPECT_NE(m.body.find("Name:          "), std::string::npos);
  EXPECT_NE(m.body.find("Birth:         06/01/19\r\n"), std::string::npos);
  EXPECT_NE(m.body.find("Port:          2323\r\n"), std::string::npos);
  // From the begin marker on, the body must be pure ASCII, so the accented name can appear there
  // only in escaped form.
  for (unsigned char c : m.body.substr(m.body.find("json-begin"))) EXPECT_LT(c, 0x80);
  Entry want = own_bbslist_entry(cfg);
  want.totals = own_bbslist_totals(cfg, db);
  want.totals.msgs = 0;  // counted before the first post
  auto got = parse_bbslist_message(m.subject, m.body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // python3 reads the JSON block.
  const std::string js = m.body.substr(m.body.find("json-begin\r\n") + 12,
                                       m.body.find("\r\njson-end") - m.body.find("json-begin\r\n") - 12);
  // js starts 12 bytes past the begin marker, ten for json-begin and two for CR LF, and stops
  // before the line break ahead of json-end.
  const auto file = dir / "block.json";
  std::ofstream(file, std::ios::binary) << js;
  // The script sits inside single quotes for the shell, so the apostrophe in the name is written
  // as \x27 and left for Python to decode. A failed parse or assertion makes the exit status
  // nonzero.
  const std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "assert d[\"name\"]==\"Kåre\\x27s \\\"BBS\\\" \\U0001F600\", d[\"name\"]' " +
                          file.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << js;
}

TEST(BbsListExport, NormalizeAndAddress) {
  // A port written into the address moves to the port field. There is no result for port 0, for a
  // missing host, or for a protocol such as raw that has no default port to fill in.
  EXPECT_EQ(normalize_service({"telnet", "h.example:2323", 0, ""}), (Service{"telnet", "h.example", 2323, ""}));
  EXPECT_FALSE(normalize_service({"telnet", "h.example:0", 0, ""}));
  EXPECT_FALSE(normalize_service({"telnet", ":23", 0, ""}));
  EXPECT_FALSE(normalize_service({"raw", "h.example", 0, ""}));
  Entry e;
  e.services = {{"telnet", "h.example", 23, ""}};
  // The protocol's default port is left out, and telnet gets no scheme in front.
  EXPECT_EQ(entry_address(e), "h.example");
  e.services = {{"telnet", "h.example", 2323, ""}};
  EXPECT_EQ(entry_address(e), "h.example:2323");
  e.services = {{"ssh", "h.example", 22, ""}};
  EXPECT_EQ(entry_address(e), "ssh://h.example");
  // localhost cannot be called from outside, so the next service supplies the address.
  e.services = {{"telnet", "localhost", 0, ""}, {"rlogin", "h.example", 1513, ""}};
  EXPECT_EQ(entry_address(e), "rlogin://h.example:1513");
}

TEST(BbsListExport, SectionNames) {
  StoredEntry r;
  r.entry.name = "Cave [x]";
  r.entry.description = {"a", "b"};
  // Port 0 means telnet's 23, so the third service repeats the first and gets no section. The ssh
  // service comes first under the bare name; the others add a tag, padded to end in the same
  // column. Square brackets in the name become round ones, as they delimit the section line.
  r.entry.services = {{"telnet", "h.example", 23, ""}, {"telnet", "h.example", 2323, ""},
                      {"telnet", "h.example", 0, ""}, {"ssh", "h.example", 0, "commodore 80"}};
  std::string out = syncterm_export({r}, "Home", "DATE", false);
  EXPECT_EQ(out,
            "; Exported from Home on DATE\n\n"
            "[Cave (x)]\n\tConnectionType=ssh\n\tAddress=h.example\n\tScreenMode=C128-80col\n\tNoStatus=true\n"
            "\tComment=a b\n\n"
            "[Cave (x)                telnet]\n\tConnectionType=telnet\n\tAddress=h.example\n\tPort=23\n\n"
            "[Cave (x)                  2323]\n\tConnectionType=telnet\n\tAddress=h.example\n\tPort=2323\n\n");
  // With the last argument true the system gets a single section, from its first telnet service.
  out = syncterm_export({r}, "Home", "DATE", true);
  EXPECT_EQ(out, "; Exported from Home on DATE\n\n[Cave (x)]\n\tConnectionType=telnet\n\tAddress=h.example\n"
                 "\tPort=23\n\tComment=a b\n\n");
  EXPECT_EQ(syncterm_export({}, "Home", "D", false), "; Exported from Home on D\n\n");
}

TEST_F(BbsListFlow, CommandUsageAndList) {
  std::ostringstream out;
  // Each list breaks the usage in one way: no subcommand, no or an unknown export format, a
  // subcommand in the wrong case, and -o without a file name.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"bbslist"}, {"bbslist", "export"}, {"bbslist", "export", "x"}, {"bbslist", "LIST"},
           {"bbslist", "export", "syncterm", "-o"}}) {
    try {
      bbslist_command(args, cfg, db, out);
      ADD_FAILURE() << args.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), bbslist_usage_error().joined());
    }
  }
  bbslist_command({"bbslist", "list", "extra"}, cfg, db, out);
  // The same stream served the failed calls, so this also shows that they wrote nothing.
  EXPECT_EQ(out.str(), "0 systems.\n");
}

}  // namespace
}  // namespace kestrove
