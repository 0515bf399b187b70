/*
 * Checks the access-string language in two stages: access_parse turns text into a tree or an
 * error, and access_allows decides whether a user in a given context gets in. Both stages are
 * driven by tables, the first comparing printed trees, the second setting up a user, a context and
 * a clock time for each row. Evaluation reads the process-wide clock, so the fixture installs a
 * manual one along with a fixed time zone and takes the clock out again afterwards. The last test
 * calls the small value, time, weekday and flag helpers directly, since many table results rest on
 * them.
 */
#include "rules/access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

// ---- Parsing ----------------------------------------------------------------

struct ParseCase {
  std::string text;
  std::string want;  // the tree's debug text, or "error: " and the error
};

// Folds both outcomes into one string, so a single table can hold trees and errors. The tree is
// dereferenced only when the parse succeeded.
std::string parse_text(const std::string& text) {
  AccessParseResult r = access_parse(text);
  return r ? debug_text(*r.expr) : "error: " + r.error;
}

TEST(AccessParse, TextsGiveTreesOrErrors) {
  // A run of terms prints as and(...), and "|" puts an or(...) around such runs. A key stays
  // current until the next one, so later values reuse it, and a word that is no keyword becomes a
  // value of Level at the start. Flag sets print from 0: FLAG2 is Flag(1). A NOT after a key
  // belongs to that key, so "ANSI NOT GUEST" negates Ansi and leaves Guest alone. "FLAG ABC"
  // splits into one test per letter, while "EXEMPT AB" stays one word. A number too large for 64
  // bits is held at the largest value.
  const ParseCase cases[] = {
      // The current key starts as Level and carries on to bare values.
      {"60", "and(Level 60)"},
      {"LEVEL 50 60", "and(Level 50, Level 60)"},
      {"FLAG A B", "and(Flag(0) \"A\", Flag(0) \"B\")"},
      {"FLAG2 A B", "and(Flag(1) \"A\", Flag(1) \"B\")"},
      // Case, $-codes and glued values.
      {"level 60 and not flag b", "and(Level 60, not(Flag(0) \"B\"))"},
      {"$L60$FA", "and(Level 60, Flag(0) \"A\")"},
      {"$l5 $[ $g", "and(Level 5, Ansi, Local)"},
      {"$B", "and(Never)"},
      {"LEVEL60", "and(Level 60)"},
      {"LEVEL 60", "and(Level 60)"},
      {"LEVEL=60", "and(Level=60)"},
      {"LEVEL EQUAL TO 60", "and(Level=60)"},
      {"LEVEL EQUALS 60", "and(Level=60)"},
      // NOT before a keyword, between keyword and value, and after a flag digit.
      {"NOT NOT SYSOP", "and(Sysop)"},
      {"LEVEL NOT 60", "and(not(Level 60))"},
      {"ANSI NOT GUEST", "and(not(Ansi), Guest)"},
      {"!(SYSOP | GUEST)", "and(not(or(and(Sysop), and(Guest))))"},
      {"FLAG 2 NOT A", "and(not(Flag(1) \"A\"))"},
      // AND binds tighter than OR.
      {"ANSI | SYSOP & GUEST", "or(and(Ansi), and(Sysop, Guest))"},
      {"A B | C", "or(and(Level \"A\", Level \"B\"), and(Level \"C\"))"},
      // Flag sets and several letters.
      {"FLAG2AB", "and(and(Flag(1) \"A\", Flag(1) \"B\"))"},
      {"FLAG 2 A", "and(Flag(1) \"A\")"},
      {"FLAG1 3B", "and(Flag(2) \"B\")"},
      {"FLAG 3", "and(Flag(2) \"\")"},
      {"FLAG 2A B", "and(Flag(1) \"A\", Flag(1) \"B\")"},
      {"FLAG ABC", "and(and(Flag(0) \"A\", Flag(0) \"B\", Flag(0) \"C\"))"},
      {"EXEMPT AB", "and(Exempt \"AB\")"},
      // Values: times stay words, numbers become numbers.
      {"TIME 12:30", "and(Time \"12:30\")"},
      {"TIME 12", "and(Time \"12\")"},
      {"DAY MON", "and(Day \"MON\")"},
      {"CREDITS 5 LOGONS 2", "and(Credit 5, Calls 2)"},
      {"GENDER m", "and(Sex \"M\")"},
      {"LEVEL 6A", "and(Level \"6A\")"},
      {"LEVEL 99999999999999999999", "and(Level 9223372036854775807)"},
      // Names: whole operator words only, longest keyword prefix, unknown words.
      {"DOS", "and(Never)"},
      {"FOO", "and(Level \"FOO\")"},
      {"ANDY", "and(Level \"ANDY\")"},
      {"TO", "and(Level \"TO\")"},
      {"TLEFT10 TUSED 5", "and(TimeLeft 10, TimeUsed 5)"},
      {"UTF8 WIN32 WINDOWS UNIX", "and(Utf8, Windows, Windows, Unix)"},
      {"MAIN_CMDS", "and(Never)"},
      // The errors of the language.
      {"(LEVEL 20", "error: missing ')'"},
      {"LEVEL 20)", "error: unexpected Close"},
      {"LEVEL", "error: Level needs a value"},
      {"FLAG3", "error: Flag(2) needs a value"},
      {"CREDIT AND 5", "error: Credit needs a value"},
      {"LEVEL >= 20", "error: unexpected '>'"},
      {"DAY 2024-01-01", "error: unexpected '-'"},
      {"LEVEL 20\n", "error: unexpected '\n'"},
      {"LEVEL \xC3\x89", "error: unexpected '\xC3\x89'"},
      {"$", "error: '$' at the end"},
      {"", "error: Level needs a value"},
      {" ,\t, ", "error: Level needs a value"},
      {"()", "error: Level needs a value"},
      // A joining word with nothing after it names what is missing.
      {"LEVEL 5 AND", "error: AND needs a condition after it"},
      {"LEVEL 50 AND ", "error: AND needs a condition after it"},
      {"LEVEL 50 OR", "error: OR needs a condition after it"},
      {"FLAG A AND SYSOP OR", "error: OR needs a condition after it"},
      // A term after a key without a value must take a token; these would
      // otherwise leave the parser where it was.
      {"SYSOP 1", "error: Sysop takes no value"},
      {"DOS 5", "error: Never takes no value"},
      {"$ 5", "error: Never takes no value"},
      {"IPX", "error: Never takes no value"},
      {"SYSOP |", "error: OR needs a condition after it"},
      {"SYSOP AND", "error: AND needs a condition after it"},
      {"SYSOP AND AND GUEST", "error: unexpected And"},
      {"(SYSOP |)", "error: unexpected Close"},
      {"SYSOP NOT", "and(not(Sysop))"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.text), c.want) << "text: " << c.text;
}

