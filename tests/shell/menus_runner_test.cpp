// The menu runner over menus.toml: moving between menus, choosing items,
// what callers see for problems, the file read on every pass, and preview.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "shell/menus.hpp"
#include "tests/support/shell_support.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "db/log.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

const char* kTwoMenus = R"(
[[menu]]
code = "main"
title = "Main"
[[menu.item]]
key = "G"
description = "Games"
action = "menu:games"
[[menu.item]]
key = "W"
description = "Who's online"
action = "WHO"
[[menu.item]]
key = "S"
description = "Secret"
action = "screen:nothere"
hidden = true
[[menu.item]]
key = "Z"
description = "Sysops only"
action = "door:nosuch"
access = "LEVEL 90"
[[menu.item]]
key = "N"
description = "Not a menu"
action = "menu:elsewhere"
[[menu.item]]
key = "X"
description = "Back"
action = "back"
[[menu.item]]
key = "A"
description = "This menu again"
action = "menu:Main"
[[menu.item]]
key = "O"
description = "Log off"
action = "logoff"

[[menu]]
code = "games"
title = "Games Room"
[[menu.item]]
key = "B"
description = "Back"
action = "back"
[[menu.item]]
key = "M"
description = "Main again"
action = "menu: MAIN "
[[menu.item]]
key = "Y"
description = "Broken"
action = "door"

[[menu]]
code = "lines"
hotkeys = false
title = "Line Menu"
[[menu.item]]
key = "go"
description = "Games"
action = "menu:games"
[[menu.item]]
key = "Q"
description = "Quit"
action = "back"
)";

std::vector<std::string> activity(const Db& db) {
  std::vector<std::string> out;
  for (const auto& e : recent_log(db, 50)) out.push_back(e.text);
  return out;
}

bool has_entry(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Runs `fn` at `after` on fake time, beside the session.
void at(ShellRig& rig, std::chrono::milliseconds after, std::function<void()> fn) {
  auto task = [](std::chrono::milliseconds d, std::function<void()> f) -> awaitable<void> {
    co_await timers().sleep_for(d);
    f();
  };
  boost::asio::co_spawn(rig.io, task(after, std::move(fn)), boost::asio::detached);
}

// Captures the records of the menus' own logger for one test.
struct MenuLogCapture {
  MenuLogCapture() : log(module_log("kestrove::menus")), sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    log->sinks().push_back(sink);
  }
  ~MenuLogCapture() { log->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

}  // namespace

TEST(MenuRunner, SubMenuBackAndLogOff) {
  // main -> games -> back -> main, then log off (asked; Enter is yes).
  ShellRig rig(paced_keys({"g", "b", "o", "\r"}));
  rig.write_menus(kTwoMenus);
  EXPECT_FALSE(rig.run(run_menu(*rig.s, "main")));
  EXPECT_TRUE(rig.s->logging_off);
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "┌─ Main "), 2u) << seen;
  EXPECT_EQ(count_of(seen, "┌─ Games Room "), 1u);
  // Hidden items and items closed to the caller are not drawn.
  EXPECT_EQ(seen.find("Secret"), std::string::npos);
  EXPECT_EQ(seen.find("Sysops only"), std::string::npos);
  EXPECT_NE(seen.find("Do you wish to logoff"), std::string::npos);
  auto log = activity(rig.s->db);
  EXPECT_TRUE(has_entry(log, "Alice menu main: menu:games"));
  EXPECT_TRUE(has_entry(log, "Alice menu games: back"));
  EXPECT_TRUE(has_entry(log, "Alice menu main: logoff"));
}

TEST(MenuRunner, TrailCutsBackToAMenuAlreadyOnIt) {
  // main -> games -> "menu: MAIN " (the trail is main again) -> back leaves;
  // "menu:Main" from main itself keeps the trail as it is.
  ShellRig rig(paced_keys({"g", "m", "a", "x"}));
  rig.write_menus(kTwoMenus);
  EXPECT_TRUE(rig.run(run_menu(*rig.s, "main")));
  EXPECT_EQ(count_of(rig.seen(), "┌─ Main "), 3u);
}

TEST(MenuRunner, MissingOrClosedMenuGoesBack) {
  {
    ShellRig rig(paced_keys({" "}));
    rig.write_menus(kTwoMenus);
    EXPECT_TRUE(rig.run(run_menu(*rig.s, " Nowhere")));
    EXPECT_NE(rig.seen().find("There is no menu called  Nowhere."), std::string::npos) << rig.seen();
    EXPECT_EQ(rig.seen().find("┌"), std::string::npos);
  }
  {
    ShellRig rig(paced_keys({" "}));
    rig.write_menus("[[menu]]\ncode = \"main\"\naccess = \"LEVEL 90\"\n");
    EXPECT_TRUE(rig.run(run_menu(*rig.s, "main")));
    EXPECT_NE(rig.seen().find("That menu isn't open to you."), std::string::npos);
  }
  {
    // No menus.toml at all, and an empty one: the first menu is missing.
    ShellRig none(paced_keys({" "}));
    EXPECT_TRUE(none.run(run_menu(*none.s, "main")));
    EXPECT_NE(none.seen().find("There is no menu called main."), std::string::npos);
    ShellRig empty(paced_keys({" "}));
    empty.write_menus("");
    EXPECT_TRUE(empty.run(run_menu(*empty.s, "main")));
    EXPECT_NE(empty.seen().find("There is no menu called main."), std::string::npos);
  }
}

