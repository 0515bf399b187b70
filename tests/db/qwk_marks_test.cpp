// What a QWK hub is sent now that each exchange starts above the hub's mark
// in the area: the messages that come alive below a mark still go, each
// once, to every hub; and a file from before the marks keeps what it had
// still to send.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/msgpost.hpp"
#include "db/msgs.hpp"
#include "db/qwk.hpp"
#include "db/sql.hpp"
#include "tests/support/db_fixture.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

using HubGot = std::multiset<std::string>;

class QwkMarks : public DbTest {
 public:
  using DbTest::db;
  // Every id each hub was handed, over all its exchanges.
  std::map<std::string, std::vector<int64_t>> had;

  // One hub exchange of an area as the hub job makes it: the unsent local
  // messages, then (after `between`, while the packet is being written) the
  // mark up to the highest of them.
  HubGot exchange(const std::string& hub, const char* area, const std::function<void()>& between = {}) {
    HubGot out;
    int64_t up_to = 0;
    std::vector<QwkHanded> handed;
    for (const Msg& m : qwk_unsent_local(db, hub, area)) {
      out.insert(m.subject);
      had[hub].push_back(m.id);
      handed.push_back({m.id, m.num});
      up_to = std::max(up_to, m.num);
    }
    if (between) between();
    if (up_to > 0) qwk_mark_handed_upto(db, hub, area, up_to, handed);
    return out;
  }

  int64_t id_of(const char* subject) {
    return query_int(db, std::string("SELECT id FROM msgs WHERE subject='") + subject + "'");
  }

  void sql(const std::string& text) { raw_exec(db.path(), text); }

  void expect_nothing_twice() {
    for (const auto& [hub, ids] : had) {
      const std::set<int64_t> once(ids.begin(), ids.end());
      EXPECT_EQ(once.size(), ids.size()) << hub << " was handed a message twice";
    }
  }
};

struct MarkCase {
  const char* what;
  // What happens after hub A's first exchange of ECHO.
  std::function<void(QwkMarks&)> then;
  HubGot a_gets;  // hub A's next exchange
  HubGot b_gets;  // hub B's first exchange, after that
  // What happens during hub A's first exchange, between the collection and
  // the marking.
  std::function<void(QwkMarks&)> during = nullptr;
};

TEST_F(QwkMarks, EachHubGetsWhatCameAliveBelowItsMarkOnce) {
  const std::vector<MarkCase> cases = {
      {"a new post", [](QwkMarks& t) { post_msg(t.db, make_msg("echo", "new")); }, {"new"},
       {"one", "two", "new"}},
      {"held, then approved", [](QwkMarks& t) { approve_msg(t.db, t.id_of("held")); }, {"held"},
       {"one", "two", "held"}},
      {"still held", [](QwkMarks&) {}, {}, {"one", "two"}},
      {"approved, held again", [](QwkMarks& t) {
         approve_msg(t.db, t.id_of("held"));
         hold_msg(t.db, t.id_of("held"));
       }, {}, {"one", "two"}},
      {"moved in from an area the hub never had",
       [](QwkMarks& t) { move_msg(t.db, t.id_of("elsewhere"), "ECHO"); }, {"elsewhere"},
       {"one", "two", "elsewhere"}},
      {"moved in after the hub had it in its first area",
       [](QwkMarks& t) {
         EXPECT_EQ(t.exchange("HUBA", "other"), HubGot{"elsewhere"});
         move_msg(t.db, t.id_of("elsewhere"), "ECHO");
       },
       {}, {"one", "two", "elsewhere"}},
      {"renumbered into the area below the mark",
       [](QwkMarks& t) {
         t.sql("DELETE FROM msgs WHERE subject='tossed';"
               "UPDATE msgs SET area='ECHO', num=2 WHERE subject='elsewhere'");
       },
       {"elsewhere"}, {"one", "two", "elsewhere"}},
      {"deleted before it was sent, undeleted",
       [](QwkMarks& t) { t.sql("UPDATE msgs SET deleted=0 WHERE subject='gone'"); }, {"gone"},
       {"one", "two", "gone"}},
      {"deleted after it was sent, undeleted",
       [](QwkMarks& t) {
         delete_msg(t.db, t.id_of("one"));
         t.sql("UPDATE msgs SET deleted=0 WHERE subject='one'");
       },
       {}, {"one", "two"}},
      {"the area emptied, a post under an old number",
       [](QwkMarks& t) {
         t.sql("DELETE FROM msgs WHERE area='ECHO'");
         EXPECT_EQ(post_msg(t.db, make_msg("ECHO", "again")).num, 1);
       },
       {"again"}, {"again"}},
      {"held, approved during the exchange", [](QwkMarks&) {}, {"held"}, {"one", "two", "held"},
       [](QwkMarks& t) { approve_msg(t.db, t.id_of("held")); }},
      {"deleted before it was sent, undeleted during the exchange", [](QwkMarks&) {}, {"gone"},
       {"one", "two", "gone"}, [](QwkMarks& t) { t.sql("UPDATE msgs SET deleted=0 WHERE subject='gone'"); }},
      {"sent, held during the exchange, approved",
       [](QwkMarks& t) { approve_msg(t.db, t.id_of("one")); }, {}, {"one", "two"},
       [](QwkMarks& t) { hold_msg(t.db, t.id_of("one")); }},
      {"the other hub's exchange first",
       [](QwkMarks& t) {
         EXPECT_EQ(t.exchange("hubb", "ECHO"), (HubGot{"one", "two"}));
         post_msg(t.db, make_msg("echo", "new"));
       },
       {"new"}, {"new"}},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    had.clear();
    post_msg(db, make_msg("ECHO", "one"));
    Msg tossed = make_msg("ECHO", "tossed");
    tossed.origin = "ftn";
    import_msgs(db, {tossed});
    post_msg_for_approval(db, make_msg("ECHO", "held"), {});
    delete_msg(db, post_msg(db, make_msg("ECHO", "gone")).id);
    post_msg(db, make_msg("Echo", "two"));
    post_msg(db, make_msg("OTHER", "elsewhere"));
    // A hub's first exchange of an area gets all of its live local posts.
    EXPECT_EQ(exchange("huba", "echo",
                       [&] {
                         if (c.during) c.during(*this);
                       }),
              (HubGot{"one", "two"}));
    c.then(*this);
    EXPECT_EQ(exchange("HUBA", "ECHO"), c.a_gets);
    EXPECT_EQ(exchange("HUBB", "Echo"), c.b_gets);
    EXPECT_EQ(exchange("HubA", "ECHO"), HubGot{});
    EXPECT_EQ(exchange("HubB", "ECHO"), HubGot{});
    expect_nothing_twice();
  }
}

