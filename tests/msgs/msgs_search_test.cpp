// Finding text in messages, driven by scripted keys.
#include <gtest/gtest.h>

#include "msgs/msgs.hpp"
#include "tests/support/builtins_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// GENERAL's description is longer than the 20-character area column and TECH's is shorter, so the
// tests see both the cut and the padding.
void two_areas(BuiltinRig& rig) {
  Group g;
  g.name = "Local";
  g.area = {area("GENERAL", "General chatter about everything"), area("TECH", "Tech")};
  rig.settings().groups = {g};
}

}  // namespace

// The scripted keys are the search text, yes to searching all areas, and the key that answers the
// closing pause.
TEST(MessageSearch, ListsMatchesOfEveryScannedAreaWithTheirColumns) {
  BuiltinRig rig({"harbour\r", "y", " "});
  two_areas(rig);
  post(rig, "GENERAL", "Captain Haddock of the Sea", "The harbour at dawn");
  post(rig, "GENERAL", "Bob", "Nothing here");
  post(rig, "TECH", "Carol", "HARBOUR lights, in capitals");
  rig.run(message_search(*rig.s));
  const std::string seen = rig.seen();
  // Area and sender cut to 20 characters, the number in 5 columns, the subject whole.
  EXPECT_NE(seen.find("General chatter abou     1 Captain Haddock of t The harbour at dawn\n"), std::string::npos)
      << seen;
  // Lower-case search text finds capitals too, and the number is 1 again because each area numbers
  // its own messages.
  EXPECT_NE(seen.find("Tech                     1 Carol                HARBOUR lights, in capitals\n"),
            std::string::npos);
  EXPECT_EQ(seen.find("Nothing here"), std::string::npos);
  EXPECT_NE(seen.find("2 found."), std::string::npos);
  EXPECT_NE(seen.find("[Hit a key]"), std::string::npos);
}

// No subject holds a percent sign or underscore, so taken literally the text would find nothing.
// GENERAL gives 200 of its 205 and TECH all 3, which makes 203.
TEST(MessageSearch, WildcardsAloneMatchEverythingUpToTwoHundredPerArea) {
  BuiltinRig rig({"%_%\r", "y", " "});
  two_areas(rig);
  // The script holds no key for a page pause, so the long listing has to run through without one.
  rig.s->term.paging = false;
  post(rig, "GENERAL", "Bob", "note", 205);
  post(rig, "TECH", "Bob", "tip", 3);
  rig.run(message_search(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("203 found."), std::string::npos) << seen.substr(seen.size() - 300);
  // The 200 lowest numbers of GENERAL are shown.
  EXPECT_NE(seen.find("  200 Bob"), std::string::npos);
  EXPECT_EQ(seen.find("  201 Bob"), std::string::npos);
}

TEST(MessageSearch, QuittingAPagePauseSkipsTheRestOfEachArea) {
  // A 6-row screen pauses after five lines; Q there stops GENERAL, and TECH
  // still prints its first match.
  BuiltinRig rig({"note\r", "y", "q", " "});
  two_areas(rig);
  rig.s->term.rows = 6;
  rig.s->user.pause = true;
  rig.s->term.paging = true;
  post(rig, "GENERAL", "Bob", "note", 10);
  post(rig, "TECH", "Bob", "note", 3);
  rig.run(message_search(*rig.s));
  const std::string seen = rig.seen();
  // The space after "abou" matches only the cut column, since the full description has a "t"
  // there.
  const size_t general_lines = count_of(seen, "General chatter abou ");
  const size_t tech_lines = count_of(seen, "Tech                 ");
  EXPECT_LT(general_lines, 10u) << seen;
  EXPECT_EQ(tech_lines, 1u) << seen;
  // The total covers the matches printed, not the 13 posted.
  EXPECT_NE(seen.find(std::to_string(general_lines + tech_lines) + " found."), std::string::npos) << seen;
}

TEST(MessageSearch, EmptyTextEndsAtOnceAndNoCurrentAreaFindsNothing) {
  {
    BuiltinRig rig({"\r"});
    two_areas(rig);
    rig.run(message_search(*rig.s));
    EXPECT_EQ(rig.seen().find("found."), std::string::npos);
    EXPECT_EQ(rig.seen().find("Search all areas"), std::string::npos);
  }
  {
    BuiltinRig rig({"note\r", "n", " "});
    two_areas(rig);
    post(rig, "GENERAL", "Bob", "note");
    // Only one group exists, so group 5 leaves no current area. The answer "n" keeps the search to
    // the current area, and the note in GENERAL must stay unfound.
    msg_state(*rig.s).group = 5;
    rig.run(message_search(*rig.s));
    EXPECT_NE(rig.seen().find("0 found."), std::string::npos);
    EXPECT_NE(rig.seen().find("[Hit a key]"), std::string::npos);
  }
}
