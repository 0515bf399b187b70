/*
 * Checks how a door's command template is filled in and what the drop files for a door say. The
 * placeholder tests fill a set of values by hand and compare the expanded text, word lists and
 * passwords with fixed results. The drop file tests start from one sample caller, write the files
 * to a temporary folder, read them back as bytes and split them at CR LF, so the line endings are
 * tested along with the fields. The sample sets the process time zone first, because a date in the
 * files depends on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "doors/dropfiles.hpp"
#include "doors/placeholders.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrove::testing {
namespace {

using namespace kestrove::doors;

// %k and an empty %{} both ask for doorparty, service names are lowered before the lookup, and an
// unclosed %{ takes the rest of the text as its name. An unknown letter, a digit or a lone % at
// the end stays as written.
TEST(DoorPlaceholders, EachPlaceholderAndWhatIsLeftAlone) {
  PlaceholderValues v;
  v.node = 3;
  v.alias = "Dark Lord";
  v.cols = 132;
  v.rows = 50;
  v.minutes_left = 1439;
  v.user = 42;
  v.password = "pw";
  v.node_text = "/n/node3/";
  v.drop_text = "/n/node3/DOOR.SYS";
  v.handle = 7;
  v.service_password = [](std::string_view svc) { return "<" + std::string(svc) + ">"; };
  const std::pair<const char*, const char*> cases[] = {
      {"start.bat %#", "start.bat 3"},
      {"100%%", "100%"},
      {"%a|%A", "Dark Lord|Dark Lord"},
      {"%c x %r", "132 x 50"},
      {"%t %T", "1439 1439"},
      {"%u %p", "42 pw"},
      {"%n %f %h", "/n/node3/ /n/node3/DOOR.SYS 7"},
      {"%k", "<doorparty>"},
      {"%{DoorHub}/%{doorhub}", "<doorhub>/<doorhub>"},
      {"%{}", "<doorparty>"},
      {"x %{doorhub", "x <doorhub>"},
      {"%z %5 end%", "%z %5 end%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_door_command(in, v), out) << in;
}

TEST(DoorPlaceholders, EachWordIsSplitFirstAndFilledOnItsOwn) {
  PlaceholderValues v;
  v.node = 2;
  // If values were filled in before the split, this alias would break into several words and its
  // quotes would pair up with the template's.
  v.alias = "Dark Lord's \"$(x)\"";
  v.drop_text = "/n/my node/DOOR.SYS";
  v.service_password = [](std::string_view svc) { return "<" + std::string(svc) + " pw>"; };
  // Values keep to their word, blanks and quotes included; the template's
  // own quoting is what splits.
  EXPECT_EQ(expand_door_words("game %a --drop=%f '%# x' \"%{hub}\"", v),
            (std::vector<std::string>{"game", v.alias, "--drop=/n/my node/DOOR.SYS", "2 x", "<hub pw>"}));
  EXPECT_FALSE(expand_door_words("game 'open", v));
  // A service is listed once, in order of first use and in lower case. %%k is an escaped percent
  // sign followed by a plain k, so it asks for nothing.
  EXPECT_EQ(door_command_services("a %k %{DoorHub} %K %{doorhub} %%k %{"),
            (std::vector<std::string>{"doorparty", "doorhub"}));
}

TEST(DoorPlaceholders, PasswordsHaveTheirForm) {
  EXPECT_EQ(door_password_key("DoorHub", 42), "doorhub_password:42");
  EXPECT_EQ(door_password_key("", 42), "doorparty_password:42");
  // Repeated because a single password could meet the rules by chance.
  for (int i = 0; i < 20; ++i) {
    const std::string p = make_door_password("");
    ASSERT_EQ(p.size(), 8u);
    for (size_t j = 0; j < p.size(); ++j) {
      EXPECT_TRUE(p[j] >= '!' && p[j] <= 'Z') << p;
      // find gives the first place of the character, which equals j only if it did not occur
      // earlier.
      EXPECT_EQ(p.find(p[j]), j) << p;  // all different
    }
    const std::string q = make_door_password("bbslink");
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.find_first_of("lIO01"), std::string::npos) << q;
  }
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// After the loop, at is just past the last CR LF. "a\r\nb\r\n" ends with at = 6 = size, while
// "a\r\nb" stops at 3 of 4 and fails. Empty text passes with no lines, so a caller that cares must
// check the count.
std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t e; (e = text.find("\r\n", at)) != std::string::npos; at = e + 2) out.push_back(text.substr(at, e - at));
  EXPECT_EQ(at, text.size()) << "every line ends in CR LF";
  return out;
}

DropInfo sample(int64_t node) {
  // The sample's last call is at 22:13 UTC, so a zone two hours ahead would turn 11/14/23 into
  // 11/15/23.
  setenv("TZ", "UTC", 1);
  tzset();
  DropInfo d;
  d.node = node;
  d.alias = "Dark Lord Rex";
  d.real_name = "Rex \xE7\x8E\x8B";  // a character CP437 lacks
  d.location = "Harbour";
  d.level = 95;
  d.user = 42;
  d.calls = 17;
  d.posts = 3;
  d.uploads = 4;
  d.downloads = 5;
  d.prev_call = 1'700'000'000;  // 11/14/23 in UTC
  // Less than a minute is rounded up: the files must show 60 seconds and 1 minute, not 30 and 0.
  d.seconds_left = 30;
  d.seconds_on = 120;
  d.bbs_name = "Harbour Light";
  d.sysop = "Ann Marie Sysop";
  d.local_hm = "12:34";
  // The same time as local_hm: 12 * 3600 + 34 * 60 = 45240.
  d.local_day_seconds = 45240;
  d.folder_text = "/bbs/nodes/node" + std::to_string(node) + "/";
  d.real_names = true;
  return d;
}

TEST(DropFiles, FilesOfNode12) {
  auto dir = make_temp_dir();
  DropInfo d = sample(12);
  write_drop_files(d, dir / "node12");
  auto door = crlf_lines(read_all(dir / "node12" / "DOOR.SYS"));
  auto dor1 = crlf_lines(read_all(dir / "node12" / "DORINFO1.DEF"));
  auto dor12 = crlf_lines(read_all(dir / "node12" / "DORINFO12.DEF"));
  auto chain = crlf_lines(read_all(dir / "node12" / "CHAIN.TXT"));
  auto d32 = crlf_lines(read_all(dir / "node12" / "DOOR32.SYS"));
  ASSERT_EQ(door.size(), 52u);
  ASSERT_EQ(dor1.size(), 13u);
  ASSERT_EQ(chain.size(), 32u);
  ASSERT_EQ(d32.size(), 11u);
  EXPECT_EQ(dor1, dor12);
  // Line numbers here count from 1, the vector's indexes from 0.
  const std::pair<size_t, const char*> door_lines[] = {
      {1, "COM0:"}, {4, "12"}, {10, "Rex ?"}, {17, "11/14/23"}, {18, "60"}, {19, "1"}, {20, "GR"},
      {33, "/bbs/nodes/node12/"}, {34, "/bbs/nodes/node12/"}, {35, "Ann Marie Sysop"},
      {36, "Dark Lord Rex"}, {44, "12:34"}, {52, "3"}};
  for (auto [n, want] : door_lines) EXPECT_EQ(door[n - 1], want) << "DOOR.SYS line " << n;
  // Names are split at the first blank, so the last name keeps the remaining words. The caller's
  // alias is split the same way, in capitals.
  EXPECT_EQ(dor1[1], "Ann");
  EXPECT_EQ(dor1[2], "Marie Sysop");
  EXPECT_EQ(dor1[6], "DARK");
  EXPECT_EQ(dor1[7], "LORD REX");
  EXPECT_EQ(dor1[11], "1");
  EXPECT_EQ(chain[1], "Dark Lord Rex");
  EXPECT_EQ(chain[2], "Rex ?");
  // The level decides this flag: 95 gives 1 here, 89 gives 0 in the next test.
  EXPECT_EQ(chain[11], "1");
  EXPECT_EQ(chain[15], "60");
  EXPECT_EQ(chain[24], "120");
  EXPECT_EQ(d32[0], "0");
  EXPECT_EQ(d32[1], "0");
  EXPECT_EQ(d32[5], "Rex ?");
  EXPECT_EQ(d32[6], "Dark Lord Rex");
  EXPECT_EQ(d32[10], "12");
  std::filesystem::remove_all(dir);
}

TEST(DropFiles, DosAndSocketDoorsOnNode1) {
  auto dir = make_temp_dir();
  DropInfo d = sample(1);
  d.dos = true;
  d.folder_text = "D:\\";
  d.level = 89;
  // With no real name, the alias has to take its place in DOOR.SYS.
  d.real_name = "";
  write_drop_files(d, dir);
  auto door = crlf_lines(read_all(dir / "DOOR.SYS"));
  EXPECT_EQ(door[0], "COM1:");
  EXPECT_EQ(door[9], "Dark Lord Rex");
  EXPECT_EQ(door[32], "D:\\");
  EXPECT_EQ(crlf_lines(read_all(dir / "DORINFO1.DEF"))[3], "COM1");
  EXPECT_EQ(crlf_lines(read_all(dir / "CHAIN.TXT"))[11], "0");
  auto d32 = crlf_lines(read_all(dir / "DOOR32.SYS"));
  EXPECT_EQ(d32[0], "1");
  EXPECT_EQ(d32[1], "0");
  size_t dorinfos = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    dorinfos += e.path().filename().string().starts_with("DORINFO");
  // On node 1 the plain name and the numbered name are both DORINFO1.DEF, so one file is left
  // where node 12 has two.
  EXPECT_EQ(dorinfos, 1u);

  d.dos = false;
  d.handle = 712;
  // The lines can be had without writing files. A handle on a door that isn't DOS changes the
  // first line to 2 and puts the handle on the second.
  auto lines = drop_file_lines(d).door32_sys;
  EXPECT_EQ(lines[0], "2");
  EXPECT_EQ(lines[1], "712");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrove::testing
