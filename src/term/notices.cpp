/*
 * Tags node messages with the number of an open notice, so that a late reader can drop those whose
 * notice has closed. One process-wide set of open numbers, guarded by a mutex, links notice_open
 * and notice_close with notice_shown, which checks and strips the tag that notice_message puts in
 * front.
 */
#include "term/notices.hpp"

#include <charconv>
#include <mutex>
#include <unordered_set>

namespace kestrove {

namespace {

// Text never holds it: what callers type loses its control characters.
constexpr char kMark = '\x1e';

struct Open {
  std::mutex mutex;
  std::unordered_set<uint64_t> ids;
  uint64_t next = 1;
};

Open& open_notices() {
  static Open o;
  return o;
}

}  // namespace

uint64_t notice_open() {
  Open& o = open_notices();
  std::lock_guard lk(o.mutex);
  const uint64_t id = o.next++;
  o.ids.insert(id);
  return id;
}

void notice_close(uint64_t id) {
  Open& o = open_notices();
  std::lock_guard lk(o.mutex);
  o.ids.erase(id);
}

std::string notice_message(uint64_t id, std::string_view text) {
  std::string out;
  out += kMark;
  out += std::to_string(id);
  out += kMark;
  out += text;
  return out;
}

std::optional<std::string> notice_shown(std::string message) {
  if (message.empty() || message.front() != kMark) return message;
  const size_t end = message.find(kMark, 1);
  uint64_t id = 0;
  const char* first = message.data() + 1;
  const char* last = message.data() + (end == std::string::npos ? 1 : end);
  // Without a second mark, or with other characters before it, this is no tag and the message is
  // shown whole.
  if (end == std::string::npos || std::from_chars(first, last, id).ptr != last) return message;
  {
    Open& o = open_notices();
    std::lock_guard lk(o.mutex);
    if (!o.ids.contains(id)) return std::nullopt;
  }
  return message.substr(end + 1);
}

}  // namespace kestrove
