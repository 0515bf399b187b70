/*
 * Checks the chat text helpers (cleaning typed text, laying out an event, the input limit) against
 * tables of input and expected output, and the per-user chat options against a database fixture.
 * The text tests share no state. The option tests write key-value rows named by option and user
 * number, then read them back through the user_ functions.
 */
#include "chat/chat.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/chat.hpp"
#include "db/log.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove {
namespace {

TEST(ChatText, ControlCodesTypedByCallersAreRemoved) {
  struct Case {
    std::string typed, shown;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"\001rred \001hbright", "rred hbright"},
      {"\x1b[2Jcleared", "[2Jcleared"},
      {"tab\there\r\n", "tabhere"},
      {"del\x7f and C1 \xc2\x9b" "x", "del and C1 x"},
      {"caf\xc3\xa9 \xe2\x96\xa0", "caf\xc3\xa9 \xe2\x96\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_clean_text(c.typed), c.shown) << c.typed;
}

TEST(ChatText, EventLinesByKind) {
  ChatEvent e{"Bob", "node 2", "hi \001rthere", 1, 0, 7, ChatEventKind::Say};
  // Taken from the function rather than written out, so only its length of five is fixed here.
  const std::string stamp = chat_time_stamp(0);
  EXPECT_EQ(format_chat_event(e, 8), "\001n\001k\001h" + stamp + " \001h\001yBob\001n\001w: hi rthere");
  // The viewer's own lines, from any place, have the name in cyan.
  EXPECT_EQ(format_chat_event(e, 7), "\001n\001k\001h" + stamp + " \001h\001cBob\001n\001w: hi rthere");
  e.kind = ChatEventKind::Action;
  e.text = "waves";
  EXPECT_EQ(format_chat_event(e, 8), "\001n\001k\001h" + stamp + " \001n\001m* Bob waves");
  e.kind = ChatEventKind::Join;
  EXPECT_EQ(format_chat_event(e, 8), "\001n\001k\001h" + stamp + " \001n\001gBob (node 2) is here.");
  e.kind = ChatEventKind::Leave;
  EXPECT_EQ(format_chat_event(e, 8), "\001n\001k\001h" + stamp + " \001n\001gBob has left.");
  e.kind = ChatEventKind::Notice;
  e.text = "\001rsystem";
  // A notice has no time stamp and keeps its colour codes, where a Say drops those in its text.
  EXPECT_EQ(format_chat_event(e, 8), "\001n\001h\001b\001rsystem");
  EXPECT_EQ(stamp.size(), 5u);
}

TEST(ChatText, InputLimitFollowsTheWidth) {
  // The limit is the width less 6, held between 16 and 196: 30 gives 24, 22 gives 16, 300 stops at
  // 196.
  const std::pair<uint16_t, size_t> cases[] = {{80, 74}, {0, 16}, {1, 16}, {22, 16}, {30, 24},
                                                {202, 196}, {300, 196}};
  for (auto [cols, limit] : cases) EXPECT_EQ(chat_input_limit(cols), limit) << cols;
}

class ChatOptions : public testing::DbTest {};

TEST_F(ChatOptions, OnlyTheValueOneSwitchesAnOptionOn) {
  EXPECT_TRUE(user_accepts_pages(db, 5));
  EXPECT_TRUE(user_wants_split_chat(db, 5));
  EXPECT_TRUE(user_accepts_alerts(db, 5));
  // A missing row counts as not set, so the first toggle turns pages off, for user 5 but not user
  // 6.
  kv_toggle_flag(db, "chat_nopage:5");
  EXPECT_FALSE(user_accepts_pages(db, 5));
  EXPECT_TRUE(user_accepts_pages(db, 6));
  kv_toggle_flag(db, "chat_nopage:5");
  EXPECT_EQ(kv_get(db, "chat_nopage:5"), "0");
  for (const char* v : {"11", "2", "", "yes"}) {
    kv_set(db, "chat_nosplit:5", v);
    EXPECT_TRUE(user_wants_split_chat(db, 5)) << v;
    kv_toggle_flag(db, "chat_nosplit:5");
    EXPECT_EQ(kv_get(db, "chat_nosplit:5"), "1") << v;
  }
  kv_set(db, "alerts_off:5", "1");
  EXPECT_FALSE(user_accepts_alerts(db, 5));
}

}  // namespace
}  // namespace kestrove
