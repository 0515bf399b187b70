/*
 * Plays a fixed input script against the process timers and records output in a log shared with
 * the test. The constructor turns the script's delays into absolute times; read_some() waits for
 * the next chunk, while try_read() takes only what is already due. Both share one position in the
 * script, so they can be mixed. Writes pass through before_write(), where the log's flags can make
 * them fail or hang before anything is recorded.
 */
#include "tests/support/scripted_stream.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>

namespace asio = boost::asio;

namespace kestrove {

ScriptedStream::ScriptedStream(std::vector<Chunk> script, AtEnd at_end)
    : at_end_(at_end), start_(timers().now()), log_(std::make_shared<Log>()) {
  auto t = start_;
  for (auto& c : script) {
    // Delays add up from the start: 10 ms then 5 ms fall due at 10 and 15, however late the reader
    // comes.
    t += c.after;
    script_.push_back({t, std::move(c.bytes)});
  }
}

// Needs a current chunk that has bytes. A read never joins two chunks, and a small buffer leaves
// the rest for later: "hello" through a 2-byte buffer comes as "he", "ll", "o".
size_t ScriptedStream::take(std::span<uint8_t> buf) {
  auto& c = script_[next_];
  size_t n = std::min(buf.size(), c.bytes.size() - offset_);
  std::memcpy(buf.data(), c.bytes.data() + offset_, n);
  offset_ += n;
  if (offset_ == c.bytes.size()) {
    ++next_;
    offset_ = 0;
  }
  return n;
}

asio::awaitable<size_t> ScriptedStream::read_some(std::span<uint8_t> buf) {
  for (;;) {
    // Chunks with no bytes only mark a time.
    while (next_ < script_.size() && script_[next_].bytes.empty() &&
           script_[next_].at <= timers().now())
      ++next_;
    if (next_ < script_.size()) {
      if (script_[next_].at <= timers().now()) {
        // An empty chunk may fall due after the loop above has looked; handing it out would return
        // 0, which means end of stream.
        if (script_[next_].bytes.empty()) continue;
        co_return take(buf);
      }
      co_await timers().sleep_until(script_[next_].at);
      continue;
    }
    if (at_end_ == AtEnd::Close) co_return 0;
    if (at_end_ == AtEnd::ReadError)
      throw boost::system::system_error(asio::error::connection_reset);
    // Parks the reader for good, like a caller who stays connected but types nothing.
    co_await timers().sleep_until(TimerSource::time_point::max());
  }
}

std::optional<size_t> ScriptedStream::try_read(std::span<uint8_t> buf) {
  while (next_ < script_.size() && script_[next_].at <= timers().now()) {
    if (!script_[next_].bytes.empty()) return take(buf);
    ++next_;
  }
  // An undelivered chunk, even an empty one, holds back the close or the error until its time has
  // come.
  if (next_ < script_.size()) return std::nullopt;
  if (at_end_ == AtEnd::Close) return 0;
  if (at_end_ == AtEnd::ReadError)
    throw boost::system::system_error(asio::error::connection_reset);
  return std::nullopt;
}

asio::awaitable<void> ScriptedStream::before_write() {
  if (log_->fail_writes) throw boost::system::system_error(asio::error::broken_pipe);
  if (log_->stall_writes) co_await timers().sleep_until(TimerSource::time_point::max());
}

asio::awaitable<void> ScriptedStream::write(std::span<const uint8_t> data) {
  co_await before_write();
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
  log_->written += bytes;
  log_->wire->add(bytes);
  ++log_->writes;
  // The bytes are moved away here, so this must stay the last use of them.
  log_->timeline.emplace_back(timers().now() - start_, std::move(bytes));
}

asio::awaitable<void> ScriptedStream::write_vectored(
    std::span<const std::span<const uint8_t>> pieces) {
  co_await before_write();
  std::string bytes;
  // The pieces are joined first, so the log shows one write and one timeline entry.
  for (auto p : pieces) bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
  log_->written += bytes;
  log_->wire->add(bytes);
  ++log_->writes;
  log_->timeline.emplace_back(timers().now() - start_, std::move(bytes));
}

asio::awaitable<void> ScriptedStream::flush() {
  ++log_->flushes;
  co_return;
}

asio::awaitable<void> ScriptedStream::shutdown() {
  log_->shut_down = true;
  co_return;
}

}  // namespace kestrove
