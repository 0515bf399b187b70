// Bulletins (listing order, the seen stamps, the logon pass and the menu),
// the gazette and the local time texts they share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "builtins/builtins.hpp"
#include "builtins/gazette.hpp"
#include "base/charset.hpp"
#include "tests/support/builtins_support.hpp"
#include "term/display.hpp"
#include "db/callers.hpp"
#include "db/readptrs.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace fs = std::filesystem;

namespace {

// Sets the access and the modification time alike, to the nanosecond. ASSERT_EQ leaves just this
// helper, so after a failure the calling test is marked as failed but runs on.
void set_mtime(const fs::path& p, int64_t secs, long nanos) {
  timespec ts[2] = {{time_t(secs), nanos}, {time_t(secs), nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Works on the path text alone, so it also serves for files that don't exist, such as the
// missing.asc of the menu test, and doesn't follow links.
std::vector<std::string> names_below(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).generic_string());
  return out;
}

}  // namespace

// ---- Names, numbers and stamps ---------------------------------------------------

TEST(Bulletins, FileNameNumbers) {
  // The cases fit one rule: from the stem's first digit on there must be nothing but digits, and
  // they must fit in 32 bits; otherwise the number is 1. So bulletin2b and bull3tin5 count as 1,
  // and so does 4294967296, one more than the largest value. A written 0 stays 0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"bulletin12.ans", 12}, {"bulletin.ans", 1}, {"bulletin0.msg", 0},      {"bulletin2b.ans", 1},
      {"news7.txt", 7},       {"b1.2.ans", 1},     {"bull3tin5.ans", 1},      {"bulletin4294967295.ans", 4294967295u},
      {"bulletin4294967296.ans", 1},
  };
  for (const auto& [name, n] : cases) EXPECT_EQ(file_name_number(name), n) << name;
  // The item keeps the letter case of the file name, so names that differ in case have separate
  // seen rows.
  EXPECT_EQ(bulletin_seen_item("BULLETIN1.ANS"), "bulletin:BULLETIN1.ANS");
}

// A stamp counts steps of 100 nanoseconds since the start of 1601, which lies 11644473600 seconds
// before the Unix epoch: (seconds + 11644473600) * 10000000 + nanoseconds / 100. For 1 second and
// 12399 nanoseconds that adds 10000000 + 123 to the epoch's value.
TEST(Bulletins, StampsAreWindowsFileTimesOfTheModificationTime) {
  EXPECT_EQ(bulletin_stamp_for(0, 0), "SystemTime { intervals: 116444736000000000 }");
  // Hundreds of nanoseconds count; the rest is dropped.
  EXPECT_EQ(bulletin_stamp_for(1, 12399), "SystemTime { intervals: 116444736010000123 }");
  EXPECT_EQ(bulletin_stamp_for(-11644473600, 0), "SystemTime { intervals: 0 }");
  // So many seconds times ten million would overflow 64 bits; the result stops at the largest
  // signed value instead of wrapping round.
  EXPECT_EQ(bulletin_stamp_for(INT64_MAX / 1000, 0), "SystemTime { intervals: 9223372036854775807 }");

  BuiltinRig rig;
  const fs::path f = rig.write("screens/bulletin1.ans", "news");
  set_mtime(f, 1772841600, 123456789);
  EXPECT_EQ(bulletin_stamp(f), bulletin_stamp_for(1772841600, 123456789));
  // Written out as well, so that the text in the database is pinned and not merely the agreement
  // of the two functions: 123456789 nanoseconds give the last seven digits, 1234567.
  EXPECT_EQ(bulletin_stamp(f), "SystemTime { intervals: 134173152001234567 }");
  // A file that isn't there gives an empty stamp and no error.
  EXPECT_EQ(bulletin_stamp(rig.dir / "screens/missing.ans"), "");
}

