// Text operations on messages: body wrapping and code filtering, reply
// subjects and quotes, Message-IDs and reply threads.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "session/session.hpp"
#include "base/text.hpp"

namespace kestrove {

std::string filter_body_codes(const Session& s, std::string_view body) {
  return filter_body_codes(s.user, body);
}

// ---- Threads ----------------------------------------------------------------------

MsgThreads::MsgThreads(const std::vector<ThreadKey>& msgs) : keys_(msgs) {
  std::unordered_map<int64_t, std::vector<size_t>> by_reply_to;
  std::unordered_map<std::string_view, std::vector<size_t>> by_reply_msgid;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const ThreadKey& m = msgs[i];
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
    std::sort(kids.begin(), kids.end());
    kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
    std::erase(kids, p);
    children_[p] = std::move(kids);
  }
}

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
    const size_t child = kids[next++];
    visit(child);
  }
}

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
    if (!p || visited[*p]) break;
    visited[*p] = true;
    root = *p;
  }
  std::vector<size_t> out;
  collect(root, out);
  return out;
}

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

std::vector<size_t> thread_order(const std::vector<Msg>& msgs, const Msg& m) {
  const auto keys = thread_keys(msgs);
  return MsgThreads(keys).order(m.id);
}

void collect_thread(const std::vector<Msg>& msgs, size_t index, std::vector<size_t>& out) {
  const auto keys = thread_keys(msgs);
  MsgThreads(keys).collect(index, out);
}

}  // namespace kestrove
