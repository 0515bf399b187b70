/*
 * Keeps the live state of the running board in memory: who holds which node, which nodes are
 * locked or down, which users are quiet, and the settings in force. A call takes a slot with
 * alloc_node_within_share, is named by node_logon_unless_elsewhere, and gives the slot back
 * through node_release. Slots and settings are replaced by fresh copies instead of being edited,
 * so a list or snapshot handed out earlier stays readable without a lock. Messages, change notices
 * and database work happen after the node table's lock is let go.
 */
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "base/changes.hpp"
#include "db/chat.hpp"
#include "db/log.hpp"
#include "server/call_ends.hpp"
#include "server/edge.hpp"
#include "server/node_share.hpp"


namespace kestrove {

namespace {

// A setting of 0 still gives one node, so the table is never empty.
uint16_t node_count_of(const Config& c) { return std::max<uint16_t>(1, c.main.bbs.nodes); }

// Index of a node number, none outside 1..N.
std::optional<size_t> slot_index(const Server& s, uint16_t node) {
  // The test comes before the subtraction: with 4 nodes, node 4 gives index 3, while 0 and 5 give
  // none and never reach the table.
  if (node < 1 || node > s.node_count) return std::nullopt;
  return static_cast<size_t>(node - 1);
}

// Puts a changed copy of a slot in its entry (the lists handed out keep the
// old one); the lists are made again on their next read.
template <class F>
void change_slot(NodeTable& t, size_t i, F&& fn) {
  // The slot must be occupied, as it is dereferenced unchecked, and the caller must hold the
  // table's lock.
  auto fresh = std::make_shared<NodeSlot>(*t.slots[i]);
  fn(*fresh);
  t.slots[i] = std::move(fresh);
  t.all.reset();
  t.listed.reset();
}

// Empty slots are left out, so a position in the list is not a node number; the slots themselves
// are shared, not copied.
std::shared_ptr<const NodeList::Slots> make_list(const NodeTable& t, bool with_quiet) {
  auto out = std::make_shared<NodeList::Slots>();
  out->reserve(t.slots.size());
  for (const auto& n : t.slots)
    if (n && (with_quiet || !n->quiet)) out->push_back(n);
  return out;
}

}  // namespace

// Takes the slots as given, quiet ones included, with no node table behind them.
NodeList::NodeList(std::initializer_list<NodeSlot> slots) {
  auto made = std::make_shared<Slots>();
  for (const NodeSlot& n : slots) made->push_back(std::make_shared<const NodeSlot>(n));
  slots_ = std::move(made);
}

namespace {

// One counter serves every SettingsCell, so two cells never carry the same serial and a thread's
// cached snapshot of one cannot pass for the other's. It starts at 1 because 0 marks a thread that
// has fetched nothing yet.
std::atomic<uint64_t> g_settings_serials{1};

// The snapshot a thread last got, behind a count of its own.
struct ThreadSettings {
  uint64_t serial = 0;
  std::shared_ptr<const Config> handle;
};
// One entry per thread, whatever the cell: a thread that reads two cells in turn fetches afresh at
// each switch.
thread_local ThreadSettings t_settings;

}  // namespace

SettingsCell::SettingsCell(std::shared_ptr<const Config> c)
    : current_(std::move(c)), serial_(g_settings_serials.fetch_add(1, std::memory_order_relaxed)) {}

// While the serial is unchanged, a read takes no lock and touches only the thread's own handle. A
// thread that never calls this again keeps its last snapshot alive, even after set has replaced
// it.
std::shared_ptr<const Config> SettingsCell::get() const {
  // The acquire pairs with the release in set.
  if (t_settings.serial == serial_.load(std::memory_order_acquire)) return t_settings.handle;
  std::shared_lock lk(mutex_);
  // The thread's handle shares the snapshot through a holder of its own.
  auto holder = std::make_shared<std::shared_ptr<const Config>>(current_);
  // The handle points at the Config but counts on the new holder, so copies made by this thread do
  // not contend with other threads over one shared count. The holder in turn keeps the snapshot
  // alive.
  t_settings.handle = std::shared_ptr<const Config>(holder, holder->get());
  // Relaxed is enough here: set writes snapshot and serial under the exclusive lock, so the two
  // read under the shared lock belong together.
  t_settings.serial = serial_.load(std::memory_order_relaxed);
  return t_settings.handle;
}

void SettingsCell::set(std::shared_ptr<const Config> c) {
  std::unique_lock lk(mutex_);
  // The swap leaves the old snapshot in the parameter, which outlives the lock, so a large Config
  // is not destroyed while readers wait.
  current_.swap(c);
  serial_.store(g_settings_serials.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

// Members are initialised in the order the class declares them, and this relies on it: nodes and
// flags read the config before settings moves it away, node_count reads the finished table, and
// call_ends uses db after it is set. The table's size is settled here; reload_config swaps only
// the settings.
Server::Server(Config config, Db db_handle, Sender<std::string> events_sender)
    : nodes(NodeTable{std::vector<std::shared_ptr<const NodeSlot>>(node_count_of(config)), nullptr, nullptr}),
      flags(std::vector<NodeFlags>(node_count_of(config))),
      settings(std::make_shared<const Config>(std::move(config))),
      db(std::move(db_handle)),
      events(std::move(events_sender)),
      started(clock().now_steady()),
      node_count(static_cast<uint16_t>(nodes.with([](auto& t) { return t.slots.size(); }))),
      call_ends(std::make_shared<CallEndWriter>(db)) {}

std::shared_ptr<Server> server_new(Config config, Db db, Sender<std::string> events) {
  return std::make_shared<Server>(std::move(config), std::move(db), std::move(events));
}

// ---- The node table ---------------------------------------------------------

std::string address_share_key(std::string_view ip) {
  // Without a colon the whole text is the key, so such an address shares only with itself.
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  in6_addr a{};
  // Text that has a colon but does not parse as IPv6 is also its own key, so the caller is still
  // counted.
  if (::inet_pton(AF_INET6, std::string(ip).c_str(), &a) != 1) return std::string(ip);
  // Clearing the last 8 of the 16 bytes leaves the 64-bit network part. Printing it back also
  // evens out spelling, so two callers in one network get the same key however their addresses
  // were written.
  std::fill(a.s6_addr + 8, a.s6_addr + 16, uint8_t(0));
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return std::string(ip);
  return std::string(text) + "/64";
}

NodeTaken alloc_node_within_share(Server& s, std::string_view via, std::string from, Sender<std::string> messages,
                                  HangupFlag hangup, std::shared_ptr<ScreenTap> spy, uint32_t cap,
                                  uint32_t node_cap, std::optional<std::chrono::seconds> make_room_after) {
  // The key is made before the address is moved into the slot. It stays empty when no limit is
  // asked for, which skips the counting below. Everything from the count to taking the slot runs
  // under one hold of the table's lock, so two newcomers can neither slip under the same cap
  // together nor get the same node.
  const std::string key =
      cap == 0 && node_cap == 0 && !make_room_after ? std::string() : address_share_key(from);
  HangupFlag victim_hangup;
  NodeTaken taken = s.nodes.with([&](NodeTable& t) -> NodeTaken {
    auto& nodes = t.slots;
    if (!key.empty()) {
      uint32_t logging_on = 0, held = 0;
      // A caller at the prompts counts in both sums, a sysop or a leaving caller not in held, and
      // one already asked to make room in neither. Say one address has a caller at the prompts, a
      // logged-on user and a logged-on sysop: logging_on is 1 and held is 2, so a node_cap of 2
      // refuses while a cap of 2 lets the call in.
      for (const auto& n : nodes) {
        if (!n || n->making_room || address_share_key(n->from) != key) continue;
        if (n->user == 0) ++logging_on;
        if (!n->sysop && !n->leaving) ++held;
      }
      if (cap != 0 && logging_on >= cap) {
        NodeTaken refused;
        refused.address_full = true;
        return refused;
      }
      if (node_cap != 0 && held >= node_cap) {
        NodeTaken refused;
        refused.address_at_cap = true;
        return refused;
      }
    }
    // The one place that holds both locks: nodes, then flags.
    auto flags = s.flags.with([](const auto& f) { return f; });
    // The lowest free unlocked node wins. With node 1 taken, 2 locked and 3 free, node 3 is
    // picked; if 3 is down, first still holds node 2.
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
    if (!pick && make_room_after) {
      // Full: a caller still at the prompts makes room, never the newcomer
      // who is turned away.
      std::vector<std::string> keys;
      std::vector<EdgeHolder> holders;
      // Maps a holder's position back to its slot, as empty slots are skipped. With slot 1 empty
      // because it is down, slots 0 and 2 give {0, 2}, so victim 1 means slot 2, which is node 3.
      std::vector<size_t> at;
      keys.reserve(nodes.size());
      for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]) keys.push_back(address_share_key(nodes[i]->from));
      size_t k = 0;
      for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& n = nodes[i];
        if (!n) continue;
        holders.push_back({keys[k++], n->taken_at, n->user != 0 || n->leaving, n->making_room});
        at.push_back(i);
      }
      std::optional<size_t> victim = edge_pick_room(holders, key, clock().now_steady(), *make_room_after);
      if (!victim) return {};
      const size_t i = at[*victim];
      // The newcomer gets no node yet: the slot stays taken until its own session releases it. The
      // number and the time taken go back so that node_still_taken can tell when that call has
      // gone.
      NodeTaken room;
      room.making_room = static_cast<uint16_t>(i + 1);
      room.room_from = nodes[i]->from;
      room.room_taken_at = nodes[i]->taken_at;
      // Copied out so that the flag is raised after the lock is let go.
      victim_hangup = nodes[i]->hangup;
      change_slot(t, i, [](NodeSlot& slot) { slot.making_room = true; });
      return room;
    }
    // Every node is taken or down and no room was asked for: the result has nothing set.
    if (!pick) return {};
    auto made = std::make_shared<NodeSlot>();
    NodeSlot& slot = *made;
    slot.doing = "logging on";
    slot.from = std::move(from);
    slot.via = std::string(via);
    slot.messages = std::move(messages);
    slot.hangup = std::move(hangup);
    slot.spy = std::move(spy);
    slot.user = 0;
    slot.since = now_unix();
    // Tells this call from a later one on the same node; see node_still_taken.
    slot.taken_at = clock().now_steady();
    slot.node = static_cast<uint16_t>(*pick + 1);
    slot.quiet = false;
    nodes[*pick] = std::move(made);
    // Reset by hand, as change_slot needs an occupied slot to copy.
    t.all.reset();
    t.listed.reset();
    NodeTaken got;
    got.node = static_cast<uint16_t>(*pick + 1);
    return got;
  });
  if (taken.node) note_change(Shown::nodes);
  if (taken.making_room) {
    // The flag first: the message wakes the caller's key wait, which then
    // shows it and sees the flag.
    if (victim_hangup) victim_hangup->store(true);
    (void)node_send(s, *taken.making_room, std::string(kMadeRoomText));
  }
  return taken;
}

