// Callers spread over the runtime's loops, built with ThreadSanitizer (with
// the node table, the chat hub, the screen tap, the channels, the runtime and
// the blocking pool instrumented). Pairs of callers on different loops chat
// in a room of their own and send each other node messages through the node
// table; a sysop on one loop watches every caller's screen, woken on its
// own loop by each write, and types a key into each; blocking work resumes every caller on its own loop; then the
// server is stopped while every pair is still messaging. The sanitizer fails
// the run on any data race or lock-order inversion; every line must arrive,
// in order, and every node must be free after the stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "server/server.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;

constexpr unsigned kLoops = 4;
constexpr int kCallers = 16;  // 8 pairs: caller i talks with caller i ^ 1
constexpr int kMessages = 120;
constexpr int kBlockingEvery = 40;

std::string name_of(int i) { return "caller" + std::to_string(i); }

struct Board {
  std::shared_ptr<Server> server;
  std::vector<std::atomic<uint16_t>> nodes = std::vector<std::atomic<uint16_t>>(kCallers);
  std::vector<std::shared_ptr<ScreenTap>> taps = std::vector<std::shared_ptr<ScreenTap>>(kCallers);
  std::latch on_nodes{kCallers};  // every caller holds a node and is in its room
  std::latch spying{1};           // the sysop watches every screen
  std::latch talked{kCallers + 1};  // every caller and the sysop did its part
  std::vector<std::thread::id> loop_of = std::vector<std::thread::id>(kCallers);
  std::atomic<int> failures{0};
  std::atomic<int> chats_in_order{0};
  std::atomic<int> messages_in_order{0};
  std::atomic<int> keys_got{0};
  std::atomic<int> screens_in_order{0};
  std::atomic<int> resumed_home{0};
  std::atomic<int> released{0};
  std::atomic<int> pings_after{0};
};

// The node a caller holds, freed however its coroutine ends (a hang-up or
// the frame destroyed by the server's stop).
struct NodeHeld {
  Board* b;
  uint16_t node;
  ~NodeHeld() {
    node_release_quietly(*b->server, node);
    ++b->released;
  }
};

asio::awaitable<void> blocking_turn(Board& b) {
  const auto home = std::this_thread::get_id();
  auto job = [] { return on_loop_thread(); };
  const bool job_on_loop = co_await run_blocking(job);
  if (!job_on_loop && std::this_thread::get_id() == home && on_loop_thread()) ++b.resumed_home;
  else ++b.failures;
}

asio::awaitable<void> caller(int me, std::shared_ptr<Board> b, Receiver<int> go) {
  Server& s = *b->server;
  auto [tx, rx] = make_channel<std::string>();
  auto [tap, keys] = spy_tap_new();
  auto node = alloc_node(s, "Telnet", "10.0.0." + std::to_string(me + 1), std::move(tx),
                         std::make_shared<std::atomic<bool>>(false), tap);
  if (!node) {
    ++b->failures;
    b->on_nodes.count_down();
    b->talked.count_down();
    co_return;
  }
  NodeHeld held{b.get(), *node};
  const std::string name = name_of(me);
  node_logon(s, *node, name, "here", me + 1, false);
  const std::string room = "pair " + std::to_string(me / 2);
  ChatSubscription sub = chat_subscribe(s.chat, room, me + 1, name, "node " + std::to_string(*node));
  b->loop_of[size_t(me)] = std::this_thread::get_id();
  b->taps[size_t(me)] = tap;
  b->nodes[size_t(me)] = *node;
  b->on_nodes.count_down();
  (void)co_await go.receive();

  const int partner = me ^ 1;
  const uint16_t partner_node = b->nodes[size_t(partner)];
  const std::string partner_name = name_of(partner);
  int chat_seen = 0;
  bool chat_ordered = true, msg_ordered = true;
  for (int n = 0; n < kMessages; ++n) {
    // The chat line goes first: the node message after it tells the partner
    // it is there, so the partner reads the room once per message it is woken
    // for, never by polling.
    chat_post_event(s.chat, room, me + 1, name, "here", ChatEventKind::Say, std::to_string(n));
    if (!node_send(s, partner_node, name + ":" + std::to_string(n))) ++b->failures;
    spy_feed(*tap, "line " + std::to_string(n) + "\r\n");
    if (n % kBlockingEvery == 0) co_await blocking_turn(*b);
    auto got = co_await rx.receive();
    if (!got) {
      ++b->failures;
      break;
    }
    msg_ordered = msg_ordered && *got == partner_name + ":" + std::to_string(n);
    for (;;) {
      ChatReceive r = sub.receiver.try_receive();
      if (r.kind == ChatReceive::Kind::Empty) break;
      if (r.kind != ChatReceive::Kind::Event) {
        chat_ordered = false;  // lagged or closed: lines lost
        break;
      }
      if (r.event.kind != ChatEventKind::Say || r.event.from != partner_name) continue;
      chat_ordered = chat_ordered && r.event.text == std::to_string(chat_seen);
      ++chat_seen;
    }
    // Everything the partner posted before its message n is in the room
    // (and perhaps its next line, posted once it had our message n).
    chat_ordered = chat_ordered && chat_seen >= n + 1;
  }
  if (msg_ordered) ++b->messages_in_order;
  if (chat_ordered && chat_seen == kMessages) ++b->chats_in_order;
  // The sysop's key, typed from its loop once it saw the last line.
  auto key = co_await keys.receive();
  if (key && *key == "k") ++b->keys_got;
  b->talked.count_down();
  // Still on the call when the server stops: the pair goes on messaging,
  // with blocking work in between.
  for (int n = 0;; ++n) {
    (void)node_send(s, partner_node, "ping");
    auto got = co_await rx.receive();
    if (!got) break;
    ++b->pings_after;
    if (n % 8 == 0) co_await blocking_turn(*b);
  }
}

