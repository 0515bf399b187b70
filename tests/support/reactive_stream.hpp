// A caller that answers what the session has just printed: after each write
// a rule looks at the output since its last answer and gives the keys to
// type (empty: nothing yet). Good for games, whose turns do not come at
// times a script could know in advance. Setting the log's `hang_up` ends
// the connection.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/timer.hpp"
#include "term/connstream.hpp"
#include "tests/support/wire_record.hpp"

namespace kestrove::testing {

class ReactiveStream final : public ConnStream {
 public:
  struct Answer {
    std::string keys;
    std::chrono::milliseconds after{0};  // the caller takes this long
  };
  // Sees the output not yet answered and all of it; gives the answer (no
  // keys: none).
  using Rule = std::function<Answer(const std::string& unanswered, const std::string& all)>;
  struct Log {
    std::string written;
    bool hang_up = false;  // set by the test: reads end
    std::shared_ptr<WireRecord> wire = std::make_shared<WireRecord>();  // for the wire golden test
  };

  explicit ReactiveStream(Rule rule) : rule_(std::move(rule)), log_(std::make_shared<Log>()) {}
  std::shared_ptr<Log> log() const { return log_; }

  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      if (auto n = try_read(buf)) co_return *n;
      if (!pending_.empty()) co_await timers().sleep_until(pending_.front().first);
      else co_await timers().sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    if (log_->hang_up) return 0;
    if (pending_.empty() || pending_.front().first > timers().now()) return std::nullopt;
    auto& bytes = pending_.front().second;
    const size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    bytes.erase(0, n);
    if (bytes.empty()) pending_.pop_front();
    return n;
  }
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override {
    log_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    log_->wire->add({reinterpret_cast<const char*>(data.data()), data.size()});
    const std::string unanswered = log_->written.substr(answered_);
    Answer a = rule_(unanswered, log_->written);
    if (!a.keys.empty()) {
      answered_ = log_->written.size();
      pending_.emplace_back(timers().now() + a.after, std::move(a.keys));
    }
    co_return;
  }
  boost::asio::awaitable<void> shutdown() override { co_return; }

 private:
  Rule rule_;
  size_t answered_ = 0;
  std::deque<std::pair<TimerSource::time_point, std::string>> pending_;
  std::shared_ptr<Log> log_;
};

}  // namespace kestrove::testing
