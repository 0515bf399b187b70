#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "base/changes.hpp"
#include "server/node_share.hpp"


namespace kestrove {

namespace {

uint16_t node_count_of(const Config& c) { return std::max<uint16_t>(1, c.main.bbs.nodes); }

// Index of a node number, none outside 1..N.
std::optional<size_t> slot_index(const Server& s, uint16_t node) {
  if (node < 1 || node > s.node_count) return std::nullopt;
  return static_cast<size_t>(node - 1);
}

// A user takes alerts unless "alerts_off:<id>" holds exactly "1".
bool accepts_alerts(const Db& db, int64_t user) {
  try {
    auto v = kv_get(db, "alerts_off:" + std::to_string(user));
    return !(v && *v == "1");
  } catch (const Error& e) {
    spdlog::warn("alerts: {}", e.joined());
    return true;
  }
}

}  // namespace

Server::Server(Config config, Db db_handle, Sender<std::string> events_sender)
    : nodes(std::vector<std::optional<NodeSlot>>(node_count_of(config))),
      flags(std::vector<NodeFlags>(node_count_of(config))),
      settings(std::make_shared<const Config>(std::move(config))),
      db(std::move(db_handle)),
      events(std::move(events_sender)),
      started(clock().now_steady()),
      node_count(static_cast<uint16_t>(nodes.with([](auto& n) { return n.size(); }))) {}

std::shared_ptr<Server> server_new(Config config, Db db, Sender<std::string> events) {
  return std::make_shared<Server>(std::move(config), std::move(db), std::move(events));
}

// ---- The node table ---------------------------------------------------------

std::string address_share_key(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(ip).c_str(), &a) != 1) return std::string(ip);
  std::fill(a.s6_addr + 8, a.s6_addr + 16, uint8_t(0));
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return std::string(ip);
  return std::string(text) + "/64";
}

NodeTaken alloc_node_within_share(Server& s, std::string_view via, std::string from, Sender<std::string> messages,
                                  HangupFlag hangup, std::shared_ptr<ScreenTap> spy, uint32_t cap) {
  const std::string key = cap == 0 ? std::string() : address_share_key(from);
  NodeTaken taken = s.nodes.with([&](auto& nodes) -> NodeTaken {
    if (cap != 0) {
      uint32_t held = 0;
      for (const auto& n : nodes)
        if (n && n->user == 0 && address_share_key(n->from) == key) ++held;
      if (held >= cap) return {std::nullopt, true};
    }
    // The one place that holds both locks: nodes, then flags.
    auto flags = s.flags.with([](const auto& f) { return f; });
    std::optional<size_t> pick, first;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] || flags[i].down) continue;
      if (!first) first = i;
      if (!flags[i].locked) {
        pick = i;
        break;
      }
    }
    // When every candidate is locked the lowest is given out; the logon
    // then admits only those allowed on a locked node.
    if (!pick) pick = first;
    if (!pick) return {};
    NodeSlot slot;
    slot.doing = "logging on";
    slot.from = std::move(from);
    slot.via = std::string(via);
    slot.messages = std::move(messages);
    slot.hangup = std::move(hangup);
    slot.spy = std::move(spy);
    slot.user = 0;
    slot.since = now_unix();
    slot.node = static_cast<uint16_t>(*pick + 1);
    slot.quiet = false;
    nodes[*pick] = std::move(slot);
    return {static_cast<uint16_t>(*pick + 1), false};
  });
  if (taken.node) note_change(Shown::nodes);
  return taken;
}

std::optional<uint16_t> alloc_node(Server& s, std::string_view via, std::string from,
                                   Sender<std::string> messages, HangupFlag hangup,
                                   std::shared_ptr<ScreenTap> spy) {
  return alloc_node_within_share(s, via, std::move(from), std::move(messages), std::move(hangup), std::move(spy), 0)
      .node;
}

void node_logon(Server& s, uint16_t node, std::string alias, std::string location, int64_t user,
                bool quiet) {
  auto i = slot_index(s, node);
  if (!i) return;
  s.nodes.with([&](auto& nodes) {
    auto& slot = nodes[*i];
    if (!slot) return;
    slot->alias = std::move(alias);
    slot->location = std::move(location);
    slot->user = user;
    slot->quiet = quiet;
    slot->doing = "at the main menu";
  });
  note_change(Shown::nodes);
}

