#include "db/chat.hpp"
#include "db/log.hpp"
#include "db/sql.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include <spdlog/spdlog.h>

namespace kestrove {

namespace {

bool flag_set(const Db& db, const std::string& key) {
  try {
    const auto v = kv_get(db, key);
    return v && *v == "1";
  } catch (const std::exception& e) {
    // An unreadable switch counts as not set: chat stays open to the caller.
    spdlog::warn("chat: reading {}: {}", key, e.what());
    return false;
  }
}

}  // namespace

bool user_accepts_pages(const Db& db, int64_t user) {
  return !flag_set(db, "chat_nopage:" + std::to_string(user));
}
bool user_wants_split_chat(const Db& db, int64_t user) {
  return !flag_set(db, "chat_nosplit:" + std::to_string(user));
}
bool user_accepts_alerts(const Db& db, int64_t user) {
  return !flag_set(db, "alerts_off:" + std::to_string(user));
}

std::vector<int64_t> users_with_alerts_off(const Db& db) {
  constexpr std::string_view prefix = "alerts_off:";
  DbReadGuard g(db);
  // The keys of the prefix are one range of the key's index (';' follows
  // ':').
  Stmt st(g, "SELECT key FROM kv WHERE key >= 'alerts_off:' AND key < 'alerts_off;' AND value = '1'");
  std::vector<int64_t> out;
  while (st.step()) {
    const std::string key = st.text(0);
    const std::string_view id = std::string_view(key).substr(prefix.size());
    // Only the key a user's switch is written under ("alerts_off:" and the
    // id as written by to_string), as when each user's own key is read.
    int64_t user = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), user);
    if (ec != std::errc() || end != id.data() + id.size() || std::to_string(user) != id) continue;
    out.push_back(user);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void kv_toggle_flag(const Db& db, const std::string& key) {
  const auto v = kv_get(db, key);
  kv_set(db, key, v && *v == "1" ? "0" : "1");
}

}  // namespace kestrove