TEST_F(QwkMarks, AFileFromBeforeTheMarksKeepsWhatItHadToSend) {
  // As the sent rows alone left it: hub A had messages 1 and 3 of ECHO but
  // not 2 (held at its exchange, approved since), and 4 came after; hub B
  // had only message 1 of OTHER.
  for (const char* s : {"e1", "e2", "e3", "e4"}) post_msg(db, make_msg("ECHO", s));
  for (const char* s : {"o1", "o2"}) post_msg(db, make_msg("other", s));
  const auto file = db.path();
  db = Db();
  raw_exec(file,
           "DROP TRIGGER qwk_late_insert; DROP TRIGGER qwk_late_enter; DROP TABLE qwk_late; "
           "DROP TABLE qwk_marks; PRAGMA user_version=" + std::to_string(db_schema_version() - 8) + ";"
           "INSERT INTO qwk_sent (hub, msg) SELECT 'HUBA', id FROM msgs WHERE subject IN ('e1', 'e3');"
           "INSERT INTO qwk_sent (hub, msg) SELECT 'HUBB', id FROM msgs WHERE subject='o1';");
  db = db_open(file);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), db_schema_version());
  EXPECT_EQ(query_int(db, "SELECT upto FROM qwk_marks WHERE area='ECHO' AND hub='HUBA'"), 3);
  EXPECT_EQ(exchange("huba", "echo"), (HubGot{"e2", "e4"}));
  EXPECT_EQ(exchange("huba", "other"), (HubGot{"o1", "o2"}));
  EXPECT_EQ(exchange("hubb", "other"), (HubGot{"o2"}));
  EXPECT_EQ(exchange("hubb", "echo"), (HubGot{"e1", "e2", "e3", "e4"}));
  // And the marks go on from there: a message approved below them still goes.
  const Msg late = post_msg_for_approval(db, make_msg("ECHO", "e5"), {});
  post_msg(db, make_msg("ECHO", "e6"));
  EXPECT_EQ(exchange("huba", "echo"), (HubGot{"e6"}));
  approve_msg(db, late.id);
  EXPECT_EQ(exchange("huba", "echo"), (HubGot{"e5"}));
  EXPECT_EQ(exchange("hubb", "echo"), (HubGot{"e5", "e6"}));
  expect_nothing_twice();
}

}  // namespace
