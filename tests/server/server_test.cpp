// The node table, node control, node messages, the settings snapshot and
// the uptime text.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "tests/support/server_fixture.hpp"
#include "db/log.hpp"
#include "server/edge.hpp"
#include "server/node_share.hpp"

namespace kestrove {
namespace {

using testing::ServerTest;

// Keeps the order of the list, so comparing the result with a literal vector checks the order of
// the nodes as well as which ones are there.
std::vector<uint16_t> node_numbers(const NodeList& slots) {
  std::vector<uint16_t> out;
  for (const auto& s : slots) out.push_back(s.node);
  return out;
}

// A table of no nodes is raised to one, so the first caller gets node 1 and the second finds the
// table full.
TEST_F(ServerTest, NodesZeroGivesOneNode) {
  write_settings("[bbs]\nnodes = 0\n");
  Config c = load();
  open_db(c);
  auto [tx, rx] = make_channel<std::string>();
  // The fixture keeps the receiving end, so the channel still has a receiver while the server
  // holds the sender.
  events = std::move(rx);
  server = server_new(std::move(c), db, std::move(tx));
  Server& s = *server;
  EXPECT_EQ(s.node_count, 1);
  EXPECT_EQ(arrive(s), 1);
  EXPECT_EQ(arrive(s), std::nullopt);
}

TEST_F(ServerTest, AllocNodeFillsTheSlot) {
  Server& s = make_server();
  // Set before the arrival, because the slot's since is read from this clock when the node is
  // allocated.
  clock->set_unix(1'700'000'123);
  ASSERT_EQ(arrive(s, "192.0.2.7"), 1);
  auto slots = online_nodes(s);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].node, 1);
  EXPECT_EQ(slots[0].doing, "logging on");
  EXPECT_EQ(slots[0].from, "192.0.2.7");
  EXPECT_EQ(slots[0].via, "Telnet");
  EXPECT_EQ(slots[0].user, 0);
  EXPECT_EQ(slots[0].since, 1'700'000'123);
  EXPECT_TRUE(slots[0].alias.empty());
  EXPECT_FALSE(slots[0].quiet);
}

// Which node a new caller gets, given the flags of three free nodes.
TEST_F(ServerTest, AllocNodeSkipsDownAndPrefersUnlocked) {
  struct Case {
    const char* name;
    std::vector<NodeFlags> flags;
    std::optional<uint16_t> expected;
  };
  // The three flags are, in order, locked, down, and down after this call. A lock only puts a node
  // last in line, while down takes it out of the choice.
  const NodeFlags up{}, locked{true, false, false}, down{false, true, false};
  const std::vector<Case> cases = {
      {"all up", {up, up, up}, 1},
      {"1 and 2 locked", {locked, locked, up}, 3},
      {"every node locked: the lowest", {locked, locked, locked}, 1},
      {"1 down, 2 locked", {down, locked, up}, 3},
      {"down and locked: the lowest locked that is up", {down, locked, locked}, 2},
      {"every node down", {down, down, down}, std::nullopt},
  };
  Server& s = make_server();
  for (const auto& c : cases) {
    // Replaces the flags of all three nodes at once; entry 0 belongs to node 1. Nothing of the
    // case before is left over.
    s.flags.with([&](auto& f) { f = c.flags; });
    auto got = arrive(s);
    EXPECT_EQ(got, c.expected) << c.name;
    // Frees the node again so that the next case also starts with three free ones. Without this,
    // later cases would test a partly taken table.
    if (got) node_release(s, *got);
  }
}

TEST_F(ServerTest, AllocNodeGivesNoneWhenEveryNodeIsTaken) {
  Server& s = make_server();
  EXPECT_EQ(arrive(s), 1);
  EXPECT_EQ(arrive(s), 2);
  EXPECT_EQ(arrive(s), 3);
  EXPECT_EQ(arrive(s), std::nullopt);
  node_release(s, 2);
  EXPECT_EQ(arrive(s), 2);
}

// The answer is an index into the holders, not a node number. Every case is judged at second 100
// with a grace of 10 seconds, so a holder from second 95 is only 5 seconds old and is left alone.
TEST(EdgePickRoom, TheOldestOfTheAddressHoldingMostPastTheGrace) {
  using namespace std::chrono_literals;
  const Clock::steady_point t0{};
  const auto at = [&](int secs) { return t0 + std::chrono::seconds(secs); };
  struct Case {
    const char* what;
    std::vector<EdgeHolder> holders;
    const char* newcomer;
    std::optional<size_t> want;
  };
  // In the second case, a is logged on and one b is already ending, which leaves one b against two
  // c's, so the older c at index 3 goes. Were the ending b counted, b would tie with c and, being
  // older, lose index 2 instead. Where each address holds one, age alone decides: b from second 1
  // is the oldest, at index 1.
  const std::vector<Case> cases = {
      {"the oldest of the heaviest address, not the oldest of all",
       {{"a", at(0)}, {"b", at(1)}, {"b", at(2)}, {"b", at(3)}}, "c", 1},
      {"logged-on and ending places are not ended, nor counted",
       {{"a", at(0), true}, {"b", at(1), false, true}, {"b", at(2)}, {"c", at(3)}, {"c", at(4)}}, "d", 3},
      {"younger than the grace: none", {{"a", at(95)}, {"a", at(96)}}, "b", std::nullopt},
      {"the newcomer's address holds as many: none", {{"a", at(0)}, {"b", at(1)}}, "b", std::nullopt},
      {"one each: the oldest", {{"a", at(5)}, {"b", at(1)}, {"c", at(3)}}, "d", 1},
      {"everyone logged on: none", {{"a", at(0), true}}, "b", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(edge_pick_room(c.holders, c.newcomer, at(100), 10s), c.want) << c.what;
}

TEST_F(ServerTest, AFullTableHangsUpTheOldestStrangerForANewcomer) {
  using namespace std::chrono_literals;
  Server& s = make_server();
  // Arrives by the call that can make room, which the plain arrivals of the other tests don't
  // show. The receiver is stored only when a node was given; otherwise it is dropped on return.
  auto take = [&](const std::string& from, HangupFlag flag) {
    auto [tx, rx] = make_channel<std::string>();
    NodeTaken t = alloc_node_within_share(s, "Telnet", from, std::move(tx), flag, std::make_shared<ScreenTap>(),
                                          0, 0, 10s);
    if (t.node) inbox[*t.node] = std::move(rx);
    return t;
  };
  // Entry i is the hangup flag of node i + 1, as the three callers fill the nodes in order.
  std::vector<HangupFlag> flags;
  for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.2"}) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(take(from, flags.back()).node);
    // Spaces the arrivals so that the ages differ: node 1 came at second 0, node 2 at 1, node 3 at
    // 2, and the clock then stands at 3.
    clock->advance(1s);
  }
  node_logon(s, 1, "Alice", "", 5, false);
  // Full, and every stranger too young: the newcomer is turned away.
  NodeTaken young = take("10.0.0.9", std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(young.node);
  EXPECT_FALSE(young.making_room);
  // The clock now stands at 13, so nodes 2 and 3 are 12 and 11 seconds old, both past the grace of
  // 10. Node 2 is the older.
  clock->advance(10s);
  NodeTaken room = take("10.0.0.9", std::make_shared<std::atomic<bool>>(false));
  // Making room gives no node yet. The chosen session has only had its flag set and a text queued;
  // its slot stays taken until node_release, and the newcomer has to ask again after that.
  EXPECT_FALSE(room.node);
  ASSERT_EQ(room.making_room, std::optional<uint16_t>(2));
  EXPECT_EQ(room.room_from, "10.0.0.2");
  EXPECT_TRUE(flags[1]->load());
  EXPECT_FALSE(flags[0]->load() || flags[2]->load());
  EXPECT_EQ(inbox[2].try_receive(), std::optional<std::string>(std::string(kMadeRoomText)));
  // A second newcomer does not end the same one again: node 3 goes next.
  NodeTaken second = take("10.0.0.8", std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(second.making_room, std::optional<uint16_t>(3));
  EXPECT_TRUE(node_still_taken(s, 2, room.room_taken_at));
  node_release(s, 2);
  EXPECT_FALSE(node_still_taken(s, 2, room.room_taken_at));
  EXPECT_EQ(take("10.0.0.9", std::make_shared<std::atomic<bool>>(false)).node, std::optional<uint16_t>(2));
}

// Logging on and changing what a caller is doing leave a free or unknown node untouched, so no
// slot comes to life without an arrival. Logging on also keeps the address stored when the caller
// arrived.
TEST_F(ServerTest, LogonAndDoingChangeTakenNodesOnly) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  node_logon(s, 1, "Alice", "Perth", 7, false);
  node_set_doing(s, 1, "reading messages");
  node_logon(s, 2, "Ghost", "Nowhere", 8, false);  // free node
  node_set_doing(s, 9, "nothing");                  // unknown node
  auto slots = online_nodes(s);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].alias, "Alice");
  EXPECT_EQ(slots[0].location, "Perth");
  EXPECT_EQ(slots[0].user, 7);
  EXPECT_EQ(slots[0].doing, "reading messages");
  EXPECT_EQ(slots[0].from, "10.0.0.1");
}

TEST_F(ServerTest, ReleaseWithDownAfterCallTakesTheNodeDown) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  ASSERT_EQ(arrive(s), 2);
  // Node 1 has a caller, so it is only marked, and node_release does the rest. A free node goes
  // down at once.
  EXPECT_EQ(node_set_down(s, 1, true), "down when the caller leaves");
  EXPECT_EQ(node_flags(s, 1), (NodeFlags{false, false, true}));
  EXPECT_EQ(node_state_text(s, 1), "down after this call");
  // The two maps mirror each other, door to node and node to door. A release has to clear the node
  // from both and leave the other node's pair alone.
  s.door_nodes.with([](auto& m) { m = {{"LORD", 1}, {"TW2002", 2}}; });
  s.node_doors.with([](auto& m) { m = {{1, "LORD"}, {2, "TW2002"}}; });

