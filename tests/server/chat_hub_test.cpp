#include "server/chat_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrove {
namespace {

std::vector<ChatEvent> drain(ChatReceiver& r, uint64_t* lagged = nullptr, bool* closed = nullptr) {
  std::vector<ChatEvent> out;
  for (;;) {
    ChatReceive got = r.try_receive();
    if (got.kind == ChatReceive::Kind::Event) {
      out.push_back(got.event);
    } else if (got.kind == ChatReceive::Kind::Lagged) {
      if (lagged) *lagged += got.skipped;
    } else {
      if (closed) *closed = got.kind == ChatReceive::Kind::Closed;
      return out;
    }
  }
}

void say(ChatHub& h, std::string_view room, int n) {
  for (int i = 1; i <= n; ++i)
    h.post_event(room, 9, "Web", "web", ChatEventKind::Say, "line " + std::to_string(i));
}

TEST(ChatHub, HistoryAndRecentEventsKeepTheirBounds) {
  struct Case {
    int posted;
    uint64_t first_held, last_held;  // of the whole history
    uint64_t first_recent;           // of a new subscriber's recent events
    size_t recent;
  };
  const Case cases[] = {
      {3, 1, 3, 1, 3},
      {20, 1, 20, 6, 15},
      {200, 1, 200, 186, 15},
      {201, 2, 201, 187, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted);
    ChatHub h;
    say(h, "Main", c.posted);
    const std::vector<ChatEvent> all = h.room_history("Main", 0);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().id, c.first_held);
    EXPECT_EQ(all.back().id, c.last_held);
    ChatSubscription sub = h.subscribe("Main", 1, "Alice", "node 3");
    ASSERT_EQ(sub.recent.size(), c.recent);
    EXPECT_EQ(sub.recent.front().id, c.first_recent);
    // The subscriber's own Join comes next, on its receiver only.
    std::vector<ChatEvent> got = drain(sub.receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ChatEventKind::Join);
    EXPECT_EQ(got[0].id, uint64_t(c.posted) + 1);
  }
  ChatHub h;
  say(h, "Main", 5);
  EXPECT_EQ(h.room_history("Main", 3).size(), 2u);
  EXPECT_TRUE(h.room_history("Nowhere", 0).empty());
}

TEST(ChatHub, MembersAreOnePerUserAndPlace) {
  ChatHub h;
  auto a = h.subscribe("Main", 1, "Alice", "node 3");
  auto b = h.subscribe("Main", 1, "Alice", "node 3");
  EXPECT_EQ(h.room_members("Main").size(), 1u);
  auto w = h.subscribe("Main", 1, "Alice", "web");
  ASSERT_EQ(h.room_members("Main").size(), 2u);
  h.leave("Main", 1, "Alice", "web");
  const auto left = h.room_members("Main");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].where, "node 3");
  // A public room stays with its history once empty, out of the list.
  h.leave("Main", 1, "Alice", "node 3");
  EXPECT_TRUE(h.list_rooms().empty());
  auto again = h.subscribe("Main", 2, "Bob", "node 4");
  EXPECT_FALSE(again.recent.empty());
}

TEST(ChatHub, PrivateRoomsGoWithTheirLastMember) {
  ChatHub h;
  auto a = h.subscribe("private-7", 1, "Alice", "node 3");
  auto b = h.subscribe("private-7", 2, "Bob", "node 4");
  h.leave("private-7", 2, "Bob", "node 4");
  EXPECT_EQ(h.room_members("private-7").size(), 1u);
  ASSERT_EQ(h.room_summaries().size(), 1u);
  EXPECT_EQ(h.room_summaries()[0].members, std::vector<std::string>{"Alice (node 3)"});
  h.leave("private-7", 1, "Alice", "node 3");
  EXPECT_TRUE(h.room_members("private-7").empty());
  EXPECT_TRUE(h.room_summaries().empty());
  // Alice's receiver reads what was sent, then reports the room closed.
  bool closed = false;
  auto got = drain(a.receiver, nullptr, &closed);
  EXPECT_TRUE(closed);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, ChatEventKind::Leave);
  // Leaving a room that is not there: a private one is gone again at once,
  // "Private-1" is public and stays.
  h.leave("private-9", 1, "Alice", "node 3");
  EXPECT_TRUE(h.room_history("private-9", 0).empty());
  h.leave("Private-1", 1, "Alice", "node 3");
  EXPECT_EQ(h.room_history("Private-1", 0).size(), 1u);
}

