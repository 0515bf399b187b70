// The dispatcher over the feature registry: what is registered runs, what
// is not says "Unknown command", and the full registration carries every
// keyword that works in this build.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "db/log.hpp"
#include "session/registry.hpp"
#include "shell/menus.hpp"
#include "shell/shell.hpp"
#include "tests/support/builtins_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;

namespace {

// Runs one action text with no keys typed; a prompt that waits for them
// ends with the hang-up.
std::string dispatch_seen(BuiltinRig& rig, const std::string& action) {
  try {
    rig.run(shell_run_action(*rig.s, action));
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::HungUp) throw;
  }
  return rig.seen();
}

}  // namespace

TEST(Dispatch, ARegisteredActionRunsAndWhatIsNotRegisteredIsUnknown) {
  struct Seen {
    std::string action, arg;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  auto own = std::make_shared<Registry>();
  own->add_action("wave", [seen](ActionCall& c) -> boost::asio::awaitable<bool> {
    seen->push_back({std::string(c.action), std::string(c.arg)});
    co_return c.arg != "bye";
  });
  ShellRig rig;
  rig.s->features = own;
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "WaVe:Hello there")));
  EXPECT_FALSE(rig.run(shell_run_action(*rig.s, "wave:bye")));
  // "who" works in the full build; this registry lacks it.
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "who")));
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "wavelet")));
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].action, "WaVe:Hello there");
  EXPECT_EQ((*seen)[0].arg, "Hello there");
  EXPECT_EQ((*seen)[1].arg, "bye");
  EXPECT_EQ(rig.seen(), "Unknown command who.\nUnknown command wavelet.\n");

  // No registry at all: every keyword is unknown.
  ShellRig bare;
  bare.s->features.reset();
  EXPECT_TRUE(bare.run(shell_run_action(*bare.s, "read")));
  EXPECT_EQ(bare.seen(), "Unknown command read.\n");
}

TEST(Dispatch, AFailingActionIsLoggedShownAndTheCallGoesOn) {
  // The dispatcher is where an action's failure stops: the log names the
  // action and the cause, the caller reads a line, the menu goes on. What
  // ends the call passes through untouched.
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool passes;  // goes on to the session, unreported here
  };
  const std::vector<Case> cases = {
      {"the database's error", [] { throw Error("no such table: stats_day").with("reading the statistics"); }, false},
      {"a file error", [] { throw std::filesystem::filesystem_error("open", std::make_error_code(std::errc::io_error)); },
       false},
      {"a hang-up", [] { throw Error::hung_up(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_shared<Registry>();
    own->add_action("stats", [fail = c.fail](ActionCall&) -> boost::asio::awaitable<bool> {
      fail();
      co_return true;
    });
    ShellRig rig;
    rig.s->features = own;
    if (c.passes) {
      EXPECT_THROW(rig.run(shell_run_action(*rig.s, "stats")), Error);
      EXPECT_EQ(rig.seen(), "");
      continue;
    }
    EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "stats")));
    EXPECT_EQ(rig.seen(),
              "\nThat could not be read or saved just now (the sysop can see why in the log). Please try again "
              "later.\n");
    const std::vector<LogEntry> log = recent_log(rig.s->db, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].text.starts_with("action stats failed: ")) << log[0].text;
    if (std::string_view(c.name) == "the database's error") {
      EXPECT_EQ(log[0].text, "action stats failed: reading the statistics: no such table: stats_day");
    }
  }
}

TEST(Dispatch, EveryMenuKeywordWorksUnlessItsFeatureIsNotBuilt) {
  // The keywords menus.toml accepts whose features this build does not
  // carry: the dispatcher answers them as it answers any unknown text, for
  // sysops too.
  const std::set<std::string_view> not_built = {};
  for (const MenuActionRow& row : menu_action_table()) {
    auto parsed = parse_menu_action(row.name == "groupchat" || row.arg == ActionArg::None
                                        ? std::string(row.name)
                                        : std::string(row.name) + ":x");
    ASSERT_TRUE(parsed) << row.name;
    if (parsed.action->kind != MenuAction::Kind::Builtin) continue;
    SCOPED_TRACE(std::string(row.name));
    BuiltinRig rig;
    rig.s->user.level = 99;
    const std::string unknown = "Unknown command " + std::string(row.name) + ".\n";
    const std::string seen = dispatch_seen(rig, std::string(row.name));
    if (not_built.contains(row.name)) {
      EXPECT_EQ(seen, unknown);
      EXPECT_EQ(full_features()->action(row.name), nullptr);
    } else {
      EXPECT_EQ(seen.find("Unknown command"), std::string::npos) << seen;
      EXPECT_NE(full_features()->action(row.name), nullptr);
    }
  }
  // The shell's own keywords, which menus write in their own forms.
  for (std::string_view keyword : {"door", "menu", "logoff"})
    EXPECT_NE(full_features()->action(keyword), nullptr) << keyword;
}

TEST(Dispatch, TheMainMenuRunsAFeaturesOwnKey) {
  auto own = std::make_shared<Registry>();
  auto runs = std::make_shared<int>(0);
  own->add_menu_key(U'&', [runs](Session& s) -> boost::asio::awaitable<void> {
    ++*runs;
    co_await term_print(s.term, "FLAGS\r\n");
  });
  // A key the menu has a use for already stays the menu's.
  own->add_menu_key(U'N', [runs](Session&) -> boost::asio::awaitable<void> {
    *runs += 100;
    co_return;
  });
  ShellRig rig(paced_keys({"&", "n", "/", "o"}));
  rig.s->features = own;
  rig.s->user.expert = true;
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_EQ(*runs, 1);
  EXPECT_NE(rig.seen().find("&\nFLAGS\n"), std::string::npos) << rig.seen();
  // N is the menu's scan, which this registry does not carry.
  EXPECT_NE(rig.seen().find("Unknown command scan."), std::string::npos) << rig.seen();
}