TEST(AccessParse, DeepBracketsAreRefusedNotRecursedInto) {
  // Sixty levels must still parse, so the nesting limit lies somewhere above that.
  std::string ok = std::string(60, '(') + "SYSOP" + std::string(60, ')');
  EXPECT_TRUE(access_parse(ok));
  // Recursing once per bracket at this depth could use up the stack. The parser has to stop with
  // an error before then, even though the brackets balance.
  std::string deep = std::string(100000, '(') + "SYSOP" + std::string(100000, ')');
  EXPECT_EQ(parse_text(deep), "error: brackets nested too deeply");
}

TEST(AccessParse, LongStringsParseInLinearTime) {
  // Many NOTs and many terms: both are loops, not recursion.
  std::string nots(200000, '!');
  nots += "SYSOP";
  // NOTs cancel in pairs, and 200,000 is even, so no not(...) is left in the tree.
  EXPECT_EQ(parse_text(nots), "and(Sysop)");
  std::string terms;
  for (int i = 0; i < 20000; ++i) terms += "ANSI | ";
  terms += "GUEST";
  // Measures processor time, not elapsed time, so that a busy machine does not fail the test.
  auto start = kestrove::testing::process_cpu_time();
  AccessParseResult r = access_parse(terms);
  // Must be an ASSERT, as the next check dereferences the tree.
  ASSERT_TRUE(r);
  // 20,000 times "ANSI | " and a final GUEST make 20,001 alternatives side by side under one or,
  // not nested in pairs.
  EXPECT_EQ(r.expr->children.size(), 20001u);
  EXPECT_LT(kestrove::testing::process_cpu_time() - start, std::chrono::seconds(2));
}

