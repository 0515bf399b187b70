// The configuration editor's door: who may open it, settings that don't
// read, its registration as the built-in door "config", and saved idle
// limits reaching the editor's own session and the callers on line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "confedit/screens.hpp"
#include "session/registry.hpp"
#include "tests/support/session_support.hpp"

namespace kestrove {
namespace {

using testing::Board;
using testing::OnNode;
using Step = testing::DialogStream::Step;
using namespace std::chrono_literals;

TEST(ConfigEditorDoor, WhoGetsIn) {
  struct Case {
    uint8_t level;
    std::string kestrove_toml;  // empty: none written
    bool ansi;
    std::string shown;
  } cases[] = {
      {89, "", true, "Configuration is for the sysop."},
      {90, "[bbs\n", true, "Can't read the settings: "},
      {90, "", true, "Kestrove Configuration \u2502 Harbour Light"},
  };
  for (const Case& c : cases) {
    Board b;
    if (!c.kestrove_toml.empty()) std::ofstream(b.dir / "kestrove.toml") << c.kestrove_toml;
    // The sysop leaves the top menu at once.
    OnNode on(b, {{"", "\x1b"}});
    on.s->user.level = c.level;
    on.s->term.ansi = c.ansi;
    on.s->term.utf8 = true;
    on.s->term.cols = 80;
    on.s->term.rows = 24;
    testing::run_fake(b.time, b.io, confedit_entry(*on.s));
    EXPECT_NE(on.seen().find(c.shown), std::string::npos) << int(c.level) << ": " << on.seen();
  }
  EXPECT_NE(testing::full_features()->builtin_door("config"), nullptr);
}


// The sysop shortens or lengthens the idle hang-up in the editor and saves
// while Bob sits at the main menu's prompt. The sysop, left idle inside the
// editor, is hung up after the new limit; Bob after the new limit counted
// from his next key, which brings him back to the main menu.
TEST(ConfigEditorDoor, SavedIdleLimitsReachTheEditorAndTheCallers) {
  for (const int minutes : {2, 9}) {
    SCOPED_TRACE(minutes);
    Board b;
    b.add_user("Bob", "secret1");
    const std::string down = "\x1b[B", backspace = "\x7f";
    std::string to_hangup = "\r";  // BBS settings, then down to "Idle hang-up"
    for (int i = 0; i < 14; ++i) to_hangup += down;
    to_hangup += "\r" + std::string(5, backspace[0]) + std::to_string(minutes) + "\r\x1b";
    std::string to_save = "\x1b[H";
    for (int i = 0; i < 20; ++i) to_save += down;
    // Timed rather than read off the screen, which is drawn by changed cells
    // only: the editor waits for each key long before the next comes.
    OnNode sysop(b, {{"", to_hangup, 10s}, {"", to_save + "\r", 1s}, {"", "\r", 1s}},
                 testing::DialogStream::AtEnd::Silent);
    sysop.s->user.level = 99;
    sysop.s->term.ansi = true;
    sysop.s->term.utf8 = true;

    auto stream = std::make_unique<testing::DialogStream>(
        std::vector<Step>{testing::answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"},
                          testing::kNoOneliner, testing::kNoScan,
                          {"(no menu/main screen found)", "?", 30s}, {"(no menu/main screen found)", ""}},
        testing::DialogStream::AtEnd::Silent);
    auto bob_log = stream->log();
    SessionStart st = testing::telnet_start(b, std::move(stream));

    std::optional<std::chrono::nanoseconds> sysop_end, bob_end;
    std::string sysop_error;
    auto editor = [&]() -> boost::asio::awaitable<void> {
      try {
        co_await confedit_entry(*sysop.s);
      } catch (const std::exception& e) {
        sysop_error = e.what();
      }
      sysop_end = b.time.elapsed();
    };
    auto caller = [&]() -> boost::asio::awaitable<void> {
      co_await caller_session(std::move(st));
      bob_end = b.time.elapsed();
    };
    boost::asio::co_spawn(b.io, editor(), boost::asio::detached);
    boost::asio::co_spawn(b.io, caller(), boost::asio::detached);
    b.time.run(b.io);

    ASSERT_EQ(current_config(b.srv())->main.bbs.idle_hangup_minutes, uint32_t(minutes));
    const auto limit = std::chrono::minutes(minutes);
    ASSERT_TRUE(sysop_end && bob_end);
    EXPECT_NE(sysop_error.find("idle"), std::string::npos) << sysop_error;
    EXPECT_GE(*sysop_end, 10s + limit);
    EXPECT_LT(*sysop_end, 30s + limit);
    EXPECT_NE(bob_log->written.find("No key pressed for a while. Goodbye."), std::string::npos);
    // Bob's call ends one new idle limit after his key (with the old 5
    // minutes it ends at the same time in both cases).
    EXPECT_GE(*bob_end, 30s + limit);
    EXPECT_LT(*bob_end, 90s + limit);
  }
}

}  // namespace
}  // namespace kestrove
