// @-codes: classifying a code, its padding and modifiers, and the values the
// codes take from the caller, the settings, the database and the clock; and
// the date and time texts under a fixed time zone.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/db_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "term/display.hpp"
#include "session/db_atcodes.hpp"
#include "db/stats.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"
#include "tests/support/term_support.hpp"
#include "base/version.hpp"

namespace fs = std::filesystem;

namespace kestrove {
namespace {

using testing::FixedZone;

class AtCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir();
    config.home = dir;
    config.main.bbs.name = "Twenty Char BBS Name";
    config.main.bbs.sysop = "Ann Sysop";
    config.main.bbs.nodes = 12;
    Group g;
    g.name = "Local";
    Area a;
    a.code = "general";
    a.name = "General Chat";
    a.short_name = "Gen";
    g.area.push_back(a);
    Area b;
    b.code = "news";
    b.name = "News";
    g.area.push_back(b);
    config.groups.push_back(g);
    Group h;
    h.name = "Fido";
    h.description = "FidoNet areas";
    config.groups.push_back(h);
    FileArea f;
    f.code = "up";
    f.name = "Uploads";
    config.file_areas.push_back(f);

    caller = std::make_unique<ScreenCallerRecord>(*rig.term, config);
    caller->stored_codes = &stored;
    caller->node_number = 7;
    caller->account.id = 2;
    caller->account.alias = "Longname";
    caller->account.level = 20;
    caller->logon_time = rig.time.clock().now_steady();
  }
  void TearDown() override {
    caller.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void open_db() {
    db = db_open(dir / "kestrove.db");
  }

  // The text an @-code shows, "<none>" when it is no code, "<nothing>"
  // when it vanishes. A code the database holds is read first, as a
  // screen reads its codes before it is drawn.
  std::string show(std::string_view code) {
    AtCodeDbValues values;
    if (auto key = at_code_name_arg(code); key && stored.holds(key->first, key->second))
      values[*key] = rig.run(stored.read({*key}, caller->account.id)).at(0);
    auto a = classify_at_code(*caller, code, code.size() + 2, std::nullopt, &values);
    if (!a) return "<none>";
    switch (a->kind) {
      case AtCodeAction::Text: return a->text;
      case AtCodeAction::Nothing: return "<nothing>";
      case AtCodeAction::ClearScreen: return "<cls>";
      case AtCodeAction::Pause: return "<pause>";
      case AtCodeAction::PagingOff: return "<poff>";
      case AtCodeAction::PagingOn: return "<pon>";
      case AtCodeAction::SysopOnly: return "<sysonly>";
      case AtCodeAction::Include: return "<include " + a->path.lexically_relative(dir).string() + ">";
    }
    return "?";
  }

  void mail_to(int64_t user, bool read, int64_t date = 0) {
    Msg m;
    m.area = "MAIL";
    m.from_name = "x";
    m.to_user = user;
    m.subject = "s";
    m.origin = "local";
    m.date = date;
    Msg posted = post_msg(db, m);
    if (read) mark_msg_read(db, posted.id);
  }

  testing::TermRig rig;
  fs::path dir;
  Config config;
  Db db;
  DbAtCodes stored{db};
  std::unique_ptr<ScreenCallerRecord> caller;
};

TEST_F(AtCodes, PaddingAndModifiers) {
  open_db();
  for (int i = 0; i < 3; ++i) mail_to(5, false);
  caller->message = Msg{};
  caller->message->to_name = "Bob";
  caller->message->to_net = "1:2/3";
  caller->account.real_name = "Stra\xC3\x9F" "e Person";

  struct Case {
    const char* code;
    std::string shown;
  };
  const Case cases[] = {
      {"BBS-C39", std::string(9, ' ') + "Twenty Char BBS Name" + std::string(10, ' ')},
      {"NODE-R4", "   7"},
      {"NODE-L", "7       "},                                  // the token's 8 columns
      {"NODE-l", "7       "},
      {"MSG_TO-L..........", "Bob (1:2/3)         "},          // dots: the token's width
      {"NODE-R###", "          7"},
      {"ALIAS-L3", "Lon"},                                     // cut to the field
      {"ALIAS-R10", "  Longname"},
      {"ALIAS-C11", " Longname  "},
      {"ALIAS-L0", "Longname"},
      {"ALIAS-X5", "<none>"},                                  // no such suffix: the name is unknown
      {"MAILW:0|TL11", "3          "},
      {"TMSG|T", "0"},
      {"ALIAS|U", "LONGNAME"},
      {"NAME|U", "STRASSE PERSON"},                            // full Unicode upper case
      {"ALIAS|UR12", "    LONGNAME"},
      {"ALIAS|>", "Longname "},                                // what is left pads to the token
      {"MAILW|L5!", "<none>"},                                 // not a pipe modifier, then unknown
      {"alias", "Longname"},
      {"Sysop-r12", "   Ann Sysop"},
      {"~Hello~there", "Hello"},
      {"~open ended", "open ended"},
      {"", "<none>"},
      {"NOSUCHCODE", "<none>"},
      {"EXEC:format c:", "<nothing>"},
      {"exec_xtrn:lord", "<nothing>"},
      {"JS:anything", "<nothing>"},
      {"HOT:ABC", "<nothing>"},
      {"WordWrap", "<nothing>"},
      {"CLS", "<cls>"},
      {"clear", "<cls>"},
      {"More", "<pause>"},
      {"NOPAUSE", "<poff>"},
      {"PON", "<pon>"},
      {"SYSONLY", "<sysonly>"},
      {"INCLUDE:nothing/here", "<nothing>"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.code), c.shown) << c.code;
}

TEST(AtCodePadding, PadGroupAndSplit) {
  EXPECT_EQ(pad_at_value("abc", "-L+5", 9), "abc  ");
  EXPECT_EQ(pad_at_value("abc", "-R99999999999999999999", 6), "   abc");  // too large: the token
  EXPECT_EQ(pad_at_value("abc", "-L", 2), "ab");
  // A width past any screen is cut to the widest there is, at every length
  // of digits taken.
  EXPECT_EQ(pad_at_value("abc", "-L500", 9).size(), 500u);
  EXPECT_EQ(pad_at_value("abc", "-L501", 9).size(), kMaxPadWidth);
  EXPECT_EQ(pad_at_value("abc", "-R300000", 9).size(), kMaxPadWidth);
  EXPECT_EQ(pad_at_value("abc", "-C999999999999999999", 9).size(), kMaxPadWidth);
  EXPECT_EQ(pad_at_value("abc", "-L9999999999999999999", 6), "abc   ");  // 19 digits: no width, the token's
  EXPECT_EQ(pad_at_value("abc", "", 20), "abc");
  EXPECT_EQ(pad_at_value("\xC3\xA9t\xC3\xA9", "-R5", 9), "  \xC3\xA9t\xC3\xA9");  // characters, not bytes
  EXPECT_EQ(pad_at_value("\xC3\xA9t\xC3\xA9", "-L2", 9), "\xC3\xA9t");

  const std::pair<const char*, const char*> groups[] = {
      {"1234567", "1,234,567"}, {"-1234", "-1,234"}, {"123", "123"}, {"1000", "1,000"},
      {"", ""},                 {"-", "-"},          {"12a", "12a"}, {"1.5", "1.5"},
  };
  for (auto [in, out] : groups) EXPECT_EQ(group_thousands(in), out) << in;

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_at_code_suffix("BBS-C39"), (P{"BBS", "-C39"}));
  EXPECT_EQ(split_at_code_suffix("SUB-L###"), (P{"SUB", "-L###"}));
  EXPECT_EQ(split_at_code_suffix("TIME-L"), (P{"TIME", "-L"}));
  EXPECT_EQ(split_at_code_suffix("-L5"), (P{"-L5", ""}));  // not at the first character
  EXPECT_EQ(split_at_code_suffix("A-LX"), (P{"A-LX", ""}));
  EXPECT_EQ(split_at_code_suffix("A|r2"), (P{"A", "|r2"}));
}