bool node_logon_unless_elsewhere(Server& s, uint16_t node, std::string alias, std::string location,
                                 int64_t user, bool quiet, bool exclusive) {
  const bool on = s.nodes.with([&](auto& nodes) {
    if (exclusive)
      for (const auto& n : nodes)
        if (n && n->user == user && n->node != node) return false;
    auto i = slot_index(s, node);
    if (!i || !nodes[*i]) return true;
    auto& slot = *nodes[*i];
    slot.alias = std::move(alias);
    slot.location = std::move(location);
    slot.user = user;
    slot.quiet = quiet;
    slot.doing = "at the main menu";
    return true;
  });
  if (on) note_change(Shown::nodes);
  return on;
}

void node_set_doing(Server& s, uint16_t node, std::string doing) {
  auto i = slot_index(s, node);
  if (!i) return;
  s.nodes.with([&](auto& nodes) {
    if (nodes[*i]) nodes[*i]->doing = std::move(doing);
  });
  note_change(Shown::nodes);
}

bool node_release_quietly(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return false;
  // The slot's sender and its shares of the hang-up flag and the tap go
  // after the lock is let go.
  std::optional<NodeSlot> gone;
  s.nodes.with([&](auto& nodes) { gone.swap(nodes[*i]); });
  if (gone) note_change(Shown::nodes);
  gone.reset();
  s.door_nodes.with([&](auto& m) {
    std::erase_if(m, [&](const auto& kv) { return kv.second == node; });
  });
  s.node_doors.with([&](auto& m) { m.erase(node); });
  return s.flags.with([&](auto& flags) {
    auto& f = flags[*i];
    if (!f.down_after_call) return false;
    f.down = true;
    f.down_after_call = false;
    return true;
  });
}

void node_release(Server& s, uint16_t node) {
  // Written after the node table's lock is let go: the activity log waits
  // on the database's write lock, which an import may hold for long.
  if (node_release_quietly(s, node)) db_log(s.db, node, node_down_log_text());
}

std::vector<NodeSlot> online_nodes(Server& s) {
  return s.nodes.with([](const auto& nodes) {
    // Sized once: growing it copies every slot again, under the node
    // table's lock (a busy board has a thousand of them).
    std::vector<NodeSlot> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
      if (n) out.push_back(*n);
    return out;
  });
}

std::vector<NodeSlot> online_nodes_list(Server& s) {
  return s.nodes.with([](const auto& nodes) {
    std::vector<NodeSlot> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes)
      if (n && !n->quiet) out.push_back(*n);
    return out;
  });
}

bool node_send(Server& s, uint16_t node, std::string text) {
  auto i = slot_index(s, node);
  if (!i) return false;
  auto to = s.nodes.with([&](const auto& nodes) {
    return nodes[*i] ? nodes[*i]->messages : Sender<std::string>();
  });
  return to.send(std::move(text));
}

bool user_send(Server& s, int64_t user, std::string_view text) {
  auto to = s.nodes.with([&](const auto& nodes) {
    std::vector<Sender<std::string>> out;
    for (const auto& n : nodes)
      if (n && n->user == user) out.push_back(n->messages);
    return out;
  });
  bool any = false;
  for (auto& t : to) any = t.send(std::string(text)) || any;
  return any;
}

std::vector<std::pair<uint16_t, int64_t>> alert_candidates(Server& s, uint16_t from_node) {
  std::vector<std::pair<uint16_t, int64_t>> out;
  for (const auto& slot : online_nodes(s))
    if (slot.node != from_node && slot.user > 0) out.emplace_back(slot.node, slot.user);
  return out;
}

std::vector<uint16_t> alert_receivers(const Db& db,
                                      const std::vector<std::pair<uint16_t, int64_t>>& candidates) {
  std::vector<uint16_t> out;
  for (const auto& [node, user] : candidates)
    if (accepts_alerts(db, user)) out.push_back(node);
  return out;
}

void send_alert(Server& s, const std::vector<uint16_t>& nodes, std::string_view text) {
  const std::string line = "\001n\001g" + std::string(text);
  for (uint16_t node : nodes) node_send(s, node, line);
}

