// Where work waits, counted for the benchmarks: how long a job sat in a
// pool's queue, how deep the queue was when it came, how long a caller
// waited for the database's write lock, how long each step of a log-on took.
// Each figure is a count, a sum and a histogram of quarter powers of two
// (of microseconds, or of jobs for a depth), kept in atomics so a record
// costs a few relaxed adds and no lock.
//
// With KESTROVE_WAIT_STATS=FILE in the environment, `kestrove run` writes
// every figure to FILE four times a second (bench/load_mix.py reads it
// before and after its load and prints the difference).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrove {

class WaitStat {
 public:
  static constexpr size_t kBuckets = 128;
  // A value: microseconds, or a count (a queue's depth).
  void record(uint64_t value) noexcept;
  void record_since(std::chrono::steady_clock::time_point start) noexcept;

  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sum{0};
  std::array<std::atomic<uint64_t>, kBuckets> buckets{};
};

// The figure of that name, made on first use and kept for the process's life
// (callers keep the reference: `static WaitStat& w = wait_stat("x");`).
WaitStat& wait_stat(std::string_view name);

// Records the time from its making to its end (a scope, a co_await or
// several) into the figure.
class WaitTimer {
 public:
  explicit WaitTimer(WaitStat& stat) noexcept : stat_(stat), start_(std::chrono::steady_clock::now()) {}
  ~WaitTimer() { stat_.record_since(start_); }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  WaitStat& stat_;
  std::chrono::steady_clock::time_point start_;
};

// Every figure as text, a line each: "NAME COUNT SUM B0 B1 ... B127".
std::string wait_stats_text();
// Starts the thread that writes wait_stats_text() to `file` (through a
// file beside it, renamed over it) four times a second, for the process's
// life.
void start_wait_stats_file(const std::filesystem::path& file);
// True once start_wait_stats_file has run: the figures that cost a timer of
// their own (the loops' lag) are kept only then.
bool wait_stats_kept() noexcept;

}  // namespace kestrove
