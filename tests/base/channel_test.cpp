/*
 * Checks the channel between Sender and Receiver: values arrive in order, a sender may sit on
 * another thread, each end learns that the other has gone, and a cancelled receive takes no value
 * with it. Tests that wait spawn a coroutine on a local io_context and look at its results once
 * the loop has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "tests/support/fake_time.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Channel, ValuesComeInOrderWithoutWaiting) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_TRUE(tx.send("a"));
  // A copied sender feeds the same queue, behind what the first one sent.
  auto tx2 = tx;
  EXPECT_TRUE(tx2.send("b"));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(Channel, ReceiverWaitsForSendersOnOtherThreads) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&rx = rx, &got]() -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
      },
      asio::detached);
  // The sender is moved into the thread, not copied: one left out here would keep the channel
  // open, and the receiving loop would not see its end.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i) tx.send(i);
    tx = Sender<int>();  // the last sender goes: the receiver sees the end
  });
  io.run();
  sender.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, ClosesBothWays) {
  auto [tx, rx] = make_channel<int>();
  {
    auto [tx2, rx2] = make_channel<int>();
    tx2.send(1);
    // The value sent before the last sender went must still be delivered; only the receive after
    // it gives none.
    tx2 = Sender<int>();
    asio::io_context io;
    std::vector<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got.push_back(co_await rx2.receive());
          got.push_back(co_await rx2.receive());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
  }
  EXPECT_TRUE(tx.is_open());
  // The other direction: with the receiver gone, is_open turns false and send reports failure.
  rx = Receiver<int>();
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.send(5));
}

TEST(Channel, CancelledReceiveLosesNothing) {
  FakeTime time;
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [order, e1, value, e2] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, rx.receive(), asio::deferred),
                asio::co_spawn(ex, timers().sleep_for(1s), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // Index 1 finishing first means the sleep won; the group then cancels the receive, which
        // must end with an exception.
        timed_out = order[0] == 1 && e1 != nullptr;
        co_await timers().sleep_for(1s);
        // Sent a second after the cancellation, so a receive still registered would swallow the
        // value.
        tx.send("late");
      },
      asio::detached);
  time.run(io);
  EXPECT_TRUE(timed_out);
  // Two sleeps of one second each, measured on the fake clock.
  EXPECT_EQ(time.elapsed(), 2s);
  EXPECT_EQ(rx.try_receive(), "late");
}
