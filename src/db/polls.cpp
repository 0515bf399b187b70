/*
 * Keeps polls in three SQLite tables that are linked only by poll id and answer number, with no
 * foreign keys, so the functions here keep them in step. The numbers create_poll gives the answers
 * are the ones record_poll_votes stores and poll_tallies matches on. Reads take a DbReadGuard and
 * writes a DbGuard, and writes that span several statements run in one transaction. Whether a poll
 * is open is worked out from its row and a time the caller passes in.
 */
#include "db/polls.hpp"
#include <spdlog/spdlog.h>
#include "base/error.hpp"

#include <cstdio>
#include <ctime>

#include "db/handle.hpp"
#include "db/sql.hpp"

namespace kestrove {

void create_poll_tables(sqlite3* conn) {
  // The id is SQLite's rowid, which lets create_poll fetch it after the insert. Without
  // AUTOINCREMENT, the id of a deleted newest poll can be given out again, so votes left behind
  // would count for the next poll.
  db_exec(conn, R"SQL(
CREATE TABLE IF NOT EXISTS polls (
  id INTEGER PRIMARY KEY,
  question TEXT NOT NULL,
  author INTEGER NOT NULL,
  author_name TEXT NOT NULL,
  created INTEGER NOT NULL,
  closes INTEGER NOT NULL DEFAULT 0,
  multi INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS poll_answers (
  poll INTEGER NOT NULL,
  n INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(poll, n)
);
CREATE TABLE IF NOT EXISTS poll_votes (
  poll INTEGER NOT NULL,
  user INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(poll, user, n)
);
)SQL");
}

void create_poll_tables(const Db& db) {
  DbGuard g(db);
  create_poll_tables(g.conn());
}

std::vector<Poll> list_polls(const Db& db) {
  DbReadGuard g(db);
  // The columns are read by position into Poll's fields, so their order here must follow the
  // struct.
  Stmt st(g,
          "SELECT id, question, author, author_name, created, closes, multi, closed FROM polls "
          "ORDER BY id DESC");
  std::vector<Poll> out;
  while (st.step())
    out.push_back({st.int64(0), st.text(1), st.int64(2), st.text(3), st.int64(4), st.int64(5),
                   st.flag(6), st.flag(7)});
  return out;
}

bool poll_is_open(const Poll& p, int64_t now) {
  if (p.closed) return false;
  // The closing second itself is already closed: with closes 1000, a poll is open at 999 and not
  // at 1000.
  return p.closes == 0 || now < p.closes;
}

std::vector<int64_t> user_poll_votes(const Db& db, int64_t poll, int64_t user) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT n FROM poll_votes WHERE poll=?1 AND user=?2");
  st.binds(poll, user);
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

std::vector<PollTally> poll_tallies(const Db& db, int64_t poll) {
  DbReadGuard g(db);
  // Counting in a subquery keeps an answer without votes in the result, where a plain join would
  // drop it.
  Stmt st(g,
          "SELECT a.n, a.text, (SELECT COUNT(*) FROM poll_votes v WHERE v.poll=a.poll AND "
          "v.n=a.n) FROM poll_answers a WHERE a.poll=?1 ORDER BY a.n");
  st.binds(poll);
  std::vector<PollTally> out;
  while (st.step()) out.push_back({st.int64(0), st.text(1), st.int64(2)});
  return out;
}

int64_t poll_voter_count(const Db& db, int64_t poll) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT COUNT(DISTINCT user) FROM poll_votes WHERE poll=?1");
  st.binds(poll);
  // COUNT without GROUP BY gives a row even for an unknown poll (0 voters).
  if (!st.step()) throw Error("counting the voters of poll " + std::to_string(poll) + ": no row");
  return st.int64(0);
}

void delete_poll(const Db& db, int64_t poll) {
  DbGuard g(db);
  // All or nothing: a failure part-way never leaves a poll without its votes.
  db_transaction(g.conn(), [&] {
    Stmt(g, "DELETE FROM poll_votes WHERE poll=?1").binds(poll).run();
    Stmt(g, "DELETE FROM poll_answers WHERE poll=?1").binds(poll).run();
    Stmt(g, "DELETE FROM polls WHERE id=?1").binds(poll).run();
  });
}

int64_t create_poll(const Db& db, int64_t author, std::string_view author_name,
                    std::string_view question, const std::vector<std::string>& answers,
                    int64_t created, int64_t closes, bool multi) {
  DbGuard g(db);
  // All or nothing: a failure part-way never leaves a poll with some of its
  // answers only.
  return db_transaction(g.conn(), [&] {
    Stmt(g,
         "INSERT INTO polls (question, author, author_name, created, closes, multi) VALUES (?1, "
         "?2, ?3, ?4, ?5, ?6)")
        .binds(question, author, author_name, created, closes, multi)
        .run();
    // Read before the answers go in, because each of those inserts changes the connection's last
    // rowid.
    const int64_t id = db_last_rowid(g.conn());
    Stmt ins(g, "INSERT INTO poll_answers (poll, n, text) VALUES (?1, ?2, ?3)");
    int64_t n = 0;
    for (const auto& a : answers) {
      ins.binds(id, ++n, a);
      ins.run();
      ins.reset();
    }
    return id;
  });
}

void record_poll_votes(const Db& db, int64_t poll, int64_t user,
                       const std::vector<int64_t>& numbers) {
  DbGuard g(db);
  // A ballot is stored whole or not at all.
  db_transaction(g.conn(), [&] {
    // The key covers poll, user and number, so a ballot of 2, 2, 3 leaves two rows. Earlier votes
    // stay, and neither the multi flag nor the closing time is checked here.
    Stmt ins(g, "INSERT OR IGNORE INTO poll_votes (poll, user, n) VALUES (?1, ?2, ?3)");
    for (int64_t n : numbers) {
      ins.binds(poll, user, n);
      ins.run();
      ins.reset();
    }
  });
}

void toggle_poll_closed(const Db& db, int64_t poll) {
  DbGuard g(db);
  // Flips 0 and 1. The closing time is untouched, so a poll past it stays shut for poll_is_open
  // even when this clears the flag.
  Stmt(g, "UPDATE polls SET closed=1-closed WHERE id=?1").binds(poll).run();
}

std::string format_poll_date(int64_t unix_secs) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
  // tm_year counts from 1900, so 126 gives 2026.
  const long long year = 1900LL + tm.tm_year;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %s %lld", tm.tm_mday, kMonths[tm.tm_mon], year);
  return buf;
}

uint64_t count_unvoted_open_polls(const Db& db, int64_t user, int64_t now) noexcept {
  std::vector<Poll> polls;
  try {
    polls = list_polls(db);
  } catch (const std::exception& e) {
    spdlog::warn("polls: the polls could not be read: {}", to_error(e).joined());
    return 0;  // a logon courtesy: no polls to offer
  }
  uint64_t count = 0;
  for (const Poll& p : polls) {
    if (!poll_is_open(p, now)) continue;
    try {
      if (user_poll_votes(db, p.id, user).empty()) ++count;
    } catch (const std::exception& e) {
      // Not counted: a poll whose votes do not read cannot be offered.
      spdlog::warn("polls: the votes of user {} in poll {} could not be read: {}", user, p.id, to_error(e).joined());
    }
  }
  return count;
}

}  // namespace kestrove
