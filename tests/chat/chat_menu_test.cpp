#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timer.hpp"
#include "chat/chat.hpp"
#include "db/log.hpp"
#include "tests/support/builtins_support.hpp"
#include "tests/support/style_marks.hpp"

namespace kestrove {
namespace {

using testing::BuiltinRig;

using testing::has;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ChatMenu, OptionsSwitchAndShow) {
  BuiltinRig rig({"d", "d", "q"});
  rig.run(chat_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "Others can ask you to chat: on"), 2u) << seen;
  EXPECT_EQ(count_of(seen, "Others can ask you to chat: off"), 1u) << seen;
  EXPECT_EQ(kv_get(rig.s->db, "chat_nopage:" + std::to_string(rig.s->user.id)), "0");
}

TEST(ChatMenu, RequestsThatCannotBeMade) {
  struct Case {
    std::vector<std::string> typed;
    std::string answer;
  };
  const Case cases[] = {
      {{"p", "1\r", " ", "q"}, "Nobody is on that node."},  // the caller's own node
      {{"p", "0\r", " ", "q"}, "Nobody is on that node."},
      {{"p", "3\r", " ", "q"}, "Nobody is on that node."},  // still logging on
  };
  for (const Case& c : cases) {
    BuiltinRig rig(c.typed);
    rig.take_node("", "", 0);
    rig.take_node("", "", 0);
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    const size_t at = seen.find(c.answer);
    ASSERT_NE(at, std::string::npos) << seen;
    // The menu clears the screen next: the line waits for a key first.
    EXPECT_NE(seen.find("[Hit a key]", at), std::string::npos) << seen;
    EXPECT_TRUE(rig.server->chat.invites_snapshot().empty());
  }
}

// While the sysop is not available only exemption C (either case) may
// page; a refused caller is told so and no page is made.
TEST(ChatMenu, ThePageIsRefusedWhileTheSysopIsAwayUnlessExempt) {
  struct Case {
    bool available;
    std::string exempt;
    bool refused;
  };
  const Case cases[] = {
      {false, "", true}, {false, "AB", true}, {false, "C", false},
      {false, "xc", false}, {true, "", false},
  };
  for (const Case& c : cases) {
    BuiltinRig rig(c.refused ? std::vector<std::string>{"c", " ", "q"}
                             : std::vector<std::string>{"c", "a stuck upload\r", "q", "q"});
    rig.s->user.exempt = c.exempt;
    rig.server->chat.sysop_available = c.available;
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    const std::string what = c.exempt + (c.available ? " available" : " away");
    EXPECT_EQ(has(seen, "The sysop isn't available for chat right now. Leave feedback with E (e-mail) instead."),
              c.refused) << what;
    if (c.refused) {
      EXPECT_TRUE(has(seen.substr(seen.find("The sysop isn't available")), "[Hit a key]")) << what;
    }
    EXPECT_EQ(has(seen, "What would you like to chat about?"), !c.refused) << what;
    // An allowed page waits for the sysop until Q.
    EXPECT_EQ(has(seen, "Paging the sysop."), !c.refused) << what;
  }
}

// The chat screens draw each line in its style from the caller's theme.
TEST(ChatMenu, LinesTakeTheCallersStyles) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    std::string restrict;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"switched off", {" "}, "C", {"<refusal>Chat is switched off for your account.<plain>\n"}},
      {"nobody on the node",
       {"p", "1\r", " ", "q"},
       "",
       {"<prompt>Chat with which node: <input>", "<refusal>Nobody is on that node.<plain>\n"}},
      {"the sysop away",
       {"c", " ", "q"},
       "",
       {"<notice>The sysop isn't available for chat right now. Leave feedback with E (e-mail) instead.<plain>\n"}},
      {"a room",
       {"j", "\r", "/q\r", "q"},
       "",
       {"<prompt>Room (Enter for Main): <input>", "<heading>Group chat: Main", "/? help<plain>\n\n",
        "<plain><input>> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltinRig rig(c.typed);
    rig.take_node("", "", 0);
    rig.s->user.restrict = c.restrict;
    rig.server->chat.sysop_available = false;
    rig.s->term.styles = testing::style_marks();
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    for (const std::string& line : c.lines) EXPECT_TRUE(has(seen, line)) << line << "\n" << seen;
  }
}

