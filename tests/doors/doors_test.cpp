/*
 * Runs the door menus and the door runner on a test board with scripted callers. A test sets up
 * the board's door sections or a single door, puts a session on a node with a list of prompts and
 * the keys that answer them, drives the coroutine to its end with run_fake, and then looks at what
 * the caller saw. The section tests cover the lists, the lookup by code and the parent chain; the
 * runner tests cover the price, the refusals, the hold on a single-node door and failed starts.
 * That hold lives in the server's door_nodes map, keyed by the door's code in capitals, which some
 * tests fill to play another node.
 */
#include <gtest/gtest.h>

#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "doors/doors.hpp"
#include "server/server.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/shell_support.hpp"
#include "tests/support/style_marks.hpp"

namespace kestrove::testing {
namespace {

using doors::find_door_by_code;

// The door has no price and no single-node or ANSI rule until a test sets one. The text is the
// name of the built-in program; a name the runner doesn't know still passes through all the checks
// before the door runs.
Door builtin_door(std::string code, std::string name, std::string text) {
  Door d;
  d.code = std::move(code);
  d.name = std::move(name);
  d.kind = DoorKind::Builtin;
  d.builtin = std::move(text);
  return d;
}

// An empty parent puts the section at the top level; otherwise parent is the code of the section
// above it.
DoorSection section(std::string code, std::string name, std::string parent = "") {
  DoorSection s;
  s.code = std::move(code);
  s.name = std::move(name);
  s.parent = std::move(parent);
  return s;
}

TEST(DoorSections, NoSectionsSaySoWithoutAPause) {
  Board b;
  OnNode on(b);
  on.s->user = b.add_user("Bob", "secret1");
  // The caller has no script here, so nothing would answer a pause.
  run_fake(b.time, b.io, doors::door_sections_menu(*on.s));
  EXPECT_NE(on.seen().find("There are no doors yet."), std::string::npos);
  EXPECT_EQ(on.seen().find("[Hit a key]"), std::string::npos);
}

TEST(DoorSections, OneOrTwoColumnsByEntriesAndWidth) {
  struct Case {
    size_t entries;
    uint16_t cols;
    bool two;
  };
  // Both limits are met from each side: a second column needs more than 10 entries and at least 80
  // columns. 11 entries at 80 columns get it; 10 at 80 and 11 at 79 don't.
  for (Case c : {Case{10, 80, false}, Case{11, 80, true}, Case{11, 79, false}}) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.cols) + " columns");
    Board b;
    DoorSection sec = section("GAMES", "Games");
    // The first label is 40 characters long, too wide for half a line, so that the cut shows in
    // the two-column layout and its absence in the other.
    for (size_t i = 1; i <= c.entries; ++i)
      sec.door.push_back(builtin_door("D" + std::to_string(i), (i == 1 ? std::string(40, 'L') : "Door " + std::to_string(i)), "who"));
    b.config.door_sections = {sec};
    OnNode on(b, {{"uit: ", "q\r"}});
    on.s->user = b.add_user("Bob", "secret1");
    on.s->term.cols = c.cols;
    run_fake(b.time, b.io, doors::door_sections_menu(*on.s));
    const std::string seen = on.seen();
    // Exactly one section: straight into its list.
    EXPECT_EQ(seen.find("Select"), std::string::npos);
    EXPECT_NE(seen.find("External Programs:"), std::string::npos) << seen;
    // Each column has its own heading, so the number of "Num " texts is the number of columns
    // drawn.
    const size_t heads = [&] {
      size_t n = 0;
      for (size_t at = seen.find("Num "); at != std::string::npos; at = seen.find("Num ", at + 1)) ++n;
      return n;
    }();
    EXPECT_EQ(heads, c.two ? 2u : 1u);
    if (c.two) {
      // Six rows on the left; the long label is cut to 32 there.
      EXPECT_NE(seen.find(std::string(32, 'L')), std::string::npos) << seen;
      EXPECT_EQ(seen.find(std::string(33, 'L')), std::string::npos) << seen;
    } else {
      // The line end straight after the 40th character shows that the label is whole.
      EXPECT_NE(seen.find(std::string(40, 'L') + "\r\n"), std::string::npos);
    }
  }
}

TEST(DoorSections, ANumberAndEnterOpenTheListAndStayThere) {
  // The sections menu and a sub-section in a door list: "2" alone and "2"
  // with Enter open the second entry's list, which waits for its own key;
  // an Enter typed at that list later still leaves it.
  DoorSection games = section("GAMES", "Games"), cards = section("CARDS", "Cards"),
              poker = section("POKER", "Poker", "GAMES");
  // With games and cards both at the top level, the sections menu comes up first. With poker under
  // games there is only one top section, so the caller starts in the Games list, where Door 1 is
  // entry 1 and Poker is entry 2.
  games.door.push_back(builtin_door("D1", "Door 1", "who"));
  cards.door.push_back(builtin_door("D2", "Door 2", "who"));
  poker.door.push_back(builtin_door("D3", "Door 3", "who"));
  struct Case {
    const char* name;
    std::vector<DoorSection> sections;
    std::string first_prompt, typed, trail, at_list;
  };
  const Case cases[] = {
      {"the sections menu, 2 Enter", {games, cards}, "]: ", "2\r", "Cards", "q"},
      {"the sections menu, 2", {games, cards}, "]: ", "2", "Cards", "q"},
      {"the sections menu, an Enter later", {games, cards}, "]: ", "2\r", "Cards", "\r"},
      {"a sub-section, 2 Enter", {games, poker}, "uit: ", "2\r", "Games \xC2\xBB Poker", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.config.door_sections = c.sections;
    // The second step types nothing and only waits for the new list's trail. Without it, the next
    // "uit: " could be taken for the prompt just answered, since a door list asks with the same
    // words as its sub-section. The last step leaves the outer menu.
    OnNode on(b, {{c.first_prompt, c.typed}, {c.trail, ""}, {"uit: ", c.at_list}, {c.first_prompt, "q"}});
    on.s->user = b.add_user("Bob", "secret1");
    on.s->term.styles = style_marks();
    on.s->term.utf8 = true;  // the trail's "»" as written here
    run_fake(b.time, b.io, doors::door_sections_menu(*on.s));
    const std::string seen = on.seen();
    // The section's name may also stand in the menu above, so it is searched for together with
    // what follows it in the list, and the prompt only from there on.
    const size_t list = seen.find(c.trail + " \x1b");
    ASSERT_NE(list, std::string::npos) << seen;
    // The list's own prompt got the caller's key, not the Enter after "2".
    const std::string answer = c.at_list == "q" ? "Q\r\n" : "\r\n";
    EXPECT_NE(seen.find("uit: <input>" + answer, list), std::string::npos) << seen;
    // All four steps were used, so leaving the inner list brought the caller back to the outer one
    // and not out of the doors altogether.
    EXPECT_EQ(on.log->steps_done, 4u) << seen;
  }
}

TEST(DoorSections, FindingADoorByCodeFollowsTheEntryRule) {
  Board b;
  DoorSection top = section("TOP", "Top");
  DoorSection staff = section("STAFF", "Staff", "TOP");
  // The staff section stands before the open one, so its "Lord" is the first match for the code
  // although "LORD" can be entered by everyone.
  staff.sysop_only = true;
  staff.door.push_back(builtin_door("Lord", "Legend", "who"));
  DoorSection open = section("OPEN", "Open");
  open.door.push_back(builtin_door("LORD", "Other copy", "who"));
  open.door.push_back(builtin_door("TW", "Trade Wars", "who"));
  b.config.door_sections = {top, staff, open};
  // 89 and 90 lie on the two sides of the sysop level. At 89 the lookup of "lord" comes back
  // empty, while "tw" is found at both. Blanks around the code and its case don't matter.
  for (uint8_t level : {89, 90}) {
    SCOPED_TRACE(int(level));
    OnNode on(b);
    on.s->user = b.add_user("U" + std::to_string(level), "secret1", level);
    auto lord = find_door_by_code(*on.s, "  lord ");
    // The first door of that code decides; another section's copy is never
    // taken instead.
    EXPECT_EQ(lord.has_value(), level >= 90);
    if (lord) {
      EXPECT_EQ(lord->name, "Legend");
    }
    EXPECT_TRUE(find_door_by_code(*on.s, "tw"));
  }
}

TEST(DoorSections, ParentLoopsAreCutAndTheTrailShowsEachOnce) {
  std::vector<DoorSection> all = {section("A", "Alpha", "B"), section("B", "Beta", "A"),
                                  section("S", "Self", "S")};
  // From A the walk goes up to B, whose parent is A again, and stops there. The path is given from
  // the top down, so B comes first and the section asked for last. A section that is its own
  // parent gives just itself.
  auto path = doors::door_section_path(all, "a");
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path.front()->code, "B");
  EXPECT_EQ(path.back()->code, "A");
  EXPECT_EQ(doors::door_section_path(all, "S").size(), 1u);
  EXPECT_TRUE(doors::door_section_path(all, "none").empty());
}

TEST(DoorSections, TreeWalkStopsDescendingAtDepth31) {
  std::vector<std::pair<std::string, std::string>> records;
  // A single chain: S0 is at the top and each later section hangs under the one before it, so a
  // section's index is also its depth.
  for (int i = 0; i < 40; ++i) records.emplace_back("S" + std::to_string(i), i ? "S" + std::to_string(i - 1) : "");
  std::vector<std::pair<size_t, unsigned>> out;
  doors::section_tree_walk(records, "", 0, out);
  // Depths 0 to 31 make 32 entries. S31 is still listed, but the walk does not go below it, which
  // leaves out S32 to S39.
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out.back(), (std::pair<size_t, unsigned>{31, 31}));
}

TEST(DoorRunner, PriceIsAskedAndTakenOnlyWhenItApplies) {
  struct Case {
    const char* name;
    int64_t cost;
    bool enabled;
    uint8_t level;
    int64_t credits;
    bool asked;
    int64_t left;
  };
  const Case cases[] = {
      {"free door", 0, true, 50, 10, false, 10},
      {"credits switched off", 5, false, 50, 10, false, 10},
      {"a sysop pays nothing", 5, true, 90, 10, false, 10},
      {"exactly enough", 5, true, 50, 5, true, 0},
      {"one too few", 5, true, 50, 4, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.config.main.credits.enabled = c.enabled;
    Door d = builtin_door("W", "Who", "who");
    d.cost = c.cost;
    // The price applies only with credits switched on, a cost above 0 and a level below 90. Of the
    // cases, only 4 credits against a cost of 5 is too few; the sysop with 10 isn't even asked.
    const bool too_few = c.enabled && c.cost > 0 && c.level < 90 && c.credits < c.cost;
    // The caller answers what is asked: Enter (yes) to the price, a key at
    // the pause after "too few"; the who list itself asks nothing.
    std::vector<DialogStream::Step> steps;
    if (c.asked) steps.push_back({"Go ahead", "\r"});
    if (too_few) steps.push_back(kPause);
    OnNode on(b, steps);
    User u = b.add_user("Bob", "secret1", c.level);
    {
      DbGuard g(b.db);
      // The credits are written straight to the database, and the session's user is read back
      // afterwards so that both start from the same amount.
      Stmt(g, "UPDATE users SET credits=?1 WHERE id=?2").binds(c.credits, u.id).run();
    }
    on.s->user = *user_by_id(b.db, u.id);
    run_fake(b.time, b.io, doors::run_door(*on.s, d));
    const std::string seen = plain_text(on.seen());
    EXPECT_EQ(seen.find("Who costs 5 credits. Go ahead") != std::string::npos, c.asked) << seen;
    EXPECT_EQ(seen.find("Who costs 5 credits and you have 4.") != std::string::npos, too_few) << seen;
    // The door itself ran unless the caller could not pay.
    EXPECT_EQ(seen.find("Node  User") != std::string::npos, !too_few) << seen;
    // The stored user and the session's copy must both show the payment: 5 credits less 5 leaves 0
    // in each.
    EXPECT_EQ(user_by_id(b.db, u.id)->credits, c.left);
    EXPECT_EQ(on.s->user.credits, c.left);
  }
}

// The runner's refusals and notices, and the section list's question, are
// drawn in their styles from the caller's theme.
TEST(DoorRunner, LinesTakeTheCallersStyles) {
  struct Case {
    const char* name;
    std::string restrict;
    bool ansi;
    bool held_elsewhere;
    std::string line;
  };
  const Case cases[] = {
      {"doors switched off", "X", true, false, "<refusal>Doors are switched off for your account.<plain>\r\n"},
      {"no ANSI", "", false, false, "<refusal>This door needs an ANSI terminal.<plain>\r\n"},
      {"held on another node", "", true, true, "<notice>Another caller is in that door. Try again soon.<plain>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    // The door is single-node and needs ANSI in every case, so each case trips just one of the
    // checks. The door's code in small letters still meets the "LORD" hold, whose value is a node
    // other than the caller's.
    Door d = builtin_door("lord", "Legend", "no such program");
    d.single_node = true;
    d.ansi_only = true;
    OnNode on(b, {kPause});
    on.s->user = b.add_user("Bob", "secret1");
    on.s->user.restrict = c.restrict;
    on.s->term.ansi = c.ansi;
    on.s->term.styles = style_marks();
    if (c.held_elsewhere) b.srv().door_nodes.with([&](auto& m) { m["LORD"] = uint16_t(on.s->node + 1); });
    run_fake(b.time, b.io, doors::run_door(*on.s, d));
    EXPECT_NE(on.seen().find(c.line), std::string::npos) << on.seen();
  }
  Board b;
  DoorSection sec = section("GAMES", "Games");
  sec.door.push_back(builtin_door("D1", "Door 1", "who"));
  b.config.door_sections = {sec};
  OnNode on(b, {{"uit: ", "q\r"}});
  on.s->user = b.add_user("Bob", "secret1");
  on.s->term.styles = style_marks();
  run_fake(b.time, b.io, doors::door_sections_menu(*on.s));
  // The question is drawn in pieces, with an escape sequence between "Which or " and "uit: ". It
  // can't be found as one text, which is also why the scripts wait for "uit: " alone.
  EXPECT_NE(on.seen().find("\r\n<prompt>Which or \x1b"), std::string::npos) << on.seen();
  EXPECT_NE(on.seen().find("<prompt>uit: <input>"), std::string::npos) << on.seen();
}

TEST(DoorRunner, SingleNodeDoorIsHeldForOneNodeAndFreedAfter) {
  Board b;
  Door d = builtin_door("lord", "Legend", "no such program");
  d.single_node = true;
  OnNode on(b, {kPause});
  on.s->user = b.add_user("Bob", "secret1");
  // Another node holds the door (its codes differ only in case).
  b.srv().door_nodes.with([&](auto& m) { m["LORD"] = uint16_t(on.s->node + 1); });
  run_fake(b.time, b.io, doors::run_door(*on.s, d));
  // An io_context that has run out of work stays stopped until it is restarted; without this the
  // second run would return at once.
  b.io.restart();
  EXPECT_NE(on.seen().find("Another caller is in that door. Try again soon."), std::string::npos);
  // A refused door is not logged as run. The line appears only after the second attempt, which
  // gets past the hold.
  EXPECT_FALSE(b.logged("Bob ran Legend"));

  b.srv().door_nodes.with([&](auto& m) { m.clear(); });
  run_fake(b.time, b.io, doors::run_door(*on.s, d));
  EXPECT_NE(on.seen().find("Unknown built-in program no such program."), std::string::npos);
  EXPECT_TRUE(b.logged("Bob ran Legend"));
  // The hold is given back even though the built-in program was unknown; otherwise no other node
  // could enter the door any more.
  EXPECT_TRUE(b.srv().door_nodes.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(b.srv().node_doors.with([](auto& m) { return m.empty(); }));
  // The colour after a door always goes out in full.
  EXPECT_EQ(on.s->term.lines, 0u);
}

TEST(DoorRunner, ADoorThatFailsIsReportedAndLogged) {
  Board b;
  // A DOS door whose emulator program names no file.
  b.config.main.dosbox.program = (b.dir / "nowhere" / "dosbox").string();
  Door d = builtin_door("DD", "Dos Door", "");
  d.kind = DoorKind::Dos;
  OnNode on(b, {kPause});
  on.s->user = b.add_user("Bob", "secret1");
  run_fake(b.time, b.io, doors::run_door(*on.s, d));
  // The error has an outer text and a cause. The caller gets the outer one, and the log has both,
  // joined by a colon.
  const std::string outer = "starting DOSBox (" + b.config.main.dosbox.program + ")";
  // The caller reads the outermost text only.
  EXPECT_NE(on.seen().find("That door couldn't start: " + outer), std::string::npos) << on.seen();
  EXPECT_EQ(on.seen().find(outer + ":"), std::string::npos) << on.seen();
  const auto lines = b.log_lines();
  // The size is asserted first because the next line counts back two from the end. The run is
  // logged before the start is tried, so a door that fails still has its "ran" line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Bob ran Dos Door");
  EXPECT_EQ(lines.back(), "door DD failed: " + outer + ": No such file or directory");
}

TEST(DoorRunner, BuiltinTextsAreMatchedExactly) {
  struct Case {
    const char* text;
    bool unknown;
  };
  // Neither case nor blanks are forgiven here, unlike in the lookup of a door by its code: "Who"
  // and "who " are both unknown.
  for (Case c : {Case{"who", false}, Case{"Who", true}, Case{"who ", true}, Case{"", true}}) {
    SCOPED_TRACE(c.text);
    Board b;
    OnNode on(b, {kPause});
    on.s->user = b.add_user("Bob", "secret1");
    run_fake(b.time, b.io, doors::run_builtin_door(*on.s, c.text));
    const std::string want = std::string("Unknown built-in program ") + c.text + ".";
    EXPECT_EQ(on.seen().find(want) != std::string::npos, c.unknown) << on.seen();
  }
}

}  // namespace
}  // namespace kestrove::testing
