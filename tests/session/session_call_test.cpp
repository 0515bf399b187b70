// The life of a call: the filter and the node before the logon, and what
// the end of the call records for every way out.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "session/services.hpp"
#include "tests/support/session_support.hpp"
#include "db/users.hpp"
#include "db/sql.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using Step = DialogStream::Step;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Plays whole calls through caller_session with scripted callers on a fake clock, and checks what
// the caller saw, what was logged and stored, and that node and connection were given back. A step
// names the text to wait for and the answer to type, with an optional delay and an optional action
// on the board; after the last step the stream either hangs up or stays silent, which produces the
// dropped calls and the timeouts. Later tests run several sessions side by side to check the
// limits per address, and look at the order of goodbye, bookkeeping and alerts at the end of a
// call.
std::vector<Step> log_on_as_bob(std::vector<Step> more) {
  // The name and password must match the user the test adds. With no further steps, the script
  // ends right after the password.
  std::vector<Step> steps{answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"}};
  for (auto& s : more) steps.push_back(std::move(s));
  return steps;
}

int64_t callers_rows(Board& b) { return query_int(b.db, "SELECT COUNT(*) FROM callers"); }

struct EndCase {
  const char* name;
  std::function<void(Board&)> setup;
  // Takes the board so that a step's action can change the database in the middle of the call.
  std::function<std::vector<Step>(Board&)> steps;
  // Close hangs up after the last step; Silent keeps the line open without typing, so a time limit
  // has to end the call.
  DialogStream::AtEnd at_end;
  bool logged_off;          // "Bob logged off" written
  std::string error_part;   // part of an "error: " line, or empty for none
  // A negative value skips the check, for the case where the user's row no longer exists.
  int64_t minutes;          // minutes_today stored afterwards
  std::string seen;         // shown to the caller
  std::function<void(Board&)> check = {};
};

}  // namespace

