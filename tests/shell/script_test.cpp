// Menu scripts run for a caller: the thirteen script functions against a
// session on scripted keys, the bridge, the results of a run, hang-ups and
// scripts that misbehave.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "base/assets.hpp"
#include "rhai/engine.hpp"
#include "shell/script.hpp"
#include "rules/settings/menus.hpp"
#include "session/services.hpp"
#include "shell/shell.hpp"
#include "tests/support/shell_support.hpp"
#include "db/log.hpp"

using namespace kestrove;
using namespace kestrove::testing;
namespace fs = std::filesystem;

namespace {

// A session whose caller sends `typed` and then nothing more (the line
// stays open), with the scripts of a test in its menus folder.
struct ScriptRig : ShellRig {
  // With the default Silent end the line stays open once `typed` is used up, so a script that
  // reads more keys than the test typed waits instead of seeing a hang-up. Tests of a caller who
  // leaves pass AtEnd::Close.
  explicit ScriptRig(std::vector<std::string> typed = {},
                     ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Silent)
      : ShellRig(paced_keys(std::move(typed)), at_end) {}
  // Input at set times instead.
  struct Timed {
    // Each chunk is a time and the bytes that come with it, handed to ShellRig unchanged instead
    // of going through paced_keys.
    std::vector<ScriptedStream::Chunk> chunks;
  };
  // Timed is a type of its own so that this constructor cannot be confused with the one taking
  // plain strings. How the line ends has no default here: a test that sets its own times must also
  // say what follows the last chunk.
  ScriptRig(Timed timed, ScriptedStream::AtEnd at_end) : ShellRig(std::move(timed.chunks), at_end) {}
  void script(const std::string& name, const std::string& text) {
    // A name may hold a folder, as "Lib/Greet" does: its parent "Lib" is made under menus first,
    // since opening a file for writing does not create folders. For a plain name the parent is
    // empty and this makes menus itself.
    fs::create_directories(dir / "menus" / fs::path(name).parent_path());
    // Binary, so the bytes land exactly as the test wrote them, the lone \xE9 of the unreadable
    // script included. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before any run reads it.
    std::ofstream(dir / "menus" / (name + ".rhai"), std::ios::binary) << text;
  }
  // The texts of up to 100 entries of the session's activity log in the database. That log is
  // separate from the program log, which ScriptLogCapture reads.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const LogEntry& e : recent_log(s->db, 100)) out.push_back(e.text);
    return out;
  }
};

