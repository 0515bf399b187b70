// Helpers shared by the message module's files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "textkit/line.hpp"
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

// The thread of a message followed across its whole area by the reply
// links' indexes (db/msgpages.hpp), as MsgThreads orders one list: root
// first, at most 1,001 messages, each with its reply depth (0 to 31). The
// walk up to the root stops after 1,000 links, so the message itself is
// always within reach of the list. A look-up per link, whatever the area's
// size; run it off the loop.
struct AreaThread {
  std::vector<ThreadKey> keys;
  std::vector<int> depth;
};
AreaThread area_thread(const Db& db, std::string_view area, const ThreadKey& at);

// A name, subject or address of a message header (from a FidoNet or QWK
// packet as often as not) as one line on screen: the outside-line rule of
// base/text.hpp, so it cannot move the cursor, clear the screen, break a
// column or read as another name.
inline std::string one_line_field(std::string_view text) { return outside_text(text, textkit::kLineChars); }

// The area at the session's current position, or none.
const Area* session_current_area(const Session& s);

}  // namespace kestrove
