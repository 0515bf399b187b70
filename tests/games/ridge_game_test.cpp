#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "db/games.hpp"
#include "db/users.hpp"
#include "games/ridge_game.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/reactive_stream.hpp"
#include "tests/support/shell_support.hpp"

namespace kestrove {
namespace {

using testing::ReactiveStream;
using testing::count_of;
using testing::plain_text;

struct Board {
  Board() : dir(testing::make_temp_dir()) {
    config = std::make_shared<Config>();
    config->home = dir;
    config->main = default_config();
    db = db_open(dir / "data" / "kestrove.db");
    server = server_new(*config, db);
  }
  ~Board() {
    callers.clear();
    server.reset();
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Session& add(const std::string& alias, ReactiveStream::Rule rule) {
    auto stream = std::make_unique<ReactiveStream>(std::move(rule));
    logs.push_back(stream->log());
    auto s = std::make_unique<Session>(std::move(stream));
    s->server = server;
    s->settings = config;
    s->features = testing::full_features();
    s->db = db;
    s->user = create_user(db, alias, "secret99", 50, 600);
    s->term.utf8 = true;
    auto node = alloc_node(*server, "Telnet", "10.0.0.9", make_channel<std::string>().first,
                           s->put_off, std::make_shared<ScreenTap>());
    s->node = node.value_or(0);
    node_logon(*server, s->node, alias, "", s->user.id, false);
    callers.push_back(std::move(s));
    return *callers.back();
  }
  std::string seen(size_t i) const { return plain_text(logs[i]->written); }

  FakeTime time;  // first: everything below runs on it
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<Config> config;
  Db db;
  std::shared_ptr<Server> server;
  std::vector<std::unique_ptr<Session>> callers;
  std::vector<std::shared_ptr<ReactiveStream::Log>> logs;
};

using testing::has;

// Plays the computer: the lobby, a game firing 45/50 until it ends, the
// standings, then Q.
TEST(RidgeGame, AComputerGameReachesTheStandings) {
  Board b;
  int lobby_visits = 0;
  int shots = 0;
  Session& s = b.add("ALICE", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    if (has(fresh, "[Hit a key]")) return {" "};
    if (has(fresh, "Which: ")) {
      ++lobby_visits;
      return {lobby_visits == 1 ? "3" : lobby_visits == 2 ? "s" : "q"};
    }
    if (has(fresh, ", your shot.")) return {++shots < 300 ? " " : "qy"};
    return {};
  });
  testing::run_fake(b.time, b.io, artillery_entry(s));
  const std::string seen = b.seen(0);
  ASSERT_LT(shots, 300) << "the game never ended";
  EXPECT_TRUE(has(seen, "'s gun is out of action.")) << seen.substr(seen.size() - 2000);
  const auto rows = ridge_standings(b.db, 15);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cpu_won + rows[0].cpu_lost, 1);
  EXPECT_TRUE(has(seen, "Vuzaz Odar - standings"));
  EXPECT_TRUE(has(seen, "  1. ALICE"));
}

TEST(RidgeGame, LeavingAComputerGameRecordsNothing) {
  Board b;
  int lobby_visits = 0;
  Session& s = b.add("ALICE", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    if (has(fresh, "Which: ")) return {++lobby_visits == 1 ? "1" : "q"};
    if (has(fresh, "Leave this game? (Y/N)")) return {"y"};
    if (has(fresh, ", your shot.")) return {"q"};
    return {};
  });
  testing::run_fake(b.time, b.io, artillery_entry(s));
  EXPECT_TRUE(ridge_standings(b.db, 15).empty());
  EXPECT_FALSE(has(b.seen(0), "wins."));
  EXPECT_EQ(lobby_visits, 2);
}

TEST(RidgeGame, TypedValuesAreHeldToTheirLimits) {
  Board b;
  int lobby_visits = 0;
  int turns = 0;
  Session& s = b.add("ALICE", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    if (has(fresh, "Which: ")) return {++lobby_visits == 1 ? "1" : "q"};
    if (has(fresh, "Leave this game? (Y/N)")) return {"y"};
    if (has(fresh, ", your shot.")) {
      ++turns;
      if (turns == 1) return {"a95\rc250\r "};
      if (turns == 3) return {"c0\ra12\r "};
      if (turns == 5) return {"q"};
    }
    return {};
  });
  testing::run_fake(b.time, b.io, artillery_entry(s));
  const std::string seen = b.seen(0);
  EXPECT_TRUE(has(seen, "ALICE fires: angle 90, charge 100.")) << seen.substr(0, 3000);
  EXPECT_TRUE(has(seen, "ALICE fires: angle 12, charge 1.")) << seen;
}

