// Node messages that are news only for a while. A chat request waits for
// its answer for a few minutes, but the caller it is for may be in a door
// or an editor meanwhile, where node messages wait in their channel; once
// the request is withdrawn its line must not turn up afterwards. Such a
// message carries the number of an open notice and is shown only while
// that notice is still open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

// A fresh notice, open until closed; the numbers are unique in the process.
uint64_t notice_open();
// Closes it (no effect when closed already).
void notice_close(uint64_t id);
// The node message for the text under the notice.
std::string notice_message(uint64_t id, std::string_view text);
// What to show of a node message: its text, none for a closed notice's.
// A message made without a notice is shown as it is.
std::optional<std::string> notice_shown(std::string message);

// Closes the notice when it goes out of scope, whatever way that happens.
class NoticeScope {
 public:
  NoticeScope() : id_(notice_open()) {}
  ~NoticeScope() { notice_close(id_); }
  NoticeScope(const NoticeScope&) = delete;
  NoticeScope& operator=(const NoticeScope&) = delete;
  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
};

}  // namespace kestrove
