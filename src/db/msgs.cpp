// The messages table and the read pointers (last-read, new-scan, seen marks).
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>

#include "base/error.hpp"
#include "db/counts.hpp"
#include "db/handle.hpp"
#include "db/internal.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/msgpages.hpp"
#include "db/msgbatch.hpp"
#include "db/msgpost.hpp"
#include "db/msgsearch.hpp"
#include "db/msglive.hpp"
#include "db/stats.hpp"

namespace kestrove {

namespace {

constexpr const char* kMsgColumns =
    "SELECT id, area, num, from_name, from_user, to_name, to_user, subject, date, tz, body, "
    "reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, deleted, extra ";

Msg read_msg(const Stmt& st) {
  Msg m;
  m.id = st.int64(0);
  m.area = st.text(1);
  m.num = st.int64(2);
  m.from_name = st.text(3);
  m.from_user = st.int64(4);
  m.to_name = st.text(5);
  m.to_user = st.int64(6);
  m.subject = st.text(7);
  m.date = st.int64(8);
  int64_t tz = st.int64(9);
  if (tz < INT32_MIN || tz > INT32_MAX) throw Error("column tz: out of range for 32 bits");
  m.tz = static_cast<int32_t>(tz);
  m.body = st.text(10);
  m.reply_to = st.int64(11);
  m.msgid = st.text(12);
  m.reply_msgid = st.text(13);
  m.origin = st.text(14);
  m.from_net = st.text(15);
  m.to_net = st.text(16);
  m.private_ = st.flag(17);
  m.read = st.flag(18);
  m.deleted = st.flag(19);
  m.extra = st.text(20);
  return m;
}

template <class... A>
std::vector<Msg> list_msgs(const Db& db, const std::string& rest, const A&... args) {
  DbReadGuard g(db);
  Stmt st(g, kMsgColumns + rest);
  st.binds(args...);
  std::vector<Msg> out;
  while (st.step()) out.push_back(read_msg(st));
  return out;
}

template <class... A>
int64_t one_int(const Db& db, const char* sql, const A&... args) {
  DbReadGuard g(db);
  Stmt st(g, sql);
  st.binds(args...);
  st.step();
  return st.int64(0);
}

template <class... A>
void change(const Db& db, const char* sql, const A&... args) {
  DbGuard g(db);
  Stmt(g, sql).binds(args...).run();
}

// Whether a Message-ID is taken in an area. Compared with "+?2", not "?2":
// a bare parameter beside the column of the partial index msgs_no_msgid
// (WHERE msgid='') makes SQLite plan the statement anew for every value
// bound to it, which was most of a toss's time.
constexpr const char* kMsgidTaken = "SELECT EXISTS(SELECT 1 FROM msgs WHERE area=?1 AND msgid=+?2)";

int64_t next_num(sqlite3* c, std::string_view area) {
  Stmt st(c, "SELECT COALESCE(MAX(num),0)+1 FROM msgs WHERE area=?1");
  st.binds(area_key(area));
  st.step();
  return st.int64(0);
}

bool is_mail_area(std::string_view area) {
  return area.size() == 4 && (area[0] | 32) == 'm' && (area[1] | 32) == 'a' && (area[2] | 32) == 'i' &&
         (area[3] | 32) == 'l';
}

// The one of two fixed column names; never taken from the argument.
const char* export_column(std::string_view kind) {
  return kind == "ftn" ? "ftn_exported" : "qwk_exported";
}

// The partial index of the messages not yet sent to that network: named,
// since without statistics the planner takes the area's live index for its
// order and walks every live message to find the few unsent.
const char* export_index(std::string_view kind) {
  return kind == "ftn" ? "msgs_ftn_out" : "msgs_qwk_out";
}

// Percent signs and underscores would be wildcards: they are removed.
std::string like_pattern(std::string_view text) {
  std::string p = "%";
  for (char ch : text)
    if (ch != '%' && ch != '_') p += ch;
  return p + "%";
}

}  // namespace

// ---------------------------------------------------------------------------
// Storing

Msg post_msg(const Db& db, const Msg& m) { return post_msg(db, m, {}); }

namespace {
// The deleted column of a new row: live, or held for approval.
constexpr int kLive = 0;
constexpr int kHeld = 2;
// The insert behind post_msg, post_msg_for_approval and post_msgs, on a
// connection the caller holds: the Message-ID made unique, the next number
// taken, the row stored in the given state.
Msg insert_msg_row(sqlite3* c, const Msg& m,
                  const std::function<std::string(std::string_view)>& next_msgid,
                  int state = kLive, bool count_stats = true);
}  // namespace

Msg post_msg(const Db& db, const Msg& m,
             const std::function<std::string(std::string_view)>& next_msgid) {
  DbGuard g(db);
  return insert_msg_row(g.conn(), m, next_msgid);
}

Msg post_msg_for_approval(const Db& db, const Msg& m,
                          const std::function<std::string(std::string_view)>& next_msgid) {
  DbGuard g(db);
  return insert_msg_row(g.conn(), m, next_msgid, kHeld);
}

CountedPost post_msg_counted(const Db& db, const Msg& m,
                             const std::function<std::string(std::string_view)>& next_msgid, bool held,
                             const std::optional<PostCount>& count) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  return db_transaction(c, [&] {
    CountedPost out;
    out.stored = insert_msg_row(c, m, next_msgid, held ? kHeld : kLive, false);
    if (count) out.counted = add_user_post_on(c, count->user, count->credits);
    stats_count_post(c, out.stored);
    // A full disk or a lost lock can take the whole transaction back with
    // the statement that failed there: what ran after it would have been
    // stored on its own.
    if (sqlite3_get_autocommit(c)) throw Error("the post's transaction was rolled back");
    return out;
  });
}

std::vector<Msg> post_msgs(const Db& db, const std::vector<Msg>& msgs,
                           const std::function<std::string(std::string_view)>& next_msgid) {
  std::vector<Msg> stored;
  stored.reserve(msgs.size());
  for (size_t from = 0; from < msgs.size(); from += kImportBatch) {
    const size_t to = std::min(msgs.size(), from + kImportBatch);
    DbGuard g(db);
    std::vector<Msg> batch = db_transaction(g.conn(), [&] {
      std::vector<Msg> done;
      for (size_t i = from; i < to; ++i) done.push_back(insert_msg_row(g.conn(), msgs[i], next_msgid));
      return done;
    });
    for (Msg& m : batch) stored.push_back(std::move(m));
  }
  return stored;
}

namespace {

Msg insert_msg_row(sqlite3* c, const Msg& m,
                  const std::function<std::string(std::string_view)>& next_msgid, int state, bool count_stats) {
  Msg stored = m;
  const std::string key = area_key(m.area);
  if (next_msgid && !stored.msgid.empty()) {
    Stmt taken(c, kMsgidTaken);
    // Bounded: a generator that never finds a free one cannot hang the board.
    for (int tries = 0; tries < 10000; ++tries) {
      taken.reset();
      taken.binds(key, stored.msgid);
      taken.step();
      const bool exists = taken.int64(0) != 0;
      taken.reset();
      if (!exists) break;
      stored.msgid = next_msgid(stored.msgid);
    }
  }
  stored.num = next_num(c, m.area);
  const int network = m.origin != "local" ? 1 : 0;
  // Mail without a FidoNet address (one user's to another, or to a QWK
  // hub) has nothing to go out by FidoNet: it is stored as done, so the
  // FidoNet scan of the mail never reads it again.
  const int ftn_done = network || (is_mail_area(m.area) && m.to_net.find(':') == std::string::npos) ? 1 : 0;
  Stmt st(c,
          "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, date, "
          "tz, body, reply_to, msgid, reply_msgid, origin, from_net, to_net, private, read, "
          "deleted, extra, imported, ftn_exported, qwk_exported) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,"
          "?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?21)");
  st.binds(key, stored.num, m.from_name, m.from_user, m.to_name, m.to_user, m.subject, m.date,
           m.tz, m.body, m.reply_to, stored.msgid, m.reply_msgid, m.origin, m.from_net, m.to_net,
           m.private_, m.read, state == kLive ? int(m.deleted) : state, m.extra, network, ftn_done);
  st.run();
  stored.id = db_last_rowid(c);
  if (state == kHeld) stored.deleted = true;
  if (count_stats) stats_count_post(c, stored);
  return stored;
}

}  // namespace

ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs) {
  return import_msgs(db, msgs, {});
}

namespace {

// Stores msgs[from, to) in one transaction; the rows' ids go to `added`.
// Each insert of a batch keeps the pages it changes in a statement journal,
// so that a failing one alone can be undone. Past 64 KB SQLite moves that
// journal to a temporary file and keeps the file until the transaction
// ends: after the first insert that touched sixteen pages, every insert of
// the batch wrote each of its dozen pages (row, indexes, counts) there in
// two system calls, most of a toss's time in a big area. For the batch's
// transaction the journals stay in memory (an insert's is small). Not for
// the whole process: a big statement's (a migration's) would take its
// whole size in memory, and a bigger spill size for all made every
// statement's journal one chunk of that size, which left the heaps about
// 6 MB bigger after a busy evening.
class JournalsInMemory {
 public:
  explicit JournalsInMemory(sqlite3* c) : c_(c) { db_exec(c_, "PRAGMA temp_store=MEMORY;"); }
  ~JournalsInMemory() {
    try {
      db_exec(c_, "PRAGMA temp_store=DEFAULT;");
    } catch (const std::exception& e) {
      spdlog::warn("import: the temporary store stays in memory: {}", to_error(e).joined());
    }
  }
  JournalsInMemory(const JournalsInMemory&) = delete;
  JournalsInMemory& operator=(const JournalsInMemory&) = delete;

