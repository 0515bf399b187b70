// Terminal detection, the user's character set, and the logon steps.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

#include "tests/support/session_support.hpp"
#include "db/msgs.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using Step = DialogStream::Step;
using namespace std::chrono_literals;

namespace {

// Runs the given logon steps for a new user Bob and returns all that the caller saw. An Error ends
// the steps but not the test: its kind goes to failed when that is given, and the output up to
// then is still returned.
std::string run_steps(Board& b, std::vector<std::string> steps, std::vector<Step> dialog,
                      std::optional<ErrorKind>* failed = nullptr) {
  b.config.main.bbs.logon = std::move(steps);
  // With Close at the end of the dialog, a step that waits for more input than was scripted meets
  // a closed stream instead of waiting on.
  OnNode on(b, std::move(dialog), DialogStream::AtEnd::Close);
  User u = b.add_user("Bob", "secret1");
  on.s->user = u;
  try {
    run_fake(b.time, b.io, run_logon_steps(*on.s));
  } catch (const Error& e) {
    if (failed) *failed = e.kind();
  }
  // Reached after an Error too, since the catch falls through, so b.io can be run again either
  // way.
  b.io.restart();
  return on.seen();
}

}  // namespace

// Case counts, and "ansi" must be the whole name: "ansi-256color" fails though it starts with it,
// while "my-pcansi" passes on its ending.
TEST(Detection, TerminalTypesThatWantCp437) {
  const std::pair<const char*, bool> cases[] = {
      {"syncterm", true},      {"xterm-ansi-bbs", true}, {"ansi", true},
      {"ansi-256color", false}, {"SyncTERM", false},     {"PCANSI", false},
      {"my-pcansi", true},     {"netrunner", true},      {"xterm", false},
      {"", false},
  };
  for (const auto& [type, cp437] : cases) EXPECT_EQ(is_cp437_terminal(type), cp437) << type;
}