// The sysop's wake-up: every screen's writes post to the sysop's loop, as
// the spy screen's key wait is woken. Kept by the posted handlers too, which
// may run after the sysop is done.
struct SpyWake {
  explicit SpyWake(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // touched on the sysop's loop only
};

asio::awaitable<void> sysop(std::shared_ptr<Board> b) {
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<SpyWake>(ex);
  std::vector<SpyReceiver> watch;
  for (int i = 0; i < kCallers; ++i) {
    watch.push_back(spy_subscribe(node_spy_screen(*b->server, b->nodes[size_t(i)])));
    watch.back().on_feed([ex, wake] {
      asio::post(ex, [wake] {
        wake->woken = true;
        wake->timer.cancel();
      });
    });
  }
  b->spying.count_down();
  std::vector<int> next(kCallers, 0);
  std::vector<bool> ordered(kCallers, true);
  int finished = 0;
  while (finished < kCallers) {
    wake->woken = false;
    bool took = false;
    for (int i = 0; i < kCallers; ++i) {
      for (;;) {
        SpyReceiver::Taken t = watch[size_t(i)].try_take();
        if (t.kind == SpyReceiver::Taken::Empty) break;
        took = true;
        if (t.kind == SpyReceiver::Taken::Lagged) {
          ordered[size_t(i)] = false;
          continue;
        }
        ordered[size_t(i)] = ordered[size_t(i)] && *t.chunk == "line " + std::to_string(next[size_t(i)]) + "\r\n";
        if (++next[size_t(i)] == kMessages) {
          spy_inject_keys(*b->taps[size_t(i)], "k");
          ++finished;
        }
      }
    }
    // Nothing new: wait for the next write's wake-up (one that came while
    // looking is kept in `woken`).
    if (!took && !wake->woken && finished < kCallers) {
      wake->timer.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
  for (int i = 0; i < kCallers; ++i)
    if (ordered[size_t(i)]) ++b->screens_in_order;
  b->talked.count_down();
}

TEST(CrossLoops, PairsOnDifferentLoopsChatMessageAndAreSpiedOnThenTheServerStopsMidCall) {
  auto dir = testing::make_temp_dir();
  std::ofstream(dir / "kestrove.toml") << "[bbs]\nnodes = " << kCallers << "\n";
  Db db = db_open(dir / "data" / "kestrove.db");
  auto b = std::make_shared<Board>();
  b->server = server_new(load_config(dir), db);
  {
    Runtime rt(kLoops);
    std::vector<Sender<int>> go;
    for (int i = 0; i < kCallers; ++i) {
      auto [tx, rx] = make_channel<int>();
      go.push_back(std::move(tx));
      // As the listeners do: each caller on the next loop, so the two of a
      // pair (i and i ^ 1) are on different loops.
      asio::co_spawn(next_loop(rt.io().get_executor()), caller(i, b, std::move(rx)), asio::detached);
    }
    b->on_nodes.wait();
    asio::co_spawn(next_loop(rt.io().get_executor()), sysop(b), asio::detached);
    b->spying.wait();
    for (auto& g : go) g.send(1);
    b->talked.wait();
    EXPECT_EQ(online_nodes(*b->server).size(), size_t(kCallers));
    rt.shutdown();
  }
  EXPECT_EQ(b->failures.load(), 0);
  for (int i = 0; i < kCallers; i += 2) EXPECT_NE(b->loop_of[size_t(i)], b->loop_of[size_t(i + 1)]) << i;
  EXPECT_EQ(b->messages_in_order.load(), kCallers);
  EXPECT_EQ(b->chats_in_order.load(), kCallers);
  EXPECT_EQ(b->screens_in_order.load(), kCallers);
  EXPECT_EQ(b->keys_got.load(), kCallers);
  // (Every blocking job ran off the loops and came back home, or it counted
  // as a failure above.)
  EXPECT_GE(b->resumed_home.load(), kCallers * ((kMessages + kBlockingEvery - 1) / kBlockingEvery));
  // The stop destroyed every caller mid-call, and with it freed its node.
  EXPECT_EQ(b->released.load(), kCallers);
  EXPECT_TRUE(online_nodes(*b->server).empty());
  b->server.reset();
  db = Db();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrove
