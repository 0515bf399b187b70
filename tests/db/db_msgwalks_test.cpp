// The statements that once read a whole area, each against the full
// statement it replaced, over one mixed base: areas in mixed case, numbers
// with gaps, deleted and held rows, dates out of number order, local and
// tossed messages, mail to several users.
#include <random>

#include "db/counts.hpp"
#include "db/msgbatch.hpp"
#include "db/msgpages.hpp"
#include "db/msgs.hpp"
#include "db/qwk.hpp"
#include "db/sql.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

constexpr int64_t kBase = 1'700'000'000;

class MsgWalks : public DbTest {
 protected:
  std::mt19937 rng{11};

  int64_t pick(int64_t n) { return int64_t(rng() % uint64_t(n)); }

  Msg random_msg(const char* area) {
    Msg m = make_msg(area, "s" + std::to_string(pick(1000)));
    m.date = kBase + pick(5000);  // not in number order
    m.to_user = pick(4);
    m.reply_to = pick(3) == 0 ? pick(400) : 0;
    return m;
  }

  // Local posts and tossed batches in four areas, then some deleted and
  // some held.
  void fill() {
    const char* areas[] = {"echo", "ECHO", "Other", "MAIL"};
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 60; ++i) post_msg(db, random_msg(areas[pick(4)]));
      std::vector<Msg> batch;
      for (int i = 0; i < 150; ++i) {
        Msg m = random_msg(areas[pick(4)]);
        m.origin = "ftn";
        m.msgid = "1:2/3 " + std::to_string(round) + "." + std::to_string(i);
        if (pick(4) == 0) m.reply_msgid = "1:2/3 " + std::to_string(round) + "." + std::to_string(pick(150));
        batch.push_back(std::move(m));
      }
      import_msgs(db, batch);
    }
    change_some_states();
  }

  void change_some_states() {
    std::vector<int64_t> ids;
    {
      DbGuard g(db);
      Stmt st(g, "SELECT id FROM msgs");
      while (st.step()) ids.push_back(st.int64(0));
    }
    for (int64_t id : ids) {
      const int64_t r = pick(12);
      if (r == 0) delete_msg(db, id);
      if (r == 1) hold_msg(db, id);
    }
  }
};

TEST_F(MsgWalks, TheLastNumberBeforeADateIsTheFullMaximum) {
  fill();
  for (const char* area : {"echo", "OTHER", "Mail", "nowhere"})
    for (int64_t t : {INT64_MIN, kBase - 1, kBase, kBase + 1, kBase + 17, kBase + 2500, kBase + 4999,
                      kBase + 5000, INT64_MAX}) {
      const int64_t want = query_int(db, "SELECT COALESCE(MAX(num),0) FROM msgs WHERE area=upper('" +
                                             std::string(area) + "') AND date<" + std::to_string(t) +
                                             " AND deleted=0");
      EXPECT_EQ(last_num_before(db, area, t), want) << area << " " << t;
    }
}

TEST_F(MsgWalks, MailSinceADateIsTheFullCount) {
  fill();
  for (int64_t user = 0; user < 5; ++user)
    for (int64_t since : {INT64_MIN, kBase, kBase + 1, kBase + 2500, kBase + 4999, kBase + 5000}) {
      const int64_t want = query_int(
          db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND to_user=" + std::to_string(user) +
                  " AND date>=" + std::to_string(since) + " AND deleted=0");
      EXPECT_EQ(count_mail_to_since(db, user, since), want) << user << " " << since;
    }
}

// The kept mail by date follows what a sysop's own SQL does beside the
// server, and a file brought to the kept rows starts from a full count.
TEST_F(MsgWalks, MailSinceADateFollowsEveryChangeAndTheMigration) {
  fill();
  auto expect_full_counts = [&](const char* when) {
    for (int64_t user = 0; user < 5; ++user)
      for (int64_t since : {INT64_MIN, kBase - 901, kBase, kBase + 899, kBase + 900, kBase + 2501, INT64_MAX}) {
        const int64_t want = query_int(
            db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND to_user=" + std::to_string(user) +
                    " AND date>=" + std::to_string(since) + " AND deleted=0");
        EXPECT_EQ(count_mail_to_since(db, user, since), want) << when << ": " << user << " " << since;
      }
    // The kept counts by account, the unread ones too; the number 0 is no
    // account's.
    for (int64_t user = 0; user < 5; ++user)
      for (const bool unread : {false, true}) {
        const int64_t want =
            user == 0 ? 0
                      : query_int(db, "SELECT COUNT(*) FROM msgs WHERE area='MAIL' AND to_user=" +
                                          std::to_string(user) + " AND deleted=0" + (unread ? " AND read=0" : ""));
        EXPECT_EQ(count_mail_to(db, user, unread), want) << when << ": " << user << " " << unread;
      }
  };
  raw_exec(db.path(), "UPDATE msgs SET date=date-3000 WHERE area='MAIL' AND num % 3 = 0");
  raw_exec(db.path(), "UPDATE msgs SET to_user=to_user+1 WHERE area='MAIL' AND num % 4 = 0");
  raw_exec(db.path(), "UPDATE msgs SET area='OTHER', num=num+100000 WHERE area='MAIL' AND num % 5 = 0");
  raw_exec(db.path(), "UPDATE msgs SET deleted=0 WHERE area='MAIL' AND deleted<>0 AND num % 2 = 0");
  raw_exec(db.path(), "DELETE FROM msgs WHERE area='MAIL' AND num % 7 = 0");
  raw_exec(db.path(), "UPDATE msgs SET read=1 - read WHERE area='MAIL' AND num % 6 = 0");
  expect_full_counts("after the changes");
  // Back to before the mail tally (and the upper-case area codes, the QWK
  // hubs' marks, the mail marked as not for FidoNet, the counts by number
  // range, the toss batches' mark, the addressee indexes and the kept mail
  // counts after it).
  raw_exec(db.path(), "DELETE FROM mail_tally; PRAGMA user_version=" + std::to_string(db_schema_version() - 10));
  const auto file = db.path();
  db = Db();
  db = db_open(file);
  expect_full_counts("after the migration");
  // And a file of the schema just before the kept mail counts.
  raw_exec(file, "DROP TABLE mail_counts; PRAGMA user_version=" + std::to_string(db_schema_version() - 3));
  db = Db();
  db = db_open(file);
  mark_msg_read(db, msgs_after(db, "MAIL", 0, 1).at(0).id);
  expect_full_counts("after the counts' migration");
}