  node_release(s, 1);
  EXPECT_EQ(node_flags(s, 1), (NodeFlags{false, true, false}));
  EXPECT_EQ(node_state_text(s, 1), "down");
  EXPECT_EQ(s.door_nodes.with([](auto& m) { return m; }), (std::map<std::string, uint16_t>{{"TW2002", 2}}));
  EXPECT_EQ(s.node_doors.with([](auto& m) { return m; }), (std::map<uint16_t, std::string>{{2, "TW2002"}}));
  node_release(s, 2);  // an ordinary node writes nothing

  auto log = recent_log(db, 10);
  // Two nodes were released but only one line was logged, since only the release that takes a node
  // down writes one.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].node, 1);
  EXPECT_EQ(log[0].text, "node is down (the sysop took it down)");
  // A down node takes no calls.
  EXPECT_EQ(arrive(s), 2);
}

// The mark is acted on at release, not when it is set, so clearing it in time cancels it: the
// flags end up all off and nothing is logged.
TEST_F(ServerTest, BroughtUpBeforeTheCallerLeavesStaysUp) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  EXPECT_EQ(node_set_down(s, 1, true), "down when the caller leaves");
  EXPECT_EQ(node_set_down(s, 1, false), "up");
  node_release(s, 1);
  EXPECT_EQ(node_flags(s, 1), NodeFlags{});
  EXPECT_TRUE(recent_log(db, 10).empty());
}

