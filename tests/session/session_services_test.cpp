#include "session/services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <tuple>

#include "files/files.hpp"
#include "msgs/msgs.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/features_support.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/scripted_stream.hpp"
#include "server/server.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Area area(std::string code) {
  Area a;
  a.code = std::move(code);
  return a;
}

Config areas_config() {
  Config c;
  Group g1;
  g1.name = "Local";
  g1.area = {area("GENERAL"), area("CHAT")};
  Group g2;
  g2.name = "Net";
  g2.area = {area("FIDO"), area("QWKNET")};
  c.groups = {g1, g2};
  FileArea f1, f2;
  f1.code = "UPLOADS";
  f2.code = "GAMES";
  c.file_areas = {f1, f2};
  DoorSection d1, d2;
  d1.code = "MAIN";
  d2.code = "CASINO";
  c.door_sections = {d1, d2};
  return c;
}

class SessionServices : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>(1772422200);
    set_clock(clock);
    server = server_new(areas_config(), Db(), make_channel<std::string>().first);
    s = std::make_unique<Session>(std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{}));
    s->server = server;
    s->settings = current_config(*server);
    s->logon_at = clock->now_steady();
    s->via = "Telnet";
    s->put_off = std::make_shared<std::atomic<bool>>(false);
    s->user.id = 5;
    s->user.level = 50;
    s->user.minutes_per_day = 60;
    s->user.minutes_today = 10;
    // The message and file sections keep their places through the registry.
    s->features = testing::full_features();
  }
  void TearDown() override {
    s.reset();
    set_clock(nullptr);
  }
  // Puts new settings in the server, as an editor's save does.
  void publish(Config c) {
    server->settings.set(std::make_shared<const Config>(std::move(c)));
  }

  // Puts the caller in a message area and a file area.
  void put_at(size_t group, size_t area, size_t file_area) {
    msg_state(*s).group = group;
    msg_state(*s).area = area;
    file_state(*s).area = file_area;
  }
  // Where the caller is: message group, area, file area.
  std::tuple<size_t, size_t, size_t> at() const {
    const CallPlace p = session_place(*s);
    return {p.area_group, p.area_index, p.file_area_index};
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Server> server;
  std::unique_ptr<Session> s;
};

TEST_F(SessionServices, FlagLettersAndTheSysopBypass) {
  s->user.level = 90;
  s->user.restrict = "Rg";
  s->user.exempt = "x";
  EXPECT_FALSE(session_is_restricted(*s, U'R'));
  EXPECT_TRUE(session_restricted_g(*s));
  EXPECT_TRUE(session_has_exemption(*s, U'X'));
  EXPECT_FALSE(session_has_exemption(*s, U'Y'));
  s->user.level = 89;
  EXPECT_TRUE(session_is_restricted(*s, U'r'));
  EXPECT_TRUE(session_is_restricted(*s, U'G'));
  EXPECT_FALSE(session_is_restricted(*s, U'Q'));
}

TEST_F(SessionServices, TimeLeftAndTheAccessContext) {
  clock->advance(100s);
  EXPECT_EQ(session_seconds_left(*s), 50 * 60 - 100);
  AccessCtx c = session_access_ctx(*s);
  EXPECT_EQ(c.minutes_left, (50 * 60 - 100) / 60);
  EXPECT_EQ(c.minutes_used, 1);
  EXPECT_EQ(c.kind, "Telnet");
  EXPECT_EQ(c.user, &s->user);

  // Over the day's allowance: nothing left, never a negative number.
  s->user.minutes_today = 70;
  EXPECT_EQ(session_seconds_left(*s), 0);
  EXPECT_EQ(session_access_ctx(*s).minutes_left, 0);
  s->user.minutes_today = INT64_MIN;  // a wild record saturates instead of wrapping
  EXPECT_GT(session_seconds_left(*s), 0);

  // Sysops and exemption T (either case) have the whole day.
  s->user.minutes_today = 70;
  s->user.exempt = "t";
  EXPECT_EQ(session_seconds_left(*s), 86399);
  EXPECT_EQ(session_access_ctx(*s).minutes_left, 1439);
  s->user.exempt.clear();
  s->user.level = 95;
  EXPECT_EQ(session_seconds_left(*s), 86399);
}

TEST_F(SessionServices, AccessChecksSeeTheCallerAndTheConnection) {
  s->node = 2;
  s->term.ansi = false;
  s->term.cols = 40;
  EXPECT_TRUE(session_allows(*s, "TELNET NODE = 2 TLEFT 49"));
  EXPECT_FALSE(session_allows(*s, "SSH"));
  EXPECT_FALSE(session_allows(*s, "ANSI"));
  EXPECT_FALSE(session_allows(*s, "COLS 80"));
  s->via = "SSH";
  EXPECT_TRUE(session_allows(*s, "SSH"));
  EXPECT_FALSE(session_allows(*s, "LEVEL >= 20"));
  s->user.level = 90;
  EXPECT_TRUE(session_allows(*s, "LEVEL >= 20"));
}

TEST_F(SessionServices, PutOffEndsTheCallAsAnOrdinaryEnd) {
  EXPECT_NO_THROW(session_check_put_off(*s));
  s->put_off->store(true);
  try {
    session_check_put_off(*s);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
    EXPECT_EQ(e.joined(), "put off by the sysop");
    EXPECT_TRUE(e.ends_call());
  }
}