TEST(EndOfCall, EveryWayOut) {
  auto bob = [](Board& b) { b.add_user("Bob", "secret1"); };
  // The screen makes the logon stop at "[Hit a key]", a point after admission where a case can
  // hang up, wait or change the database.
  auto welcome = [](Board& b) {
    b.add_user("Bob", "secret1");
    b.write_screen("welcome", "Hello there\r\n");
  };
  // Time is stored in whole minutes, rounded down: the normal call waits 150 s and stores 2, and
  // the 65 s pause in the sysop's edit case stores 1.
  const EndCase cases[] = {
      {"a normal log-off", bob, [](Board&) { return log_on_as_bob({kNoOneliner, {"new messages", "n", 150s}, kLogOffAtMenu}); },
       DialogStream::AtEnd::Close, true, "", 2, "Thank you for calling Harbour Light."},
      {"a hang-up in the logon steps", welcome,
       [](Board&) { return log_on_as_bob({{"[Hit a key]", "", 0ms}}); },
       DialogStream::AtEnd::Close, true, "", 0, "Hello there",
       [](Board& b) { EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM callers WHERE logoff>0"), 1); }},
      {"idle at the log-in prompt",
       [](Board& b) {
         b.add_user("Bob", "secret1");
         // With the 120 s grace of the next case, the grace would end the call first and show the
         // other message.
         b.config.main.security.logon_grace_secs = 3600;  // the idle limit comes first
       },
       [](Board&) { return std::vector<Step>{answers_probe()}; },
       DialogStream::AtEnd::Silent, false, "", 0, "No key pressed for a while. Goodbye.",
       [](Board& b) { EXPECT_EQ(callers_rows(b), 0); }},
      {"not logged on within the log-on grace", bob, [](Board&) { return std::vector<Step>{answers_probe()}; },
       DialogStream::AtEnd::Silent, false, "", 0, "You did not log on in time. Goodbye.",
       [](Board& b) {
         // No row, because the call is recorded at admission and this caller never got that far.
         EXPECT_EQ(callers_rows(b), 0);
         EXPECT_TRUE(b.logged("Telnet caller from 10.0.0.5:40000 did not log on within 120 s; hung up"));
       }},
      {"out of time at the welcome pause",
       [](Board& b) {
         // Three minutes are all this user has; the silent caller sits at the pause until they run
         // out, and all 3 are stored as used.
         b.add_user("Bob", "secret1", 50, 3);
         b.write_screen("welcome", "Hello there\r\n");
       },
       [](Board&) { return log_on_as_bob({}); }, DialogStream::AtEnd::Silent, true, "", 3,
       "Your time is up for today. Goodbye."},
      {"a database failure is logged as an error",
       [](Board& b) {
         b.add_user("Bob", "secret1");
         // The password check still works as users is untouched, but recording the call fails.
         // SQLite's message names the missing table, which is the part looked for in the error
         // line.
         db_exec(db_lock(b.db).conn(), "DROP TABLE callers");
       },
       [](Board&) { return log_on_as_bob({}); }, DialogStream::AtEnd::Close, true, "callers", 0,
       "Logging on"},
      {"a refusal ends the call without an error",
       [](Board& b) {
         User u = b.add_user("Bob", "secret1");
         // The 240 used minutes, dated today, make admission refuse the call. The log-off line is
         // still written, and the stored minutes stay at 240.
         u.minutes_today = 240;
         u.today = today_yyyymmdd();
         save_user(b.db, u);
       },
       [](Board&) { return log_on_as_bob({}); }, DialogStream::AtEnd::Close, true, "", 240,
       "You have used all your time for today."},
      {"a sysop's edit during the call survives",
       welcome,
       [](Board& b) {
         return log_on_as_bob({{"[Hit a key]", " ", 65s,
                                [&b] {
                                  // The session holds a copy of the user read earlier, so saving
                                  // that whole copy at the end of the call would undo these
                                  // changes.
                                  db_exec(db_lock(b.db).conn(),
                                          "UPDATE users SET level=77, credits=500, posts=9, "
                                          "uploads=4, downloads=3, location='Pier' WHERE id=1");
                                }},
                               kNoOneliner, kNoScan, kLogOffAtMenu});
       },
       DialogStream::AtEnd::Close, true, "", 1, "Thank you",
       [](Board& b) {
         User u = *user_by_id(b.db, 1);
         EXPECT_EQ(u.level, 77);
         EXPECT_EQ(u.credits, 500);
         // Not part of the edit: this is the call counted at admission, so the session's own
         // changes and the sysop's both survive.
         EXPECT_EQ(u.calls, 1);
         EXPECT_EQ(u.posts, 9);
         EXPECT_EQ(u.uploads, 4);
         EXPECT_EQ(u.downloads, 3);
         EXPECT_EQ(u.location, "Pier");
       }},
      {"a user deleted during the call is not written back", welcome,
       [](Board& b) {
         // Saving at the end must not bring the row back. Minutes is -1 in this case because there
         // is no row left to read them from.
         return log_on_as_bob({{"[Hit a key]", " ", 0ms,
                                [&b] { db_exec(db_lock(b.db).conn(), "DELETE FROM users"); }},
                               kNoOneliner, kNoScan, kLogOffAtMenu});
       },
       DialogStream::AtEnd::Close, true, "", -1, "Thank you",
       [](Board& b) { EXPECT_FALSE(user_by_id(b.db, 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    // Runs before Amy is added, so that Bob gets user id 1, which the cases and the minutes check
    // rely on.
    c.setup(b);
    // Another caller on the system hears of the log-off.
    User amy = b.add_user("Amy", "secret2");
    // Amy's session takes node 1, so the call under test is on node 2, as the log-off message
    // expects.
    OnNode other(b);
    node_logon(b.srv(), other.s->node, "Amy", "", amy.id, false);
    Call call = run_call(b, c.steps(b), c.at_end);
    auto lines = b.log_lines();
    EXPECT_NE(call.seen().find(c.seen), std::string::npos) << call.seen();
    EXPECT_EQ(b.logged("Bob logged off"), c.logged_off);
    if (c.error_part.empty()) {
      EXPECT_FALSE(any_line_contains(lines, "error: "));
    } else {
      EXPECT_TRUE(any_line_contains(lines, "error: ")) << c.error_part;
      EXPECT_TRUE(any_line_contains(lines, c.error_part));
    }
    if (c.minutes >= 0) {
      EXPECT_EQ(user_by_id(b.db, 1)->minutes_today, c.minutes);
    }
    // The node is free again and the caller's connection closed.
    auto nodes = online_nodes(b.srv());
    // The one remaining node is Amy's.
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(call.log->shut_down);
    bool told = false;
    // Reads the whole queue, because the message about Bob's logon may lie ahead of the one about
    // his log-off.
    while (auto m = other.s->term.messages->try_receive())
      if (*m == "\001n\001gBob has logged off node 2.") told = true;
    // Only a call that was recorded is announced.
    EXPECT_EQ(told, c.logged_off && b.logged("Bob logged on (Telnet)"));
    if (c.check) c.check(b);
  }
}

TEST(EndOfCall, LogOnGraceCountsFromTheConnection) {
  // An SSH connection hands its session the time its authentication took;
  // the shell gets only what is left of the 120 s grace.
  struct Case {
    const char* name;
    std::chrono::seconds spent;
    bool in_time;
  } cases[] = {
      {"nothing spent before the session", 0s, true},
      {"most of the grace spent before the session", 100s, false},
      {"more than the grace reported", 500s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.add_user("Bob", "secret1");
    // The caller takes 30 s over the name. With nothing spent that fits in 120 s; with 100 s spent
    // only 20 s are left and it comes too late; with 500 s nothing is left, and the remainder must
    // not turn into a long wait.
    std::vector<Step> steps{answers_probe(), {"Login: ", "Bob\r", 30s}, {"Password: ", "secret1\r"},
                            kNoOneliner, kNoScan, kLogOffAtMenu};
    // A late caller stays silent, so that the grace ends the call and not a hang-up.
    Call call = run_call(b, steps, c.in_time ? DialogStream::AtEnd::Close : DialogStream::AtEnd::Silent,
                         [&](SessionStart& st) { st.grace_spent = c.spent; });
    EXPECT_EQ(b.logged("Bob logged off"), c.in_time);
    EXPECT_EQ(call.seen().find("You did not log on in time. Goodbye.") != std::string::npos, !c.in_time)
        << call.seen();
  }
}

TEST(EndOfCall, ShortGuestCallsLeaveNoTrace) {
  // A limit in seconds; 0 turns the hiding off, so the same short call then stays in the callers
  // list.
  for (uint32_t hide : {30u, 0u}) {
    SCOPED_TRACE(hide);
    Board b;
    User g = b.add_user("Guest", "whatever1");
    g.restrict = "G";
    save_user(b.db, g);
    b.config.main.security.guest_check = false;
    b.config.main.security.hide_short_guest_secs = hide;
    run_call(b, {answers_probe(), {"Login: ", "guest\r"}, {"log): ", "me\r"}, kNoOneliner, kNoScan});
    // The row is left out only when hiding is on, while the log-off line is written either way.
    EXPECT_EQ(callers_rows(b), hide ? 0 : 1);
    EXPECT_EQ(b.logged("short guest call: left out of the callers list and the counts"), hide != 0);
    EXPECT_TRUE(b.logged("Guest logged off"));
  }
}

TEST(CallerSession, AllNodesBusy) {
  Board b;
  b.config.main.bbs.nodes = 1;
  // Holds the board's single node for the whole test.
  OnNode first(b);
  Call call = run_call(b, {answers_probe()});
  // The whole output is compared, so this also shows that the terminal is not probed when no node
  // is free.
  EXPECT_EQ(call.seen(), "\r\nSorry, all nodes are busy. Please call back later.\r\n");
  EXPECT_EQ(b.log_lines().size(), 0u);
}

TEST(CallerSession, RefusedCallerSeesTheReasonScreenForTwoSeconds) {
  for (bool with_screen : {true, false}) {
    SCOPED_TRACE(with_screen);
    Board b;
    auto ip_list = screens_dir(b.config) / "ip.can";
    std::filesystem::create_directories(ip_list.parent_path());
    // The temporary stream closes at the end of the statement, so the list is on disk before the
    // session reads it.
    std::ofstream(ip_list) << "10.0.0.5\n";
    if (with_screen) b.write_screen("badip", "GO AWAY\r\n");
    // A caller who sends nothing: the refusal must not wait for input. The log is fetched before
    // the stream moves into the session and is read after the call.
    auto stream = std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{});
    auto log = stream->log();
    SessionStart st = telnet_start(b, std::move(stream));
    auto start = b.time.elapsed();
    run_fake(b.time, b.io, caller_session(std::move(st)));
    EXPECT_EQ(log->written, with_screen ? "GO AWAY\r\n"
                                        : "\r\nYour address is not allowed to connect here.\r\n");
    // Fake time: the line is held for two seconds so that the caller can read the reason before it
    // closes.
    EXPECT_GE(b.time.elapsed() - start, 2s);
    EXPECT_TRUE(log->shut_down);
    EXPECT_TRUE(b.logged("Telnet connection from 10.0.0.5:40000 refused (badip)"));
    EXPECT_TRUE(online_nodes(b.srv()).empty());
  }
}

TEST(CallerSession, IdleLimitsComeFromTheSettings) {
  // idle_hangup_minutes 0 counts as one minute, not never.
  Board b;
  b.config.main.bbs.idle_hangup_minutes = 0;
  b.config.main.bbs.idle_warn_minutes = 0;
  auto start = b.time.elapsed();
  Call call = run_call(b, {answers_probe()}, DialogStream::AtEnd::Silent);
  EXPECT_NE(call.seen().find("Are you still there? Press a key."), std::string::npos);
  EXPECT_NE(call.seen().find("No key pressed for a while. Goodbye."), std::string::npos);
  auto took = b.time.elapsed() - start;
  // The zero setting gives one minute, 60 s; the upper bound leaves a little room for the steps
  // before the prompt.
  EXPECT_GE(took, 60s);
  EXPECT_LT(took, 70s);
}

TEST(CallerSession, TerminalTypeDecidesCp437WithoutTheByteOrderMarkTest) {
  Board b;
  auto stream = std::make_unique<DialogStream>(
      std::vector<Step>{answers_probe(), {"Login: ", "off\r"}}, DialogStream::AtEnd::Close);
  auto log = stream->log();
  SessionStart st = telnet_start(b, std::move(stream));
  st.utf8_choice = Utf8Choice::Detect;
  // Stored before the session starts, so the type is known when the session decides on the
  // character set.
  st.term_type_slot->store("syncterm");
  run_fake(b.time, b.io, caller_session(std::move(st)));
  // These three bytes are the byte order mark in UTF-8; none may be sent when the terminal type
  // already settles the question.
  EXPECT_EQ(log->written.find("\xEF\xBB\xBF"), std::string::npos);
}

TEST(CallerSession, DoorAskedForByRloginThatIsNotThere) {
  Board b;
  User bob = b.add_user("Bob", "secret1");
  auto start = b.time.elapsed();
  Call call = run_call(b, {answers_probe()}, DialogStream::AtEnd::Close, [&](SessionStart& st) {
    st.via = "RLogin";
    // The connection has already named the user, so the session goes on without asking for name or
    // password.
    st.preset_user_id = bob.id;
    st.door_code = "lord";
  });
  EXPECT_NE(call.seen().find("That program is not available to you here."), std::string::npos);
  // Neither the logon steps nor the log-off screen follow.
  EXPECT_EQ(call.seen().find("Login: "), std::string::npos);
  EXPECT_EQ(call.seen().find("Thank you for calling"), std::string::npos);
  // The caller gets two seconds to read the message before the line closes.
  EXPECT_GE(b.time.elapsed() - start, 2s);
  EXPECT_TRUE(b.logged("Bob asked for door lord by rlogin: no such door, or no access"));
  // The missing door does not undo the logon: the call is logged on and off like any other.
  EXPECT_TRUE(b.logged("Bob logged on (RLogin)"));
  EXPECT_TRUE(b.logged("Bob logged off"));
}

// ---- Nodes held before log-on ----

namespace {

struct Holder {
  const char* name;
  // What each of the first callers from the one address does.
  std::function<std::vector<Step>(int)> steps;
  // Also the value the wait below compares with each node, where a user id above 0 means logged
  // on.
  bool logs_on;  // they log on (and so leave the address's share)
};

// A call from `ip` by `via` that answers the terminal probe and hangs up.
SessionStart brief_call(Board& b, const std::string& via, const std::string& ip,
                        std::shared_ptr<DialogStream::Log>& log) {
  // Hangs up after the probe, so a call that is served ends by itself and can be awaited in line.
  auto stream = std::make_unique<DialogStream>(std::vector<Step>{answers_probe()}, DialogStream::AtEnd::Close);
  log = stream->log();
  SessionStart st = telnet_start(b, std::move(stream), ip);
  st.via = via;
  return st;
}

// Has no limit of its own: a condition that never comes true keeps it asking every 100 ms. The
// predicate may refer to the awaiting coroutine's locals, since they outlive the wait.
asio::awaitable<void> wait_until(std::function<bool()> done) {
  while (!done()) co_await timers().sleep_for(100ms);
}

}  // namespace

TEST(CallerSession, OneAddressHoldsOnlyItsShareOfNodesBeforeLogOn) {
  const Holder holders[] = {
      {"silent", [](int) { return std::vector<Step>{}; }, false},
      {"half a line", [](int) { return std::vector<Step>{answers_probe(), {"Login: ", "Bo"}}; }, false},
      {"logged on",
       [](int i) {
         return std::vector<Step>{answers_probe(), {"Login: ", fmt::format("User{}\r", i)},
                                  {"Password: ", "secret1\r"}, kNoOneliner, kNoScan};
       },
       true},
  };
  const uint32_t share = 3;
  for (const char* via : {"Telnet", "RLogin", "Web"}) {
    for (const Holder& h : holders) {
      SCOPED_TRACE(fmt::format("{}, {}", via, h.name));
      Board b;
      // Five of the eight nodes stay free beside the three holders, so a refusal cannot come from
      // a full board.
      b.config.main.bbs.nodes = 8;
      // The test expects this setting to hold for Telnet, RLogin and Web callers alike, whatever
      // its name says.
      b.config.main.servers.ssh_logins_per_address = share;
      // One account for each holder, since a user already on another node would be refused.
      for (uint32_t i = 0; i < share; ++i) b.add_user(fmt::format("User{}", i), "secret1");
      b.srv();
      std::vector<std::shared_ptr<DialogStream::Log>> held;
      std::shared_ptr<DialogStream::Log> same, other;
      bool checked = false;
      // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
      // named variable that outlives the run.
      auto scenario = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (uint32_t i = 0; i < share; ++i) {
          // Silent at the end, so the holders keep their nodes while the two brief calls are made.
          auto stream = std::make_unique<DialogStream>(h.steps(int(i)), DialogStream::AtEnd::Silent);
          held.push_back(stream->log());
          SessionStart st = telnet_start(b, std::move(stream), "10.0.0.5");
          st.via = via;
          asio::co_spawn(ex, caller_session(std::move(st)), asio::detached);
        }
        // The first callers are where the case puts them: on their nodes,
        // through their dialogue, logged on or not.
        const size_t steps = h.steps(0).size();
        co_await wait_until([&] {
          auto nodes = online_nodes(b.srv());
          // Node count, logon state and finished steps must all agree; calling again earlier would
          // test the share before it is used up.
          return nodes.size() == share &&
                 std::all_of(nodes.begin(), nodes.end(),
                             [&](const NodeSlot& n) { return (n.user > 0) == h.logs_on; }) &&
                 std::all_of(held.begin(), held.end(), [&](const auto& l) { return l->steps_done == steps; });
        });
        // Awaited one after the other, so the first brief call is over before the second begins.
        co_await caller_session(brief_call(b, via, "10.0.0.5", same));
        co_await caller_session(brief_call(b, via, "10.0.0.9", other));
        checked = true;
      };
      run_fake(b.time, b.io, scenario());
      // Shows that the scenario ran to its end; without it the logs below might never have been
      // filled.
      ASSERT_TRUE(checked);
      const std::string refusal = "\r\nToo many calls from your address are still logging on. Please call back later.\r\n";
      // Another address is always served; the same one only when its first
      // callers have logged on.
      EXPECT_NE(other->written.find("\x1b[6n"), std::string::npos) << other->written;
      // ESC [ 6 n asks a terminal for its cursor position. Finding it in the output means the
      // caller was let through to the probe and not refused at the door.
      if (h.logs_on) {
        EXPECT_NE(same->written.find("\x1b[6n"), std::string::npos) << same->written;
      } else {
        EXPECT_EQ(same->written, refusal);
        EXPECT_TRUE(same->shut_down);
      }
      // Every node is free again.
      EXPECT_TRUE(online_nodes(b.srv()).empty());
    }
  }
}

// However they came, logged on or not, one address holds at most its
// nodes; a logged-on sysop's node is not among them, and another address is
// served all the same.
TEST(CallerSession, OneAddressHoldsAtMostItsNodes) {
  auto logs_on = [](const char* name) {
    return std::vector<Step>{answers_probe(), {"Login: ", fmt::format("{}\r", name)}, {"Password: ", "secret1\r"},
                             kNoOneliner, kNoScan};
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> holders;  // the address's first callers
    bool one_more_served;
  };
  // The limit is two nodes. Boss and User0 fill two, but the sysop's does not count, so one place
  // is left; the other cases use up both.
  const Case cases[] = {
      {"two callers logged on", {logs_on("User0"), logs_on("User1")}, false},
      {"two still logging on", {{}, {answers_probe(), {"Login: ", "Us"}}}, false},
      {"one logged on, one logging on", {logs_on("User0"), {}}, false},
      {"a sysop and a caller logged on", {logs_on("Boss"), logs_on("User0")}, true},
  };
  for (const char* via : {"Telnet", "RLogin", "SSH", "Web"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", via, c.name));
      Board b;
      b.config.main.bbs.nodes = 8;
      // With 0 the share for callers still logging on does not step in, so the refusals come from
      // nodes_per_address.
      b.config.main.servers.ssh_logins_per_address = 0;
      b.config.main.servers.nodes_per_address = 2;
      b.add_user("User0", "secret1");
      b.add_user("User1", "secret1");
      b.add_user("Boss", "secret1", 99);
      b.srv();
      std::vector<std::shared_ptr<DialogStream::Log>> held;
      std::shared_ptr<DialogStream::Log> same, other;
      bool checked = false;
      auto scenario = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (const auto& steps : c.holders) {
          auto stream = std::make_unique<DialogStream>(steps, DialogStream::AtEnd::Silent);
          held.push_back(stream->log());
          SessionStart st = telnet_start(b, std::move(stream), "10.0.0.5");
          st.via = via;
          asio::co_spawn(ex, caller_session(std::move(st)), asio::detached);
        }
        // Waits until the holders are on their nodes and through their scripts; for those who log
        // on, the last steps come after the password.
        co_await wait_until([&] {
          if (online_nodes(b.srv()).size() != c.holders.size()) return false;
          for (size_t i = 0; i < held.size(); ++i)
            if (held[i]->steps_done != c.holders[i].size()) return false;
          return true;
        });
        co_await caller_session(brief_call(b, via, "10.0.0.5", same));
        co_await caller_session(brief_call(b, via, "10.0.0.9", other));
        checked = true;
      };
      run_fake(b.time, b.io, scenario());
      ASSERT_TRUE(checked);
      EXPECT_NE(other->written.find("\x1b[6n"), std::string::npos) << other->written;
      if (c.one_more_served) {
        EXPECT_NE(same->written.find("\x1b[6n"), std::string::npos) << same->written;
      } else {
        // The wording differs from the refusal in the test above, so this also shows which of the
        // two limits applied.
        EXPECT_EQ(same->written, "\r\nToo many calls from your address are on already. Please call back later.\r\n");
        EXPECT_TRUE(same->shut_down);
      }
      EXPECT_TRUE(online_nodes(b.srv()).empty());
    }
  }
}

// A caller who sends nothing at all is let go after a short wait; one who
// has sent something has until the log-on grace (120 s from the connection),
// not the whole idle limit.
TEST(CallerSession, ASilentCallerIsLetGoSoon) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(SessionStart&)> tweak;
    // Bounds on the fake time the call took, lower one included, upper one not.
    std::chrono::seconds at_least, below;
    bool silent_line;
  };
  // Without a byte from the caller the call ends at 30 s, and an answered probe extends that to
  // the 120 s grace. A name given by the connection lifts the 30 s limit too; its upper bound is
  // loose because only outlasting the short wait matters there.
  const Case cases[] = {
      {"nothing at all", {}, {}, 30s, 31s, true},
      {"the terminal's answer only", {answers_probe()}, {}, 120s, 130s, false},
      {"named by the connection", {}, [](SessionStart& st) { st.unknown_name = "Newcomer"; }, 60s, 10000s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    const auto start = b.time.elapsed();
    Call call = run_call(b, c.steps, DialogStream::AtEnd::Silent, c.tweak);
    const auto took = b.time.elapsed() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(b.logged("Telnet caller from 10.0.0.5:40000 sent nothing for 30 s; hung up"), c.silent_line);
    EXPECT_TRUE(call.log->shut_down);
    EXPECT_TRUE(online_nodes(b.srv()).empty());
  }
}

// ---- Alerts and the end of a call ----

namespace {

// The connection of a call, telling `on_close` when the session closes it.
class WatchedClose final : public ConnStream {
 public:
  WatchedClose(std::unique_ptr<ConnStream> inner, std::function<void()> on_close)
      : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override { co_return co_await inner_->read_some(buf); }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override { return inner_->try_read(buf); }
  asio::awaitable<void> write(std::span<const uint8_t> data) override { co_await inner_->write(data); }
  asio::awaitable<void> shutdown() override {
    // The callback is taken out of the member before it runs, so a second shutdown does not call
    // it again. It runs ahead of the inner shutdown and sees the board as it is at the moment of
    // closing.
    if (on_close_) std::exchange(on_close_, nullptr)();
    co_await inner_->shutdown();
  }

 private:
  std::unique_ptr<ConnStream> inner_;
  std::function<void()> on_close_;
};

// The text is taken by value, so the coroutine owns it while suspended; the session and the flag
// are references and must outlive it. The flag turns true only when the alert has been dealt with.
asio::awaitable<void> alert_and_note(Session& s, std::string text, bool& done) {
  co_await alert_others(s, std::move(text));
  done = true;
}

}  // namespace

// The goodbye closes the connection before the log-off's bookkeeping, which
// may wait on a busy database.
TEST(EndOfCall, TheConnectionClosesBeforeTheBookkeeping) {
  Board b;
  b.add_user("Bob", "secret1");
  User amy = b.add_user("Amy", "secret2");
  OnNode other(b);
  node_logon(b.srv(), other.s->node, "Amy", "", amy.id, false);
  // The starting values are the opposite of what is expected, so a callback that never runs fails
  // the test.
  bool closed = false, logged_before = true, alerted_before = true;
  auto stream = std::make_unique<DialogStream>(log_on_as_bob({kNoOneliner, kNoScan, kLogOffAtMenu}));
  auto log = stream->log();
  auto watched = std::make_unique<WatchedClose>(std::move(stream), [&] {
    closed = true;
    logged_before = b.logged("Bob logged off");
    alerted_before = false;
    // Empties Amy's queue at the moment of closing, so the loop at the end of the test sees only
    // what was sent afterwards.
    while (auto m = other.s->term.messages->try_receive())
      if (m->find("Bob has logged off") != std::string::npos) alerted_before = true;
  });
  run_fake(b.time, b.io, caller_session(telnet_start(b, std::move(watched))));
  ASSERT_TRUE(closed);
  EXPECT_NE(log->written.find("Thank you for calling Harbour Light."), std::string::npos);
  EXPECT_FALSE(logged_before);
  EXPECT_FALSE(alerted_before);
  EXPECT_TRUE(b.logged("Bob logged off"));
  bool alerted = false;
  while (auto m = other.s->term.messages->try_receive())
    if (*m == "\001n\001gBob has logged off node 2.") alerted = true;
  EXPECT_TRUE(alerted);
}

// An alert goes to the callers on when the list was taken, by their own
// channels: a node that changes hands while the alert switches are read
// does not pass it to its next caller, who is still at "Login:".
TEST(Alerts, GoToTheCallersOnWhenTheListWasTaken) {
  for (bool hands_change : {true, false}) {
    SCOPED_TRACE(hands_change ? "node 2 changes hands" : "nobody moves");
    Board b;
    // In memory, its readers share the one lock: the test holds it to keep
    // the reading of the switches waiting.
    b.db = db_open(":memory:");
    b.config.main.bbs.nodes = 4;
    // Added after the database is replaced, because a new in-memory database starts empty.
    User alice = b.add_user("Alice", "secret1"), bob = b.add_user("Bob", "secret2");
    OnNode a(b);  // node 1
    a.s->user = alice;
    node_logon(b.srv(), a.s->node, "Alice", "", alice.id, false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto [bob_tx, bob_rx] = make_channel<std::string>();
    const std::optional<uint16_t> bob_node = alloc_node(b.srv(), "Telnet", "10.0.0.6", bob_tx, flag, nullptr);
    ASSERT_EQ(bob_node, 2);
    node_logon(b.srv(), 2, "Bob", "", bob.id, false);
    // Carol has a node but no logged-on user, so the alert must pass her by.
    auto [carol_tx, carol_rx] = make_channel<std::string>();  // node 3, at "Login:"
    ASSERT_EQ(alloc_node(b.srv(), "Telnet", "10.0.0.7", carol_tx, flag, nullptr), 3);

    bool done = false;
    // Taken before the alert starts, so that the alert has to stop at its first read of the
    // database.
    DbGuard hold = db_lock(b.db);
    asio::co_spawn(b.io, alert_and_note(*a.s, "Alice has logged off node 1.", done), asio::detached);
    // A stopped context would make poll return without running anything.
    b.io.restart();
    b.io.poll();  // up to the reading of the switches, which waits
    // Proves that the alert is waiting at the lock; otherwise node 2 would change hands too late
    // to matter.
    ASSERT_FALSE(done);
    // Created in both rounds so that its receiver can be checked below; when nobody moves, nothing
    // is ever sent to it.
    auto [dave_tx, dave_rx] = make_channel<std::string>();
    if (hands_change) {
      // Bob hangs up and Dave takes node 2 before the read returns.
      node_release_quietly(b.srv(), 2);
      ASSERT_EQ(alloc_node(b.srv(), "Telnet", "10.0.0.8", dave_tx, flag, nullptr), 2);
    }
    // Lets the waiting read go on, now that node 2 may belong to Dave.
    hold.unlock();
    b.time.run(b.io);
    ASSERT_TRUE(done);
    const std::string alert = "\001n\001gAlice has logged off node 1.";
    // Bob was on when the list was taken, so his own channel gets the alert even in the round
    // where he has left the node.
    EXPECT_EQ(bob_rx.try_receive(), alert);
    EXPECT_EQ(dave_rx.try_receive(), std::nullopt);
    EXPECT_EQ(carol_rx.try_receive(), std::nullopt);
    // Alice caused the alert and does not receive it herself.
    EXPECT_EQ(a.s->term.messages->try_receive(), std::nullopt);
  }
}

// The user's hold on the board ends with the goodbye: a redial at once is
// let in although the first call is still ending.
TEST(CallerSession, TheUserMayCallAgainOnceTheGoodbyeIsSent) {
  Board b;
  const User bob = b.add_user("Bob", "secret1");
  // Empty until the redial has been tried, which keeps "never tried" apart from "refused".
  std::optional<bool> let_in;
  auto call_again = [&] {
    auto n = alloc_node(b.srv(), "Telnet", "10.0.0.9", {}, nullptr, nullptr);
    ASSERT_TRUE(n);
    let_in = node_logon_unless_elsewhere(b.srv(), *n, "Bob", "", bob.id, false, true);
    // Gives the node back at once, so the trial logon does not stay on the board.
    node_release_quietly(b.srv(), *n);
  };
  // The last step waits for the goodbye text, types nothing and runs the redial while this call is
  // still ending.
  Call call = run_call(b, {answers_probe(), {"Login: ", "bob\r"}, {"Password: ", "secret1\r"}, kNoOneliner,
                           kNoScan, kLogOffAtMenu, {"Thank you for calling Harbour Light.", "", 0ms, call_again}});
  ASSERT_TRUE(let_in) << call.seen();
  EXPECT_TRUE(*let_in);
}

// A fault that ends the call (here the database cannot take the call's
// record, as on a full disk) is told to the caller in a plain sentence; the
// reason goes to the log.
TEST(CallerSession, AFaultThatEndsTheCallIsToldToTheCaller) {
  Board b;
  b.add_user("Bob", "secret1");
  {
    // The inner block frees the database before the session needs it.
    DbGuard g(b.db);
    // The trigger makes inserts into callers fail with this text, while reading users and checking
    // the password still work.
    db_exec(g.conn(),
            "CREATE TRIGGER no_room BEFORE INSERT ON callers BEGIN SELECT RAISE(FAIL, 'database or disk is full'); "
            "END;");
  }
  Call call = run_call(b, {answers_probe(), {"Login: ", "bob\r"}, {"Password: ", "secret1\r"}});
  const std::string& seen = call.seen();
  const size_t told =
      seen.find("Sorry, something went wrong on the BBS and your call has to end; please call back later.");
  EXPECT_NE(told, std::string::npos) << seen;
  // The logon line has to come before the apology. If it were missing, find would give npos, the
  // largest size_t, and the comparison would fail too.
  EXPECT_LT(seen.find("Logging on to Harbour Light as Bob"), told);
  auto lines = b.log_lines();
  // The database's own words must be in an error line of the log, where the sysop can find the
  // cause.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("error: ") && l.find("database or disk is full") != std::string::npos;
  }));
  EXPECT_TRUE(online_nodes(b.srv()).empty());
}
