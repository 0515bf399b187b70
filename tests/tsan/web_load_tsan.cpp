// The web site's book of connections under concurrent use: requests going
// through their steps on three loops at once (one of them a proxy's
// connections naming their clients) while a fourth admits newcomers near
// the cap, shedding the others' idle and slowest places in the middle of
// their steps. Built with ThreadSanitizer, which fails the run on any data
// race; once every place has left, no count may be left over.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "web/load.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;

const WebLoad::time_point t0{};

TEST(WebLoadUnderLoad, RequestsOnEveryLoopBesideShedsLeaveNoCountBehind) {
  constexpr size_t kCap = 64;
  constexpr int kLoops = 3;
  constexpr int kPlaces = 16;
  constexpr int kRounds = 100000;
  WebLoad load(kCap);
  const WebLoad::Shares none{0, 0};
  std::atomic<int> shed{0};
  std::atomic<int> loops_done{0};
  std::latch start(kLoops + 1);

  auto admit = [&](const std::string& ip, bool exempt) {
    for (;;) {
      if (WebLoad::Ticket t = load.admit(ip, exempt, none, t0)) {
        load.on_shed(t, [&shed] { shed.fetch_add(1, std::memory_order_relaxed); });
        return t;
      }
      std::this_thread::yield();  // every place answering: one is done soon
    }
  };

  auto loop = [&](int n) {
    const bool proxy = n == 0;
    const std::string ip = proxy ? "127.0.0.1" : "198.51.100." + std::to_string(n);
    std::vector<WebLoad::Ticket> mine;
    for (int i = 0; i < kPlaces; ++i) mine.push_back(admit(ip, proxy));
    start.arrive_and_wait();
    for (int r = 0; r < kRounds; ++r) {
      WebLoad::Ticket& t = mine[size_t(r % kPlaces)];
      const auto now = t0 + std::chrono::microseconds(r);
      if (!load.start_request(t, none, now)) {
        // Shed meanwhile: the connection ends and another comes.
        load.leave(t);
        t = admit(ip, proxy);
        continue;
      }
      if (proxy) load.forwarded(t, "203.0.113." + std::to_string(r % 3), none);
      load.answering(t);
      load.idle(t, now);
    }
    for (auto& t : mine) load.leave(t);
    loops_done.fetch_add(1);
  };

  // A connection of each loop's address being answered all along keeps its
  // counts in the book, to be read at the end.
  std::vector<WebLoad::Ticket> witnesses;
  for (int n = 1; n < kLoops; ++n) {
    witnesses.push_back(load.admit("198.51.100." + std::to_string(n), false, none, t0));
    ASSERT_TRUE(witnesses.back());
    load.answering(witnesses.back());
  }
  std::vector<std::thread> loops;
  for (int n = 0; n < kLoops; ++n) loops.emplace_back(loop, n);
  std::thread newcomers([&] {
    std::vector<WebLoad::Ticket> held;
    start.arrive_and_wait();
    for (int i = 0; loops_done.load() < kLoops; ++i) {
      held.push_back(admit("192.0.2." + std::to_string(i % 200), false));
      if (held.size() > 16) {
        load.leave(held.front());
        held.erase(held.begin());
      }
    }
    for (auto& t : held) load.leave(t);
  });
  for (auto& t : loops) t.join();
  newcomers.join();

  EXPECT_GT(shed.load(), 0) << "no place was shed: the race was not run";
  EXPECT_EQ(load.live(), witnesses.size());
  EXPECT_EQ(load.reading(), 0u);
  // Each witness's address holds no request coming: one may come, and no
  // second beside it (a count taken off twice would let it in).
  const WebLoad::Shares one_coming{0, 1};
  for (int n = 1; n < kLoops; ++n) {
    const std::string a = "198.51.100." + std::to_string(n);
    SCOPED_TRACE(a);
    WebLoad::Ticket t = load.admit(a, false, one_coming, t0);
    EXPECT_TRUE(t);
    EXPECT_FALSE(load.admit(a, false, one_coming, t0));
    EXPECT_EQ(load.reading(), 1u);
    if (t) load.leave(t);
  }
  for (auto& w : witnesses) load.leave(w);
  EXPECT_EQ(load.live(), 0u);
}

}  // namespace
}  // namespace kestrove