 private:
  sqlite3* c_;
};

ImportCounts import_part(const Db& db, const std::vector<Msg>& msgs, size_t from, size_t to,
                         std::vector<int64_t>& added) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  // Before the transaction: SQLite takes the setting as it begins one.
  JournalsInMemory journals(c);
  const size_t kept = added.size();
  try {
    return db_transaction(c, [&] {
      ImportCounts counts;
      // The batch's rows are counted at its end, an area's rows once
      // each, instead of by the insert trigger at every message.
      begin_deferred_counts(c);
      std::map<std::string, std::vector<int64_t>> stored;
      // Looked up by Message-ID only (the "+" keeps the planner off the date
      // index): a packet's messages often share one date, and searching by
      // it made a 100,000-message import quadratic; "+?2" as in kMsgidTaken.
      Stmt dupe(c,
                "SELECT EXISTS(SELECT 1 FROM msgs WHERE area=?1 AND msgid=+?2 AND +date=?3 AND "
                "+from_name=?4 AND +subject=?5)");
      // Messages without a Message-ID (a whole base of local ones, often)
      // would all share one key of that index: they are found by their
      // date, sender and subject in an index of their own.
      Stmt dupe_no_id(c,
                      "SELECT EXISTS(SELECT 1 FROM msgs WHERE area=?1 AND msgid='' AND date=?2 AND "
                      "from_name=?3 AND subject=?4)");
      Stmt taken(c, "SELECT EXISTS(SELECT 1 FROM msgs WHERE area=?1 AND num=?2)");
      Stmt next(c, "SELECT COALESCE(MAX(num),0)+1 FROM msgs WHERE area=?1");
      // An area's next number, once read, is counted on here: the batch is
      // the only writer until it commits, and the look-up is a walk down
      // the area's index at every message.
      std::map<std::string, int64_t> next_of;
      Stmt ins(c,
               "INSERT INTO msgs (area, num, from_name, from_user, to_name, to_user, subject, "
               "date, tz, body, reply_to, msgid, reply_msgid, origin, from_net, to_net, private, "
               "read, deleted, extra, imported, ftn_exported, qwk_exported) VALUES (?1,?2,?3,?4,"
               "?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,0,?19,?20,1,1)");
      for (size_t i = from; i < to; ++i) {
        const Msg& m = msgs[i];
        const std::string key = area_key(m.area);
        bool is_dupe;
        if (m.msgid.empty()) {
          dupe_no_id.reset();
          dupe_no_id.binds(key, m.date, m.from_name, m.subject);
          dupe_no_id.step();
          is_dupe = dupe_no_id.int64(0) != 0;
          dupe_no_id.reset();
        } else {
          dupe.reset();
          dupe.binds(key, m.msgid, m.date, m.from_name, m.subject);
          dupe.step();
          is_dupe = dupe.int64(0) != 0;
          dupe.reset();
        }
        if (is_dupe) {
          ++counts.duplicates;
          continue;
        }
        int64_t num = m.num;
        bool need_new = num <= 0;
        if (!need_new) {
          taken.reset();
          taken.binds(key, num);
          taken.step();
          if (taken.int64(0) != 0) {
            need_new = true;
            ++counts.renumbered;
          }
          taken.reset();
        }
        auto known = next_of.find(key);
        if (need_new) {
          if (known == next_of.end()) {
            next.reset();
            next.binds(key);
            next.step();
            known = next_of.emplace(key, next.int64(0)).first;
            next.reset();
          }
          num = known->second;
        }
        ins.reset();
        ins.binds(key, num, m.from_name, m.from_user, m.to_name, m.to_user, m.subject, m.date,
                  m.tz, m.body, m.reply_to, m.msgid, m.reply_msgid, m.origin, m.from_net,
                  m.to_net, m.private_, m.read, m.extra, m.origin != "local" ? 1 : 0);
        ins.run();
        added.push_back(db_last_rowid(c));
        if (known != next_of.end()) {
          if (num == INT64_MAX)
            next_of.erase(known);  // the store's own answer, as before
          else
            known->second = std::max(known->second, num + 1);
        }
        stored[key].push_back(num);
        ++counts.added;
      }
      for (const auto& [key, nums] : stored) add_live_counts(c, key, nums);
      end_deferred_counts(c);
      return counts;
    });
  } catch (...) {
    added.resize(kept);  // rolled back with the transaction
    throw;
  }
}

