// The node table under concurrent use: callers arriving, logging on, moving,
// being messaged, paged, alerted, spied on and leaving, while the sysop locks,
// takes down and brings up nodes and reloads the settings. Built with
// ThreadSanitizer, which fails the run on any data race or lock-order
// inversion; the table must also come out consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/support/db_fixture.hpp"
#include "server/server.hpp"

namespace kestrove {
namespace {

TEST(NodeTableUnderLoad, StaysConsistent) {
  auto dir = testing::make_temp_dir();
  Config c = load_config(dir);
  Db db = db_open(dir / "data" / "kestrove.db");
  auto [events_tx, events_rx] = make_channel<std::string>();
  auto server = server_new(std::move(c), db, std::move(events_tx));
  Server& s = *server;

  constexpr int kCallers = 6;
  constexpr int kRounds = 150;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int round = 0; round < kRounds; ++round) {
        auto [tx, rx] = make_channel<std::string>();
        auto node = alloc_node(s, "Telnet", "10.0.0." + std::to_string(t), std::move(tx),
                               std::make_shared<std::atomic<bool>>(false), std::make_shared<ScreenTap>());
        if (!node) continue;
        ++taken;
        node_logon(s, *node, "caller" + std::to_string(t), "here", t + 1, false);
        node_set_doing(s, *node, "reading messages");
        spy_set_geometry(s, *node, 80, 25, (round & 1) != 0);
        node_send(s, *node, "hello");
        user_send(s, (t + 1) % kCallers + 1, "page");
        if (round % 10 == 0) alert_other_nodes(s, *node, "someone logged on");
        (void)online_nodes_list(s);
        (void)node_state_text(s, *node);
        if (rng() % 3 == 0) rx = Receiver<std::string>();  // the session goes first
        node_release(s, *node);
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      uint16_t node = static_cast<uint16_t>(round % 8 + 1);
      node_set_locked(s, node, round % 3 == 0);
      node_set_down(s, node, round % 4 == 0);
      if (round % 4 == 2) node_set_down(s, node, false);
      user_set_quiet(s, round % kCallers + 1, round % 2 == 0);
      (void)node_flags(s, node);
      (void)uptime_text(s);
      if (round % 25 == 0) reload_config(s);
      (void)current_config(s)->main.bbs.name;
    }
    for (uint16_t n = 1; n <= 8; ++n) node_set_down(s, n, false);
  });
  for (auto& t : threads) t.join();

  EXPECT_GT(taken.load(), 0);
  EXPECT_TRUE(online_nodes(s).empty());
  for (uint16_t n = 1; n <= 8; ++n) {
    auto f = node_flags(s, n);
    EXPECT_FALSE(f.down) << n;
    EXPECT_FALSE(f.down_after_call) << n;
  }
  server.reset();
  db = Db();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrove
