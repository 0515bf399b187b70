// The sysop menu: statistics texts, bulk-mail selection and sending, area
// names, and the menu's node keys over a scripted terminal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/event_requests.hpp"
#include "base/timer.hpp"
#include "server/server.hpp"
#include "server/spy_tap.hpp"
#include "rules/msgs/bulkmail.hpp"
#include "session/registry.hpp"
#include "sysop/sysop.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/width_check.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

namespace kestrove {
namespace {

using testing::BuiltinRig;
using testing::count_of;

// Expected bars are built from U+2588, three bytes of UTF-8 per cell, so the comparisons are byte
// for byte. An `n` of 0 gives the empty string, which is what a bar with nothing to show must be.
std::string bar(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xE2\x96\x88";
  return s;
}

TEST(SysopStats, BarsAndSizes) {
  struct BarCase {
    int64_t count, max;
    size_t width;
    std::string expected;
  };
  // The length is width * count / max, with limits at both ends. 50 of 100 at width 18 gives 9
  // cells; 3 of 4 at width 2 is 1.5 and gives 2. A count above zero gets at least one cell (1 of
  // 100 would be 0.18), a count over the maximum stops at the full width, and a maximum of zero or
  // a negative count draws nothing.
  const std::vector<BarCase> bars = {
      {0, 100, 18, ""},       {5, 0, 18, ""},        {1, 100, 18, bar(1)},  {100, 100, 18, bar(18)},
      {50, 100, 18, bar(9)},  {1, 4, 2, bar(1)},     {3, 4, 2, bar(2)},     {7, 7, 40, bar(40)},
      {200, 100, 20, bar(20)}, {-3, 100, 18, ""},
  };
  for (const auto& c : bars) EXPECT_EQ(stats_bar(c.count, c.max, c.width), c.expected) << c.count << "/" << c.max;

  struct SizeCase {
    int64_t bytes;
    const char* text;
  };
  // Kilobytes are cut to whole numbers, megabytes have one decimal. 1048575 is one byte short of a
  // megabyte, so it must stay "1023K" and not be rounded up to 1024K; 1572864 / 1048576 is 1.5.
  const std::vector<SizeCase> sizes = {{0, "0B"},          {1023, "1023B"},        {1024, "1K"},
                                       {1048575, "1023K"}, {1048576, "1.0M"},      {1572864, "1.5M"}};
  for (const auto& c : sizes) EXPECT_EQ(size_text(c.bytes), c.text);
}

// Takes out each \001 together with the one byte after it, so that columns can be compared as they
// show on screen. A \001 at the very end is dropped too: the index then steps past the end and the
// loop stops.
std::string strip_codes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\001') {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(SysopStats, ScreenLines) {
  std::vector<NodeCalls> nodes;
  // Node n gets n calls today and 10n in total, so a cell that swapped the two figures or took
  // another node's would show. Seven nodes leave the last row of cells only partly filled.
  for (int n = 1; n <= 7; ++n) nodes.push_back({n, n, n * 10});
  EXPECT_EQ(strip_codes(node_calls_cells(nodes)[0]), "Node 1     1 / 10     ");

  std::vector<DailyStats> days;
  for (int i = 0; i < 14; ++i) {
    DailyStats d;
    // The days go in oldest first, 1 to 14 March 2024. Index 4 is therefore Tuesday the 5th, the
    // busiest day with 100 calls, and index 5 is Wednesday the 6th with a single call.
    d.date = std::chrono::year_month_day(std::chrono::year(2024), std::chrono::March, std::chrono::day(1 + i));
    d.counters.calls = i == 4 ? 100 : i == 5 ? 1 : 0;
    // Minutes are shown as hours and minutes: 125 becomes 2:05 and 59 stays below the hour as
    // 0:59.
    d.counters.minutes = i == 4 ? 125 : 59;
    days.push_back(d);
  }
  CallsByTime times;
  // Hours 11 and 23 share a screen row, which puts both bars into one expected line: 8 is the
  // maximum and fills 20 cells, 4 gives 20 * 4 / 8 = 10.
  times.by_hour[11] = 8;
  times.by_hour[23] = 4;
  // Weekdays count from Sunday as 0, so index 2 is Tuesday. Being the only day with calls it is
  // also the maximum and fills all 40 cells.
  times.by_weekday[2] = 3;
  // `today` stays all zero while `total` has figures, so a row that mixed up its two columns would
  // not match.
  StatCounters today, total;
  total.minutes = 60;
  total.upload_bytes = 1572864;
  total.uploads = 2;
  const auto lines = statistics_lines(today, total, 0, nodes, days, times);
  std::string all;
  // A newline after every row lets the expectations below pin where a row ends, trailing spaces
  // included.
  for (const auto& l : lines) all += strip_codes(l) + "\n";