void alert_other_nodes(Server& s, uint16_t from_node, std::string_view text) {
  // By each caller's channel, taken with the list: a node that changes hands
  // meanwhile does not pass the alert to its next caller.
  std::vector<std::pair<uint16_t, int64_t>> candidates;
  std::vector<Sender<std::string>> channels;
  for (NodeSlot& slot : online_nodes(s)) {
    if (slot.node == from_node || slot.user <= 0) continue;
    candidates.emplace_back(slot.node, slot.user);
    channels.push_back(std::move(slot.messages));
  }
  const std::vector<uint16_t> nodes = alert_receivers(s.db, candidates);
  const std::string line = "\001n\001g" + std::string(text);
  for (size_t i = 0; i < candidates.size(); ++i)
    if (std::find(nodes.begin(), nodes.end(), candidates[i].first) != nodes.end()) channels[i].send(line);
}

std::shared_ptr<ScreenTap> node_spy_screen(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return nullptr;
  return s.nodes.with([&](const auto& nodes) {
    return nodes[*i] ? nodes[*i]->spy : std::shared_ptr<ScreenTap>();
  });
}

void spy_set_geometry(Server& s, uint16_t node, uint16_t cols, uint16_t rows, bool utf8) {
  auto tap = node_spy_screen(s, node);
  if (!tap) return;
  tap->cols = std::clamp<uint16_t>(cols, 20, 255);
  tap->rows = std::clamp<uint16_t>(rows, 5, 100);
  tap->utf8 = utf8;
}

// ---- Settings ----------------------------------------------------------------

std::shared_ptr<const Config> current_config(const Server& s) { return s.settings.get(); }

void reload_config(Server& s) {
  std::filesystem::path home = s.settings.get()->home;
  auto fresh = std::make_shared<const Config>(load_config(home));
  s.settings.set(std::move(fresh));
}

std::string uptime_text_for_seconds(int64_t secs) {
  if (secs < 0) secs = 0;
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{:.1f}h", static_cast<double>(secs) / 3600.0);
  return fmt::format("{:.1f}d", static_cast<double>(secs) / 86400.0);
}

std::string uptime_text(const Server& s) {
  auto elapsed = clock().now_steady() - s.started;
  return uptime_text_for_seconds(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// ---- Node control --------------------------------------------------------------

NodeFlags node_flags(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return {};
  return s.flags.with([&](const auto& f) { return f[*i]; });
}

void node_set_locked(Server& s, uint16_t node, bool on) {
  auto i = slot_index(s, node);
  if (!i) return;
  s.flags.with([&](auto& f) { f[*i].locked = on; });
}

std::string node_set_down(Server& s, uint16_t node, bool down) {
  auto i = slot_index(s, node);
  bool occupied = i && s.nodes.with([&](const auto& nodes) { return nodes[*i].has_value(); });
  if (!i) return "no such node";
  return s.flags.with([&](auto& flags) -> std::string {
    auto& f = flags[*i];
    if (!down) {
      f.down = false;
      f.down_after_call = false;
      return "up";
    }
    if (occupied) {
      f.down_after_call = true;
      return "down when the caller leaves";
    }
    f.down = true;
    return "down";
  });
}

bool node_is_quiet(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return false;
  return s.nodes.with([&](const auto& nodes) { return nodes[*i] && nodes[*i]->quiet; });
}

bool user_is_quiet(Server& s, int64_t user) {
  return s.quiet_users.with([&](const auto& q) { return q.count(user) > 0; });
}

void user_set_quiet(Server& s, int64_t user, bool on) {
  // Callers still logging on all have user id 0: quieting it would hide them.
  if (user <= 0) return;
  s.quiet_users.with([&](auto& q) {
    if (on)
      q.insert(user);
    else
      q.erase(user);
  });
  s.nodes.with([&](auto& nodes) {
    for (auto& n : nodes)
      if (n && n->user == user) n->quiet = on;
  });
  note_change(Shown::nodes);
}

std::string node_state_text(Server& s, uint16_t node) {
  auto f = node_flags(s, node);
  std::vector<std::string_view> words;
  if (f.locked) words.push_back("locked");
  if (f.down) words.push_back("down");
  if (f.down_after_call) words.push_back("down after this call");
  if (node_is_quiet(s, node)) words.push_back("quiet");
  return fmt::format("{}", fmt::join(words, ", "));
}

}  // namespace kestrove
