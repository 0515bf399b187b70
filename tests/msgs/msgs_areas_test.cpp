// Message areas: lookup, read rights, stepping, the area list and the
// caller's new-scan set with its editor.
#include <gtest/gtest.h>

#include "tests/support/msgs_support.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// The CAFÉ area joins the second group at position 2, behind the two areas that two_groups puts
// there. Codes compare byte by byte once A to Z are folded: "caf\xC3\x89" matches because only c,
// a and f differ in case, while "caf\xC3\xA9" differs in its last byte, which is no ASCII letter.
// Blanks around a code are not trimmed.
TEST(FindMsgArea, CodesCompareWithoutAsciiCase) {
  Config c;
  c.groups = two_groups();
  Area cafe = make_area("CAF\xC3\x89", "Caf\xC3\xA9");  // CAFÉ
  c.groups[1].area.push_back(cafe);
  struct Case {
    std::string code;
    std::optional<std::pair<size_t, size_t>> want;
  } cases[] = {
      {"GENERAL", std::pair<size_t, size_t>{0, 0}},
      {"general", std::pair<size_t, size_t>{0, 0}},
      {"qNeT", std::pair<size_t, size_t>{1, 1}},
      {" GENERAL", std::nullopt},
      {"GENERAL ", std::nullopt},
      {"", std::nullopt},
      {"caf\xC3\x89", std::pair<size_t, size_t>{1, 2}},  // only ASCII letters fold
      {"caf\xC3\xA9", std::nullopt},                     // é is not É
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    auto got = find_msg_area(c, k.code);
    // Both sides must agree on whether there is a result before either optional is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_EQ(got->group, k.want->first);
      EXPECT_EQ(got->area, k.want->second);
      // The result points at the area inside the config itself, not at a copy, so it holds only
      // until the group or area vectors are changed.
      EXPECT_EQ(got->record, &c.groups[got->group].area[got->area]);
    }
  }
}

// Four gates stand before an area: the group's level and access string, and the area's read level
// and access string. Each row closes or opens one and leaves the others at 0 or empty, which ask
// for nothing. Levels are inclusive: group level 60 refuses a caller at 59 and admits one at 60.
// An access string that does not parse falls back to a fixed level instead of opening the area: 89
// is refused, 90 admitted.
TEST(ReadRights, LevelsAndAccessStrings) {
  struct Case {
    const char* name;
    uint8_t group_level;
    std::string group_access;
    uint8_t read_level;
    std::string read_access;
    uint8_t user_level;
    bool readable;
  } cases[] = {
      {"open to all", 0, "", 0, "", 10, true},
      {"below the group level", 60, "", 0, "", 59, false},
      {"at the group level", 60, "", 0, "", 60, true},
      {"below the area level", 0, "", 70, "", 69, false},
      {"group access refuses", 0, "LEVEL 80", 0, "", 79, false},
      {"area access refuses", 0, "", 0, "LEVEL 80", 79, false},
      {"area access admits", 0, "", 0, "LEVEL 80", 80, true},
      {"an access string that does not parse admits sysops only", 0, "", 0, "((", 89, false},
      {"... and sysops", 0, "", 0, "((", 90, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    b.config.groups[0].level = c.group_level;
    b.config.groups[0].access = c.group_access;
    b.config.groups[0].area[0].read_level = c.read_level;
    b.config.groups[0].area[0].read_access = c.read_access;
    User u = b.add_user("Reader", "secret1", c.user_level);
    Caller k(b, u);
    EXPECT_EQ(can_read_area(k.s(), 0, k.s().settings->groups[0].area[0]), c.readable);
    // The context form judges the same.
    AccessCtx ctx = access_ctx_outside(u, "local");
    EXPECT_EQ(can_read_area(k.s().settings->groups, ctx, 0, k.s().settings->groups[0].area[0]),
              c.readable);
  }
  MsgBoard b;
  User u = b.add_user("Reader", "secret1", 50);
  AccessCtx ctx = access_ctx_outside(u, "local");
  // The area passed in is a real one, but group position 7 is past the board's two groups. Without
  // a group whose rights could be tested, the answer has to be no.
  EXPECT_FALSE(can_read_area(b.config.groups, ctx, 7, b.config.groups[0].area[0]));
}

// step_group moves to the nearest group the caller may see, wraps at both ends and starts again at
// the first area. An out of range start is first brought into range: 7 with three groups leaves 1,
// and one step on gives 2.
TEST(Stepping, GroupsTheCallerSeesAndAreasWithoutRights) {
  struct Case {
    const char* name;
    std::vector<uint8_t> group_levels;  // one group per entry, two areas each
    size_t start_group;
    size_t start_area;
    int delta;
    size_t want_group;
  } cases[] = {
      {"next group", {0, 0, 0}, 0, 1, +1, 1},
      {"previous from the first wraps to the last", {0, 0, 0}, 0, 1, -1, 2},
      {"hidden groups are passed over", {0, 99, 0}, 0, 1, +1, 2},
      {"previous from the first to the last seen", {0, 0, 99}, 0, 1, -1, 1},
      {"no group seen: the group stays", {99, 99, 99}, 1, 1, +1, 1},
      {"only the current one seen: it stays", {99, 0, 99}, 1, 1, -1, 1},
      {"an out of range start steps from its remainder", {0, 0, 0}, 7, 1, +1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    b.config.groups.clear();
    for (uint8_t lv : c.group_levels) {
      Group g;
      g.name = "G";
      g.level = lv;
      // The size is taken before the push, so it equals the new group's position and the codes
      // differ between groups: A0 and B0, then A1 and B1.
      g.area = {make_area("A" + std::to_string(b.config.groups.size()), "a"),
                make_area("B" + std::to_string(b.config.groups.size()), "b")};
      b.config.groups.push_back(g);
    }
    // Level 50 lies between the two group levels in the table, so groups at 0 are seen and groups
    // at 99 are hidden.
    Caller k(b, b.add_user("Walker", "secret1", 50));
    msg_state(k.s()).group = c.start_group;
    msg_state(k.s()).area = c.start_area;
    step_group(k.s(), c.delta);
    EXPECT_EQ(msg_state(k.s()).group, c.want_group);
    // Each row starts at area 1, so this shows that the area is reset even where the group stays
    // as it was.
    EXPECT_EQ(msg_state(k.s()).area, 0u);
  }

  MsgBoard b;
  // The caller below has level 50 and still lands on this area. Code that uses the position after
  // a step has to test the read right itself.
  b.config.groups[0].area[1].read_level = 99;  // stepping tests no rights
  Group empty;
  empty.name = "Empty";
  b.config.groups.push_back(empty);
  Caller k(b, b.add_user("Walker", "secret1", 50));
  step_area(k.s(), +1);
  EXPECT_EQ(msg_state(k.s()).area, 1u);
  // The first group has two areas, so a step on from 1 wraps to 0, and the step back below wraps
  // from 0 to 1.
  step_area(k.s(), +1);
  EXPECT_EQ(msg_state(k.s()).area, 0u);
  step_area(k.s(), -1);
  EXPECT_EQ(msg_state(k.s()).area, 1u);
  msg_state(k.s()).group = 2;  // a group with no areas
  msg_state(k.s()).area = 0;
  step_area(k.s(), +1);
  EXPECT_EQ(msg_state(k.s()).area, 0u);
  // Unlike step_group, step_area does not bring a bad group into range. With three groups, 9 would
  // leave 0, whose two areas would turn the step into area 1; the area stays 0 instead.
  msg_state(k.s()).group = 9;  // no such group
  step_area(k.s(), +1);
  EXPECT_EQ(msg_state(k.s()).area, 0u);

  MsgBoard none;
  none.config.groups.clear();
  Caller n(none, none.add_user("Walker", "secret1", 50));
  // A start other than 0 is needed here, since a reset to the first area would otherwise go
  // unnoticed.
  msg_state(n.s()).area = 3;
  step_group(n.s(), +1);
  EXPECT_EQ(msg_state(n.s()).group, 0u);
  EXPECT_EQ(msg_state(n.s()).area, 3u);  // with no groups nothing changes
}

TEST(AreaList, CountsReadableAreasAndPicks) {
  MsgBoard b;
  // After these lines the first group holds GENERAL, CHAT, SECRET and NEWS. The list numbers areas
  // by position plus one, so News shows as 4 although the caller at level 50 never sees number 3.
  b.config.groups[0].area.push_back(make_area("SECRET", "Sysops only"));
  b.config.groups[0].area[2].read_level = 90;
  b.config.groups[0].area.push_back(make_area("NEWS", "News"));
  b.post("GENERAL", "one");
  const Msg two = b.post("GENERAL", "two");
  delete_msg(b.db, two.id);
  b.post("GENERAL", "three");
  hold_msg(b.db, b.post("NEWS", "held").id);
  User u = b.add_user("Lister", "secret1", 50);

  {
    // The number of an area the caller may not read is still taken.
    Caller k = plain_caller(b, u, {{"]: ", "3\r"}});
    k.run(msgs_show_new_counts(k.s(), 0));
    const std::string out = k.seen();
    EXPECT_NE(out.find("\r\nLocal message areas:\r\n\r\nNum \xE2\x94\x82  Msgs \xE2\x94\x82 Name\r\n"),
              std::string::npos)
        << out;
    // The star marks the caller's current area. Its count is 2 because the deleted message, one of
    // three posted, is left out.
    EXPECT_NE(out.find("*  1\xE2\x94\x82     2 \xE2\x94\x82 General chat\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   2\xE2\x94\x82     0 \xE2\x94\x82 Chit chat\r\n"), std::string::npos) << out;
    // The only post in NEWS is held, and held messages are not counted either.
    EXPECT_NE(out.find("   4\xE2\x94\x82     0 \xE2\x94\x82 News\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sysops only"), std::string::npos);
    EXPECT_NE(out.find("Which, Quit or [1]: "), std::string::npos);
    EXPECT_EQ(msg_state(k.s()).group, 0u);
    EXPECT_EQ(msg_state(k.s()).area, 2u);
  }
  {
    // Listing another group: choosing makes it current; Enter keeps all.
    Caller k = plain_caller(b, u, {{"]: ", "2\r"}});
    // The current area is 1 both before and after the choice, so the change of group is what
    // proves that the answer was taken. The prompt offers the same area counted from one, hence
    // [2].
    msg_state(k.s()).area = 1;
    k.run(msgs_show_new_counts(k.s(), 1));
    EXPECT_NE(k.seen().find("Which, Quit or [2]: "), std::string::npos);
    EXPECT_EQ(msg_state(k.s()).group, 1u);
    EXPECT_EQ(msg_state(k.s()).area, 1u);
    Caller e = plain_caller(b, u, {{"]: ", "\r"}});
    msg_state(e.s()).area = 1;
    e.run(msgs_show_new_counts(e.s(), 0));
    EXPECT_EQ(msg_state(e.s()).group, 0u);
    EXPECT_EQ(msg_state(e.s()).area, 1u);
  }
  {
    // A position past the groups ends at once; a group without areas shows
    // both headings and the prompt, and no number is taken.
    Caller k = plain_caller(b, u);
    k.run(msgs_show_new_counts(k.s(), 5));
    EXPECT_EQ(k.seen(), "");
  }
  MsgBoard e;
  e.config.groups.push_back(Group{"Bare", "", 0, "", {}});
  Caller k = plain_caller(e, e.add_user("Lister", "secret1", 50), {{"]: ", "1\r"}});
  k.run(msgs_show_new_counts(k.s(), 2));
  EXPECT_NE(k.seen().find("Bare message areas:"), std::string::npos);
  EXPECT_NE(k.seen().find("Num "), std::string::npos);
  // The answer "1" lies outside an empty list, so the caller stays in group 0 and is not moved to
  // the listed group 2.
  EXPECT_EQ(msg_state(k.s()).group, 0u);
  EXPECT_EQ(msg_state(k.s()).area, 0u);
}

// An area is in the set when the caller may read it and its flag is on. The flag is the caller's
// stored row if there is one, otherwise the area's default_scan.
TEST(NewScanSet, FlagsDefaultToTheAreaAndRowsDecideAfterwards) {
  MsgBoard b;
  b.config.groups[0].area[1].default_scan = false;  // CHAT
  b.config.groups[1].area[1].read_level = 99;       // QNET, unreadable
  User u = b.add_user("Scanner", "secret1", 50);
  Caller k(b, u);
  // Each call asks newscan_areas again, so the second comparison sees the rows stored in between.
  // The group position stands before the code, so the test also fixes that groups and areas come
  // in config order.
  auto codes = [&] {
    std::vector<std::string> out;
    for (const auto& na : newscan_areas(k.s())) out.push_back(std::to_string(na.group) + na.area.code);
    return out;
  };
  EXPECT_EQ(codes(), (std::vector<std::string>{"0GENERAL", "1FIDO"}));
  // The rows override the default in both directions: CHAT is off by default and comes in, FIDO is
  // on and drops out. QNET stays out both times because its read level of 99 is tested apart from
  // the flag.
  set_scan(b.db, u.id, "CHAT", true);
  set_scan(b.db, u.id, "FIDO", false);
  EXPECT_EQ(codes(), (std::vector<std::string>{"0GENERAL", "0CHAT"}));

  MsgBoard none;
  none.config.groups.clear();
  Caller n(none, none.add_user("Scanner", "secret1", 50));
  EXPECT_TRUE(newscan_areas(n.s()).empty());
}

// Numbers count from one within the group shown, and each group here has two areas, so "0", "3"
// and "99" fall outside. The two boards' ends meet: with two groups, both "]" and "[" from the
// first lead to group 1.
TEST(NewScanEditor, CommandsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // each typed at one prompt
    std::vector<bool> want;          // GENERAL, CHAT, then the group shown last
    size_t want_group = 0;
  } cases[] = {
      {"a number flips one area", {"2"}, {true, false}},
      {"+ and a number flips too", {"+1"}, {false, true}},
      {"twice flips back", {"1", "1"}, {true, true}},
      {"all off then one on", {"n", "2"}, {false, true}},
      {"all on", {"n", "a"}, {true, true}},
      {"nonsense changes nothing", {"2x", "0", "3", "+", "-", "-1", "99"}, {true, true}},
      {"] moves to the next group", {"]", "1"}, {false, true}, 1},
      {"[ from the first goes to the last", {"[", "2"}, {true, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgBoard b;
    User u = b.add_user("Editor", "secret1", 50);
    std::vector<DialogStream::Step> steps;
    for (const auto& l : c.lines) steps.push_back({"Quit: ", l + "\r"});
    steps.push_back({"Quit: ", "q\r"});
    Caller k = plain_caller(b, u, steps);
    k.run(edit_new_scan(k.s()));
    EXPECT_EQ(msg_state(k.s()).group, c.want_group);
    // The flags are read from the group the editor ended in, since "1" after "]" flips an area of
    // the second group and not of the first.
    const Group& g = k.s().settings->groups[c.want_group];
    // get_scan is given the area's default, so areas the caller never touched, which have no row,
    // are judged by the same rule as the flipped ones.
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(get_scan(b.db, u.id, g.area[i].code, g.area[i].default_scan), c.want[i]) << i;
    // The list is shown again after every line, then once more at "q".
    EXPECT_EQ(count_of(k.seen(), "New-scan areas in "), c.lines.size() + 1);
  }
  MsgBoard b;
  User u = b.add_user("Editor", "secret1", 50);
  Caller k = plain_caller(b, u, {{"Quit: ", "2\r"}, {"Quit: ", "\r"}});
  k.run(edit_new_scan(k.s()));
  EXPECT_NE(k.seen().find("  1 [on]  General chat\r\n  2 [off] Chit chat\r\n"), std::string::npos)
      << k.seen();
}

}  // namespace
