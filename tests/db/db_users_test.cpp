#include <functional>

#include "tests/support/db_fixture.hpp"
#include "db/passwords.hpp"
#include "db/stats.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Stores a given password hash for a user, as another system would have.
void store_hash(const Db& db, int64_t id, const std::string& phc) {
  DbGuard g(db);
  Stmt(g, "UPDATE users SET password=?1 WHERE id=?2").binds(phc, id).run();
}

}  // namespace

TEST(Passwords, HashIsArgon2idWithTheSetCosts) {
  const std::string h = hash_password("correct horse");
  EXPECT_EQ(h.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << h;
  // 16-byte salt and 32-byte hash in unpadded base64: 22 and 43 characters.
  auto salt_at = h.find('$', 30) + 1;
  auto hash_at = h.find('$', salt_at) + 1;
  EXPECT_EQ(hash_at - salt_at - 1, 22u);
  EXPECT_EQ(h.size() - hash_at, 43u);
  EXPECT_NE(hash_password("correct horse"), h);  // a fresh salt each time
  EXPECT_TRUE(verify_password_hash(h, "correct horse"));
  EXPECT_FALSE(verify_password_hash(h, "Correct horse"));
}

TEST(Passwords, HashesMadeElsewhereVerifyWithTheirOwnParameters) {
  // Made by python3-argon2 (argon2-cffi) with various costs and algorithms.
  struct Case {
    const char* phc;
    const char* right;
    const char* wrong;
  };
  const Case cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$DTqDYzgzX82SNCVqImujvw$5PY+Z0wlGDDFF/i47EmgmQ",
       "correct horse", "correct horse "},
      {"$argon2id$v=19$m=8192,t=3,p=2$xH5k0gHoYILwdT5hbaj//Q$3dqtW76C3ieHaSE8taO0Sg", "STRASSE",
       "strasse"},
      {"$argon2i$v=19$m=1024,t=1,p=1$ZmQU0J4HhLJs1F2O99rQjQ$202WlxQFnUPVDZQIyzqhTg", "old-i",
       "old-I"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(verify_password_hash(c.phc, c.right)) << c.phc;
    EXPECT_FALSE(verify_password_hash(c.phc, c.wrong)) << c.phc;
  }
  for (const char* not_phc : {"!", "", "secret", "$2b$12$abcdefghijklmnopqrstuv", "$argon2id$junk"})
    EXPECT_FALSE(verify_password_hash(not_phc, "secret")) << not_phc;
}

TEST(Passwords, BothArgon2PathsCheckEachOthersHashes) {
  // Made by libargon2 (argon2_hash), as every hash stored before the vector
  // code was: each type, the first version, several lanes, an empty password.
  struct Case {
    const char* phc;
    const char* right;
    const char* wrong;
  };
  const Case stored[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$azNTdHJ2MC1zYWx0LTE2Yg$a7rRHKWQH7Y2quFuR8DXp+k2hR3tkjR2takoCM+iLjY",
       "correct horse battery", "correct horse batterY"},
      {"$argon2i$v=16$m=1037,t=3,p=1$c2FsdC1vZi1lbGV2ZW4$IHbCWEXTwZE0GKhsq2WpI4yAVbX4FEtI", "version ten",
       "version te"},
      {"$argon2d$v=19$m=4100,t=1,p=3$bmFjbC04Ynk$X7Lr/2PMgUphDljM4+I6ZSojKXIpq28mas14Id4DZm85fDjqwfxNqBFiwx1AxZFtaTfVol9KkyXHVMGClL/wzw",
       "three lanes", "three lanes\n"},
      {"$argon2id$v=19$m=64,t=4,p=4$ZW1wdHktcGFzc3dvcmQhIQ$KsjG/iOVtdzOX861juwscA", "", " "},
  };
  struct Restore {
    ~Restore() { allow_password_vector_code(true); }
  } restore;
  for (bool vector : {true, false}) {
    allow_password_vector_code(vector);
    for (const auto& c : stored) {
      EXPECT_TRUE(verify_password_hash(c.phc, c.right)) << c.phc << (vector ? " vector" : " library");
      EXPECT_FALSE(verify_password_hash(c.phc, c.wrong)) << c.phc << (vector ? " vector" : " library");
    }
    // A fresh hash made one way checks the other way.
    const std::string made = hash_password("made one way");
    allow_password_vector_code(!vector);
    EXPECT_TRUE(verify_password_hash(made, "made one way")) << made;
    EXPECT_FALSE(verify_password_hash(made, "made one wa")) << made;
  }
}