// The table has nodes 1 to 3, so 0 and 4 lie just outside either end. Setting down reports the bad
// number, while locking and releasing ignore it.
TEST_F(ServerTest, NodeSetDownAndLockedOutsideTheTable) {
  Server& s = make_server();
  EXPECT_EQ(node_set_down(s, 0, true), "no such node");
  EXPECT_EQ(node_set_down(s, 4, false), "no such node");
  node_set_locked(s, 0, true);
  node_set_locked(s, 4, true);
  // An unknown node reads as default flags and an empty text, the same as a free node with nothing
  // set. These two calls can't tell a caller whether the number exists.
  EXPECT_EQ(node_flags(s, 4), NodeFlags{});
  EXPECT_EQ(node_state_text(s, 4), "");
  node_release(s, 0);
  node_release(s, 4);
  EXPECT_EQ(node_set_down(s, 2, true), "down");
  EXPECT_EQ(arrive(s), 1);
  EXPECT_EQ(arrive(s), 3);
  EXPECT_EQ(arrive(s), std::nullopt);
}

// The words come in a fixed order, lock first, then down, then quiet, whatever order they were set
// in. A node with none of them gives an empty text.
TEST_F(ServerTest, StateTextJoinsEveryWord) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  node_logon(s, 1, "Sysop", "", 1, false);
  node_set_locked(s, 1, true);
  node_set_down(s, 1, true);
  user_set_quiet(s, 1, true);
  EXPECT_EQ(node_state_text(s, 1), "locked, down after this call, quiet");
  EXPECT_EQ(node_state_text(s, 2), "");
}