// ---- Evaluation -------------------------------------------------------------

// Sunday 1 March 2026, 00:30 in Seoul (UTC+9); in UTC it is still Saturday.
constexpr int64_t kSundayHalfPastMidnight = 1772292600;
// Monday 2 March 2026, 12:30 local.
constexpr int64_t kMondayHalfPastNoon = 1772422200;

// Holds the user, the manual clock and the time zone that evaluation depends on. Tests move the
// clock through clock_, which shares ownership with the installed one.
class AccessEval : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(kMondayHalfPastNoon);
    set_clock(clock_);
    user.id = 7;
    user.level = 50;
  }
  // The clock outlives a single test, so it has to be unset here or later tests would go on
  // reading the manual time.
  void TearDown() override { set_clock(nullptr); }

  // Starts from the context for a Telnet caller and fills in the session values that the NODE,
  // TLEFT and TUSED rows compare with.
  AccessCtx ctx() {
    AccessCtx c = access_ctx_outside(user, "Telnet");
    c.node = 3;
    c.minutes_left = 45;
    c.minutes_used = 15;
    return c;
  }

  // In this notation the sign is reversed: -9 means nine hours east of UTC. Without a fixed zone
  // the day, time and age rows would depend on the machine.
  testing::FixedZone zone_{"KST-9"};
  std::shared_ptr<ManualClock> clock_;
  User user;
};

struct EvalCase {
  std::string access;
  // Changes the row's user and context just before the check, after both have been given their
  // usual values.
  std::function<void(User&, AccessCtx&)> setup;
  bool want;
  // Comes last with a default, so rows that do not care about the time can leave it out.
  int64_t at = kMondayHalfPastNoon;
};