  EXPECT_NE(all.find("Minutes on line        0:00              1:00\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Uploads                0 0B            2 1.5M\n"), std::string::npos) << all;
  // Seven nodes: three cells, three cells and one.
  size_t at = all.find("Calls per node  (today / total)\n");
  ASSERT_NE(at, std::string::npos);
  // The search is case-sensitive: the heading "Calls per node" has a small n and adds nothing to
  // the seven cells.
  EXPECT_EQ(count_of(all, "Node "), 7u);
  // 14 day lines, newest first; the busiest day gets 18, one call still one.
  EXPECT_EQ(count_of(all, " Mar "), 14u);
  EXPECT_NE(all.find("Tue 05 Mar            100      0    0   0     0     2:05  " + bar(18) + "\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Wed 06 Mar              1      0    0   0     0     0:59  " + bar(1) + "\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Thu 14 Mar"), std::string::npos);
  EXPECT_LT(all.find("Thu 14 Mar"), all.find("Fri 01 Mar"));
  // Hours pair h with h + 12; the busiest hour gets 20.
  EXPECT_NE(all.find("00:00     0                       12:00     0 \n"), std::string::npos) << all;
  EXPECT_NE(all.find("11:00     8 " + bar(20) + "  23:00     4 " + bar(10) + "\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Tuesday        3 " + bar(40) + "\n"), std::string::npos) << all;
  // A day without calls keeps its row: the figure, the space before the bar, and no bar.
  EXPECT_NE(all.find("Sunday         0 \n"), std::string::npos) << all;
}

// The headings are drawn in the caller's heading style (the house codes
// when none are given); the table's own colours stay as they are.
TEST(SysopStats, HeadingsTakeTheCallersStyle) {
  const StatCounters none;
  const std::vector<NodeCalls> nodes = {{1, 2, 3}};
  const CallsByTime times;
  // No style argument here, so these rows carry the house codes and serve as the reference for the
  // themed ones.
  const auto house = statistics_lines(none, none, 0, nodes, {}, times);
  // Starts from the standard styles and changes just Heading and Plain, so a difference between
  // the two sets of rows can come only from these two.
  TermStyles themed = standard_styles();
  themed.codes[size_t(Style::Heading)] = "\001n\001h\001m";
  themed.codes[size_t(Style::Plain)] = "\001n\001k";
  const auto mine = statistics_lines(none, none, 0, nodes, {}, times, themed);
  // The rows of `mine` are read below at indexes found in `house`, so a difference in length has
  // to end the test here.
  ASSERT_EQ(house.size(), mine.size());
  // Each pair is the house row and the themed row. Two things change: the title's own codes, and
  // the \001n after it, which becomes the caller's Plain codes so that the rest of the row returns
  // to the caller's text colour and not to the bare default.
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"\001n\001h\001wSystem statistics\001n", "\001n\001h\001mSystem statistics\001n\001k"},
      {"\001n\001h\001wCalls per node\001n  (today / total)",
       "\001n\001h\001mCalls per node\001n\001k  (today / total)"},
      {"\001n\001h\001wThe last 14 days\001n    calls  posts  new  up  down  minutes",
       "\001n\001h\001mThe last 14 days\001n\001k    calls  posts  new  up  down  minutes"},
      {"\001n\001h\001wBusiest hours\001n (all calls on record)",
       "\001n\001h\001mBusiest hours\001n\001k (all calls on record)"},
      {"\001n\001h\001wBusiest days\001n", "\001n\001h\001mBusiest days\001n\001k"},
  };
  std::set<size_t> heading_rows;
  for (const auto& [as_house, as_themed] : headings) {
    const auto at = std::find(house.begin(), house.end(), as_house);
    ASSERT_NE(at, house.end()) << as_house;
    // Remembers where each heading was found, so that the loop below can hold all the other rows
    // to being identical.
    heading_rows.insert(size_t(at - house.begin()));
    EXPECT_EQ(mine[size_t(at - house.begin())], as_themed);
  }
  for (size_t i = 0; i < house.size(); ++i)
    if (!heading_rows.contains(i)) {
      EXPECT_EQ(mine[i], house[i]) << strip_codes(house[i]);
    }
}