// Takes back the rows of the transactions already committed.
void take_back(const Db& db, const std::vector<int64_t>& ids) noexcept {
  if (ids.empty()) return;
  try {
    DbGuard g(db);
    db_transaction(g.conn(), [&] {
      Stmt del(g, "DELETE FROM msgs WHERE id=?1");
      for (int64_t id : ids) {
        del.reset();
        del.binds(id).run();
      }
    });
  } catch (const std::exception& e) {
    // Importing the batch again counts the ones left as duplicates.
    spdlog::warn("import: {} message(s) of a failed batch stay stored: {}", ids.size(),
                 to_error(e).joined());
  }
}

}  // namespace

ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs,
                         const std::function<void(size_t done)>& between) {
  ImportCounts counts;
  std::vector<int64_t> added;
  try {
    for (size_t from = 0; from < msgs.size(); from += kImportBatch) {
      if (from > 0) {
        db_let_writers_in(db);
        if (between) between(from);
      }
      const size_t to = std::min(msgs.size(), from + kImportBatch);
      ImportCounts part = import_part(db, msgs, from, to, added);
      counts.added += part.added;
      counts.duplicates += part.duplicates;
      counts.renumbered += part.renumbered;
    }
  } catch (...) {
    take_back(db, added);
    throw;
  }
  return counts;
}

// ---------------------------------------------------------------------------
// Single messages, lists, searches, counts

std::optional<Msg> msg_by_id(const Db& db, int64_t id) {
  auto v = list_msgs(db, "FROM msgs WHERE id=?1", id);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::optional<Msg> msg_by_num(const Db& db, std::string_view area, int64_t num) {
  auto v = list_msgs(db, "FROM msgs WHERE area=?1 AND num=?2 AND deleted=0", area_key(area), num);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

bool msgid_exists(const Db& db, std::string_view area, std::string_view msgid) {
  return one_int(db, kMsgidTaken, area_key(area), msgid) != 0;
}

std::vector<Msg> msgs_after(const Db& db, std::string_view area, int64_t num, int64_t limit) {
  return list_msgs(db, "FROM msgs WHERE area=?1 AND num>?2 AND deleted=0 ORDER BY num LIMIT ?3",
                   area_key(area), num, limit);
}

std::vector<Msg> msgs_before(const Db& db, std::string_view area, int64_t num, int64_t limit) {
  return list_msgs(db,
                   "FROM msgs WHERE area=?1 AND num<?2 AND deleted=0 ORDER BY num DESC LIMIT ?3",
                   area_key(area), num, limit);
}

std::vector<Msg> msgs_to_name_after(const Db& db, std::string_view area, int64_t num,
                                    std::string_view to_name) {
  return list_msgs(db,
                   "FROM msgs WHERE area=?1 AND num>?2 AND deleted=0 AND to_name=?3 COLLATE "
                   "NOCASE ORDER BY num",
                   area_key(area), num, to_name);
}

std::vector<Msg> recent_public_msgs(const Db& db, int64_t limit) {
  return list_msgs(
      db, "FROM msgs WHERE area<>'MAIL' AND private=0 AND deleted=0 ORDER BY date DESC LIMIT ?1",
      limit);
}

// By the addressee's index, the user's own mail sorted: for its order by
// number the planner would otherwise walk the whole mail area's numbers.
// "to_user<>0" and "deleted=0" are that partial index's condition.
std::vector<Msg> mail_for_user(const Db& db, int64_t user, bool only_unread) {
  return list_msgs(db,
                   only_unread ? "FROM msgs INDEXED BY msgs_mail WHERE area='MAIL' AND to_user=?1 AND "
                                 "to_user<>0 AND deleted=0 AND read=0 ORDER BY num"
                               : "FROM msgs INDEXED BY msgs_mail WHERE area='MAIL' AND to_user=?1 AND "
                                 "to_user<>0 AND deleted=0 ORDER BY num",
                   user);
}

int64_t count_unread_mail(const Db& db, int64_t user) { return count_mail_to(db, user, true); }

std::vector<Msg> mail_from_user(const Db& db, int64_t user) {
  return list_msgs(db,
                   "FROM msgs INDEXED BY msgs_mail_from WHERE area='MAIL' AND from_user=?1 AND from_user<>0 "
                   "AND deleted=0 ORDER BY num",
                   user);
}

std::vector<Msg> held_msgs(const Db& db) {
  return list_msgs(db, "FROM msgs INDEXED BY msgs_held WHERE deleted=2 ORDER BY id");
}

std::vector<Msg> unexported_msgs(const Db& db, std::string_view area, std::string_view kind) {
  return list_msgs(db,
                   std::string("FROM msgs INDEXED BY ") + export_index(kind) + " WHERE area=?1 AND " +
                       export_column(kind) + "=0 AND deleted=0 ORDER BY num",
                   area_key(area));
}

void for_each_unexported_row(const Db& db, std::string_view area, std::string_view kind,
                             const std::function<void(ExportRow&&)>& fn) {
  DbReadGuard g(db);
  Stmt st(g, std::string("SELECT id, from_name, to_name, subject, date, tz, body, reply_msgid, origin, to_net "
                         "FROM msgs INDEXED BY ") + export_index(kind) + " WHERE area=?1 AND " +
                 export_column(kind) + "=0 AND deleted=0 ORDER BY num");
  st.binds(area_key(area));
  while (st.step()) {
    ExportRow r;
    r.id = st.int64(0);
    r.from_name = st.text(1);
    r.to_name = st.text(2);
    r.subject = st.text(3);
    r.date = st.int64(4);
    const int64_t tz = st.int64(5);
    if (tz < INT32_MIN || tz > INT32_MAX) throw Error("column tz: out of range for 32 bits");
    r.tz = static_cast<int32_t>(tz);
    r.body = st.text(6);
    r.reply_msgid = st.text(7);
    r.origin = st.text(8);
    r.to_net = st.text(9);
    fn(std::move(r));
  }
}

std::vector<Msg> search_all_msgs(const Db& db, std::string_view text, int64_t limit) {
  return list_msgs(db,
                   "FROM msgs WHERE deleted=0 AND (subject LIKE ?1 OR body LIKE ?1 OR from_name "
                   "LIKE ?1 OR to_name LIKE ?1) ORDER BY date DESC, id DESC LIMIT ?2",
                   like_pattern(text), limit);
}

std::vector<Msg> search_area_msgs(const Db& db, std::string_view area, std::string_view text,
                                  int64_t limit) {
  return list_msgs(db,
                   "FROM msgs WHERE area=?1 AND deleted=0 AND (subject LIKE ?2 OR body LIKE ?2 OR "
                   "from_name LIKE ?2 OR to_name LIKE ?2) ORDER BY num LIMIT ?3",
                   area_key(area), like_pattern(text), limit);
}

std::pair<int64_t, int64_t> area_counts(const Db& db, std::string_view area) {
  // The kept count, and the highest number from the end of the index (a
  // MAX alone, not beside a COUNT, which would walk the area).
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT COALESCE((SELECT live FROM msg_areas WHERE area=?1), 0), (SELECT "
          "COALESCE(MAX(num),0) FROM msgs WHERE area=?1 AND deleted=0)");
  st.binds(area_key(area));
  st.step();
  return {st.int64(0), st.int64(1)};
}

int64_t count_new_msgs(const Db& db, std::string_view area, int64_t num) {
  DbReadGuard g(db);
  return live_above(g.conn(), area, num);
}

int64_t last_num_before(const Db& db, std::string_view area, int64_t time) {
  // Down the (area, deleted, num, date) index from the highest number to
  // the first one dated before: the walk passes only the messages after
  // it, in the index alone.
  return one_int(db,
                 "SELECT COALESCE((SELECT num FROM msgs INDEXED BY msgs_live WHERE area=?1 AND deleted=0 "
                 "AND date<?2 ORDER BY num DESC LIMIT 1), 0)",
                 area_key(area), time);
}

// ---------------------------------------------------------------------------
// By number (db/msgpages.hpp)

int64_t live_msgs_below(const Db& db, std::string_view area, int64_t num) {
  DbReadGuard g(db);
  return live_rank(g.conn(), area, num);
}

std::vector<Msg> live_msgs_page(const Db& db, std::string_view area, int64_t offset, int64_t limit) {
  // The page's first number is found in the kept tree, the rows read from
  // it on by number: a late page of a big area costs what the first does.
  DbReadGuard g(db);
  return db_transaction(g.conn(), [&] {
    std::vector<Msg> out;
    const std::optional<int64_t> first = live_select(g.conn(), area, std::max<int64_t>(offset, 0));
    if (!first) return out;
    Stmt st(g, std::string(kMsgColumns) +
                   "FROM msgs WHERE area=?1 AND deleted=0 AND num>=?2 ORDER BY num LIMIT ?3");
    st.binds(area_key(area), *first, std::max<int64_t>(limit, 0));
    while (st.step()) out.push_back(read_msg(st));
    return out;
  });
}

int64_t live_num_after(const Db& db, std::string_view area, int64_t num) {
  return one_int(db, "SELECT COALESCE(MIN(num),0) FROM msgs WHERE area=?1 AND deleted=0 AND num>?2",
                 area_key(area), num);
}

int64_t live_num_before(const Db& db, std::string_view area, int64_t num) {
  return one_int(db, "SELECT COALESCE(MAX(num),0) FROM msgs WHERE area=?1 AND deleted=0 AND num<?2",
                 area_key(area), num);
}

int64_t live_num_at(const Db& db, std::string_view area, int64_t place) {
  if (place < 0) return 0;
  DbReadGuard g(db);
  return db_transaction(g.conn(), [&] {
    return live_select(g.conn(), area, place + live_rank(g.conn(), area, 1)).value_or(0);
  });
}

ThreadWindow area_thread_window(const Db& db, std::string_view area, int64_t num, int64_t before,
                                int64_t after) {
  // Two runs of the (area, deleted, num) index from `num` outwards and the
  // kept tree for the first one's place: what an area's size never changes.
  const std::string key = area_key(area);
  DbReadGuard g(db);
  return db_transaction(g.conn(), [&] {
    ThreadWindow w;
    auto read_keys = [&](Stmt& st) {
      std::vector<ThreadKey> out;
      while (st.step()) out.push_back({st.int64(0), st.int64(1), st.int64(2), st.text(3), st.text(4)});
      return out;
    };
    Stmt down(g,
              "SELECT id, num, reply_to, msgid, reply_msgid FROM msgs WHERE area=?1 AND deleted=0 AND "
              "num>0 AND num<?2 ORDER BY num DESC LIMIT ?3");
    down.binds(key, num, std::max<int64_t>(before, 0));
    std::vector<ThreadKey> lower = read_keys(down);
    Stmt up(g,
            "SELECT id, num, reply_to, msgid, reply_msgid FROM msgs WHERE area=?1 AND deleted=0 AND "
            "num>=?2 ORDER BY num LIMIT ?3");  // ?2 is at least 1: one lower bound for the seek
    up.binds(key, std::max<int64_t>(num, 1), std::max<int64_t>(after, 0));
    std::vector<ThreadKey> upper = read_keys(up);
    w.keys.reserve(lower.size() + upper.size());
    w.keys.insert(w.keys.end(), std::make_move_iterator(lower.rbegin()), std::make_move_iterator(lower.rend()));
    w.keys.insert(w.keys.end(), std::make_move_iterator(upper.begin()), std::make_move_iterator(upper.end()));
    // Numbers below 1 are not the reader's: they count neither in the
    // place nor in the total.
    const int64_t unnumbered = live_rank(g.conn(), area, 1);
    w.total = live_area(g.conn(), key).live - unnumbered;
    if (!w.keys.empty()) w.first = live_rank(g.conn(), area, w.keys.front().num) - unnumbered;
    return w;
  });
}

namespace {

constexpr std::string_view kThreadKeyColumns = "SELECT id, num, reply_to, msgid, reply_msgid FROM msgs ";

std::vector<ThreadKey> read_thread_keys(Stmt& st) {
  std::vector<ThreadKey> out;
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.int64(2), st.text(3), st.text(4)});
  return out;
}

std::optional<ThreadKey> first_thread_key(Stmt& st) {
  std::vector<ThreadKey> got = read_thread_keys(st);
  if (got.empty()) return std::nullopt;
  return std::move(got.front());
}

}  // namespace