TEST_F(AccessEval, StringsAdmitOrRefuse) {
  auto none = [](User&, AccessCtx&) {};
  // Returns a setup function. The level is captured by value because the inner function is called
  // long after this one has returned.
  auto level = [](int l) { return [l](User& u, AccessCtx&) { u.level = uint8_t(l); }; };
  // A string that does not parse admits level 90 and up, which is why "LEVEL >= 20" refuses 89. A
  // word counts as 0 where a number is wanted, so FOO means level 0 or more. Birth dates that are
  // missing, impossible or in the future give age 0, and a malformed day or time is simply false,
  // which NOT turns into true. Ratios are percentages: 1 post in 10 calls is 10, the result is
  // capped at 100, and no downloads at all counts as 100. Days and credits round down: 2047
  // credits are one unit.
  const EvalCase cases[] = {
      // Empty strings and strings that do not parse.
      {"", level(0), true},
      {" \t\xE3\x80\x80 ", level(0), true},  // an ideographic space is white space too
      {"LEVEL >= 20", level(90), true},
      {"LEVEL >= 20", level(89), false},
      {"LEVEL 20\n", level(89), false},
      {"LEVEL 20\n", level(95), true},
      // Numeric comparisons: at least, or equal with EQUAL.
      {"LEVEL 60", level(60), true},
      {"LEVEL 60", level(61), true},
      {"LEVEL 60", level(59), false},
      {"LEVEL = 60", level(60), true},
      {"LEVEL = 60", level(61), false},
      {"FOO", level(0), true},
      {"NOT FOO", level(99), false},
      {"LEVEL 99999999999999999999", level(99), false},
      // Flag letters.
      {"FLAG A", [](User& u, AccessCtx&) { u.flags[0] = "xaz"; }, true},
      {"FLAG A", [](User& u, AccessCtx&) { u.flags[1] = "A"; }, false},
      {"FLAG2 A", [](User& u, AccessCtx&) { u.flags[1] = "A"; }, true},
      {"FLAG 3", [](User& u, AccessCtx&) { u.flags[2] = "ABC"; }, false},
      {"FLAG AB", [](User& u, AccessCtx&) { u.flags[0] = "A"; }, false},
      {"FLAG AB", [](User& u, AccessCtx&) { u.flags[0] = "BA"; }, true},
      {"EXEMPT AB", [](User& u, AccessCtx&) { u.exempt = "a"; }, true},
      {"REST X", [](User& u, AccessCtx&) { u.restrict = "x"; u.level = 99; }, true},
      {"FLAG4 Z $FA", [](User& u, AccessCtx&) { u.flags[3] = "za"; }, false},  // $F is set 0 again
      // Sex compares the first character of the gender.
      {"SEX M", [](User& u, AccessCtx&) { u.gender = "male"; }, true},
      {"SEX M", [](User& u, AccessCtx&) { u.gender = "M"; }, true},
      {"SEX M", [](User& u, AccessCtx&) { u.gender = "female"; }, false},
      {"SEX M", none, false},
      {"NOT SEX M", none, true},
      // Age from the birth date to today's local date.
      {"AGE 18", [](User& u, AccessCtx&) { u.birth = "2008-03-01"; }, true, kSundayHalfPastMidnight},
      {"AGE 18", [](User& u, AccessCtx&) { u.birth = "2008-03-01"; }, false,
       kSundayHalfPastMidnight - 3600},
      {"AGE = 17", [](User& u, AccessCtx&) { u.birth = "2008-03-01"; }, true,
       kSundayHalfPastMidnight - 3600},
      {"AGE 1", [](User& u, AccessCtx&) { u.birth = ""; }, false},
      {"AGE = 0", [](User& u, AccessCtx&) { u.birth = "none"; }, true},
      {"AGE = 0", [](User& u, AccessCtx&) { u.birth = "2008-02-30"; }, true},
      {"AGE = 0", [](User& u, AccessCtx&) { u.birth = "2099-01-01"; }, true},
      // Day and time of the local clock.
      {"DAY MON", none, true},
      {"DAY MON", none, false, kSundayHalfPastMidnight},
      {"DAY = SUN", none, true, kSundayHalfPastMidnight},
      {"DAY = SUN", none, false},
      {"DAY 1", none, true},
      {"DAY = MONDAY", none, true},
      {"DAY XY", none, false},
      {"NOT DAY XY", none, true},
      {"TIME 12", none, true},
      {"TIME 13", none, false},
      {"TIME = 12:30", none, true},
      {"TIME = 12:30", none, false, kMondayHalfPastNoon + 60},
      {"TIME 0:30", none, true, kSundayHalfPastMidnight},
      {"TIME 1", none, false, kSundayHalfPastMidnight},
      {"TIME 12X", none, false},
      // Credits in units of 1024.
      {"CREDIT 2", [](User& u, AccessCtx&) { u.credits = 2047; }, false},
      {"CREDIT 2", [](User& u, AccessCtx&) { u.credits = 2048; }, true},
      // Ratios.
      {"PCR 10", none, false},
      {"PCR 10", [](User& u, AccessCtx&) { u.calls = 10; u.posts = 1; }, true},
      {"PCR = 100", [](User& u, AccessCtx&) { u.calls = 1; u.posts = INT64_MAX; }, true},
      {"UDR 50", none, true},
      {"UDR 50", [](User& u, AccessCtx&) { u.download_bytes = 100; u.upload_bytes = 49; }, false},
      {"UDFR = 100", none, true},
      {"UDFR 50", [](User& u, AccessCtx&) { u.downloads = 2; u.uploads = 1; }, true},
      // Expiry and last call, in whole days.
      {"EXPIRE 30", none, true},
      {"EXPIRE 30", [](User& u, AccessCtx&) { u.expire = kMondayHalfPastNoon + 29 * 86400 + 86399; }, false},
      {"EXPIRE 30", [](User& u, AccessCtx&) { u.expire = kMondayHalfPastNoon + 30 * 86400; }, true},
      {"EXPIRE = 0", [](User& u, AccessCtx&) { u.expire = 5; }, true},
      {"LASTON 2", [](User& u, AccessCtx&) { u.last_on = kMondayHalfPastNoon - 2 * 86400; }, true},
      {"LASTON 2", [](User& u, AccessCtx&) { u.last_on = kMondayHalfPastNoon - 2 * 86400 + 1; }, false},
      {"LASTON = 0", none, true},
      // The context.
      {"NODE 3", none, true},
      {"NODE = 4", none, false},
      {"USER = 7", none, true},
      {"TLEFT 45 TUSED = 15", none, true},
      {"TLEFT 46", none, false},
      {"COLS 80 ROWS = 24", none, true},
      {"COLS 81", none, false},
      {"CALLS 2 POSTS 1 ULS 1 DLS 1",
       [](User& u, AccessCtx&) { u.calls = 2; u.posts = 1; u.uploads = 1; u.downloads = 1; }, true},
      {"DLS 1", none, false},
      {"ANSI", none, true},
      {"ANSI", [](User&, AccessCtx& c) { c.ansi = false; }, false},
      {"UTF8", none, false},
      {"EXPERT", [](User&, AccessCtx& c) { c.expert = true; }, true},
      {"SYSOP", level(90), true},
      {"SYSOP", level(89), false},
      {"GUEST", [](User& u, AccessCtx&) { u.restrict = "xg"; }, true},
      {"GUEST", none, false},
      // Connection kinds ignore case; the platform words tell the truth.
      {"TELNET", none, true},
      {"SSH", none, false},
      {"SSH", [](User&, AccessCtx& c) { c.kind = "SSH"; }, true},
      {"RLOGIN", [](User&, AccessCtx& c) { c.kind = "RLogin"; }, true},
      {"TELNET", [](User&, AccessCtx& c) { c.kind = "web"; }, false},
      {"LOCAL", [](User&, AccessCtx& c) { c.kind = "web"; }, false},
      {"LOCAL", [](User&, AccessCtx& c) { c.kind = "local"; }, true},
#ifdef _WIN32
      {"WINDOWS AND NOT UNIX", none, true},
#else
      {"UNIX AND NOT WINDOWS", none, true},
#endif
      {"DOS", level(99), false},
      {"NOT DOS", level(0), true},
      // Combinations.
      {"LEVEL 60 AND NOT FLAG B", [](User& u, AccessCtx&) { u.level = 60; u.flags[0] = "A"; }, true},
      {"LEVEL 60 AND NOT FLAG B", [](User& u, AccessCtx&) { u.level = 60; u.flags[0] = "B"; }, false},
      {"$L60 $FA | SYSOP", level(95), true},
      {"ANSI | SYSOP & GUEST", [](User&, AccessCtx& c) { c.ansi = false; }, false},
  };
  for (const auto& c : cases) {
    // A fresh user for each row, so that flags or counters set by one row cannot decide the next.
    // The id and level from SetUp have to be given again.
    user = User{};
    user.id = 7;
    user.level = 50;
    // The clock is set before the context is built and the string evaluated, so both see the row's
    // time.
    clock_->set_unix(c.at);
    AccessCtx x = ctx();
    // Runs after ctx(), so a row can override the values filled in there, such as the connection
    // kind.
    c.setup(user, x);
    x.user = &user;
    EXPECT_EQ(access_allows(c.access, x), c.want) << "access: " << c.access;
  }
}

TEST_F(AccessEval, RandomDrawsAboutHalfAndChangesEachSecond) {
  AccessCtx x = ctx();
  // Two counts over the same seconds, one for the at-least form and one for the exact form.
  int half = 0, quarter = 0;
  for (int s = 0; s < 400; ++s) {
    clock_->set_unix(kMondayHalfPastNoon + s);
    // A limit of 10 gives eleven possible draws, 0 to 10, and six of them admit.
    half += access_allows("RANDOM 10", x);
    // The exact form admits one draw out of the four from 0 to 3.
    quarter += access_allows("RANDOM = 3", x);
  }
  // The draw is the time mixed with node and user: over 400 seconds it is
  // evenly spread, so these are close to 6/11 and 1/4 of the seconds.
  EXPECT_NEAR(half, 400 * 6 / 11, 20);
  // Exact, not approximate: 400 seconds in a row divide evenly among four draws, 100 for each. The
  // other count is given room, since 400 is no multiple of 11.
  EXPECT_EQ(quarter, 100);
  // RANDOM 0 (and a word) always draws 0 of 1: true.
  EXPECT_TRUE(access_allows("RANDOM 0", x));
  // The word counts as 0, so this is the same single possible draw as RANDOM 0.
  EXPECT_TRUE(access_allows("RANDOM = X", x));
}

