// The feature registry as the session uses it: registrations, logon steps
// in their places, @-codes from features, built-in doors and the door
// runner, and the server's tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "session/doors.hpp"
#include "session/registry.hpp"
#include "tests/support/session_support.hpp"
#include "db/msgs.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using boost::asio::awaitable;

namespace {

// A step or door that writes what it was given.
LogonStepFn says(std::string tag) {
  // The tag is captured by value and the argument is a parameter of the coroutine, so neither
  // depends on the caller's strings. says("WAVE") called with "hello" prints "WAVE(hello)".
  return [tag](Session& s, std::string arg) -> awaitable<void> {
    co_await term_print(s.term, tag + "(" + arg + ")\r\n");
  };
}

}  // namespace

TEST(Registry, RefusesTakenAndUnreachableNames) {
  auto go_on = [](ActionCall&) -> awaitable<bool> { co_return true; };
  // Each entry pairs the exact error text with the registration that must cause it. "hi" with 2
  // letters and "scantoyouxyz" with 12 lie just outside the allowed 3 to 11.
  const std::vector<std::pair<std::string, std::function<void(Registry&)>>> cases = {
      {"action wave is registered twice", [&](Registry& r) { r.add_action("wave", go_on); }},
      {"action Wave: a keyword is 3 to 11 letters a-z", [&](Registry& r) { r.add_action("Wave", go_on); }},
      {"action hi: a keyword is 3 to 11 letters a-z", [&](Registry& r) { r.add_action("hi", go_on); }},
      {"action scantoyouxyz: a keyword is 3 to 11 letters a-z",
       [&](Registry& r) { r.add_action("scantoyouxyz", go_on); }},
      {"action empty: nothing to register", [](Registry& r) { r.add_action("empty", nullptr); }},
      {"logon step mail is registered twice", [](Registry& r) { r.add_logon_step("mail", says("x")); }},
      {"logon step \"door:x\": a name without \":\"", [](Registry& r) { r.add_logon_step("door:x", says("x")); }},
      {"@-code Polls: the name is upper case",
       [](Registry& r) { r.add_at_code("Polls", [](const Session&, std::string_view) { return std::nullopt; }); }},
      {"the main menu is registered twice",
       [](Registry& r) { r.set_main_menu([](Session&) -> awaitable<void> { co_return; }); }},
  };
  for (const auto& [error, act] : cases) {
    // Every case starts from a new registry that already has one action, one logon step and a main
    // menu, so the cases on duplicates have something to collide with and no case affects another.
    Registry r;
    r.add_action("wave", go_on);
    r.add_logon_step("mail", says("mail"));
    r.set_main_menu([](Session&) -> awaitable<void> { co_return; });
    try {
      act(r);
      // Reached only if the registration went through without an error.
      ADD_FAILURE() << "no error: " << error;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), error);
    }
  }
}

TEST(Registry, ARegisteredLogonStepRunsInItsPlace) {
  Board b;
  b.write_screen("one", "FIRST SCREEN\r\n");
  b.write_screen("two", "SECOND SCREEN\r\n");
  // Unread mail: the "mail" step would ask, but this registry has no such
  // step, so it is passed over.
  Msg m = make_msg("MAIL", "hi", 2);
  m.to_user = 1;
  post_msg(b.db, m);
  auto own = std::make_shared<Registry>();
  // Adds the session's own registrations to this registry, so the list below can mix them with the
  // test's step.
  register_session(*own);
  own->add_logon_step("probe", says("PROBE"));
  b.features = own;
  // The text after the colon is handed to the step as its argument: "probe:north" calls probe with
  // "north", while a bare "probe" gets an empty one. The same step may be listed more than once.
  b.config.main.bbs.logon = {"screen-nopause:one", "probe:north", "mail", "probe", "screen-nopause:two"};
  OnNode on(b);
  on.s->user = b.add_user("Bob", "secret1");
  run_fake(b.time, b.io, run_logon_steps(*on.s));
  const std::string seen = on.seen();
  const size_t first = seen.find("FIRST SCREEN");
  const size_t north = seen.find("PROBE(north)");
  const size_t bare = seen.find("PROBE()");
  const size_t second = seen.find("SECOND SCREEN");
  // These must hold before the order is compared: a text that was not found has the position npos,
  // larger than any real one, and could pass as coming last.
  ASSERT_NE(first, std::string::npos) << seen;
  ASSERT_NE(north, std::string::npos) << seen;
  ASSERT_NE(bare, std::string::npos) << seen;
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_LT(first, north);
  EXPECT_LT(north, bare);
  EXPECT_LT(bare, second);
  EXPECT_EQ(seen.find("Read your unread mail"), std::string::npos);
}

TEST(Registry, AFeaturesAtCodeShowsOnScreens) {
  Board b;
  b.write_screen("codes", "[@HARBOUR@|@HARBOUR:north@|@BBS@]\r\n");
  auto own = std::make_shared<Registry>();
  own->add_at_code("HARBOUR", [](const Session& s, std::string_view arg) -> std::optional<std::string> {
    return "light of " + s.user.alias + (arg.empty() ? "" : " " + std::string(arg));
  });
  // A feature cannot take over a built-in code: those are asked first.
  own->add_at_code("BBS", [](const Session&, std::string_view) -> std::optional<std::string> {
    return "taken";
  });
  b.features = own;
  OnNode on(b);
  on.s->user = b.add_user("Bob", "secret1");
  run_fake(b.time, b.io, show_screen(*on.s, "codes"));
  // The feature prints its argument unchanged, so NORTH shows that the text of a code is turned to
  // upper case before the feature sees it. The last part is the board's own name, not "taken".
  EXPECT_NE(on.seen().find("[light of Bob|light of Bob NORTH|Harbour Light]"), std::string::npos)
      << on.seen();
}

TEST(Registry, BuiltinDoorsAndTheDoorRunner) {
  // Builds a door whose builtin text is split at the first colon only: "wave:hello:there" looks up
  // the kind wave and passes on "hello:there".
  auto door = [](std::string builtin, uint8_t level = 0) {
    Door d;
    d.code = "quiz";
    d.name = "Quiz";
    d.kind = DoorKind::Builtin;
    d.builtin = std::move(builtin);
    d.level = level;
    return d;
  };
  struct Case {
    const char* name;
    Door door;
    bool with_runner;
    std::string shown;
  };
  const Case cases[] = {
      {"a registered kind runs with its text", door("wave:hello:there"), false, "WAVE(hello:there)\r\n"},
      {"below the door's level nothing runs", door("wave:hello", 60), false, ""},
      {"a kind nothing registered", door("quiz:x"), false, "Unknown command door:quiz."},
      {"the door runner takes every door", door("wave:hello"), true, "RUNNER(quiz)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    auto own = std::make_shared<Registry>();
    own->add_builtin_door("wave", says("WAVE"));
    // The runner gets the whole Door and not just the text after the kind, which is why it can
    // print the code "quiz".
    if (c.with_runner)
      own->set_door_runner([](Session& s, Door d) -> awaitable<void> {
        co_await term_print(s.term, "RUNNER(" + d.code + ")\r\n");
      });
    b.features = own;
    OnNode on(b);
    on.s->user = b.add_user("Bob", "secret1");
    run_fake(b.time, b.io, run_door(*on.s, c.door));
    const std::string seen = on.seen();
    // An empty text is found in any output, so the case where nothing may run needs an exact
    // comparison.
    if (c.shown.empty()) {
      EXPECT_EQ(seen, "");
    } else {
      EXPECT_NE(seen.find(c.shown), std::string::npos) << seen;
    }
  }
}

TEST(Registry, ADoorAskedForAtConnectTimeRunsInsteadOfTheLogonSteps) {
  Board b;
  User bob = b.add_user("Bob", "secret1");
  auto own = std::make_shared<Registry>();
  register_session(*own);
  own->add_logon_step("probe", says("STEP"));
  // Returning no door is how the finder refuses a code; the session then tells the caller that the
  // program is not available.
  own->set_door_finder([](Session&, std::string_view code) -> std::optional<Door> {
    if (code != "lord") return std::nullopt;
    Door d;
    d.code = "lord";
    d.kind = DoorKind::Builtin;
    d.builtin = "wave:dragon";
    return d;
  });
  own->add_builtin_door("wave", says("WAVE"));
  b.features = own;
  b.config.main.bbs.logon = {"probe"};
  for (std::string code : {"lord", "tw2002"}) {
    SCOPED_TRACE(code);
    // Drops the server of the round before, so the second call does not go on with it.
    b.server.reset();
    Call c = run_call(b, {answers_probe()}, DialogStream::AtEnd::Close, [&](SessionStart& st) {
      // The user is set in advance, so the call needs no typed logon and the dialog has only the
      // terminal probe to answer.
      st.preset_user_id = bob.id;
      st.door_code = code;
    });
    // Holds in both rounds: asking for a door skips the logon steps even if the door can't be
    // found.
    EXPECT_EQ(c.seen().find("STEP("), std::string::npos) << c.seen();
    // Comparing with code == "lord" checks both directions in one line: the door's output must be
    // there for lord and must be missing for tw2002.
    EXPECT_EQ(c.seen().find("WAVE(dragon)") != std::string::npos, code == "lord") << c.seen();
    EXPECT_EQ(c.seen().find("That program is not available to you here.") != std::string::npos,
              code != "lord");
  }
}

TEST(Registry, TheServersTasks) {
  ServerTasks full = server_tasks(full_features());
  std::vector<std::string> names;
  for (const auto& l : full.listeners) names.push_back(l.name);
  // No binkp: the scheduler starts the mailer from ftn.toml.
  EXPECT_EQ(names, (std::vector<std::string>{"telnet", "rlogin", "ssh", "web", "ftp"}));
  EXPECT_TRUE(full.scheduler);  // the queue holder until a scheduler registers
  // The tasks carry the same registry they were made from.
  EXPECT_EQ(full.features, full_features());

  // The flag is shared and captured by value, so the scheduler coroutine holds its own reference
  // to it.
  auto own = std::make_shared<Registry>();
  auto ran = std::make_shared<bool>(false);
  own->set_scheduler([ran](std::shared_ptr<Server>, Receiver<std::string>) -> awaitable<void> {
    *ran = true;
    co_return;
  });
  ServerTasks tasks = server_tasks(own);
  // A registry without listeners starts none; there is no default set.
  EXPECT_TRUE(tasks.listeners.empty());
  boost::asio::io_context io;
  // A null server will do, as this scheduler ignores both of its arguments.
  boost::asio::co_spawn(io, tasks.scheduler(nullptr, make_channel<std::string>().second),
                        boost::asio::detached);
  // Returns when the scheduler coroutine has ended, as the context has no other work.
  io.run();
  EXPECT_TRUE(*ran);
}