TEST(MenuRunner, HotKeysHiddenItemsAndProblems) {
  // "q" and "z" (closed to this caller) are ignored without an echo; "?"
  // redraws; the hidden S works; W goes to the dispatcher; N names no menu
  // and no script; Y in games has an action that does not parse.
  ShellRig rig(paced_keys({"q", "z", "?", "s", " ", "w", " ", "n", " ", "g", "y", " "}));
  rig.write_menus(kTwoMenus);
  EXPECT_TRUE(rig.run_to_hangup(run_menu(*rig.s, "main")));
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find(": ?"), std::string::npos) << seen;
  EXPECT_NE(seen.find("There is no screen nothere."), std::string::npos);
  EXPECT_NE(seen.find("Node  User"), std::string::npos);
  EXPECT_NE(seen.find("There is no menu called elsewhere."), std::string::npos);
  EXPECT_NE(seen.find("That item doesn't work (door needs a door code (door:...))."), std::string::npos);
  // Drawn at the start, after "?", after the screen, after who, after N.
  EXPECT_EQ(count_of(seen, "┌─ Main "), 5u);
}

TEST(MenuRunner, SysopSeesClosedItemsAndMissingDoors) {
  ShellRig rig(paced_keys({"z", " "}));
  rig.s->user.level = 90;
  rig.write_menus(kTwoMenus);
  EXPECT_TRUE(rig.run_to_hangup(run_menu(*rig.s, "main")));
  EXPECT_NE(rig.seen().find("Sysops only"), std::string::npos);
  EXPECT_NE(rig.seen().find("There is no door nosuch."), std::string::npos);
}

TEST(MenuRunner, LineMenuTakesWordsInAnyCase) {
  // "nope" matches nothing (no redraw), "go" opens games, B comes back,
  // an empty line redraws, Q leaves.
  ShellRig rig(paced_keys({"nope\r", "go\r", "b", "\r", "q\r"}));
  rig.write_menus(kTwoMenus);
  EXPECT_TRUE(rig.run(run_menu(*rig.s, "lines")));
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "No such item."), 1u);
  EXPECT_EQ(count_of(seen, "┌─ Line Menu "), 3u) << seen;
  EXPECT_EQ(count_of(seen, "┌─ Games Room "), 1u);
}

TEST(MenuRunner, ExpertSeesOnlyThePrompt) {
  ShellRig rig(paced_keys({"?", "\r", "x"}));
  rig.s->user.expert = true;
  rig.write_menus(kTwoMenus);
  EXPECT_TRUE(rig.run(run_menu(*rig.s, "main")));
  EXPECT_EQ(rig.seen().find("┌"), std::string::npos);
  EXPECT_EQ(count_of(rig.seen(), "■ Main ■"), 3u);
  EXPECT_EQ(rig.raw().find("\x1b[2J"), std::string::npos);
}

