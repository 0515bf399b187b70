#include "server/chat_hub.hpp"

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/wake_list.hpp"

namespace kestrove {

namespace detail {

// One room's broadcast: a ring of the last events sent, numbered by a
// running sequence; each receiver keeps the sequence it reads next.
struct ChatBroadcast {
  std::mutex mutex;
  std::deque<ChatEvent> held;  // sequences [first, first + held.size())
  uint64_t first = 0;
  size_t receivers = 0;
  bool closed = false;
  WakeList wakes;  // the receivers'

  uint64_t end() const { return first + held.size(); }
  void send(const ChatEvent& e) {
    std::lock_guard lk(mutex);
    held.push_back(e);
    while (held.size() > chat_channel_capacity) {
      held.pop_front();
      ++first;
    }
    wakes.wake_all();
  }
};

}  // namespace detail

ChatReceiver::ChatReceiver(std::shared_ptr<detail::ChatBroadcast> b) : b_(std::move(b)) {
  if (!b_) return;
  std::lock_guard lk(b_->mutex);
  ++b_->receivers;
  next_ = b_->end();
}

ChatReceiver::ChatReceiver(ChatReceiver&& o) noexcept
    : b_(std::move(o.b_)), next_(o.next_), wake_(std::exchange(o.wake_, 0)) {}

ChatReceiver& ChatReceiver::operator=(ChatReceiver&& o) noexcept {
  if (this != &o) {
    ChatReceiver old(std::move(*this));
    b_ = std::move(o.b_);
    next_ = o.next_;
    wake_ = std::exchange(o.wake_, 0);
  }
  return *this;
}

ChatReceiver::~ChatReceiver() {
  if (!b_) return;
  drop_wake();
  std::lock_guard lk(b_->mutex);
  --b_->receivers;
}

void ChatReceiver::drop_wake() {
  if (!b_ || wake_ == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lk(b_->mutex);
    dropped = b_->wakes.take(wake_);
  }
  wake_ = 0;
}

void ChatReceiver::on_send(std::function<void()> wake) {
  if (!b_) return;
  drop_wake();
  std::lock_guard lk(b_->mutex);
  wake_ = b_->wakes.add(std::move(wake));
}

bool ChatReceiver::ready() const {
  if (!b_) return false;
  std::lock_guard lk(b_->mutex);
  return next_ < b_->end();
}

ChatReceive ChatReceiver::try_receive() {
  ChatReceive r;
  if (!b_) {
    r.kind = ChatReceive::Kind::Closed;
    return r;
  }
  std::lock_guard lk(b_->mutex);
  if (next_ < b_->first) {
    r.kind = ChatReceive::Kind::Lagged;
    r.skipped = b_->first - next_;
    next_ = b_->first;
    return r;
  }
  if (next_ >= b_->end()) {
    r.kind = b_->closed ? ChatReceive::Kind::Closed : ChatReceive::Kind::Empty;
    return r;
  }
  r.kind = ChatReceive::Kind::Event;
  r.event = b_->held[next_ - b_->first];
  ++next_;
  return r;
}

ChatHub::ChatHub() = default;

ChatHub::~ChatHub() {
  for (auto& [name, room] : rooms_) {
    std::lock_guard lk(room.sender->mutex);
    room.sender->closed = true;
  }
}

ChatRoom& ChatHub::get_or_create(std::string_view name) {
  auto it = rooms_.find(name);
  if (it != rooms_.end()) return it->second;
  ChatRoom room;
  room.sender = std::make_shared<detail::ChatBroadcast>();
  room.is_private = name.starts_with("private-");
  return rooms_.emplace(std::string(name), std::move(room)).first->second;
}

void ChatHub::post_event(std::string_view name, int64_t user, std::string_view from,
                         std::string_view where, ChatEventKind kind, std::string_view text) {
  std::lock_guard lk(rooms_mutex_);
  ChatRoom& room = get_or_create(name);
  ChatEvent e{std::string(from), std::string(where), std::string(text), ++room.last_id,
              now_unix(),        user,               kind};
  room.history.push_back(e);
  while (room.history.size() > chat_history_limit) room.history.pop_front();
  bool watched;
  {
    std::lock_guard blk(room.sender->mutex);
    watched = room.sender->receivers > 0;
  }
  if (watched) room.sender->send(e);
}

ChatSubscription ChatHub::subscribe(std::string_view name, int64_t user, std::string_view who,
                                    std::string_view where) {
  ChatSubscription sub;
  {
    std::lock_guard lk(rooms_mutex_);
    ChatRoom& room = get_or_create(name);
    sub.receiver = ChatReceiver(room.sender);
    const size_t n = std::min(room.history.size(), chat_recent_count);
    sub.recent.assign(room.history.end() - std::ptrdiff_t(n), room.history.end());
    std::erase_if(room.members,
                  [&](const ChatMember& m) { return m.user == user && m.where == where; });
    room.members.push_back(ChatMember{std::string(who), user, std::string(where)});
  }
  post_event(name, user, who, where, ChatEventKind::Join, "");
  return sub;
}

void ChatHub::leave(std::string_view name, int64_t user, std::string_view who,
                    std::string_view where) {
  post_event(name, user, who, where, ChatEventKind::Leave, "");
  std::lock_guard lk(rooms_mutex_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return;
  ChatRoom& room = it->second;
  std::erase_if(room.members,
                [&](const ChatMember& m) { return m.user == user && m.where == where; });
  if (room.is_private && room.members.empty()) {
    {
      std::lock_guard blk(room.sender->mutex);
      room.sender->closed = true;
    }
    rooms_.erase(it);
  }
}

std::vector<ChatEvent> ChatHub::room_history(std::string_view name, uint64_t after) {
  std::vector<ChatEvent> out;
  std::lock_guard lk(rooms_mutex_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return out;
  for (const ChatEvent& e : it->second.history)
    if (e.id > after) out.push_back(e);
  return out;
}

std::vector<ChatMember> ChatHub::room_members(std::string_view name) {
  std::lock_guard lk(rooms_mutex_);
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return {};
  return it->second.members;
}

std::vector<ChatRoomEntry> ChatHub::list_rooms() {
  std::vector<ChatRoomEntry> out;
  {
    std::lock_guard lk(rooms_mutex_);
    for (const auto& [name, room] : rooms_)
      if (!room.is_private && !room.members.empty())
        out.push_back(ChatRoomEntry{name, room.members.size()});
  }
  std::sort(out.begin(), out.end(),
            [](const ChatRoomEntry& a, const ChatRoomEntry& b) { return a.name < b.name; });
  return out;
}

std::vector<ChatRoomSummary> ChatHub::room_summaries() {
  std::vector<ChatRoomSummary> out;
  std::lock_guard lk(rooms_mutex_);
  for (const auto& [name, room] : rooms_) {
    if (!room.is_private || room.members.empty()) continue;
    ChatRoomSummary s{name, {}};
    for (const ChatMember& m : room.members) s.members.push_back(m.name + " (" + m.where + ")");
    out.push_back(std::move(s));
  }
  return out;
}

ChatInvite ChatHub::invite(uint16_t from_node, std::string_view from, uint16_t to_node,
                           std::string_view about) {
  std::lock_guard clk(counter_mutex_);
  const uint64_t n = next_private_++;
  ChatInvite inv{std::string(from), std::string(about), "private-" + std::to_string(n), n,
                 now_unix(),        from_node,          to_node};
  std::lock_guard ilk(invites_mutex_);
  std::erase_if(invitations_, [&](const ChatInvite& i) { return i.from_node == from_node; });
  invitations_.push_back(inv);
  return inv;
}

std::vector<ChatInvite> ChatHub::invites_for(uint16_t node, bool is_sysop) {
  std::vector<ChatInvite> out;
  std::lock_guard lk(invites_mutex_);
  for (const ChatInvite& i : invitations_)
    if (i.to_node == node || (is_sysop && i.to_node == 0)) out.push_back(i);
  return out;
}

std::vector<ChatInvite> ChatHub::invites_snapshot() {
  std::lock_guard lk(invites_mutex_);
  return invitations_;
}

std::optional<ChatInvite> ChatHub::take_invite(uint64_t id) {
  std::lock_guard lk(invites_mutex_);
  auto it = std::find_if(invitations_.begin(), invitations_.end(),
                         [&](const ChatInvite& i) { return i.id == id; });
  if (it == invitations_.end()) return std::nullopt;
  ChatInvite inv = *it;
  invitations_.erase(it);
  return inv;
}

void ChatHub::cancel_invites(uint16_t from_node) {
  std::lock_guard lk(invites_mutex_);
  std::erase_if(invitations_, [&](const ChatInvite& i) { return i.from_node == from_node; });
}

}  // namespace kestrove