// Quiet is set by user number, not by node: user 1 sits on nodes 1 and 3, and one call changes
// both.
TEST_F(ServerTest, QuietModeFollowsTheUserOnEveryNode) {
  Server& s = make_server();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(arrive(s));
  node_logon(s, 1, "Sysop", "", 1, false);
  node_logon(s, 2, "Bob", "", 2, false);
  node_logon(s, 3, "Sysop", "", 1, false);
  user_set_quiet(s, 1, true);
  EXPECT_TRUE(user_is_quiet(s, 1));
  EXPECT_TRUE(node_is_quiet(s, 1));
  EXPECT_FALSE(node_is_quiet(s, 2));
  EXPECT_TRUE(node_is_quiet(s, 3));
  // online_nodes_list leaves quiet users out, while online_nodes still has every taken node. Code
  // that must see all callers needs the second.
  EXPECT_EQ(node_numbers(online_nodes_list(s)), (std::vector<uint16_t>{2}));
  EXPECT_EQ(node_numbers(online_nodes(s)), (std::vector<uint16_t>{1, 2, 3}));
  user_set_quiet(s, 1, false);
  EXPECT_FALSE(user_is_quiet(s, 1));
  EXPECT_FALSE(node_is_quiet(s, 1));
  EXPECT_FALSE(node_is_quiet(s, 3));
  EXPECT_FALSE(node_is_quiet(s, 9));
}

TEST_F(ServerTest, NodeSendReachesTheSessionUntilItHasGone) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  EXPECT_TRUE(node_send(s, 1, "hello"));
  EXPECT_EQ(inbox[1].try_receive(), "hello");
  EXPECT_FALSE(node_send(s, 2, "free node"));
  EXPECT_FALSE(node_send(s, 0, "no such node"));
  // The session ended (its receiver is gone) but the slot is not released.
  inbox.erase(1);
  // The slot still counts as taken here, so the false comes from the closed channel and not from
  // the table.
  EXPECT_FALSE(node_send(s, 1, "too late"));
  node_release(s, 1);
  EXPECT_FALSE(node_send(s, 1, "released"));
}

// False means that no session took the text, whether the user is on no node or all of the user's
// receivers are gone.
TEST_F(ServerTest, UserSendQueuesACopyPerNode) {
  Server& s = make_server();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(arrive(s));
  node_logon(s, 1, "Alice", "", 5, false);
  node_logon(s, 3, "Alice", "", 5, false);
  node_logon(s, 2, "Bob", "", 6, false);
  EXPECT_TRUE(user_send(s, 5, "page"));
  EXPECT_EQ(inbox[1].try_receive(), "page");
  EXPECT_EQ(inbox[3].try_receive(), "page");
  EXPECT_EQ(inbox[2].try_receive(), std::nullopt);
  EXPECT_FALSE(user_send(s, 99, "nobody"));
  // Every session of the user gone: nothing queued.
  inbox.erase(1);
  inbox.erase(3);
  EXPECT_FALSE(user_send(s, 5, "gone"));
}

TEST_F(ServerTest, AlertOtherNodesSkipsSenderLoggingOnAndAlertsOff) {
  Server& s = make_server("[bbs]\nnodes = 6\n");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(arrive(s));
  node_logon(s, 1, "Alice", "", 5, false);  // the sender
  node_logon(s, 2, "Bob", "", 6, false);
  node_logon(s, 3, "Carol", "", 7, false);  // alerts off
  // node 4 is still logging on
  node_logon(s, 5, "Dave", "", 8, false);   // a key that is not his switch
  node_logon(s, 6, "Erin", "", 70, false);  // alerts on; 7's switch is not hers
  // The switch is off only for a key ending in exactly the user number with the value 1. That
  // silences Carol, user 7; Bob's 0 leaves his alerts on, and Erin, user 70, is not caught by the
  // key for 7.
  kv_set(db, "alerts_off:7", "1");
  kv_set(db, "alerts_off:6", "0");
  // A loose number parser would read both 08 and 8x as 8. Neither may silence Dave, user 8.
  kv_set(db, "alerts_off:08", "1");
  kv_set(db, "alerts_off:8x", "1");
  alert_other_nodes(s, 1, "Alice has logged on.");
  // An octal escape takes at most three digits, so each \001 is one byte and the n or g after it
  // is a plain letter. The codes are put in front of the text by the alert itself.
  EXPECT_EQ(inbox[2].try_receive(), "\001n\001gAlice has logged on.");
  EXPECT_EQ(inbox[1].try_receive(), std::nullopt);
  EXPECT_EQ(inbox[3].try_receive(), std::nullopt);
  EXPECT_EQ(inbox[4].try_receive(), std::nullopt);
  EXPECT_EQ(inbox[5].try_receive(), "\001n\001gAlice has logged on.");
  EXPECT_EQ(inbox[6].try_receive(), "\001n\001gAlice has logged on.");
}

// Columns are held to 20 to 255 and rows to 5 to 100: 10 by 200 becomes 20 by 100, and 300 by 2
// becomes 255 by 5. The tap is fetched once, and the second change shows through the same pointer,
// so a watcher need not ask again.
TEST_F(ServerTest, SpyGeometryIsLimited) {
  Server& s = make_server();
  ASSERT_EQ(arrive(s), 1);
  spy_set_geometry(s, 1, 10, 200, true);
  auto tap = node_spy_screen(s, 1);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->cols.load(), 20);
  EXPECT_EQ(tap->rows.load(), 100);
  EXPECT_TRUE(tap->utf8.load());
  spy_set_geometry(s, 1, 300, 2, false);
  EXPECT_EQ(tap->cols.load(), 255);
  EXPECT_EQ(tap->rows.load(), 5);
  EXPECT_FALSE(tap->utf8.load());
  EXPECT_EQ(node_spy_screen(s, 2), nullptr);
  spy_set_geometry(s, 2, 80, 24, false);  // free node: nothing to do
}

TEST_F(ServerTest, ReloadSwapsTheSettingsAndKeepsThemOnFailure) {
  Server& s = make_server("[bbs]\nnodes = 3\nname = \"Before\"\n");
  auto old = current_config(s);
  write_settings("[bbs]\nnodes = 9\nname = \"After\"\n");
  reload_config(s);
  EXPECT_EQ(current_config(s)->main.bbs.name, "After");
  EXPECT_EQ(old->main.bbs.name, "Before");  // a held snapshot stays as it was
  EXPECT_EQ(s.node_count, 3);               // the table is not resized

  // A key without a value is not valid TOML, so loading throws. The settings in use must still be
  // the ones from the last good load.
  write_settings("[bbs]\nname = \n");
  try {
    reload_config(s);
    FAIL() << "a broken kestrove.toml must fail the reload";
  } catch (const Error& e) {
    EXPECT_NE(e.joined().find("kestrove.toml"), std::string::npos) << e.joined();
  }
  EXPECT_EQ(current_config(s)->main.bbs.name, "After");
}