TEST(MenuRunner, EditsShowAtTheNextPass) {
  MenuLogCapture capture;
  ShellRig rig(paced_keys({"\r", "\r", "\r", " "}));
  rig.write_menus(kTwoMenus);
  std::string renamed = kTwoMenus;
  renamed.replace(renamed.find("title = \"Main\""), 14, "title = \"Lobby\"");
  at(rig, 150ms, [&] { rig.write_menus(renamed); });
  at(rig, 250ms, [&] { rig.write_menus("[[menu]]\ncode = \"main\"\nhotkeys = \"yes\"\n"); });
  // Passes: old title, old title, new title; then the broken file: the
  // menu is missing, a key for the pause, and the trail is empty.
  EXPECT_TRUE(rig.run(run_menu(*rig.s, "main")));
  const std::string seen = rig.seen();
  EXPECT_EQ(count_of(seen, "┌─ Main "), 2u) << seen;
  EXPECT_EQ(count_of(seen, "┌─ Lobby "), 1u);
  EXPECT_NE(seen.find("There is no menu called main."), std::string::npos);
  bool warned = false;
  for (const auto& l : capture.lines())
    warned = warned || l.find("menus: in menus.toml: TOML parse error at line 3") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(MenuRunner, PutOffEndsTheRun) {
  {
    ShellRig rig(paced_keys({}));
    rig.write_menus(kTwoMenus);
    rig.s->put_off->store(true);
    try {
      rig.run(run_menu(*rig.s, "main"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
      EXPECT_EQ(e.joined(), "put off by the sysop");
    }
  }
  {
    // Raised while a hot-key menu waits: seen before the next key is read.
    ShellRig rig(paced_keys({"q", "q"}));
    rig.write_menus(kTwoMenus);
    at(rig, 150ms, [&] { rig.s->put_off->store(true); });
    try {
      rig.run(run_menu(*rig.s, "main"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), "put off by the sysop");
    }
  }
}

TEST(MenuRunner, PreviewRunsNothing) {
  auto menus = parse_menus_toml(kTwoMenus).menu;
  ShellRig rig(paced_keys({"g", "b", "w", " ", "o", " "}));
  bool r = false;
  EXPECT_NO_THROW(r = rig.run(run_menu(*rig.s, "main", &menus))) << rig.seen();
  EXPECT_TRUE(r);
  const std::string seen = rig.seen();
  EXPECT_NE(seen.find("[Preview of main - nothing runs; Esc ends it]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[Preview of games - nothing runs; Esc ends it]"), std::string::npos);
  EXPECT_NE(seen.find("(Preview) W: runs who (Who's online)"), std::string::npos);
  EXPECT_NE(seen.find("(Preview) This would log off; the preview ends here."), std::string::npos);
  EXPECT_FALSE(rig.s->logging_off);
  EXPECT_TRUE(activity(rig.s->db).empty());

  ShellRig esc(paced_keys({"\x1b"}), ScriptedStream::AtEnd::Silent);
  EXPECT_TRUE(esc.run(run_menu(*esc.s, "main", &menus)));
  ShellRig line(paced_keys({"\r"}));
  EXPECT_TRUE(line.run(run_menu(*line.s, "lines", &menus)));
  EXPECT_NE(line.seen().find("an empty line ends it]"), std::string::npos);
}

TEST(MenuRunner, LargeMenusFileIsReadEveryPass) {
  // About 1 MB: a thousand menus of ten items; the last links to the first.
  std::string big;
  for (int m = 0; m < 1000; ++m) {
    big += fmt::format("[[menu]]\ncode = \"m{}\"\ntitle = \"Menu number {}\"\n", m, m);
    for (int i = 0; i < 10; ++i)
      big += fmt::format("[[menu.item]]\nkey = \"{}\"\ndescription = \"Item {} of menu {} {}\"\naction = \"menu:m{}\"\n",
                         i, i, m, std::string(30, '.'), (m + 1) % 1000);
  }
  ASSERT_GT(big.size(), 1'000'000u);
  ShellRig rig(paced_keys({"1", "1", "1"}));
  rig.write_menus(big);
  EXPECT_TRUE(rig.run_to_hangup(run_menu(*rig.s, "m998")));
  EXPECT_NE(rig.seen().find("┌─ Menu number 1 "), std::string::npos);
}

TEST(MenuRunner, WhatAnItemPrintsIsReadBeforeTheMenuIsDrawnAgain) {
  // The item's output, then the caller's key for the pause, then X leaves.
  struct Case {
    const char* action;
    const char* shown;  // empty: the item prints nothing, so no pause
  };
  const Case cases[] = {
      {"who", "Node  User"},
      {"menu:elsewhere", "There is no menu called elsewhere."},
      {"script:broken", "The broken menu has a problem: "},
      {"menu:games", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const bool prints = *c.shown != '\0';
    // Silent at the end: the script runs beside the fake clock, so the keys
    // may all have come before the menu reads them.
    ShellRig rig(prints ? paced_keys({"k", " ", "x"}) : paced_keys({"k", "b", "x"}), ScriptedStream::AtEnd::Silent);
    rig.write_menus(fmt::format(
        "[[menu]]\ncode = \"main\"\n"
        "[[menu.item]]\nkey = \"K\"\naction = \"{}\"\n"
        "[[menu.item]]\nkey = \"X\"\naction = \"back\"\n\n"
        "[[menu]]\ncode = \"games\"\n[[menu.item]]\nkey = \"B\"\naction = \"back\"\n",
        c.action));
    std::ofstream(rig.dir / "menus" / "broken.rhai") << "let x = ;\n";
    EXPECT_TRUE(rig.run(run_menu(*rig.s, "main"))) << rig.seen();
    if (prints) {
      EXPECT_TRUE(paused_before_clear(rig.raw(), c.shown));
    } else {
      EXPECT_EQ(rig.raw().find("[Hit a key]"), std::string::npos) << rig.seen();
    }
    EXPECT_EQ(count_of(rig.raw(), "\x1b[2J"), prints ? 2u : 3u);
  }
}