TEST(RidgeGame, ANonAnsiCallerIsTurnedAway) {
  Board b;
  Session& s = b.add("ALICE", [](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    return {has(fresh, "[Hit a key]") ? " " : ""};
  });
  s.term.ansi = false;
  testing::run_fake(b.time, b.io, artillery_entry(s));
  EXPECT_TRUE(has(b.seen(0), "Vuzaz Odar needs an ANSI terminal."));
}

// The shots of a whole match worked out ahead: both sides aim as the hard
// computer would on the field as it stands.
struct Plan {
  std::vector<std::pair<int32_t, int32_t>> shots;
  int winner = -1;
};

Plan plan_match(uint64_t seed, const RidgeNames& names) {
  Plan p;
  RidgeField f = ridge_terrain_new(seed);
  std::array<RidgeCpu, 2> cpu{ridge_cpu_new(3, 11), ridge_cpu_new(3, 22)};
  for (int turn = 0; turn < 400; ++turn) {
    const int side = static_cast<int>(f.turn % 2);
    const auto [angle, charge] = ridge_cpu_aim(cpu[size_t(side)], f, side);
    const RidgeShot shot = ridge_trace_shot(f, side, angle, charge);
    const RidgeField before = f;
    ridge_apply_hit(f, shot);
    ridge_cpu_adjust(cpu[size_t(side)], before, side, angle, charge, shot);
    p.shots.emplace_back(angle, charge);
    if (f.guns[0].health <= 0) {
      p.winner = f.guns[1].health > 0 ? 1 : 1 - side;
      break;
    }
    if (f.guns[1].health <= 0) {
      p.winner = 0;
      break;
    }
    ridge_wind_step(f);
  }
  return p;
}

// A caller that types the planned shot for each of its turns (the number
// of shots fired so far is the turn). `first_turn_pause`: on its first turn
// it opens the give-up prompt and answers N only after that long.
ReactiveStream::Rule planned(const Plan& plan, std::chrono::milliseconds first_turn_pause = {}) {
  auto last = std::make_shared<int>(-1);
  auto paused = std::make_shared<bool>(false);
  return [&plan, last, paused, first_turn_pause](const std::string& fresh,
                                                  const std::string& all) -> ReactiveStream::Answer {
    if (has(fresh, "[Hit a key]")) return {" "};
    if (has(fresh, "Give up this game? (Y/N)") && first_turn_pause.count() > 0 && !*paused) {
      *paused = true;
      return {"n", first_turn_pause};
    }
    if (!has(fresh, ", your shot.")) return {};
    const int turn = static_cast<int>(count_of(all, "fires: angle"));
    if (turn == *last) return {};
    if (turn >= static_cast<int>(plan.shots.size())) {
      *last = turn;
      return {turn < 200 ? " " : "qy"};
    }
    if (first_turn_pause.count() > 0 && !*paused) return {"q"};
    *last = turn;
    const auto [angle, charge] = plan.shots[size_t(turn)];
    return {"a" + std::to_string(angle) + "\rc" + std::to_string(charge) + "\r "};
  };
}

RidgeMatch playing_match(Board& b, Session& a, Session& c, int64_t seed) {
  const RidgeSide from{a.user.alias, a.user.id, a.node};
  const RidgeSide to{c.user.alias, c.user.id, c.node};
  const int64_t id = ridge_create_invitation(b.db, from, to, seed);
  ridge_heartbeat(b.db, id, 1);
  EXPECT_TRUE(ridge_set_state(b.db, id, "invited", "playing"));
  return *ridge_load_match(b.db, id);
}

// What row 22 says after each shot, in order.
std::vector<std::string> reports_of(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t at = raw.find("\x1b[22;1H"); at != std::string::npos; at = raw.find("\x1b[22;1H", at + 1)) {
    const size_t end = raw.find("\x1b[K", at);
    const std::string line = plain_text(raw.substr(at, end - at));
    if (line.find("fires: angle") == std::string::npos && !line.empty() &&
        line.find("Give up") == std::string::npos)
      out.push_back(line);
  }
  return out;
}