// What a caller types in a room is echoed in the caller's own character
// set, whatever the character.
TEST(ChatMenu, TypingInARoomEchoesInTheCallersCharacterSet) {
  struct Case {
    bool utf8;
    std::string typed, echo;
  };
  const Case cases[] = {
      {true, "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {false, "caf\x82 \x9c", "caf\x82 \x9c"},  // é and £ in CP437
  };
  for (const Case& c : cases) {
    BuiltinRig rig({"j", "\r", c.typed});
    rig.s->term.utf8 = c.utf8;
    EXPECT_TRUE(rig.run_to_hangup(chat_menu(*rig.s)));
    const std::string raw = rig.raw();
    EXPECT_TRUE(has(raw.substr(raw.find("/? help")), c.echo)) << c.utf8 << " " << raw.substr(raw.find("/? help"));
  }
}

TEST(ChatMenu, ALineOfWhiteSpaceSaysNothing) {
  // No-break spaces are white space too: the line is empty once trimmed.
  BuiltinRig rig({"j", "\r", "hi\r", "\xc2\xa0 \xc2\xa0\r", "/q\r", "q"});
  rig.s->term.utf8 = true;
  rig.run(chat_menu(*rig.s));
  std::vector<std::string> said;
  for (const ChatEvent& e : rig.s->server->chat.room_history("Main", 0))
    if (e.kind == ChatEventKind::Say) said.push_back(e.text);
  EXPECT_EQ(said, std::vector<std::string>{"hi"});
}

TEST(ChatMenu, PendingRequestsAndPagesAreListed) {
  for (uint8_t level : {uint8_t(50), uint8_t(90)}) {
    BuiltinRig rig({"q"});
    rig.s->user.level = level;
    rig.server->chat.invite(3, "Bob", rig.s->node, "private chat");
    rig.server->chat.invite(4, "Carol", 0, "a door will not start");
    rig.run(chat_menu(*rig.s));
    const std::string seen = rig.seen();
    EXPECT_NE(seen.find("Bob on node 3 wants to chat with you: private chat (P to answer)"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("Carol on node 4 wants to chat with the sysop: a door will not start") !=
                  std::string::npos,
              level >= 90)
        << seen;
  }
}


// The process's waits, each one that ran out (rather than being called
// off) noted with when it was asked for; the fake timers behind them keep
// the time.
class NotedTimers final : public TimerSource {
 public:
  explicit NotedTimers(std::shared_ptr<FakeTimers> inner) : inner_(std::move(inner)) {}
  time_point now() const override { return inner_->now(); }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    const time_point asked = now();
    co_await inner_->sleep_until(t);
    ran_out.emplace_back(asked, t);
  }
  std::vector<std::pair<time_point, time_point>> ran_out;

 private:
  std::shared_ptr<FakeTimers> inner_;
};

// When the first write holding `text` went out, from the stream's start.
std::optional<std::chrono::nanoseconds> written_at(const ScriptedStream::Log& log, const std::string& text) {
  for (const auto& [at, bytes] : log.timeline)
    if (has(bytes, text)) return at;
  return std::nullopt;
}

// Runs `screen` until it ends the call; gives the error's kind and the time
// since the start when it did.
std::pair<ErrorKind, std::chrono::nanoseconds> run_until_error(BuiltinRig& rig,
                                                                boost::asio::awaitable<void> screen) {
  ErrorKind kind = ErrorKind::Failure;
  std::chrono::nanoseconds at{};
  const auto start = timers().now();
  auto watch = [&](boost::asio::awaitable<void> aw) -> boost::asio::awaitable<void> {
    try {
      co_await std::move(aw);
    } catch (const Error& e) {
      kind = e.kind();
      at = timers().now() - start;
    }
  };
  rig.run(watch(std::move(screen)));
  return {kind, at};
}

// A line said by another caller is shown the moment it is said, not at the
// room's next look; in between the room waits for nothing but the caller's
// idle limit, which still ends the call to the millisecond.
TEST(ChatWake, AnotherCallersLineIsShownAtOnceAndTheRoomWaitsOnlyForTheIdleLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::vector<std::string> typed;
    std::string room;
    std::function<boost::asio::awaitable<void>(Session&)> screen;
    std::chrono::milliseconds last_key;  // the screen's start
  };
  const Case cases[] = {
      {"group room", {"j", "\r"}, "Main", [](Session& s) { return chat_menu(s); }, 200ms},
      {"split private chat", {}, "private-7",
       [](Session& s) { return private_chat_screen(s, "private-7", "Bob", std::nullopt); }, 0ms},
  };
  for (const Case& c : cases) {
    BuiltinRig rig(c.typed, 4, ScriptedStream::AtEnd::Silent);
    rig.s->term.idle_hangup = 120s;
    auto noted = std::make_shared<NotedTimers>(rig.time.timers_ptr());
    set_timers(noted);
    const auto start = timers().now();
    constexpr auto said = 5007ms;
    // (On the fake timers themselves: Bob's wait is not the room's.)
    auto bob = [&]() -> boost::asio::awaitable<void> {
      co_await rig.time.timers().sleep_until(start + said);
      chat_post_event(rig.server->chat, c.room, 42, "Bob", "node 2", ChatEventKind::Say, "hello there");
    };
    boost::asio::co_spawn(rig.io, bob(), boost::asio::detached);
    const auto [kind, ended] = run_until_error(rig, c.screen(*rig.s));
    set_timers(rig.time.timers_ptr());
    EXPECT_EQ(written_at(*rig.log, "hello there"), std::optional<std::chrono::nanoseconds>(said)) << c.what;
    EXPECT_EQ(kind, ErrorKind::Idle) << c.what;
    EXPECT_EQ(ended, c.last_key + 120s) << c.what;
    // Once the caller sits in the room, no wait runs out before the idle
    // limit: nothing wakes the room but the line.
    for (const auto& [asked, until] : noted->ran_out) {
      if (asked - start >= c.last_key) {
        EXPECT_GE(until - start, c.last_key + 120s) << c.what;
      }
    }
  }
}

