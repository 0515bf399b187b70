// Helpers shared by the message module's files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "db/records.hpp"
#include "db/msgpages.hpp"

namespace kestrove {

struct Session;

// The thread keys of a list of messages (ThreadKey: db/msgpages.hpp).
std::vector<ThreadKey> thread_keys(const std::vector<Msg>& msgs);

// Reply links over one list of messages, indexed once so that thread views
// and thread moves over a big area need no scan per step. The keys must
// outlive the index and stay unchanged.
class MsgThreads {
 public:
  explicit MsgThreads(const std::vector<ThreadKey>& keys);
  std::optional<size_t> parent(size_t i) const;
  int depth(size_t i) const;                      // 0 to 31
  std::vector<size_t> order(int64_t id) const;    // the thread, root first
  void collect(size_t index, std::vector<size_t>& out) const;

 private:
  const std::vector<ThreadKey>& keys_;
  std::unordered_map<int64_t, size_t> first_by_num_;
  std::unordered_map<std::string_view, size_t> first_by_msgid_;
  std::vector<std::vector<size_t>> children_;
};

// A name, subject or address as one line on screen: control characters,
// Ctrl-A codes and escape bytes taken out, so text from outside cannot move
// the cursor, clear the screen or break a column.
std::string one_line_field(std::string_view text);

// The area at the session's current position, or none.
const Area* session_current_area(const Session& s);

}  // namespace kestrove
