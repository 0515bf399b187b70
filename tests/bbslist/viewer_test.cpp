// The callers' BBS-list viewer on scripted keys: pages, both layouts,
// search, sorting, the detail page and quitting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "base/text.hpp"
#include "rules/bbslist/bbslist_list.hpp"
#include "bbslist/viewer.hpp"
#include "session/registry.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/style_marks.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Local time is what the viewer shows; UTC while a test runs.
struct UtcZone {
  // An empty optional means TZ was not set at all, which is not the same as set to an empty
  // string. The destructor needs the difference to put the environment back exactly.
  std::optional<std::string> saved;
  UtcZone() {
    // The value is copied into a string here because the pointer from getenv may no longer be good
    // once setenv has changed the variable.
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", "UTC", 1);
    // The C library keeps its own copy of the zone, so tzset has to follow the change to TZ, here
    // and again in the destructor.
    tzset();
  }
  ~UtcZone() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// The two times lie 864000 seconds apart, exactly ten days, so both fall at noon and differ in day
// and month.
constexpr int64_t kNov1 = 1793534400;   // 2026-11-01 12:00 UTC
constexpr int64_t kOct22 = 1792670400;  // 2026-10-22 12:00 UTC

// Builds a complete entry from little more than a name. Tests pass only the fields they sort,
// search or print by.
StoredEntry sys(std::string name, std::string location = "Town", std::string software = "Kestrove",
                std::string protocol = "telnet", std::string address = "", int64_t updated = kNov1) {
  StoredEntry s;
  s.entry.name = name;
  s.entry.location = std::move(location);
  s.entry.software = std::move(software);
  // With no address given, one is made from the name by dropping the spaces and lowering the
  // letters: "Board 01" becomes board01.example.com.
  if (address.empty()) {
    for (char c : name)
      if (c != ' ') address += ascii_lower(c);
    address += ".example.com";
  }
  // The port is 0 here, and the detail page then prints the address with no port after it.
  s.entry.services.push_back(Service{std::move(protocol), std::move(address), 0, ""});
  s.created_by = "sysop";
  s.created_at = "Hub";
  // Both dates start out the same. Tests that need "first seen here" in the footer must set them
  // apart.
  s.created_on = updated;
  s.updated_on = updated;
  return s;
}

struct ViewerRig : BuiltinRig {
  // The screen size is set once the base rig has made its session, and before view() runs, since
  // the layout and the page length depend on it.
  ViewerRig(std::vector<std::string> typed, uint16_t cols = 80, uint16_t rows = 24) : BuiltinRig(std::move(typed)) {
    s->term.cols = cols;
    s->term.rows = rows;
  }
  void add(const StoredEntry& e) { store_bbslist_entry(s->db, e); }
  // Runs the viewer to its end; false when the caller hung up first.
  bool view() { return !run_to_hangup(show_bbs_list(*s)); }
};

// The screens drawn, each from its title on.
std::vector<std::string> screens(const std::string& seen, std::string_view title = "BBS List  ") {
  std::vector<std::string> out;
  for (size_t at = seen.find(title); at != std::string::npos;) {
    // The search starts one past the current title, as otherwise it would find the same one again
    // and the loop would not end.
    const size_t next = seen.find(title, at + 1);
    // A piece runs up to the next title, so it also holds the prompt, the typed answer and any
    // detail page shown before the list came back. Text before the first title is dropped.
    out.push_back(seen.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

// Pads to two digits so that names sort in number order: "Board 02" comes before "Board 10", where
// "Board 2" would come after it.
std::string two(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

}  // namespace

TEST(BbsListViewer, PagesAt80By24RunOnAcrossPagesAndQuit) {
  ViewerRig rig({"\r", "N\r", "P\r", "Q\r"});
  // With 18 rows to a page, 25 entries make two pages: 1 to 18 and 19 to 25.
  for (int i = 1; i <= 25; ++i) rig.add(sys("Board " + two(i)));
  ASSERT_TRUE(rig.view());
  const auto pages = screens(rig.seen());
  // The first drawing and one each for Enter, N and P make four; Q draws nothing. The ASSERT stops
  // the test before a missing page is indexed below.
  ASSERT_EQ(pages.size(), 4u) << rig.seen();
  for (const auto& p : pages) EXPECT_TRUE(p.starts_with("BBS List  25 systems, by name\n")) << p;

  // Wide layout: W is 79, so the address column is 21 wide and a page 18 rows.
  EXPECT_TRUE(has(pages[0], "  # Name                     Location          Software   Address\n")) << pages[0];
  // The number takes 3 columns and a space, the name 24 and a space, the location 17 and a space,
  // the software 10 and a space. That is 58, which leaves 21 of the 79 for the address.
  EXPECT_TRUE(has(pages[0], "  1 Board 01                 Town              Kestrove   board01.example.com\n"));
  EXPECT_TRUE(has(pages[0], " 18 Board 18 "));
  EXPECT_FALSE(has(pages[0], " 19 Board 19 "));
  EXPECT_TRUE(has(pages[0], "Number to see one, Next, Search, sOrt, Quit: "));

  // Enter goes to the next page; its numbers go on from 19.
  EXPECT_TRUE(has(pages[1], " 19 Board 19 "));
  EXPECT_TRUE(has(pages[1], " 25 Board 25 "));
  EXPECT_FALSE(has(pages[1], " 18 Board 18 "));
  // The prompt offers only moves that lead somewhere: Next is missing on the last page, as
  // Previous is on the first.
  EXPECT_TRUE(has(pages[1], "Number to see one, Previous, Search, sOrt, Quit: "));
  // N on the last page only draws it again; P goes back.
  EXPECT_TRUE(has(pages[2], " 19 Board 19 "));
  EXPECT_TRUE(has(pages[3], "  1 Board 01 "));
}

TEST(BbsListViewer, EnterOnTheLastPageQuitsAndAnEmptyListSaysSo) {
  ViewerRig rig({"\r"});
  ASSERT_TRUE(rig.view());
  const auto pages = screens(rig.seen());
  // Enter leaves here because the only page is also the last one, where on the first of two pages
  // it moves on. No second screen is drawn.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].starts_with("BBS List  0 systems, by name\n"));
  EXPECT_TRUE(has(pages[0], "\n  The list is empty: no entries have come in yet.\n"));
  EXPECT_TRUE(has(pages[0], "Number to see one, Search, sOrt, Quit: "));

  // A hang-up at the prompt ends the viewer with that error.
  ViewerRig gone({});
  // With no scripted keys the first read meets the hang-up, so run_to_hangup reports true and
  // view() gives false.
  EXPECT_FALSE(gone.view());
}

// The page's heading, the plain lines and the question take their styles
// from the caller's theme.
TEST(BbsListViewer, LinesTakeTheCallersStyles) {
  // The search that finds nothing is there so that one run draws the normal prompt, the search
  // question, the "Nothing matches" line and the prompt with All in it.
  ViewerRig rig({"S\r", "nothing like it\r", "1\r", "\r", "\r"});
  rig.add(sys("Board 01"));
  // These styles come out as readable tags such as <heading>, so the expected lines can name them.
  // They must be in place before the viewer draws.
  rig.s->term.styles = style_marks();
  ASSERT_TRUE(rig.view());
  const std::string seen = rig.seen();
  // The prompt style is set again right after a key letter, so a letter's own colour cannot run on
  // into the rest of its word. The text is split between "s" and "O", so nothing is claimed about
  // what stands between them.
  for (const char* line : {"<heading>BBS List  1 system, by name<plain>\n",
                           "\n<prompt>Number to see one, S<prompt>earch, s",
                           "O<prompt>rt, Q<prompt>uit: <input>",
                           "<prompt>Text to look for (Enter = everything): <input>",
                           "\n<plain>  Nothing matches.\n",
                           "A<prompt>ll, "})
    EXPECT_TRUE(has(seen, line)) << line << "\n" << seen;
}

TEST(BbsListViewer, NarrowLayoutAndScreenSizeLimits) {
  struct Case {
    uint16_t cols, rows;
    std::string heading, first_row;
    // The row with this number must be on the page and the next one must not, which pins the page
    // length from both sides.
    int last_on_page;
  };
  // At 40 columns the name is cut to 17 characters, "A Very Long Board". Number, name, space and
  // address take 4 + 17 + 1 + 17 = 39, one less than the screen. On the widest screen the
  // 30-character address is shown whole, though 80 columns leave room for only 21.
  const std::string name = "A Very Long Board Name";
  const Case cases[] = {
      // 40 columns: name and address 17 characters each.
      {40, 24, "  # Name              Address\n", "  1 A Very Long Board averylongboardnam\n", 18},
      // Fewer than 11 rows still get 5 a page; past 132 columns counts as 132.
      {40, 10, "  # Name              Address\n", "  1 A Very Long Board averylongboardnam\n", 5},
      {200, 24,
       "  # Name                     Location          Software   Address\n",
       "  1 A Very Long Board Name   Town              Kestrove   averylongboardname.example.com\n", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    ViewerRig rig({"Q\r"}, c.cols, c.rows);
    rig.add(sys(name));
    // The long name sorts first as row 1, so Z02 lands on row 2 and Z18 on row 18. Thirty entries
    // are more than any of these pages holds.
    for (int i = 2; i <= 30; ++i) rig.add(sys("Z" + two(i)));
    ASSERT_TRUE(rig.view());
    const auto pages = screens(rig.seen());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(has(pages[0], c.heading)) << pages[0];
    EXPECT_TRUE(has(pages[0], c.first_row)) << pages[0];
    EXPECT_TRUE(has(pages[0], " " + std::to_string(c.last_on_page) + " Z"));
    EXPECT_FALSE(has(pages[0], " " + std::to_string(c.last_on_page + 1) + " Z"));
  }
}

TEST(BbsListViewer, SearchMatchesAnyFieldWithoutCaseAndAllClearsIt) {
  // The first drawing, the search for ssh, All and the search for Zzz give four screens. The
  // second search uses a small s, so command letters work in either case.
  ViewerRig rig({"S\r", "ssh\r", "A\r", "s\r", "  Zzz  \r", "Q\r"});
  rig.add(sys("Alpha"));
  rig.add(sys("Beta", "Town", "Kestrove", "ssh"));
  rig.add(sys("Gamma", "Town", "Kestrove", "SSH"));
  StoredEntry d = sys("Delta");
  // Delta's service is telnet, so only its description can bring it into the result.
  d.entry.description = {"Home of the SSH gateway"};
  rig.add(d);
  ASSERT_TRUE(rig.view());
  const std::string seen = rig.seen();
  EXPECT_TRUE(has(seen, "Text to look for (Enter = everything): ")) << seen;
  const auto pages = screens(seen);
  ASSERT_EQ(pages.size(), 4u) << seen;
  EXPECT_TRUE(pages[1].starts_with("BBS List  3 systems with \"ssh\", by name\n")) << pages[1];
  // Matches are numbered afresh from 1 in the current sort order, not by their places in the full
  // list.
  EXPECT_TRUE(has(pages[1], "  1 Beta "));
  EXPECT_TRUE(has(pages[1], "  2 Delta "));
  EXPECT_TRUE(has(pages[1], "  3 Gamma "));
  EXPECT_FALSE(has(pages[1], "Alpha"));
  EXPECT_TRUE(has(pages[1], "Number to see one, Search, All, sOrt, Quit: "));
  EXPECT_TRUE(pages[2].starts_with("BBS List  4 systems, by name\n"));
  // The search text is cleaned (trimmed); nothing matching says so.
  EXPECT_TRUE(pages[3].starts_with("BBS List  0 systems with \"Zzz\", by name\n")) << pages[3];
  EXPECT_TRUE(has(pages[3], "\n  Nothing matches.\n"));
  EXPECT_TRUE(has(pages[3], "All, "));
}

TEST(BbsListViewer, SortCyclesThroughItsKeysBackToName) {
  UtcZone utc;
  ViewerRig rig({"O\r", "O\r", "O\r", "O\r", "Q\r"});
  // The three entries sort differently by name, location and software. By date, alder and Birch
  // tie at 300, and the expected order shows the tie settled by name without regard to case; in
  // byte order "Birch" would come before "alder".
  rig.add(sys("Cedar", "Zed", "Aaa", "telnet", "", 100));
  rig.add(sys("alder", "Mid", "Ccc", "telnet", "", 300));
  rig.add(sys("Birch", "Ann", "Bbb", "telnet", "", 300));
  ASSERT_TRUE(rig.view());
  const auto pages = screens(rig.seen());
  ASSERT_EQ(pages.size(), 5u);
  struct Want {
    std::string key;
    std::vector<std::string> order;
  };
  const Want wants[] = {
      {"name", {"alder", "Birch", "Cedar"}},     {"location", {"Birch", "alder", "Cedar"}},
      {"software", {"Cedar", "Birch", "alder"}}, {"newest", {"alder", "Birch", "Cedar"}},
      {"name", {"alder", "Birch", "Cedar"}},
  };
  // The first page is the list before any O, and four presses lead through location, software and
  // newest back to name.
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(wants[i].key);
    EXPECT_TRUE(pages[i].starts_with("BBS List  3 systems, by " + wants[i].key + "\n")) << pages[i];
    for (size_t n = 0; n < 3; ++n)
      EXPECT_TRUE(has(pages[i], "  " + std::to_string(n + 1) + " " + wants[i].order[n] + " ")) << pages[i];
  }
}

TEST(BbsListViewer, SortingStartsAgainAtTheFirstPage) {
  ViewerRig rig({"\r", "O\r", "Q\r"}, 80, 11);
  // Eleven rows leave 5 entries to a page, so Enter shows 6 to 8 before the sort key changes.
  for (int i = 1; i <= 8; ++i) rig.add(sys("Board " + two(i)));
  ASSERT_TRUE(rig.view());
  const auto pages = screens(rig.seen());
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(has(pages[1], "  6 Board 06 "));
  EXPECT_TRUE(has(pages[2], "  1 Board 01 "));
  // The entries all share the location "Town", so sorting by it keeps them in name order and Board
  // 01 is again row 1.
  EXPECT_TRUE(has(pages[2], "by location"));
}

TEST(BbsListViewer, DetailPageOfARowOnAnotherPage) {
  UtcZone utc;
  // 0, a negative number and one past the list only redraw the list.
  ViewerRig rig({"0\r", "-1\r", "99\r", "+21\r", " ", "Q\r"});
  // Twenty boards and Zephyr make 21, so row 21 is on the second page while the first is on the
  // screen. The number typed counts through the whole list, and a leading plus is accepted.
  for (int i = 1; i <= 20; ++i) rig.add(sys("Board " + two(i)));
  StoredEntry z = sys("Zephyr", "Port Town", "Kestrove", "telnet", "zephyr.example.com");
  Entry& e = z.entry;
  e.services.push_back(Service{"SSH", "zephyr.example.com", 2222, "Members"});
  e.sysops = {{"Ann", "ann@example.com"}, {"Bob", ""}};
  e.web_site = "https://zephyr.example.com";
  e.first_online = "2019-06-01";
  e.nodes = 4;
  e.terminal_types = {"ANSI", "UTF-8"};
  // A network without an address is printed without brackets, as DoveNet shows.
  e.networks = {{"FidoNet", "1:2/3"}, {"DoveNet", ""}};
  // The empty string stands for a blank line that must survive. The 100 letters have no space to
  // break at, so they are cut at 79, one less than the screen, leaving 21.
  e.description = {"Welcome aboard.", "", std::string(100, 'x')};
  z.created_by = "al";
  z.created_at = "Home BBS";
  z.created_on = kOct22;
  z.updated_on = kNov1;
  rig.add(z);
  ASSERT_TRUE(rig.view());
  const std::string seen = rig.seen();
  // The list is drawn at the start, after each of the three refused numbers, and once more when
  // the key ends the detail page.
  EXPECT_EQ(screens(seen).size(), 5u);
  // In a list row the name is followed by padding, so a title with two line ends picks out the
  // detail page alone.
  const auto details = screens(seen, "Zephyr\n\n");
  ASSERT_EQ(details.size(), 1u) << seen;
  const std::string want =
      "Zephyr\n\n"
      "Sysop:        Ann, Bob\n"
      "Location:     Port Town\n"
      "Software:     Kestrove\n"
      "Web site:     https://zephyr.example.com\n"
      "Online since: 2019\n"
      "Nodes:        4\n"
      "Terminals:    ANSI, UTF-8\n"
      "Networks:     FidoNet (1:2/3), DoveNet\n"
      "\nAddresses\n"
      "telnet        zephyr.example.com\n"
      "ssh           zephyr.example.com port 2222  Members\n"
      "\nWelcome aboard.\n\n" +
      std::string(79, 'x') + "\n" + std::string(21, 'x') +
      "\n"
      "\nListed by al@Home BBS. Last updated 01 Nov 2026, first seen here 22 Oct 2026.\n"
      "[Hit a key]";
  EXPECT_TRUE(details[0].starts_with(want)) << details[0];
  EXPECT_FALSE(has(seen, "ann@example.com"));
}

TEST(BbsListViewer, OwnEntryFooterAndFieldsLeftOut) {
  UtcZone utc;
  ViewerRig rig({"1\r", " ", "Q\r"});
  StoredEntry own = sys("Home");
  // An entry marked local gets its own footer, and created_by, though set, is not named there.
  own.local = true;
  own.created_by = "someone";
  // 11:00 and 12:00 UTC share a date, so "first seen here" is left out. UtcZone matters: in
  // another zone midnight could fall between them.
  own.created_on = kNov1 - 3600;  // the same day
  // The page shows a year when the text starts with one, as 2019-06-01 does. This text does not,
  // so the "Online since" line is dropped.
  own.entry.first_online = "June 2019";
  own.entry.software.clear();
  rig.add(own);
  ASSERT_TRUE(rig.view());
  const auto details = screens(rig.seen(), "Home\n\n");
  ASSERT_EQ(details.size(), 1u) << rig.seen();
  EXPECT_TRUE(details[0].starts_with("Home\n\nLocation:     Town\n\nAddresses\ntelnet        home.example.com\n"
                                     "\nThis BBS's own entry. Last updated 01 Nov 2026.\n"))
      << details[0];
}

TEST(BbsListViewer, MenuActionAndBuiltInDoorAreRegistered) {
  EXPECT_NE(full_features()->action("bbslist"), nullptr);
  // An ASSERT, because the pointer is dereferenced two lines below.
  ASSERT_NE(full_features()->builtin_door("bbslist"), nullptr);
  BuiltinRig rig({"Q\r"});
  rig.run((*full_features()->builtin_door("bbslist"))(*rig.s, std::string()));
  EXPECT_TRUE(has(rig.seen(), "BBS List  0 systems, by name")) << ::testing::PrintToString(rig.raw());
}

TEST(BbsListViewer, WrapWords) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  // Thirty letters of two bytes each in UTF-8, 60 bytes in all. A width of 25 counts characters,
  // so the first line takes 50 bytes and the second the last 10.
  const std::string e30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\u00e9";
    return s;
  }();
  // Blank text still gives one empty line. Runs of spaces shrink to one, but a tab is kept as part
  // of its word. A word of 50 gives exactly two lines with no empty third, and an overlong word
  // starts on a line of its own.
  const Case cases[] = {
      {"", 25, {""}},
      {"   ", 25, {""}},
      {"one two", 25, {"one two"}},
      {"  runs   of  spaces ", 25, {"runs of spaces"}},
      {"a\tb c", 25, {"a\tb c"}},
      {std::string(25, 'a') + " b", 25, {std::string(25, 'a'), "b"}},
      {std::string(60, 'w'), 25, {std::string(25, 'w'), std::string(25, 'w'), std::string(10, 'w')}},
      {std::string(50, 'w'), 25, {std::string(25, 'w'), std::string(25, 'w')}},
      {"ab " + e30, 25, {"ab", e30.substr(0, 50), e30.substr(50)}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.want) << c.text;
}

TEST(BbsListViewer, ListDates) {
  UtcZone utc;
  EXPECT_EQ(format_list_date(kNov1), "01 Nov 2026");
  EXPECT_EQ(format_list_date(0), "01 Jan 1970");
  // A year this far off does not fit the int that struct tm holds it in, so there is no date to
  // print and the result is empty.
  EXPECT_EQ(format_list_date(std::numeric_limits<int64_t>::max()), "");
  EXPECT_EQ(format_list_date(std::numeric_limits<int64_t>::min()), "");
}
