// Text operations on messages: body wrapping and code filtering, reply
// subjects and quotes, Message-IDs and reply threads.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "session/session.hpp"
#include "base/text.hpp"

namespace kestrove {

// Shorthand for callers that hold a session: the filtering is done by the overload that takes the
// user.
std::string filter_body_codes(const Session& s, std::string_view body) {
  return filter_body_codes(s.user, body);
}

// ---- Threads ----------------------------------------------------------------------

MsgThreads::MsgThreads(const std::vector<ThreadKey>& msgs) : keys_(msgs) {
  // Both maps go from an answered message to its replies. Filling them in one pass spares
  // comparing every message with every other when the children are gathered below. The string_view
  // keys point into `msgs`, which outlives them.
  std::unordered_map<int64_t, std::vector<size_t>> by_reply_to;
  std::unordered_map<std::string_view, std::vector<size_t>> by_reply_msgid;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const ThreadKey& m = msgs[i];
    // try_emplace keeps the entry already there, so of several messages with the same number or
    // Message-ID the one earliest in the list is found.
    first_by_num_.try_emplace(m.num, i);
    if (!m.msgid.empty()) first_by_msgid_.try_emplace(m.msgid, i);
    if (m.reply_to > 0) by_reply_to[m.reply_to].push_back(i);
    if (!m.reply_msgid.empty()) by_reply_msgid[m.reply_msgid].push_back(i);
  }
  children_.resize(msgs.size());
  for (size_t p = 0; p < msgs.size(); ++p) {
    const ThreadKey& m = msgs[p];
    std::vector<size_t> kids;
    if (auto it = by_reply_to.find(m.num); it != by_reply_to.end()) kids = it->second;
    if (!m.msgid.empty())
      if (auto it = by_reply_msgid.find(m.msgid); it != by_reply_msgid.end())
        kids.insert(kids.end(), it->second.begin(), it->second.end());
    // A reply can name its parent by number and by Message-ID and then turns up twice. Sorting
    // puts the copies side by side, which unique needs, and restores list order: 4, 7 and 4 become
    // 4, 4, 7 and then 4, 7.
    std::sort(kids.begin(), kids.end());
    kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
    // A message that names itself must not become its own child.
    std::erase(kids, p);
    children_[p] = std::move(kids);
  }
}

// Looks the parent up by number and by Message-ID and takes the lower index: if the number leads
// to 5 and the Message-ID to 2, the parent is 2. Links to messages outside the list count as no
// parent.
std::optional<size_t> MsgThreads::parent(size_t i) const {
  const ThreadKey& m = keys_[i];
  std::optional<size_t> best;
  auto consider = [&](std::optional<size_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  auto by_msgid = [&]() -> std::optional<size_t> {
    if (m.reply_msgid.empty()) return std::nullopt;
    auto it = first_by_msgid_.find(m.reply_msgid);
    if (it == first_by_msgid_.end()) return std::nullopt;
    return it->second;
  };
  if (m.reply_to > 0) {
    if (auto it = first_by_num_.find(m.reply_to); it != first_by_num_.end()) consider(it->second);
    consider(by_msgid());
  } else {
    consider(by_msgid());
  }
  return best;
}

// Counts the links up to a message without a parent, which itself has depth 0. The limit of 31
// also ends the walk when messages answer each other in a circle.
int MsgThreads::depth(size_t i) const {
  int steps = 0;
  std::optional<size_t> at = i;
  while (steps < 31) {
    at = parent(*at);
    if (!at) break;
    ++steps;
  }
  return steps;
}

// Appends to `out`. Indexes already in it are not visited again and count towards the limit of
// 1001 entries; an index past the end adds nothing.
void MsgThreads::collect(size_t index, std::vector<size_t>& out) const {
  std::vector<bool> in(keys_.size(), false);
  for (size_t v : out)
    if (v < in.size()) in[v] = true;
  // Depth first, each message's replies in list order; an explicit stack so
  // a long chain of replies cannot exhaust the call stack.
  std::vector<std::pair<size_t, size_t>> stack;  // (message, next child to visit)
  auto visit = [&](size_t i) {
    if (i >= keys_.size() || in[i] || out.size() > 1000) return false;
    in[i] = true;
    out.push_back(i);
    stack.emplace_back(i, 0);
    return true;
  };
  visit(index);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const auto& kids = children_[node];
    if (next >= kids.size()) {
      stack.pop_back();
      continue;
    }
    // The child is taken and `next` moved on before the visit, because visit() may grow the stack
    // and leave `node` and `next` dangling.
    const size_t child = kids[next++];
    visit(child);
  }
}

// Climbs from the message to the top of its thread and collects downwards from there. An id that
// is not in the list gives the thread of the first message.
std::vector<size_t> MsgThreads::order(int64_t id) const {
  if (keys_.empty()) return {};
  size_t start = 0;
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].id == id) {
      start = i;
      break;
    }
  std::vector<bool> visited(keys_.size(), false);
  visited[start] = true;
  size_t root = start;
  for (;;) {
    auto p = parent(root);
    // Ends the climb in a circle: if A and B answer each other and the start is A, B becomes the
    // root.
    if (!p || visited[*p]) break;
    visited[*p] = true;
    root = *p;
  }
  std::vector<size_t> out;
  collect(root, out);
  return out;
}

