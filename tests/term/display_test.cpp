// Showing screens to a caller: colour codes, @-code actions, sysop-only
// sections, paging rules, includes (in place, nested, self-including and
// kept inside the screen folders), files a caller supplied, and read errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/db_fixture.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "term/display.hpp"
#include "tests/support/term_support.hpp"

namespace fs = std::filesystem;

namespace kestrove {
namespace {

using testing::TermRig;

size_t count_of(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir();
    config.home = dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path put(const std::string& rel, const std::string& bytes) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Shows the file to a caller with the given keys typed ahead; gives what
  // the caller saw.
  std::string show(const fs::path& file, std::vector<ScriptedStream::Chunk> keys = {},
                   uint8_t level = 20, ScreenTrust trust = ScreenTrust::Sysop, bool ansi = true) {
    TermRig rig(std::move(keys));
    rig.term->ansi = ansi;
    ScreenCallerRecord caller(*rig.term, config);
    caller.account.alias = "Longname";
    caller.account.level = level;
    rig.run(show_screen_file(caller, file, trust));
    return rig.seen();
  }

  static std::string numbered_lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
  }

  fs::path dir;
  Config config;
};

TEST_F(Display, ColourCodes) {
  std::string seen = show(put("screens/x.msg", "@X1Fhi@X07 lo @XZZ @x4e|14no"));
  EXPECT_NE(seen.find("\x1b[0;1;37;44mhi"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\x1b[0;37;40m lo @XZZ "), std::string::npos) << seen;
  // Yellow (PC 14 = bright 6 = ANSI yellow) on red (PC 4 = ANSI red).
  EXPECT_NE(seen.find("\x1b[0;1;33;41m|14no"), std::string::npos) << seen;

  seen = show(put("screens/x.pip", "|14Y|17B|99Z|1x"));
  EXPECT_NE(seen.find("\x1b[0;1;33;40mY"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\x1b[0;1;33;44mBZ|1x"), std::string::npos) << seen;
}

TEST_F(Display, CodesAndPlainAtSigns) {
  std::string seen = show(put("screens/x.msg",
                              "[@ALIAS@] [@NOSUCH@] [me@host] [@@ALIAS@] [@ALIAS\r\n@] [@" +
                                  std::string(121, 'a') + "@]"));
  EXPECT_NE(seen.find("[Longname] [@NOSUCH@] [me@host] [@Longname] [@ALIAS\r\n@] [@aaa"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find(std::string(121, 'a') + "@]"), std::string::npos);
  // A value is printed with its Ctrl-A codes working and in CP437.
  seen = show(put("screens/y.msg", "@~\x01h\xE2\x94\x82\xE2\x80\x94~@"));
  EXPECT_NE(seen.find("\x1b[0;1;37;40m\xB3-"), std::string::npos) << seen;
}

TEST_F(Display, ClearScreenAndSysopSections) {
  fs::path f = put("screens/x.msg", "a@CLS@b");
  EXPECT_NE(show(f).find("a\x1b[2J\x1b[Hb"), std::string::npos);
  EXPECT_NE(show(f, {}, 20, ScreenTrust::Sysop, false).find("a\x0c" "b"), std::string::npos);

  f = put("screens/s.msg", "<@SYSONLY@secret@CLS@@SYSONLY@>");
  std::string user = show(f, {}, 89);
  EXPECT_NE(user.find("<>"), std::string::npos) << user;
  EXPECT_EQ(user.find("secret"), std::string::npos);
  EXPECT_EQ(user.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(show(f, {}, 90).find("<secret\x1b[2J\x1b[H>"), std::string::npos);
}

TEST_F(Display, PagingFollowsTheKindOfScreen) {
  const std::vector<ScriptedStream::Chunk> keys = {{std::chrono::milliseconds(0), "     "}};
  const std::string body = numbered_lines(60);
  EXPECT_EQ(count_of(show(put("screens/art.ans", body), keys), "[Hit a key]"), 0u);
  EXPECT_EQ(count_of(show(put("screens/text.asc", body), keys), "[Hit a key]"), 2u);
  // The positioned test is coarse: a colour sequence starting with a digit
  // and an H anywhere is enough; Ctrl-A colours are not.
  EXPECT_EQ(count_of(show(put("screens/pos.asc", "\x1b[1;31mHello\r\n" + body), keys), "[Hit a key]"), 0u);
  EXPECT_EQ(count_of(show(put("screens/ctla.asc", "\x01rHello\r\n" + body), keys), "[Hit a key]"), 2u);
  // @POFF@ turns paging off inside the screen.
  EXPECT_EQ(count_of(show(put("screens/poff.asc", "@POFF@" + body), keys), "[Hit a key]"), 0u);
}

TEST_F(Display, QuittingAtThePauseEndsTheScreen) {
  TermRig rig({{std::chrono::milliseconds(0), "q"}});
  ScreenCallerRecord caller(*rig.term, config);
  // A code right after the run the caller stopped is not acted on either.
  fs::path long_one = put("screens/long.asc", numbered_lines(60) + "@PAUSE@the end");
  rig.run(show_screen_file(caller, long_one));
  EXPECT_EQ(count_of(rig.seen(), "[Hit a key]"), 1u);
  EXPECT_EQ(rig.seen().find("line 30"), std::string::npos);
  EXPECT_EQ(rig.seen().find("the end"), std::string::npos);
  EXPECT_TRUE(rig.term->abort);
  // Paging and the colour rule are put back; the next screen starts afresh.
  EXPECT_TRUE(rig.term->paging);
  EXPECT_FALSE(rig.term->recolour_off);
  rig.run(show_screen_file(caller, put("screens/next.msg", "next screen")));
  EXPECT_NE(rig.seen().find("next screen"), std::string::npos);
}

TEST_F(Display, IncludesShowInPlace) {
  put("screens/inc.msg", "<@ALIAS@>");
  put("screens/menu/news.asc", "NEWS");
  std::string seen = show(put("screens/top.msg", "a@INCLUDE:inc@b@MENU:news@c@INCLUDE:missing@d"));
  EXPECT_NE(seen.find("a<Longname>bNEWScd"), std::string::npos) << seen;

  // Includes are not shown inside a hidden section.
  seen = show(put("screens/hid.msg", "a@SYSONLY@@INCLUDE:inc@@SYSONLY@b"));
  EXPECT_NE(seen.find("ab"), std::string::npos) << seen;
}

TEST_F(Display, SelfIncludingScreensStopAtTheDepthLimit) {
  // Directly, and through another screen: at most 8 deep, and no crash.
  std::string seen = show(put("screens/self.msg", "x@INCLUDE:self@"));
  EXPECT_EQ(count_of(seen, "x"), size_t(kMaxIncludeDepth) + 1);

  put("screens/ping.msg", "p@INCLUDE:pong@");
  put("screens/pong.msg", "q@INCLUDE:ping@");
  seen = show(dir / "screens/ping.msg");
  EXPECT_EQ(count_of(seen, "p") + count_of(seen, "q"), size_t(kMaxIncludeDepth) + 1);

  // A screen that includes itself many times over still ends quickly.
  seen = show(put("screens/fan.msg", "f@INCLUDE:fan@@INCLUDE:fan@@INCLUDE:fan@@INCLUDE:fan@"));
  EXPECT_LE(count_of(seen, "f"), 300u);
}

TEST_F(Display, IncludesStayInsideTheScreenFolders) {
  put("kestrove.toml", "SECRET SETTINGS");
  put("data/notes.txt", "SECRET NOTES");
  std::string seen = show(put("screens/art/evil.msg",
                              "[@INCLUDE:../../kestrove.toml@][@TYPE:../../../data/notes.txt@]"
                              "[@INCLUDE:/etc/hostname@][@MENU:../../kestrove.toml@]"));
  EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[][][][]"), std::string::npos) << seen;
}

TEST_F(Display, CallerFilesAreShownWithoutCodeActions) {
  put("screens/inc.msg", "INCLUDED");
  const std::vector<ScriptedStream::Chunk> keys = {{std::chrono::milliseconds(0), "  "}};
  std::string seen = show(put("screens/upload.msg", "@INCLUDE:inc@ @ALIAS@ @PAUSE@ @SYSONLY@x @X1Fc"),
                          keys, 20, ScreenTrust::Caller);
  EXPECT_NE(seen.find("@INCLUDE:inc@ @ALIAS@ @PAUSE@ @SYSONLY@x "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("INCLUDED"), std::string::npos);
  EXPECT_EQ(seen.find("[Hit a key]"), std::string::npos);
}

TEST_F(Display, MissingAndUnreadableScreens) {
  TermRig rig;
  ScreenCallerRecord caller(*rig.term, config);
  put("screens/menu/main.msg", "MAIN MENU");
  EXPECT_TRUE(rig.run(show_screen(caller, "menu/main")));
  EXPECT_NE(rig.seen().find("MAIN MENU"), std::string::npos);
  EXPECT_FALSE(rig.run(show_screen(caller, "menu/none")));
  // A file gone between the lookup and the read shows nothing.
  rig.run(show_screen_file(caller, dir / "screens" / "gone.msg"));

  // One that exists but cannot be read shows nothing, fails nothing, and
  // the log says why: as a screen, and as an include of another.
  fs::path folder = dir / "screens" / "folder.msg";
  fs::create_directories(folder);
  put("screens/outer.msg", "BEFORE @INCLUDE:folder@ AFTER");
  testing::LogCapture log;
  const size_t before = rig.seen().size();
  rig.run(show_screen_file(caller, folder));
  EXPECT_EQ(rig.seen().size(), before);
  EXPECT_TRUE(rig.run(show_screen(caller, "outer")));
  EXPECT_NE(rig.seen().find("BEFORE  AFTER"), std::string::npos) << rig.seen();
  EXPECT_GE(log.count("screen not shown: reading " + folder.string() + ": Is a directory"), 1u);
}

// A screen found by name that cannot be read counts as none, so the caller
// shows its own text instead of nothing; the log names the file and why.
// The file is a link to this process's memory: a regular file whose read
// at its start fails (EIO) for root too, where no mode bits would stop it.
TEST_F(Display, UnreadableScreenCountsAsNone) {
  TermRig rig;
  ScreenCallerRecord caller(*rig.term, config);
  fs::create_directories(dir / "screens" / "menu");
  const fs::path link = dir / "screens" / "menu" / "broken.msg";
  fs::create_symlink("/proc/self/mem", link);
  std::string probe;
  if (read_file_into(link, probe) != EIO) GTEST_SKIP() << "/proc/self/mem reads here";
  testing::LogCapture log;
  EXPECT_FALSE(rig.run(show_screen(caller, "menu/broken")));
  EXPECT_EQ(rig.seen(), "");
  EXPECT_EQ(log.count("screen not shown: reading " + link.string() + ": " + system_error_text(EIO)), 1u);
}

}  // namespace
}  // namespace kestrove