struct MailRig : BuiltinRig {
  MailRig() {
    Group g;
    g.name = "Main";
    // One area with a display name and one whose name is empty; the display-name test needs both.
    g.area = {testing::area("GENERAL", "General chat"), testing::area("EMPTY", "")};
    settings().groups = {g};
  }
};

TEST(SysopBulkMail, SelectsLiveNonGuestOthersByAccessString) {
  MailRig rig;
  const Db& db = rig.s->db;
  User sender = rig.s->user;  // Alice, level 50
  User low = create_user(db, "Low", "secret99", 20, 60);
  User fifty = create_user(db, "Fifty", "secret99", 50, 60);
  User high = create_user(db, "High", "secret99", 80, 60);
  // Gone and Guest both have level 80 and so meet every level asked for below. Only the deleted
  // flag and the "g" restriction can keep them out of the results.
  User gone = create_user(db, "Gone", "secret99", 80, 60);
  gone.deleted = true;
  save_user(db, gone);
  User guest = create_user(db, "Guest", "secret99", 80, 60);
  guest.restrict = "g";
  save_user(db, guest);

  // Returns the ids of the users chosen, in the order given. `std::get` throws if the result holds
  // an error text instead, so this is only for access strings that parse.
  auto ids = [&](std::string_view access) {
    auto r = bulkmail_recipients(db, access, sender.id);
    std::vector<int64_t> out;
    for (const User& u : std::get<std::vector<User>>(r)) out.push_back(u.id);
    return out;
  };
  struct Case {
    const char* access;
    std::vector<int64_t> ids;
  };
  // An empty or blank string selects everybody eligible. "LEVEL 50" means 50 or higher, so Fifty
  // is in; Alice also has level 50 and is missing from the list because she is the sender.
  const std::vector<Case> cases = {
      {"", {low.id, fifty.id, high.id}},
      {"   ", {low.id, fifty.id, high.id}},
      {"LEVEL 50", {fifty.id, high.id}},
      {"LEVEL 60", {high.id}},
      {"NODE 0", {low.id, fifty.id, high.id}},  // judged as node 0
      {"NOT ANSI", {}},                         // 80 x 24 ANSI for everyone
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.access), c.ids) << c.access;

  auto bad = bulkmail_recipients(db, "LEVEL (", sender.id);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  // `rfind` with position 0 tests for a prefix: the fixed opening is checked, the parser's own
  // reason after it is left open.
  EXPECT_EQ(std::get<std::string>(bad).rfind("That access string doesn't work: ", 0), 0u);
  // A string cut short after AND says so, not that a level has no value.
  auto cut = bulkmail_recipients(db, "LEVEL 50 AND", sender.id);
  ASSERT_TRUE(std::holds_alternative<std::string>(cut));
  EXPECT_EQ(std::get<std::string>(cut), "That access string doesn't work: AND needs a condition after it");
}

TEST(SysopBulkMail, SendsOneMailEachAndLogsTheAudience) {
  MailRig rig;
  const Db& db = rig.s->db;
  User bob = create_user(db, "Bob", "secret99", 60, 60);
  User cy = create_user(db, "Cy", "secret99", 60, 60);
  // The spaces around LEVEL 60 are deliberate: the log text expected below has the string without
  // them. The 3 is the sender's node and comes back in the log entry's `node`.
  const int64_t sent = send_bulkmail(*rig.server, 3, rig.s->user, {bob, cy}, " LEVEL 60 ", "News", "Hello all");
  EXPECT_EQ(sent, 2);
  for (const User& u : {bob, cy}) {
    auto box = mail_for_user(db, u.id, false);
    ASSERT_EQ(box.size(), 1u) << u.alias;
    EXPECT_EQ(box[0].subject, "News");
    EXPECT_EQ(box[0].from_name, "Alice");
    EXPECT_EQ(box[0].area, "MAIL");
  }
  // With an empty access string the log names the audience as "all users" instead of quoting a
  // condition.
  send_bulkmail(*rig.server, 3, rig.s->user, {bob}, "", "Again", "x");
  // The newest entry comes first, so index 1 is the first mailing and index 0 the second.
  const auto log = recent_log(db, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].text, "Alice sent bulk mail \"News\" to 2 users meeting LEVEL 60");
  EXPECT_EQ(log[0].text, "Alice sent bulk mail \"Again\" to 1 all users");
  EXPECT_EQ(log[0].node, 3);
}

TEST(SysopBulkMail, AreaDisplayNames) {
  MailRig rig;
  struct Case {
    const char* code;
    const char* name;
  };
  // Codes match in any letter case, both the built-in MAIL and the configured areas. An area with
  // an empty name gives that empty name, not its code; a code that belongs to no area is returned
  // as it is.
  const std::vector<Case> cases = {{"MAIL", "Private mail"}, {"mail", "Private mail"}, {"Mail", "Private mail"},
                                   {"general", "General chat"}, {"EMPTY", ""}, {"XYZ", "XYZ"}};
  for (const auto& c : cases) EXPECT_EQ(area_display_name(*rig.s->settings, c.code), c.name) << c.code;
}

// The menu over scripted keys: the sysop is Alice at level 90 on node 1.
struct MenuRig : BuiltinRig {
  explicit MenuRig(std::vector<std::string> typed) : BuiltinRig(std::move(typed)) {
    // The level is set in the session and then saved, so that code reading the account from the
    // database finds the same 90.
    s->user.level = 90;
    save_user(s->db, s->user);
  }
  // Gives up to 100 log texts oldest first. `recent_log` returns the newest first, and inserting
  // each one at the front turns the order round, so expected lists can be written in the order
  // things happened.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : recent_log(s->db, 100)) out.insert(out.begin(), e.text);
    return out;
  }
};

TEST(SysopMenu, NodeControlLocksAndTakesDown) {
  // C 3 L (lock), C 3 L (unlock), C 3 D (free node: down), C 3 D (up),
  // C 1 D (own, occupied: after the call), C 0, C Enter, C 2 Enter, Q.
  MenuRig rig({"C", "3\r", "L", " ", "C", "3\r", "L", " ", "C", "3\r", "D", " ", "C", "3\r", "D", " ",
               "C", "1\r", "D", " ", "C", "0\r", " ", "C", "\r", "C", "2\r", "\r", "Q"});
  rig.run(sysop_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("Node 3: locked."), std::string::npos);
  EXPECT_NE(seen.find("Node 3: unlocked."), std::string::npos);
  EXPECT_NE(seen.find("Node 3: down."), std::string::npos);
  EXPECT_NE(seen.find("Node 3: up."), std::string::npos);
  EXPECT_NE(seen.find("Node 1: down when the caller leaves."), std::string::npos);
  EXPECT_NE(seen.find("There is no such node."), std::string::npos);
  // Taking down an occupied node only marks it for when the call ends. Node 3 was free, went down
  // at once and was brought up again, so its flag must be clear at the end.
  EXPECT_TRUE(node_flags(*rig.server, 1).down_after_call);
  EXPECT_FALSE(node_flags(*rig.server, 3).down);
  const auto log = rig.log_texts();
  // Five entries for eight uses of C: node 0, the empty number and the choice left with Enter
  // change nothing and must not be logged.
  const std::vector<std::string> want = {"Alice set node 3: locked", "Alice set node 3: unlocked",
                                         "Alice set node 3: down", "Alice set node 3: up",
                                         "Alice set node 1: down when the caller leaves"};
  EXPECT_EQ(log, want);
}

TEST(SysopMenu, QuietModeHidesTheSysopFromCallers) {
  MenuRig rig({"I", " ", "I", " ", "\r"});
  rig.run(sysop_menu(*rig.s));
  // The mode has been switched twice, so it must be off again on the server and not only in the
  // wording on screen.
  EXPECT_FALSE(user_is_quiet(*rig.server, rig.s->user.id));
  const auto log = rig.log_texts();
  const std::vector<std::string> want = {"Alice turned quiet mode on", "Alice turned quiet mode off"};
  EXPECT_EQ(log, want);
  EXPECT_NE(rig.seen().find("Quiet mode is on: callers don't see you online"), std::string::npos);
  // Enter at the prompt quits and echoes Q.
  EXPECT_NE(rig.seen().find("E,Q]: Q\n"), std::string::npos) << rig.seen();
}

