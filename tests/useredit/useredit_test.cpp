// The user editor: the validation sets, the field checks and status words
// as tables; the edit page and the list over a scripted terminal (only the
// changed columns are written, a password alone asks nothing); and the
// line-mode record screen (record_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/timer.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "rules/access.hpp"
#include "rules/users/userrules.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/ui_support.hpp"
#include "useredit/screens.hpp"

namespace kestrove {
namespace {

using boost::asio::awaitable;
using namespace testing::keys;
using testing::UiRig;

// Splits by byte: each char becomes a key string of its own, so "Bob" gives three entries for the
// script. A letter of two UTF-8 bytes would become two entries, so the texts typed here are plain
// ASCII.
std::vector<std::string> keys_of(std::string_view text) {
  std::vector<std::string> out;
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// Flattens the groups into one script in the order given, so a test can mix single keys, typed
// words and repeated keys.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> times(size_t n, const std::string& key) { return std::vector<std::string>(n, key); }

TEST(UserRules, ValidationSets) {
  struct Case {
    const char* what;
    ValidationSet set;
    User before;
    User after;
  };
  // Each field starts with a value that differs from what most sets write, so a field left alone
  // shows as well as one changed. Flags Q, R and S belong to the three sets that must come through
  // every case untouched.
  User base = user_default();
  base.level = 10;
  base.credits = 10;
  base.minutes_per_day = 45;
  base.flags = {"Z", "Q", "R", "S"};
  base.exempt = "T";
  base.restrict = "G";
  base.expire = 5000;
  // Works on a copy of base, so each case states only its difference from it, and no case can leak
  // into the next.
  auto with = [&](auto change) {
    User u = base;
    change(u);
    return u;
  };
  const int64_t now = 1'700'000'000;
  const std::vector<Case> cases = {
      {"level capped at 99, credits negative clamp to 0, no minutes kept, no days clear",
       ValidationSet{"big", 120, "", "", "", 0, -25, 0}, base, with([](User& u) {
         // The set asks for 120, but 99 is what may be stored. Its minutes are 0, which leaves the
         // 45 of base in place.
         u.level = 99;
         // The set's credits are added, not stored: 10 - 25 would be -15, and that stops at 0.
         u.credits = 0;
         u.flags[0] = "";
         u.exempt = "";
         u.restrict = "";
         u.expire = 0;
       })},
      {"letters normalized, other flag sets kept, minutes and days set",
       ValidationSet{"v", 60, "b, a, B", "t x", "g", 60, 5, 30}, base, with([&](User& u) {
         u.level = 60;
         // "b, a, B" loses its commas and spaces, is upper-cased and sorted, and the doubled B
         // goes, which leaves "AB".
         u.flags[0] = "AB";
         u.exempt = "TX";
         u.restrict = "G";
         u.minutes_per_day = 60;
         u.credits = 15;
         // Days count from the moment of validation, not from the old expiry of 5000: now plus
         // 2,592,000 seconds.
         u.expire = now + 30 * 86400;
       })},
      {"credits saturate at the top", ValidationSet{"s", 20, "", "", "", 0, INT64_MAX, 0},
       with([](User& u) { u.credits = INT64_MAX - 1; }), with([](User& u) {
         u.level = 20;
         // The balance starts at INT64_MAX - 1 and the set adds INT64_MAX. A plain sum would
         // overflow a signed number, which is undefined behaviour, so the check is that it stops
         // at the top.
         u.credits = INT64_MAX;
         u.flags[0] = "";
         u.exempt = "";
         u.restrict = "";
         u.expire = 0;
       })},
      {"credits 0 turn negative ones into 0", ValidationSet{"z", 10, "Z", "T", "G", 45, 0, 0},
       with([](User& u) { u.credits = -4; }), with([](User& u) {
         // Adding 0 is not the same as leaving the balance alone: -4 + 0 is still below zero and
         // is raised to 0. The set's other values equal those of base, so only the expiry changes
         // besides.
         u.credits = 0;
         u.expire = 0;
       })},
  };
  for (const Case& c : cases) {
    User u = c.before;
    apply_validation_set(u, c.set, now);
    EXPECT_EQ(u, c.after) << c.what << "\n" << debug_text(u);
  }
}

TEST(UserRules, StatusWords) {
  struct Case {
    bool deleted;
    uint8_t level;
    const char* restrict;
    int64_t expire;
    const char* word;
  };
  const int64_t now = 1'700'000'000;
  // The rows also fix which word wins when several fit: deleted goes before sysop, sysop before
  // guest, guest before expired, and expired before new. An expiry of 0 is no expiry, and one
  // still ahead gives no word.
  const std::vector<Case> cases = {
      {true, 95, "", 0, "deleted"},         {false, 95, "g", 0, "sysop"},
      {false, 20, "g", now - 86400, "guest"}, {false, 20, "", now - 86400, "expired"},
      {false, 20, "", 0, "new"},            {false, 30, "", 0, ""},
      {false, 30, "", now + 86400, ""},
  };
  for (const Case& c : cases) {
    User u = user_default();
    u.deleted = c.deleted;
    u.level = c.level;
    u.restrict = c.restrict;
    u.expire = c.expire;
    // The 20 is the level that counts as new here, so the user at 20 gets the word and the one at
    // 30 gets none.
    EXPECT_EQ(user_status_word(u, 20, now), c.word) << int(c.level) << " " << c.restrict;
  }
}

TEST(UserRules, DatesAndDayStarts) {
  {
    testing::FixedZone utc("UTC");
    EXPECT_EQ(date_or_never(0), "never");
    EXPECT_EQ(date_or_never(-5), "never");
    EXPECT_EQ(date_or_never(1), "1970-01-01");
    EXPECT_EQ(date_time_or_never(1), "1970-01-01 00:00");
    EXPECT_EQ(date_time_or_never(0), "never");
  }
  {
    testing::FixedZone west("America/New_York");
    // One second after the epoch it is still the evening of 31 December in New York, five hours
    // behind UTC. The date shown is the local one.
    EXPECT_EQ(date_or_never(1), "1969-12-31");
  }
  struct Case {
    const char* zone;
    const char* day;
    std::optional<int64_t> start;
  };
  // Berlin in summer is two hours ahead of UTC, so its day starts 7200 seconds before the UTC row
  // of the same date. A day that doesn't exist and a date in another notation both give no start
  // at all.
  const std::vector<Case> cases = {
      {"UTC", "2025-06-30", 1751241600},
      {"Europe/Berlin", "2025-06-30", 1751234400},
      // Midnight skipped: the day begins at 01:00.
      {"America/Havana", "2024-03-10", 1710046800},
      // Midnight twice: the first.
      {"America/Havana", "2024-11-03", 1730606400},
      // The hour before midnight twice: the day begins once.
      {"America/Sao_Paulo", "2019-02-17", 1550372400},
      {"America/Sao_Paulo", "2018-11-04", 1541300400},
      {"UTC", "2024-02-30", std::nullopt},
      {"UTC", "30.06.2025", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::FixedZone zone(c.zone);
    EXPECT_EQ(local_day_start(c.day), c.start) << c.zone << " " << c.day;
    if (c.start) {
      // The way back must name the same day. A start taken an hour too early around a clock change
      // would read as the day before.
      EXPECT_EQ(date_or_never(*c.start), c.day) << c.zone;
    }
  }
}

class UserEditor : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto c = std::make_shared<Config>();
    c->home = dir;
    c->main = default_config();
    // This equals bob's level below, which makes him the one unvalidated user among the three.
    c->main.bbs.new_user_level = 20;
    cfg = c;
    // The order of these three calls matters: later tests expect bob as #2 and alice as #3 in
    // messages and log lines.
    sysop = create_user(db, "Keeper", "keeper99", 99, 60);
    bob = create_user(db, "bob", "bobpass1", 20, 60);
    alice = create_user(db, "alice", "alicepw1", 30, 60);
  }
  // Reads cfg at the time of the call, so a test that swaps the settings must do so before it asks
  // for a context. Keeper is the user doing the editing, which is what the checks on one's own
  // account compare with.
  UserEditorCtx ctx() { return UserEditorCtx{db, cfg, nullptr, sysop.id, 1, std::nullopt}; }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    DbGuard g(db);
    // Ordered by id, so a test can compare the whole list and notice a line too many as well as
    // one missing.
    Stmt st(g, "SELECT text FROM log WHERE text LIKE 'user editor: %' ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  std::shared_ptr<const Config> cfg;
  User sysop, bob, alice;
};

TEST_F(UserEditor, FieldsAndTheirRefusals) {
  testing::FixedZone zone("Europe/Berlin");
  struct Case {
    bool own;
    size_t index;
    std::string value;
    // No refusal means the value was taken.
    std::optional<std::string> refusal;
    std::function<void(User&)> expect;  // what the record becomes when taken
  };
  const std::vector<Case> cases = {
      {false, 0, "42", "A name can't be empty or a number.", nullptr},
      {false, 0, "-7", "A name can't be empty or a number.", nullptr},
      {false, 0, "+0013", "A name can't be empty or a number.", nullptr},
      {false, 0, "  ", "A name can't be empty or a number.", nullptr},
      {false, 0, "+", std::nullopt, [](User& u) { u.alias = "+"; }},
      {false, 0, "12345678901234567890", std::nullopt, [](User& u) { u.alias = "12345678901234567890"; }},
      {false, 0, "BOB", std::nullopt, [](User& u) { u.alias = "BOB"; }},
      {false, 0, "Alice", "#3 already has the name alice.", nullptr},
      {true, 4, "89", "You can't take your own sysop level away.", nullptr},
      {true, 4, "95", std::nullopt, [](User& u) { u.level = 95; }},
      {false, 4, "5", std::nullopt, [](User& u) { u.level = 5; }},
      {false, 4, "150", std::nullopt, [](User& u) { u.level = 99; }},
      {false, 4, "-3", std::nullopt, [](User& u) { u.level = 0; }},
      {true, 4, "300", std::nullopt, [](User& u) { u.level = 99; }},
      {true, 4, "-3", "You can't take your own sysop level away.", nullptr},
      // The editor's fields lose ASCII white space at the ends, not U+00A0.
      {false, 2, " \xC2\xA0" "Town\t", std::nullopt, [](User& u) { u.location = "\xC2\xA0" "Town"; }},
      {true, 19, "Yes", "You can't delete your own account.", nullptr},
      {false, 19, "Yes", std::nullopt, [](User& u) { u.deleted = true; }},
      {false, 13, "", std::nullopt, [](User& u) { u.expire = 0; }},
      {false, 13, "0", std::nullopt, [](User& u) { u.expire = 0; }},
      {false, 13, "NEVER", std::nullopt, [](User& u) { u.expire = 0; }},
      {false, 13, "2025-06-30", std::nullopt, [](User& u) { u.expire = 1751234400; }},
      {false, 14, " 2001-02-03 ", std::nullopt, [](User& u) { u.birth = "2001-02-03"; }},
      {false, 12, "+0042", std::nullopt, [](User& u) { u.credits = 42; }},
  };
  for (const Case& c : cases) {
    UserEditorCtx x = ctx();
    // With own set, the record edited is that of the sysop at the keys. The same value can then
    // get another answer: level 5 is fine for bob, while 89 is refused for Keeper and 95 is taken.
    User u = c.own ? sysop : bob;
    // Neither 0 nor a date used in the table, so an expiry cleared by "never", "0" or an empty
    // value shows as a change.
    u.expire = 99;
    const User before = u;
    Field f = build_user_fields(u, false)[c.index];
    f.value = c.value;
    const std::optional<std::string> got = apply_user_field(x, u, c.index, f);
    EXPECT_EQ(got, c.refusal) << c.index << " " << c.value;
    // Without an expect function the record must equal its old self: a refused value may not leave
    // a trace in any field.
    User want = before;
    if (c.expect) c.expect(want);
    EXPECT_EQ(u, want) << c.index << " " << c.value;
  }
  EXPECT_EQ(check_expiry_date("2024-02-30"), "Enter a date as YYYY-MM-DD, or never.");
  EXPECT_EQ(check_expiry_date("30.06.2025"), "Enter a date as YYYY-MM-DD, or never.");
  EXPECT_EQ(check_expiry_date("Never"), std::nullopt);
  EXPECT_EQ(check_birth_date(""), std::nullopt);
  EXPECT_EQ(check_birth_date("2024-02-30"), "Enter a date as YYYY-MM-DD, or leave it empty.");
  EXPECT_EQ(build_user_fields(bob, false).size(), 30u);
  const std::vector<Field> online = build_user_fields(bob, true);
  // The extra field for a user online comes last, so the other indexes are the same either way.
  // Password at 20 is also what the key scripts rely on when they press Down twenty times.
  ASSERT_EQ(online.size(), 31u);
  EXPECT_EQ(online.back().label, "Online now");
  EXPECT_EQ(online[20].label, "Password");
  EXPECT_EQ(online[21].label, "Quick validation");
}

// A name whose lookup fails is refused with the reason, never taken
// unchecked (it could be another user's).
TEST_F(UserEditor, ANameThatCannotBeCheckedIsNotTaken) {
  testing::raw_exec(db.path(), "ALTER TABLE users RENAME TO users_gone");
  UserEditorCtx x = ctx();
  User u = bob;
  Field f = build_user_fields(u, false)[0];
  f.value = "Carol";
  const std::optional<std::string> got = apply_user_field(x, u, 0, f);
  // Must stop here on failure, since the next line reads the text of the refusal.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("The name could not be checked: ")) << *got;
  EXPECT_EQ(u, bob);
  testing::raw_exec(db.path(), "ALTER TABLE users_gone RENAME TO users");
}

TEST_F(UserEditor, AnEditSetBackAsksNothing) {
  // Location: "x", then back to empty; Esc leaves without a question.
  UiRig rig(join({{down, down, enter}, keys_of("x"), {enter}, {enter, backspace, enter}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    UserEditorCtx x = ctx();
    co_await edit_user_page(s, x, bob.id);
  });
  // The question depends on the values at the end, not on whether a field was touched: empty to
  // "x" and back to empty equals the record as it was loaded.
  EXPECT_FALSE(rig.ever_showed("was changed"));
  EXPECT_EQ(*user_by_id(db, bob.id), bob);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(UserEditor, APasswordAloneAsksNothingAndSurvivesDiscard) {
  // Password first (asks nothing on leaving), then a location change
  // discarded: the password stays, the location doesn't.
  UiRig rig(join({times(20, down), {enter}, keys_of("sesame7"), {enter}, {" "}, {esc},
                  {down, down, enter}, keys_of("Quay"), {enter}, {esc}, {down, enter}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    UserEditorCtx x = ctx();
    co_await edit_user_page(s, x, bob.id);
    // Goes on with the same script: the first Esc ended the first visit, and this one starts at
    // the top row again, hence only two Downs to Location.
    co_await edit_user_page(s, x, bob.id);
  });
  EXPECT_TRUE(rig.ever_showed("The new password is set."));
  EXPECT_TRUE(rig.ever_showed("bob was changed"));
  EXPECT_TRUE(check_password(db, bob.id, "sesame7"));
  EXPECT_EQ(user_by_id(db, bob.id)->location, "");
  // One line only: the password was written at once and logged, and the discarded location left
  // nothing behind.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"user editor: new password for #2 bob"}));
}

TEST_F(UserEditor, SaveWritesOnlyWhatChangedAndKeepsAChangeMadeMeanwhile) {
  // Location to "Quay", Esc, Save changes; meanwhile bob's own session
  // counts a call.
  UiRig rig(join({{down, down, enter}, keys_of("Quay"), {enter}, {esc}, {enter}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    // The coroutine reaches db and id through the lambda object, so that object must live until
    // the coroutine has finished. As a named local it lasts as long as the enclosing coroutine; a
    // temporary would be gone at the first suspension.
    auto caller = [db = db, id = bob.id]() -> awaitable<void> {
      // The wait lets the page load bob first, so this write falls between its reading and its
      // saving.
      co_await timers().sleep_for(std::chrono::milliseconds(250));
      User u = *user_by_id(db, id);
      User after = u;
      after.calls = 7;
      save_user_changes(db, u, after);
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, caller(), boost::asio::detached);
    UserEditorCtx x = ctx();
    co_await edit_user_page(s, x, bob.id);
  });
  const User now = *user_by_id(db, bob.id);
  EXPECT_EQ(now.location, "Quay");
  // Had the page written back the whole record it loaded, the old count of calls would have
  // replaced the 7.
  EXPECT_EQ(now.calls, 7);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"user editor: changed #2 bob"}));
}

TEST_F(UserEditor, ListAddsValidatesAndDeletes) {
  // The settings are shared as const, so the change is made on a copy and the pointer is swapped
  // before ctx() is called.
  auto c = std::make_shared<Config>(*cfg);
  ValidationSet v;
  v.name = "Regular";
  v.level = 60;
  c->main.validation = {v};
  cfg = c;
  // Insert: "Bob" is taken; Insert "Zed"/"secret1", leave its page; V on
  // Zed (the last row) with the one set; Delete Zed, yes; Esc.
  UiRig rig(join({{insert}, keys_of("Bob"), {enter}, {" "},
                  {insert}, keys_of("Zed"), {enter}, keys_of("secret1"), {enter}, {esc},
                  {end}, {"v"}, {enter}, {end}, {del}, {"y"}, {esc}}));
  rig.run([&](UiScreen& s) -> awaitable<void> {
    UserEditorCtx x = ctx();
    co_await user_list(s, x);
  });
  // The account is "bob" and the name typed "Bob": names are compared without regard to case.
  EXPECT_TRUE(rig.ever_showed("That name is taken (or is a number)."));
  const std::optional<User> zed = user_by_alias(db, "Zed");
  ASSERT_TRUE(zed);
  EXPECT_EQ(zed->level, 60);
  // Deleting only marks the account: it is still found by name, and its password still checks.
  EXPECT_TRUE(zed->deleted);
  EXPECT_TRUE(check_password(db, zed->id, "secret1"));
  // Taken from the record, so the expected log lines don't depend on which number the new account
  // got.
  const std::string id = std::to_string(zed->id);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"user editor: added #" + id + " Zed",
                                                   "user editor: validated #" + id + " Zed (level 60)",
                                                   "user editor: deleted #" + id + " Zed"}));
}

TEST_F(UserEditor, FiltersAndRows) {
  User carol = create_user(db, "Carol", "carolpw1", 50, 60);
  carol.email = "SMITH@example.org";
  carol.real_name = "Çarol Jones";
  save_user(db, carol);
  // Parsed once for the whole table. The filter gets a bare pointer into this result, so it must
  // outlive the loop.
  const AccessParseResult level40 = access_parse("LEVEL 40");
  ASSERT_TRUE(level40);
  struct Case {
    UserFilter filter;
    std::vector<std::string> names;
  };
  // The names follow the order in which the accounts were made. "smith" is found in the e-mail
  // address and "çAROL" in the real name, both in the other case. Level 40 lets 99 and 50 through
  // and keeps 20 and 30 out.
  const std::vector<Case> cases = {
      {{UserFilter::Kind::All, ""}, {"Keeper", "bob", "alice", "Carol"}},
      {{UserFilter::Kind::Unvalidated, ""}, {"bob"}},
      {{UserFilter::Kind::Find, "smith"}, {"Carol"}},
      {{UserFilter::Kind::Find, "çAROL"}, {"Carol"}},
      {{UserFilter::Kind::Access, "LEVEL 40"}, {"Keeper", "Carol"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const User& u : list_all_users(db))
      if (user_matches_filter(u, c.filter, *cfg, c.filter.kind == UserFilter::Kind::Access ? &*level40.expr : nullptr))
        got.push_back(u.alias);
    EXPECT_EQ(got, c.names) << c.filter.text;
  }
  User long_name = bob;
  long_name.alias = "Abcdefghijklmnopqrstuvwxyz";
  long_name.last_on = 0;
  // The alias has 26 letters: 24 are kept and the mark for the cut takes the 25th column, so the
  // columns after it stay in line.
  EXPECT_EQ(user_list_row(long_name, 20, 0), "    2  Abcdefghijklmnopqrstuvwx»  20  never       new");
}

}  // namespace
}  // namespace kestrove
