#include "db/chat.hpp"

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

void kv_toggle_flag(const Db& db, const std::string& key) {
  const auto v = kv_get(db, key);
  kv_set(db, key, v && *v == "1" ? "0" : "1");
}

}  // namespace kestrove