TEST(SysopMenu, NodeControlAndQuietModeFitEightyColumns) {
  // The longest labels of node control (a free node, unlocked and up) and
  // the quiet-mode notice: folded between words, every word kept.
  MenuRig rig({"C", "3\r", "Q", "I", " ", "I", " ", "Q"});
  rig.s->term.cols = 80;
  rig.run(sysop_menu(*rig.s));
  const std::string seen = rig.seen();
  const std::string ask = testing::lines_from_to(seen, "Node 3: ", "Never mind: ");
  EXPECT_TRUE(testing::fits_columns(ask)) << ask;
  // The break has to fall before "Q Never mind", between two choices, and must not split a label.
  EXPECT_NE(ask.find("L Lock (only sysops and exemption N)  D Take down (after the caller leaves)\nQ Never mind: "),
            std::string::npos)
      << ask;
  const std::string quiet = testing::lines_from_to(seen, "Quiet mode is on:", "restart).");
  EXPECT_TRUE(testing::fits_columns(quiet)) << quiet;
  // `unfolded` joins the folded lines again, so this checks that no word was lost without fixing
  // where the breaks fall.
  EXPECT_EQ(testing::unfolded(quiet),
            "Quiet mode is on: callers don't see you online and get no logon/logoff alerts for you (until a "
            "restart).");
  // A wide screen keeps the node control choices on one line.
  MenuRig wide({"C", "3\r", "Q", "Q"});
  // At 132 columns the same choices fit, so Q must follow on the same line after two spaces:
  // folding depends on the caller's width.
  wide.s->term.cols = 132;
  wide.run(sysop_menu(*wide.s));
  EXPECT_NE(wide.seen().find("(after the caller leaves)  Q Never mind: "), std::string::npos) << wide.seen();
}

TEST(SysopMenu, HangUpAndMessageToAllNodes) {
  // K on node 0, own node, a free node: only the pause. K 2: the caller goes.
  MenuRig rig({"K", "0\r", " ", "K", "1\r", " ", "K", "4\r", " ", "K", "2\r", " ", "B", "Closing soon\r", "B",
               "\r", "Q"});
  // The script types node 2, so Bob has to get the first node after the sysop's node 1.
  const uint16_t bob = rig.take_node("Bob", "Quay", 42);
  auto slots = online_nodes(*rig.server);
  rig.run(sysop_menu(*rig.s));
  EXPECT_EQ(count_of(rig.seen(), "Done. They go at their next key press."), 1u);
  bool flagged = false;
  // The flag is read from a fresh list of nodes. If Bob were no longer listed, `flagged` would
  // stay false and the test would fail.
  for (const auto& n : online_nodes(*rig.server))
    if (n.node == bob) flagged = n.hangup->load();
  EXPECT_TRUE(flagged);
  const auto to_bob = rig.messages_for(bob);
  // The order matters: the notice about the ended call comes first, then the broadcast. The second
  // B is answered with an empty line and must send nothing.
  const std::vector<std::string> want = {"\001n\001h\001rThe sysop has ended your call.",
                                         "\001n\001h\001ySysop: \001wClosing soon"};
  EXPECT_EQ(to_bob, want);
  EXPECT_TRUE(rig.messages_for(1).empty());  // never to the sysop himself
}

TEST(SysopMenu, SpyRefusesOwnFreeAndOutOfRangeNodes) {
  // In turn: the sysop's own node, 0, a number far too high, and a free node, each with a key for
  // the pause. The last S is answered with Enter and goes straight back to the menu.
  MenuRig rig({"S", "1\r", " ", "S", "0\r", " ", "S", "999\r", " ", "S", "3\r", " ", "S", "\r", "Q"});
  rig.run(sysop_menu(*rig.s));
  EXPECT_EQ(count_of(rig.seen(), "That is your own node."), 1u);
  EXPECT_EQ(count_of(rig.seen(), "No one is on that node."), 3u);
}