// Swaps the process-wide default logger for one that writes to a ring of the last 64 records, and
// puts the old one back at the end of the scope. It has to exist before the run whose records it
// should hold.
struct ScriptLogCapture {
  ScriptLogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // Saved before the swap: after set_default_logger the previous logger could no longer be asked
    // for.
    old = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  ~ScriptLogCapture() { spdlog::set_default_logger(old); }
  // The records come back formatted, with whatever the pattern puts around the message, so this
  // looks for a piece of a line and not for a whole line.
  bool has(const std::string& piece) {
    for (const auto& l : sink->last_formatted())
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> old;
};

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace

// ---- The functions, one behaviour each ----------------------------------------------

TEST(ScriptFunctions, EachFunctionAgainstTheSession) {
  // One row is one run in a session of its own: the script, the keys typed, an optional change to
  // the session, and what the caller must and must not have seen.
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> typed;
    // May be null, for a row that needs nothing beyond the rig's defaults.
    std::function<void(ScriptRig&)> setup;
    std::vector<std::string> expect;  // pieces of what the caller saw
    std::vector<std::string> absent = {};
  };
  // Gives back a setup function for the given level. The rows at 89 and 90 stand on either side of
  // the level where is_sysop() turns true.
  auto level = [](int l) { return [l](ScriptRig& r) { r.s->user.level = uint8_t(l); }; };
  // Longer than the 255 characters getstr is expected to stop at, so the length printed shows the
  // cap and not the length of the input.
  const std::string long_line(300, 'k');
  // Most scripts print their result inside brackets, so that "[x]" cannot match a longer answer or
  // the echo of the keys. In the password row "secret\n" would be the echo in clear, as the
  // script's own output has ">" after the word. The two time rows agree: 23:59:59 is 86399
  // seconds, which holds 1439 whole minutes.
  const std::vector<Case> cases = {
      {"getstr 0 reads one character", "println(`[${getstr(0)}]`);", {"xyz\r"}, nullptr, {"[x]"}},
      {"getstr -3 reads one character", "println(`[${getstr(-3)}]`);", {"xyz\r"}, nullptr, {"[x]"}},
      {"getstr 20 reads twenty", "println(`[${getstr(20).len()}]`);",
       {std::string(25, 'q') + "\r"}, nullptr, {"[20]"}},
      {"getstr 300 reads 255", "println(`[${getstr(300).len()}]`);", {long_line + "\r"}, nullptr,
       {"[255]"}},
      {"password echoes stars", "let p = password(8); println(`<${p}>`);", {"secret\r"}, nullptr,
       {"******", "<secret>"}, {"secret\n"}},
      {"getkey a", "println(`[${getkey()}]`);", {"a"}, nullptr, {"[A]"}},
      {"getkey sharp s", "println(`[${getkey()}]`);", {"\xC3\x9F"}, nullptr, {"[SS]"}},
      {"getkey enter", "println(`[${getkey()}]`);", {"\r"}, nullptr, {"[ENTER]"}},
      {"getkey ctrl-b", "println(`[${getkey()}]`);", {"\x02"}, nullptr, {"[CTRL-B]"}},
      {"getkey pgdn", "println(`[${getkey()}]`);", {"\x1b[6~"}, nullptr, {"[PGDN]"}},
      {"built-in user fields",
       "println(`${user(\"node\")}|${user(\"alias\")}|${user(\"level\")}|${user(\"calls\")}|"
       "${user(\"location\")}|${user(\"is_sysop\")}`);",
       {}, [](ScriptRig& r) {
         r.s->user.calls = 12;
         r.s->user.location = "Hobart";
       },
       {"1|Alice|50|12|Hobart|false"}},
      {"other fields are @-codes in capitals",
       "println(`[${user(\"NODE\")}][${user(\"bbs\")}][${user(\"tleft\")}][${user(\"nosuchcode\")}]`);",
       {}, [](ScriptRig& r) {
         r.settings().main.bbs.name = "Harbour Light";
         r.s->user.level = 95;
       },
       {"[1][Harbour Light][23:59:59][]"}},
      {"a sysop at 90 with all day left", "println(`${is_sysop()} ${user(\"minutes_left\")}`);", {},
       level(90), {"true 1439"}},
      {"not a sysop at 89", "println(`${is_sysop()}`);", {}, level(89), {"false"}},
      {"show of a missing screen gives false", "println(`[${show(\"nothere\")}]`); println(\"on\");",
       {}, nullptr, {"[false]", "on"}},
      {"show of a screen", "println(`[${show(\"hello\")}]`);", {}, [](ScriptRig& r) {
         fs::create_directories(r.dir / "screens");
         std::ofstream(r.dir / "screens" / "hello.asc") << "Hello from a screen @ALIAS@\r\n";
       },
       {"Hello from a screen Alice", "[true]"}},
      {"print takes Ctrl-A and @-codes", "print(\"\\x01h@ALIAS@ done\");", {}, nullptr,
       {"Alice done"}},
      {"yes_no with the default", "println(`[${yes_no(\"Brave\", false)}]`);", {"\r"}, nullptr,
       {"Brave", "[false]"}},
      {"pause waits for a key", "pause(); println(\"after\");", {" "}, nullptr,
       {"[Hit a key]", "after"}},
      {"run goes to the dispatcher", "println(`[${run(\"nosuch\")}]`);", {}, nullptr,
       {"Unknown command nosuch.", "[true]"}},
      {"a value of another type to print stays off the caller's screen",
       "print(12345678); println(\"x\");", {}, nullptr, {"x"}, {"12345678"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRig rig(c.typed);
    // Runs after the rig is built and before the script starts, so the script sees the changed
    // user, settings and files. Calling an empty std::function would throw, hence the test.
    if (c.setup) c.setup(rig);
    rig.script("t", c.script);
    // True means that the session goes on; a logoff gives false. A script that fails also gives
    // true, so this line alone does not show that the script worked.
    EXPECT_TRUE(rig.run(run_script(*rig.s, "t")));
    const std::string seen = rig.seen();
    for (const auto& piece : c.expect) EXPECT_TRUE(contains(seen, piece)) << piece << "\n" << seen;
    for (const auto& piece : c.absent) EXPECT_FALSE(contains(seen, piece)) << piece << "\n" << seen;
    // Tells a clean run from one that printed the expected pieces and then stopped on an error.
    EXPECT_FALSE(contains(seen, "has a problem")) << seen;
  }
}

TEST(ScriptFunctions, BytesSentByPrintPrintlnAndCls) {
  ScriptRig rig;
  // Without ANSI cls() sends a form feed, so the whole output can be compared byte by byte: "Hi"
  // and a line end from println, "Hi" alone from print, \f, then "!".
  rig.s->term.ansi = false;
  rig.script("t", "println(\"Hi\"); print(\"Hi\"); cls(); print(\"!\");");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "t")));
  EXPECT_EQ(rig.raw(), "Hi\r\nHi\f!");
}

TEST(ScriptFunctions, LogWritesTheActivityLine) {
  ScriptRig rig;
  // A number other than the 1 that a rig's session starts with, so the entry below must have taken
  // its node from the session.
  rig.s->node = 3;
  rig.script("example", "log(\"started\");");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "example")));
  auto entries = recent_log(rig.s->db, 10);
  ASSERT_EQ(entries.size(), 1u);
  // The script passes just "started"; the prefix with the name of the script is put in front for
  // it.
  EXPECT_EQ(entries[0].text, "menu example: started");
  EXPECT_EQ(entries[0].node, 3);
}

