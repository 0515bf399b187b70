// The sign-up's rows: the new account and the answers to the questions.
#include "db/signup.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

#include "base/clock.hpp"
#include "base/unicase.hpp"

namespace kestrove {

// Old rows go first, so a list shorter than the last one leaves none of its tail behind, and an
// empty list just clears the user's answers.
void save_signup_answers(const Db& db, int64_t user, const std::vector<SignupAnswer>& answers) {
  DbGuard g(db);
  Stmt(g, "DELETE FROM user_answers WHERE user=?1").binds(user).run();
  // Numbers the answers by their place in the list (three answers get 0, 1, 2);
  // load_signup_answers sorts by this to give the asking order back.
  int64_t seq = 0;
  for (const auto& a : answers) {
    Stmt(g,
         "INSERT INTO user_answers (user, seq, question, answer, time) VALUES (?1, ?2, ?3, ?4, "
         "?5)")
        .binds(user, seq++, a.question, a.answer, now_unix())
        .run();
  }
}

std::vector<SignupAnswer> load_signup_answers(const Db& db, int64_t user) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT question, answer FROM user_answers WHERE user=?1 ORDER BY seq");
  st.binds(user);
  std::vector<SignupAnswer> out;
  while (st.step()) out.push_back({st.text(0), st.text(1)});
  return out;
}

bool users_table_empty(const Db& db) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT EXISTS (SELECT 1 FROM users)");
  // EXISTS gives one row, 0 or 1, even for an empty table, so the result of step needs no check.
  st.step();
  return st.int64(0) == 0;
}

NewAccount create_signup_account(const Db& db, std::string_view alias,
                                 std::string_view password_hash, uint8_t level,
                                 uint8_t first_level, int64_t minutes_per_day) {
  NewAccount out;
  int64_t id = 0;
  {
    DbGuard g(db);
    // Immediate: the count and the insert hold the write lock together, so
    // another process cannot slip a first account in between either.
    Transaction tx(g.conn(), Transaction::Mode::Immediate);
    {
      Stmt st(g, "SELECT EXISTS (SELECT 1 FROM users)");
      st.step();
      out.first = st.int64(0) == 0;
    }
    Stmt(g,
         "INSERT INTO users (alias, password, level, created, minutes_per_day, name_key) VALUES (?1, ?2, "
         "?3, ?4, ?5, ?6)")
        .binds(alias, password_hash, out.first ? first_level : level, now_unix(), minutes_per_day,
               name_lookalike_key(alias))
        .run();
    // Read while the guard is still held: another insert on the shared write connection would
    // replace the last rowid.
    id = db_last_rowid(g.conn());
    tx.commit();
  }
  // The block above has committed and released the write lock by now, as user_by_id is a query
  // function of its own and must not be called with that lock held.
  auto u = user_by_id(db, id);
  if (!u) throw Error("user vanished");
  out.user = std::move(*u);
  return out;
}

}  // namespace kestrove