// Each Step pairs text the board sends with the terminal's reply. ESC[6n asks for the cursor
// position, answered as row;column, so 50;132 means 50 rows of 132 columns. The second query
// follows the three-byte UTF-8 mark: a UTF-8 terminal draws nothing and stays in column 1, a CP437
// one draws three characters and reports column 4.
TEST(Detection, ProbeDecidesAnsiSizeAndUtf8) {
  struct Case {
    const char* name;
    std::string term_type;
    std::vector<Step> dialog;
    bool ansi, utf8;
    uint16_t cols, rows;
    bool bom_test;
  };
  const Case cases[] = {
      {"answers both: UTF-8", "xterm", {{"\x1b[6n", "\x1b[50;132R"}, {"\xEF\xBB\xBF\x1b[6n", "\x1b[50;1R"}},
       true, true, 132, 50, true},
      {"the mark moved the cursor: CP437", "", {{"\x1b[6n", "\x1b[24;80R"}, {"\xEF\xBB\xBF\x1b[6n", "\x1b[24;4R"}},
       true, false, 80, 24, true},
      {"a BBS terminal gets no mark", "syncterm", {{"\x1b[6n", "\x1b[24;80R"}}, true, false, 80, 24,
       false},
      {"a tiny report keeps the size", "ansi", {{"\x1b[6n", "\x1b[3;10R"}}, true, false, 80, 24,
       false},
      {"no answer: no ANSI", "", {}, false, false, 80, 24, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    OnNode on(b, c.dialog);
    on.s->term_type = c.term_type;
    on.s->utf8_choice = Utf8Choice::Detect;
    auto start = b.time.elapsed();
    run_fake(b.time, b.io, detect_terminal(*on.s));
    EXPECT_EQ(on.s->term.ansi, c.ansi);
    EXPECT_EQ(on.s->term.utf8, c.utf8);
    EXPECT_EQ(on.s->term.cols, c.cols);
    EXPECT_EQ(on.s->term.rows, c.rows);
    // Looks for the mark in what was sent, so a terminal type already known as CP437 must never
    // receive it.
    EXPECT_EQ(on.seen().find("\xEF\xBB\xBF") != std::string::npos, c.bom_test);
    // The greeting, before anything is known, carries no colour.
    EXPECT_EQ(on.seen().rfind("\r\nKestrove BBS for ", 0), 0u);
    // The position query also starts with ESC[ but has no "0;", so only a colour sequence would
    // match.
    EXPECT_EQ(on.seen().find("\x1b[0;"), std::string::npos);
    auto spy = node_spy_screen(b.srv(), on.s->node);
    ASSERT_TRUE(spy);
    EXPECT_EQ(spy->cols.load(), c.cols);
    // Silence is accepted as "no ANSI" only after at least 2.5 seconds on the board's own clock.
    if (!c.ansi) {
      EXPECT_GE(b.time.elapsed() - start, 2500ms);
    }
  }
}

// The columns are charset, UTF-8 as detected, then the expected ANSI and UTF-8. "ascii" turns ANSI
// off but leaves UTF-8 as found; "auto" and an empty charset change neither.
TEST(Detection, UserCharsetOverridesWhatWasFound) {
  // Detection found ANSI and UTF-8 (first) or ANSI and CP437 (second).
  const std::tuple<const char*, bool, bool, bool> cases[] = {
      {"utf8", false, true, true},   {"cp437", true, true, false}, {"ascii", true, false, true},
      {"auto", true, true, true},    {"", false, true, false},
  };
  for (const auto& [charset, detected_utf8, ansi, utf8] : cases) {
    SCOPED_TRACE(charset);
    Board b;
    OnNode on(b);
    on.s->term.ansi = true;
    on.s->term.utf8 = detected_utf8;
    on.s->user.charset = charset;
    on.s->user.pause = false;
    apply_user_charset(*on.s);
    EXPECT_EQ(on.s->term.ansi, ansi);
    EXPECT_EQ(on.s->term.utf8, utf8);
    EXPECT_FALSE(on.s->term.paging);
  }
}

// A configured list replaces the default whole; nothing is merged in.
TEST(LogonSteps, DefaultListWhenEmpty) {
  Bbs bbs;
  EXPECT_EQ(logon_steps(bbs),
            (std::vector<std::string>{"screen:welcome", "bulletins", "oneliners", "gazette",
                                      "screen-nopause:menu/logoninfo", "mail", "newscan"}));
  bbs.logon = {"screen:one"};
  EXPECT_EQ(logon_steps(bbs), std::vector<std::string>{"screen:one"});
}

// WELCOME exists on disk so that a misspelt step taken for the real one would show up in the
// output.
TEST(LogonSteps, ScreensUnknownStepsAndDoors) {
  Board b;
  b.write_screen("one", "FIRST SCREEN\r\n");
  b.write_screen("two", "SECOND SCREEN\r\n");
  b.write_screen("welcome", "WELCOME\r\n");
  // The session's log, where the sysop is told of a misspelt step.
  auto said = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto log = module_log("kestrove::session");
  // Added last and taken off with pop_back after the run, so no other sink may be added in
  // between. The ring buffer outlives its removal because said still holds it.
  log->sinks().push_back(said);
  std::string seen = run_steps(
      b, {"Screen:welcome", " screen:welcome", "door:NOSUCH", "screen:missing", "screen:one",
          "screen-nopause:two", "nonsense"},
      {{"[Hit a key]", " "}});
  log->sinks().pop_back();
  std::vector<std::string> warnings;
  for (const auto& m : said->last_raw())
    if (m.level == spdlog::level::warn) warnings.emplace_back(m.payload.data(), m.payload.size());
  // Whole messages are compared; the two spaces in the second come from the step's own leading
  // space.
  for (const char* w : {"logon step Screen:welcome unknown", "logon step  screen:welcome unknown",
                        "logon step nonsense unknown"})
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
  EXPECT_EQ(seen.find("WELCOME"), std::string::npos);
  EXPECT_NE(seen.find("FIRST SCREEN"), std::string::npos);
  EXPECT_NE(seen.find("SECOND SCREEN"), std::string::npos);
  // One pause: after the screen that was found and asked for one.
  size_t first = seen.find("[Hit a key]");
  // Must stop here when nothing is found: npos + 1 wraps to 0, and the next search would start
  // over from the beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(seen.find("[Hit a key]", first + 1), std::string::npos);
  EXPECT_LT(seen.find("FIRST SCREEN"), first);
  EXPECT_GT(seen.find("SECOND SCREEN"), first);
}

// The dialog is empty, so the pause after the first screen finds the stream closed, and the error
// keeps the second step from running.
TEST(LogonSteps, HangUpEndsTheSteps) {
  Board b;
  b.write_screen("one", "FIRST SCREEN\r\n");
  b.write_screen("two", "SECOND SCREEN\r\n");
  std::optional<ErrorKind> failed;
  std::string seen = run_steps(b, {"screen:one", "screen:two"}, {}, &failed);
  EXPECT_EQ(failed, ErrorKind::HungUp);
  EXPECT_EQ(seen.find("SECOND SCREEN"), std::string::npos);
}

TEST(LogonSteps, UnreadMailIsOffered) {
  for (bool mail : {false, true}) {
    SCOPED_TRACE(mail);
    Board b;
    if (mail) {
      Msg m;
      m.area = "MAIL";
      m.from_name = "Amy";
      m.to_name = "Bob";
      // The message is posted before run_steps adds Bob, so his number is written out here rather
      // than read from his record.
      m.to_user = 1;
      m.subject = "hi";
      m.origin = "local";
      m.private_ = true;
      post_msg(b.db, m);
    }
    std::string seen = run_steps(b, {"mail"}, {{"Read your unread mail now", "n"}});
    EXPECT_EQ(seen.find("Read your unread mail now") != std::string::npos, mail);
  }
}

TEST(LogonSteps, NoToTheNewScanSkipsIt) {
  Board b;
  std::string seen = run_steps(b, {"newscan"}, {{"Search all groups for new messages", "n"}});
  EXPECT_NE(seen.find("Search all groups for new messages? "), std::string::npos);
}

// Each record allows 240 minutes, shown as 04:00, so 24:00 can't have come from the record.
TEST(LogonInfo, TheDaysLimitIsTheOneTheCallerHas) {
  // Sysops and exemption T have no daily limit (a whole day left at every
  // call); the screen must not show them the record's allowance instead.
  struct Case {
    const char* name;
    uint8_t level;
    const char* exempt;
    const char* shown;
  };
  const Case cases[] = {
      {"a caller", 50, "", "of 04:00\r\n"},
      {"a sysop", 95, "", "of 24:00\r\n"},
      {"exemption T", 50, "t", "of 24:00\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    b.write_screen("menu/logoninfo", "Time today @TTODAY@ of @TPERD@\r\n");
    OnNode on(b);
    User u = b.add_user("Bob", "secret1", c.level, 240);
    // Set on the copy that the session is given, after add_user has returned.
    u.exempt = c.exempt;
    on.s->user = u;
    run_fake(b.time, b.io, show_screen(*on.s, "menu/logoninfo"));
    EXPECT_NE(on.seen().find(c.shown), std::string::npos) << on.seen();
  }
}