// Covers the conversions that keys apply to their values, including inputs that an access string
// would rarely produce.
TEST(AccessHelpers, ValuesTimesDaysAndLetters) {
  AccessValue none;
  AccessValue num{AccessValue::Kind::Num, 1234, {}};
  AccessValue word{AccessValue::Kind::Word, 0, "XYZ"};
  AccessValue empty{AccessValue::Kind::Word, 0, ""};
  EXPECT_EQ(access_value_char(none), ' ');
  // A number gives its last digit, 4 out of 1234, whereas a word gives its first letter. With
  // nothing to take, the result is a space.
  EXPECT_EQ(access_value_char(num), '4');
  EXPECT_EQ(access_value_char(word), 'X');
  EXPECT_EQ(access_value_char(empty), ' ');

  EXPECT_EQ(access_time_minutes("12"), 720);
  EXPECT_EQ(access_time_minutes("12:30"), 750);
  // Hours and minutes are not checked against a real clock: 25 * 60 + 99 = 1599.
  EXPECT_EQ(access_time_minutes("25:99"), 1599);
  // A colon must have digits after it, and a second colon is refused too. The evaluation then
  // treats such a time as false, as in the "TIME 12X" row.
  EXPECT_EQ(access_time_minutes("12:"), std::nullopt);
  EXPECT_EQ(access_time_minutes("AB"), std::nullopt);
  EXPECT_EQ(access_time_minutes("1:2:3"), std::nullopt);

  // Days count from Sunday as 0. The first three letters decide, in either case, so MONDAY and mon
  // agree while MO is too short. A digit is taken as the day itself.
  EXPECT_EQ(access_weekday("MONDAY"), 1);
  EXPECT_EQ(access_weekday("mon"), 1);
  EXPECT_EQ(access_weekday("sat"), 6);
  EXPECT_EQ(access_weekday("5"), 5);
  EXPECT_EQ(access_weekday("MO"), std::nullopt);
  EXPECT_EQ(access_weekday("XYZ"), std::nullopt);

  EXPECT_TRUE(flags_contain("abc", U'B'));
  EXPECT_FALSE(flags_contain("abc", U'D'));
  // The stored letter is é and the one asked for is É. They count as different letters, so an
  // accented flag must be written in the same case.
  EXPECT_FALSE(flags_contain("\xC3\xA9", U'\u00C9'));  // no folding outside A-Z
  EXPECT_TRUE(flags_contain("\xC3\xA9", U'\u00E9'));

  User sysop;
  sysop.level = 90;
  sysop.restrict = "R";
  sysop.exempt = "t";
  // At level 90 a restriction the user holds no longer binds. This differs from REST in an access
  // string, which looks at the stored letters and matches even at level 99.
  EXPECT_FALSE(user_is_restricted(sysop, U'R'));
  EXPECT_TRUE(user_has_exemption(sysop, U'T'));
  sysop.level = 89;
  // One level lower the same stored letter applies again, and the case of the letter asked for
  // makes no difference.
  EXPECT_TRUE(user_is_restricted(sysop, U'r'));
}

}  // namespace
}  // namespace kestrove
