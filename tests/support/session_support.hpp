// Test helpers for caller sessions: a connection that answers what the
// session prints (a dialogue of expected text and typed replies), and a
// board with a settings folder, a database and a server state.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/features_support.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "tests/support/term_support.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/wire_record.hpp"

namespace kestrove::testing {

// A caller that types each reply once the session has printed the text it
// waits for (searched after the previous one). When the dialogue is over
// the caller hangs up (Close) or stays silent for ever (Silent).
class DialogStream final : public ConnStream {
 public:
  struct Step {
    std::string expect;  // empty: at once
    std::string reply;
    std::chrono::milliseconds after{0};  // the caller takes this long to answer
    std::function<void()> action = {};   // runs when the text has been seen
  };
  enum class AtEnd { Close, Silent };
  struct Log {
    std::string written;
    size_t steps_done = 0;
    bool shut_down = false;
    std::shared_ptr<WireRecord> wire = std::make_shared<WireRecord>();  // for the wire golden test
  };

  explicit DialogStream(std::vector<Step> steps, AtEnd at_end = AtEnd::Close)
      : steps_(std::move(steps)), at_end_(at_end), log_(std::make_shared<Log>()) {
    advance();
  }
  std::shared_ptr<Log> log() const { return log_; }

  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      if (auto n = try_read(buf)) co_return *n;
      if (!pending_.empty()) co_await timers().sleep_until(pending_.front().first);
      else co_await notifier_.wait();
    }
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    if (!pending_.empty()) {
      auto& [at, bytes] = pending_.front();
      if (at > timers().now()) return std::nullopt;
      size_t n = std::min(buf.size(), bytes.size());
      std::copy_n(bytes.begin(), n, buf.begin());
      bytes.erase(0, n);
      if (bytes.empty()) pending_.pop_front();
      return n;
    }
    if (next_ >= steps_.size() && at_end_ == AtEnd::Close) return 0;
    return std::nullopt;
  }
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override {
    log_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    log_->wire->add({reinterpret_cast<const char*>(data.data()), data.size()});
    advance();
    co_return;
  }
  boost::asio::awaitable<void> shutdown() override {
    log_->shut_down = true;
    co_return;
  }

 private:
  void advance() {
    bool any = false;
    while (next_ < steps_.size()) {
      const auto& s = steps_[next_];
      size_t at = s.expect.empty() ? matched_ : log_->written.find(s.expect, matched_);
      if (at == std::string::npos) break;
      matched_ = at + s.expect.size();
      if (s.action) s.action();
      if (!s.reply.empty()) pending_.emplace_back(timers().now() + s.after, s.reply);
      ++next_;
      log_->steps_done = next_;
      any = true;
    }
    if (any || next_ >= steps_.size()) notifier_.notify();
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t matched_ = 0;
  std::deque<std::pair<TimerSource::time_point, std::string>> pending_;
  AtEnd at_end_;
  detail::Notifier notifier_;
  std::shared_ptr<Log> log_;
};

// The pause prompt of a full screen, and the key that passes it.
inline const DialogStream::Step kPause{"[Hit a key]", " "};

// The default logon steps: the oneliner wall asks whether to add a line,
// the new-message scan whether to scan.
inline const DialogStream::Step kNoOneliner{"Add a oneliner to the wall", "n"};
inline const DialogStream::Step kNoScan{"new messages", "n"};
// Logs off at the built-in main menu at once.
inline const DialogStream::Step kLogOffAtMenu{"(no menu/main screen found)", "/o"};

inline bool any_line_contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The first step of most dialogues: the terminal answers the size probe.
inline DialogStream::Step answers_probe() { return {"\x1b[6n", "\x1b[24;80R"}; }

// A board in a temporary folder with its database and server state.
struct Board {
  Board() {
    dir = make_temp_dir();
    config.home = dir;
    config.main = default_config();
    config.main.bbs.name = "Harbour Light";
    // The default logon steps include the gazette, whose page and pause
    // these dialogues do not look at.
    config.main.gazette.enabled = false;
    db = db_open(dir / "data" / "kestrove.db");
  }
  ~Board() {
    server.reset();
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The server state, made on first use from the settings as they are then.
  Server& srv() {
    if (!server) {
      server = server_new(config, db, events);
      server->features = features;
    }
    return *server;
  }
  User add_user(const std::string& alias, const std::string& password, uint8_t level = 50,
                int64_t minutes = 240) {
    return create_user(db, alias, password, level, minutes);
  }
  void write_screen(const std::string& name, const std::string& text) {
    auto p = screens_dir(config) / (name + ".msg");
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    DbGuard g(db);
    Stmt st(g, "SELECT text FROM log ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  bool logged(const std::string& text) {
    for (const auto& l : log_lines())
      if (l == text) return true;
    return false;
  }

  FakeTime time;  // first: everything below runs on it
  boost::asio::io_context io;
  std::filesystem::path dir;
  Config config;
  Db db;
  std::shared_ptr<Server> server;
  Sender<std::string> events = make_channel<std::string>().first;
  // What the server's sessions look up; set before the server is made.
  std::shared_ptr<const Registry> features = full_features();
};

// One call through caller_session with the dialogue.
struct Call {
  std::shared_ptr<DialogStream::Log> log;
  std::string seen() const { return log->written; }
};

inline SessionStart telnet_start(Board& b, std::unique_ptr<ConnStream> conn,
                                 std::string ip = "10.0.0.5") {
  SessionStart st;
  st.conn = std::move(conn);
  st.via = "Telnet";
  st.peer = {std::move(ip), 40000};
  st.window_slot = std::make_shared<WindowSlot>();
  st.term_type_slot = std::make_shared<TermTypeSlot>();
  st.utf8_choice = Utf8Choice::No;
  st.server = b.server ? b.server : (b.srv(), b.server);
  return st;
}

inline Call run_call(Board& b, std::vector<DialogStream::Step> steps,
                     DialogStream::AtEnd at_end = DialogStream::AtEnd::Close,
                     std::function<void(SessionStart&)> tweak = {}) {
  auto stream = std::make_unique<DialogStream>(std::move(steps), at_end);
  Call c{stream->log()};
  SessionStart st = telnet_start(b, std::move(stream));
  if (tweak) tweak(st);
  run_fake(b.time, b.io, caller_session(std::move(st)));
  b.io.restart();
  return c;
}

// A session that is on a node already, for the steps after the log-on.
struct OnNode {
  OnNode(Board& b, std::vector<DialogStream::Step> steps = {},
         DialogStream::AtEnd at_end = DialogStream::AtEnd::Silent) {
    auto stream = std::make_unique<DialogStream>(std::move(steps), at_end);
    log = stream->log();
    s = std::make_unique<Session>(std::move(stream));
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
  // What a test printed but never flushed belongs to its wire record too.
  ~OnNode() { log->wire->add(s->term.output); }
  std::string seen() const { return log->written + s->term.output; }
  std::shared_ptr<DialogStream::Log> log;
  std::unique_ptr<Session> s;
  Sender<std::string> sender;
};

}  // namespace kestrove::testing