// Every thread keeps a handle of its own to the settings: a reload is seen
// by each at its next ask, a snapshot held stays as it was and is let go
// once no one holds it, and two cells asked in turn on one thread never
// answer with each other's settings.
TEST(SettingsCell, EveryThreadSeesAReloadAndEachCellItsOwn) {
  auto named = [](std::string name) {
    auto c = std::make_shared<Config>();
    c->main.bbs.name = std::move(name);
    return std::shared_ptr<const Config>(std::move(c));
  };
  SettingsCell one(named("one")), two(named("two"));
  constexpr size_t kThreads = 4;
  std::vector<std::string> before(kThreads), other(kThreads), after(kThreads);
  // Holds the swap back until every thread has read the old settings; otherwise a slow thread
  // could already see the new name in its first reads.
  std::latch asked(kThreads);
  // Holds the threads after their first reads until the swap is done, so that their last read has
  // to give the new name.
  std::promise<void> reloaded;
  std::shared_future<void> go = reloaded.get_future().share();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      before[i] = one.get()->main.bbs.name;
      other[i] = two.get()->main.bbs.name;
      // Asks the first cell again after the second one. A handle kept per thread without regard to
      // the cell would answer "two" here.
      before[i] += "/" + one.get()->main.bbs.name;
      asked.count_down();
      go.wait();
      after[i] = one.get()->main.bbs.name;
    });
  asked.wait();
  std::shared_ptr<const Config> held = one.get();
  one.set(named("one again"));
  reloaded.set_value();
  // Each thread writes only its own elements of the vectors, so they need no lock, and the joins
  // make those writes visible to the checks below.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(before[i], "one/one") << i;
    EXPECT_EQ(other[i], "two") << i;
    EXPECT_EQ(after[i], "one again") << i;
  }
  EXPECT_EQ(held->main.bbs.name, "one");
  // The main thread asked before the swap too, so this ask also moves its own handle on to the new
  // settings, which the expiry check at the end depends on.
  EXPECT_EQ(one.get()->main.bbs.name, "one again");
  EXPECT_EQ(two.get()->main.bbs.name, "two");
  // A weak pointer doesn't keep the settings alive, so it expires only when the cell, the threads
  // and held have all let go.
  const std::weak_ptr<const Config> old = held;
  held.reset();
  EXPECT_TRUE(old.expired());
}

// Below an hour the text has whole minutes, cut off: 3599 gives 59m. Hours and days are rounded to
// one decimal, and the unit is picked from the seconds before rounding, so 86399 reads 24.0h and
// not 1.0d. 4500 is exactly 1.25 hours and reads 1.2h. A negative time counts as zero.
TEST(UptimeText, Table) {
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {-5, "0m"},       {0, "0m"},         {59, "0m"},        {3599, "59m"},    {3600, "1.0h"},
      {4500, "1.2h"},   {84600, "23.5h"},  {86399, "24.0h"},  {86400, "1.0d"},  {1'080'000, "12.5d"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(uptime_text_for_seconds(secs), text) << secs;
}

TEST_F(ServerTest, UptimeCountsFromTheStart) {
  Server& s = make_server();
  EXPECT_EQ(uptime_text(s), "0m");
  clock->advance(std::chrono::minutes(90));
  EXPECT_EQ(uptime_text(s), "1.5h");
  // The advances add up: 90 minutes and 48 hours make 49.5 hours, or 2.0625 days, which rounds to
  // 2.1d.
  clock->advance(std::chrono::hours(48));
  EXPECT_EQ(uptime_text(s), "2.1d");
}

}  // namespace
}  // namespace kestrove
