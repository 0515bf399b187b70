// The wake-ups of the receivers of one broadcast (a chat room, a screen
// tap): each receiver's callback under the number it was given, all called
// on each send. Not locked itself: the broadcast's own lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace kestrove {

class WakeList {
 public:
  // Keeps `wake`; the number takes it back.
  uint64_t add(std::function<void()> wake) {
    const uint64_t id = next_++;
    wakes_.emplace(id, std::move(wake));
    return id;
  }
  // The callback of `id`, taken out (empty when there is none), for the
  // caller to destroy outside the lock.
  std::function<void()> take(uint64_t id) {
    auto node = wakes_.extract(id);
    return node ? std::move(node.mapped()) : std::function<void()>{};
  }
  void wake_all() const {
    for (const auto& [id, wake] : wakes_) wake();
  }

 private:
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t next_ = 1;
};

}  // namespace kestrove
