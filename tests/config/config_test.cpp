/*
 * Tests the reading, checking and writing of a BBS's TOML settings, from raw text to the exact
 * wording of errors. Tests that need a disk build a ConfigFolder, write files into it and pass its
 * path to load_config; load_error turns a failure into text with the folder name replaced by a
 * placeholder, and located builds the text to compare it with. Other tests skip the disk: they
 * hand text to the parsers, or fill a Config by hand for the path, lookup and validation
 * functions. Many messages are compared whole, so a change in wording, column or order of checks
 * shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "config/config.hpp"
#include "config/records.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

// A BBS folder of its own for each test, removed afterwards.
class ConfigFolder {
 public:
  // The random number and the process id together keep parallel test runs apart. canonical() needs
  // an existing path, so it comes after create_directories; with symlinks already resolved, the
  // loaded home can be compared with path() even where the temp folder is reached through a link.
  ConfigFolder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kestrove-config-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  // Both calls take an error_code so that nothing is thrown out of the destructor. Deleting an
  // entry needs write permission on the folder, not on the file, so resetting the folder's own
  // mode is enough even when a test left a file with no permissions.
  ~ConfigFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates parent folders first, so a name may contain subfolders. Binary mode keeps the bytes as
  // given, which the case with invalid UTF-8 relies on, and the temporary stream is closed at the
  // end of the statement, before a load can look at the file.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  // Empties the folder but keeps the folder itself, so path() stays valid between cases. A symlink
  // is removed as a link; its target is left alone.
  void clear() const {
    for (const auto& e : fs::directory_iterator(path_)) fs::remove_all(e.path());
  }

 private:
  fs::path path_;
};

// The load's error as the command line reports it, with the folder shown as <BBS>.
std::string load_error(const ConfigFolder& t) {
  try {
    load_config(t.path());
  } catch (const Error& e) {
    std::string r = error_report(e);
    std::string home = t.path().string();
    // Searches from the start after each replacement, since a report may name the folder more than
    // once. The loop ends because the placeholder doesn't contain the path being searched for.
    for (size_t p; (p = r.find(home)) != std::string::npos;) r.replace(p, home.size(), "<BBS>");
    return r;
  }
  // A load that succeeds gives this text, which no expected report equals, so a case that should
  // have failed shows up as an ordinary mismatch.
  return "(loaded)";
}

// Builds the report for a problem inside a file: the place, a blank line, then the cause with each
// of its lines indented by four spaces. The block must not end in a newline, as one is added here:
// a block "a\nb" comes out as "    a\n    b\n".
std::string located(const std::string& file, const std::string& block) {
  std::string out = "Error: in <BBS>/" + file + "\n\nCaused by:\n    ";
  for (char c : block) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out + "\n";
}

// Sets only the code and the name, so the other fields keep their defaults and the result can be
// compared with a record parsed from those two keys.
Area area_coded(std::string code, std::string name = "") {
  Area a;
  a.code = std::move(code);
  a.name = std::move(name);
  return a;
}

Door door_coded(std::string code) {
  Door d;
  d.code = std::move(code);
  return d;
}

// Only the areas are set. The group's name keeps its default, which the checks on area codes don't
// depend on.
Group group_of(std::vector<Area> areas) {
  Group g;
  g.area = std::move(areas);
  return g;
}

}  // namespace

// Each case puts one file in an otherwise empty folder and compares the whole report. Lines and
// columns count from 1 and the carets span the offending value: in "nodes = 70000" the value
// starts at column 9 and takes five carets. A missing field has no value to point at, so the
// marker goes under the header of its table instead.
TEST(LoadConfig, ReportsTheFirstProblemOfEachFileWithItsPlace) {
  struct Case {
    const char* what;
    std::string file;
    std::string text;
    std::string report;
  };
  // For records given as arrays, the reported length is the position of the first required field
  // that is absent, not the number of elements. An event's fields start with name, time,
  // every_minutes and run; with "nightly" alone, time and every_minutes fall back to defaults and
  // run, at index 3, is missing, hence "invalid length 3". Keys are read in byte order rather than
  // file order, so a bad name is reported ahead of a bad nodes that stands above it. The last two
  // cases have no line and column, because they fail outside the parsing.
  const Case cases[] = {
      {"wrong kind", "kestrove.toml", "[bbs]\nname = 5\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 8\n  |\n2 | name = 5\n  |        ^\n"
               "invalid type: integer `5`, expected a string")},
      {"section given as a number", "kestrove.toml", "bbs = 5\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 7\n  |\n1 | bbs = 5\n  |       ^\n"
               "invalid type: integer `5`, expected struct Bbs")},
      {"16-bit out of range", "kestrove.toml", "[bbs]\nnodes = 70000\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 9\n  |\n2 | nodes = 70000\n  |         ^^^^^\n"
               "invalid value: integer `70000`, expected u16")},
      {"negative count", "kestrove.toml", "[oneliners]\nshow = -5\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 8\n  |\n2 | show = -5\n  |        ^^\n"
               "invalid value: integer `-5`, expected usize")},
      {"event without run", "kestrove.toml", "[[event]]\nname = \"poll\"\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 1\n  |\n1 | [[event]]\n  | ^^^^^^^^^\n"
               "missing field `run`")},
      {"event without name or run", "kestrove.toml", "[[event]]\ntime = \"00:30\"\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 1\n  |\n1 | [[event]]\n  | ^^^^^^^^^\n"
               "missing field `name`")},
      {"short array form of an event", "kestrove.toml", "event = [[\"nightly\"]]\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 10\n  |\n1 | event = [[\"nightly\"]]\n"
               "  |          ^^^^^^^^^^^\ninvalid length 3, expected struct Event with 8 elements")},
      {"empty array form of an event", "kestrove.toml", "event = [[]]\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 10\n  |\n1 | event = [[]]\n  |          ^^\n"
               "invalid length 0, expected struct Event with 8 elements")},
      {"one table where a list is wanted", "kestrove.toml", "[event]\nname = \"x\"\nrun = \"y\"\n",
       located("kestrove.toml",
               "TOML parse error at line 1, column 1\n  |\n1 | [event]\n  | ^^^^^^^\n"
               "invalid type: map, expected a sequence")},
      {"the first bad key in byte order", "kestrove.toml", "[bbs]\nnodes = \"x\"\nname = 5\n",
       located("kestrove.toml",
               "TOML parse error at line 3, column 8\n  |\n3 | name = 5\n  |        ^\n"
               "invalid type: integer `5`, expected a string")},
      {"path given as a number", "kestrove.toml", "[paths]\ndata = 1\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 8\n  |\n2 | data = 1\n  |        ^\n"
               "invalid type: integer `1`, expected path string")},
      {"text for a rate", "kestrove.toml", "[credits]\nper_upload_byte = \"x\"\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 19\n  |\n2 | per_upload_byte = \"x\"\n"
               "  |                   ^^^\ninvalid type: string \"x\", expected f64")},
      {"text for a table of texts", "kestrove.toml", "[uploads]\ntest_commands = \"x\"\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 17\n  |\n2 | test_commands = \"x\"\n"
               "  |                 ^^^\ninvalid type: string \"x\", expected a map")},
      {"single text for choices", "kestrove.toml", "[[newuser_question]]\nprompt = \"?\"\nchoices = \"a\"\n",
       located("kestrove.toml",
               "TOML parse error at line 3, column 11\n  |\n3 | choices = \"a\"\n  |           ^^^\n"
               "invalid type: string \"a\", expected a sequence")},
      {"a number inside the logon list", "kestrove.toml", "[bbs]\nlogon = [\"mail\", 3]\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 18\n  |\n2 | logon = [\"mail\", 3]\n"
               "  |                  ^\ninvalid type: integer `3`, expected a string")},
      {"service port out of range", "kestrove.toml",
       "[bbslist]\nservices = [{ protocol = \"telnet\", port = 70000 }]\n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 43\n  |\n"
               "2 | services = [{ protocol = \"telnet\", port = 70000 }]\n"
               "  |                                           ^^^^^\n"
               "invalid value: integer `70000`, expected u16")},
      {"syntax error", "kestrove.toml", "[bbs]\nname = \n",
       located("kestrove.toml",
               "TOML parse error at line 2, column 8\n  |\n2 | name = \n  |        ^\n"
               "Error while parsing key-value pair: expected value, saw '\\n'")},
      {"area level out of range", "areas.toml",
       "[[group]]\nname = \"L\"\n[[group.area]]\ncode = \"A\"\nname = \"a\"\nread_level = 300\n",
       located("areas.toml",
               "TOML parse error at line 6, column 14\n  |\n6 | read_level = 300\n  |              ^^^\n"
               "invalid value: integer `300`, expected u8")},
      {"area code written Code", "areas.toml", "[[group]]\nname = \"L\"\n[[group.area]]\nCode = \"A\"\nname = \"a\"\n",
       located("areas.toml",
               "TOML parse error at line 3, column 1\n  |\n3 | [[group.area]]\n  | ^^^^^^^^^^^^^^\n"
               "missing field `code`")},
      {"short array form of an area", "areas.toml", "[[group]]\nname = \"L\"\narea = [[\"A\"]]\n",
       located("areas.toml",
               "TOML parse error at line 3, column 9\n  |\n3 | area = [[\"A\"]]\n  |         ^^^^^\n"
               "invalid length 1, expected struct Area with 19 elements")},
      {"file area without path", "files.toml", "[[area]]\ncode = \"M\"\nname = \"Main\"\n",
       located("files.toml",
               "TOML parse error at line 1, column 1\n  |\n1 | [[area]]\n  | ^^^^^^^^\nmissing field `path`")},
      {"door kind in capitals", "doors.toml",
       "[[section]]\ncode = \"G\"\nname = \"Games\"\n[[section.door]]\ncode = \"L\"\nname = \"Lord\"\nkind = \"DOS\"\n",
       located("doors.toml",
               "TOML parse error at line 7, column 8\n  |\n7 | kind = \"DOS\"\n  |        ^^^^^\n"
               "unknown variant `DOS`, expected one of `dos`, `native`, `rlogin`, `telnet`, `builtin`, "
               "`bbslink`, `doorhub`")},
      {"unknown door io", "doors.toml",
       "[[section]]\ncode = \"G\"\nname = \"Games\"\ndoor = [{ code = \"L\", name = \"Lord\", io = \"pipe\" }]\n",
       located("doors.toml",
               "TOML parse error at line 4, column 43\n  |\n"
               "4 | door = [{ code = \"L\", name = \"Lord\", io = \"pipe\" }]\n"
               "  |                                           ^^^^^^\n"
               "unknown variant `pipe`, expected `stdio` or `socket`")},
      {"door kind as a number", "doors.toml",
       "[[section]]\ncode = \"G\"\nname = \"Games\"\ndoor = [{ code = \"L\", name = \"Lord\", kind = 1 }]\n",
       located("doors.toml",
               "TOML parse error at line 4, column 45\n  |\n"
               "4 | door = [{ code = \"L\", name = \"Lord\", kind = 1 }]\n"
               "  |                                             ^\nwanted string or table")},
      {"one-element door", "doors.toml", "[[section]]\ncode = \"G\"\nname = \"Games\"\ndoor = [[\"L\"]]\n",
       located("doors.toml",
               "TOML parse error at line 4, column 9\n  |\n4 | door = [[\"L\"]]\n  |         ^^^^^\n"
               "invalid length 1, expected struct Door with 21 elements")},
      {"number for a flag", "doors.toml",
       "[[section]]\ncode = \"G\"\nname = \"Games\"\nsysop_only = 1\n",
       located("doors.toml",
               "TOML parse error at line 4, column 14\n  |\n4 | sysop_only = 1\n  |              ^\n"
               "invalid type: integer `1`, expected a boolean")},
      {"a question that fails the load-time check", "kestrove.toml",
       "[[newuser_question]]\nprompt = \"Age?\"\nkind = \"Text\"\n",
       "Error: kestrove.toml: new-user question 1: kind must be text, yesno or choice (not \"Text\")\n"},
      {"not UTF-8", "kestrove.toml", "[bbs]\nname = \"\xff\"\n",
       "Error: reading <BBS>/kestrove.toml\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  ConfigFolder t;
  for (const auto& c : cases) {
    // Without this, a broken file from an earlier case could be the one that gets reported.
    t.clear();
    t.write(c.file, c.text);
    EXPECT_EQ(load_error(t), c.report) << c.what;
  }
}

// Checks that a failure to open something names the right thing: the file when a settings file
// can't be read, and the BBS folder itself when that is missing or isn't a folder.
TEST(LoadConfig, FolderAndFileFailuresNameWhatFailed) {
  ConfigFolder t;
  // A folder in place of the file exists but can't be read as one, so it must be an error and not
  // count as a missing file, which would quietly give the defaults.
  fs::create_directory(t.path() / "kestrove.toml");
  EXPECT_EQ(load_error(t), "Error: reading <BBS>/kestrove.toml\n\nCaused by:\n    Is a directory\n");
  fs::remove(t.path() / "kestrove.toml");
  // An empty doors.toml is valid, so the only problem left in the folder is files.toml.
  t.write("doors.toml", "");
  fs::create_directory(t.path() / "files.toml");
  EXPECT_EQ(load_error(t), "Error: reading <BBS>/files.toml\n\nCaused by:\n    Is a directory\n");

  try {
    load_config(t.path() / "nope");
    FAIL();
  } catch (const Error& e) {
    // joined() puts the outer message and its cause on one line with a colon between them, unlike
    // the multi-line report that load_error returns.
    EXPECT_EQ(e.joined(), "BBS folder " + (t.path() / "nope").string() + ": No such file or directory");
  }
  t.write("plain", "x");
  try {
    load_config(t.path() / "plain");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "BBS folder " + (t.path() / "plain").string() + ": Not a directory");
  }
  if (::geteuid() != 0) {  // root reads through any permission
    // The files.toml folder made above is still there and would fail the load by itself, so it has
    // to go before the permission case.
    t.clear();
    t.write("kestrove.toml", "");
    fs::permissions(t.path() / "kestrove.toml", fs::perms::none);
    EXPECT_EQ(load_error(t), "Error: reading <BBS>/kestrove.toml\n\nCaused by:\n    Permission denied\n");
  }
}

TEST(LoadConfig, OnlyRegularFilesOfAtMost16MiBAreRead) {
  // Each would hold the load forever or fill memory if it were read.
  ConfigFolder t;
  // Builds the report for a file that couldn't be read at all. It starts with "reading" where
  // located has "in", because no position within the file is known.
  auto report = [](const std::string& file, const std::string& why) {
    return "Error: reading <BBS>/" + file + "\n\nCaused by:\n    " + why + "\n";
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has to
  // be found out without such an open. The assertion stops the test if the FIFO can't be made, as
  // the next check would then mean nothing.
  ASSERT_EQ(::mkfifo((t.path() / "kestrove.toml").c_str(), 0600), 0);
  EXPECT_EQ(load_error(t), report("kestrove.toml", "not a regular file"));
  t.clear();
  // The kind that counts is that of the link's target: /dev/zero is a character device that never
  // reaches an end of file.
  fs::create_symlink("/dev/zero", t.path() / "areas.toml");
  EXPECT_EQ(load_error(t), report("areas.toml", "not a regular file"));
  t.clear();
  {
    // The inner block closes the stream, so the file has its full size on disk before the load
    // starts.
    std::ofstream big(t.path() / "files.toml", std::ios::binary);
    // 16 << 20 is 16777216, the largest size allowed. The byte written at that offset makes the
    // file 16777217 bytes long, the smallest size that must be refused.
    big.seekp((16 << 20));  // sparse: one byte past 16 MiB
    big << '\n';
  }
  EXPECT_EQ(load_error(t), report("files.toml", "larger than 16 MiB"));
}

// A missing file and one without any keys must come to the same result. Comparing the whole main
// section with default_config() covers its fields without naming them; the values checked further
// down then pin the defaults themselves, which that comparison can't do.
TEST(LoadConfig, EmptyAndMissingFilesGiveTheDefaults) {
  ConfigFolder t;
  Config none = load_config(t.path());
  EXPECT_EQ(none.home, t.path());
  EXPECT_EQ(none.main, default_config());
  EXPECT_TRUE(none.groups.empty());
  EXPECT_TRUE(none.file_areas.empty());
  EXPECT_TRUE(none.door_sections.empty());

  t.write("kestrove.toml", "# only a comment\n");
  t.write("areas.toml", "");
  t.write("files.toml", "");
  t.write("doors.toml", "");
  Config empty = load_config(t.path());
  EXPECT_EQ(empty.main, default_config());
  EXPECT_TRUE(empty.groups.empty());

  // Literal values from here on, so that changing a default has to be done knowingly in two
  // places. The long prompts and the title are held by their length in bytes rather than their
  // text.
  const Main d = default_config();
  ASSERT_EQ(d.validation.size(), 2u);
  EXPECT_EQ(d.validation[0].name, "Validated user");
  EXPECT_EQ(d.validation[0].level, 60);
  EXPECT_EQ(d.validation[0].minutes, 240u);
  EXPECT_EQ(d.validation[1].name, "Trusted user");
  EXPECT_EQ(d.validation[1].exempt, "D");
  EXPECT_EQ(d.validation[1].minutes, 480u);
  EXPECT_EQ(d.bbs.main_prompt.size(), 90u);
  EXPECT_EQ(d.bbs.file_prompt.size(), 67u);
  EXPECT_EQ(d.gazette.title.size(), 29u);
  EXPECT_EQ(d.dosbox.program, "C:\\DOSBox-X\\dosbox-x.exe");
  EXPECT_EQ(d.uploads.quarantine, "data/quarantine");
  EXPECT_EQ(d.credits.ratio_free_bytes, 1048576);
}

TEST(ParseMain, KeysAndFormsOfTheSections) {
  // One key of a section; every other key of every section at its default.
  Main m = parse_main_toml("[bbs]\nnodes = 4\n");
  // The expected value is a full default configuration with one field changed, so a key that leaks
  // into another field or section fails the comparison too.
  Main want = default_config();
  want.bbs.nodes = 4;
  EXPECT_EQ(m, want);

  // Unknown names, a section in other letter case and a stray top-level key are skipped.
  EXPECT_EQ(parse_main_toml("name = 1\n[BBS]\nnodes = \"x\"\n[servres]\ntelnet = 1\n[bbs]\nnode = 3\n"),
            default_config());

  // The array form: fields in key order, the rest at the default, extra elements ignored.
  m = parse_main_toml("bbs = [\"Name\"]\nsecurity = [3, 4]\nftp = [1, 2, \"x\", false, 1, 60, 3, 99]\n");
  // The short arrays stop early: one element sets name and leaves sysop at its default, and two
  // elements set the first two security fields while block_minutes stays at 60. In the ftp array
  // max_upload_mb is the seventh element, 3, and the 99 after it is the extra one.
  EXPECT_EQ(m.bbs.name, "Name");
  EXPECT_EQ(m.bbs.sysop, "Sysop");
  EXPECT_EQ(m.security.max_login_failures, 3u);
  EXPECT_EQ(m.security.failure_window_minutes, 4u);
  EXPECT_EQ(m.security.block_minutes, 60u);
  EXPECT_EQ(m.ftp.max_upload_mb, 3u);

  // Lists: absent validation gives the two sets, an empty one none, one table exactly that.
  EXPECT_TRUE(parse_main_toml("validation = []\n").validation.empty());
  m = parse_main_toml("[[validation]]\nname = \"x\"\nlevel = 90\ncredits = 100\n");
  // A list in the file replaces the default list instead of adding to it, so one table gives a
  // size of 1 and not 3.
  ASSERT_EQ(m.validation.size(), 1u);
  EXPECT_EQ(m.validation[0].level, 90);
  EXPECT_EQ(m.validation[0].credits, 100);

  // An event as an array of four values; two events of one name both kept.
  m = parse_main_toml(
      "event = [[\"nightly\", \"00:30\", 0, \"maintenance\"], { name = \"nightly\", run = \"x\", Enabled = false }]\n");
  ASSERT_EQ(m.event.size(), 2u);
  // The array supplied four of the eight fields. The other four come from the defaults, among them
  // the last one, enabled, which is true.
  EXPECT_EQ(m.event[0], (Event{"nightly", "00:30", 0, "maintenance", "", false, false, true}));
  // Key names are matched with their letter case, so "Enabled" is an unknown key and is skipped;
  // the event keeps the default.
  EXPECT_TRUE(m.event[1].enabled);
  // Two limits that don't exist: a required name may be empty as long as its key is present, and
  // every_minutes isn't held to 16 bits as nodes is, so 99999 passes unchanged.
  EXPECT_EQ(parse_main_toml("[[event]]\nname = \"\"\nrun = \"ftn-poll\"\nevery_minutes = 99999\n")
                .event[0]
                .every_minutes,
            99999u);

  m = parse_main_toml(
      "[credits]\nper_download_byte = 2\n[uploads]\ntest_commands = { zip = \"z %f\", arj = \"a %f\" }\n"
      "[bbslist]\nservices = [[\"ssh\", \"bbs.example\"]]\nnetworks = [{ name = \"n\", extra = 1 }]\n"
      "[[newuser_question]]\nprompt = \"Age?\"\n");
  // The file has the integer 2. A rate takes whole numbers as well as decimals, while text is
  // refused.
  EXPECT_DOUBLE_EQ(m.credits.per_download_byte, 2.0);
  // The commands are kept sorted by key, so arj comes first although the text lists zip before it.
  EXPECT_EQ(m.uploads.test_commands.begin()->first, "arj");
  ASSERT_EQ(m.bbslist.services.size(), 1u);
  // Two elements give the protocol and the host; the port falls back to 0 and the last field to
  // empty text.
  EXPECT_EQ(m.bbslist.services[0], (BbsListService{"ssh", "bbs.example", 0, ""}));
  EXPECT_EQ(m.bbslist.networks[0].name, "n");
  EXPECT_EQ(m.newuser_question[0], (Question{"Age?", "text", {}, false, 60}));
}

// Runs each address through listen_address_problem and then through the parser under six listener
// keys. The two must agree, so a key that skipped the check would fail here.
TEST(ParseMain, ListenerAddressesAreReadStrictly) {
  struct Case {
    const char* address;
    bool good;
  };
  const Case cases[] = {
      {"0.0.0.0:23", true},          {"127.0.0.1:2323", true},    {"[::1]:2323", true},
      {"[::]:65535", true},          {"localhost:2323", true},    {"bbs.example.org:1", true},
      {"", true},  // the listener is off
      {"127.0.0.1:99999", false},    {":65536", false},           {"127.0.0.1", false},
      {":4294967297", false},        {":25031", false},           {"127.0.0.1:0", false},
      {"127.0.0.1:", false},         {"127.0.0.1:+23", false},    {"127.0.0.1:2 3", false},
      {"::1:2323", false},           {"[::1]", false},            {"[::1]2323", false},
      {"[127.0.0.1]:23", false},     {"[zz::1]:23", false},       {"999.0.0.1:23", false},
      {"127.1:23", false},           {"-bad.example:23", false},  {"bad_name:23", false},
      {"a..b:23", false},            {"127.0.0.1:18446744073709551639", false},
  };
  for (const auto& c : cases) {
    // listen_address_problem returns the reason for refusing an address, or no value if the
    // address is good, hence the negation.
    EXPECT_EQ(!listen_address_problem(c.address).has_value(), c.good) << c.address;
    // Every listener key reads the same way, with the place of the value.
    for (const char* key : {"telnet", "ssh", "rlogin", "web", "ftp", "binkp"}) {
      const std::string text = std::string("[servers]\n") + key + " = \"" + c.address + "\"\n";
      if (c.good) {
        EXPECT_NO_THROW(parse_main_toml(text)) << key << " " << c.address;
        continue;
      }
      try {
        parse_main_toml(text);
        ADD_FAILURE() << key << " " << c.address << " was read";
      } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("line 2, column"), std::string::npos) << what;
        EXPECT_NE(what.find("invalid value: string \"" + std::string(c.address) + "\""), std::string::npos)
            << what;
      }
    }
  }
  // The exact reasons matter because they are shown to the sysop. A port that is out of range and
  // a port that is absent have to be told apart.
  EXPECT_EQ(listen_address_problem("127.0.0.1:99999"), "the port is not within 1-65535");
  EXPECT_EQ(listen_address_problem("127.0.0.1"), "no \":port\"");
  // The defaults and the written-out defaults stay readable.
  EXPECT_EQ(parse_main_toml(main_to_toml(default_config())), default_config());
}

// The array form of [servers] gives the keys in their declared order:
// telnet, ssh, rlogin, ... Keys of our own come after the eleven.
TEST(ParseMainToml, ServersInTheArrayFormTakeTheirPlaces) {
  // The addresses differ in their ports, so two swapped places would show. The fifth element is
  // binkp, empty and therefore off, and ftp is the sixth. The limit on ssh logins is the twelfth,
  // after the eleven, so adding it didn't shift the places of the others.
  const Main m = parse_main_toml(
      "servers = [\"127.0.0.1:2000\", \"127.0.0.1:2001\", \"127.0.0.1:2002\", \"127.0.0.1:2003\", \"\", "
      "\"127.0.0.1:2005\", [\"10.0.0.1\"], true, false, [], false, 2]\n");
  EXPECT_EQ(m.servers.telnet, "127.0.0.1:2000");
  EXPECT_EQ(m.servers.ssh, "127.0.0.1:2001");
  EXPECT_EQ(m.servers.rlogin, "127.0.0.1:2002");
  EXPECT_EQ(m.servers.web, "127.0.0.1:2003");
  EXPECT_EQ(m.servers.binkp, "");
  EXPECT_EQ(m.servers.ftp, "127.0.0.1:2005");
  EXPECT_EQ(m.servers.rlogin_allow, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(m.servers.rlogin_trust);
  EXPECT_FALSE(m.servers.web_terminal);
  EXPECT_FALSE(m.servers.rlogin_auto_door);
  EXPECT_EQ(m.servers.ssh_logins_per_address, 2u);
  // Three elements reach as far as rlogin. The rest, including the twelfth, must come from
  // default_servers().
  const Main short_form = parse_main_toml("servers = [\"127.0.0.1:2000\", \"127.0.0.1:2001\", \"127.0.0.1:2002\"]\n");
  EXPECT_EQ(short_form.servers.rlogin, "127.0.0.1:2002");
  EXPECT_EQ(short_form.servers.web, default_servers().web);
  EXPECT_EQ(short_form.servers.ssh_logins_per_address, default_servers().ssh_logins_per_address);
}

TEST(LoadConfig, ABadListenerAddressIsALocatedError) {
  ConfigFolder t;
  // The value starts at column 10, after the nine characters of "telnet = ". Its eight carets
  // cover the quotes as well as the six characters between them. The message first says what form
  // is wanted and then gives the particular reason in parentheses.
  t.write("kestrove.toml", "[servers]\ntelnet = \":25031\"\n");
  EXPECT_EQ(load_error(t),
            located("kestrove.toml",
                    "TOML parse error at line 2, column 10\n  |\n2 | telnet = \":25031\"\n  |          ^^^^^^^^\n"
                    "invalid value: string \":25031\", expected an address and a port 1-65535 such as "
                    "\"0.0.0.0:2323\" or \"[::]:2323\" (no address before the port (\"0.0.0.0:PORT\" "
                    "listens on every IPv4 address, \"[::]:PORT\" on every one))"));
}

// Writes a configuration out as TOML and reads it back, first with the defaults and then with
// fields set to values that are easy to lose on the way.
TEST(ParseMain, WrittenOutAndReadBackIsUnchanged) {
  Main m = default_config();
  EXPECT_EQ(parse_main_toml(main_to_toml(m)), m);
  // A quote, a backslash and a control character can't stand as they are in a basic TOML string,
  // so the writer has to escape them.
  m.bbs.name = "Quote \" and \\ and \001";
  m.bbs.logon = {"screen:welcome", "door:a:b"};
  m.credits.per_upload_byte = 0.25;
  m.uploads.test_commands = {{"zip", "unzip -t %f"}};
  m.bbslist.services = {{"telnet", "bbs.example", 23, "main"}};
  m.event = {{"poll", "", 30, "ftn-poll", "", false, false, false}};
  // An empty list has to be written out explicitly. If the key were left out, reading would bring
  // back the two default sets and the comparison would fail.
  m.validation.clear();
  m.newuser_question = {{"Colour?", "choice", {"red", "blue"}, true, 10}};
  std::string text = main_to_toml(m);
  EXPECT_EQ(parse_main_toml(text), m) << text;
  // Both searches must find the same place, which means that name directly follows the header of
  // its section.
  EXPECT_EQ(text.find("[bbs]\nname = "), text.find("[bbs]")) << text;
  EXPECT_LT(text.find("[bbs]"), text.find("[gazette]"));
  // Plain sections come before arrays of tables in the written text.
  EXPECT_LT(text.find("[maintenance]"), text.find("[[event]]"));
}

// Works on a Config filled in by hand; none of these folders has to exist, as the paths are only
// put together and compared.
TEST(FolderAccessors, AbsoluteKeptRelativeJoined) {
  Config c;
  c.home = "/srv/bbs";
  struct Case {
    std::string setting;
    std::string want;
  };
  // Backslashes become slashes, so a setting written the Windows way works on a relative or rooted
  // path. A path with a drive letter counts as absolute and is kept exactly as written,
  // backslashes included. An empty setting gives the home folder without a trailing slash; joining
  // an empty path would add one, and the result would no longer compare equal.
  const Case cases[] = {
      {"screens", "/srv/bbs/screens"},
      {"/var/screens", "/var/screens"},
      {"art/ansi", "/srv/bbs/art/ansi"},
      {"art\\ansi", "/srv/bbs/art/ansi"},
      {"\\var\\screens", "/var/screens"},
      {"", "/srv/bbs"},
      {"C:\\BBS\\screens", "C:\\BBS\\screens"},
      {"d:/x", "d:/x"},
  };
  for (const auto& k : cases) {
    c.main.paths.screens = k.setting;
    EXPECT_EQ(screens_dir(c), fs::path(k.want)) << k.setting;
    EXPECT_EQ(resolve_bbs_path(c, k.setting), fs::path(k.want)) << k.setting;
  }
  c.main.paths = default_paths();
  // One absolute setting among defaults: it must not affect the other folders, which stay below
  // the home folder.
  c.main.paths.data = "/data";
  EXPECT_EQ(data_dir(c), fs::path("/data"));
  EXPECT_EQ(text_dir(c), fs::path("/srv/bbs/text"));
  EXPECT_EQ(files_dir(c), fs::path("/srv/bbs/files"));
  EXPECT_EQ(nodes_dir(c), fs::path("/srv/bbs/nodes"));
  EXPECT_EQ(menus_dir(c), fs::path("/srv/bbs/menus"));
  EXPECT_EQ(logs_dir(c), fs::path("/srv/bbs/logs"));
  EXPECT_EQ(temp_dir(c), fs::path("/srv/bbs/temp"));

  Door d;
  // A door's folder is resolved in two steps, first xtrn against the home folder and then dir
  // against xtrn. An empty dir gives xtrn itself, and an absolute dir replaces both.
  EXPECT_EQ(door_dir(c, d), fs::path("/srv/bbs/xtrn"));
  d.dir = "lord";
  EXPECT_EQ(door_dir(c, d), fs::path("/srv/bbs/xtrn/lord"));
  d.dir = "/opt/lord";
  EXPECT_EQ(door_dir(c, d), fs::path("/opt/lord"));
  // With xtrn absolute the home folder drops out: "games\\lord" becomes games/lord and is joined
  // to /doors.
  c.main.paths.xtrn = "/doors";
  d.dir = "games\\lord";
  EXPECT_EQ(door_dir(c, d), fs::path("/doors/games/lord"));
}

// Looks through the areas of all groups and compares whole codes, so neither a longer nor a
// shorter code matches GENERAL.
TEST(FindArea, CodesIgnoreAsciiCaseOnly) {
  Config c;
  c.groups.resize(2);
  c.groups[0].area.push_back(area_coded("NEWS"));
  c.groups[1].area.push_back(area_coded("GENERAL"));
  c.groups[1].area.push_back(area_coded("\xC3\x84RGER"));  // Ärger
  ASSERT_NE(find_area(c, "general"), nullptr);
  EXPECT_EQ(find_area(c, "general")->code, "GENERAL");
  EXPECT_EQ(find_area(c, "GENERALS"), nullptr);
  EXPECT_EQ(find_area(c, "GENERA"), nullptr);
  // In UTF-8 the two letters differ only in their second byte, 84 against A4 in hex. That is the
  // same distance of 20 hex that separates ASCII upper and lower case, so folding bytes without
  // checking for A to Z would wrongly match here.
  EXPECT_EQ(find_area(c, "\xC3\xA4RGER"), nullptr);  // ärger: not an ASCII letter
  EXPECT_NE(find_area(c, "\xC3\x84rger"), nullptr);
}

// Runs config_problem on small configurations, one rule at a time. Area codes must be unique
// across groups and door codes across doors, both regardless of ASCII case, but an area and a door
// don't compete for a code.
TEST(ValidateConfig, CodesAndParents) {
  auto area = [](std::string code) { return area_coded(std::move(code)); };
  auto section = [](std::string code, std::string parent) {
    DoorSection s;
    s.code = std::move(code);
    s.parent = std::move(parent);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Area>> groups;
    std::vector<DoorSection> sections;
    std::string problem;  // empty: passes
  };
  DoorSection with_doors = section("A", "");
  with_doors.door = {door_coded("lord"), door_coded("LORD")};
  // For a duplicate, the second spelling is the one reported. A loop is found by climbing from
  // each section in turn: A has parent B, B has C and C has B again, so the climb from A repeats
  // and is reported as "C > B > A", even though A itself isn't on the loop. A missing parent is
  // reported for the section that names it, so B and not A when B names X. Blanks around a parent
  // are ignored and a blank one means no parent, whereas a blank in an area code counts.
  const Case cases[] = {
      {"area codes in other case", {{area("GENERAL")}, {area("news"), area("general")}}, {},
       "areas.toml: area code general is used twice"},
      {"a leading blank makes another code", {{area("GENERAL"), area(" GENERAL")}}, {}, ""},
      {"an area and a door may share a code", {{area("LORD")}}, {[] {
         DoorSection s;
         s.code = "G";
         s.door = {door_coded("lord")};
         return s;
       }()},
       ""},
      {"door codes in other case", {}, {with_doors}, "doors.toml: door code LORD is used twice"},
      {"own parent", {}, {section("A", "a")}, "doors.toml: section A names itself as its parent"},
      {"missing parent", {}, {section("games", "nope")}, "doors.toml: section games names parent nope, which isn't a section"},
      {"loop of two", {}, {section("A", "B"), section("B", "A")}, "doors.toml: section A is in a loop of parents (B > A)"},
      {"loop of three reached from outside", {}, {section("A", "B"), section("B", "C"), section("C", "B")},
       "doors.toml: section A is in a loop of parents (C > B > A)"},
      {"missing parent further up", {}, {section("A", "B"), section("B", "X")},
       "doors.toml: section B names parent X, which isn't a section"},
      {"parent in blanks", {}, {section("A", "  b \t"), section("B", " ")}, ""},
      {"parent in blanks, missing", {}, {section("A", " nope ")}, "doors.toml: section A names parent nope, which isn't a section"},
  };
  for (const auto& k : cases) {
    Config c;
    for (const auto& g : k.groups) c.groups.push_back(group_of(g));
    c.door_sections = k.sections;
    auto p = config_problem(c);
    // No problem is turned into empty text, so passing and failing cases share one comparison.
    EXPECT_EQ(p.value_or(""), k.problem) << k.what;
  }
  // Area checks come before door checks, the questions last.
  Config c;
  c.groups.push_back(group_of({area("X"), area("x")}));
  c.door_sections = {section("A", "A")};
  c.main.newuser_question = {Question{}};
  try {
    // Throws the first problem as an Error where config_problem returns it. This configuration
    // breaks an area rule and a door rule, and the area one must win.
    validate_config(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "areas.toml: area code x is used twice");
  }
}

TEST(NewUserQuestions, EveryProblemInOrder) {
  std::vector<Question> qs = {
      {"Name?", "text", {}, false, 60},
      {" ", "Text", {}, false, 60},
      {"Pick", "choice", {"one", "  "}, false, 60},
      {"Long", "text", {}, false, 501},
      {"Ok?", "yesno", {}, false, 0},
      {"Short", "text", {}, false, 0},
  };
  // Questions are numbered from 1 and one question can give several problems: the second has a
  // blank prompt and also a kind in the wrong case. Blank choices don't count, so "one" and "  "
  // make fewer than two. The fifth has a max_len of 0 and still passes because it is a yesno
  // question; the sixth has the same 0 but takes text, so it fails.
  EXPECT_EQ(check_newuser_questions(qs),
            (std::vector<std::string>{
                "kestrove.toml: new-user question 2 has no prompt",
                "kestrove.toml: new-user question 2: kind must be text, yesno or choice (not \"Text\")",
                "kestrove.toml: new-user question 3 is a choice but has fewer than two choices",
                "kestrove.toml: new-user question 4: max_len goes from 1 to 500",
                "kestrove.toml: new-user question 6: max_len goes from 1 to 500",
            }));
  // Must be the first entry of the full list above, so the two functions have to check in the same
  // order.
  EXPECT_EQ(first_question_problem(qs).value_or(""), "kestrove.toml: new-user question 2 has no prompt");
  EXPECT_FALSE(first_question_problem({qs[0], qs[4]}).has_value());
}

TEST(FeatureFiles, RecordsWithTheirDefaults) {
  ConfigFolder t;
  t.write("areas.toml",
          "[[group]]\nname = \"Local\"\n[[group.area]]\ncode = \"GENERAL\"\nname = \"General\"\n"
          "[[group.area]]\ncode = \"NOTICES\"\nname = \"Sysop Notices\"\npost_level = 90\n"
          "[[group]]\nname = \"Empty\"\n");
  t.write("files.toml", "[[area]]\ncode = \"MAIN\"\nname = \"Main files\"\npath = \"main\"\n");
  // The array "door" stands below the header of the second door, so in TOML it is a key of that
  // door and not of the section. It is unknown there and is skipped, which is why the section ends
  // up with two doors and not three. "sysoponly" is likewise an unknown key.
  t.write("doors.toml",
          "[[section]]\ncode = \"GAMES\"\nname = \"Games\"\n"
          "[[section.door]]\ncode = \"LORD\"\nname = \"Lord\"\n"
          "[[section.door]]\ncode = \"BL\"\nname = \"Link\"\nkind = { bbslink = {} }\nio = \"socket\"\n"
          "door = [[\"X\", \"Two elements\"]]\n"
          "[[section]]\ncode = \"SUB\"\nname = \"Sub\"\nparent = \"GAMES\"\nsysoponly = true\n");
  Config c = load_config(t.path());
  ASSERT_EQ(c.groups.size(), 2u);
  ASSERT_EQ(c.groups[0].area.size(), 2u);
  const Area& a = c.groups[0].area[0];
  // Compares the whole record, so any field not given in the file has to match the default of a
  // freshly made Area.
  EXPECT_EQ(a, area_coded("GENERAL", "General"));
  EXPECT_TRUE(a.add_tagline);
  EXPECT_TRUE(a.default_scan);
  EXPECT_EQ(c.groups[0].area[1].post_level, 90);
  EXPECT_TRUE(c.groups[1].area.empty());
  ASSERT_EQ(c.file_areas.size(), 1u);
  // File areas are closed to uploads below level 90 unless the file says otherwise, while
  // downloads start at level 0.
  EXPECT_EQ(c.file_areas[0].upload_level, 90);
  EXPECT_EQ(c.file_areas[0].download_level, 0);
  ASSERT_EQ(c.door_sections.size(), 2u);
  ASSERT_EQ(c.door_sections[0].door.size(), 2u);
  EXPECT_EQ(c.door_sections[0].door[0].kind, DoorKind::Dos);
  EXPECT_EQ(c.door_sections[0].door[0].io, DoorIo::Stdio);
  // The kind was given as a table with one key, and the key is the name of the kind. The plain
  // text form gives the same value.
  EXPECT_EQ(c.door_sections[0].door[1].kind, DoorKind::Bbslink);
  EXPECT_EQ(c.door_sections[0].door[1].io, DoorIo::Socket);
  // The misspelt key didn't set the flag. It raises no error either, so a typing mistake leaves a
  // section open to everyone who can otherwise see it.
  EXPECT_FALSE(c.door_sections[1].sysop_only);
  EXPECT_EQ(door_kind_name(DoorKind::Doorhub), "doorhub");
}

TEST(FeatureFiles, MenusAndThemes) {
  struct Case {
    const char* what;
    std::string text;
    std::string problem;
  };
  // These errors come straight from the parser, so they lack the outer line naming a file that
  // load_config adds. An item with its key alone gives "invalid length 2": the description may be
  // absent, but action, at index 2, may not. A bare [[menu.item]] turns menu into a single table,
  // where a list is expected.
  const Case menu_cases[] = {
      {"item with its key only", "[[menu]]\ncode = \"M\"\nitem = [[\"K\"]]\n",
       "TOML parse error at line 3, column 9\n  |\n3 | item = [[\"K\"]]\n  |         ^^^^^\n"
       "invalid length 2, expected struct MenuItem with 5 elements"},
      {"empty menu array", "menu = [[]]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | menu = [[]]\n  |         ^^\n"
       "invalid length 0, expected struct Menu with 7 elements"},
      {"items without a menu header", "[[menu.item]]\nkey = \"a\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[menu.item]]\n  | ^^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence"},
      {"hidden as text", "[[menu]]\ncode = \"M\"\n[[menu.item]]\nkey = \"a\"\naction = \"x\"\nhidden = \"yes\"\n",
       "TOML parse error at line 6, column 10\n  |\n6 | hidden = \"yes\"\n  |          ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& k : menu_cases) {
    try {
      parse_menus_toml(k.text);
      ADD_FAILURE() << k.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), k.problem) << k.what;
    }
  }
  Menus m = parse_menus_toml("[[menu]]\ncode = \"M\"\nitem = [[\"K\", \"Desc\", \"menu:x\"]]\n");
  ASSERT_EQ(m.menu.size(), 1u);
  EXPECT_TRUE(m.menu[0].hotkeys);
  EXPECT_EQ(m.menu[0].item[0], (MenuItem{"K", "Desc", "menu:x", "", false}));

  // Single tables read by the same rules, table or positional form.
  const toml::table one = tomledit::parse_text("m = { code = \"M\", item = [[\"K\", \"Desc\", \"menu:x\"]] }\n"
                                      "i = [\"Q\", \"Quit\", \"back\", \"\", true]\nbad = { key = \"x\" }\n");
  EXPECT_EQ(menu_deserialize(*one.get("m")).item.at(0), (MenuItem{"K", "Desc", "menu:x", "", false}));
  EXPECT_EQ(menu_item_deserialize(*one.get("i")), (MenuItem{"Q", "Quit", "back", "", true}));
  try {
    menu_item_deserialize(*one.get("bad"));
    ADD_FAILURE() << "an item without its action was read";
  } catch (const tomledit::RecordError& e) {
    EXPECT_STREQ(e.what(), "missing field `action`");
  }

  ThemeFile th = parse_theme_toml("title = \"Amber\"\n[foreground]\nBlue = \" RED \"\n");
  // Theme names and colours are kept exactly as written, with their letter case and blanks. Making
  // sense of them is left to the code that uses the theme.
  EXPECT_EQ(th.foreground.at("Blue"), " RED ");
  EXPECT_FALSE(th.recolour_screens);
  const Case theme_cases[] = {
      {"colour as a number", "[background]\nred = 1\n",
       "TOML parse error at line 2, column 7\n  |\n2 | red = 1\n  |       ^\ninvalid type: integer `1`, expected a string"},
      {"table as a string", "foreground = \"red\"\n",
       "TOML parse error at line 1, column 14\n  |\n1 | foreground = \"red\"\n  |              ^^^^^\n"
       "invalid type: string \"red\", expected a map"},
  };
  for (const auto& k : theme_cases) {
    try {
      parse_theme_toml(k.text);
      ADD_FAILURE() << k.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), k.problem) << k.what;
    }
  }

  // A reader of a file beside the settings, as the menu and theme code use it.
  ConfigFolder t;
  // A missing file gives no value instead of an error or an empty result, so the caller can tell
  // "no file" from "a file without menus".
  EXPECT_FALSE(load_settings_file(t.path() / "menus.toml", "menus.toml", parse_menus_toml).has_value());
  // A menu without any keys lacks a required field, so this file exists but fails to parse.
  t.write("menus.toml", "[[menu]]\n");
  try {
    load_settings_file(t.path() / "menus.toml", "menus.toml", parse_menus_toml);
    FAIL();
  } catch (const Error& e) {
    // The outer message uses the name passed as the second argument and not the full path passed
    // as the first.
    EXPECT_EQ(e.outermost(), "in menus.toml");
  }
}
