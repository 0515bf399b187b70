// Callers for door tests: a session on a node of a Board whose terminal
// waits in real time (door tests run real programs and sockets, whose
// events no fake clock can foresee).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/timer.hpp"
#include "server/server.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/shell_support.hpp"

namespace kestrove::testing {

// Waits on the real steady clock, whatever clock the board installed.
class RealTimers final : public TimerSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(t);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

// A caller on a node of the board whose terminal waits in real time (named
// for doors: other supports have a Caller of their own).
struct DoorCaller {
  // `waits`: the terminal's timer source, real time when none.
  DoorCaller(Board& b, std::unique_ptr<ConnStream> conn, std::shared_ptr<TimerSource> waits = nullptr) {
    if (!waits) waits = std::make_shared<RealTimers>();
    s = std::make_unique<Session>(std::move(conn), std::move(waits));
    s->server = b.server ? b.server : (b.srv(), b.server);
    s->settings = current_config(*s->server);
    s->features = s->server->features;
    s->db = b.db;
    s->via = "Telnet";
    s->peer = {"10.0.0.5", 40000};
    auto [tx, rx] = make_channel<std::string>();
    sender = tx;
    s->term.messages = std::move(rx);
    auto n = alloc_node(*s->server, s->via, s->peer.ip, tx, s->put_off, std::make_shared<ScreenTap>());
    EXPECT_TRUE(n);
    s->node = n.value_or(0);
  }
  std::unique_ptr<Session> s;
  Sender<std::string> sender;
};

struct DoorDialogCaller : DoorCaller {
  DoorDialogCaller(Board& b, std::vector<DialogStream::Step> steps, DialogStream::AtEnd at_end,
               std::shared_ptr<TimerSource> waits = nullptr)
      : DoorCaller(b, make(std::move(steps), at_end), std::move(waits)) {
    log = made_log;
  }
  // What a test printed but never flushed belongs to its wire record too.
  ~DoorDialogCaller() { log->wire->add(s->term.output); }
  static std::unique_ptr<ConnStream> make(std::vector<DialogStream::Step> steps, DialogStream::AtEnd at_end) {
    auto stream = std::make_unique<DialogStream>(std::move(steps), at_end);
    made_log = stream->log();
    return stream;
  }
  std::string seen() const { return plain_text(log->written + s->term.output); }
  static inline std::shared_ptr<DialogStream::Log> made_log;
  std::shared_ptr<DialogStream::Log> log;
};

}  // namespace kestrove::testing
