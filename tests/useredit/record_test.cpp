// The line-mode record screen of the sysop menu over a scripted terminal:
// finding a user by number or name, and keys that change one field each
// while the sysop's own level and account stay guarded.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/db_fixture.hpp"
#include "useredit/screens.hpp"

namespace kestrove {
namespace {

struct RecordRig : testing::BuiltinRig {
  explicit RecordRig(std::vector<std::string> typed) : BuiltinRig(std::move(typed)) {
    s->user.level = 99;
    save_user(s->db, s->user);
  }
};

TEST(UserRecordScreen, FindsByNumberAndName) {
  struct Case {
    const char* typed;
    const char* found;  // the alias shown, or none
  };
  const std::vector<Case> cases = {{"#2\r", "#2 Bob"},   {"2\r", "#2 Bob"},     {"+2\r", "#2 Bob"},
                                   {"#bob\r", nullptr},  {"\r", nullptr},       {"#hash\r", "#3 #hash"}};
  for (const Case& c : cases) {
    RecordRig rig({c.typed, "Q"});
    create_user(rig.s->db, "Bob", "bobpass1", 20, 60);
    create_user(rig.s->db, "#hash", "hashpw12", 20, 60);
    rig.run(sysop_user_record(*rig.s));
    const std::string seen = rig.seen();
    if (c.found) EXPECT_NE(seen.find(c.found), std::string::npos) << c.typed << seen;
    else EXPECT_NE(seen.find("No such user."), std::string::npos) << c.typed << seen;
  }
}

TEST(UserRecordScreen, KeysChangeOnlyTheirFieldAndGuardTheSysop) {
  testing::FixedZone zone("Europe/Berlin");
  // Own record: L 5 refused, D ignored. Then Bob: X 2025-06-30, F Enter
  // "ba", P with five letters, D, Q.
  RecordRig own({"1\r", "L", "\x7f\x7f" "5\r", "D", "Q"});
  own.run(sysop_user_record(*own.s));
  EXPECT_NE(own.seen().find("You can't take your own sysop level away."), std::string::npos);
  EXPECT_EQ(user_by_id(own.s->db, own.s->user.id)->level, 99);
  EXPECT_FALSE(user_by_id(own.s->db, own.s->user.id)->deleted);

  RecordRig rig({"2\r", "X", "2025-06-30\r", "F", "\r", "ba\r", "P", "short\r", "D", "Q"});
  const User bob = create_user(rig.s->db, "Bob", "bobpass1", 20, 60);
  rig.run(sysop_user_record(*rig.s));
  const User now = *user_by_id(rig.s->db, bob.id);
  EXPECT_EQ(now.expire, 1751234400);
  EXPECT_NE(rig.seen().find("Expires 2025-06-30"), std::string::npos) << rig.seen();
  EXPECT_EQ(now.flags[0], "AB");
  EXPECT_TRUE(now.deleted);
  EXPECT_TRUE(check_password(rig.s->db, bob.id, "bobpass1"));
  EXPECT_EQ(rig.seen().find("Set."), std::string::npos);
}

TEST(UserRecordScreen, InactiveListShowsOneLinePerUser) {
  RecordRig rig({"N"});
  Config& cfg = rig.settings();
  cfg.main.maintenance.purge_inactive_days = 365;
  cfg.main.maintenance.purge_min_age_days = 30;
  rig.server->settings.set(std::make_shared<const Config>(cfg));
  for (const char* alias : {"Oldie", "Sleeper"}) {
    User u = create_user(rig.s->db, alias, "secretpw", 20, 60);
    User after = u;
    after.last_on = 1000;
    save_user_changes(rig.s->db, u, after);
    // The account's age is not a field a call changes: set it directly.
    DbGuard g(rig.s->db);
    Stmt(g, "UPDATE users SET created=1000 WHERE id=?1").binds(u.id).run();
  }
  rig.run(sysop_inactive_users(*rig.s));
  const std::string seen = rig.seen();
  const size_t first = seen.find("Oldie");
  const size_t second = seen.find("Sleeper");
  ASSERT_NE(first, std::string::npos) << seen;
  ASSERT_NE(second, std::string::npos) << seen;
  const std::string between = seen.substr(first, second - first);
  EXPECT_EQ(between.find("\n\n"), std::string::npos) << seen;
  EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << seen;
}

}  // namespace
}  // namespace kestrove
