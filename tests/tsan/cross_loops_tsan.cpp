// The runtime's loops under concurrent use, built with ThreadSanitizer:
// callers spread over four loops pass messages round a ring (each message
// wakes the next caller's loop from another thread), do blocking work that
// resumes them on their own loop, and the runtime is shut down while every
// caller still waits, as a server stopped mid-call is. The sanitizer fails
// the run on any data race; every message must arrive, in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;

constexpr int kCallers = 16;
constexpr int kMessages = 200;

struct Ring {
  std::vector<Sender<std::string>> to;
  std::atomic<int> in_order{0};
  std::atomic<int> resumed_home{0};
  std::atomic<int> destroyed{0};
};

struct CountOnDestroy {
  Ring* ring;
  ~CountOnDestroy() { ++ring->destroyed; }
};

// One caller: sends its messages to the next caller, takes those of the one
// before (each from another loop), then waits for a message that never comes.
asio::awaitable<void> caller(int me, std::shared_ptr<Ring> ring, Receiver<std::string> rx,
                             std::shared_ptr<std::latch> waiting) {
  CountOnDestroy counted{ring.get()};
  const Sender<std::string>& next = ring->to[(me + 1) % kCallers];
  int seen = 0;
  bool ordered = true;
  for (int i = 0; i < kMessages; ++i) {
    next.send(std::to_string(me) + ":" + std::to_string(i));
    if (i % 50 == 0) {
      const auto home = std::this_thread::get_id();
      auto job = [me, i] { return me + i; };
      (void)co_await run_blocking(job);
      if (std::this_thread::get_id() == home && on_loop_thread()) ++ring->resumed_home;
    }
    auto got = co_await rx.receive();
    if (!got) break;
    ordered = ordered && *got == std::to_string((me + kCallers - 1) % kCallers) + ":" + std::to_string(seen);
    ++seen;
  }
  if (ordered && seen == kMessages) ++ring->in_order;
  waiting->count_down();
  co_await rx.receive();  // the senders stay: only the shutdown ends this
}

TEST(CrossLoops, ManyCallersOnFourLoopsThenAShutdownMidCall) {
  auto ring = std::make_shared<Ring>();
  auto waiting = std::make_shared<std::latch>(kCallers);
  {
    Runtime rt(4);
    std::vector<Receiver<std::string>> rxs;
    for (int i = 0; i < kCallers; ++i) {
      auto [tx, rx] = make_channel<std::string>();
      ring->to.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
    for (int i = 0; i < kCallers; ++i)
      asio::co_spawn(next_loop(rt.io().get_executor()), caller(i, ring, std::move(rxs[size_t(i)]), waiting),
                     asio::detached);
    waiting->wait();
    rt.shutdown();
  }
  EXPECT_EQ(ring->in_order.load(), kCallers);
  EXPECT_EQ(ring->resumed_home.load(), kCallers * ((kMessages + 49) / 50));
  EXPECT_EQ(ring->destroyed.load(), kCallers);
}

}  // namespace
}  // namespace kestrove
