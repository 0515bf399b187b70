// The web site's book of connections: one address's share and its smaller
// share of requests still coming, the client behind a listed proxy held to
// the share once its request names it, what is shed near the cap (the idle
// first, then the slowest request, never one being answered), and the time
// limits that shrink as the site fills.
#include <gtest/gtest.h>

#include <vector>

#include "web/load.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
using Phase = WebLoad::Phase;

const WebLoad::time_point t0{};

TEST(WebLoad, OneAddressHoldsItsShareAndFewerRequestsStillComing) {
  WebLoad load(100);
  const WebLoad::Shares shares{4, 2};
  std::vector<WebLoad::Ticket> held;
  // Two still sending: a third is turned away, from that address only.
  held.push_back(load.admit("198.51.100.1", false, shares, t0));
  held.push_back(load.admit("198.51.100.1", false, shares, t0));
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(load.admit("198.51.100.1", false, shares, t0));
  EXPECT_TRUE(load.admit("198.51.100.2", false, shares, t0));
  // Answered ones leave room for requests, up to the share of connections.
  load.answering(held[0]);
  load.idle(held[1], t0 + 1s);
  held.push_back(load.admit("198.51.100.1", false, shares, t0));
  held.push_back(load.admit("198.51.100.1", false, shares, t0));
  ASSERT_TRUE(held[2] && held[3]);
  EXPECT_FALSE(load.admit("198.51.100.1", false, shares, t0));
  // A kept connection's next request counts as a new one would.
  EXPECT_FALSE(load.start_request(held[1], shares, t0 + 2s));
  load.answering(held[2]);
  EXPECT_TRUE(load.start_request(held[1], shares, t0 + 2s));
  // One leaving gives its place back.
  load.leave(held[0]);
  load.answering(held[1]);
  load.answering(held[3]);
  EXPECT_TRUE(load.admit("198.51.100.1", false, shares, t0));
  // The machine itself and a listed proxy are held to no share; no share set: none.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(load.admit("127.0.0.1", true, shares, t0)) << i;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(load.admit("198.51.100.3", false, {0, 0}, t0)) << i;
}

TEST(WebLoad, TheClientBehindAProxyHoldsTheShareOnceNamed) {
  WebLoad load(100);
  const WebLoad::Shares shares{3, 2};
  std::vector<WebLoad::Ticket> via;
  for (int i = 0; i < 6; ++i) via.push_back(load.admit("10.0.0.9", true, shares, t0));
  EXPECT_TRUE(load.forwarded(via[0], "203.0.113.4", shares));
  EXPECT_TRUE(load.forwarded(via[1], "203.0.113.4", shares));
  EXPECT_FALSE(load.forwarded(via[2], "203.0.113.4", shares));  // two of its requests still coming
  EXPECT_TRUE(load.forwarded(via[2], "203.0.113.5", shares));
  // Its direct connections count with those through the proxy.
  EXPECT_FALSE(load.admit("203.0.113.4", false, shares, t0));
  load.answering(via[0]);
  load.answering(via[1]);
  EXPECT_TRUE(load.forwarded(via[3], "203.0.113.4", shares));
  EXPECT_FALSE(load.forwarded(via[4], "203.0.113.4", shares));  // three connections in all
  // Between requests a proxy's connection speaks for no one.
  load.idle(via[0], t0);
  EXPECT_TRUE(load.forwarded(via[4], "203.0.113.4", shares));
}

TEST(WebLoad, NearTheCapTheIdleAndThenTheSlowestAreShed) {
  struct Case {
    const char* what;
    std::vector<Phase> phases;  // of the places there, oldest first
    int shed;                   // which is shed for a newcomer; -1: none
    bool admitted;
  };
  // Cap 8: room is made from 7 places on, and at most 4 may be still coming.
  const Case cases[] = {
      {"room enough", {Phase::Busy, Phase::Reading, Phase::Idle}, -1, true},
      {"near: the idle one, not the older request", {Phase::Reading, Phase::Busy, Phase::Idle, Phase::Busy,
                                                    Phase::Busy, Phase::Idle, Phase::Busy}, 2, true},
      {"near, none idle: the slowest request", {Phase::Busy, Phase::Reading, Phase::Busy, Phase::Reading,
                                                Phase::Busy, Phase::Busy, Phase::Busy}, 1, true},
      {"half the places still coming: the slowest", {Phase::Reading, Phase::Reading, Phase::Reading,
                                                     Phase::Reading}, 0, true},
      {"every place answering", {Phase::Busy, Phase::Busy, Phase::Busy, Phase::Busy, Phase::Busy, Phase::Busy,
                                 Phase::Busy, Phase::Busy}, -1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WebLoad load(8);
    std::vector<WebLoad::Ticket> places;
    std::vector<int> closed;
    for (size_t i = 0; i < k.phases.size(); ++i) {
      const auto at = t0 + std::chrono::seconds(i);
      places.push_back(load.admit("198.51.100." + std::to_string(i), false, {}, at));
      ASSERT_TRUE(places.back());
      load.on_shed(places.back(), [&closed, i] { closed.push_back(int(i)); });
      if (k.phases[i] == Phase::Busy) load.answering(places.back());
      if (k.phases[i] == Phase::Idle) load.idle(places.back(), at);
    }
    const size_t before = load.live();
    const bool admitted = bool(load.admit("203.0.113.9", false, {}, t0 + 100s));
    EXPECT_EQ(admitted, k.admitted);
    if (k.shed < 0) {
      EXPECT_TRUE(closed.empty());
    } else {
      EXPECT_EQ(closed, std::vector<int>{k.shed});
      // Shed is gone from the book at once, and its own end changes nothing more.
      EXPECT_EQ(load.live(), before);
      load.leave(places[size_t(k.shed)]);
      EXPECT_EQ(load.live(), before);
    }
  }
}

TEST(WebLoad, TheTimeToSendARequestShrinksAsTheSiteFills) {
  WebLoad load(10);
  std::vector<WebLoad::Ticket> places;
  auto fill_to = [&](size_t n) {
    while (places.size() < n) {
      places.push_back(load.admit("198.51.100." + std::to_string(places.size()), false, {}, t0));
      load.answering(places.back());
    }
  };
  fill_to(5);
  EXPECT_EQ(load.header_time(), WebLoad::kHeaderTime);
  EXPECT_EQ(load.body_time(), WebLoad::kBodyTime);
  fill_to(10);
  EXPECT_EQ(load.header_time(), WebLoad::kHeaderTimeLeast);
  EXPECT_EQ(load.body_time(), WebLoad::kBodyTimeLeast);
  load.leave(places.back());
  load.leave(places[8]);
  EXPECT_LT(load.header_time(), WebLoad::kHeaderTime);
  EXPECT_GT(load.header_time(), WebLoad::kHeaderTimeLeast);
}

}  // namespace
}  // namespace kestrove