TEST_F(MsgWalks, QwkMarksGiveWhatTheFullMarksGave) {
  // Hub A is marked by qwk_mark_sent_upto, hub B by the statement that
  // marked every live message of the area; between marks, messages are
  // held, approved, deleted and posted. What each hub still gets is alike.
  fill();
  auto unsent = [&](const char* hub, const char* area) {
    std::vector<int64_t> out;
    for (const Msg& m : qwk_unsent_local(db, hub, area)) out.push_back(m.id);
    return out;
  };
  for (int step = 0; step < 8; ++step) {
    for (const char* area : {"ECHO", "other"}) {
      const int64_t up_to = area_counts(db, area).second - pick(40);
      qwk_mark_sent_upto(db, "huba", area, up_to);
      DbGuard g(db);
      Stmt(g, "INSERT OR IGNORE INTO qwk_sent (hub, msg) SELECT 'HUBB', id FROM msgs WHERE area=?1 "
              "COLLATE NOCASE AND deleted=0 AND num<=?2")
          .binds(area, up_to)
          .run();
    }
    std::vector<int64_t> held;
    {
      DbGuard g(db);
      Stmt st(g, "SELECT id FROM msgs WHERE deleted=2");
      while (st.step()) held.push_back(st.int64(0));
    }
    for (int64_t id : held)
      if (pick(3) == 0) approve_msg(db, id);
    change_some_states();
    for (int i = 0; i < 30; ++i) post_msg(db, random_msg(pick(2) ? "echo" : "Other"));
    for (const char* area : {"echo", "OTHER"}) {
      SCOPED_TRACE(std::string(area) + " after step " + std::to_string(step));
      const auto a = unsent("huba", area);
      EXPECT_EQ(a, unsent("hubb", area));
      EXPECT_FALSE(a.empty());
    }
  }
}

TEST_F(MsgWalks, TheReadersStretchIsASliceOfTheWholeList) {
  fill();
  for (const char* area : {"Echo", "other", "nowhere"}) {
    // The whole list as the reader once loaded it.
    std::vector<ThreadKey> all;
    {
      DbGuard g(db);
      Stmt st(g,
              "SELECT id, num, reply_to, msgid, reply_msgid FROM msgs WHERE area=upper(?1) AND num>0 AND "
              "deleted=0 ORDER BY num");
      st.binds(area);
      while (st.step()) all.push_back({st.int64(0), st.int64(1), st.int64(2), st.text(3), st.text(4)});
    }
    std::vector<int64_t> centres = {INT64_MIN, 0, 1, 2, INT64_MAX};
    for (size_t i = 0; i < all.size(); i += 37) centres.insert(centres.end(), {all[i].num, all[i].num + 1});
    for (int64_t num : centres)
      for (auto [before, after] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {5, 20}, {50, 3}, {2000, 2000}}) {
        SCOPED_TRACE(std::string(area) + " around " + std::to_string(num) + " " + std::to_string(before) +
                     "/" + std::to_string(after));
        const ThreadWindow w = area_thread_window(db, area, num, before, after);
        size_t at = 0;
        while (at < all.size() && all[at].num < num) ++at;
        const size_t from = at - std::min<size_t>(at, size_t(before));
        const size_t to = std::min(all.size(), at + size_t(after));
        ASSERT_EQ(w.total, int64_t(all.size()));
        ASSERT_EQ(w.keys.size(), to - from);
        if (!w.keys.empty()) {
          EXPECT_EQ(w.first, int64_t(from));
        }
        for (size_t k = 0; k < w.keys.size(); ++k) {
          const ThreadKey& got = w.keys[k];
          const ThreadKey& want = all[from + k];
          ASSERT_EQ(std::tie(got.id, got.num, got.reply_to, got.msgid, got.reply_msgid),
                    std::tie(want.id, want.num, want.reply_to, want.msgid, want.reply_msgid));
        }
      }
    for (int64_t place = -1; place <= int64_t(all.size()); ++place)
      ASSERT_EQ(live_num_at(db, area, place), place >= 0 && place < int64_t(all.size()) ? all[place].num : 0)
          << area << " at " << place;
  }
}

}  // namespace
