// The admission checks and the bookkeeping of an admitted call.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/session_support.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Puts one user through admit_caller under varied accounts, settings and node states, and compares
// the refusal reason, the text shown, the stored row and the node list. In the table test the user
// row is edited and saved, the settings are changed and the caller takes node 1; then an optional
// hook acts, and the session's copy of the user is read just before admission. The later tests
// cover a session copy that has gone stale, the announcement to other nodes, and two admissions
// for one account on the same io context.
struct AdmitCase {
  const char* name;
  std::function<void(User&)> user;
  std::function<void(Board&)> board;
  std::string reason;  // empty: admitted
  std::string text;    // shown to the caller
  // Runs after the common expectations; `stored` is read again from the database after admission,
  // so it shows what was written, not the session's copy.
  std::function<void(Board&, const User& stored, Session& s)> check = {};
  // For state that must not exist before the caller has node 1, such as a second session, which
  // has to land on node 2.
  std::function<void(Board&)> after_node = {};  // once the caller is on node 1
};

// Runs admit_caller for the user on node 1; gives the failure's reason.
std::string admit(Board& b, OnNode& on) {
  try {
    run_fake(b.time, b.io, admit_caller(*on.s));
    // An io context that ran out of work stays stopped, and a later run would return at once. The
    // catch block restarts it too, because a refusal skips this line.
    b.io.restart();
  } catch (const Error& e) {
    b.io.restart();
    // Another kind of error fails the test here but still returns its text, so the caller's
    // comparison reports it as well.
    EXPECT_EQ(e.kind(), ErrorKind::Disconnected) << e.joined();
    return e.joined();
  }
  return "";
}

void lock_node(Server& s, uint16_t node) { node_set_locked(s, node, true); }


}  // namespace

