/*
 * Keeps named figures in one list for the whole process. Recording uses only relaxed atomic adds,
 * while looking a figure up by name and printing them all hold the list's mutex. Once started, a
 * detached thread prints the list into a file in an endless loop, so figures are read while other
 * threads add to them.
 */
#include "base/waits.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrove {

void WaitStat::record(uint64_t value) noexcept {
  count.fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(value, std::memory_order_relaxed);
  // Values under 4 have a bucket each; above, four buckets to each power of
  // two: the value's top three bits name it (4..7 << shift).
  size_t b = value;
  if (value >= 4) {
    // 100 has width 7, so b is 4 * 5 plus (100 >> 4) & 3 = 2: bucket 22, which holds 96 to 111.
    const size_t width = std::bit_width(value);
    b = 4 * (width - 2) + ((value >> (width - 3)) & 3);
  }
  // The last bucket takes everything from 7 << 30 up; without this limit a 64-bit value could give
  // an index as high as 251.
  b = std::min(b, kBuckets - 1);
  buckets[b].fetch_add(1, std::memory_order_relaxed);
}

void WaitStat::record_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  record(us.count() > 0 ? uint64_t(us.count()) : 0);
}

namespace {

struct Registry {
  std::mutex mutex;
  // A deque: the figures handed out stay where they are as more are made.
  std::deque<std::pair<std::string, WaitStat>> stats;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads record until the end
  return *r;
}

}  // namespace

WaitStat& wait_stat(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  for (auto& [n, s] : r.stats)
    if (n == name) return s;
  // Built in place, since a WaitStat holds atomics and can be neither copied nor moved.
  return r.stats.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
      .second;
}

std::string wait_stats_text() {
  Registry& r = registry();
  std::lock_guard lk(r.mutex);
  std::string out;
  for (const auto& [n, s] : r.stats) {
    out += n;
    out += ' ' + std::to_string(s.count.load(std::memory_order_relaxed));
    out += ' ' + std::to_string(s.sum.load(std::memory_order_relaxed));
    for (const auto& b : s.buckets) out += ' ' + std::to_string(b.load(std::memory_order_relaxed));
    out += '\n';
  }
  return out;
}

namespace {
std::atomic<bool> g_kept{false};
}

bool wait_stats_kept() noexcept { return g_kept.load(); }

void start_wait_stats_file(const std::filesystem::path& file) {
  g_kept.store(true);
  std::thread([file] {
    const std::filesystem::path part = file.string() + ".part";
    for (;;) {
      const std::string text = wait_stats_text();
      if (std::FILE* f = std::fopen(part.c_str(), "w")) {
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // Only a fully written and closed file replaces the old one; after a failure the next
        // round tries again.
        if (std::fclose(f) == 0 && written) std::rename(part.c_str(), file.c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }).detach();
}

}  // namespace kestrove
