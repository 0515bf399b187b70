// The import run over a Synchronet folder written by the test: options,
// folder checks, users, messages, mail, files, pointers and bulletin marks,
// the trial run and a second run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "builtins/builtins.hpp"
#include "cli/init.hpp"
#include "roda/import.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/roda_writer.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

namespace kestrove {
namespace {

using namespace kestrove::testing;
using namespace std::string_literals;
namespace fs = std::filesystem;

// Gives a failing call's whole message chain as text, so a test can compare it in one EXPECT_EQ.
// An exception of another type passes through and fails the test, and a call that doesn't throw
// gives a text that no expected message equals.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.joined();
  }
  return "(no error)";
}

TEST(RodaOptions, CommandLineRules) {
  const std::string usage(kRodaUsage);
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Without a folder, or with --roda-data lacking its value, the error is the usage text alone. An
  // unknown option is named first and the usage follows. The last case shows that option names are
  // compared with their case.
  const Case bad[] = {
      {{}, usage},
      {{"--users"}, usage},
      {{"/roda", "--roda-data"}, usage},
      {{"/roda", "--user"}, "unknown option --user\n" + usage},
      {{"/roda", "--Users"}, "unknown option --Users\n" + usage},
  };
  for (const auto& c : bad) EXPECT_EQ(error_text_of([&] { parse_roda_options(c.words); }), c.error);

  // The value after -d must not be taken for the folder, and a second folder word replaces the
  // first, so /b wins over /a. Naming none of the four parts turns them all on.
  auto [o1, f1] = parse_roda_options({"/a", "-d", "/bbs", "/b"});
  EXPECT_EQ(f1, "/b");
  EXPECT_TRUE(o1.users && o1.messages && o1.mail && o1.files);
  // An empty word still counts as the folder given. Naming one part turns the other three off,
  // while -n only asks for a trial run.
  auto [o2, f2] = parse_roda_options({"--users", "", "-n"});
  EXPECT_EQ(f2, "");
  EXPECT_TRUE(o2.users && o2.dry_run);
  EXPECT_FALSE(o2.messages || o2.mail || o2.files);
  // --bulletins-seen does not count as choosing a part, so all four stay on. When --roda-data is
  // given twice, the last value holds.
  auto [o3, f3] = parse_roda_options({"--bulletins-seen", "x", "--roda-data", "/d1", "--roda-data", "/d2"});
  EXPECT_TRUE(o3.users && o3.messages && o3.mail && o3.files && o3.bulletins_seen);
  EXPECT_EQ(o3.roda_data, fs::path("/d2"));
}

// Counts of zero are left out of the summary, and with nothing skipped it is empty, so a report
// line can append it unchecked. Of several damaged items only the first reason is kept: the count
// reaches 2, but "second" is not shown. The context added by with() is printed before the inner
// message.
TEST(RodaOptions, SkipSummary) {
  SkipCounts s;
  EXPECT_EQ(skip_summary(s), "");
  s.deleted = 2;
  s.compressed = 1;
  note_damaged(s, Error("inner").with("outer"));
  note_damaged(s, Error("second"));
  EXPECT_EQ(skip_summary(s), "; skipped 2 deleted, 1 compressed (not read), 2 damaged (outer: inner)");
}

TEST(RodaMessages, LineEndsAndNetNodes) {
  // A lone CR and a lone LF each become CR LF. A pair that is already complete is not doubled, as
  // the next case shows.
  EXPECT_EQ(roda::normalize_line_ends("line1\rline2\n"), "line1\r\nline2\r\n");
  // Trailing 0x1A and NUL bytes are cut off. The s suffix keeps the whole literal: without it the
  // string would end at the embedded NUL and the last byte would not be tested.
  EXPECT_EQ(roda::normalize_line_ends("a\r\n\r\nb\x1a\0\x1a"s), "a\r\n\r\nb");
  EXPECT_EQ(roda::normalize_line_ends("no end"), "no end");
  using P = std::vector<std::pair<uint16_t, uint16_t>>;
  // A word without a net takes the net last read, so "250/1 2 3" gives 250/1, 250/2 and 250/3. The
  // point in 251/5.1 is dropped, and the unreadable x is skipped without losing net 251 for the 7.
  // The net also carries over into the next string of the list, as the last case of this test
  // needs.
  EXPECT_EQ(parse_net_nodes({"250/1 2 3", "251/5.1 x 7"}), (P{{250, 1}, {250, 2}, {250, 3}, {251, 5}, {251, 7}}));
  // An unreadable net counts as 0, a leading plus sign is accepted, and a sign alone is skipped.
  // 70000 doesn't fit in 16 bits and is left out rather than wrapped. The bytes C2 A0 are a
  // no-break space in UTF-8 and separate 9 from 10; the literal is split so that the digits can't
  // join the hex escape.
  EXPECT_EQ(parse_net_nodes({"x/4 +5 - + 70000 9\xc2\xa0" "10"}), (P{{0, 4}, {0, 5}, {0, 9}, {0, 10}}));
  // Control characters 0x1C to 0x1F are not white space: the word they are in is no node number.
  EXPECT_EQ(parse_net_nodes({"250/1\x1c" "2 3", "4\x1f 5"}), (P{{250, 3}, {250, 5}}));
}

TEST(RodaMessages, ConvertingHeaders) {
  // Maps user 5 of the old system to user 50 here; the local message further down depends on it.
  RodaUserMap users{{5, 50}};
  SmbHeader fido;
  fido.number = 17;
  // Each field is a type number with its raw bytes, so addresses and net types are given in binary
  // form and the rest as text.
  fido.fields = {{0x02, u16_bytes(2)}, {0x03, fido_addr(2, 250, 1, 0)}, {0x00, "Far"}, {0xA4, "2:250/1 1234"},
                 {0xA6, "Tool 1"}, {0xA2, "250/1 2"}, {0xA3, "250/1"}, {0xA0, "TZUTC: 0100"}};
  fido.body = "line1\rline2\n";
  fido.tail = "tear\r\n";
  Msg m = roda_msg_from_header(users, fido, "Games", "", "");
  // No network name was passed for the area, so the origin falls back to fidonet. With "fsxnet"
  // passed, the same header gives ftn:fsxnet.
  EXPECT_EQ(m.origin, "ftn:fidonet");
  EXPECT_EQ(m.from_net, "2:250/1");
  // The header has no 0x04 field, so there is no sender number to look up in the map, and 0 stands
  // for no local user.
  EXPECT_EQ(m.from_user, 0);
  // Body and tail are joined after the line ends are made uniform. This body ends with a line end
  // already, so no extra one goes between them.
  EXPECT_EQ(m.body, "line1\r\nline2\r\ntear\r\n");
  EXPECT_EQ(m.msgid, "2:250/1 1234");
  EXPECT_EQ(m.extra,
            R"({"kludges":["MSGID: 2:250/1 1234","PID: Tool 1","TZUTC: 0100"],"path":[[250,1]],"seen_by":[[250,1],[250,2]]})");
  EXPECT_EQ(roda_msg_from_header(users, fido, "Games", "fsxnet", "").origin, "ftn:fsxnet");

  SmbHeader qwk;
  // The origin takes the part of HUB/NODE before the slash. A hub name passed by the caller
  // replaces it, as the MYHUB case shows.
  qwk.fields = {{0x02, u16_bytes(4)}, {0x03, "HUB/NODE"}, {0xB1, "<id@x>"}};
  qwk.body = "no end";
  qwk.tail = "tail";
  Msg q = roda_msg_from_header(users, qwk, "A", "", "");
  EXPECT_EQ(q.origin, "qwk:HUB");
  // The body has no line end of its own, so one is put in before the tail; otherwise the tail
  // would run on from the last line.
  EXPECT_EQ(q.body, "no end\r\ntail");
  EXPECT_EQ(q.msgid, "<id@x>");
  // With no kludges, path or seen-by to keep, extra stays empty instead of holding a JSON object
  // of empty lists.
  EXPECT_EQ(q.extra, "");
  EXPECT_EQ(roda_msg_from_header(users, qwk, "A", "", "MYHUB").origin, "qwk:MYHUB");

  SmbHeader local;
  local.attr = kSmbPrivate;
  // The blanks around 5 are ignored, and the map turns it into 50. The single 0xA6 field is enough
  // to have extra written, with the two other lists empty.
  local.fields = {{0x04, " 5 "}, {0xA6, "Only"}};
  Msg l = roda_msg_from_header(users, local, "A", "", "");
  EXPECT_EQ(l.origin, "local");
  EXPECT_EQ(l.from_user, 50);
  EXPECT_TRUE(l.private_);
  EXPECT_EQ(l.extra, R"({"kludges":["PID: Only"],"path":[],"seen_by":[]})");
  // A sign alone, a number with a letter after it, a number too large for 64 bits and a
  // well-formed number missing from the map must each give no user, not user 0 or a part of the
  // number.
  for (const char* bad : {"+", "5x", "99999999999999999999", "6"}) {
    local.fields = {{0x04, bad}};
    EXPECT_FALSE(roda_user_from_field(users, local, 0x04)) << bad;
  }
}

TEST(RodaPointers, SubsAndViews) {
  // Section names come back in lower case, and the pointer may be written in hex, so 0x10 reads as
  // 16. A cfg that is missing or empty leaves the new-scan on, while the value 0x2 turns it off
  // here.
  const auto p = read_subs_pointers(parse_ini("[Main_General]\nptr=0x10\nlast=20\n[off]\ncfg=0x2\n[on]\ncfg=\n"));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].code, "main_general");
  EXPECT_EQ(p[0].ptr, 16);
  EXPECT_TRUE(p[0].newscan);
  EXPECT_FALSE(p[1].newscan);
  EXPECT_TRUE(p[2].newscan);
  // Blanks around key and value are ignored. User 0, a key that is no number and a value that is
  // no number are dropped, which leaves just user 3 with time 100.
  const auto v = read_bulletin_views(parse_ini("[bulletin1.ans]\n 3 = 100 \n0=5\nx=1\n4=y\n"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].views, (std::vector<std::pair<int64_t, int64_t>>{{3, 100}}));
}

