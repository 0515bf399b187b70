// Keys with a range or a set of choices: a value outside is never applied
// (the default holds, as if the key were left out) and is named with its
// file, line, key and what the key takes; the value at each end is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "config/config.hpp"
#include "config/records.hpp"
#include "rules/settings/configsave.hpp"

namespace fs = std::filesystem;
using namespace kestrove;
namespace te = tomledit;

namespace {

// A temporary folder for one test, which owns it: the folder is made by the constructor and
// removed by the destructor. Don't copy a Folder, or the first copy to go would delete the files
// under the other.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    // A random number and the process id together keep test programs running at the same time out
    // of each other's folders.
    path_ = fs::temp_directory_path() / ("kestrove-ranges-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path_);
    // canonical needs a path that exists, so it comes after create_directories. It resolves
    // symbolic links, which some systems have in their temporary path.
    path_ = fs::canonical(path_);
  }
  ~Folder() {
    // With the error code a failed removal is ignored; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Empties the folder first, so a load sees this one file and nothing of the case before. The
  // stream is a temporary and closes before the function returns, so the text is complete when
  // load_config reads it.
  void only(const std::string& name, const std::string& text) const {
    for (const auto& e : fs::directory_iterator(path_)) fs::remove_all(e.path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// What a loaded folder holds, whole, so that "the default holds" means the
// same settings as with the key left out.
std::string loaded_text(const Config& c) {
  // Writes the settings back as text, so two loads can be compared with one string comparison. The
  // list of refused values is left out on purpose of the comparison: a load that refused a key and
  // one that never had it must come out equal.
  std::string out = main_to_toml(c.main);
  for (const Group& g : c.groups) out += group_record().write(g) + "\n";
  for (const FileArea& f : c.file_areas) out += file_area_record().write(f) + "\n";
  for (const DoorSection& s : c.door_sections) out += door_section_record().write(s) + "\n";
  return out;
}

// One key with one value it refuses and one it takes. The tests build the file as head, key, " = "
// and value, so head must end with a newline and with the key's own table open. List positions in
// the path count from 0, as in "validation.0.minutes".
struct Case {
  const char* file;
  std::string head;  // the lines before the key (its table)
  std::string key;   // the key's name in its table
  std::string keys;  // the key's path as the problem names it
  // The first two are written into the file as TOML, so a text value carries its own quotes, as
  // "\"line\"" does. The third is the wording of the message and must match it letter for letter.
  std::string outside, at_end, allowed;
};

// Ends inside [[group.area]], so a key added after it belongs to the area and is named
// group.0.area.0. To set a key of the group itself, a case uses a shorter head that stops at the
// group's name.
constexpr const char* kArea = "[[group]]\nname = \"Main\"\n[[group.area]]\ncode = \"GEN\"\nname = \"General\"\n";
// Gives the area a code, name and path, so that the key under test is the one thing refused in the
// file.
constexpr const char* kFileArea = "[[area]]\ncode = \"MAIN\"\nname = \"Main\"\npath = \"main\"\n";
// Opens a section and then a door in it, so an added key is named section.0.door.0. The section's
// own level is tested with a head that stops before the door.
constexpr const char* kDoor =
    "[[section]]\ncode = \"MAIN\"\nname = \"Main\"\n[[section.door]]\ncode = \"D\"\nname = \"D\"\nkind = "
    "\"builtin\"\nbuiltin = \"gazette\"\n";
// The largest signed 64-bit number, used as the far end for a key that takes "0 or more" and so
// names no upper limit.
constexpr const char* kNoBottom = "9223372036854775807";

// The table is built on the first call and shared after that. A row tests one end of a range, so a
// key whose two ends both matter has two rows: new_user_level refuses 150 and takes 99 in one,
// refuses 100 and takes 0 in the other. Where a range starts at 1, as for idle_warn_minutes, 0 is
// the value outside. The row with "Full" shows that choices are matched with regard to case.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"kestrove.toml", "[bbs]\n", "new_user_level", "bbs.new_user_level", "150", "99", "0 to 99"},
      {"kestrove.toml", "[bbs]\n", "new_user_level", "bbs.new_user_level", "100", "0", "0 to 99"},
      {"kestrove.toml", "[bbs]\n", "new_user_minutes", "bbs.new_user_minutes", "100000", "99999", "0 to 99999"},
      {"kestrove.toml", "[bbs]\n", "max_calls_per_day", "bbs.max_calls_per_day", "100000", "0", "0 to 99999"},
      {"kestrove.toml", "[bbs]\n", "idle_warn_minutes", "bbs.idle_warn_minutes", "0", "999", "1 to 999"},
      {"kestrove.toml", "[bbs]\n", "idle_hangup_minutes", "bbs.idle_hangup_minutes", "1000", "0", "0 to 999"},
      {"kestrove.toml", "[bbs]\n", "expired_level", "bbs.expired_level", "100", "99", "0 to 99"},
      {"kestrove.toml", "[bbs]\n", "default_editor", "bbs.default_editor", "\"fancy\"", "\"line\"",
       "`full` or `line`"},
      {"kestrove.toml", "[bbs]\n", "default_editor", "bbs.default_editor", "\"Full\"", "\"full\"",
       "`full` or `line`"},
      {"kestrove.toml", "[servers]\n", "ssh_logins_per_address", "servers.ssh_logins_per_address", "10000", "9999",
       "0 to 9999"},
      {"kestrove.toml", "[servers]\n", "nodes_per_address", "servers.nodes_per_address", "10000", "0", "0 to 9999"},
      {"kestrove.toml", "[dosbox]\n", "memsize", "dosbox.memsize", "257", "256", "1 to 256"},
      {"kestrove.toml", "[dosbox]\n", "connect_timeout", "dosbox.connect_timeout", "601", "600", "0 to 600"},
      {"kestrove.toml", "[dosbox]\n", "hangup_grace_secs", "dosbox.hangup_grace_secs", "3601", "3600", "0 to 3600"},
      {"kestrove.toml", "[gazette]\n", "lord_news_lines", "gazette.lord_news_lines", "51", "50", "0 to 50"},
      {"kestrove.toml", "[security]\n", "max_login_failures", "security.max_login_failures", "1000", "999",
       "0 to 999"},
      {"kestrove.toml", "[security]\n", "failure_window_minutes", "security.failure_window_minutes", "0", "9999",
       "1 to 9999"},
      {"kestrove.toml", "[security]\n", "block_minutes", "security.block_minutes", "0", "999999", "1 to 999999"},
      {"kestrove.toml", "[security]\n", "max_connects_per_minute", "security.max_connects_per_minute", "10000", "0",
       "0 to 9999"},
      {"kestrove.toml", "[security]\n", "hide_short_guest_secs", "security.hide_short_guest_secs", "3601", "3600",
       "0 to 3600"},
      {"kestrove.toml", "[maintenance]\n", "backup_keep", "maintenance.backup_keep", "1000", "999", "0 to 999"},
      {"kestrove.toml", "[maintenance]\n", "purge_inactive_days", "maintenance.purge_inactive_days", "100000",
       "99999", "0 to 99999"},
      {"kestrove.toml", "[maintenance]\n", "purge_min_age_days", "maintenance.purge_min_age_days", "100000", "0",
       "0 to 99999"},
      {"kestrove.toml", "[ftp]\n", "max_sessions", "ftp.max_sessions", "10000", "9999", "0 to 9999"},
      {"kestrove.toml", "[ftp]\n", "idle_timeout_secs", "ftp.idle_timeout_secs", "100000", "99999", "0 to 99999"},
      {"kestrove.toml", "[oneliners]\n", "port", "oneliners.port", "0", "65535", "1 to 65535"},
      {"kestrove.toml", "[credits]\n", "new_user", "credits.new_user", "-1", kNoBottom, "0 or more"},
      {"kestrove.toml", "[credits]\n", "per_day", "credits.per_day", "-1", "0", "0 or more"},
      {"kestrove.toml", "[credits]\n", "per_post", "credits.per_post", "-5", "0", "0 or more"},
      {"kestrove.toml", "[credits]\n", "min_ratio_percent", "credits.min_ratio_percent", "10001", "10000",
       "0 to 10000"},
      {"kestrove.toml", "[credits]\n", "ratio_free_bytes", "credits.ratio_free_bytes", "-1", "0", "0 or more"},
      {"kestrove.toml", "[[validation]]\nname = \"V\"\n", "minutes", "validation.0.minutes", "100000", "99999",
       "0 to 99999"},
      {"kestrove.toml", "[[validation]]\nname = \"V\"\n", "expire_days", "validation.0.expire_days", "100000", "0",
       "0 to 99999"},
      {"kestrove.toml", "[[event]]\nname = \"e\"\nrun = \"backup\"\ntime = \"03:00\"\n", "every_minutes",
       "event.0.every_minutes", "100000", "99999", "0 to 99999"},
      {"areas.toml", "[[group]]\nname = \"Main\"\n", "level", "group.0.level", "100", "99", "0 to 99"},
      {"areas.toml", kArea, "read_level", "group.0.area.0.read_level", "100", "99", "0 to 99"},
      {"areas.toml", kArea, "post_level", "group.0.area.0.post_level", "150", "0", "0 to 99"},
      {"areas.toml", kArea, "qwk_conf", "group.0.area.0.qwk_conf", "65536", "65535", "0 to 65535"},
      {"areas.toml", kArea, "max_msgs", "group.0.area.0.max_msgs", "10000000", "9999999", "0 to 9999999"},
      {"files.toml", kFileArea, "download_level", "area.0.download_level", "100", "99", "0 to 99"},
      {"files.toml", kFileArea, "upload_level", "area.0.upload_level", "100", "0", "0 to 99"},
      {"doors.toml", "[[section]]\ncode = \"MAIN\"\nname = \"Main\"\n", "level", "section.0.level", "100", "99",
       "0 to 99"},
      {"doors.toml", kDoor, "level", "section.0.door.0.level", "100", "99", "0 to 99"},
  };
  return all;
}

uint32_t line_count(const std::string& text) { return uint32_t(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// Loads the folder three times for each case: without the key, with a value outside, and with a
// value at the end of the range. The first load gives the settings that the second must match.
TEST(SettingsRanges, AValueOutsideIsNamedAndNeverApplied) {
  Folder f;
  for (const Case& c : cases()) {
    const std::string what = std::string(c.file) + " " + c.keys + " = " + c.outside;
    f.only(c.file, c.head);
    // Taken from the same head, so the tables around the key are alike and a difference can come
    // from the key alone.
    const std::string left_out = loaded_text(load_config(f.path()));

    f.only(c.file, c.head + c.key + " = " + c.outside + "\n");
    const Config refused = load_config(f.path());
    // An ASSERT, since the lines below read the first entry. Exactly one refusal also means that
    // the head itself has nothing wrong with it. A failure here ends the test, and later cases are
    // not run.
    ASSERT_EQ(refused.refused.size(), 1u) << what;
    // Stops just before the default's value, which the case table doesn't hold;
    // TheTextNamesTheDefaultThatHolds checks that part. The first row gives "kestrove.toml:2:
    // bbs.new_user_level is 150, but it takes 0 to 99 (not used: the default ".
    const std::string named =
        fmt::format("{}:{}: {} is {}, but it takes {} (not used: the default ", c.file, line_count(c.head) + 1, c.keys,
                    c.outside, c.allowed);
    // Compares the beginning alone. substr cuts a shorter message without throwing, so such a
    // message simply fails the comparison and is printed.
    EXPECT_EQ(refused.refused[0].substr(0, named.size()), named) << what << ": " << refused.refused[0];
    // A value applied in spite of the message, or pulled to the nearest end of the range, would
    // show up here as a different text.
    EXPECT_EQ(loaded_text(refused), left_out) << what << ": the default holds";
    // The check the editors and `kestrove check` run names it the same way.
    const std::vector<std::string> problems = check_config_folder(f.path());
    // Looks for the very same string, so the wording can't drift apart between loading and
    // checking. Other problems in the list are allowed.
    EXPECT_NE(std::find(problems.begin(), problems.end(), refused.refused[0]), problems.end()) << what;

    f.only(c.file, c.head + c.key + " = " + c.at_end + "\n");
    const Config taken = load_config(f.path());
    // Shows that the end of the range is accepted, not which value was stored;
    // AValueWithAMeaningIsApplied reads stored values back.
    EXPECT_TRUE(taken.refused.empty()) << c.file << " " << c.keys << " = " << c.at_end;
  }
}

// The settings editor offers 1 to 250 nodes, but a busy board sets more by
// hand, and 0 gives one node: neither is refused.
TEST(SettingsRanges, NodesTakeWhatTheNodeTableTakes) {
  Folder f;
  // 251 is one above what the editor offers, and 65535 is the largest number 16 bits can hold.
  for (const char* n : {"0", "251", "5000", "65535"}) {
    f.only("kestrove.toml", std::string("[bbs]\nnodes = ") + n + "\n");
    const Config c = load_config(f.path());
    EXPECT_TRUE(c.refused.empty()) << n;
    // The number is kept as written, 0 included, so the load itself doesn't turn 0 into one node.
    EXPECT_EQ(c.main.bbs.nodes, std::stoi(n)) << n;
  }
}

// Each value the features give a meaning (0 for off, none, no limit or
// refuse all; a value they raise or lower; either end) is read from the
// file and applied, never refused for the default.
TEST(SettingsRanges, AValueWithAMeaningIsApplied) {
  // One line of a file and a way to read the setting it should fill.
  struct Meant {
    const char* file;
    std::string head, key, value;
    // Gives the applied setting as text, so fields of different number types can all be compared
    // with the value as written. That value must therefore be in plain decimal form: "0", not
    // "00".
    std::function<std::string(const Config&)> held;
  };
  // The lambdas in the table hold this one by reference, so it has to be declared before them and
  // outlive the loop. A byte-sized field still prints as digits, because to_string takes it as an
  // int.
  auto n = [](auto v) { return std::to_string(v); };
  // Some rows mark where keys differ. A validation level of 150 is applied though
  // bbs.new_user_level stops at 99, and validation credits and door costs may be negative though
  // credits.new_user may not. Rows that read from a list return "none" when it is empty, so a lost
  // entry is reported as a mismatch instead of being read out of bounds.
  const Meant rows[] = {
      {"kestrove.toml", "[ftp]\n", "max_upload_mb", "0", [&](const Config& c) { return n(c.main.ftp.max_upload_mb); }},
      {"kestrove.toml", "[ftp]\n", "max_upload_mb", "9223372036854775807",
       [&](const Config& c) { return n(c.main.ftp.max_upload_mb); }},
      {"kestrove.toml", "[ftp]\n", "idle_timeout_secs", "10",
       [&](const Config& c) { return n(c.main.ftp.idle_timeout_secs); }},
      {"kestrove.toml", "[ftp]\n", "idle_timeout_secs", "0",
       [&](const Config& c) { return n(c.main.ftp.idle_timeout_secs); }},
      {"kestrove.toml", "[ftp]\n", "max_sessions", "0", [&](const Config& c) { return n(c.main.ftp.max_sessions); }},
      {"kestrove.toml", "[maintenance]\n", "backup_keep", "0",
       [&](const Config& c) { return n(c.main.maintenance.backup_keep); }},
      {"kestrove.toml", "[maintenance]\n", "purge_inactive_days", "0",
       [&](const Config& c) { return n(c.main.maintenance.purge_inactive_days); }},
      {"kestrove.toml", "[maintenance]\n", "min_free_mb", "0",
       [&](const Config& c) { return n(c.main.maintenance.min_free_mb); }},
      {"kestrove.toml", "[bbs]\n", "idle_hangup_minutes", "0",
       [&](const Config& c) { return n(c.main.bbs.idle_hangup_minutes); }},
      {"kestrove.toml", "[bbs]\n", "max_calls_per_day", "0",
       [&](const Config& c) { return n(c.main.bbs.max_calls_per_day); }},
      {"kestrove.toml", "[bbs]\n", "expired_level", "0", [&](const Config& c) { return n(c.main.bbs.expired_level); }},
      {"kestrove.toml", "[dosbox]\n", "connect_timeout", "0",
       [&](const Config& c) { return n(c.main.dosbox.connect_timeout); }},
      {"kestrove.toml", "[dosbox]\n", "connect_timeout", "3",
       [&](const Config& c) { return n(c.main.dosbox.connect_timeout); }},
      {"kestrove.toml", "[dosbox]\n", "hangup_grace_secs", "1",
       [&](const Config& c) { return n(c.main.dosbox.hangup_grace_secs); }},
      {"kestrove.toml", "[gazette]\n", "lord_news_lines", "0",
       [&](const Config& c) { return n(c.main.gazette.lord_news_lines); }},
      {"kestrove.toml", "[oneliners]\n", "show", "0", [&](const Config& c) { return n(c.main.oneliners.show); }},
      {"kestrove.toml", "[oneliners]\n", "show", "100", [&](const Config& c) { return n(c.main.oneliners.show); }},
      {"kestrove.toml", "[security]\n", "max_login_failures", "0",
       [&](const Config& c) { return n(c.main.security.max_login_failures); }},
      {"kestrove.toml", "[security]\n", "max_connects_per_minute", "0",
       [&](const Config& c) { return n(c.main.security.max_connects_per_minute); }},
      {"kestrove.toml", "[security]\n", "hide_short_guest_secs", "0",
       [&](const Config& c) { return n(c.main.security.hide_short_guest_secs); }},
      {"kestrove.toml", "[servers]\n", "nodes_per_address", "0",
       [&](const Config& c) { return n(c.main.servers.nodes_per_address); }},
      {"kestrove.toml", "[credits]\n", "min_ratio_percent", "0",
       [&](const Config& c) { return n(c.main.credits.min_ratio_percent); }},
      {"kestrove.toml", "[[validation]]\nname = \"V\"\n", "level", "150",
       [&](const Config& c) { return c.main.validation.empty() ? "none" : n(c.main.validation[0].level); }},
      {"kestrove.toml", "[[validation]]\nname = \"V\"\n", "credits", "-500",
       [&](const Config& c) { return c.main.validation.empty() ? "none" : n(c.main.validation[0].credits); }},
      {"kestrove.toml", "[[validation]]\nname = \"V\"\n", "expire_days", "0",
       [&](const Config& c) { return c.main.validation.empty() ? "none" : n(c.main.validation[0].expire_days); }},
      {"areas.toml", kArea, "max_msgs", "0",
       [&](const Config& c) { return c.groups.empty() ? "none" : n(c.groups[0].area.at(0).max_msgs); }},
      {"doors.toml", kDoor, "cost", "-1",
       [&](const Config& c) {
         return c.door_sections.empty() ? "none" : n(c.door_sections[0].door.at(0).cost);
       }},
  };
  Folder f;
  for (const Meant& r : rows) {
    const std::string what = std::string(r.file) + " " + r.key + " = " + r.value;
    f.only(r.file, r.head + r.key + " = " + r.value + "\n");
    const Config c = load_config(f.path());
    // Needed beside the comparison below: where the default happens to equal the value written, a
    // refusal would leave the right number in place and go unseen.
    EXPECT_TRUE(c.refused.empty()) << what << ": " << (c.refused.empty() ? "" : c.refused[0]);
    EXPECT_EQ(r.held(c), r.value) << what;
  }
}

TEST(SettingsRanges, TheTextNamesTheDefaultThatHolds) {
  Folder f;
  f.only("kestrove.toml", "[bbs]\nname = \"X\"\nnew_user_level = 150\ndefault_editor = \"fancy\"\n");
  const Config c = load_config(f.path());
  // Compares whole messages in file order, with the default at the end. A number stands bare in
  // the text; a string keeps its quotes, both as the refused value and as the default.
  EXPECT_EQ(c.refused, (std::vector<std::string>{
                           "kestrove.toml:3: bbs.new_user_level is 150, but it takes 0 to 99 (not used: the default "
                           "50 holds)",
                           "kestrove.toml:4: bbs.default_editor is \"fancy\", but it takes `full` or `line` (not "
                           "used: the default \"full\" holds)"}));
  EXPECT_EQ(c.main.bbs.new_user_level, 50);
  EXPECT_EQ(c.main.bbs.default_editor, "full");
  // The good key in the same table is still applied: a refusal drops one value, not the table
  // around it.
  EXPECT_EQ(c.main.bbs.name, "X");
}

// A reader that takes no notes refuses the value outright: no road applies
// it unseen.
TEST(SettingsRanges, WithoutNotesTheReadFails) {
  // Has to run before the notes object below exists, because the same call with the same text
  // succeeds once there is one.
  EXPECT_THROW(parse_main_toml("[bbs]\nnew_user_level = 150\n"), std::exception);
  // Nothing passes this object to the parser; that it is alive during the call is enough to have
  // refusals noted instead of thrown. Keep it in scope for as long as values are being read.
  te::RefusedValueNotes notes;
  EXPECT_EQ(parse_main_toml("[bbs]\nnew_user_level = 150\n").bbs.new_user_level, 50);
  ASSERT_EQ(notes.values().size(), 1u);
  // The fields are the key's path, its line, the value as written, what the key takes and the
  // default that holds. No file is named, since the parser was given text alone; the messages from
  // load_config add the name.
  EXPECT_EQ(notes.values()[0], (te::RefusedValue{"bbs.new_user_level", 2, "150", "0 to 99", "50"}));
}