TEST_F(AtCodes, CallerAndSystemValues) {
  FixedZone zone("UTC0");
  rig.time.clock().set_unix(1'741'111'509);  // Tue Mar 04 2025 18:05:09 UTC
  open_db();
  User& u = caller->account;
  u.alias = "Ann  Marie";
  u.location = "Perth";
  u.minutes_per_day = 60;
  u.minutes_today = 75;
  u.created = 1'600'000'000;
  u.first_on = 1'500'000'000;
  u.upload_bytes = 1'572'864;
  u.download_bytes = 1023;
  u.flags = {"AB", "C", "", ""};
  caller->previous_last_on = 0;
  caller->secs_left = 3725;
  caller->area = 1;
  caller->terminal_type = "xterm-256color";
  caller->address = "192.0.2.7";
  caller->connection = "SSH";
  caller->door_menu = "Games";
  rig.time.clock().advance(std::chrono::minutes(10));
  kv_set(db, "chat_nopage:2", "1");

  struct Case {
    const char* code;
    std::string shown;
  };
  const Case cases[] = {
      {"NAME", "Ann  Marie"},                 // no real name: the alias
      {"FIRST", "Ann"},
      {"FROM", "Perth"},
      {"LEVEL", "20"},
      {"FLAGS1", "AB"},
      {"TNODES", "12"},
      {"NN", "7"},
      {"UN", "2"},
      {"ULB", "1.5M"},
      {"DLB", "1023B"},
      {"FIRSTON", "13/09/20"},               // the later of created and first on
      {"LASTON", "--/--/--"},
      {"EXPDATE", "Never"},
      {"TPERD", "01:00"},
      {"TUSED", "00:10"},
      {"TTODAY", "01:25"},
      {"TLEFT", "1:02:05"},
      {"MINLEFT", "62"},
      {"TIME", "18:15:09"},
      {"DATE", "04/03/25"},
      {"DATETIME", "Tue Mar 04 2025 18:15:09"},
      {"TZ", "+00:00"},
      {"CONN", "SSH"},
      {"IP", "192.0.2.7"},
      {"COLS", "80"},
      {"TERM", "XTERM-256COLOR"},
      {"CHARSET", "CP437"},
      {"GN", "1"},
      {"SN", "2"},
      {"DN", "1"},
      {"GRP", "Local"},
      {"GRPL", "Local"},                      // no description: the name
      {"SUB", "News"},                        // no short name: the name
      {"SUBL", "News"},
      {"DIR", "Uploads"},
      {"MSG_AREA", "News"},
      {"MSG_SUBJECT", ""},                    // no message shown
      {"SMB_SUBJECT", ""},
      {"MSG_NOPE", "<none>"},
      {"PAGER", "OFF"},
      {"ALERTS", "ON"},
      {"SPLITP", "ON"},
      {"AUTOMSG", ""},
      {"XTRN_SEC", "Games"},
      {"OS", std::string(platform_name())},
      {"PLATFORM", std::string(platform_name()) + " " + std::string(platform_arch())},
      {"VER", "Kestrove 0.3.7"},
      {"SYSAVAIL", "Not Available"},
      {"UPTIME", "0m"},
      {"TMINUTES:V", "0 minutes"},
      {"TCALLS", "0"},
      {"STATS.ULB", "0B"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.code), c.shown) << c.code;
  // No nodes set still runs one: the count is the node table's.
  config.main.bbs.nodes = 0;
  EXPECT_EQ(show("TNODE"), "1");
  EXPECT_EQ(show("TNODES"), "1");
  config.main.bbs.nodes = 12;
  EXPECT_EQ(show("BUILD").substr(0, 12), "0.3.7 build ");
  EXPECT_EQ(show("OS"), "Linux");

  u.expire = 1'741'111'509;
  caller->previous_last_on = 1'741'000'000;
  u.real_name = "Ann Marie Smith";
  caller->group = 1;
  caller->area = 0;
  caller->file_area = 5;
  caller->terminal_type.clear();
  rig.term->ansi = false;
  rig.term->utf8 = true;
  config.main.bbs.timezone_name = "AWST";
  EXPECT_EQ(show("EXPDATE"), "04/03/25");
  EXPECT_EQ(show("LASTDATEON"), "03/03/25");
  EXPECT_EQ(show("REALNAME"), "Ann Marie Smith");
  EXPECT_EQ(show("GRPL"), "FidoNet areas");
  EXPECT_EQ(show("SN"), "");                // the group has no areas
  EXPECT_EQ(show("SUB"), "");
  EXPECT_EQ(show("DN"), "");
  EXPECT_EQ(show("TERM"), "TTY");
  EXPECT_EQ(show("CHARSET"), "UTF-8");
  EXPECT_EQ(show("TZ"), "AWST");
  EXPECT_EQ(show("DATETIMEZONE"), "Tue Mar 04 2025 18:15:09 AWST");
}

TEST_F(AtCodes, CountsFromTheDatabase) {
  FixedZone zone("UTC0");
  rig.time.clock().set_unix(1'741'111'509);
  open_db();
  mail_to(2, false);
  mail_to(2, true);
  mail_to(5, false);
  mail_to(1, false, 1'741'111'509 - 3600);       // feedback today
  mail_to(1, false, 1'741'111'509 - 86400);      // feedback yesterday
  Msg pub;
  pub.area = "general";
  pub.subject = "hello";
  pub.origin = "local";
  post_msg(db, pub);
  create_user(db, "someone", "pw", 20, 60);
  add_automsg(db, "someone", "Hello there");
  {
    DbGuard g(db);
    db_exec(g.conn(), "UPDATE stats_total SET minutes=1500, upload_bytes=2048 WHERE id=1");
    db_exec(g.conn(), "INSERT OR IGNORE INTO stats_total (id, since) VALUES (1, 1741111509)");
    db_exec(g.conn(), "UPDATE stats_total SET minutes=1500, upload_bytes=2048 WHERE id=1");
  }

  struct Case {
    const char* code;
    std::string shown;
  };
  const Case cases[] = {
      {"MAILW", "2"},                  // all mail to the caller
      {"MAILU", "1"},
      {"MAILW:0", "5"},                // all mail
      {"MAILW:5", "1"},                // unread mail of user 5
      {"MAILW:+2", "1"},
      {"MAILW:+", "0"},                // counts for user 0
      {"MAILW:abc", "0"},
      {"TMSG", "1"},
      {"TMSGS:anything", "1"},
      {"TUSER", "1"},
      {"NUMUSERS", "1"},
      {"STATS.FTODAY", "1"},
      {"AUTOMSG", "Hello there"},
      {"TMINUTES", "1500"},
      {"TMINUTES:V", "1 day 1 hour"},
      {"tminutes:v", "1 day 1 hour"},
      {"TMINUTES:X", "1500"},          // any other argument: the plain statistic
      {"STATS.TTODAY:V", "0 minutes"},
      {"STATS.ULB", "2K"},
      {"STATS.SINCE", "04 Mar 2025"},
      {"UPTIME:V", "0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.code), c.shown) << c.code;

  // A screen shows the same values, read for it in one job before it is
  // drawn; a code the text has twice is read once and shown twice.
  std::string text = "@MAILW:0@ ";
  std::string expected = "5 ";
  for (const auto& c : cases) {
    text += "@" + std::string(c.code) + "@|";
    expected += c.shown + "|";
  }
  rig.run(display_screen_text(*caller, text, std::nullopt, false, ScreenTrust::Sysop));
  EXPECT_NE(rig.seen().find(expected), std::string::npos) << rig.seen();

}

// A database code whose value cannot be read shows empty at its width
// (never a made-up 0 or "ON", and the columns stay), and the log names the
// code, its argument and the user and says why.
TEST_F(AtCodes, ValueThatCannotBeReadIsLoggedAndShownEmpty) {
  testing::LogCapture log;
  size_t from = 0;  // the log lines of the case at hand start here
  auto warned = [&](const std::string& what) {
    const auto lines = log.lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("WARN") != std::string::npos && lines[i].find(what) != std::string::npos)
        return true;
    return false;
  };

  // No database at all: every code that reads one fails alone.
  db = Db();
  for (const char* code : {"TMSG", "TFILES", "TUSER", "NUMUSERS", "MAILW", "MAILW:0", "MAILW:5",
                           "MAILU", "STATS.FTODAY", "TCALLS", "STATS.ULB", "STATS.SINCE",
                           "TMINUTES:V", "PAGER", "ALERTS", "SPLITP", "AUTOMSG"}) {
    EXPECT_EQ(show(code), "") << code;
    EXPECT_TRUE(warned("@-code " + std::string(code) + " for user 2 not read: the database is not open"))
        << code;
  }

  // A table that cannot be read fails its own codes only, on a screen too,
  // where the codes are read in one job before it is drawn.
  open_db();
  mail_to(2, false);
  testing::raw_exec(dir / "kestrove.db", "DROP TABLE files");
  from = log.lines().size();
  rig.run(display_screen_text(*caller, "[@TFILES@|@TFILE-R6@|@MAILW@|@TFILES:x@]", std::nullopt,
                              false, ScreenTrust::Sysop));
  EXPECT_NE(rig.seen().find("[|      |1|]"), std::string::npos) << rig.seen();
  EXPECT_TRUE(warned("@-code TFILES for user 2 not read: "));
  EXPECT_TRUE(warned("@-code TFILE for user 2 not read: "));
  EXPECT_TRUE(warned("@-code TFILES:X for user 2 not read: "));  // arguments in upper case
  EXPECT_TRUE(warned("no such table: files"));
  EXPECT_FALSE(warned("@-code MAILW"));
}

TEST_F(AtCodes, MessageCodes) {
  FixedZone zone("UTC0");
  rig.time.clock().set_unix(1'741'111'509);
  Msg m;
  m.from_name = "Alice";
  m.from_net = "3:633/280";
  m.to_name = "All";
  m.subject = "Re: hi";
  m.date = 1'741'111'509 - 90;
  m.tz = 600;
  m.num = 42;
  m.msgid = "3:633/280 1234abcd";
  m.private_ = true;
  caller->message = m;
  struct Case {
    const char* code;
    std::string shown;
  };
  const Case cases[] = {
      {"MSG_FROM", "Alice (3:633/280)"}, {"MSG_TO", "All"},
      {"MSG_SUBJ", "Re: hi"},            {"SMB_SUBJECT", "Re: hi"},
      {"MSG_DATE", "Wed Mar 05 2025 04:03:39"},
      {"MSG_TIMEZONE", "UTC+1000"},      {"MSG_AGE", "2 minutes ago"},
      {"MSG_NUM", "42"},                 {"MSG_ID", "3:633/280 1234abcd"},
      {"MSG_ATTR", "Private"},           {"MSG_GRP", "Local"},
      {"MSG_AREA_DESC", "General Chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.code), c.shown) << c.code;
}

TEST_F(AtCodes, IncludeCodesFindScreensInsideTheFolders) {
  auto put = [&](const std::string& rel) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << rel;
  };
  put("screens/menu/news.asc");
  put("screens/main.msg");
  put("screens/menu/main.ans");
  put("screens/art/piece.ans");
  put("screens/art/near.dat");
  put("text/plain.txt");
  put("kestrove.toml");
  put("data/kestrove.db.txt");
  const std::optional<fs::path> art = dir / "screens" / "art";
  auto include = [&](std::string_view code, const std::optional<fs::path>& folder = std::nullopt) {
    auto a = classify_at_code(*caller, code, code.size() + 2, folder);
    if (!a || a->kind != AtCodeAction::Include) return std::string("<nothing>");
    return a->path.lexically_relative(dir).string();
  };
  EXPECT_EQ(include("INCLUDE:%zmenu/news.asc"), "screens/menu/news.asc");
  EXPECT_EQ(include("TYPE:\\\\menu/news.asc.msg"), "screens/menu/news.asc");
  EXPECT_EQ(include("MENU:main"), "screens/menu/main.ans");
  EXPECT_EQ(include("menu:news"), "screens/menu/news.asc");
  EXPECT_EQ(include("INCLUDE:main"), "screens/main.msg");
  EXPECT_EQ(include("INCLUDE:plain"), "text/plain.txt");
  EXPECT_EQ(include("INCLUDE:near.dat", art), "screens/art/near.dat");  // beside the screen shown
  EXPECT_EQ(include("INCLUDE:NEAR.DAT", art), "screens/art/near.dat");
  EXPECT_EQ(include("INCLUDE:near.dat"), "<nothing>");
  // Nothing outside the screen, theme and text folders is ever included.
  EXPECT_EQ(include("INCLUDE:../../kestrove.toml", art), "<nothing>");
  EXPECT_EQ(include("INCLUDE:..\\..\\kestrove.toml", art), "<nothing>");
  EXPECT_EQ(include("INCLUDE:/etc/passwd", art), "<nothing>");
  EXPECT_EQ(include("TYPE:../../data/kestrove.db.txt", art), "<nothing>");
  EXPECT_EQ(include("INCLUDE:menu/../../kestrove.toml", art), "<nothing>");
}

TEST(DateTexts, FormattersUnderAFixedZone) {
  FakeTime time;
  FixedZone zone("AWST-8");
  time.clock().set_unix(1'000'000);

  EXPECT_EQ(format_datetime_long(0, 60), "Thu Jan 01 1970 01:00:00");
  EXPECT_EQ(format_datetime_long(0, 1440), "Thu Jan 01 1970 00:00:00");  // a whole day: ignored
  EXPECT_EQ(format_datetime_long(0, -60), "Wed Dec 31 1969 23:00:00");
  EXPECT_EQ(format_datetime_long(1'741'111'509, 0), "Tue Mar 04 2025 18:05:09");
  EXPECT_EQ(format_datetime_long(951'782'400, 0), "Tue Feb 29 2000 00:00:00");
  EXPECT_EQ(format_datetime_long(INT64_MAX, 0), "");
  EXPECT_EQ(format_datetime_long(INT64_MIN, 0), "");

  struct Ago {
    int64_t age;
    const char* text;
  };
  const Ago ages[] = {
      {29, "0 minutes ago"},        {30, "1 minute ago"},         {90, "2 minutes ago"},
      {3599, "60 minutes ago"},     {3600, "1.0 hours ago"},      {84600, "23.5 hours ago"},
      {86400, "1.0 days ago"},      {61 * 86400, "2 months ago"}, {-500, "0 minutes ago"},
  };
  for (auto [age, text] : ages) EXPECT_EQ(format_time_ago(1'000'000 - age), text) << age;
  EXPECT_EQ(format_time_ago(INT64_MIN), "3558399705577 months ago");

  EXPECT_EQ(format_utc_offset(0), "UTC");
  EXPECT_EQ(format_utc_offset(-60), "UTC-0100");
  EXPECT_EQ(format_utc_offset(765), "UTC+1245");
  EXPECT_EQ(format_utc_offset(-330), "UTC-0530");

  EXPECT_EQ(format_hours_minutes(60), "01:00");
  EXPECT_EQ(format_hours_minutes(5), "00:05");
  EXPECT_EQ(format_hours_minutes(6000), "100:00");

  const std::pair<int64_t, const char*> words[] = {
      {1440, "1 day"},         {2880, "2 days"},   {0, "0 minutes"}, {121, "2 hours 1 minute"},
      {1500, "1 day 1 hour"},  {61, "1 hour 1 minute"}, {2, "2 minutes"}, {1, "1 minute"},
      {2881, "2 days 1 minute"},
  };
  for (auto [m, text] : words) EXPECT_EQ(format_minutes_words(m), text) << m;

  // The local zone's offset when no name is set; the name when it is.
  Config c;
  EXPECT_EQ(timezone_label(c), "+08:00");
  {
    FixedZone india("IST-5:30");
    EXPECT_EQ(timezone_label(c), "+05:30");
    EXPECT_EQ(format_local_time(0, "%d/%m/%y %H:%M"), "01/01/70 05:30");
  }
  c.main.bbs.timezone_name = "Perth";
  EXPECT_EQ(timezone_label(c), "Perth");
  EXPECT_EQ(format_local_time(1'741'111'509, "%d/%m/%y %H:%M:%S"), "05/03/25 02:05:09");
}

}  // namespace
}  // namespace kestrove
