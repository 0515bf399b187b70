// The chat hub: the rooms, the pending private-chat invitations and sysop
// pages, and the sysop's availability. It lives in memory only, one per
// server run, shared by every caller's task and the web chat.
//
// Locks: `chat_invite` takes the counter mutex, then the invitations mutex;
// every other operation holds one hub mutex at a time, only for in-memory
// work, and returns copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

enum class ChatEventKind { Say, Action, Join, Leave, Notice };

struct ChatEvent {
  std::string from;
  std::string where;
  std::string text;
  uint64_t id = 0;
  int64_t time = 0;
  int64_t user = 0;
  ChatEventKind kind = ChatEventKind::Say;
};

struct ChatMember {
  std::string name;
  int64_t user = 0;
  std::string where;
};

struct ChatInvite {
  std::string from;
  std::string about;
  std::string room;
  uint64_t id = 0;
  int64_t time = 0;
  uint16_t from_node = 0;
  uint16_t to_node = 0;  // 0: a sysop page
};

struct ChatRoomEntry {
  std::string name;
  size_t members = 0;
  bool operator==(const ChatRoomEntry&) const = default;
};

struct ChatRoomSummary {
  std::string name;
  std::vector<std::string> members;  // "Alice (node 3)"
};

namespace detail {
struct ChatBroadcast;
}

// What one read of a receiver gives.
struct ChatReceive {
  enum class Kind { Event, Empty, Lagged, Closed } kind = Kind::Empty;
  ChatEvent event;       // Event
  uint64_t skipped = 0;  // Lagged
};

// The reading end of a room's broadcast: it sees every event sent after it
// was made, in order. A reader more than the channel's capacity behind loses
// the oldest and is told how many; the sender never waits for anyone.
class ChatReceiver {
 public:
  ChatReceiver() = default;
  explicit ChatReceiver(std::shared_ptr<detail::ChatBroadcast> b);
  ChatReceiver(ChatReceiver&& o) noexcept;
  ChatReceiver& operator=(ChatReceiver&& o) noexcept;
  ChatReceiver(const ChatReceiver&) = delete;
  ChatReceiver& operator=(const ChatReceiver&) = delete;
  ~ChatReceiver();
  ChatReceive try_receive();
  // Whether a try_receive would give an event or a lag.
  bool ready() const;
  // Sets what each later event sent to the room calls, on the sender's
  // thread under the broadcast's lock: it must be quick and must not touch
  // the hub. Dropped with the receiver.
  void on_send(std::function<void()> wake);

 private:
  void drop_wake();
  std::shared_ptr<detail::ChatBroadcast> b_;
  uint64_t next_ = 0;
  uint64_t wake_ = 0;  // this receiver's entry in the broadcast's wakes
};

struct ChatRoom {
  std::deque<ChatEvent> history;
  std::vector<ChatMember> members;
  std::shared_ptr<detail::ChatBroadcast> sender;
  uint64_t last_id = 0;
  bool is_private = false;
};

struct ChatSubscription {
  ChatReceiver receiver;
  std::vector<ChatEvent> recent;  // at most 15, oldest first
};

inline constexpr size_t chat_history_limit = 200;
inline constexpr size_t chat_channel_capacity = 256;
inline constexpr size_t chat_recent_count = 15;

class ChatHub {
 public:
  ChatHub();
  ChatHub(const ChatHub&) = delete;
  ChatHub& operator=(const ChatHub&) = delete;
  ~ChatHub();

  void post_event(std::string_view room, int64_t user, std::string_view from,
                  std::string_view where, ChatEventKind kind, std::string_view text);
  ChatSubscription subscribe(std::string_view room, int64_t user, std::string_view name,
                             std::string_view where);
  void leave(std::string_view room, int64_t user, std::string_view name, std::string_view where);
  std::vector<ChatEvent> room_history(std::string_view room, uint64_t after);
  std::vector<ChatMember> room_members(std::string_view room);
  std::vector<ChatRoomEntry> list_rooms();
  std::vector<ChatRoomSummary> room_summaries();
  ChatInvite invite(uint16_t from_node, std::string_view from, uint16_t to_node,
                    std::string_view about);
  std::vector<ChatInvite> invites_for(uint16_t node, bool is_sysop);
  std::vector<ChatInvite> invites_snapshot();
  std::optional<ChatInvite> take_invite(uint64_t id);
  void cancel_invites(uint16_t from_node);

  std::atomic<bool> sysop_available{true};
  // Not one indivisible step: two flips at once may both store one value.
  void flip_sysop_available() { sysop_available.store(!sysop_available.load()); }

 private:
  ChatRoom& get_or_create(std::string_view room);  // rooms_mutex_ held

  std::mutex invites_mutex_;
  std::vector<ChatInvite> invitations_;
  std::mutex counter_mutex_;
  uint64_t next_private_ = 1;
  std::mutex rooms_mutex_;
  std::map<std::string, ChatRoom, std::less<>> rooms_;
};

// The hub's operations under the names the features use.
inline void chat_post_event(ChatHub& h, std::string_view room, int64_t user, std::string_view from,
                            std::string_view where, ChatEventKind kind, std::string_view text) {
  h.post_event(room, user, from, where, kind, text);
}
inline ChatSubscription chat_subscribe(ChatHub& h, std::string_view room, int64_t user,
                                       std::string_view name, std::string_view where) {
  return h.subscribe(room, user, name, where);
}
inline void chat_leave(ChatHub& h, std::string_view room, int64_t user, std::string_view name,
                       std::string_view where) {
  h.leave(room, user, name, where);
}
inline std::vector<ChatMember> chat_room_members(ChatHub& h, std::string_view room) {
  return h.room_members(room);
}
inline std::vector<ChatRoomEntry> chat_list_rooms(ChatHub& h) { return h.list_rooms(); }
inline ChatInvite chat_invite(ChatHub& h, uint16_t from_node, std::string_view from,
                              uint16_t to_node, std::string_view about) {
  return h.invite(from_node, from, to_node, about);
}
inline std::vector<ChatInvite> chat_invites_for(ChatHub& h, uint16_t node, bool is_sysop) {
  return h.invites_for(node, is_sysop);
}
inline std::optional<ChatInvite> chat_take_invite(ChatHub& h, uint64_t id) {
  return h.take_invite(id);
}
inline void chat_cancel_invites(ChatHub& h, uint16_t from_node) { h.cancel_invites(from_node); }

}  // namespace kestrove