TEST(ChatHub, RoomListSortsByBytesAndLeavesOutPrivateAndEmpty) {
  ChatHub h;
  auto s1 = h.subscribe("apple", 1, "A", "node 1");
  auto s2 = h.subscribe("Zoo", 2, "B", "node 2");
  auto s3 = h.subscribe("Main", 3, "C", "node 3");
  auto s4 = h.subscribe("Main", 4, "D", "node 4");
  auto s5 = h.subscribe("private-1", 5, "E", "node 5");
  say(h, "Empty", 1);
  EXPECT_EQ(h.list_rooms(), (std::vector<ChatRoomEntry>{{"Main", 2}, {"Zoo", 1}, {"apple", 1}}));
}

TEST(ChatHub, InvitationLifeCycle) {
  ChatHub h;
  const ChatInvite first = h.invite(4, "Alice", 5, "private chat");
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.room, "private-1");
  // A node has one pending invitation, the newest; numbers are not reused.
  const ChatInvite second = h.invite(4, "Alice", 5, "private chat");
  EXPECT_EQ(second.room, "private-2");
  const ChatInvite page = h.invite(6, "Carol", 0, "help with doors");
  EXPECT_EQ(page.id, 3u);
  ASSERT_EQ(h.invites_snapshot().size(), 2u);
  EXPECT_EQ(h.invites_snapshot()[0].id, 2u);

  EXPECT_EQ(h.invites_for(5, false).size(), 1u);  // pages only for sysops
  EXPECT_EQ(h.invites_for(5, true).size(), 2u);
  EXPECT_EQ(h.invites_for(7, true).size(), 1u);
  EXPECT_TRUE(h.invites_for(7, false).empty());

  const auto taken = h.take_invite(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->from, "Alice");
  EXPECT_FALSE(h.take_invite(2));
  EXPECT_FALSE(h.take_invite(1));
  h.cancel_invites(6);
  EXPECT_TRUE(h.invites_snapshot().empty());
}

TEST(ChatHub, ASlowReceiverNeverHoldsUpTheOthers) {
  ChatHub h;
  auto slow = h.subscribe("Main", 1, "Slow", "node 1");
  auto quick = h.subscribe("Main", 2, "Quick", "node 2");
  drain(slow.receiver);
  drain(quick.receiver);
  // The quick reader keeps up after each line; the slow one never reads.
  uint64_t quick_got = 0;
  for (int i = 1; i <= 300; ++i) {
    h.post_event("Main", 3, "Talker", "node 3", ChatEventKind::Say, std::to_string(i));
    quick_got += drain(quick.receiver).size();
  }
  EXPECT_EQ(quick_got, 300u);
  uint64_t lagged = 0;
  const auto late = drain(slow.receiver, &lagged);
  EXPECT_EQ(lagged, 300u - chat_channel_capacity);
  ASSERT_EQ(late.size(), chat_channel_capacity);
  EXPECT_EQ(late.front().text, std::to_string(300 - chat_channel_capacity + 1));
  EXPECT_EQ(late.back().text, "300");
}

// 200 callers in one room, one line each: how long until every screen has
// every line. Printed for the record; the check is that nothing is lost.
TEST(ChatHub, TwoHundredCallersInOneRoom) {
  constexpr int n = 200;
  ChatHub h;
  std::vector<ChatSubscription> subs;
  for (int i = 0; i < n; ++i)
    subs.push_back(h.subscribe("Main", i + 1, "Caller" + std::to_string(i), "node " + std::to_string(i + 1)));
  for (auto& s : subs) drain(s.receiver);
  const auto start = std::chrono::steady_clock::now();
  std::vector<size_t> got(n, 0);
  for (int i = 0; i < n; ++i) {
    h.post_event("Main", i + 1, "Caller", "node", ChatEventKind::Say, "hello from one caller");
    // Each screen polls between key waits; read after every line, as they do.
    for (int j = 0; j < n; ++j) got[size_t(j)] += drain(subs[size_t(j)].receiver).size();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (size_t g : got) EXPECT_EQ(g, size_t(n));
  std::printf("200 callers, one line each: every line at every caller in %.2f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace
}  // namespace kestrove