TEST(Admission, Table) {
  const std::string locked = "This node is locked by the sysop. Please call back later.";
  const std::string calls = "You have used all your calls for today. Please call back tomorrow.";
  const std::string time_up = "You have used all your time for today. Please call back tomorrow.";
  const std::string expired =
      "Your account has expired. Leave a message for the sysop with a new account if you'd like "
      "it back.";
  const std::string elsewhere = "You are already logged on on another node.";
  auto lock_1 = [](Board& b) { lock_node(b.srv(), 1); };
  // Logs on with user id 1, the id the loop below asserts for Bob. A failed ASSERT leaves the
  // lambda, not the test.
  auto put_on_node_2 = [](Board& b) {
    auto n = alloc_node(b.srv(), "Telnet", "10.0.0.9", {}, nullptr, nullptr);
    ASSERT_TRUE(n);
    node_logon(b.srv(), *n, "Bob", "", 1, false);
  };
  const AdmitCase cases[] = {
      {"a locked node refuses a caller", [](User&) {}, [](Board&) {}, "node locked", locked,
       [](Board& b, const User& u, Session&) {
         EXPECT_TRUE(b.logged("Bob refused: node 1 is locked"));
         EXPECT_EQ(u.calls, 0);  // refused before the call is counted
       },
       lock_1},
      {"a locked node admits a sysop", [](User& u) { u.level = 90; }, [](Board&) {}, "",
       "Logging on to Harbour Light as Bob ...", {}, lock_1},
      {"a locked node admits exemption N", [](User& u) { u.exempt = "n"; }, [](Board&) {}, "",
       "Logging on", {}, lock_1},
      {"the third call of three is admitted",
       [](User& u) { u.calls_today = 2; },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 3; }, "", "Logging on"},
      {"the fourth call of three is refused but counted",
       [](User& u) {
         // The call is counted before the limit is checked: a stored 3 becomes 4, over the limit
         // of 3, while the case above goes from 2 to 3 and passes. The refused call still moves
         // the total from 10 to 11.
         u.calls_today = 3;
         u.calls = 10;
       },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 3; }, "too many calls", calls,
       [](Board&, const User& u, Session&) {
         EXPECT_EQ(u.calls_today, 4);
         EXPECT_EQ(u.calls, 11);
         EXPECT_EQ(u.last_on, now_unix());
       }},
      {"restriction L gives one call a day with no limit set",
       [](User& u) {
         // This call makes it 2, over the single call the restriction grants although the setting
         // is 0. The letter counts in lower case as well.
         u.calls_today = 1;
         u.restrict = "l";
       },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 0; }, "too many calls", calls},
      {"no limit at all with 0", [](User& u) { u.calls_today = 500; },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 0; }, "", "Logging on"},
      {"a sysop is never limited, restriction or not",
       [](User& u) {
         u.level = 95;
         u.calls_today = 99;
         u.restrict = "L";
       },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 3; }, "", "Logging on"},
      {"exemption L lifts the limit",
       [](User& u) {
         u.calls_today = 9;
         u.exempt = "L";
       },
       [](Board& b) { b.config.main.bbs.max_calls_per_day = 3; }, "", "Logging on"},
      {"no minutes left", [](User& u) { u.minutes_today = 240; }, [](Board&) {}, "no time left",
       time_up},
      {"a new day resets the counts and adds the day's credits",
       [](User& u) {
         // A date other than today's starts a new day: 50 calls go to 0 and then 1 with this call,
         // the 240 used minutes no longer refuse it, and 5 credits become 105.
         u.today = 19990101;
         u.minutes_today = 240;
         u.calls_today = 50;
         u.credits = 5;
       },
       [](Board& b) {
         b.config.main.credits.enabled = true;
         b.config.main.credits.per_day = 100;
       },
       "", "Logging on",
       [](Board&, const User& u, Session& s) {
         EXPECT_EQ(u.today, today_yyyymmdd());
         EXPECT_EQ(u.calls_today, 1);
         EXPECT_EQ(u.minutes_today, 0);
         EXPECT_EQ(u.credits, 105);
         ASSERT_TRUE(s.time_limit);
         // With no minutes used, the whole 240 minutes (14400 s) lie ahead; exact equality holds
         // because the test clock does not move during admission.
         EXPECT_EQ(*s.time_limit - kestrove::clock().now_steady(), std::chrono::seconds(240 * 60));
         EXPECT_EQ(s.term.deadline, s.time_limit);
       }},
      {"an expired account drops to the expired level",
       [](User& u) { u.expire = now_unix() - 1; },
       [](Board& b) { b.config.main.bbs.expired_level = 10; }, "",
       "Your account's time is up; it is back at the basic level.",
       [](Board&, const User& u, Session&) {
         EXPECT_EQ(u.level, 10);
         EXPECT_EQ(u.expire, 0);
       }},
      {"an expired account is refused with expired level 0",
       [](User& u) { u.expire = now_unix() - 1; },
       [](Board& b) { b.config.main.bbs.expired_level = 0; }, "account expired", expired,
       [](Board&, const User& u, Session&) { EXPECT_EQ(u.expire, now_unix() - 1); }},
      {"an expiry at this very second has not passed", [](User& u) { u.expire = now_unix(); },
       [](Board& b) { b.config.main.bbs.expired_level = 0; }, "", "Logging on"},
      {"a negative expiry never expires", [](User& u) { u.expire = -5; },
       [](Board& b) { b.config.main.bbs.expired_level = 0; }, "", "Logging on"},
      {"exemption P keeps an account", [](User& u) {
         // One second into 1970, long past; with expired level 0 the exemption alone keeps this
         // caller from being refused.
         u.expire = 1;
         u.exempt = "P";
       },
       [](Board& b) { b.config.main.bbs.expired_level = 0; }, "", "Logging on"},
      {"the same user on another node is refused", [](User&) {}, [](Board&) {}, "already on",
       elsewhere, {}, put_on_node_2},
      {"exemption G may be on two nodes", [](User& u) { u.exempt = "G"; }, [](Board&) {}, "",
       "Logging on", {}, put_on_node_2},
      {"a sysop may be on two nodes", [](User& u) { u.level = 99; }, [](Board&) {}, "",
       "Logging on", {}, put_on_node_2},
      {"exemption H lifts the idle limits", [](User& u) { u.exempt = "h"; }, [](Board&) {}, "",
       "Logging on",
       [](Board&, const User&, Session& s) {
         EXPECT_EQ(s.term.idle_hangup, std::chrono::seconds(86400));
         EXPECT_EQ(s.term.idle_warn, std::chrono::seconds(86400));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    User u = b.add_user("Bob", "secret1");
    ASSERT_EQ(u.id, 1);
    // Set before the case's own edit, so that its counts are taken as today's and not reset, while
    // the new-day case can still put in an old date.
    u.today = today_yyyymmdd();
    c.user(u);
    save_user(b.db, u);
    c.board(b);
    OnNode on(b);
    ASSERT_EQ(on.s->node, 1);
    if (c.after_node) c.after_node(b);
    // Read after the save and the hook, so the session starts from the row exactly as stored.
    on.s->user = *user_by_id(b.db, u.id);
    EXPECT_EQ(admit(b, on), c.reason);
    EXPECT_NE(on.seen().find(c.text), std::string::npos) << on.seen();
    User stored = *user_by_id(b.db, u.id);
    if (c.reason.empty()) {
      EXPECT_GT(on.s->call_id, 0);
      EXPECT_TRUE(b.logged("Bob logged on (Telnet)"));
      // Starts false, so the check also fails when node 1 is missing from the list.
      bool on_node = false;
      for (const auto& slot : online_nodes(b.srv()))
        if (slot.node == 1) on_node = slot.user == u.id && slot.doing == "at the main menu";
      EXPECT_TRUE(on_node);
    } else {
      EXPECT_EQ(on.s->call_id, 0);
      EXPECT_FALSE(b.logged("Bob logged on (Telnet)"));
    }
    if (c.check) c.check(b, stored, *on.s);
  }
}

TEST(Admission, CountsTheCallOnTheStoredRow) {
  // The session's copy was read at the password; another node of this user
  // and the sysop changed the row since. The call is added to what is
  // stored, and the copy takes the stored counts.
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "current");
    Board b;
    b.config.main.bbs.expired_level = 10;
    b.config.main.credits.enabled = true;
    b.config.main.credits.per_day = 100;
    User u = b.add_user("Bob", "secret1");
    u.exempt = "G";
    u.calls = 5;
    // The session's copy keeps this old date, so a decision made from the copy would start a new
    // day, clear the counts and add 100 credits.
    u.today = 19990101;
    if (expired) u.expire = now_unix() - 1;
    save_user(b.db, u);
    OnNode on(b);
    on.s->user = *user_by_id(b.db, u.id);
    const int64_t today = today_yyyymmdd();
    {
      DbGuard g(b.db);
      // Written straight to the table, which leaves the session's copy stale. The block releases
      // the database guard before admission needs the database.
      Stmt(g, "UPDATE users SET calls=8, calls_today=1, today=?1, credits=300, note='watch', "
              "minutes_today=30 WHERE id=?2")
          .binds(today, u.id)
          .run();
    }
    EXPECT_EQ(admit(b, on), "");
    const User stored = *user_by_id(b.db, u.id);
    // 8 stored plus this call; adding to the session's copy would give 6.
    EXPECT_EQ(stored.calls, 9);
    EXPECT_EQ(stored.calls_today, 2);
    EXPECT_EQ(stored.minutes_today, 30);
    EXPECT_EQ(stored.credits, 300);  // the day had begun: no second day's credits
    // Writing the whole stale copy back would wipe this note.
    EXPECT_EQ(stored.note, "watch");
    EXPECT_EQ(stored.level, expired ? 10 : 50);
    EXPECT_EQ(stored.expire, 0);
    const User& copy = on.s->user;
    EXPECT_EQ(copy.calls, 9);
    EXPECT_EQ(copy.calls_today, 2);
    EXPECT_EQ(copy.minutes_today, 30);
    EXPECT_EQ(copy.credits, 300);
    EXPECT_EQ(copy.today, today);
  }
}

TEST(Admission, OtherNodesHearOfTheLogonUnlessTheSysopIsQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    Board b;
    User boss = b.add_user("Boss", "secret1", 99);
    User amy = b.add_user("Amy", "secret2");
    // Takes node 1, so Boss gets node 2, the number in the expected message.
    OnNode other(b);
    node_logon(b.srv(), other.s->node, "Amy", "", amy.id, false);
    if (quiet) user_set_quiet(b.srv(), boss.id, true);
    OnNode on(b);
    on.s->user = boss;
    EXPECT_EQ(admit(b, on), "");
    // Does not wait: the message must already be queued when admission returns.
    auto heard = other.s->term.messages->try_receive();
    if (quiet) {
      EXPECT_FALSE(heard);
    } else {
      ASSERT_TRUE(heard);
      EXPECT_EQ(*heard, "\001n\001gBoss has logged on to node 2.");
    }
    EXPECT_TRUE(b.logged("Boss logged on (Telnet)"));
  }
}

// Two calls for one account arriving together: exactly one gets on.
TEST(Admission, OneUserCannotLogOnTwiceAtOnce) {
  Board b;
  User bob = b.add_user("Bob", "secret1");
  OnNode first(b), second(b);
  first.s->user = bob;
  second.s->user = bob;
  std::vector<std::string> reasons;
  // Both are queued before the context runs, so neither admission is finished when the other
  // begins.
  for (OnNode* on : {&first, &second}) {
    // A null exception pointer means admitted. The handler writes to locals, which is sound
    // because the run below ends before they go out of scope.
    boost::asio::co_spawn(b.io, admit_caller(*on->s), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        reasons.push_back("");
      } catch (const Error& err) {
        reasons.push_back(err.joined());
      }
    });
  }
  b.time.run(b.io);
  ASSERT_EQ(reasons.size(), 2u);
  // Either call may win or finish first; the empty string sorts ahead of "already on", so index 0
  // is the admitted one.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons[0], "");
  EXPECT_EQ(reasons[1], "already on");
}