TEST_F(SessionServices, ActivityGoesToTheNodeTable) {
  auto node = alloc_node(*server, "Telnet", "192.0.2.1", Sender<std::string>(), s->put_off, nullptr);
  ASSERT_TRUE(node);
  s->node = *node;
  session_set_activity(*s, "reading messages");
  auto slots = online_nodes(*server);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].doing, "reading messages");
  s->node = 7;  // an empty node: nothing happens
  session_set_activity(*s, "elsewhere");
  EXPECT_EQ(online_nodes(*server)[0].doing, "reading messages");
}

TEST_F(SessionServices, AreasFromTheUserRecord) {
  s->user.cur_area = "fido";
  s->user.cur_file_area = "Games";
  session_select_areas(*s);
  EXPECT_EQ(at(), std::make_tuple(1u, 0u, 1u));
  // Codes that name nothing leave the positions as they are.
  s->user.cur_area = "GONE";
  s->user.cur_file_area = "";
  session_select_areas(*s);
  EXPECT_EQ(at(), std::make_tuple(1u, 0u, 1u));
}

TEST_F(SessionServices, NewSettingsKeepTheCallersPlaces) {
  put_at(1, 1, 1);  // QWKNET, GAMES
  s->section_index = 1;
  // The same snapshot: nothing changes, not even the palette.
  s->term.recolour.active = true;
  session_refresh_settings(*s);
  EXPECT_TRUE(s->term.recolour.active);

  // Codes in another case, and the lists reordered: the places follow.
  Config c = areas_config();
  c.groups[1].area = {area("qwknet"), area("FIDO")};
  std::swap(c.file_areas[0], c.file_areas[1]);
  c.door_sections[1].code = "casino";
  publish(c);
  session_refresh_settings(*s);
  EXPECT_EQ(s->settings, current_config(*server));
  EXPECT_EQ(at(), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(s->section_index, 1u);
  EXPECT_FALSE(s->term.recolour.active);  // the theme was applied again (none set)

  // Deleted areas send the caller to the first of each list, even where the
  // old position still has an entry.
  file_state(*s).area = 1;  // UPLOADS in the last snapshot
  Config d = areas_config();
  d.groups[1].area = {area("FIDO"), area("OTHER")};
  FileArea other;
  other.code = "OTHER";
  d.file_areas = {d.file_areas[1], other};
  d.door_sections[1].code = "OTHER";
  publish(d);
  session_refresh_settings(*s);
  EXPECT_EQ(at(), std::make_tuple(0u, 0u, 0u));
  EXPECT_EQ(s->section_index, 0u);

  // A position that was out of range gives no code, and so the first place.
  put_at(9, 0, 9);
  publish(areas_config());
  session_refresh_settings(*s);
  EXPECT_EQ(at(), std::make_tuple(0u, 0u, 0u));
}

TEST_F(SessionServices, PlacesGoIntoTheRecordAtLogOff) {
  struct Case {
    const char* what;
    size_t group, area, file_area;
    std::string cur_area, cur_file_area;
  };
  const std::vector<Case> cases = {
      {"in range", 1, 1, 1, "QWKNET", "GAMES"},
      {"the first places", 0, 0, 0, "GENERAL", "UPLOADS"},
      {"out of range", 2, 0, 5, "", ""},
      {"area out of its group", 0, 2, 0, "", "UPLOADS"},
  };
  for (const Case& c : cases) {
    put_at(c.group, c.area, c.file_area);
    User left = s->user;
    left.cur_area = left.cur_file_area = "before";
    session_save_places(*s, left);
    EXPECT_EQ(left.cur_area, c.cur_area) << c.what;
    EXPECT_EQ(left.cur_file_area, c.cur_file_area) << c.what;
  }
  // A call that never went to either section saves the first places.
  auto fresh = std::make_unique<Session>(std::make_unique<ScriptedStream>(std::vector<ScriptedStream::Chunk>{}));
  fresh->settings = s->settings;
  fresh->features = s->features;
  User left;
  session_save_places(*fresh, left);
  EXPECT_EQ(left.cur_area, "GENERAL");
  EXPECT_EQ(left.cur_file_area, "UPLOADS");
  // With nothing registered the place is the first of everything.
  fresh->features = nullptr;
  msg_state(*fresh).group = 1;
  const CallPlace none = session_place(*fresh);
  EXPECT_EQ(none.area_group, 0u);
  EXPECT_EQ(none.current_msg, nullptr);
}

TEST_F(SessionServices, ThemeColoursGoIntoTheTerminal) {
  fs::path dir = testing::make_temp_dir();
  fs::create_directories(dir / "themes" / "mine");
  std::ofstream(dir / "themes" / "mine" / "theme.toml")
      << "recolour_screens = true\n[foreground]\nred = \"yellow\"\n";
  Config c = areas_config();
  c.home = dir;
  c.main.bbs.theme = "mine";
  publish(c);
  session_refresh_settings(*s);
  EXPECT_TRUE(s->term.recolour.active);
  EXPECT_EQ(s->term.recolour.fg_map[1], 3);
  EXPECT_TRUE(s->term.recolour_screens);

  // A broken theme: unchanged settings read no theme file; a fresh load
  // gives plain colours, and the call goes on.
  std::ofstream(dir / "themes" / "mine" / "theme.toml") << "[foreground]\nred = \"plaid\"\n";
  session_refresh_settings(*s);
  EXPECT_TRUE(s->term.recolour.active);
  session_apply_theme(*s);
  EXPECT_FALSE(s->term.recolour.active);
  EXPECT_FALSE(s->term.recolour_screens);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrove
