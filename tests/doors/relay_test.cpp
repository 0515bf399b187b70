// The door relay's end, with streams of the test's own whose timing it
// decides: keys the caller typed as the door ended are never lost.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "doors/relay.hpp"
#include "tests/support/doors_support.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove::testing {
namespace {

// The caller: the first read's bytes come in the very turn that cancels
// it, as a socket read's do when the kernel handed them over first; later
// reads wait until cancelled.
class LateKeysCaller final : public ConnStream {
 public:
  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_at(asio::steady_timer::time_point::max());
    if (given_) {
      co_await wait.async_wait(asio::use_awaitable);
      co_return 0;
    }
    given_ = true;
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = bool(ec);
    std::memcpy(buf.data(), "abc", 3);
    co_return 3;
  }
  std::optional<size_t> try_read(std::span<uint8_t>) override { return std::nullopt; }
  awaitable<void> write(std::span<const uint8_t>) override { co_return; }
  awaitable<void> write_vectored(std::span<const std::span<const uint8_t>>) override { co_return; }
  awaitable<void> shutdown() override { co_return; }
  bool cancelled = false;

 private:
  bool given_ = false;
};

// The door: its output ends at once; what it is sent is kept.
class EndedDoor final : public ConnStream {
 public:
  awaitable<size_t> read_some(std::span<uint8_t>) override {
    // One turn of the event loop, as a pipe's end arrives: every branch of
    // the relay is waiting by then.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return 0;
  }
  std::optional<size_t> try_read(std::span<uint8_t>) override { return 0; }
  awaitable<void> write(std::span<const uint8_t> d) override {
    got.append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return;
  }
  awaitable<void> write_vectored(std::span<const std::span<const uint8_t>> ps) override {
    for (auto p : ps) got.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return;
  }
  awaitable<void> shutdown() override { co_return; }
  std::string got;
};

TEST(DoorRelay, KeysThatArriveAsTheDoorEndsWaitForTheNextPrompt) {
  Board b;
  auto conn = std::make_unique<LateKeysCaller>();
  auto* caller = conn.get();
  DoorCaller c(b, std::move(conn));
  EndedDoor out, in;
  bool done = false;
  asio::co_spawn(b.io, doors::door_relay(*c.s, out, in, std::nullopt),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  b.io.run();
  ASSERT_TRUE(done);
  ASSERT_TRUE(caller->cancelled);
  const std::string waiting(c.s->term.input.begin(), c.s->term.input.end());
  // Every key reached the door or waits for the system's next prompt.
  EXPECT_EQ(in.got + waiting, "abc") << "door got '" << in.got << "', input '" << waiting << "'";
  EXPECT_FALSE(c.s->term.hung_up);
}

}  // namespace
}  // namespace kestrove::testing