// What the watched caller is sent reaches the spying sysop the moment it is
// written, and so does the caller's going: the spy screen looks at nothing
// on a timer in between.
TEST(SysopMenu, SpyShowsTheWatchedScreenTheMomentItIsWritten) {
  using namespace std::chrono_literals;
  // With `Silent` the terminal sends nothing more once the script is used up, and the connection
  // stays open. That is what lets the idle limit end the call.
  BuiltinRig rig({"2\r", " "}, 4, ScriptedStream::AtEnd::Silent);
  const uint16_t bob = rig.take_node("Bob", "Quay", 42);
  ASSERT_EQ(bob, 2);
  const std::shared_ptr<ScreenTap> tap = node_spy_screen(*rig.server, bob);
  // The tap is dereferenced by the coroutine below, so a null one has to stop the test here.
  ASSERT_TRUE(tap);
  const auto start = timers().now();
  // Uneven times, so that looking on a timer would be noticed: a screen that checked every 100 ms
  // would show the text at 5100 ms, not at 5007.
  constexpr auto written = 5007ms;
  constexpr auto gone = 6003ms;
  // The coroutine reaches `tap` and `start` through the lambda's captures, so the lambda needs a
  // name and has to live until the coroutine is done. Calling a temporary lambda would leave the
  // references dangling after the first wait.
  auto watched = [&]() -> boost::asio::awaitable<void> {
    co_await timers().sleep_until(start + written);
    spy_feed(*tap, "Bob reads the news\r\n");
    co_await timers().sleep_until(start + gone);
    spy_mark_gone(*tap);
  };
  // Spawned on the rig's own io context before the spy screen starts, so both run in turn during
  // the same `run`.
  boost::asio::co_spawn(rig.io, watched(), boost::asio::detached);
  // The sysop leaves the last pause unanswered: the idle limit ends it.
  try {
    rig.run(spy_screen(*rig.s));
    // Reached only if the spy screen returned normally, which would mean that something other than
    // the idle limit ended it.
    ADD_FAILURE() << "the call went on";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Idle);
  }
  // Gives the time of the first write that contains `text`, or nothing if no write does. Each
  // write is searched on its own, so text split over two writes would not be found.
  auto at = [&](const std::string& text) -> std::optional<std::chrono::nanoseconds> {
    for (const auto& [when, bytes] : rig.log->timeline)
      if (bytes.find(text) != std::string::npos) return when;
    return std::nullopt;
  };
  EXPECT_EQ(at("Bob reads the news"), std::optional<std::chrono::nanoseconds>(written)) << rig.seen();
  EXPECT_EQ(at("has gone."), std::optional<std::chrono::nanoseconds>(gone)) << rig.seen();
}

// A sysop on a server whose event queue the test reads, with one area.
struct ToolsRig : MenuRig {
  explicit ToolsRig(std::vector<std::string> typed) : MenuRig(std::move(typed)) {
    Group g;
    g.name = "Main";
    g.area = {testing::area("GENERAL", "General chat")};
    settings().groups = {g};
    auto [tx, rx] = make_channel<std::string>();
    // The test keeps the receiving end and the server gets the sending end, so whatever the menu
    // asks the server to run can be read back with `queued`.
    jobs = std::move(rx);
    s->server.reset();
    server = server_new(*config, s->db, std::move(tx));
    server->features = s->features;
    // The session and the rig must point to the same new server; otherwise the menu would act on
    // one and the test look at another.
    s->server = server;
    inbox.clear();
    // The replacement server does not know Alice yet, so she takes a node on it and the session
    // adopts the number she gets.
    s->node = take_node("Alice", "Harbourside", s->user.id);
  }
  // Empties the queue without waiting and returns the jobs in the order they were queued. A second
  // call gives only what has come in since.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto j = jobs.try_receive()) out.push_back(*j);
    return out;
  }
  // Posts in the ordinary way, then writes the state straight into the row, so a test can have a
  // held message without setting up whatever would hold it. The id returned is the one `state_of`
  // takes.
  int64_t post_one(const std::string& subject, int deleted, const std::string& from = "Bob") {
    Msg m = testing::make_msg("GENERAL", subject, 2);
    m.from_name = from;
    const int64_t id = post_msg(s->db, m).id;
    DbGuard g(s->db);
    Stmt(g, "UPDATE msgs SET deleted=?1 WHERE id=?2").binds(deleted, id).run();
    return id;
  }
  // The stored state: 0 live, 1 deleted, 2 held.
  int64_t state_of(int64_t id) {
    // Reads the row itself, because a message search leaves out the deleted and held messages that
    // the tests ask about.
    DbGuard g(s->db);
    Stmt st(g, "SELECT deleted FROM msgs WHERE id=?1");
    st.binds(id);
    st.step();
    return st.int64(0);
  }
  Receiver<std::string> jobs;
};

TEST(SysopTools, LogNetworkRunAndOperatorDoors) {
  ToolsRig rig({"L", " ", "N", " ", "O", " ", "Q"});
  db_log(rig.s->db, 0, "first line");
  db_log(rig.s->db, 12, "second line");
  rig.run(sysop_menu(*rig.s));
  const std::string seen = rig.seen();
  // The node number is padded to two places: node 0 shows as " 0" and lines up with 12.
  const size_t first = seen.find(" 0 first line");
  const size_t second = seen.find("12 second line");
  ASSERT_NE(first, std::string::npos) << seen;
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_LT(first, second);  // oldest first
  // One press of N queues two jobs, in this order; L and O must queue none.
  EXPECT_EQ(rig.queued(), (std::vector<std::string>{"ftn-poll", "qwk-exchange"}));
  EXPECT_NE(seen.find("Asked for a network run. The log shows the result."), std::string::npos);
  EXPECT_NE(seen.find("There is no Operator door section (code OPERATOR) in doors.toml."), std::string::npos);
}

// U opens the line-mode record screen on a terminal the full-screen editor
// cannot use; P the inactive users. Neither is a dispatcher keyword, and
// the operator programs' "useredit" door runs the editor itself, which
// says why it cannot start.
TEST(SysopTools, UserKeysAndTheUserEditorDoor) {
  // Enter at the name prompt counts as a name that nobody has and leads back to the menu; then P
  // with a key for its pause, and Q.
  ToolsRig rig({"U", "\r", "P", " ", "Q"});
  rig.s->term.ansi = true;
  // One column short of 80, with ANSI on and the full 24 rows, so the width alone rules out the
  // full-screen editor.
  rig.s->term.cols = 79;
  rig.s->term.rows = 24;
  rig.run(sysop_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("User name or number: "), std::string::npos) << seen;
  EXPECT_NE(seen.find("No such user."), std::string::npos) << seen;
  EXPECT_NE(seen.find("Removing inactive users is off ([maintenance] purge_inactive_days = 0)."), std::string::npos)
      << seen;
  EXPECT_EQ(session_registry(*rig.s).action("inactive"), nullptr);

  // An empty script: the door has to give its reason and return without reading a key.
  ToolsRig door({});
  door.s->term.ansi = true;
  door.s->term.cols = 79;
  door.s->term.rows = 24;
  const BuiltinDoorFn* run = session_registry(*door.s).builtin_door("useredit");
  ASSERT_NE(run, nullptr);
  std::string none;
  door.run((*run)(*door.s, none));
  EXPECT_NE(door.seen().find("This program needs a screen of at least 80 x 24 (yours is 79 x 24)."),
            std::string::npos)
      << door.seen();
  // Unlike the U key, the door must not fall back to the line-mode screen.
  EXPECT_EQ(door.seen().find("User name or number"), std::string::npos) << door.seen();
}

TEST(SysopTools, HeldPostsApproveSkipQuit) {
  // A approves the first message, Enter skips the second, Q leaves at the third, and the last Q
  // quits the menu. Skipping and leaving both keep a message held, so only `a` changes state.
  ToolsRig rig({"V", "A", "\r", "Q", "Q"});
  const int64_t a = rig.post_one("first", 2);
  const int64_t b = rig.post_one("second", 2);
  const int64_t c = rig.post_one("third", 2);
  rig.run(sysop_menu(*rig.s));
  EXPECT_EQ(rig.state_of(a), 0);
  EXPECT_EQ(rig.state_of(b), 2);
  EXPECT_EQ(rig.state_of(c), 2);
  EXPECT_EQ(rig.log_texts(), std::vector<std::string>{"Alice approved Bob's post in GENERAL"});
  // Approving queues an export, and just one for the single approval.
  EXPECT_EQ(rig.queued(), std::vector<std::string>{"export"});
  // Nothing held: the message and a pause.
  ToolsRig none({"V", " ", "Q"});
  none.run(sysop_menu(*none.s));
  EXPECT_NE(none.seen().find("No messages are waiting."), std::string::npos);
}