std::optional<ThreadKey> ThreadLinks::by_num(int64_t num) const {
  Stmt st(conn_, std::string(kThreadKeyColumns) + "WHERE area=?1 AND num=?2 AND num>0 AND deleted=0");
  st.binds(area_, num);
  return first_thread_key(st);
}

std::optional<ThreadKey> ThreadLinks::first_with_msgid(std::string_view msgid) const {
  // The "+" keeps SQLite on the Message-ID index: for the order alone it
  // would walk the area's live numbers until one matched.
  Stmt st(conn_, std::string(kThreadKeyColumns) +
                     "WHERE area=?1 AND msgid=?2 AND +num>0 AND +deleted=0 ORDER BY +num LIMIT 1");
  st.binds(area_, msgid);
  return first_thread_key(st);
}

// The two lists of replies say reply_to<>0 and reply_msgid<>'' as their
// partial indexes do, which is what lets SQLite use them.
std::vector<ThreadKey> ThreadLinks::replies_to_num(int64_t num, int64_t limit) const {
  Stmt st(conn_, std::string(kThreadKeyColumns) +
                     "WHERE area=?1 AND reply_to=?2 AND reply_to<>0 AND num>0 AND deleted=0 ORDER BY num LIMIT ?3");
  st.binds(area_, num, std::max<int64_t>(limit, 0));
  return read_thread_keys(st);
}

std::vector<ThreadKey> ThreadLinks::replies_to_msgid(std::string_view msgid, int64_t limit) const {
  Stmt st(conn_, std::string(kThreadKeyColumns) +
                     "WHERE area=?1 AND reply_msgid=?2 AND reply_msgid<>'' AND num>0 AND deleted=0 ORDER BY num "
                     "LIMIT ?3");
  st.binds(area_, msgid, std::max<int64_t>(limit, 0));
  return read_thread_keys(st);
}