// Two games on one database: both show the same shot reports (the same
// ground and health) turn by turn, one knock-out, two results. ALICE sits
// at the give-up prompt for a minute on her first turn: her heartbeat goes
// on meanwhile, so BOB does not judge her gone.
TEST(RidgeGame, TwoNodesPlayInLockstep) {
  Board b;
  const int64_t seed = 4242;
  const RidgeNames names{"ALICE", "BOB"};
  const Plan plan = plan_match(seed, names);
  Session& alice = b.add("ALICE", planned(plan, std::chrono::seconds(60)));
  Session& bob = b.add("BOB", planned(plan));
  const RidgeMatch m = playing_match(b, alice, bob, seed);
  boost::asio::co_spawn(b.io, artillery_play_match(bob, m, 1), boost::asio::detached);
  testing::run_fake(b.time, b.io, artillery_play_match(alice, m, 0));
  const std::string a = b.seen(0) + plain_text(alice.term.output);
  const std::string o = b.seen(1) + plain_text(bob.term.output);
  EXPECT_FALSE(has(o, "has left the game"));
  const std::vector<std::string> ra = reports_of(b.logs[0]->written);
  EXPECT_GE(ra.size(), 2u);
  EXPECT_EQ(ra, reports_of(b.logs[1]->written));
  const RidgeMatch after = *ridge_load_match(b.db, m.id);
  EXPECT_EQ(after.state, "over");
  EXPECT_EQ(after.reason, "knocked out");
  EXPECT_TRUE(has(after.winner == 0 ? a : o, "You win."));
  EXPECT_TRUE(has(after.winner == 0 ? o : a, "You lose."));
  EXPECT_EQ(testing::query_int(b.db, "SELECT count(*) FROM ridge_results"), 2);
}

// BOB's line drops on his first turn: ALICE, waiting, is told he left.
// On the test clock: ALICE, waiting, is told within two seconds.
TEST(RidgeGame, AHangUpHandsTheMatchToTheOtherSide) {
  Board b;
  const int64_t seed = 4242;
  const RidgeNames names{"ALICE", "BOB"};
  const Plan plan = plan_match(seed, names);
  std::optional<TimerSource::time_point> hung_up, told;
  Session& alice = b.add("ALICE", [&told, inner = planned(plan)](const std::string& fresh,
                                                                  const std::string& all) {
    if (!told && has(plain_text(fresh), "BOB left.")) told = timers().now();
    return inner(fresh, all);
  });
  std::shared_ptr<ReactiveStream::Log> bob_log;
  Session& bob = b.add("BOB", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    if (has(fresh, ", your shot.") && !hung_up) {
      bob_log->hang_up = true;
      hung_up = timers().now();
    }
    return {};
  });
  bob_log = b.logs.back();
  const RidgeMatch m = playing_match(b, alice, bob, seed);
  bool bob_failed = false;
  boost::asio::co_spawn(b.io, artillery_play_match(bob, m, 1),
                        [&](std::exception_ptr e) { bob_failed = e != nullptr; });
  testing::run_fake(b.time, b.io, artillery_play_match(alice, m, 0));
  EXPECT_TRUE(bob_failed);
  const std::string shown = b.seen(0) + plain_text(alice.term.output);
  EXPECT_TRUE(has(shown, "BOB left. You win.")) << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
  ASSERT_TRUE(hung_up && told);
  EXPECT_LE(*told - *hung_up, std::chrono::seconds(2));
  const RidgeMatch after = *ridge_load_match(b.db, m.id);
  EXPECT_EQ(after.winner, 0);
  EXPECT_EQ(after.reason, "BOB left");
}

// ALICE challenges BOB, who sits in the game's menu: on the test clock the
// challenge is on his screen within two seconds of her wait beginning (the
// menu looks once a second). BOB says no, and ALICE is told so.
TEST(RidgeGame, AChallengeReachesTheOtherMenuWithinTwoSeconds) {
  Board b;
  std::optional<TimerSource::time_point> asked, seen;
  int alice_menus = 0;
  int bob_menus = 0;
  Session& alice = b.add("ALICE", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    const std::string text = plain_text(fresh);
    if (has(text, "to accept (two minutes).") && !asked) asked = timers().now();
    if (has(text, "[Hit a key]")) return {" "};
    if (has(text, "Challenge which, or Quit: ")) return {"1"};
    if (has(text, "Which: ")) return {++alice_menus == 1 ? "c" : "q"};
    return {};
  });
  Session& bob = b.add("BOB", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    const std::string text = plain_text(fresh);
    if (has(text, "ALICE on node") && has(text, "challenges you to a game.") && !seen) seen = timers().now();
    if (has(text, "Accept")) return {"n"};
    // His menu stays up, untouched, until the challenge has come and gone.
    if (has(text, "Which: ") && ++bob_menus > 1) return {"q", std::chrono::seconds(5)};
    return {};
  });
  boost::asio::co_spawn(b.io, artillery_entry(bob), boost::asio::detached);
  testing::run_fake(b.time, b.io, artillery_entry(alice));
  ASSERT_TRUE(asked && seen);
  EXPECT_LE(*seen - *asked, std::chrono::seconds(2));
  EXPECT_TRUE(has(b.seen(0), "BOB said no this time."));
  EXPECT_EQ(ridge_pending_invitation(b.db, bob.user.id, bob.node), std::nullopt);
}

// ALICE challenges BOB, who is on the system but never opens the game: the
// challenge lapses only once more than 120 whole seconds have gone by.
TEST(RidgeGame, AnUnansweredChallengeLapsesAfterMoreThanTwoWholeMinutes) {
  Board b;
  std::optional<TimerSource::time_point> asked, lapsed;
  int alice_menus = 0;
  Session& alice = b.add("ALICE", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    const std::string text = plain_text(fresh);
    if (has(text, "to accept (two minutes).") && !asked) asked = timers().now();
    if (has(text, "No answer. The challenge has lapsed.") && !lapsed) lapsed = timers().now();
    if (has(text, "[Hit a key]")) return {" "};
    if (has(text, "Challenge which, or Quit: ")) return {"1"};
    if (has(text, "Which: ")) return {++alice_menus == 1 ? "c" : "q"};
    return {};
  });
  b.add("BOB", [](const std::string&, const std::string&) -> ReactiveStream::Answer { return {}; });
  testing::run_fake(b.time, b.io, artillery_entry(alice));
  ASSERT_TRUE(asked && lapsed);
  EXPECT_GE(*lapsed - *asked, std::chrono::seconds(121));
  EXPECT_LT(*lapsed - *asked, std::chrono::seconds(123));
}

// A shot stored outside 32 bits ends the reader's game; the other side is
// told that it left.
TEST(RidgeGame, AMoveOutsideThirtyTwoBitsEndsThatSide) {
  Board b;
  const RidgeNames names{"ALICE", "BOB"};
  const Plan plan = plan_match(7, names);
  Session& alice = b.add("ALICE", [](const std::string&, const std::string&) -> ReactiveStream::Answer { return {}; });
  Session& bob = b.add("BOB", planned(plan));
  const RidgeMatch m = playing_match(b, alice, bob, 7);
  testing::raw_exec(b.dir / "data" / "kestrove.db",
                    "INSERT INTO ridge_moves VALUES (" + std::to_string(m.id) + ", 0, 0, 99999999999, 50)");
  boost::asio::co_spawn(b.io, artillery_play_match(alice, m, 0), boost::asio::detached);
  EXPECT_THROW(testing::run_fake(b.time, b.io, artillery_play_match(bob, m, 1)), Error);
  EXPECT_EQ(ridge_load_match(b.db, m.id)->reason, "BOB left");
}

// BOB, waiting for ALICE to fire, opens the give-up prompt and stays at it
// for twice his idle hang-up time: a caller is not hung up for leaving the
// keyboard while it is the other caller's turn. ALICE never fires; her time
// runs out and BOB wins.
TEST(RidgeGame, TheWaitingSideMayThinkAtTheGiveUpPromptForAsLongAsItLikes) {
  Board b;
  Session& alice = b.add("ALICE", [](const std::string&, const std::string&) -> ReactiveStream::Answer { return {}; });
  bool quit_typed = false;
  Session& bob = b.add("BOB", [&](const std::string& fresh, const std::string&) -> ReactiveStream::Answer {
    const std::string text = plain_text(fresh);
    if (has(text, "[Hit a key]")) return {" "};
    if (has(text, "Give up this game? (Y/N)")) return {"n", std::chrono::seconds(60)};
    if (has(text, "gives up the game") && !quit_typed) {
      quit_typed = true;
      return {"q"};
    }
    return {};
  });
  bob.term.idle_hangup = std::chrono::seconds(30);
  const RidgeMatch m = playing_match(b, alice, bob, 4242);
  boost::asio::co_spawn(b.io, artillery_play_match(alice, m, 0), boost::asio::detached);
  EXPECT_NO_THROW(testing::run_fake(b.time, b.io, artillery_play_match(bob, m, 1)));
  const std::string shown = b.seen(1) + plain_text(bob.term.output);
  EXPECT_TRUE(quit_typed);
  EXPECT_FALSE(has(shown, "No key pressed for a while.")) << shown;
  const RidgeMatch after = *ridge_load_match(b.db, m.id);
  EXPECT_EQ(after.winner, 1);
  EXPECT_EQ(after.reason, "ALICE ran out of time");
}

}  // namespace
}  // namespace kestrove