TEST(ScriptFunctions, WrongArgumentTypesAreFunctionNotFound) {
  // The names are right but the types or the number of arguments are not: a number for the default
  // of yes_no, text for a length, a number for a screen name, one argument too many and one too
  // few. Rhai finds a function by its name and its parameters together, so each is an unknown
  // function and not a failing call.
  for (const char* call : {"yes_no(\"Sure\", 1)", "getstr(\"5\")", "show(3)", "cls(1)", "user()"}) {
    SCOPED_TRACE(call);
    ScriptRig rig;
    rig.script("t", std::string(call) + ";");
    EXPECT_TRUE(rig.run(run_script(*rig.s, "t")));
    EXPECT_TRUE(contains(rig.seen(), "The t menu has a problem:")) << rig.seen();
    EXPECT_TRUE(contains(rig.seen(), "not found")) << rig.seen();
  }
}

// Names a key without a session. Characters are put in capitals by the Unicode rules, where one
// character can become two: U+0149 gives U+02BC and N. Digits and 中 have no capital and stay as
// they are.
TEST(ScriptFunctions, KeyNames) {
  struct Case {
    Key key;
    const char* text;
  };
  const Case cases[] = {
      {Key::of(KeyKind::Enter), "ENTER"},         {Key::of(KeyKind::Backspace), "BACKSPACE"},
      {Key::of(KeyKind::Delete), "DELETE"},       {Key::of(KeyKind::Tab), "TAB"},
      {Key::of(KeyKind::Esc), "ESC"},             {Key::of(KeyKind::Up), "UP"},
      {Key::of(KeyKind::Down), "DOWN"},           {Key::of(KeyKind::Left), "LEFT"},
      {Key::of(KeyKind::Right), "RIGHT"},         {Key::of(KeyKind::Home), "HOME"},
      {Key::of(KeyKind::End), "END"},             {Key::of(KeyKind::PgUp), "PGUP"},
      {Key::of(KeyKind::PgDn), "PGDN"},           {Key::of(KeyKind::Insert), "INSERT"},
      {Key::of(KeyKind::CtrlLeft), "CTRL-LEFT"},  {Key::of(KeyKind::CtrlRight), "CTRL-RIGHT"},
      {Key::ctrl('Z'), "CTRL-Z"},                 {Key::character('q'), "Q"},
      {Key::character(U'ß'), "SS"},               {Key::character(U'ŉ'), "\xCA\xBCN"},
      {Key::character(U'é'), "\xC3\x89"},         {Key::character('7'), "7"},
      {Key::character(U'中'), "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) EXPECT_EQ(script_key_name(c.key), c.text);
}

// ---- The bridge ----------------------------------------------------------------------

TEST(ScriptBridge, CallerGoneForEveryWayTheSessionSideFails) {
  // Receiver dropped, reply Gone, reply dropped unanswered: "caller gone",
  // which a script can catch, and gets again from its next call.
  enum class Side { NoReceiver, Gone, Dropped };
  for (Side side : {Side::NoReceiver, Side::Gone, Side::Dropped}) {
    // The channel a script's calls travel on: the engine holds the sending end, and the test plays
    // the session at the receiving end.
    auto [tx, rx] = make_channel<ScriptCall>();
    // In an optional, so that the receiver can be destroyed before the script thread starts; that
    // is the NoReceiver case.
    std::optional<Receiver<ScriptCall>> keep(std::move(rx));
    if (side == Side::NoReceiver) keep.reset();
    std::string result;
    // The script needs a thread of its own because a call blocks it until the session side
    // replies, and here the replies come from the test's thread. The sender is moved in, so no
    // second copy keeps the channel open.
    std::thread script([&, tx = std::move(tx)]() mutable {
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto engine = new_script_engine(std::move(tx), fs::temp_directory_path(), cancel);
      // Each call has its own try, so the result shows both that the error can be caught and that
      // the next call fails again: a and b both become "caller gone", joined by a slash.
      rhai::Value v = engine->eval(
          "let a = \"sent\"; try { cls(); } catch (e) { a = e; } "
          "let b = \"\"; try { getkey(); } catch (e) { b = e; } a + \"/\" + b");
      result = v.as_string();
    });
    // With the receiver gone there is nothing to answer, and both calls must fail without help
    // from this side.
    if (keep) {
      // Two, because the script makes two calls, cls() and getkey(). Stopping after the first
      // would leave the script thread waiting and the join below would hang.
      for (int answered = 0; answered < 2;) {
        // Does not wait, so an empty channel leads to a short sleep and another look.
        if (auto call = keep->try_receive()) {
          ++answered;
          if (side == Side::Gone) call->reply.send(ScriptReply{ScriptReply::Gone{}});
          // Dropped: the call goes out of scope unanswered.
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    // Must come before `result` is read: the other thread writes it, and the join makes that write
    // visible here.
    script.join();
    EXPECT_EQ(result, "caller gone/caller gone") << int(side);
  }
}

TEST(ScriptBridge, DroppingTheEngineClosesTheRequestChannel) {
  auto [tx, rx] = make_channel<ScriptCall>();
  {
    auto engine = new_script_engine(std::move(tx), fs::temp_directory_path(),
                                    std::make_shared<std::atomic<bool>>(false));
    // Calls none of the session's functions, so no request is left in the channel to be received
    // ahead of its end.
    engine->eval("let x = 1 + 1;");
  }
  boost::asio::io_context io;
  // Two layers with two meanings: the outer one is set once receive() has finished, the inner one
  // is empty when the channel closed without a call.
  std::optional<std::optional<ScriptCall>> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await rx.receive(); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// ---- Results of a run -----------------------------------------------------------------

TEST(ScriptRun, MissingEmptyAndNormalEnds) {
  {
    ScriptRig rig;
    EXPECT_TRUE(rig.run(run_script(*rig.s, "nowhere")));
    // Accepts the message either with its Ctrl-A colour codes still in the raw output or as the
    // plain line the caller sees.
    EXPECT_TRUE(contains(rig.raw(), "\001n\001h\001rThere is no menu called nowhere.\001n\r\n") ||
                contains(rig.seen(), "There is no menu called nowhere.\n"))
        << rig.seen();
  }
  // Five ways to end without a problem. The value of `return` or `exit` is no error and no logoff,
  // whatever the number.
  for (const char* text : {"", "// nothing here\n", "return 5;", "exit();", "print(\"a\"); exit(3); print(\"b\");"}) {
    SCOPED_TRACE(text);
    ScriptRig rig;
    rig.script("quiet", text);
    EXPECT_TRUE(rig.run(run_script(*rig.s, "quiet")));
    EXPECT_FALSE(contains(rig.seen(), "problem")) << rig.seen();
    // The last script has its print("b") behind exit(3), so a "b" on the screen would mean that
    // exit did not stop it.
    EXPECT_FALSE(contains(rig.seen(), "b")) << rig.seen();
  }
}

TEST(ScriptRun, ScriptFilesAreFoundByTheirExactNameWithRhai) {
  ScriptRig rig;
  const fs::path menus = rig.dir / "menus";
  const fs::path elsewhere = rig.dir / "elsewhere";
  fs::create_directories(menus);
  fs::create_directories(elsewhere);
  // Both folders get a main.rhai, so the path returned shows which setting of `menus` the lookup
  // followed.
  std::ofstream(menus / "main.rhai") << "";
  std::ofstream(menus / "door.rhai.rhai") << "";
  std::ofstream(menus / ".rhai") << "";
  std::ofstream(menus / " spaced .rhai") << "";
  std::ofstream(elsewhere / "main.rhai") << "";
  // The name fits a script but it is a folder. With the links below it checks that the lookup asks
  // what stands behind a name and does not stop at the name.
  fs::create_directories(menus / "folder.rhai");
  fs::create_symlink(menus / "main.rhai", menus / "linked.rhai");
  fs::create_symlink(menus / "gone", menus / "dangling.rhai");
  fs::create_symlink(menus / "folder.rhai", menus / "tofolder.rhai");
  struct Case {
    const char* menus_setting;  // the [paths] key `menus`
    const char* name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"menus", "main", menus / "main.rhai"},
      {"elsewhere", "main", elsewhere / "main.rhai"},  // relative: under the BBS folder
      {"menus", "door.rhai", menus / "door.rhai.rhai"},  // a second ".rhai" behind
      {"menus", "door", std::nullopt},
      {"menus", "", menus / ".rhai"},
      {"menus", " spaced ", menus / " spaced .rhai"},  // no trimming
      {"menus", "spaced", std::nullopt},
      {"menus", "folder", std::nullopt},  // a folder is no script
      {"menus", "tofolder", std::nullopt},
      {"menus", "linked", menus / "linked.rhai"},  // links are followed
      {"menus", "dangling", std::nullopt},
      {"menus", "MAIN", menus / "main.rhai"},  // the exact name first, then any case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.menus_setting) + " / '" + c.name + "'");
    // Changed in place between lookups on the same settings object, so each call has to read the
    // setting afresh.
    rig.config->main.paths.menus = c.menus_setting;
    EXPECT_EQ(find_menu_script(*rig.config, c.name), c.found);
  }
  // An absolute setting is used unchanged.
  rig.config->main.paths.menus = elsewhere.string();
  EXPECT_EQ(find_menu_script(*rig.config, "main"), elsewhere / "main.rhai");
  // Nothing is kept between calls.
  fs::remove(elsewhere / "main.rhai");
  // The default menus folder still has its main.rhai. Finding nothing shows that the lookup does
  // not fall back to it when the configured folder lacks the script.
  EXPECT_EQ(find_menu_script(*rig.config, "main"), std::nullopt);
}

TEST(ScriptRun, NameLookupStaysInTheMenusFolder) {
  ScriptRig rig;
  // Stored with a capital G and asked for below as "games" and "GAMES": when the exact name is
  // missing, any case will do.
  rig.script("Games", "println(\"games here\");");
  rig.script("sub/inner", "println(\"inner here\");");
  // Sits one level above menus, where "../outside" points. Because the file really exists, a
  // failed lookup means that the name was refused and not that there was nothing to find.
  std::ofstream(rig.dir / "outside.rhai") << "println(\"escaped\");";
  EXPECT_TRUE(find_menu_script(*rig.s->settings, "games"));
  EXPECT_TRUE(find_menu_script(*rig.s->settings, "sub/inner"));
  // Plain dots, dots behind a folder that exists, a backslash as the separator, and an absolute
  // path.
  for (const char* bad : {"../outside", "sub/../../outside", "..\\outside", "/etc/passwd"})
    EXPECT_FALSE(find_menu_script(*rig.s->settings, bad)) << bad;
  // The length 8 keeps the NUL inside the string. Cut at the NUL the name would be "games", which
  // does exist, so a lookup that treated it as a C string would find a script here.
  EXPECT_FALSE(find_menu_script(*rig.s->settings, std::string("games\0/x", 8)));
  EXPECT_TRUE(rig.run(run_script(*rig.s, "GAMES")));
  EXPECT_TRUE(rig.run(run_script(*rig.s, "../outside")));
  EXPECT_TRUE(contains(rig.seen(), "games here"));
  // A refused name gets the same line as a missing script.
  EXPECT_TRUE(contains(rig.seen(), "There is no menu called ../outside."));
  EXPECT_FALSE(contains(rig.seen(), "escaped"));
  // A name from outside is echoed without its control bytes, sequences and
  // colour codes: it can neither clear the caller's screen nor retitle the
  // window.
  EXPECT_TRUE(rig.run(run_script(*rig.s, "x\x1b[2J\x1b]0;owned\x07\x01r")));
  // The name loses the whole clear-screen sequence, the ESC that opens the title sequence, the BEL
  // that ends it, and the pair \x01r. What is left of it is "x]0;owned".
  EXPECT_TRUE(contains(rig.raw(), "There is no menu called x]0;owned.")) << rig.raw();
  EXPECT_FALSE(contains(rig.raw(), "\x1b[2J"));
}

TEST(ScriptRun, LogoffEndsTheCallEvenWhenTheScriptFailsAfterwards) {
  // The script goes on after run("logoff"), so it can still print or fail. The logoff decides the
  // result all the same, and a later error is not shown to a caller who is leaving.
  for (const char* text : {"run(\"logoff\");", "run(\"logoff\"); println(\"still\");",
                           "run(\"logoff\"); throw \"broken afterwards\";",
                           "run(\"logoff\"); let x = 1 / 0;"}) {
    SCOPED_TRACE(text);
    ScriptRig rig;
    rig.script("bye", text);
    EXPECT_FALSE(rig.run(run_script(*rig.s, "bye")));
    EXPECT_FALSE(contains(rig.seen(), "problem")) << rig.seen();
  }
}

TEST(ScriptRun, ProblemsAreShownLoggedAndPausedForSysops) {
  // The last level below the sysops' and the first of theirs. Both see the message and both runs
  // are logged; the pause is what differs.
  for (int level : {89, 90}) {
    SCOPED_TRACE(level);
    // Declared before the rig, so it is destroyed after it and is still in place for anything the
    // rig's end may log.
    ScriptLogCapture log;
    // The key for the pause at level 90. At 89 there is no pause and nothing reads it.
    ScriptRig rig({" "});
    rig.s->user.level = uint8_t(level);
    rig.script("broken", "let x = ;\n");
    EXPECT_TRUE(rig.run(run_script(*rig.s, "broken")));
    const std::string raw = rig.raw();
    EXPECT_TRUE(contains(raw, "\r\n\001n\001h\001rThe broken menu has a problem: Syntax error") ||
                contains(rig.seen(), "\nThe broken menu has a problem: Syntax error"))
        << rig.seen();
    // In "let x = ;" the semicolon, where a value should stand, is the ninth character; positions
    // count from 1.
    EXPECT_TRUE(contains(rig.seen(), "(line 1, position 9)")) << rig.seen();
    EXPECT_EQ(contains(rig.seen(), "[Hit a key]"), level == 90) << rig.seen();
    EXPECT_TRUE(log.has("menu broken: Syntax error")) << level;
    // A broken script is reported in the program log and leaves no entry in the activity log.
    EXPECT_TRUE(rig.activity().empty());
  }
}

TEST(ScriptRun, CallerGoneThrownByTheScriptEndsSilently) {
  ScriptRig rig;
  // The thrown text merely contains "caller gone", and that is enough to be taken for the bridge's
  // own error: no message is shown. The line is in fact still open, so the run gives true and the
  // session goes on.
  rig.script("odd", "throw \"the caller gone away\";");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "odd")));
  EXPECT_EQ(rig.raw(), "");
}

TEST(ScriptRun, BadScriptsAreScriptErrors) {
  struct Case {
    const char* what;
    std::string script;
    const char* error;
  };
  // 500 brackets around one number: valid to read, but nested too deeply. It has to end as an
  // ordinary script error and not use up the stack of the program.
  std::string deep = "let x = ";
  for (int i = 0; i < 500; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 500; ++i) deep += ")";
  deep += ";";
  std::string blocks;
  for (int i = 0; i < 300; ++i) blocks += "{";
  for (int i = 0; i < 300; ++i) blocks += "}";
  // The loops that grow a string or an array have no end of their own, so those rows finish
  // because a size limit stops them. The string starts at 16 characters and doubles each round.
  // The overflow row adds 1 to the largest signed 64-bit number, which must be an error and not
  // wrap around.
  const std::vector<Case> cases = {
      {"syntax", "if true { print(\"x\") ", "Syntax error"},
      {"runaway recursion", "fn f(n) { f(n + 1) } f(0);", "problem"},
      {"deep nesting of expressions", deep, "problem"},
      {"deep nesting of blocks", blocks, "problem"},
      {"a huge string", "let s = \"xxxxxxxxxxxxxxxx\"; loop { s += s; }", "problem"},
      {"a huge array", "let a = []; loop { a.push(1); }", "problem"},
      {"overflow", "let x = 9223372036854775807; x += 1;", "problem"},
      {"an unknown function", "no_such_function(1, 2);", "not found"},
      {"a variable that is not there", "print(nobody);", "not found"},
      {"a thrown map", "throw #{a: 1};", "problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRig rig;
    rig.script("bad", c.script);
    EXPECT_TRUE(rig.run(run_script(*rig.s, "bad")));
    EXPECT_TRUE(contains(rig.seen(), "The bad menu has a problem: ")) << rig.seen();
    EXPECT_TRUE(contains(rig.seen(), c.error)) << rig.seen();
    // The message has to stay short even when the value or the source behind the error is huge.
    EXPECT_LT(rig.raw().size(), 4000u);
  }
}

TEST(ScriptRun, UnreadableScriptIsTheRunsError) {
  ScriptRig rig;
  // \xE9 is é in Latin-1. In UTF-8 it opens a sequence of three bytes, and the quote after it
  // cannot continue one, so the file is not valid text.
  rig.script("latin1", "print(\"caf\xE9\");");
  try {
    rig.run(run_script(*rig.s, "latin1"));
    // Reached if the run returns normally. An unreadable file is thrown to whoever started the
    // run, unlike a syntax error, which is shown to the caller and gives true.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(contains(e.joined(), "reading ")) << e.joined();
    EXPECT_TRUE(contains(e.joined(), "latin1.rhai: not UTF-8 text")) << e.joined();
  }
  EXPECT_EQ(rig.raw(), "");
  EXPECT_TRUE(rig.activity().empty());
}

TEST(ScriptRun, ImportsModulesOfTheMenusFolder) {
  ScriptRig rig;
  // The stored name has capitals and the import below does not: modules are found in any case too,
  // in the folder part as well as in the file name.
  rig.script("Lib/Greet", "fn hello(n) { `hello ${n}` }");
  rig.script("t", "import \"lib/greet\" as g; println(g::hello(user(\"alias\")));");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "t")));
  EXPECT_TRUE(contains(rig.seen(), "hello Alice")) << rig.seen();
}

