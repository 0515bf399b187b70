// Nodes taken by callers still logging on, counted by where they come from,
// so that one address cannot hold every node before anyone has logged on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/server.hpp"

namespace kestrove {

// What the per-address limits count by: the address itself for IPv4, its
// /64 network for IPv6 (one subscriber usually holds a whole /64).
std::string address_share_key(std::string_view ip);

struct NodeTaken {
  std::optional<uint16_t> node;
  bool address_full = false;  // refused: `from` holds its share already
  bool address_at_cap = false;  // refused: `from` holds `node_cap` nodes already
  // No node was free: this node's caller, who had not logged on, is ending
  // to make room (its address `room_from`); the node is free once it has gone.
  std::optional<uint16_t> making_room;
  std::string room_from;
  Clock::steady_point room_taken_at{};
};

// What a caller ended to make room is told.
inline constexpr std::string_view kMadeRoomText =
    "Sorry, all nodes are busy and you had not logged on: your call ends to let another caller in.";

// alloc_node, unless `from` (by address_share_key) already holds `cap`
// nodes whose callers have not logged on yet, or `node_cap` nodes in all
// (logged on or not; the nodes of logged-on sysops and of callers leaving
// are not counted); 0 is no limit. The counts and the taking are one step
// under the node table's lock. When no node is free and `make_room_after` is
// given, the caller of a node not logged on that long is hung up to make
// room (edge_pick_room chooses which); the node is not taken then.
NodeTaken alloc_node_within_share(Server& s, std::string_view via, std::string from, Sender<std::string> messages,
                                  HangupFlag hangup, std::shared_ptr<ScreenTap> spy, uint32_t cap,
                                  uint32_t node_cap = 0,
                                  std::optional<std::chrono::seconds> make_room_after = std::nullopt);
// Whether `node` is still held by the call that took it at `taken_at`.
bool node_still_taken(Server& s, uint16_t node, Clock::steady_point taken_at);

}  // namespace kestrove
