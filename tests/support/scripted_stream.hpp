// An in-memory ConnStream for tests: input arrives in chunks at set times
// (on the process timer source, so FakeTime makes them instant), and
// everything written is recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "term/connstream.hpp"
#include "base/timer.hpp"
#include "tests/support/wire_record.hpp"

namespace kestrove {

class ScriptedStream final : public ConnStream {
 public:
  struct Chunk {
    std::chrono::milliseconds after;  // after the previous chunk (or the stream's start)
    std::string bytes;
  };
  enum class AtEnd {
    Silent,     // after the last chunk nothing more ever comes
    Close,      // end of stream
    ReadError,  // reads fail
  };
  // What the test keeps after handing the stream to a Term.
  struct Log {
    std::string written;     // every byte written, in order
    size_t writes = 0;       // write calls (a vectored write counts once)
    size_t flushes = 0;
    bool shut_down = false;
    bool stall_writes = false;  // writes never finish (a peer that stopped reading)
    bool fail_writes = false;   // writes throw
    // (time since the stream's start, bytes) for every write.
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> timeline;
    // The wire golden test's copy of what was written (and of what a rig
    // left unsent at its end).
    std::shared_ptr<testing::WireRecord> wire = std::make_shared<testing::WireRecord>();
  };

  explicit ScriptedStream(std::vector<Chunk> script, AtEnd at_end = AtEnd::Silent);
  std::shared_ptr<Log> log() const { return log_; }

  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override;
  std::optional<size_t> try_read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<void> write(std::span<const uint8_t> data) override;
  boost::asio::awaitable<void> write_vectored(
      std::span<const std::span<const uint8_t>> pieces) override;
  boost::asio::awaitable<void> flush() override;
  boost::asio::awaitable<void> shutdown() override;

 private:
  struct Timed {
    TimerSource::time_point at;
    std::string bytes;
  };
  size_t take(std::span<uint8_t> buf);
  boost::asio::awaitable<void> before_write();
  std::vector<Timed> script_;
  size_t next_ = 0;    // chunk being read
  size_t offset_ = 0;  // bytes of it already read
  AtEnd at_end_;
  TimerSource::time_point start_;
  std::shared_ptr<Log> log_;
};

}  // namespace kestrove