// ---- Nesting ------------------------------------------------------------------------------

TEST(ScriptRun, NestedScriptsAndTheirLogOff) {
  ScriptRig rig({"y"});
  // No menus.toml is written here, so "menu:inner" names no menu and the script called inner runs
  // instead.
  rig.script("outer", "println(\"outer in\"); let r = run(\"menu:inner\"); println(`outer got ${r}`);");
  rig.script("inner", "println(\"inner in\"); if yes_no(\"Leave\", true) { run(\"logoff\"); }");
  // The inner logoff reaches the outer script as false from run(). The outer script still prints
  // its last line, and then its own run gives false as well.
  EXPECT_FALSE(rig.run(run_script(*rig.s, "outer")));
  const std::string seen = rig.seen();
  EXPECT_TRUE(contains(seen, "inner in"));
  EXPECT_TRUE(contains(seen, "outer got false")) << seen;
  // The depth goes up for each nested run, so it has to be back at 0 after a logoff, or later
  // scripts would reach the limit too early.
  EXPECT_EQ(rig.s->script_depth, 0u);
}

TEST(ScriptRun, RunawayNestingStopsWithAProblem) {
  ScriptRig rig;
  // Runs itself through the dispatcher without end, so it takes the nesting limit to stop it.
  rig.script("self", "run(\"menu:self\");");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "self")));
  // Once and not once per level: the run that goes too deep reports the problem, and the scripts
  // around it get an ordinary return from run() and end normally.
  EXPECT_EQ(count_of(rig.seen(), "The self menu has a problem: scripts are running inside one "
                                 "another more than 32 deep"),
            1u)
      << rig.seen();
  EXPECT_EQ(rig.s->script_depth, 0u);
}

