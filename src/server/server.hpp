// The state of the running system, shared by every listener, caller session,
// web handler and the event scheduler: the node table and the sysop's node
// controls, the settings snapshot, the shared tables, the database and the
// event queue.
//
// Locks: `nodes` before `flags`, and only alloc_node holds both; every other
// lock is taken alone. No lock here is held while the database is used. All
// operations are short and never wait for anything else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "server/chat_hub.hpp"
#include "server/filter.hpp"
#include "server/spy_tap.hpp"

namespace kestrove {

// A value behind its own mutex: `with(fn)` runs fn on it under the lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lk(mutex_);
    return fn(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lk(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct Session;
class Registry;
class CallEndWriter;

// Set by the sysop to end a call; the session watches it.
using HangupFlag = std::shared_ptr<std::atomic<bool>>;

// One occupied node.
struct NodeSlot {
  std::string alias;     // empty while logging on
  std::string location;  // empty while logging on
  std::string doing;     // "logging on", "at the main menu", ...
  std::string from;      // the peer's IP address, no port
  std::string via;       // "Telnet", "RLogin", "SSH" or "Web"
  Sender<std::string> messages;
  HangupFlag hangup;
  std::shared_ptr<ScreenTap> spy;
  int64_t user = 0;  // 0 while logging on
  int64_t since = 0; // Unix seconds when the node was taken
  uint16_t node = 0;
  bool quiet = false;
  bool sysop = false;    // logged on at sysop level: not counted in its address's nodes
  // The caller has logged off and is being said goodbye to: the user may
  // log on again elsewhere, and the node is not counted for its address.
  bool leaving = false;
  // Monotonic time the node was taken; the caller is ending to make room
  // for a new one (not counted for its address any more).
  Clock::steady_point taken_at{};
  bool making_room = false;
};

// The occupied slots at one moment, in node order. Shared and never changed:
// taking it copies no slot, however many callers are on. Iterates as
// `const NodeSlot&`.
class NodeList {
 public:
  using Slots = std::vector<std::shared_ptr<const NodeSlot>>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeSlot;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeSlot*;
    using reference = const NodeSlot&;
    iterator() = default;
    explicit iterator(Slots::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    Slots::const_iterator at_{};
  };

  NodeList() = default;
  explicit NodeList(std::shared_ptr<const Slots> slots) : slots_(std::move(slots)) {}
  // A list of slots made by hand (the node table makes its own).
  NodeList(std::initializer_list<NodeSlot> slots);

  iterator begin() const { return slots_ ? iterator(slots_->begin()) : iterator(); }
  iterator end() const { return slots_ ? iterator(slots_->end()) : iterator(); }
  size_t size() const { return slots_ ? slots_->size() : 0; }
  bool empty() const { return size() == 0; }
  const NodeSlot& operator[](size_t i) const { return *(*slots_)[i]; }
  // Names this very list without keeping it (or its slots' taps and
  // channels) alive; same() holds while it lives.
  std::weak_ptr<const Slots> weak() const { return slots_; }
  bool same(const std::weak_ptr<const Slots>& w) const {
    auto p = w.lock();
    return p && p == slots_;
  }

 private:
  std::shared_ptr<const Slots> slots_;
};

// The node table: entry i is node i+1, null while free. A slot is never
// changed in place; a change puts a changed copy in its entry, so the lists
// handed out stay as they were, and the lists are made again on the first
// read after a change.
struct NodeTable {
  std::vector<std::shared_ptr<const NodeSlot>> slots;
  std::shared_ptr<const NodeList::Slots> all;     // every occupied slot
  std::shared_ptr<const NodeList::Slots> listed;  // without the quiet callers
};

// The sysop's controls of one node, in memory only.
struct NodeFlags {
  bool locked = false;
  bool down = false;
  bool down_after_call = false;
  bool operator==(const NodeFlags&) const = default;
};

// The current settings: readers copy the handle, a reload swaps it whole.
// Each thread keeps a handle of its own to the snapshot it last got, so that
// asking (every web request asks) takes no lock and touches no count that
// every core shares; a reload is seen at the next ask. A thread that asks no
// more holds its last snapshot until it ends or asks again.
class SettingsCell {
 public:
  explicit SettingsCell(std::shared_ptr<const Config> c);
  std::shared_ptr<const Config> get() const;
  void set(std::shared_ptr<const Config> c);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Config> current_;
  // Names the snapshot in current_, unique among every cell's snapshots.
  std::atomic<uint64_t> serial_;
};

struct Server {
  Server(Config config, Db db, Sender<std::string> events);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Guarded<NodeTable> nodes;
  Guarded<std::vector<NodeFlags>> flags;                 // same indexing
  ChatHub chat;
  SettingsCell settings;
  Guarded<std::map<std::string, uint16_t>> door_nodes;  // door in use -> node
  Guarded<std::map<uint16_t, std::string>> node_doors;  // node -> door it is in
  AddrTable filter;  // the connection filter's memory per caller address
  Guarded<std::set<int64_t>> quiet_users;
  Db db;
  Sender<std::string> events;  // job and event names for the scheduler
  Clock::steady_point started;
  const uint16_t node_count;  // N: [bbs] nodes at start, at least 1
  // What the features registered; each session takes it at its start.
  std::shared_ptr<const Registry> features;
  // The ends of calls waiting to be written (server/call_ends.hpp).
  std::shared_ptr<CallEndWriter> call_ends;
};

// Without an event queue's sender (tests, one-shot work) queued jobs go
// nowhere.
std::shared_ptr<Server> server_new(Config config, Db db, Sender<std::string> events = {});

// ---- The node table ---------------------------------------------------------

// Takes a free node that is not down, an unlocked one first; none when no
// node can be given ("Sorry, all nodes are busy. Please call back later.").
std::optional<uint16_t> alloc_node(Server& s, std::string_view via, std::string from,
                                   Sender<std::string> messages, HangupFlag hangup,
                                   std::shared_ptr<ScreenTap> spy);
// The caller has logged on: "at the main menu". Nothing for a free node.
void node_logon(Server& s, uint16_t node, std::string alias, std::string location, int64_t user,
                bool quiet);
// node_logon, unless `exclusive` and the user is on another node already
// (one that is not leaving): false then, and nothing changes. One hold of the
// node table, so two log-ons of one user cannot both pass. `sysop`: the
// node no longer counts among its address's nodes.
bool node_logon_unless_elsewhere(Server& s, uint16_t node, std::string alias, std::string location,
                                 int64_t user, bool quiet, bool exclusive, bool sysop = false);
// The caller has logged off: from now on the user may log on elsewhere
// although this call is still ending.
void node_leaving(Server& s, uint16_t node);
void node_set_doing(Server& s, uint16_t node, std::string doing);
// Frees the node, its door entries, and takes it down when the sysop asked
// for that after the call. Called on every way out of a session.
// Writes the activity log line when it took the node down, so it waits on
// the database: from a coroutine use node_release_quietly and await the
// line (node_down_log_text) on the blocking pool.
void node_release(Server& s, uint16_t node);
// node_release without the log line: true when the node was taken down.
bool node_release_quietly(Server& s, uint16_t node);
inline const char* node_down_log_text() { return "node is down (the sysop took it down)"; }
// The occupied slots in node order (all / without quiet callers).
NodeList online_nodes(Server& s);
NodeList online_nodes_list(Server& s);
// Queues a line for a node's caller; false when the node is free or unknown
// or its session has gone.
bool node_send(Server& s, uint16_t node, std::string text);
// Queues a copy for every node the user is on; true when one was queued.
bool user_send(Server& s, int64_t user, std::string_view text);
// Tells the other logged-on callers who accept alerts, in green. Reads who
// has alerts off from the database; a coroutine awaits that read on the
// blocking pool and sends with send_alert.
void alert_other_nodes(Server& s, uint16_t from_node, std::string_view text);
// Queues the alert line for the logged-on callers of `on` other than
// `from_node` whose user is not among `alerts_off` (ascending), each by the
// channel of the caller in the list: a node that has changed hands since does
// not pass it to its next caller.
void send_alert(const NodeList& on, uint16_t from_node, const std::vector<int64_t>& alerts_off,
                std::string_view text);
std::shared_ptr<ScreenTap> node_spy_screen(Server& s, uint16_t node);
// Publishes a session's screen size (columns 20..255, rows 5..100) and
// character set to its node's tap.
void spy_set_geometry(Server& s, uint16_t node, uint16_t cols, uint16_t rows, bool utf8);

// ---- Settings ----------------------------------------------------------------

std::shared_ptr<const Config> current_config(const Server& s);
// Loads the settings of the BBS folder anew and swaps them in; on failure
// throws the loading error and the old settings stay. The node count and the
// listeners keep their start values.
void reload_config(Server& s);

// Time since the server started: "59m", "1.0h", "23.5h", "1.0d".
std::string uptime_text(const Server& s);
std::string uptime_text_for_seconds(int64_t secs);

// ---- Node control --------------------------------------------------------------

NodeFlags node_flags(Server& s, uint16_t node);
void node_set_locked(Server& s, uint16_t node, bool on);
// "down", "down when the caller leaves", "up" or "no such node".
std::string node_set_down(Server& s, uint16_t node, bool down);
bool node_is_quiet(Server& s, uint16_t node);
bool user_is_quiet(Server& s, int64_t user);
void user_set_quiet(Server& s, int64_t user, bool on);
// "locked", "down", "down after this call", "quiet", joined by ", ".
std::string node_state_text(Server& s, uint16_t node);

}  // namespace kestrove
