/*
 * Checks the text formatting for game times, names and score dates, and the wait for a key during
 * a game. The formatting tests are tables of input and expected text. The key tests play a
 * scripted caller through ShellRig; game_wait_key is handed the caller's idle reference, which
 * lives on between calls, so a key in one wait postpones the hang-up in the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "games/mod.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/shell_support.hpp"

namespace kestrove {
namespace {

using testing::ShellRig;

TEST(GamesText, FormatMs) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0.0s"},         {999, "0.9s"},       {42750, "42.7s"},    {59999, "59.9s"},
      {60000, "1:00.0"},   {65300, "1:05.3"},   {3723456, "62:03.4"},
  };
  // Tenths are cut, not rounded: 42750 gives 42.7s and 59999 stays 59.9s. Minutes never roll over
  // into hours, so 3723456 reads 62:03.4.
  for (const auto& [ms, want] : cases) EXPECT_EQ(format_ms(ms), want) << ms;
}

TEST(GamesText, FitLeftCountsCharacters) {
  EXPECT_EQ(fit_left("", 25), std::string(25, ' '));
  EXPECT_EQ(fit_left("abcdefghijklmnopqrstuvwxy", 25), "abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(fit_left("abcdefghijklmnopqrstuvwxyz1234", 25), "abcdefghijklmnopqrstuvwxy");
  // The name is five bytes but four characters, so a width of 6 needs two spaces; padding by bytes
  // would add only one.
  EXPECT_EQ(fit_left("J\303\266rg", 6), "J\303\266rg  ");
  EXPECT_EQ(fit_left("\303\251\303\251\303\251", 2), "\303\251\303\251");
}

TEST(GamesText, ScoreDateInTwoZones) {
  struct Case {
    const char* tz;
    int64_t t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", 0, "01 Jan 70"},
      {"America/New_York", 0, "31 Dec 69"},
      {"UTC", 1741132800, "05 Mar 25"},
      {"Asia/Tokyo", 1741132800 - 3600, "05 Mar 25"},
  };
  for (const Case& c : cases) {
    testing::FixedZone zone(c.tz);
    EXPECT_EQ(score_date(c.t), c.want) << c.tz;
  }
  EXPECT_EQ(score_date(INT64_MAX), "");
}

TEST(GameWaitKey, PutOffComesFirstEvenWithAKeyWaiting) {
  ShellRig rig({{std::chrono::milliseconds(0), "x"}}, ScriptedStream::AtEnd::Silent);
  rig.s->put_off = std::make_shared<std::atomic<bool>>(true);
  auto idle = rig.s->term.waits().now();
  try {
    rig.run(game_wait_key(*rig.s, idle, 250));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "put off by the sysop");
    EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
  }
}

// Keys more often than the idle limit keep the game going; a silent caller is
// hung up once, at the limit, measured from the last key.
TEST(GameWaitKey, IdleLimitMovesWithEachKey) {
  using std::chrono::milliseconds;
  ShellRig rig({{milliseconds(40'000), "a"}, {milliseconds(40'000), "b"}},
               ScriptedStream::AtEnd::Silent);
  rig.s->term.idle_hangup = std::chrono::seconds(60);
  Session& s = *rig.s;
  // The coroutine reads its capture from the closure object, so the closure is named here to
  // outlive the run; a temporary could be gone before the first resume.
  auto loop = [&s]() -> boost::asio::awaitable<std::string> {
    std::string got;
    auto idle = s.term.waits().now();
    try {
      for (;;) {
        const auto before = idle;
        auto k = co_await game_wait_key(s, idle, 250);
        if (k) got += static_cast<char>(k->ch);
        else if (idle != before) got += "!";  // nothing came, yet the reference moved
      }
    } catch (const Error& e) {
      got += "|" + e.joined();
    }
    co_return got;
  };
  const auto start = rig.time.elapsed();
  const std::string got = rig.run(loop());
  EXPECT_EQ(got, "ab|idle");
  const auto took = std::chrono::duration_cast<milliseconds>(rig.time.elapsed() - start);
  // Keys arrive after 40 s and again after another 40 s, then the 60 s limit runs in full: 40 + 40
  // + 60 = 140 s.
  EXPECT_GE(took.count(), 140'000);
  EXPECT_LT(took.count(), 141'000);
  EXPECT_TRUE(rig.s->term.hung_up);
  EXPECT_EQ(testing::count_of(rig.log->written, "No key pressed for a while. Goodbye."), 1u);
  EXPECT_EQ(rig.log->written.find("Are you still there"), std::string::npos);
}

}  // namespace
}  // namespace kestrove
