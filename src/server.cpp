// Placeholder of the server state until the server branch lands.
#include "server.hpp"

#include "session.hpp"

namespace kestrove {

std::shared_ptr<Server> server_new(Config config, Db db) {
  auto s = std::make_shared<Server>();
  size_t n = std::max<size_t>(1, config.main.bbs.nodes);
  s->nodes.resize(n);
  s->flags.resize(n);
  s->settings = std::make_shared<const Config>(std::move(config));
  s->db = std::move(db);
  return s;
}

std::shared_ptr<const Config> current_config(Server& s) {
  std::shared_lock lk(s.settings_mutex);
  return s.settings;
}

std::optional<uint16_t> alloc_node(Server& s, std::string_view via, std::string from,
                                   Sender<std::string> messages,
                                   std::shared_ptr<std::atomic<bool>> hangup,
                                   std::shared_ptr<ScreenTap> spy) {
  std::lock_guard lk(s.nodes_mutex);
  std::vector<NodeFlags> flags;
  {
    std::lock_guard fl(s.flags_mutex);
    flags = s.flags;
  }
  std::optional<size_t> pick;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    if (s.nodes[i] || flags[i].down) continue;
    if (!pick) pick = i;
    if (!flags[i].locked) {
      pick = i;
      break;
    }
  }
  if (!pick) return std::nullopt;
  NodeSlot slot;
  slot.doing = "logging on";
  slot.from = std::move(from);
  slot.via = std::string(via);
  slot.messages = std::move(messages);
  slot.hangup = std::move(hangup);
  slot.spy = std::move(spy);
  slot.since = now_unix();
  slot.node = uint16_t(*pick + 1);
  s.nodes[*pick] = std::move(slot);
  return uint16_t(*pick + 1);
}

void node_logon(Server& s, uint16_t node, std::string alias, std::string location, int64_t user,
                bool quiet) {
  std::lock_guard lk(s.nodes_mutex);
  if (node < 1 || node > s.nodes.size() || !s.nodes[node - 1]) return;
  auto& slot = *s.nodes[node - 1];
  slot.alias = std::move(alias);
  slot.location = std::move(location);
  slot.user = user;
  slot.quiet = quiet;
  slot.doing = "at the main menu";
}

bool node_logon_unless_elsewhere(Server& s, uint16_t node, std::string alias, std::string location,
                                 int64_t user, bool quiet, bool exclusive) {
  std::lock_guard lk(s.nodes_mutex);
  if (exclusive)
    for (const auto& n : s.nodes)
      if (n && n->user == user && n->node != node) return false;
  if (node < 1 || node > s.nodes.size() || !s.nodes[node - 1]) return true;
  auto& slot = *s.nodes[node - 1];
  slot.alias = std::move(alias);
  slot.location = std::move(location);
  slot.user = user;
  slot.quiet = quiet;
  slot.doing = "at the main menu";
  return true;
}

void node_set_doing(Server& s, uint16_t node, std::string text) {
  std::lock_guard lk(s.nodes_mutex);
  if (node < 1 || node > s.nodes.size() || !s.nodes[node - 1]) return;
  s.nodes[node - 1]->doing = std::move(text);
}

void node_release(Server& s, uint16_t node) {
  std::lock_guard lk(s.nodes_mutex);
  if (node < 1 || node > s.nodes.size()) return;
  s.nodes[node - 1].reset();
}

NodeFlags node_flags(Server& s, uint16_t node) {
  std::lock_guard lk(s.flags_mutex);
  if (node < 1 || node > s.flags.size()) return {};
  return s.flags[node - 1];
}

bool node_is_quiet(Server& s, uint16_t node) {
  std::lock_guard lk(s.nodes_mutex);
  if (node < 1 || node > s.nodes.size() || !s.nodes[node - 1]) return false;
  return s.nodes[node - 1]->quiet;
}

bool user_is_quiet(Server& s, int64_t user) {
  std::lock_guard lk(s.quiet_mutex);
  return s.quiet_users.count(user) > 0;
}

std::vector<NodeSlot> online_nodes(Server& s) {
  std::lock_guard lk(s.nodes_mutex);
  std::vector<NodeSlot> out;
  for (const auto& n : s.nodes)
    if (n) out.push_back(*n);
  return out;
}

bool node_send(Server& s, uint16_t node, std::string text) {
  std::lock_guard lk(s.nodes_mutex);
  if (node < 1 || node > s.nodes.size() || !s.nodes[node - 1]) return false;
  return s.nodes[node - 1]->messages.send(std::move(text));
}

bool user_send(Server& s, int64_t user, std::string_view text) {
  std::lock_guard lk(s.nodes_mutex);
  bool any = false;
  for (auto& n : s.nodes)
    if (n && n->user == user && n->messages.send(std::string(text))) any = true;
  return any;
}

void alert_other_nodes(Session& session, std::string_view text) {
  for (const auto& slot : online_nodes(*session.server)) {
    if (slot.node == session.node || slot.user <= 0) continue;
    auto off = kv_get(session.db, "alerts_off:" + std::to_string(slot.user));
    if (off && *off == "1") continue;
    node_send(*session.server, slot.node, "\x01n\x01g" + std::string(text));
  }
}

void spy_set_geometry(Session&) {}

std::string uptime_text(Server&) { return "0m"; }

}  // namespace kestrove