TEST(Bulletins, ListingOrderAndTheScreensFolderHidingTheTextOne) {
  BuiltinRig rig;
  // The last three are not bulletins: one has the wrong extension, and the others don't have the
  // right kind of name either. BULLETIN3.ASC shows that the letter case doesn't matter for being
  // listed.
  for (const char* n : {"bulletin10.ans", "bulletin2.ans", "bulletin.ans", "bulletin1.msg", "BULLETIN3.ASC",
                        "bulletin1.rip", "bulletins.txt", "news1.ans"})
    rig.write(std::string("screens/") + n, "x");
  rig.write("text/bulletin1.msg", "hidden by the screens folder");
  rig.write("text/Bulletin1.MSG", "another name: listed");
  fs::create_directories(rig.dir / "text/bulletin9.ans");  // a folder
  fs::create_symlink(rig.dir / "screens/bulletin2.ans", rig.dir / "text/bulletin4.ans");  // links are no bulletins
  fs::create_symlink(rig.dir / "screens", rig.dir / "text/bulletin5.ans");
  // Sorted by number first, so 10 comes after 3, then by the bytes of the name. Three files count
  // as 1: "B" sorts before "b", and "." before "1". The folder a file lies in plays no part in the
  // order.
  EXPECT_EQ(names_below(list_bulletin_files(*rig.config), rig.dir),
            (std::vector<std::string>{"text/Bulletin1.MSG", "screens/bulletin.ans", "screens/bulletin1.msg",
                                      "screens/bulletin2.ans", "screens/BULLETIN3.ASC", "screens/bulletin10.ans"}));
}

// ---- The logon pass --------------------------------------------------------------