void with_thread_links(const Db& db, std::string_view area, const std::function<void(const ThreadLinks&)>& walk) {
  DbReadGuard g(db);
  db_transaction(g.conn(), [&] { walk(ThreadLinks(g.conn(), area_key(area))); });
}

UserAreaMarks user_area_marks(const Db& db, int64_t user) {
  UserAreaMarks out;
  DbReadGuard g(db);
  Stmt st(g,
          "SELECT 0, area, num FROM lastread WHERE user=?1 UNION ALL SELECT 1, area, on_scan FROM scan WHERE "
          "user=?1");
  st.binds(user);
  while (st.step()) {
    if (st.int64(0) == 0)
      out.lastread.insert_or_assign(st.text(1), st.int64(2));
    else
      out.scan.insert_or_assign(st.text(1), st.int64(2) != 0);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Changes

namespace {

// Sets a message's state (0 live, 1 deleted, 2 held), only from `only_from`
// when that is not negative.
void set_msg_state(const Db& db, int64_t id, int state, int only_from = -1) {
  DbGuard g(db);
  Stmt(g, "UPDATE msgs SET deleted=?2 WHERE id=?1 AND (?3 < 0 OR deleted=?3)")
      .binds(id, state, only_from)
      .run();
}

}  // namespace

void delete_msg(const Db& db, int64_t id) { set_msg_state(db, id, 1); }

void hold_msg(const Db& db, int64_t id) { set_msg_state(db, id, 2); }

void approve_msg(const Db& db, int64_t id) { set_msg_state(db, id, 0, 2); }

void edit_msg(const Db& db, int64_t id, std::string_view subject, std::string_view body) {
  change(db, "UPDATE msgs SET subject=?2, body=?3 WHERE id=?1", id, subject, body);
}

int64_t hand_over_held_mail(const Db& db, int64_t held_for, int64_t to_user, std::string_view to_name) {
  DbGuard g(db);
  Stmt(g, "UPDATE msgs SET to_user=?2, to_name=?3 WHERE area='MAIL' AND to_user=?1 AND to_user<>0")
      .binds(held_for, to_user, to_name)
      .run();
  return db_changes(g.conn());
}

void mark_msg_read(const Db& db, int64_t id) {
  change(db, "UPDATE msgs SET read=1 WHERE id=?1", id);
}

void mark_exported(const Db& db, int64_t id, std::string_view kind) {
  const std::string sql = std::string("UPDATE msgs SET ") + export_column(kind) + "=1 WHERE id=?1";
  change(db, sql.c_str(), id);
}

void mark_exported(const Db& db, const std::vector<int64_t>& ids, std::string_view kind) {
  if (ids.empty()) return;
  const std::string sql = std::string("UPDATE msgs SET ") + export_column(kind) + "=1 WHERE id=?1";
  DbGuard g(db);
  db_transaction(g.conn(), [&] {
    Stmt st(g, sql);
    for (int64_t id : ids) {
      st.reset();
      st.binds(id).run();
    }
  });
}

int64_t move_msg(const Db& db, int64_t id, std::string_view dest_area) {
  DbGuard g(db);
  const int64_t num = next_num(g.conn(), dest_area);
  Stmt(g, "UPDATE msgs SET area=?2, num=?3, reply_to=0 WHERE id=?1").binds(id, area_key(dest_area), num).run();
  return num;
}

int64_t purge_area_msgs(const Db& db, std::string_view area, int64_t keep) {
  DbGuard g(db);
  Stmt(g,
       "DELETE FROM msgs WHERE area=?1 AND num <= (SELECT COALESCE(MAX(num),0) FROM msgs WHERE "
       "area=?1) - ?2")
      .binds(area_key(area), keep)
      .run();
  return db_changes(g.conn());
}

// ---------------------------------------------------------------------------
// Read pointers

int64_t get_lastread(const Db& db, int64_t user, std::string_view area) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT num FROM lastread WHERE user=?1 AND area=?2");
  st.binds(user, area);
  return st.step() ? st.int64(0) : 0;
}

void set_lastread(const Db& db, int64_t user, std::string_view area, int64_t num) {
  change(db,
         "INSERT INTO lastread (user, area, num) VALUES (?1, ?2, ?3) ON CONFLICT(user, area) DO "
         "UPDATE SET num=excluded.num",
         user, area, num);
}

bool advance_lastread(const Db& db, int64_t user, std::string_view area, int64_t num) {
  DbGuard g(db);
  Stmt(g,
       "INSERT INTO lastread (user, area, num) VALUES (?1, ?2, ?3) ON CONFLICT(user, area) DO "
       "UPDATE SET num=excluded.num WHERE excluded.num > lastread.num")
      .binds(user, area, num)
      .run();
  return db_changes(g.conn()) > 0;
}

bool advance_lastread_past_own(const Db& db, int64_t user, std::string_view area, int64_t num) {
  DbGuard g(db);
  Stmt(g,
       "INSERT INTO lastread (user, area, num) SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM msgs "
       "WHERE area=?4 AND num<?3 AND deleted=0 AND num>COALESCE((SELECT num FROM lastread WHERE user=?1 "
       "AND area=?2), 0)) ON CONFLICT(user, area) DO UPDATE SET num=excluded.num WHERE excluded.num > "
       "lastread.num")
      .binds(user, area, num, area_key(area))
      .run();
  return db_changes(g.conn()) > 0;
}

int64_t import_lastread(const Db& db, const std::vector<ReadPointer>& ptrs) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  return db_transaction(c, [&] {
    Stmt last(c,
              "INSERT INTO lastread (user, area, num) VALUES (?1, ?2, ?3) ON CONFLICT(user, area) "
              "DO UPDATE SET num=excluded.num WHERE excluded.num > lastread.num");
    Stmt scan(c, "INSERT OR IGNORE INTO scan (user, area, on_scan) VALUES (?1, ?2, ?3)");
    int64_t written = 0;
    for (const auto& p : ptrs) {
      last.reset();
      last.binds(p.user, p.area, p.lastread).run();
      written += db_changes(c);
      scan.reset();
      scan.binds(p.user, p.area, p.on_scan).run();
      written += db_changes(c);
    }
    return written;
  });
}