// The number alone is not enough, since the node may have been released and given to someone else
// in between.
bool node_still_taken(Server& s, uint16_t node, Clock::steady_point taken_at) {
  auto i = slot_index(s, node);
  if (!i) return false;
  return s.nodes.with([&](NodeTable& t) { return t.slots[*i] && t.slots[*i]->taken_at == taken_at; });
}

std::optional<uint16_t> alloc_node(Server& s, std::string_view via, std::string from,
                                   Sender<std::string> messages, HangupFlag hangup,
                                   std::shared_ptr<ScreenTap> spy) {
  // A cap of 0 sets no limit on callers still logging on from one address.
  return alloc_node_within_share(s, via, std::move(from), std::move(messages), std::move(hangup), std::move(spy), 0)
      .node;
}

void node_logon(Server& s, uint16_t node, std::string alias, std::string location, int64_t user,
                bool quiet) {
  // Without exclusive the logon cannot be refused, so the result is dropped.
  node_logon_unless_elsewhere(s, node, std::move(alias), std::move(location), user, quiet, false);
}

bool node_logon_unless_elsewhere(Server& s, uint16_t node, std::string alias, std::string location,
                                 int64_t user, bool quiet, bool exclusive, bool sysop) {
  const bool on = s.nodes.with([&](NodeTable& t) {
    // The search and the write share one hold of the lock, so two logons of the same user at once
    // cannot both pass. With user 7 on node 2, an exclusive logon on node 3 gives false, unless
    // node 2 is already leaving.
    if (exclusive)
      for (const auto& n : t.slots)
        if (n && n->user == user && n->node != node && !n->leaving) return false;
    auto i = slot_index(s, node);
    // True means only that no other node stood in the way: for a bad number or an empty slot
    // nothing is written.
    if (!i || !t.slots[*i]) return true;
    change_slot(t, *i, [&](NodeSlot& slot) {
      slot.alias = std::move(alias);
      slot.location = std::move(location);
      slot.user = user;
      slot.quiet = quiet;
      slot.sysop = sysop;
      slot.doing = "at the main menu";
    });
    return true;
  });
  if (on) note_change(Shown::nodes);
  return on;
}

// From here the call no longer counts towards the address's node cap or blocks an exclusive logon
// elsewhere, though the slot stays taken until it is released. A second call changes nothing.
void node_leaving(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return;
  s.nodes.with([&](NodeTable& t) {
    if (!t.slots[*i] || t.slots[*i]->leaving) return;
    change_slot(t, *i, [](NodeSlot& slot) { slot.leaving = true; });
  });
}

void node_set_doing(Server& s, uint16_t node, std::string doing) {
  auto i = slot_index(s, node);
  if (!i) return;
  // A menu drawn again says what the node was doing already: nothing
  // changes, so no list is made again and no kept page goes stale.
  const bool changed = s.nodes.with([&](NodeTable& t) {
    if (!t.slots[*i] || t.slots[*i]->doing == doing) return false;
    change_slot(t, *i, [&](NodeSlot& slot) { slot.doing = std::move(doing); });
    return true;
  });
  if (changed) note_change(Shown::nodes);
}

// Gives true when this release took the node down, in which case the caller has the log line to
// write, as node_release does.
bool node_release_quietly(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return false;
  // The slot's sender and its shares of the hang-up flag and the tap go
  // after the lock is let go (or with the last list that holds it).
  std::shared_ptr<const NodeSlot> gone;
  s.nodes.with([&](NodeTable& t) {
    gone.swap(t.slots[*i]);
    if (!gone) return;
    t.all.reset();
    t.listed.reset();
  });
  if (gone) note_change(Shown::nodes);
  gone.reset();
  // The two door maps are cleared from both sides: here the node is the value, so every entry is
  // searched; in node_doors it is the key.
  s.door_nodes.with([&](auto& m) {
    std::erase_if(m, [&](const auto& kv) { return kv.second == node; });
  });
  s.node_doors.with([&](auto& m) { m.erase(node); });
  return s.flags.with([&](auto& flags) {
    auto& f = flags[*i];
    // A down asked for during the call takes effect now. The request is cleared with it, so a
    // second release gives false and nothing is logged twice.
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

// Built on the first read after a change and then shared by every reader until the next one. The
// list is a snapshot: callers who come or go later do not alter it.
NodeList online_nodes(Server& s) {
  return s.nodes.with([](NodeTable& t) {
    if (!t.all) t.all = make_list(t, true);
    return NodeList(t.all);
  });
}

// Leaves quiet nodes out, and is kept apart from the full list so that neither read spoils the
// other's.
NodeList online_nodes_list(Server& s) {
  return s.nodes.with([](NodeTable& t) {
    if (!t.listed) t.listed = make_list(t, false);
    return NodeList(t.listed);
  });
}

bool node_send(Server& s, uint16_t node, std::string text) {
  auto i = slot_index(s, node);
  if (!i) return false;
  // Only the pointer is taken under the lock; it keeps the slot and its sender alive for the send,
  // even if the node is released meanwhile.
  auto to = s.nodes.with([&](const NodeTable& t) { return t.slots[*i]; });
  return to && to->messages.send(std::move(text));
}

bool user_send(Server& s, int64_t user, std::string_view text) {
  bool any = false;
  for (const NodeSlot& n : online_nodes(s))
    if (n.user == user) any = n.messages.send(std::string(text)) || any;
  return any;
}

// alerts_off must be sorted ascending for the binary search. With {3, 8}, user 5 hears the alert
// and user 8 does not; callers still at the prompts have user 0 and are passed over.
void send_alert(const NodeList& on, uint16_t from_node, const std::vector<int64_t>& alerts_off,
                std::string_view text) {
  const std::string line = "\001n\001g" + std::string(text);
  for (const NodeSlot& slot : on)
    if (slot.node != from_node && slot.user > 0 &&
        !std::binary_search(alerts_off.begin(), alerts_off.end(), slot.user))
      slot.messages.send(line);
}

void alert_other_nodes(Server& s, uint16_t from_node, std::string_view text) {
  // The list is taken first and no table lock is held while the database is read.
  const NodeList on = online_nodes(s);
  std::vector<int64_t> off;
  try {
    off = users_with_alerts_off(s.db);
  } catch (const std::exception& e) {
    // Unreadable switches count as on: everyone hears of it.
    spdlog::warn("alerts: {}", to_error(e).joined());
  }
  send_alert(on, from_node, off, text);
}

// The caller shares ownership, so the tap stays valid after the node is released.
std::shared_ptr<ScreenTap> node_spy_screen(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return nullptr;
  return s.nodes.with([&](const NodeTable& t) { return t.slots[*i] ? t.slots[*i]->spy : nullptr; });
}

void spy_set_geometry(Server& s, uint16_t node, uint16_t cols, uint16_t rows, bool utf8) {
  auto tap = node_spy_screen(s, node);
  if (!tap) return;
  // Sizes out of range are pulled in, not refused: 10 columns become 20, and 200 rows become 100.
  tap->cols = std::clamp<uint16_t>(cols, 20, 255);
  tap->rows = std::clamp<uint16_t>(rows, 5, 100);
  tap->utf8 = utf8;
}

// ---- Settings ----------------------------------------------------------------

std::shared_ptr<const Config> current_config(const Server& s) { return s.settings.get(); }

// The new settings come from the folder of the present ones. They are put in place last, so if
// loading throws, the old ones stay in force.
void reload_config(Server& s) {
  std::filesystem::path home = s.settings.get()->home;
  auto fresh = std::make_shared<const Config>(load_config(home));
  // A value the new settings refused is said, as at start: its default holds.
  for (const std::string& refused : fresh->refused) spdlog::warn("Problem: {}", refused);
  s.settings.set(std::move(fresh));
}

// Minutes are cut off, hours and days rounded to one decimal: 3599 gives "59m", 5400 "1.5h" and
// 86400 "1.0d". Rounding makes 86399 come out as "24.0h". A negative time counts as 0.
std::string uptime_text_for_seconds(int64_t secs) {
  if (secs < 0) secs = 0;
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{:.1f}h", static_cast<double>(secs) / 3600.0);
  return fmt::format("{:.1f}d", static_cast<double>(secs) / 86400.0);
}

std::string uptime_text(const Server& s) {
  // The steady clock keeps the figure right when the wall clock is set.
  auto elapsed = clock().now_steady() - s.started;
  return uptime_text_for_seconds(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// ---- Node control --------------------------------------------------------------

NodeFlags node_flags(Server& s, uint16_t node) {
  auto i = slot_index(s, node);
  if (!i) return {};
  return s.flags.with([&](const auto& f) { return f[*i]; });
}

// Does not disturb a caller already on the node; it only makes alloc_node_within_share choose the
// node last.
void node_set_locked(Server& s, uint16_t node, bool on) {
  auto i = slot_index(s, node);
  if (!i) return;
  s.flags.with([&](auto& f) { f[*i].locked = on; });
}

// The text returned says what happened. A free node goes down at once; an occupied one is only
// marked, and node_release_quietly finishes the job. Bringing a node up also cancels such a
// pending mark.
std::string node_set_down(Server& s, uint16_t node, bool down) {
  auto i = slot_index(s, node);
  bool occupied = i && s.nodes.with([&](const NodeTable& t) { return t.slots[*i] != nullptr; });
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
  return s.nodes.with([&](const NodeTable& t) { return t.slots[*i] && t.slots[*i]->quiet; });
}

// Asks the set kept by user id, which holds whether or not the user is on; node_is_quiet asks the
// slot of the present call.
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
  // The user's present calls are changed as well, on every node they hold. Slots that already
  // agree are left alone, so the kept lists are not dropped for nothing.
  s.nodes.with([&](NodeTable& t) {
    for (size_t i = 0; i < t.slots.size(); ++i)
      if (t.slots[i] && t.slots[i]->user == user && t.slots[i]->quiet != on)
        change_slot(t, i, [&](NodeSlot& slot) { slot.quiet = on; });
  });
  note_change(Shown::nodes);
}

// Words come in a fixed order, such as "locked, quiet". An ordinary node or a number out of range
// gives an empty text.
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
