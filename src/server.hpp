// Placeholder of the server state until the server branch lands: the node
// table operations the caller sessions use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channel.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "db.hpp"
#include "filter.hpp"

namespace kestrove {

struct Session;
struct ScreenTap {};

struct NodeSlot {
  std::string alias;
  std::string location;
  std::string doing;
  std::string from;
  std::string via;
  Sender<std::string> messages;
  std::shared_ptr<std::atomic<bool>> hangup;
  std::shared_ptr<ScreenTap> spy;
  int64_t user = 0;
  int64_t since = 0;
  uint16_t node = 0;
  bool quiet = false;
};

struct NodeFlags {
  bool locked = false;
  bool down = false;
  bool down_after_call = false;
};

struct Server {
  std::mutex nodes_mutex;
  std::vector<std::optional<NodeSlot>> nodes;
  std::mutex flags_mutex;
  std::vector<NodeFlags> flags;
  std::shared_mutex settings_mutex;
  std::shared_ptr<const Config> settings;
  AddrTable filter;
  std::mutex quiet_mutex;
  std::set<int64_t> quiet_users;
  Db db;
  Sender<std::string> events;  // job and event names for the scheduler
};

std::shared_ptr<Server> server_new(Config config, Db db);
std::shared_ptr<const Config> current_config(Server& s);
std::optional<uint16_t> alloc_node(Server& s, std::string_view via, std::string from,
                                   Sender<std::string> messages,
                                   std::shared_ptr<std::atomic<bool>> hangup,
                                   std::shared_ptr<ScreenTap> spy);
void node_logon(Server& s, uint16_t node, std::string alias, std::string location, int64_t user,
                bool quiet);
// node_logon, unless `exclusive` and the user is on another node already
// (false then, and nothing changes); one hold of the node table.
bool node_logon_unless_elsewhere(Server& s, uint16_t node, std::string alias, std::string location,
                                 int64_t user, bool quiet, bool exclusive);
void node_set_doing(Server& s, uint16_t node, std::string text);
void node_release(Server& s, uint16_t node);
NodeFlags node_flags(Server& s, uint16_t node);
bool node_is_quiet(Server& s, uint16_t node);
bool user_is_quiet(Server& s, int64_t user);
std::vector<NodeSlot> online_nodes(Server& s);
bool node_send(Server& s, uint16_t node, std::string text);
// Queues a copy for every node the user is on; true when one was queued.
bool user_send(Server& s, int64_t user, std::string_view text);
void alert_other_nodes(Session& session, std::string_view text);
void spy_set_geometry(Session& session);
std::string uptime_text(Server& s);

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<decltype(fn())> {
  co_return fn();
}

}  // namespace kestrove