// ---- The caller leaves ----------------------------------------------------------------

TEST(ScriptHangUp, InsideGetkeyTheRunGivesTheHangUp) {
  // The script catches "caller gone" and tries to go on: nothing more reaches
  // the caller, and the run ends with the hang-up, not the script's error.
  // The line drops an hour in: time jumps while the script computes, so an
  // earlier end could be seen before the script reaches getkey.
  ScriptRig rig(ScriptRig::Timed{{{std::chrono::hours(1), ""}}}, ScriptedStream::AtEnd::Close);
  // Both idle limits lie well past the hour at which the line drops, so the run ends through the
  // closed line and not through the idle timer.
  rig.s->term.idle_warn = std::chrono::hours(5);
  rig.s->term.idle_hangup = std::chrono::hours(5);
  rig.script("t",
             "print(\"before\");\n"
             "let e = \"\"; try { getkey(); } catch (err) { e = err; }\n"
             "cls(); print(`after ${e}`); throw \"mine\";\n");
  try {
    rig.run(run_script(*rig.s, "t"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::HungUp) << e.joined();
  }
  // Nothing from after the failed getkey(): no clear, no "after", and no message about the thrown
  // "mine".
  EXPECT_EQ(rig.raw(), "before");
}

TEST(ScriptHangUp, ALoopThatCallsNothingStopsWhenTheCallerLeaves) {
  // The first two never call into the session, so there is no reply that could tell them the
  // caller has gone; they must be stopped while they compute. The third catches every error and
  // calls again, so catching must not keep it alive either.
  for (const char* text : {"loop { }", "let n = 0; while true { n += 1; }",
                           "loop { try { getkey(); } catch { } }"}) {
    SCOPED_TRACE(text);
    ScriptRig rig({"ab"}, ScriptedStream::AtEnd::Close);
    rig.script("spin", text);
    try {
      rig.run(run_script(*rig.s, "spin"));
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::HungUp) << e.joined();
    }
  }
}