// A BBS folder here with message and file areas, and a Synchronet folder.
class RodaRun : public ::testing::Test {
 protected:
  // Builds the folder here first, then the old system's control files. The area files must be
  // written before load_config reads them. No data folder is made: FolderChecks needs it missing,
  // and the other tests write their own.
  void SetUp() override {
    dir = make_temp_dir();
    bbs = dir / "bbs";
    roda = dir / "sbbs";
    // A fixed time keeps the run independent of the real clock. It differs from the dates in the
    // test messages and files, so a date taken from the clock by mistake would show.
    clock = std::make_shared<ManualClock>(1'700'000'000);
    set_clock(clock);
    init_folder(bbs);
    // The codes differ in case from the sub names in msgs.ini, so the tests also cover matching
    // without regard to case. Only ECHO names a network. The sub "dos" has no area here on
    // purpose.
    write_bytes(bbs / "areas.toml",
                "[[group]]\nname = \"Local\"\n"
                "[[group.area]]\ncode = \"Games\"\nname = \"Games\"\n"
                "[[group.area]]\ncode = \"ECHO\"\nname = \"Echo\"\nftn_network = \"fsxnet\"\n"
                "[[group.area]]\ncode = \"EMPTY\"\nname = \"Empty\"\n");
    write_bytes(bbs / "files.toml", "[[area]]\ncode = \"UTILS\"\nname = \"Utils\"\npath = \"utils\"\n");
    fs::create_directories(bbs / "files" / "utils");
    config = load_config(bbs);
    db = db_open(bbs / "data" / "kestrove.db");
    write_bytes(roda / "ctrl" / "main.ini", "[dir]\ndata = ../data/\ntext = ../text/\n");
    write_bytes(roda / "ctrl" / "msgs.ini",
                "[grp:Main]\ncode_prefix=\n[sub:Main:GAMES]\n[sub:Main:echo]\n[sub:Main:dos]\n[sub:Main:empty]\n");
  }
  // The database is closed before its folder is deleted, and the clock is put back so that later
  // tests don't run on this one. The error_code form of remove_all keeps a failed clean-up from
  // throwing.
  void TearDown() override {
    db = Db();
    set_clock(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> run(RodaImportOptions o) { return import_roda(roda.string(), o, config, db); }
  // The values are given by position: no separate data folder, the four parts on, the last two
  // flags off. A member added in the middle of RodaImportOptions would shift their meaning.
  static RodaImportOptions all() { return {std::nullopt, true, true, true, true, false, false}; }
  fs::path data() const { return roda / "data"; }

  // Writes three users as pairs of column and value. The tests rely on column 1 as the alias, 16
  // as the deleted mark, 25 as the current area and 47 as the password. Gone is deleted and has no
  // password. Only user 2 has a settings file, with blanks around the password that the import
  // must trim.
  void write_users() {
    std::string tab;
    tab += user_tab_line({{0, "1"}, {1, "Sysop"}, {47, "PW1"}, {49, "99"}});
    tab += user_tab_line({{0, "2"}, {1, "Alice"}, {47, "SECRET"}, {49, "50"}, {25, "games"}});
    tab += user_tab_line({{0, "3"}, {1, "Gone"}, {16, "1"}});
    write_bytes(data() / "user" / "user.tab", tab);
    write_bytes(data() / "user" / "0002.ini", "[doorparty]\npassword = dp \n[avatar]\ndata=AVATAR\n");
  }
  fs::path dir, bbs, roda;
  std::shared_ptr<ManualClock> clock;
  Config config;
  Db db;
};

TEST_F(RodaRun, FolderChecks) {
  EXPECT_EQ(error_text_of([&] { import_roda((dir / "nowhere").string(), all(), config, db); }),
            (dir / "nowhere").string() + " has no ctrl/main.ini (give the Synchronet folder, e.g. /roda)");
  // SetUp wrote ctrl/main.ini, so this run gets past the first check and stops at the data folder
  // that main.ini points to.
  EXPECT_EQ(error_text_of([&] { run(all()); }),
            "no Synchronet data folder at " + (roda / "data").string() + " (give it with --roda-data DIR)");
  fs::create_directories(roda / "data" / "subs");
  const auto r = run(all());
  // The data path is printed as joined from main.ini, with its ".." left in, so the expected text
  // is built the same way instead of from data().
  EXPECT_EQ(r[0], "Synchronet data: " + (roda / "ctrl" / "../data/").string());
  // A missing user.tab is reported as a line of the result and does not stop the run.
  EXPECT_EQ(r[1], "Users: no " + (roda / "ctrl" / "../data/" / "user" / "user.tab").string() +
                      " (Synchronet 3.20 or later is needed)");
  // Just one log entry after three calls: the two that failed on the folder checks must not have
  // written one.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM log WHERE text='imported from Synchronet at " + roda.string() + "'"), 1);
}

TEST_F(RodaRun, UsersAddedMatchedAndRenumbered) {
  // "alice" is here already under id 1: she is matched, and Sysop (1) is
  // then renumbered because 1 is taken.
  const User here = create_user(db, "alice", "local", 20, 60);
  ASSERT_EQ(here.id, 1);
  write_users();
  RodaImportOptions o = all();
  o.messages = o.mail = o.files = false;
  const auto r = run(o);
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(r[1], "User settings: 2 DoorParty/Door Hub passwords and avatars copied");
  // Sysop and Gone are added, and alice is matched without regard to case. The one without a
  // password is Gone.
  EXPECT_EQ(r[2], "Users: 3 in Synchronet (2 active), 2 added (1 of them deleted there), 1 already here, 1 without a password");
  EXPECT_EQ(r[3], "  #1 Sysop is #2 here (#1 was taken)");
  EXPECT_EQ(r[4], "  #2 Alice was already here as #1; left as it is");
  // The settings of Synchronet's #2 follow the map to alice, here #1.
  EXPECT_EQ(kv_get(db, "doorparty_password:1"), "dp");
  EXPECT_EQ(kv_get(db, "avatar:1"), "AVATAR");
  auto sysop = user_by_alias(db, "sysop");
  ASSERT_TRUE(sysop);
  // Sysop's own number 1 belongs to alice here, and 2 is free because Synchronet's Alice was
  // matched rather than added. Gone can then keep 3.
  EXPECT_EQ(sysop->id, 2);
  EXPECT_TRUE(check_password(db, 2, "pw1")) << "the password typed in lower case";
  EXPECT_TRUE(check_password(db, 2, "PW1"));
  EXPECT_FALSE(check_password(db, 2, "pw2"));
  auto gone = user_by_alias(db, "Gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, 3);
  EXPECT_TRUE(gone->deleted);
  // An account imported without a password must not be opened by an empty one.
  EXPECT_FALSE(check_password(db, 3, ""));
  EXPECT_EQ(user_by_id(db, 1)->level, 20) << "the local record is left as it is";
}

TEST_F(RodaRun, AnImportStoppedBetweenUsersLeavesNoUserWithoutItsPassword) {
  // Sysop (PW1) and Alice (SECRET) have passwords, Gone has none. The
  // trigger refuses the second user row: the first run fails after Sysop.
  write_users();
  RodaImportOptions o = all();
  o.messages = o.mail = o.files = false;
  // The trigger counts rows, so the number already there is taken first. The first insert sees
  // exactly this count and passes; the second sees one more and is refused.
  const int64_t before = query_int(db, "SELECT COUNT(*) FROM users");
  {
    // The guard lives in its own block so that it is released before the run below uses the
    // database.
    DbGuard g(db);
    db_exec(g.conn(), fmt::format("CREATE TRIGGER stop_import BEFORE INSERT ON users WHEN (SELECT COUNT(*) FROM "
                                  "users) >= {} BEGIN SELECT RAISE(ABORT, 'injected failure'); END",
                                  before + 1)
                          .c_str());
  }
  EXPECT_NE(error_text_of([&] { run(o); }).find("injected failure"), std::string::npos);
  // Sysop's row outlives the failure, so users are stored one by one and not in a single
  // transaction. That is why a row and its password must arrive together: the next run matches the
  // alias and leaves the record as it is.
  ASSERT_TRUE(user_by_alias(db, "Sysop"));
  EXPECT_FALSE(user_by_alias(db, "Alice"));
  EXPECT_TRUE(check_password(db, user_by_alias(db, "Sysop")->id, "pw1")) << "Sysop's row came with its password";
  {
    DbGuard g(db);
    db_exec(g.conn(), "DROP TRIGGER stop_import");
  }
  // The second run picks up where the first stopped: Sysop is matched, Alice and Gone are added.
  const auto r = run(o);
  EXPECT_EQ(r[2], "Users: 3 in Synchronet (2 active), 2 added (1 of them deleted there), 1 already here, 1 without a password");
  for (const auto& [alias, typed] : {std::pair{"Sysop", "pw1"}, std::pair{"Alice", "secret"}}) {
    auto u = user_by_alias(db, alias);
    ASSERT_TRUE(u) << alias;
    EXPECT_TRUE(check_password(db, u->id, typed)) << alias << " logs on with the password in lower case";
  }
  EXPECT_FALSE(check_password(db, user_by_alias(db, "Gone")->id, ""));
}

TEST_F(RodaRun, SettingsCopiedOnceAndNotOverwritten) {
  write_users();
  // Set before the import, this value must survive it, so just the DoorParty password is copied
  // and the count is 1 instead of 2.
  kv_set(db, "avatar:2", "mine");
  RodaImportOptions o = all();
  o.messages = o.mail = o.files = false;
  auto r = run(o);
  EXPECT_EQ(r[1], "User settings: 1 DoorParty/Door Hub passwords and avatars copied");
  EXPECT_EQ(kv_get(db, "doorparty_password:2"), "dp");
  EXPECT_EQ(kv_get(db, "avatar:2"), "mine");
  // user.tab says "games"; the stored area takes the spelling used in areas.toml.
  EXPECT_EQ(user_by_id(db, 2)->cur_area, "Games");
  r = run(o);
  EXPECT_EQ(r[1], "User settings: 0 DoorParty/Door Hub passwords and avatars copied");
  // The deleted user is matched like the others, and the count without a password covers users
  // added in this run, so it drops to 0.
  EXPECT_EQ(r[2], "Users: 3 in Synchronet (2 active), 0 added (0 of them deleted there), 3 already here, 0 without a password");
}

// A settings file that is there but can't be read is reported, never
// taken for one that is missing.
TEST_F(RodaRun, AnUnreadSettingsFileIsReported) {
  write_users();
  fs::remove(data() / "user" / "0002.ini");
  fs::create_directories(data() / "user" / "0002.ini");  // there, and not readable as a file
  RodaImportOptions o = all();
  o.messages = o.mail = o.files = false;
  const auto r = run(o);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[1], "User settings: 0 DoorParty/Door Hub passwords and avatars copied");
  EXPECT_TRUE(r[2].starts_with("  not read: ") && r[2].find("0002.ini") != std::string::npos) << r[2];
  EXPECT_FALSE(kv_get(db, "doorparty_password:2"));
}

TEST_F(RodaRun, MessagesMailPointersAndASecondRun) {
  write_users();
  // A message numbered 2 is here already in Games: Synchronet's 2 is renumbered.
  Msg local;
  local.area = "Games";
  local.num = 2;
  local.from_name = "Here";
  local.subject = "mine";
  local.date = 5;
  local.origin = "local";
  import_msgs(db, {local});

  SmbMsgSpec m1{.number = 1, .wtime = 1'500'000'000};
  // Here 0x00 is the sender's name, 0x04 the sender's user number, 0x30 the addressee and 0x60 the
  // subject.
  m1.field(0x00, "Alice").field(0x04, "2").field(0x30, "All").field(0x60, "Hello").body("Hi there\r\n");
  SmbMsgSpec m2{.number = 2, .replies_to = 1};
  m2.field(0x00, "Sysop").field(0x60, "Re: Hello").body("Reply");
  SmbMsgSpec del{.number = 3, .attr = kSmbDeleted};
  SmbMsgSpec vote{.number = 4, .attr = 0x0800};
  SmbMsgSpec packed{.number = 5};
  // The last value marks the data as compressed. Such a message is counted as skipped, and its
  // text is not read.
  packed.data.push_back({0, "zz", 1});
  write_smb(data() / "subs" / "games", {m1, m2, del, vote, packed});
  SmbMsgSpec far{.number = 9};
  far.field(0x02, u16_bytes(2)).field(0x03, fido_addr(21, 1, 100, 0)).field(0x00, "Far").field(0x60, "echo");
  write_smb(data() / "subs" / "echo", {far});
  // Twelve messages in a sub without an area here: the report gives the code and the count, and
  // nothing is copied.
  write_smb(data() / "subs" / "dos", std::vector<SmbMsgSpec>(12, SmbMsgSpec{.number = 1}));
  write_smb(data() / "subs" / "empty", {});
  // Damaged: an index record pointing nowhere.
  {
    // Appends a 20-byte index record with the header offset at byte 8 and the message number at
    // byte 12. The report then counts 2 in the base, and the good message before it must still be
    // copied.
    std::string sid = read_whole_file(data() / "subs" / "echo.sid").value();
    std::string rec(20, '\0');
    set_le(rec, 8, 99999, 4);
    set_le(rec, 12, 77, 4);
    write_bytes(data() / "subs" / "echo.sid", sid + rec);
  }
  // Mail: to Alice (Synchronet #2, index), to an unknown #9, outgoing netmail.
  SmbMsgSpec to_alice{.number = 1, .attr = kSmbRead, .index_to = 2};
  to_alice.field(0x00, "Sysop").field(0x04, "1").field(0x30, "Alice").field(0x60, "Private").body("For you");
  SmbMsgSpec to_nobody{.number = 2, .index_to = 9};
  to_nobody.field(0x00, "Sysop").field(0x30, "Nobody").field(0x60, "lost");
  SmbMsgSpec netmail{.number = 3};
  netmail.field(0x00, "Alice").field(0x30, "Far").field(0x32, u16_bytes(2)).field(0x33, fido_addr(1, 2, 3, 0))
      .field(0x60, "out");
  write_smb(data() / "mail", {to_alice, to_nobody, netmail});
  // Only [GAMES] of this file counts, since dos has no area here. The two files after it belong to
  // a number not in user.tab and to a name that is no number, so both are passed over. That leaves
  // one area for one user, with the pointer and the new-scan setting as the 2 changes.
  write_bytes(data() / "user" / "0002.subs", "[GAMES]\nptr=7\ncfg=0\n[dos]\nptr=3\n");
  write_bytes(data() / "user" / "0009.subs", "[games]\nptr=1\n");
  write_bytes(data() / "user" / "abc.subs", "[games]\nptr=1\n");

  RodaImportOptions o = all();
  o.files = false;
  auto r = run(o);
  // The whole report is compared, so the order of the parts is tested too. The sums agree: 7
  // messages are 5 in Games and 2 in ECHO, and 3 added are 2 and 1. The empty base gets no line of
  // its own.
  std::vector<std::string> want = {
      "Synchronet data: " + (roda / "ctrl" / "../data/").string(),
      "User settings: 2 DoorParty/Door Hub passwords and avatars copied",
      "Users: 3 in Synchronet (2 active), 3 added (1 of them deleted there), 0 already here, 1 without a password",
      "Bulletins: no logon bulletins here yet (copy Synchronet's text/bulletin*.ans into screens/ first to carry "
      "over who has seen them)",
      "Messages: 7 in the matching Synchronet areas, 3 added, 0 already here",
      "  Games                        5 in base,     2 added,     0 already here, 1 renumbered (number in use); "
      "skipped 1 deleted, 1 votes, 1 compressed (not read)",
      "  ECHO                         2 in base,     1 added,     0 already here; skipped 1 damaged (message 77: no "
      "header at offset 99999)",
      "  Not copied, no area here with that code: dos (12)",
      "Last-read pointers and new-scan settings: 1 areas for 1 users (2 changes)",
      "Mail: 3 in base, 2 added, 0 already here, 1 for users not copied over",
  };
  EXPECT_EQ(r, want);
  EXPECT_EQ(query_text(db, "SELECT num || ' ' || subject FROM msgs WHERE area='GAMES' AND from_name='Sysop'"), "3 Re: Hello");
  EXPECT_EQ(query_int(db, "SELECT from_user FROM msgs WHERE area='GAMES' AND subject='Hello'"), 2);
  EXPECT_EQ(query_int(db, "SELECT date FROM msgs WHERE area='GAMES' AND subject='Hello'"), 1'500'000'000);
  EXPECT_EQ(query_text(db, "SELECT origin || ' ' || from_net FROM msgs WHERE area='ECHO'"), "ftn:fsxnet 21:1/100");
  EXPECT_EQ(query_text(db, "SELECT to_user || ' ' || read || ' ' || private FROM msgs WHERE area='MAIL' AND subject='Private'"),
            "2 1 1");
  // Netmail going out has no local addressee, so to_user is 0 and the address goes to to_net. The
  // origin stays local because the message was written on this system.
  EXPECT_EQ(query_text(db, "SELECT to_user || ' ' || to_net || ' ' || origin FROM msgs WHERE area='MAIL' AND subject='out'"),
            "0 1:2/3 local");
  EXPECT_EQ(get_lastread(db, 2, "Games"), 7);
  EXPECT_FALSE(get_scan(db, 2, "Games", true));

  // A second run adds nothing; a smaller pointer does not move it back.
  write_bytes(data() / "user" / "0002.subs", "[GAMES]\nptr=4\ncfg=1\n");
  r = run(o);
  EXPECT_EQ(r[2], "Users: 3 in Synchronet (2 active), 0 added (0 of them deleted there), 3 already here, 0 without a password");
  // The reply now stored as number 3 is recognised as well, so a message is not told to be a
  // duplicate by its number.
  EXPECT_EQ(r[4], "Messages: 7 in the matching Synchronet areas, 0 added, 3 already here");
  // Pointer 4 lies behind the stored 7 and is ignored, and the new-scan setting stays off, so
  // nothing is changed.
  EXPECT_EQ(r[8], "Last-read pointers and new-scan settings: 1 areas for 1 users (0 changes)");
  EXPECT_EQ(r[9], "Mail: 3 in base, 0 added, 2 already here, 1 for users not copied over");
  EXPECT_EQ(get_lastread(db, 2, "Games"), 7);
  EXPECT_FALSE(get_scan(db, 2, "Games", true));
}

TEST_F(RodaRun, WithoutUsersTheMapStillFollowsAliases) {
  write_users();
  // Synchronet's user 2 is user 1 here, found by alias although the case differs. The pointers
  // must go to that number even though no users are copied.
  create_user(db, "ALICE", "x", 20, 60);
  write_bytes(data() / "user" / "0002.subs", "[games]\nptr=9\n");
  RodaImportOptions o{};
  o.messages = true;
  const auto r = run(o);
  // Three lines mean that the parts not asked for print nothing. No message bases were written
  // either, hence the zeros.
  ASSERT_EQ(r.size(), 3u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[1], "Messages: 0 in the matching Synchronet areas, 0 added, 0 already here");
  EXPECT_EQ(r[2], "Last-read pointers and new-scan settings: 1 areas for 1 users (2 changes)");
  EXPECT_EQ(count_users(db), 1);
}

TEST_F(RodaRun, NoUserFileMeansNoPointers) {
  fs::create_directories(data() / "user");
  write_bytes(data() / "user" / "0002.subs", "[games]\nptr=9\n");
  RodaImportOptions o{};
  o.messages = true;
  const auto r = run(o);
  // Without user.tab no number can be tied to a user here, so the pointer file is not applied and
  // the report says what to do first.
  EXPECT_EQ(r.back(), "Last-read pointers: none of the users are here yet (copy them with --users)");
}

TEST_F(RodaRun, FileLists) {
  write_bytes(roda / "ctrl" / "file.ini", "[lib:Main]\n[dir:Main:Utils]\n[dir:Main:games]\n");
  SmbMsgSpec zip{.number = 1, .downloads = 4, .file_name = "TOOL.ZIP", .file_size = 1234};
  // The long text in the body is preferred to the short description in 0x61, and its blank lines
  // at the end are cut.
  zip.field(0x00, "Alice").field(0x61, "  short  ").body("Long line one\r\nline two\r\n\r\n");
  SmbMsgSpec del{.number = 2, .attr = kSmbDeleted, .file_name = "OLD.ZIP"};
  SmbMsgSpec noname{.number = 3};
  SmbMsgSpec sneaky{.number = 4, .file_name = "../../etc/passwd"};
  SmbMsgSpec big{.number = 5, .file_name = "IDX.ZIP"};
  // The name in the header, BIG.ZIP, wins over IDX.ZIP from the index. The size is eight bytes,
  // lowest first: a 1 in the fifth byte makes 2 to the power 32, which a 32-bit size would lose.
  // The length 8 is passed because the bytes begin with NUL.
  big.field(0x60, "BIG.ZIP").field(0x67, std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8)).field(0x61, "big one");
  write_smb(data() / "dirs" / "utils", {zip, del, noname, sneaky, big}, true);
  // Only TOOL.ZIP is on disk. BIG.ZIP is still added to the list and counted as not in the folder
  // yet.
  write_bytes(bbs / "files" / "utils" / "TOOL.ZIP", "x");
  fs::create_directories(data() / "subs");
  RodaImportOptions o{};
  o.files = true;
  auto r = run(o);
  const std::string folder = (bbs / "files" / "utils").string();
  ASSERT_EQ(r.size(), 4u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[2], "Files: 5 in the matching Synchronet file areas, 2 added, 0 already here");
  // The five entries are 2 added, 1 deleted and 2 damaged. The shown reason is that of entry 3,
  // the first damaged one; entry 4 with the path in its name adds to the count only.
  EXPECT_EQ(r[3], "  UTILS                        5 in list,     2 added,     0 already here, 1 not in " + folder +
                      " yet (copy the files there); skipped 1 deleted, 2 damaged (file entry 3 has no name)");
  auto files = files_in_area(db, "UTILS");
  ASSERT_EQ(files.size(), 2u);
  // Sorted here so that the checks by position don't depend on the order in which files_in_area
  // returns its rows.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(files[0].name, "BIG.ZIP");
  EXPECT_EQ(files[0].size, 1LL << 32);
  EXPECT_EQ(files[0].description, "big one");
  EXPECT_EQ(files[1].description, "Long line one\nline two");
  EXPECT_EQ(files[1].uploader, "Alice");
  EXPECT_EQ(files[1].downloads, 4);
  EXPECT_EQ(files[1].date, 1'600'000'000);
  EXPECT_FALSE(fs::exists(dir / "etc"));

  {
    DbGuard g(db);
    // Changes a description by hand; the second run must find the file by its name and leave this
    // text alone.
    Stmt(g, "UPDATE files SET description='written here' WHERE name='BIG.ZIP'").run();
  }
  r = run(o);
  EXPECT_EQ(r[2], "Files: 5 in the matching Synchronet file areas, 0 added, 2 already here");
  EXPECT_EQ(query_text(db, "SELECT description FROM files WHERE name='BIG.ZIP'"), "written here");
}

TEST_F(RodaRun, ThePathOfAPlainNameIsTheReasonWhenFirst) {
  write_bytes(roda / "ctrl" / "file.ini", "[dir:x:utils]\n");
  // This name has no slash, yet it is no plain file name either. As the only entry it is also the
  // first damaged one, so its reason reaches the report.
  SmbMsgSpec sneaky{.number = 4, .file_name = ".."};
  write_smb(data() / "dirs" / "utils", {sneaky}, true);
  RodaImportOptions o{};
  o.files = true;
  fs::create_directories(data() / "subs");
  auto r = run(o);
  EXPECT_NE(r.back().find("1 damaged (file entry 4 has a name that isn't a plain file name)"), std::string::npos) << r.back();
}

TEST_F(RodaRun, BulletinViews) {
  write_users();
  // b1 equals Synchronet's copy; b2 was edited here; b3 exists only here.
  write_bytes(bbs / "screens" / "bulletin1.ans", "same");
  write_bytes(roda / "text" / "BULLETIN1.ANS", "same");
  write_bytes(bbs / "screens" / "bulletin2.ans", "edited");
  write_bytes(roda / "text" / "bulletin2.ans", "original");
  write_bytes(bbs / "screens" / "bulletin3.ans", "new");
  write_bytes(bbs / "screens" / "bulletin4.ans", "no record");
  // Sets access and modification time together, in whole seconds, because the import compares the
  // marks with file times and a freshly written file would be newer than them all.
  auto set_mtime = [](const fs::path& p, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  set_mtime(roda / "text" / "BULLETIN1.ANS", 1000);
  set_mtime(bbs / "screens" / "bulletin3.ans", 5000);
  // For bulletin1, changed at 1000, the mark 999 is too old, while 1000 and 2000 count as seen: 2
  // marks. The mark for bulletin2 is late enough but the contents differ. For bulletin3 the latest
  // mark, 4999, is just before its time of 5000.
  write_bytes(data() / "bulletin_views.ini",
              "[Bulletin1.ans]\n1=999\n2=1000\n3=2000\n[bulletin2.ans]\n2=99999\n[bulletin3.ans]\n1=4999\n");
  RodaImportOptions o{};
  o.users = true;
  auto r = run(o);
  ASSERT_GE(r.size(), 6u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[3], "Bulletins: 1 of 4 logon bulletins matched Synchronet's, 2 seen marks added");
  EXPECT_EQ(r[4],
            "  Not matched, so shown to everyone again: bulletin2.ans (differs from Synchronet's file), bulletin3.ans "
            "(newer here than anyone's mark in Synchronet), bulletin4.ans (no record in Synchronet)");
  EXPECT_EQ(r[5], "  (run again with --users --bulletins-seen to mark every bulletin as seen for these users)");
  // The mark holds the stamp of the copy here, not the time recorded by Synchronet. User 1 gets
  // none, since that mark was older than the file.
  const std::string stamp = bulletin_stamp(bbs / "screens" / "bulletin1.ans");
  EXPECT_EQ(get_seen(db, 2, "bulletin:bulletin1.ans"), stamp);
  EXPECT_EQ(get_seen(db, 3, "bulletin:bulletin1.ans"), stamp);
  EXPECT_EQ(get_seen(db, 1, "bulletin:bulletin1.ans"), std::nullopt);

  o.bulletins_seen = true;
  r = run(o);
  // Four bulletins for three users make 12 marks; the 2 from the first run are there already, so
  // 10 are added.
  EXPECT_EQ(r[3], "Bulletins: all 4 logon bulletins marked as seen for 3 users (10 marks added)");
}

TEST_F(RodaRun, TrialRunLeavesTheDatabaseAndNoFiles) {
  write_users();
  const int64_t before = count_users(db);
  std::ostringstream out;
  import_roda_command({"import-roda", roda.string(), "-n"}, config, db, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("3 added"), std::string::npos) << text;
  // The closing line is 32 characters long with its line end, so it must be the last thing
  // printed.
  EXPECT_EQ(text.substr(text.size() - 32), "Trial run: nothing was changed.\n");
  EXPECT_EQ(count_users(db), before);
  // The trial run's working files carry this prefix in the temporary folder, and none may remain
  // afterwards.
  for (const auto& e : fs::directory_iterator(temp_dir(config)))
    EXPECT_EQ(e.path().filename().string().find("import-trial-"), std::string::npos) << e.path();
  // A failing trial run leaves no files either.
  std::ostringstream out2;
  EXPECT_THROW(import_roda_command({"import-roda", (dir / "nothing").string(), "--dry-run"}, config, db, out2), Error);
  // A run that fails prints nothing, not even the start of a report.
  EXPECT_EQ(out2.str(), "");
  for (const auto& e : fs::directory_iterator(temp_dir(config)))
    EXPECT_EQ(e.path().filename().string().find("import-trial-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

using namespace kestrove::testing;

// A base of local messages carries no Message-IDs: the duplicate test of
// the import must find them by an index, not by a walk over every message
// of the area that shares the empty ID.
class RodaDupes : public DbTest {};

TEST_F(RodaDupes, MessagesWithoutAnIdAreFoundByAnIndex) {
  std::string plan;
  {
    DbGuard g(db);
    // SQLite is asked for its plan instead of being timed, so the test doesn't depend on speed.
    // The fixed text msgid='' belongs to the query; the other values are parameters. The plan must
    // then use all four columns of the index for the search, not the area alone.
    Stmt st(g,
            "EXPLAIN QUERY PLAN SELECT EXISTS(SELECT 1 FROM msgs WHERE area=?1 AND msgid='' AND date=?2 AND "
            "from_name=?3 AND subject=?4)");
    while (st.step()) plan += st.text(3) + "\n";
  }
  EXPECT_NE(plan.find("msgs_no_msgid (area=? AND date=? AND from_name=? AND subject=?)"), std::string::npos) << plan;

  std::vector<Msg> batch;
  for (int i = 0; i < 3; ++i) {
    Msg m;
    m.area = "A";
    m.num = i + 1;
    m.from_name = "X";
    m.subject = "same";
    // The dates come out as 100, 101 and 100. The third message has its own number, 3, but shares
    // area, date, sender and subject with the first.
    m.date = 100 + (i == 2 ? 0 : i);  // the third is the first again
    m.origin = "local";
    batch.push_back(m);
  }
  const ImportCounts first = import_msgs(db, batch);
  // The repeat is caught although its first copy came in the same call, so the test also looks at
  // messages just added.
  EXPECT_EQ(first.added, 2);
  EXPECT_EQ(first.duplicates, 1);
  // With a Message-ID, the same date, sender and subject are another message.
  batch[0].msgid = "<1@x>";
  const ImportCounts second = import_msgs(db, {batch[0]});
  EXPECT_EQ(second.added, 1);
}

}  // namespace
}  // namespace kestrove