TEST(Bulletins, EachVersionIsShownOnceAtLogon) {
  // One key for each of the two pauses.
  BuiltinRig rig({" ", " "});
  const fs::path one = rig.write("screens/bulletin1.asc", "First news @BBS@\r\n");
  const fs::path two = rig.write("text/bulletin2.asc", "Second news\r\n");
  // Fixed times make the stamps predictable. The second file's 500 nanoseconds are 5 steps, the
  // final 5 of the stamp written out below.
  set_mtime(one, 1700000000, 0);
  set_mtime(two, 1700000100, 500);
  rig.run(show_bulletins(*rig.s, true));
  std::string seen = rig.seen();
  EXPECT_LT(seen.find("First news"), seen.find("Second news"));
  EXPECT_EQ(count_of(seen, "[Hit a key]"), 2u);
  EXPECT_EQ(get_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin1.asc"), bulletin_stamp(one));
  EXPECT_EQ(get_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin2.asc"),
            "SystemTime { intervals: 133444737000000005 }");

  // Seen both: nothing at the next logon.
  BuiltinRig again;
  // A later call by the same user: database, user and settings come from the first rig, so the
  // same files and seen rows are consulted. This rig has no keys, as no pause is expected.
  again.s->db = rig.s->db;
  again.s->user = rig.s->user;
  again.s->settings = rig.s->settings;
  again.run(show_bulletins(*again.s, true));
  EXPECT_EQ(again.raw(), "");

  // The sysop writes the second one again: it alone comes back.
  set_mtime(two, 1700000200, 0);
  // The file's text is unchanged, so the new modification time alone makes it a new version. One
  // key is enough for the one bulletin that is shown.
  BuiltinRig third({" "});
  third.s->db = rig.s->db;
  third.s->user = rig.s->user;
  third.s->settings = rig.s->settings;
  third.run(show_bulletins(*third.s, true));
  EXPECT_EQ(third.seen().find("First news"), std::string::npos);
  EXPECT_NE(third.seen().find("Second news"), std::string::npos);
}

// The seen row is written after the pause has been answered, not when the text is sent. The rig
// has no keys, so the call ends at the pause, and the caller, who may not have read the bulletin,
// has no row yet.
TEST(Bulletins, AHangUpBeforeThePauseIsAnsweredShowsItAgainNextTime) {
  BuiltinRig rig;
  rig.write("screens/bulletin1.asc", "News\r\n");
  EXPECT_TRUE(rig.run_to_hangup(show_bulletins(*rig.s, true)));
  EXPECT_FALSE(get_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin1.asc"));
}

TEST(Bulletins, OnRequestWithoutAMenuTheLogonBulletinsAreReadAgain) {
  // Both seen already: asked for, they are listed all the same, and reading
  // one again leaves its seen row as it was.
  BuiltinRig rig({"2", " ", "q"});
  const fs::path one = rig.write("screens/bulletin1.asc", "First news\r\n");
  rig.write("text/bulletin2.asc", "Second news\r\n");
  rig.write("screens/bullseye.ans", "the bulletin menu's own screen");
  // One row matches its file and the other doesn't; for a list asked for by the caller that makes
  // no difference.
  set_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin1.asc", bulletin_stamp(one));
  set_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin2.asc", "an older stamp");
  rig.run(show_bulletins(*rig.s, false));
  const std::string seen = rig.seen();
  // The menu shows the names without their extensions, numbered by position.
  EXPECT_NE(seen.find("Bulletins\n\n 1 bulletin1\n 2 bulletin2\n"), std::string::npos) << seen;
  // With no menu configured, the list is made from the logon bulletins, and bullseye.ans is not
  // drawn for it.
  EXPECT_EQ(seen.find("the bulletin menu's own screen"), std::string::npos);
  EXPECT_NE(seen.find("Second news"), std::string::npos);
  EXPECT_EQ(seen.find("First news"), std::string::npos);
  // Once before the "2" and once more before the "q": reading a bulletin leads back to the menu.
  EXPECT_EQ(count_of(seen, "Enter number of bulletin or [Quit]: "), 2u);
  // Had this reading been recorded, the row would now hold the file's current stamp.
  EXPECT_EQ(get_seen(rig.s->db, rig.s->user.id, "bulletin:bulletin2.asc"), "an older stamp");
}

TEST(Bulletins, NoBulletinsAtAll) {
  // Asked for, the caller is told; the logon step stays silent.
  struct Case {
    bool logon;
    const char* seen;  // empty: nothing sent
  };
  const Case cases[] = {{false, "There are no bulletins.\n[Hit a key]"}, {true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logon);
    BuiltinRig rig({" "});
    // A title without entries makes no menu, so the request falls through to the logon bulletins,
    // of which there are none either.
    rig.write("screens/bullseye.cfg", "Title only\n");
    rig.run(show_bulletins(*rig.s, c.logon));
    // An empty text is found in every string, so the silent case is checked as no output at all.
    if (*c.seen == '\0') {
      EXPECT_EQ(rig.raw(), "");
    } else {
      EXPECT_NE(rig.seen().find(c.seen), std::string::npos) << rig.seen();
    }
  }
}

// ---- The bulletin menu -----------------------------------------------------------

TEST(Bulletins, MenuFromBullseyeCfg) {
  BuiltinRig rig({"2", " ", "q"});
  // The first line is a title and no entry. The others are trimmed, blank ones are skipped, and
  // just the last part of each path counts, after either kind of slash: C:\BBS\TEXT\BULL1.ANS is
  // looked up as BULL1.ANS.
  rig.write("text/bullseye.cfg",
            "Our bulletins\r\n  C:\\BBS\\TEXT\\BULL1.ANS  \r\n\r\nnews/rules.asc\r\nmissing.asc\r\n");
  rig.write("screens/BULL1.ANS", "one");
  rig.write("text/rules.asc", "The rules of the house\r\n");
  rig.write("screens/bulletins/ignored.asc", "not consulted");
  const auto list = bullseye_list(*rig.config);
  // Each name is looked for in both folders. One that is in neither keeps its place in the list,
  // with a path in the text folder, so the numbers follow the lines of the file.
  EXPECT_EQ(names_below(list, rig.dir), (std::vector<std::string>{"screens/BULL1.ANS", "text/rules.asc", "text/missing.asc"}));
  rig.run(show_bulletins(*rig.s, false));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Bulletins\n\n 1 BULL1\n 2 rules\n 3 missing\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Enter number of bulletin or [Quit]: "), std::string::npos);
  EXPECT_NE(seen.find("The rules of the house"), std::string::npos);
  // The heading is drawn again after the bulletin has been read.
  EXPECT_EQ(count_of(seen, "Bulletins\n"), 2u);
}

TEST(Bulletins, ABullseyeCfgWithOnlyItsTitleGivesNoMenu) {
  BuiltinRig rig({" "});
  rig.write("screens/bullseye.cfg", "Title only\n");
  // The folder has a file that could be listed, but a readable bullseye.cfg takes precedence even
  // when it has no entries.
  rig.write("screens/bulletins/b.asc", "b");
  EXPECT_TRUE(bullseye_list(*rig.config).empty());
  rig.run(show_bulletins(*rig.s, false));
  EXPECT_EQ(rig.seen().find("Enter number of bulletin"), std::string::npos) << rig.seen();
}

// Unlike the logon bulletins, these are sorted by name alone: "." comes before "b", and bulletin10
// before bulletin2 because "1" sorts before "2". Hidden files are listed, folders are not.
TEST(Bulletins, MenuFromABulletinsFolderInByteOrder) {
  BuiltinRig rig;
  rig.write("text/bulletins/bulletin2.ans", "2");
  rig.write("text/bulletins/bulletin10.ans", "10");
  rig.write("text/bulletins/.news", "n");
  fs::create_directories(rig.dir / "text/bulletins/sub");
  rig.write("text/bullseye.cfg", "\xff\xfe not utf-8");  // counts as absent
  EXPECT_EQ(names_below(bullseye_list(*rig.config), rig.dir),
            (std::vector<std::string>{"text/bulletins/.news", "text/bulletins/bulletin10.ans",
                                      "text/bulletins/bulletin2.ans"}));
}

// ---- Local time texts ------------------------------------------------------------

TEST(LocalTime, PatternsAndRange) {
  FixedZone utc("UTC");
  EXPECT_EQ(format_local_time(0, "%a %-d %b %H:%M"), "Thu 1 Jan 00:00");
  EXPECT_EQ(format_local_time(0, "%d %b %Y"), "01 Jan 1970");
  EXPECT_EQ(format_local_time(50400, "%-I%P"), "2pm");
  EXPECT_EQ(format_local_time(-1, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  // The last second that can be shown; one second more, or a time too far back, gives an empty
  // text and no error.
  EXPECT_EQ(format_local_time(8210298412799, "%Y"), "262143");
  EXPECT_EQ(format_local_time(8210298412800, "%Y"), "");
  EXPECT_EQ(format_local_time(-8334632937601, "%Y"), "");
  // In zone names of this form the sign counts westwards, so UTC-10 is ten hours ahead of UTC.
  // 50400 is 14:00 UTC and therefore midnight of the next day there.
  FixedZone east("UTC-10");
  EXPECT_EQ(format_local_time(50400, "%a %-d %b %H:%M"), "Fri 2 Jan 00:00");
}

// ---- Gazette ---------------------------------------------------------------------

TEST(Gazette, SectionRules) {
  const std::string rule = "\u2500";
  // The rule character takes three bytes in UTF-8, so it is repeated as a string and not as a
  // char.
  auto times = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += rule;
    return s;
  };
  // A heading fills 79 columns, the two-byte colour codes not counted: 2 + 14 for "[ DOOR GAMES ]"
  // + 63.
  EXPECT_EQ(gazette_heading("DOOR GAMES", ""),
            "\001n\001r" + times(2) + "\001h[ \001yDOOR GAMES\001r ]\001n\001r" + times(63) + "\001n");
  // With a name at the right the fill shrinks to match: 2 + 20 + 49, then 6 for the name with its
  // blanks, then 2, again 79.
  EXPECT_EQ(gazette_heading("DAILY HAPPENINGS", "LORD"), "\001n\001r" + times(2) +
                                                             "\001h[ \001yDAILY HAPPENINGS\001r ]\001n\001r" +
                                                             times(49) + " \001h\001yLORD\001n\001r " + times(2) +
                                                             "\001n");
  // A title too long for any fill.
  EXPECT_EQ(gazette_heading(std::string(80, 'X'), ""),
            "\001n\001r" + times(2) + "\001h[ \001y" + std::string(80, 'X') + "\001r ]\001n\001r\001n");
}

TEST(Gazette, SwitchedOffSendsNothing) {
  BuiltinRig rig;
  rig.settings().main.gazette.enabled = false;
  rig.run(show_gazette(*rig.s));
  EXPECT_EQ(rig.raw(), "");
}

TEST(Gazette, ThePage) {
  FixedZone utc("UTC");
  BuiltinRig rig({" "});
  rig.time.clock().set_unix(1772841600 + 18 * 3600 + 40 * 60);  // Sat 7 Mar 2026 18:40 UTC
  auto& c = rig.settings();
  c.main.bbs.name = "Harbour";
  // The placeholder is replaced at each place where it stands in capitals; the one in small
  // letters is left as text.
  c.main.gazette.subtitle = "News of @BBS@ and @BBS@, not @bbs@";
  // The file is written below as LOGNOW.TXT, so this also checks that the name is found whatever
  // its letter case.
  c.main.gazette.lord_news = "xtrn/lord4/lognow.txt";
  c.main.gazette.lord_news_lines = 2;
  // An octal escape ends after three digits. Written as \x01c, the "c" would be taken as part of
  // the number.
  c.main.gazette.notes = {"\001cSee you at the tables"};
  rig.write("xtrn/lord4/LOGNOW.TXT", "`2The dragon `0was slain\r\n\r\nold line\nBarak `4sings\r\nLast one`\r\n\n");
  rig.take_node("Bob Of The Very Long Name", "A Location Longer Than Twenty-Four", 8);
  rig.take_node("", "", 0);                 // logging on
  rig.take_node("Carol", "Dock", 9, true);  // quiet
  User u = user_default();
  u.alias = "Dave";
  u.location = "Quay";
  record_call(rig.s->db, u, 3, "RLogin", "10.0.0.2");
  rig.run(show_gazette(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("T H E   B B S   G A Z E T T E   Sat 7 Mar, 18:40 "), std::string::npos) << seen;
  EXPECT_NE(seen.find("News of Harbour and Harbour, not @bbs@\n"), std::string::npos);
  EXPECT_NE(seen.find("[ ON THE BOARD RIGHT NOW ]"), std::string::npos);
  // The location is cut after 24 characters, while the 25 characters of the name are all shown.
  EXPECT_NE(seen.find("  Bob Of The Very Long Name A Location Longer Than T at the main menu\n"), std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("Carol"), std::string::npos);
  EXPECT_EQ(seen.find("Alice"), std::string::npos);
  EXPECT_NE(seen.find("  Dave                 Quay                     RLogin   Sat 7 Mar 18:40\n"), std::string::npos);
  EXPECT_NE(seen.find("[ DAILY HAPPENINGS ]"), std::string::npos);
  // The last two lines that are not empty, the game's codes taken out; a
  // back-quote at the very end stays.
  EXPECT_NE(seen.find("Barak sings\nLast one`\n"), std::string::npos);
  EXPECT_EQ(seen.find("slain"), std::string::npos);
  // A note is enough to bring up this section, even without a next-turn line.
  EXPECT_NE(seen.find("[ DOOR GAMES ]"), std::string::npos);
  EXPECT_EQ(seen.find("next turn"), std::string::npos);
  EXPECT_NE(seen.find("  See you at the tables\n"), std::string::npos);
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
}

TEST(Gazette, NobodyElseOnlineAndColourCodesOfTheNews) {
  BuiltinRig rig({" "});
  auto& c = rig.settings();
  c.main.gazette.lord_news = "news.txt";
  // A count of 0 still shows one line, the last one.
  c.main.gazette.lord_news_lines = 0;
  rig.write("news.txt", "`2The dragon `0was slain\n`1Only this\n");
  rig.run(show_gazette(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("  Nobody else is online right now.\n"), std::string::npos);
  EXPECT_NE(seen.find("\nOnly this\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("dragon"), std::string::npos);
  EXPECT_EQ(seen.find("DOOR GAMES"), std::string::npos);
}

namespace {

// A page line as the caller reads it: no Ctrl-A codes.
std::string without_codes(std::string_view text) {
  // A Ctrl-A and the character after it are dropped together. One at the very end of the text has
  // no partner, and the loop simply ends.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\001') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The screen rows a page takes on a screen `cols` wide.
size_t rows_taken(const std::vector<GazetteLine>& page, size_t cols) {
  size_t rows = 0;
  for (const GazetteLine& l : page) {
    const size_t width = utf8_length(without_codes(l.text));
    // Rounds up to whole rows: a line of 79 characters takes 2 rows on 40 columns. An empty line
    // still takes one, and a line exactly as wide as the screen isn't counted as wrapping.
    rows += width <= cols ? 1 : (width + cols - 1) / cols;
  }
  return rows;
}

}  // namespace

TEST(Gazette, MoreCallersThanFitAreCountedOnOneLine) {
  FixedZone utc("UTC");
  // A busy board: 1,000 others on (and one still logging on). The page
  // fills the screen but for the pause's row and counts the rest; when all
  // fit they are all listed and no count is shown.
  std::vector<NodeSlot> slots;
  for (uint16_t n = 1; n <= 1001; ++n) {
    NodeSlot slot;
    slot.node = n;
    // User 0 stands for a node where someone is still logging on.
    slot.user = n == 7 ? 0 : n;
    slot.alias = fmt::format("Caller{:04}", n);
    slot.location = "Quay";
    slot.doing = "at the main menu";
    slots.push_back(slot);
  }
  // Builds a node list from the first `count` slots, with a copy of each, so that the lists of
  // different cases share nothing.
  auto on = [&](size_t count) {
    NodeList::Slots list;
    for (size_t i = 0; i < count; ++i) list.push_back(std::make_shared<NodeSlot>(slots[i]));
    return NodeList(std::make_shared<const NodeList::Slots>(std::move(list)));
  };
  struct Case {
    std::string name;
    size_t nodes;       // nodes 1 to this taken; node 1 is the reader's
    uint16_t cols, rows;
    bool notes;         // two notes under DOOR GAMES
    size_t listed;      // callers listed by name
  };
  // The fixed rows: title 2, the callers' rule, LAST FEW CALLERS with 4
  // calls 5, the closing rule 1: 9 (12 with DOOR GAMES).
  const Case cases[] = {
      {"1,000 others on 80 x 24", 1001, 80, 24, false, 13},
      {"and with door game notes", 1001, 80, 24, true, 10},
      {"a tall screen", 1001, 132, 60, false, 49},
      // The rules, the title, each call and each caller take two rows.
      {"a narrow screen wraps its lines", 1001, 40, 24, false, 2},
      {"all fit", 15, 80, 24, false, 13},
      {"they fill the page", 16, 80, 24, false, 14},
      {"one too many", 17, 80, 24, false, 13},
  };
  BuiltinRig rig;
  Config& c = rig.settings();
  c.main.bbs.name = "Harbour";
  GazetteFacts facts;
  facts.own_node = 1;
  facts.now = 1772841600;
  for (int i = 0; i < 4; ++i) facts.calls.push_back(RecentCall{"Dave", "Quay", 3, "Telnet", facts.now - i});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.main.gazette.notes = k.notes ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{};
    // Without a next-turn setting, the notes alone decide whether DOOR GAMES is on the page, which
    // the row counts above rely on.
    c.main.gazette.ec_maint_utc = "";
    facts.on = on(k.nodes);
    const std::vector<GazetteLine> page = gazette_page(c, facts, k.cols, k.rows);
    std::string text;
    for (const GazetteLine& l : page) text += without_codes(l.text) + "\n";
    // One row is kept for the pause. On 80 x 24 that leaves 24 - 1 - 9 = 14 rows for callers.
    // Fourteen others just fit; with more, one row goes to the count line, and 13 are listed by
    // name.
    EXPECT_LE(rows_taken(page, k.cols), size_t(k.rows) - 1) << text;
    const size_t others = k.nodes - 2;  // less the reader and the one logging on
    EXPECT_EQ(count_of(text, "  Caller"), k.listed) << text;
    if (k.listed == others) {
      EXPECT_EQ(text.find("more online now"), std::string::npos) << text;
    } else {
      // Those listed and those counted must add up to all the others: with 17 nodes there are 15
      // others, 13 by name and 2 in the count. The fill check after this allows one unused row,
      // since a caller whose line wraps may not fit in a single one.
      EXPECT_NE(text.find(without_codes(gazette_more_line(others - k.listed)) + "\n"), std::string::npos) << text;
      // A page that is full to its last row.
      EXPECT_GE(rows_taken(page, k.cols) + 2, size_t(k.rows)) << text;
    }
    // Node 1 is the reader's own and node 7 is still logging on; neither is listed.
    EXPECT_EQ(text.find("Caller0001"), std::string::npos);
    EXPECT_EQ(text.find("Caller0007"), std::string::npos);
    EXPECT_NE(text.find("LAST FEW CALLERS"), std::string::npos);
    EXPECT_EQ(count_of(text, "  Dave "), 4u);
    // Comparing the two truth values checks both ways: the second note is there when notes are set
    // and gone when they aren't.
    EXPECT_EQ(k.notes, text.find("  two\n") != std::string::npos);
  }
  // A screen too small for even the other sections: nobody else on is
  // still said so, not counted as one more.
  facts.on = on(1);
  // Only the reader's node is taken here, and five rows are fewer than the fixed sections need.
  std::string text;
  for (const GazetteLine& l : gazette_page(c, facts, 80, 5)) text += without_codes(l.text) + "\n";
  EXPECT_NE(text.find("  Nobody else is online right now.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("more online now"), std::string::npos) << text;
}

TEST(Gazette, ABusyBoardIsOnePageAndOnePauseWhileWhosOnlineListsEveryone) {
  BuiltinRig rig({" "}, 200);
  for (int i = 0; i < 150; ++i) rig.take_node(fmt::format("Member{:03}", i), "Quay", 10 + i);
  rig.s->term.rows = 24;
  rig.s->term.cols = 80;
  rig.run(show_gazette(*rig.s));
  const std::string page = rig.seen();
  EXPECT_EQ(count_of(page, "[Hit a key]"), 1u) << page;
  // How many names fit is left open here; what counts is that they and the number in the last line
  // make 150.
  const size_t listed = count_of(page, "  Member");
  EXPECT_GT(listed, 0u);
  EXPECT_NE(page.find(fmt::format("  ...and {} more online now (who's online lists everyone)\n", 150 - listed)),
            std::string::npos)
      << page;

  BuiltinRig who({}, 200);
  for (int i = 0; i < 150; ++i) who.take_node(fmt::format("Member{:03}", i), "Quay", 10 + i);
  // With paging off, the whole list runs through without a prompt, so this rig needs no keys.
  who.s->term.paging = false;
  who.run(show_whos_online(*who.s));
  EXPECT_EQ(count_of(who.seen(), "  Member"), 150u);
  EXPECT_NE(who.seen().find("Member149"), std::string::npos);
}

TEST(Gazette, NextTurnCountdownAtTheDaysEdge) {
  FixedZone utc("UTC");
  const int64_t day = 1772841600;  // a midnight UTC
  struct Case {
    std::string setting;
    int64_t now;
    std::string line;  // empty: no next-turn line
  };
  // The hours are taken modulo a day, so -30:00 means 18:00. Seconds are dropped: one second after
  // 14:00 there are 23h 59m 59s left, shown as 23h 59m. At 14:00 sharp the next turn is a full day
  // away, not zero. A setting without a colon, with a blank in it or too large to hold gives no
  // line.
  const Case cases[] = {
      {"14:00", day + 13 * 3600 + 30 * 60, "next turn in 0h 30m (2pm "},
      {"14:00", day + 14 * 3600, "next turn in 24h 0m (2pm "},
      {"14:00", day + 14 * 3600 + 1, "next turn in 23h 59m (2pm "},
      {"00:00", day + 86399, "next turn in 0h 0m (12am "},
      {"0:30", day - 1, "next turn in 0h 30m (12am "},
      {"-30:00", day + 3600, "next turn in 17h 0m (6pm "},
      {"2pm", day, ""},
      {"14", day, ""},
      {"14: 00", day, ""},
      {"99999999999999999:00", day, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " at " + std::to_string(c.now - day));
    BuiltinRig rig({" "});
    rig.time.clock().set_unix(c.now);
    rig.settings().main.gazette.ec_maint_utc = c.setting;
    rig.run(show_gazette(*rig.s));
    const std::string seen = rig.seen();
    // The heading appears for the faulty settings too: a setting that isn't empty brings up the
    // section, and just the line is left out.
    EXPECT_NE(seen.find("[ DOOR GAMES ]"), std::string::npos);
    if (c.line.empty()) {
      EXPECT_EQ(seen.find("next turn"), std::string::npos) << seen;
    } else {
      EXPECT_NE(seen.find("  Esterian Conquest: " + c.line), std::string::npos) << seen;
    }
  }
}

TEST(Bulletins, AnEntryThatCannotBeReadShowsNothingAndTheCallGoesOn) {
  // The list names a folder: reading it fails; the caller gets the pause
  // and the menu again, the process log the reason.
  BuiltinRig rig({"1", " ", "q"});
  // Names are put in the menu without a check that they can be read, so the folder gets a number
  // like a file and the failure comes when it is chosen.
  rig.write("text/bullseye.cfg", "Title\nsub\n");
  fs::create_directories(rig.dir / "text/sub");
  rig.run(show_bulletins(*rig.s, false));
  EXPECT_EQ(count_of(rig.seen(), "Bulletins\n"), 2u);
  EXPECT_NE(rig.seen().find("[Hit a key]"), std::string::npos);
}