TEST(ScriptHangUp, PutOffStopsAComputingScriptAndGetkey) {
  // One script that computes without end and one that waits in a call, as the flag has to stop
  // both.
  for (const char* text : {"loop { }", "getkey();"}) {
    SCOPED_TRACE(text);
    ScriptRig rig({"a"});
    // Set before the run starts. The line stays open at the end of the input, so the error caught
    // below comes from this flag and not from a hang-up.
    rig.s->put_off->store(true);
    rig.script("t", text);
    try {
      rig.run(run_script(*rig.s, "t"));
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), "put off by the sysop");
    }
  }
}

TEST(ScriptHangUp, KeysTypedWhileTheScriptComputesAreKept) {
  ScriptRig rig({"x", "y"});
  // The counting gives the keys time to arrive before the first getkey() asks. "XY" shows that
  // neither is lost, that they keep their order, and that getkey gives capitals.
  rig.script("t", "let n = 0; while n < 200000 { n += 1; } println(getkey() + getkey());");
  EXPECT_TRUE(rig.run(run_script(*rig.s, "t")));
  EXPECT_TRUE(contains(rig.seen(), "XY")) << rig.seen();
}

// ---- Who starts scripts -------------------------------------------------------------------

TEST(ScriptStarts, BoxedRunAfterLogoffSetsTheSessionFlag) {
  ScriptRig rig;
  rig.script("bye", "run(\"logoff\");");
  // The result of the boxed run is not looked at here; a logoff is read from the session's
  // logging_off flag instead.
  rig.run(run_script_boxed(*rig.s, "bye"));
  EXPECT_TRUE(rig.s->logging_off);
  // The opposite case in a new session: a script that simply ends must leave the flag alone.
  ScriptRig stay;
  stay.script("hi", "println(\"hi\");");
  stay.run(run_script_boxed(*stay.s, "hi"));
  EXPECT_FALSE(stay.s->logging_off);
}

TEST(ScriptStarts, LogonStepScriptThatLogsOffEndsTheCall) {
  ScriptRig rig;
  // Steps run in this order, so the logoff in the first has to keep the second from running.
  rig.settings().main.bbs.logon = {"script:bye", "screen:welcome"};
  fs::create_directories(rig.dir / "screens");
  // The screen really exists, so its absence from the output means that the step was skipped and
  // not that the file was missing.
  std::ofstream(rig.dir / "screens" / "welcome.asc") << "Welcome screen\r\n";
  rig.script("bye", "println(\"bye script\"); run(\"logoff\");");
  rig.run(run_logon_steps(*rig.s));
  // Called as it would be after the logon steps: with the session already logging off, it must
  // return without drawing the menu.
  rig.run(builtin_main_menu(*rig.s));
  const std::string seen = rig.seen();
  EXPECT_TRUE(contains(seen, "bye script"));
  EXPECT_FALSE(contains(seen, "Welcome screen")) << seen;
  EXPECT_FALSE(contains(seen, "Main menu")) << seen;
}

// A built-in door of kind "script:NAME" whose script logs off ends the call
// from a menu item, a run action and a logon step alike; a refused caller
// never reaches the script.
TEST(ScriptStarts, DoorScriptThatLogsOffEndsTheCall) {
  // Builds a session with a single door, in one section, whose script logs off. `level` is the
  // level a caller needs to open it. The rig comes back in a unique_ptr, so it stays at one
  // address while the test uses it.
  auto rig_with_door = [](std::vector<std::string> typed, uint8_t level) {
    auto rig = std::make_unique<ScriptRig>(std::move(typed));
    Door d;
    d.code = "bye";
    d.name = "Bye door";
    d.kind = DoorKind::Builtin;
    d.builtin = "script:bye";
    d.level = level;
    DoorSection sec;
    sec.code = "games";
    sec.name = "Games";
    sec.door.push_back(d);
    rig->settings().door_sections = {sec};
    rig->script("bye", "println(\"bye script\"); run(\"logoff\");");
    return rig;
  };
  {
    // The "q" is a way out if the menu wrongly goes on after the door: Quit would then end it with
    // true and the check below would fail instead of waiting for a key.
    auto rig = rig_with_door({"d", "q"}, 0);
    rig->write_menus(
        "[[menu]]\ncode = \"main\"\n[[menu.item]]\nkey = \"D\"\ndescription = \"Door\"\n"
        "action = \"door:bye\"\n[[menu.item]]\nkey = \"Q\"\ndescription = \"Quit\"\n"
        "action = \"back\"\n");
    EXPECT_FALSE(rig->run(shell_run_action(*rig->s, "menu:main")));
    EXPECT_TRUE(contains(rig->seen(), "bye script")) << rig->seen();
  }
  {
    auto rig = rig_with_door({}, 0);
    // As with a direct logoff, the outer script runs on to its last line, and the end of the call
    // shows in the result of the run.
    rig->script("outer", "run(\"door:bye\"); println(\"after the door\");");
    EXPECT_FALSE(rig->run(run_script(*rig->s, "outer")));
    EXPECT_TRUE(contains(rig->seen(), "after the door"));
  }
  {
    auto rig = rig_with_door({}, 0);
    rig->settings().main.bbs.logon = {"door:bye", "screen:welcome"};
    fs::create_directories(rig->dir / "screens");
    std::ofstream(rig->dir / "screens" / "welcome.asc") << "Welcome screen\r\n";
    rig->run(run_logon_steps(*rig->s));
    rig->run(builtin_main_menu(*rig->s));
    const std::string seen = rig->seen();
    EXPECT_TRUE(contains(seen, "bye script"));
    EXPECT_FALSE(contains(seen, "Welcome screen")) << seen;
    EXPECT_FALSE(contains(seen, "Main menu")) << seen;
  }
  {
    auto rig = rig_with_door({}, 60);  // Alice is level 50
    // True, because a refused door is no reason to end the call; the menu or script that asked for
    // it goes on.
    EXPECT_TRUE(rig->run(shell_run_action(*rig->s, "door:bye")));
    EXPECT_FALSE(contains(rig->seen(), "bye script"));
    EXPECT_FALSE(rig->s->logging_off);
  }
}

TEST(ScriptStarts, MainRhaiReplacesTheBuiltInMainMenu) {
  ScriptRig rig;
  // A script called main in the menus folder is enough: builtin_main_menu runs it in place of its
  // own menu, and returns when it ends.
  rig.script("main", "println(`Lobby for ${user(\"alias\")}`);");
  rig.run(builtin_main_menu(*rig.s));
  EXPECT_TRUE(contains(rig.seen(), "Lobby for Alice"));
  EXPECT_FALSE(contains(rig.seen(), "Main menu")) << rig.seen();
}

TEST(ScriptStarts, MenuActionAndMenuItemRunScripts) {
  // Each script's line is read (a key for the pause) before the menu clears.
  ScriptRig rig({" ", "s", " ", "q"});
  // This file has no menu called "other", so "menu:other" below goes on to the script of that
  // name, while "menu:main" finds its menu here.
  rig.write_menus(
      "[[menu]]\ncode = \"main\"\n[[menu.item]]\nkey = \"S\"\ndescription = \"Script\"\n"
      "action = \"script:hello\"\n[[menu.item]]\nkey = \"Q\"\ndescription = \"Quit\"\n"
      "action = \"back\"\n");
  rig.script("hello", "println(\"hello from the item\");");
  rig.script("other", "println(\"hello from menu:other\");");
  // Takes the first space in the keys for its pause; the other three go to the menu run after it:
  // S, the pause after the item's script, and Q.
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "menu:other")));
  EXPECT_TRUE(rig.run(shell_run_action(*rig.s, "menu:main")));
  EXPECT_TRUE(contains(rig.seen(), "hello from menu:other"));
  EXPECT_TRUE(contains(rig.seen(), "hello from the item")) << rig.seen();
}

TEST(ScriptStarts, TheExampleScriptRunsAsItsCommentsSay) {
  // Z is no choice (the menu comes again), N goes to the dispatcher, O asks
  // and logs off.
  ScriptRig rig({"z", "n", "o", "y"});
  const AssetFile* asset = find_asset("menus/example.rhai");
  ASSERT_NE(asset, nullptr);
  // Copied from the built-in assets into the menus folder, so that it is found and run the way a
  // sysop's own script would be.
  rig.script("example", std::string(asset->bytes));
  EXPECT_FALSE(rig.run(shell_run_action(*rig.s, "menu:example")));
  const std::string seen = rig.seen();
  // Drawn at the start, again after Z and again after N; O then leads to the logoff question,
  // which "y" answers.
  EXPECT_EQ(count_of(seen, "Example menu"), 3u) << seen;
  EXPECT_EQ(count_of(seen, "Your choice: "), 3u);
  EXPECT_TRUE(contains(seen, "Your choice: Z\n"));
  EXPECT_TRUE(contains(seen, "No new messages."));
  EXPECT_TRUE(contains(seen, "Log off now"));
  EXPECT_FALSE(contains(seen, "problem")) << seen;
}