TEST(SysopTools, FindDropsWildcardsAndListsAfresh) {
  // "100%" finds what "100" finds; deleting hit 1 lists the other again.
  ToolsRig rig({"F", "100%\r", "1", "D", "y", "\r", "Q"});
  // Two of the four match: the third lacks the text and the fourth is held. Cy's post is the newer
  // match and so becomes hit 1; with it deleted, the fresh search finds one.
  rig.post_one("a plain 100", 0);
  rig.post_one("sure, 100% sure", 0, "Cy");
  rig.post_one("nothing here", 0);
  rig.post_one("held 100", 2);
  rig.run(sysop_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("2 found."), std::string::npos) << seen;
  EXPECT_NE(seen.find("1 found."), std::string::npos) << seen;
  EXPECT_NE(seen.find("In General chat."), std::string::npos) << seen;
  const auto log = rig.log_texts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Alice deleted Cy's message 2 in GENERAL");  // newest first: hit 1

  // Only wildcards: an empty text matches every live message.
  const auto all = search_all_msgs(rig.s->db, "%_%", 200);
  // Cy's post is deleted by now and one post is held, which leaves "a plain 100" and "nothing
  // here".
  EXPECT_EQ(all.size(), 2u);
  // A single quote is looked for like any other character: it gives an empty result, not an SQL
  // error.
  const auto quoted = search_all_msgs(rig.s->db, "'", 200);
  EXPECT_TRUE(quoted.empty());
}

TEST(SysopTools, TimedEventsRunNow) {
  // The first 1 asks for the event, the second asks again while that request still waits. One Q
  // leaves the event list and the other the menu.
  ToolsRig rig({"E", "1", " ", "1", " ", "Q", "Q"});
  Event e;
  e.name = "nightly-cleanup-of-everything";
  e.time = "03:00";
  e.run = "true";
  rig.settings().main.event = {e};
  // The rig built its server before this event was added, so the changed configuration has to be
  // handed over.
  rig.server->settings.set(rig.config);
  rig.run(sysop_menu(*rig.s));
  // The request is recorded under the event's name and not in this rig. Left in place, it would
  // still count as waiting for a later test in the same process.
  clear_waiting_request(e.name);
  const std::string seen = rig.seen();
  // The name column is 18 wide: a longer name keeps its first 17 characters and ends in U+00BB to
  // show the cut.
  EXPECT_NE(seen.find("nightly-cleanup-o\u00bb daily 03:00"), std::string::npos) << seen;
  EXPECT_NE(seen.find(e.name + " is already waiting to run or running."), std::string::npos) << seen;
  // Exactly one job, although the event was asked for twice. The text after the tab says who asked
  // and from where.
  EXPECT_EQ(rig.queued(), std::vector<std::string>{"event:" + e.name + "\tterminal: Alice"});
  EXPECT_NE(seen.find("waiting"), std::string::npos);
  // The nightly upkeep is listed under the numbered events, never run yet.
  EXPECT_NE(seen.find("   maintenance        daily 00:05     "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" -               built in"), std::string::npos) << seen;
  // No events of the sysop's own: the title, the line, the header, the
  // upkeep with the day it last ran, a key.
  ToolsRig none({"E", " ", "Q"});
  // The day of the last run is stored under "event:" and the name; the list shows it where an
  // event that has not run has a dash.
  kv_set(none.s->db, "event:maintenance", "2026-12-16");
  none.run(sysop_menu(*none.s));
  EXPECT_NE(none.seen().find("No timed events of your own are set up (Configuration, Timed events)."),
            std::string::npos);
  EXPECT_NE(none.seen().find("maintenance        daily 00:05     "), std::string::npos) << none.seen();
  EXPECT_NE(none.seen().find(" 2026-12-16      built in"), std::string::npos) << none.seen();
}

}  // namespace
}  // namespace kestrove
