// The life of a call: the filter and the node before the logon, and what
// the end of the call records for every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/session_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using Step = DialogStream::Step;
using namespace std::chrono_literals;

namespace {

std::vector<Step> log_on_as_bob(std::vector<Step> more) {
  std::vector<Step> steps{answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"}};
  for (auto& s : more) steps.push_back(std::move(s));
  return steps;
}

int64_t callers_rows(Board& b) { return query_int(b.db, "SELECT COUNT(*) FROM callers"); }

struct EndCase {
  const char* name;
  std::function<void(Board&)> setup;
  std::function<std::vector<Step>(Board&)> steps;
  DialogStream::AtEnd at_end;
  bool logged_off;          // "Bob logged off" written
  std::string error_part;   // part of an "error: " line, or empty for none
  int64_t minutes;          // minutes_today stored afterwards
  std::string seen;         // shown to the caller
  std::function<void(Board&)> check = {};
};

}  // namespace

TEST(EndOfCall, EveryWayOut) {
  auto bob = [](Board& b) { b.add_user("Bob", "secret1"); };
  auto welcome = [](Board& b) {
    b.add_user("Bob", "secret1");
    b.write_screen("welcome", "Hello there\r\n");
  };
  const EndCase cases[] = {
      {"a normal log-off", bob, [](Board&) { return log_on_as_bob({kNoOneliner, {"new messages", "n", 150s}, kLogOffAtMenu}); },
       DialogStream::AtEnd::Close, true, "", 2, "Thank you for calling Harbour Light."},
      {"a hang-up in the logon steps", welcome,
       [](Board&) { return log_on_as_bob({{"[Hit a key]", "", 0ms}}); },
       DialogStream::AtEnd::Close, true, "", 0, "Hello there",
       [](Board& b) { EXPECT_EQ(query_int(b.db, "SELECT COUNT(*) FROM callers WHERE logoff>0"), 1); }},
      {"idle at the log-in prompt", bob, [](Board&) { return std::vector<Step>{answers_probe()}; },
       DialogStream::AtEnd::Silent, false, "", 0, "No key pressed for a while. Goodbye.",
       [](Board& b) { EXPECT_EQ(callers_rows(b), 0); }},
      {"out of time at the welcome pause",
       [](Board& b) {
         b.add_user("Bob", "secret1", 50, 3);
         b.write_screen("welcome", "Hello there\r\n");
       },
       [](Board&) { return log_on_as_bob({}); }, DialogStream::AtEnd::Silent, true, "", 3,
       "Your time is up for today. Goodbye."},
      {"a database failure is logged as an error",
       [](Board& b) {
         b.add_user("Bob", "secret1");
         db_exec(db_lock(b.db).conn(), "DROP TABLE callers");
       },
       [](Board&) { return log_on_as_bob({}); }, DialogStream::AtEnd::Close, true, "callers", 0,
       "Logging on"},
      {"a refusal ends the call without an error",
       [](Board& b) {
         User u = b.add_user("Bob", "secret1");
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
         EXPECT_EQ(u.calls, 1);
         EXPECT_EQ(u.posts, 9);
         EXPECT_EQ(u.uploads, 4);
         EXPECT_EQ(u.downloads, 3);
         EXPECT_EQ(u.location, "Pier");
       }},
      {"a user deleted during the call is not written back", welcome,
       [](Board& b) {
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
    c.setup(b);
    // Another caller on the system hears of the log-off.
    User amy = b.add_user("Amy", "secret2");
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
    EXPECT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(call.log->shut_down);
    bool told = false;
    while (auto m = other.s->term.messages->try_receive())
      if (*m == "\001n\001gBob has logged off node 2.") told = true;
    // Only a call that was recorded is announced.
    EXPECT_EQ(told, c.logged_off && b.logged("Bob logged on (Telnet)"));
    if (c.check) c.check(b);
  }
}

TEST(EndOfCall, ShortGuestCallsLeaveNoTrace) {
  for (uint32_t hide : {30u, 0u}) {
    SCOPED_TRACE(hide);
    Board b;
    User g = b.add_user("Guest", "whatever1");
    g.restrict = "G";
    save_user(b.db, g);
    b.config.main.security.guest_check = false;
    b.config.main.security.hide_short_guest_secs = hide;
    run_call(b, {answers_probe(), {"Login: ", "guest\r"}, {"log): ", "me\r"}, kNoOneliner, kNoScan});
    EXPECT_EQ(callers_rows(b), hide ? 0 : 1);
    EXPECT_EQ(b.logged("short guest call: left out of the callers list and the counts"), hide != 0);
    EXPECT_TRUE(b.logged("Guest logged off"));
  }
}

TEST(CallerSession, AllNodesBusy) {
  Board b;
  b.config.main.bbs.nodes = 1;
  OnNode first(b);
  Call call = run_call(b, {answers_probe()});
  EXPECT_EQ(call.seen(), "\r\nSorry, all nodes are busy. Please call back later.\r\n");
  EXPECT_EQ(b.log_lines().size(), 0u);
}

TEST(CallerSession, RefusedCallerSeesTheReasonScreenForTwoSeconds) {
  for (bool with_screen : {true, false}) {
    SCOPED_TRACE(with_screen);
    Board b;
    auto ip_list = screens_dir(b.config) / "ip.can";
    std::filesystem::create_directories(ip_list.parent_path());
    std::ofstream(ip_list) << "10.0.0.5\n";
    if (with_screen) b.write_screen("badip", "GO AWAY\r\n");
    auto stream = std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{});
    auto log = stream->log();
    SessionStart st = telnet_start(b, std::move(stream));
    auto start = b.time.elapsed();
    run_fake(b.time, b.io, caller_session(std::move(st)));
    EXPECT_EQ(log->written, with_screen ? "GO AWAY\r\n"
                                        : "\r\nYour address is not allowed to connect here.\r\n");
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
  st.term_type_slot->store("syncterm");
  run_fake(b.time, b.io, caller_session(std::move(st)));
  EXPECT_EQ(log->written.find("\xEF\xBB\xBF"), std::string::npos);
}

TEST(CallerSession, DoorAskedForByRloginThatIsNotThere) {
  Board b;
  User bob = b.add_user("Bob", "secret1");
  auto start = b.time.elapsed();
  Call call = run_call(b, {answers_probe()}, DialogStream::AtEnd::Close, [&](SessionStart& st) {
    st.via = "RLogin";
    st.preset_user_id = bob.id;
    st.door_code = "lord";
  });
  EXPECT_NE(call.seen().find("That program is not available to you here."), std::string::npos);
  // Neither the logon steps nor the log-off screen follow.
  EXPECT_EQ(call.seen().find("Login: "), std::string::npos);
  EXPECT_EQ(call.seen().find("Thank you for calling"), std::string::npos);
  EXPECT_GE(b.time.elapsed() - start, 2s);
  EXPECT_TRUE(b.logged("Bob asked for door lord by rlogin: no such door, or no access"));
  EXPECT_TRUE(b.logged("Bob logged on (RLogin)"));
  EXPECT_TRUE(b.logged("Bob logged off"));
}