TEST_F(DbTest, CheckPasswordMatchesCaseExceptForUpperCasedImports) {
  auto bob = create_user(db, "Bob", "Hunter22", 50, 240);
  EXPECT_TRUE(check_password(db, bob.id, "Hunter22"));
  EXPECT_FALSE(check_password(db, bob.id, "hunter22"));
  EXPECT_THROW(check_password(db, 999, "Hunter22"), Error);  // no row is an error

  // An imported account whose password came from a system that upper-cased
  // it: matched without regard to case, by the full Unicode mapping.
  store_hash(db, bob.id, "$argon2id$v=19$m=8192,t=3,p=2$xH5k0gHoYILwdT5hbaj//Q$3dqtW76C3ieHaSE8taO0Sg");
  EXPECT_FALSE(check_password(db, bob.id, "straße"));
  mark_password_nocase(db, bob.id);
  EXPECT_EQ(kv_get(db, "pw-nocase:" + std::to_string(bob.id)), "1");
  EXPECT_TRUE(check_password(db, bob.id, "straße"));
  EXPECT_TRUE(check_password(db, bob.id, "Strasse"));
  EXPECT_FALSE(check_password(db, bob.id, "strase"));

  // A password hashed with lower-case letters still needs its exact form.
  set_password(db, bob.id, "MiXed99");
  mark_password_nocase(db, bob.id);
  EXPECT_TRUE(check_password(db, bob.id, "MiXed99"));
  EXPECT_FALSE(check_password(db, bob.id, "mixed99"));

  // A new password drops the mark.
  set_password(db, bob.id, "NewOne77");
  EXPECT_FALSE(kv_get(db, "pw-nocase:" + std::to_string(bob.id)));
  EXPECT_TRUE(check_password(db, bob.id, "NewOne77"));
  EXPECT_FALSE(check_password(db, bob.id, "MiXed99"));

  // "!" never matches, mark or not.
  User imported = user_default();
  imported.alias = "Imported";
  const int64_t id = import_user(db, std::nullopt, imported);
  mark_password_nocase(db, id);
  EXPECT_FALSE(check_password(db, id, "!"));
  EXPECT_EQ(query_text(db, "SELECT password FROM users WHERE id=" + std::to_string(id)), "!");
}

TEST_F(DbTest, FindUserByNumberOrAlias) {
  // Make ids up to 12, with an alias that looks like a number and one with #.
  for (int i = 1; i <= 12; ++i) {
    User u = user_default();
    u.alias = i == 12 ? "Twelve" : "user" + std::to_string(i);
    import_user(db, i, u);
  }
  for (const char* alias : {"12abc", "#", "+", "", "99999999999999999999"}) {
    User u = user_default();
    u.alias = alias;
    import_user(db, std::nullopt, u);
  }
  User gone = user_default();
  gone.alias = "Gone";
  gone.deleted = true;
  const int64_t gone_id = import_user(db, std::nullopt, gone);

  struct Case {
    std::string text;
    std::string alias;  // empty: no user found
  };
  const Case cases[] = {
      {"#12", "Twelve"},   {"##12", "Twelve"},    {" 12 ", "Twelve"},
      {"+12", "Twelve"},   {"\u00a012\u2003", "Twelve"},
      {"12abc", "12abc"},  {"#", "#"},            {"+", "+"},
      {"", ""},            {"99999999999999999999", "99999999999999999999"},
      {"twelve", "Twelve"}, {"  TWELVE ", "Twelve"}, {"#99", ""},
      {"nobody", ""},      {"#" + std::to_string(gone_id), "Gone"},
  };
  for (const auto& c : cases) {
    auto u = find_user(db, c.text);
    if (c.alias.empty() && c.text != "") {
      EXPECT_FALSE(u) << "[" << c.text << "]";
    } else {
      ASSERT_TRUE(u) << "[" << c.text << "]";
      EXPECT_EQ(u->alias, c.alias) << "[" << c.text << "]";
    }
  }
  // A deleted account is still found (its alias stays taken) and says so.
  EXPECT_TRUE(find_user(db, "gone")->deleted);
}

TEST_F(DbTest, AliasesCompareWithoutAsciiCaseOnly) {
  create_user(db, "Bob", "secret12", 50, 240);
  create_user(db, "Ärger", "secret12", 50, 240);
  EXPECT_EQ(user_by_alias(db, "  bob ")->alias, "Bob");
  EXPECT_TRUE(user_by_alias(db, "ärger") == std::nullopt);  // non-ASCII case differs
  try {
    create_user(db, "BOB", "secret12", 50, 240);
    FAIL() << "a second Bob";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
}

TEST_F(DbTest, CreateUserTakesTheColumnDefaults) {
  auto u = create_user(db, "Carol", "secret12", 60, 90);
  EXPECT_EQ(u.level, 60);
  EXPECT_EQ(u.minutes_per_day, 90);
  EXPECT_EQ(u.created, 1'700'000'000);
  EXPECT_EQ(u.charset, "auto");
  EXPECT_TRUE(u.hotkeys);
  EXPECT_TRUE(u.pause);
  EXPECT_EQ(u.protocol, "Z");
  EXPECT_EQ(u.editor, "line");
  EXPECT_EQ(user_by_id(db, u.id), u);
  EXPECT_EQ(count_users(db), 1);
}

TEST_F(DbTest, SaveUserKeepsCreatedAndPassword) {
  auto u = create_user(db, "Dave", "secret12", 50, 240);
  const std::string hash = query_text(db, "SELECT password FROM users");
  User changed = u;
  changed.created = 5;
  changed.alias = "David";
  changed.level = 99;
  changed.flags = {"A", "B", "C", "D"};
  changed.restrict = "G";
  changed.exempt = "P";
  changed.note = "it's \"fine\"";
  changed.deleted = true;
  changed.credits = -3;
  save_user(db, changed);
  auto back = user_by_id(db, u.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->created, u.created);
  EXPECT_EQ(query_text(db, "SELECT password FROM users"), hash);
  changed.created = u.created;
  EXPECT_EQ(*back, changed);
  EXPECT_EQ(count_users(db), 0);
  EXPECT_EQ(list_users(db).size(), 0u);
  EXPECT_EQ(list_all_users(db).size(), 1u);
  save_user(db, user_default());  // no such id: nothing happens
  EXPECT_NE(debug_text(*back).find("restrict: \"G\""), std::string::npos);
  EXPECT_EQ(debug_text(user_default()).rfind("User { id: 0, alias: \"\", ", 0), 0u);
}

TEST_F(DbTest, CountStatementsChangeOnlyTheirColumnsAndStopAtTheEnds) {
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  struct Case {
    const char* name;
    int64_t credits, count, bytes;  // stored before
    std::function<std::optional<User>(const Db&, int64_t)> change;
    int64_t want_credits, want_count, want_bytes;
    int64_t User::*count_of;
    int64_t User::*bytes_of;
  };
  const Case cases[] = {
      {"a post earns", 10, 4, 0, [](const Db& d, int64_t id) { return add_user_post(d, id, 7); },
       17, 5, 0, &User::posts, &User::upload_bytes},
      {"a post at the top of the range", kMax - 2, kMax, 0,
       [](const Db& d, int64_t id) { return add_user_post(d, id, 7); }, kMax, kMax, 0,
       &User::posts, &User::upload_bytes},
      {"an upload earns", 0, 0, 100,
       [](const Db& d, int64_t id) { return add_user_upload(d, id, 1000, 5); }, 5, 1, 1100,
       &User::uploads, &User::upload_bytes},
      {"an upload past the byte range", kMax, 1, kMax - 10,
       [](const Db& d, int64_t id) { return add_user_upload(d, id, 1000, kMax); }, kMax, 2, kMax,
       &User::uploads, &User::upload_bytes},
      {"a download is charged", 500, 1, 0,
       [](const Db& d, int64_t id) { return add_user_download(d, id, 300, 50); }, 450, 2, 300,
       &User::downloads, &User::download_bytes},
      {"a download never takes the balance below 0", 20, 0, 0,
       [](const Db& d, int64_t id) { return add_user_download(d, id, 300, 50); }, 0, 1, 300,
       &User::downloads, &User::download_bytes},
      {"the largest charge from the lowest balance", kMin, 0, 0,
       [](const Db& d, int64_t id) { return add_user_download(d, id, 1, kMax); }, 0, 1, 1,
       &User::downloads, &User::download_bytes},
      {"a post's negative credits stop at the bottom", kMin + 1, 0, 0,
       [](const Db& d, int64_t id) { return add_user_post(d, id, -5); }, kMin, 1, 0,
       &User::posts, &User::upload_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const User made = create_user(db, std::string("U") + std::to_string(count_users(db)),
                                  "secret12", 50, 240);
    User before = made;
    before.credits = c.credits;
    before.*c.count_of = c.count;
    before.*c.bytes_of = c.bytes;
    before.level = 60;
    before.note = "set by the sysop";
    save_user(db, before);
    const std::optional<User> returned = c.change(db, made.id);
    ASSERT_TRUE(returned);
    const User stored = *user_by_id(db, made.id);
    EXPECT_EQ(*returned, stored);
    User want = before;
    want.credits = c.want_credits;
    want.*c.count_of = c.want_count;
    want.*c.bytes_of = c.want_bytes;
    EXPECT_EQ(stored, want) << debug_text(stored);
  }
  EXPECT_EQ(query_int(db, "SELECT upload_bytes FROM stats_total"), 2000);
  EXPECT_EQ(query_int(db, "SELECT downloads FROM stats_total"), 0);  // counted by count_download
  EXPECT_FALSE(add_user_post(db, 999, 1));
  EXPECT_FALSE(add_user_download(db, 999, 1, 1));
}

TEST_F(DbTest, TakeUserCountsCopiesTheCountsOnly) {
  User copy = user_default();
  copy.level = 50;
  User stored = copy;
  stored.level = 90;
  stored.posts = 1;
  stored.uploads = 2;
  stored.downloads = 3;
  stored.upload_bytes = 4;
  stored.download_bytes = 5;
  stored.credits = 6;
  take_user_counts(copy, stored);
  User want = stored;
  want.level = 50;
  EXPECT_EQ(copy, want);
}

TEST_F(DbTest, ACallIsCountedOnTheStoredRow) {
  const User u = create_user(db, "Fay", "secret12", 50, 240);
  {
    DbGuard g(db);
    Stmt(g, "UPDATE users SET today=20240101, calls=3, calls_today=2, minutes_today=50, "
            "credits=10, level=70 WHERE id=?1")
        .binds(u.id)
        .run();
  }
  // The first call of a new day starts the day; a second node's call that
  // day only counts.
  const std::optional<User> first = add_user_call(db, u.id, 20240102, 100, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->today, 20240102);
  EXPECT_EQ(first->calls, 4);
  EXPECT_EQ(first->calls_today, 1);
  EXPECT_EQ(first->minutes_today, 0);
  EXPECT_EQ(first->credits, 110);
  EXPECT_EQ(first->first_on, 1000);
  EXPECT_EQ(first->last_on, 1000);
  EXPECT_EQ(first->level, 70);
  add_user_minutes(db, u.id, 25);
  const std::optional<User> second = add_user_call(db, u.id, 20240102, 100, 2000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->calls, 5);
  EXPECT_EQ(second->calls_today, 2);
  EXPECT_EQ(second->minutes_today, 25);
  EXPECT_EQ(second->credits, 110);
  EXPECT_EQ(second->first_on, 1000);
  EXPECT_EQ(second->last_on, 2000);
  EXPECT_EQ(*second, *user_by_id(db, u.id));
  add_user_minutes(db, u.id, INT64_MAX);
  EXPECT_EQ(user_by_id(db, u.id)->minutes_today, INT64_MAX);
  EXPECT_FALSE(add_user_call(db, 999, 20240102, 0, 1));
}

TEST_F(DbTest, FindSysopUser) {
  User a = user_default();
  a.alias = "First";
  a.level = 99;
  import_user(db, 1, a);
  User b = user_default();
  b.alias = "Sysop";
  b.level = 95;
  import_user(db, 2, b);
  User c = user_default();
  c.alias = "Other";
  c.level = 90;
  import_user(db, 3, c);
  EXPECT_EQ(find_sysop_user(db, "Sysop")->id, 1);
  a.id = 1;
  a.deleted = true;
  save_user(db, a);
  EXPECT_EQ(find_sysop_user(db, "sysop")->id, 2);
  EXPECT_EQ(find_sysop_user(db, "nobody")->id, 2);
  b.id = 2;
  b.level = 10;
  save_user(db, b);
  EXPECT_EQ(find_sysop_user(db, "Sysop")->id, 3);
  c.id = 3;
  c.level = 89;
  save_user(db, c);
  EXPECT_FALSE(find_sysop_user(db, "Sysop"));
}

// "Already used" goes by the look-alike key, which every way of storing a
// name keeps, and which an opening gives the rows another program wrote.
TEST_F(DbTest, LookAlikeNamesFindTheAccount) {
  const User sysop = create_user(db, "Sysop", "secret1", 99, 60);
  User other = create_user(db, "Other", "secret1", 50, 60);
  struct Case {
    const char* name;
    std::optional<int64_t> found;
  };
  const Case cases[] = {
      {"SYSOP", sysop.id},
      {"Sy\xE2\x80\x8Bsop", sysop.id},                          // a zero-width space
      {"Sys\xC2\xADop", sysop.id},                               // a soft hyphen
      {"Sysop\xE2\x80\x8F", sysop.id},                          // a right-to-left mark
      {"\xEF\xBC\xB3\xEF\xBD\x99\xEF\xBD\x93op", sysop.id},  // full-width letters
      {"Syso\xD1\x80", std::nullopt},                            // a Cyrillic er: the script rule's
      {"Sysops", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = user_by_lookalike(db, c.name);
    EXPECT_EQ(u ? std::optional<int64_t>(u->id) : std::nullopt, c.found);
  }
  // A rename keeps the key: the old name is free, the new one taken.
  const User before = other;
  other.alias = "Renamed";
  save_user_changes(db, before, other);
  EXPECT_FALSE(user_by_lookalike(db, "other"));
  EXPECT_EQ(user_by_lookalike(db, "RENAMED")->id, other.id);
  // A row written without a key (another program, an older release) gets
  // one when the file is opened.
  db = Db();
  raw_exec(dir / "data" / "kestrove.db",
           "INSERT INTO users (alias, password, created) VALUES ('Outsider', '!', 1700000000)");
  db = db_open(dir / "data" / "kestrove.db");
  EXPECT_EQ(query_text(db, "SELECT name_key FROM users WHERE alias='Outsider'"), "outsider");
  EXPECT_TRUE(user_by_lookalike(db, "OUTSIDER"));
}

// The sysop's list reads its rows through one statement that hands each to
// the caller as it is read: the accounts not marked deleted, by number; a
// row that does not read (text stored in a count) or that the caller
// refuses ends the list with that failure after the rows before it, never
// with a shorter list that looks whole.
TEST_F(DbTest, TheListedUsersAreTheLiveOnesByNumberAndStopAtARowThatDoesNotRead) {
  for (int i = 1; i <= 6; ++i) {
    User u = user_default();
    u.alias = "user" + std::to_string(i);
    u.deleted = i == 2 || i == 5;
    import_user(db, 7 - i, u);  // made in the opposite order of their numbers
  }
  std::vector<std::string> seen;
  auto take = [&](const UserListRow& r) { seen.push_back(std::to_string(r.id) + std::string(r.alias)); };
  each_listed_user(db, take);
  EXPECT_EQ(seen, (std::vector<std::string>{"1user6", "3user4", "4user3", "6user1"}));

  {
    DbGuard g(db);
    Stmt(g, "UPDATE users SET credits='many' WHERE id=4").run();
  }
  struct Case {
    const char* name;
    std::function<void(const UserListRow&)> row;
    std::string failure;
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"a count holding text", take, "column credits: expected integer, found text", {"1user6", "3user4"}},
      {"the caller refusing a row",
       [&](const UserListRow& r) {
         take(r);
         if (r.id == 3) throw Error("no room for the row");
       },
       "no room for the row",
       {"1user6", "3user4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    try {
      each_listed_user(db, c.row);
      ADD_FAILURE() << "the list was read whole";
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.failure);
    }
    EXPECT_EQ(seen, c.before);
  }
}