bool get_scan(const Db& db, int64_t user, std::string_view area, bool default_flag) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT on_scan FROM scan WHERE user=?1 AND area=?2");
  st.binds(user, area);
  return st.step() ? st.flag(0) : default_flag;
}

void set_scan(const Db& db, int64_t user, std::string_view area, bool flag) {
  change(db,
         "INSERT INTO scan (user, area, on_scan) VALUES (?1, ?2, ?3) ON CONFLICT(user, area) DO "
         "UPDATE SET on_scan=excluded.on_scan",
         user, area, flag);
}

std::optional<std::string> get_seen(const Db& db, int64_t user, std::string_view item) {
  DbReadGuard g(db);
  Stmt st(g, "SELECT stamp FROM seen WHERE user=?1 AND item=?2");
  st.binds(user, item);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_seen(const Db& db, int64_t user, std::string_view item, std::string_view stamp) {
  change(db,
         "INSERT INTO seen (user, item, stamp) VALUES (?1, ?2, ?3) ON CONFLICT(user, item) DO "
         "UPDATE SET stamp=excluded.stamp",
         user, item, stamp);
}

bool set_seen_if_changed(const Db& db, int64_t user, std::string_view item,
                         std::string_view stamp) {
  auto old = get_seen(db, user, item);
  if (old && *old == stamp) return false;
  set_seen(db, user, item, stamp);
  return true;
}

int64_t count_seen(const Db& db, std::string_view item, std::string_view stamp) {
  return one_int(db, "SELECT COUNT(*) FROM seen WHERE item=?1 AND stamp=?2", item, stamp);
}

int64_t clear_seen(const Db& db, std::string_view item) {
  DbGuard g(db);
  Stmt(g, "DELETE FROM seen WHERE item=?1").binds(item).run();
  return db_changes(g.conn());
}

void rename_seen(const Db& db, const std::vector<std::pair<std::string, std::string>>& moves) {
  DbGuard g(db);
  sqlite3* c = g.conn();
  db_transaction(c, [&] {
    auto temp = [](const std::string& to) { return std::string("\x01moving:") + to; };
    for (const auto& [from, to] : moves)
      Stmt(c, "UPDATE seen SET item=?2 WHERE item=?1").binds(from, temp(to)).run();
    for (const auto& [from, to] : moves)
      Stmt(c, "DELETE FROM seen WHERE item=?1").binds(to).run();
    for (const auto& [from, to] : moves)
      Stmt(c, "UPDATE seen SET item=?1 WHERE item=?2").binds(to, temp(to)).run();
  });
}

// ---------------------------------------------------------------------------
// The sysop's search (db/msgsearch.hpp)

std::vector<Msg> search_all_msgs_like(const Db& db, std::string_view text, int64_t limit) {
  const std::string pattern = "%" + std::string(text) + "%";
  return list_msgs(db,
                   "FROM msgs WHERE deleted=0 AND (subject LIKE ?1 OR body LIKE ?1 OR from_name "
                   "LIKE ?1 OR to_name LIKE ?1) ORDER BY date DESC, id DESC LIMIT ?2",
                   pattern, limit);
}

}  // namespace kestrove
