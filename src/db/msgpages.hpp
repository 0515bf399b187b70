// Queries that find an area's live messages by number, for pages that show
// one message or one page of an area of any size: a position, one page by
// offset, the neighbours of a number. Each is one statement over the
// (area, deleted, num) index; none loads the area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

struct sqlite3;

namespace kestrove {

// The live messages numbered below `num`: the zero-based position of
// message `num` in the area's number order.
int64_t live_msgs_below(const Db& db, std::string_view area, int64_t num);
// At most `limit` live messages from position `offset` on, ascending.
std::vector<Msg> live_msgs_page(const Db& db, std::string_view area, int64_t offset, int64_t limit);
// The lowest live number above `num`, or 0 when there is none.
int64_t live_num_after(const Db& db, std::string_view area, int64_t num);
// The highest live number below `num`, or 0 when there is none.
int64_t live_num_before(const Db& db, std::string_view area, int64_t num);

// What threading needs of a message: its row id, number and reply links.
struct ThreadKey {
  int64_t id = 0;
  int64_t num = 0;
  int64_t reply_to = 0;
  std::string msgid;
  std::string reply_msgid;
};
// A stretch of an area's live numbered messages (numbers above 0) in number
// order, as the reader holds it: at most `before` below `num` and `after`
// from `num` on, the first one's zero-based place among all of them, and
// how many there are. Its cost does not grow with the area.
struct ThreadWindow {
  std::vector<ThreadKey> keys;
  int64_t first = 0;
  int64_t total = 0;
};
ThreadWindow area_thread_window(const Db& db, std::string_view area, int64_t num, int64_t before,
                                int64_t after);
// The number of the live numbered message at zero-based `place` among them
// (as ThreadWindow counts), or 0 when there is none.
int64_t live_num_at(const Db& db, std::string_view area, int64_t place);

// An area's reply links looked up by index, one message at a time, so that
// a thread is followed across an area of any size at the cost of a look-up
// per link. Only live numbered messages are found (the reader's), and each
// list is in number order. Given by with_thread_links, inside one read
// transaction, so a whole walk sees one state of the area.
class ThreadLinks {
 public:
  // The message numbered `num`.
  std::optional<ThreadKey> by_num(int64_t num) const;
  // The lowest-numbered message whose Message-ID is `msgid` (not empty).
  std::optional<ThreadKey> first_with_msgid(std::string_view msgid) const;
  // At most `limit` of the messages whose reply_to is `num` (above 0).
  std::vector<ThreadKey> replies_to_num(int64_t num, int64_t limit) const;
  // At most `limit` of the messages whose reply_msgid is `msgid` (not empty).
  std::vector<ThreadKey> replies_to_msgid(std::string_view msgid, int64_t limit) const;

 private:
  ThreadLinks(sqlite3* conn, std::string area) : conn_(conn), area_(std::move(area)) {}
  friend void with_thread_links(const Db&, std::string_view, const std::function<void(const ThreadLinks&)>&);
  sqlite3* conn_;
  std::string area_;
};
void with_thread_links(const Db& db, std::string_view area, const std::function<void(const ThreadLinks&)>& walk);

// Area codes as the pointer tables compare them: ASCII letters without case.
struct AreaCodeLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x + 32);
      if (y >= 'A' && y <= 'Z') y = char(y + 32);
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    return a.size() < b.size();
  }
};

// A user's last-read pointers and new-scan rows of every area, read in one
// statement, for pages that show many areas at once.
struct UserAreaMarks {
  std::map<std::string, int64_t, AreaCodeLess> lastread;
  std::map<std::string, bool, AreaCodeLess> scan;
  int64_t pointer(std::string_view area) const {
    auto it = lastread.find(area);
    return it == lastread.end() ? 0 : it->second;
  }
  bool on_scan(std::string_view area, bool default_flag) const {
    auto it = scan.find(area);
    return it == scan.end() ? default_flag : it->second;
  }
};
UserAreaMarks user_area_marks(const Db& db, int64_t user);

// How many of the user's mails are unread (what mail_for_user(db, user,
// true) lists), counted without reading them.
int64_t count_unread_mail(const Db& db, int64_t user);

}  // namespace kestrove