// The other side's coming into the room ends the wait for an answer at
// once.
TEST(ChatWake, AnAnswerStartsThePrivateChatAtOnce) {
  using namespace std::chrono_literals;
  BuiltinRig rig({"c", "a stuck upload\r"}, 4, ScriptedStream::AtEnd::Silent);
  const auto start = timers().now();
  constexpr auto answered = 5007ms;
  auto sysop = [&]() -> boost::asio::awaitable<void> {
    co_await timers().sleep_until(start + answered);
    const std::vector<ChatInvite> pages = rig.server->chat.invites_snapshot();
    if (pages.empty()) co_return;
    const std::optional<ChatInvite> taken = chat_take_invite(rig.server->chat, pages.front().id);
    if (taken) (void)chat_subscribe(rig.server->chat, taken->room, 99, "Keeper", "node 2");
  };
  boost::asio::co_spawn(rig.io, sysop(), boost::asio::detached);
  const auto [kind, ended] = run_until_error(rig, chat_menu(*rig.s));
  EXPECT_EQ(kind, ErrorKind::Idle);
  EXPECT_EQ(written_at(*rig.log, "(Esc or /Q to end)"), std::optional<std::chrono::nanoseconds>(answered))
      << rig.seen();
  // The wait's dots came every 2 seconds until then.
  const std::string seen = rig.seen();
  const size_t waiting = seen.find("stop waiting.");
  ASSERT_NE(waiting, std::string::npos) << seen;
  const size_t after = waiting + std::string_view("stop waiting.").size();
  EXPECT_EQ(count_of(seen.substr(after, seen.find("Private chat with Keeper") - after), "."), 2u) << seen;
}

}  // namespace
}  // namespace kestrove