namespace {

constexpr size_t kThreadMost = 1001;    // what collect() keeps
constexpr int kRootWalkMost = 1000;     // links followed up to the root
constexpr int kDepthMost = 31;

// The reply links of MsgThreads, taken from the area by look-ups.
class LinkWalk {
 public:
  explicit LinkWalk(const ThreadLinks& links) : links_(links) {}

  // The first message in number order that `m` answers, by number or by
  // Message-ID; looked up once per message.
  std::optional<ThreadKey> parent(const ThreadKey& m) {
    // A message without a parent is remembered too, as an empty entry, so it is not looked up
    // again.
    if (auto it = parents_.find(m.id); it != parents_.end()) return it->second;
    std::optional<ThreadKey> best;
    if (m.reply_to > 0) best = links_.by_num(m.reply_to);
    if (!m.reply_msgid.empty()) {
      std::optional<ThreadKey> by_msgid = links_.first_with_msgid(m.reply_msgid);
      if (by_msgid && (!best || by_msgid->num < best->num)) best = std::move(by_msgid);
    }
    parents_.emplace(m.id, best);
    return best;
  }

  // The other messages that answer `p`, in number order: no more than
  // collect() can take, since at most that many of them are new to it.
  std::vector<ThreadKey> replies(const ThreadKey& p) {
    const int64_t most = int64_t(kThreadMost);
    std::vector<ThreadKey> kids;
    if (p.num > 0) kids = links_.replies_to_num(p.num, most);
    if (!p.msgid.empty()) {
      std::vector<ThreadKey> more = links_.replies_to_msgid(p.msgid, most);
      kids.insert(kids.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // A message found by both look-ups has one number, so sorting brings its copies together for
    // the comparison by id.
    std::sort(kids.begin(), kids.end(), [](const ThreadKey& a, const ThreadKey& b) { return a.num < b.num; });
    kids.erase(std::unique(kids.begin(), kids.end(), [](const ThreadKey& a, const ThreadKey& b) { return a.id == b.id; }),
               kids.end());
    std::erase_if(kids, [&](const ThreadKey& k) { return k.id == p.id; });
    // Two look-ups joined can hold more than the limit given to each.
    if (kids.size() > kThreadMost) kids.resize(kThreadMost);
    return kids;
  }

  int depth(const ThreadKey& m) {
    int steps = 0;
    std::optional<ThreadKey> at = m;
    while (steps < kDepthMost) {
      at = parent(*at);
      if (!at) break;
      ++steps;
    }
    return steps;
  }

 private:
  const ThreadLinks& links_;
  std::unordered_map<int64_t, std::optional<ThreadKey>> parents_;
};

}  // namespace

AreaThread area_thread(const Db& db, std::string_view area, const ThreadKey& at) {
  AreaThread out;
  with_thread_links(db, area, [&](const ThreadLinks& links) {
    LinkWalk walk(links);
    // Starts with the message itself, so a circle of replies ends the climb when it comes back to
    // any message already passed.
    std::unordered_set<int64_t> seen{at.id};
    ThreadKey root = at;
    for (int steps = 0; steps < kRootWalkMost; ++steps) {
      std::optional<ThreadKey> p = walk.parent(root);
      if (!p || !seen.insert(p->id).second) break;
      root = std::move(*p);
    }
    // Depth first, each message's replies in number order, as collect().
    std::unordered_set<int64_t> in;
    struct Level {
      std::vector<ThreadKey> kids;
      size_t next = 0;
    };
    std::vector<Level> stack;
    auto visit = [&](const ThreadKey& k) {
      if (out.keys.size() >= kThreadMost || !in.insert(k.id).second) return;
      out.keys.push_back(k);
      stack.push_back({walk.replies(k), 0});
    };
    visit(root);
    while (!stack.empty() && out.keys.size() < kThreadMost) {
      Level& top = stack.back();
      if (top.next >= top.kids.size()) {
        stack.pop_back();
        continue;
      }
      // `top` must not be used after the visit, since its push_back may move the levels. Hence
      // `next` is advanced first.
      const ThreadKey child = top.kids[top.next++];
      visit(child);
    }
    out.depth.reserve(out.keys.size());
    // Depth follows the parent links, not the stack. If 5 answers 3, and a message names 3 by
    // number and 5 by Message-ID, it is listed below 5 but gets one more than the depth of 3.
    for (const ThreadKey& k : out.keys) out.depth.push_back(walk.depth(k));
  });
  return out;
}

// keys[i] describes msgs[i], so indexes from MsgThreads can be used on the message list as they
// are.
std::vector<ThreadKey> thread_keys(const std::vector<Msg>& msgs) {
  std::vector<ThreadKey> keys;
  keys.reserve(msgs.size());
  for (const Msg& m : msgs) keys.push_back({m.id, m.num, m.reply_to, m.msgid, m.reply_msgid});
  return keys;
}

int reply_depth(const std::vector<Msg>& msgs, size_t index) {
  if (index >= msgs.size()) return 0;
  const auto keys = thread_keys(msgs);
  return MsgThreads(keys).depth(index);
}

// The result holds indexes into `msgs`, not message numbers.
std::vector<size_t> thread_order(const std::vector<Msg>& msgs, const Msg& m) {
  const auto keys = thread_keys(msgs);
  return MsgThreads(keys).order(m.id);
}

void collect_thread(const std::vector<Msg>& msgs, size_t index, std::vector<size_t>& out) {
  const auto keys = thread_keys(msgs);
  MsgThreads(keys).collect(index, out);
}

}  // namespace kestrove
