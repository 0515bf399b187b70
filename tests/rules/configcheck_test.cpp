// The check of all settings files together: each case is a small folder of
// texts and the exact problem list it must give.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "folder_fixture.hpp"
#include "rules/access.hpp"
#include "rules/settings/configsave.hpp"
#include "tomledit/document.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using Texts = std::array<std::optional<std::string>, 6>;

// Has no [[network]] table, which is a problem of its own: used alone as ftn.toml it gives
// "config: no [[network]] configured". Cases that need a valid file use kFtnNetwork.
const std::string kFtn = R"(system_name = "Test BBS"
sysop = "Jane Doe"
inbound = "in"
secure_inbound = "secure"
outbound = "out"
temp = "tmp"
origin = "Test BBS, somewhere"
)";

// Built from kFtn during static initialization, so it must stay below kFtn in this file.
const std::string kFtnNetwork = kFtn + R"(
[[network]]
name = "fidonet"
address = "2:250/100"
)";

const std::string kQwkNode = R"(
[node]
qwk_id = "MYBBS"
bbs_name = "My BBS"
inet_addr = "bbs.example"
work_dir = "data/qnet"
)";

std::string area(const std::string& code, const std::string& extra = "") {
  return "[[group.area]]\ncode = \"" + code + "\"\nname = \"" + code + "\"\n" + extra + "\n";
}

// The timing is left to extra, so a case can give a time, every_minutes or a bad value of either.
// In the table, a time of one space is refused as a malformed time, while every_minutes = 0 counts
// as no timing at all.
std::string event(const std::string& name, const std::string& run, const std::string& extra) {
  return "[[event]]\nname = \"" + name + "\"\nrun = \"" + run + "\"\n" + extra + "\n";
}

std::string door(const std::string& code, const std::string& kind, const std::string& extra = "") {
  return "[[section.door]]\ncode = \"" + code + "\"\nname = \"" + code + "\"\nkind = \"" + kind + "\"\n" +
         extra + "\n";
}

const std::string kSection = "[[section]]\ncode = \"games\"\nname = \"Games\"\n";
// MAIN is the only menu code here, so a door's "menu: main" finds it (letter case and the space
// after the colon don't matter) and "menu:games" doesn't.
const std::string kMenus = "[[menu]]\ncode = \"MAIN\"\ntitle = \"Main\"\n";

// Runs the check on texts in memory, in the order kestrove, areas, files, doors, ftn, qwk.
// menus.toml is not one of the six, so it has to be written into the folder. The snapshot is taken
// after that write, so the fixture's own file doesn't count as a change made by the check.
std::vector<std::string> check(const Texts& texts, const std::optional<std::string>& menus_toml = std::nullopt) {
  fixture::TempFolder bbs;
  if (menus_toml) fixture::write(bbs.path() / "menus" / "menus.toml", *menus_toml);
  const auto before = fixture::snapshot(bbs.path());
  auto problems = check_config_documents(bbs.path(), {texts.begin(), texts.end()});
  EXPECT_EQ(fixture::snapshot(bbs.path()), before) << "the check writes nothing";
  return problems;
}

// Texts left out at the end of an initializer are nullopt, which means the file is absent; an
// empty string would instead be a file that is there. An entry of want that ends in * matches by
// its beginning only, for messages whose tail comes from a parser or holds a path.
struct Case {
  const char* what;
  Texts texts;
  std::optional<std::string> menus_toml;
  std::vector<std::string> want;
};

// The order of the problems is part of what is tested, and it isn't plain file order: a broken
// qwk.toml is listed before the areas that name its hubs, and menus.toml comes last. Repeats are
// reported once for each use after the first, in the spelling of that use: file area codes x, X, x
// give "X is used twice" and then "x is used twice". "GAMES " with its trailing space is a
// different code from GAMES, but a code of spaces only counts as none.
TEST(ConfigCheck, TableOfFolders) {
  // In the doors case the missing host, command and program name of all doors come first and the
  // menu links after them, so m3 is listed behind tn, dos and bi although it stands before them in
  // the text. "Menu:nothing" gives no problem, because only a lowercase "menu:" makes a link; "
  // menu:games " is still one despite its outer spaces and its doorhub kind. In the last case the
  // first text gets an explicit length of 10, since the zero byte in it would otherwise end the
  // string after two bytes.
  const std::vector<Case> cases = {
      {"all absent", {}, std::nullopt, {}},
      {"network name in any case, tagged",
       {std::nullopt, "[[group]]\nname = \"G\"\n" + area("A", "ftn_network = \"FidoNet\"\nftn_tag = \"T\""),
        std::nullopt, std::nullopt, kFtnNetwork},
       std::nullopt,
       {}},
      {"network without a tag, blank tag",
       {std::nullopt,
        "[[group]]\nname = \"G\"\n" + area("A", "ftn_network = \"FidoNet\"") +
            area("B", "ftn_network = \"fidonet\"\nftn_tag = \"  \""),
        std::nullopt, std::nullopt, kFtnNetwork},
       std::nullopt,
       {"areas.toml: area A is on FidoNet but has no echo tag", "areas.toml: area B is on fidonet but has no echo tag"}},
      {"network while ftn.toml is absent",
       {std::nullopt, "[[group]]\nname = \"G\"\n" + area("A", "ftn_network = \"nowhere\"\nftn_tag = \"T\"")},
       std::nullopt,
       {"areas.toml: area A names FidoNet network nowhere, which isn't in ftn.toml"}},
      {"hub id in any case; conferences of a switched-off hub counted",
       {std::nullopt, "[[group]]\nname = \"G\"\n" + area("GENERAL", "qwk_hub = \"vert\""), std::nullopt,
        std::nullopt, std::nullopt,
        kQwkNode + "[[hub]]\nid = \"VERT\"\nhost = \"h\"\npassword = \"p\"\n"
                   "[[hub.conference]]\nnumber = 5\narea = \"general\"\n"
                   "[[hub]]\nid = \"OFF\"\nhost = \"h\"\npassword = \"p\"\nenabled = false\n"
                   "[[hub.conference]]\nnumber = 7\narea = \"gone\"\n"},
       std::nullopt,
       {"qwk.toml: hub OFF conference 7 names area gone, which isn't in areas.toml"}},
      {"file area codes: Games/GAMES one repeat, trailing space none, three uses two",
       {std::nullopt, std::nullopt,
        "[[area]]\ncode = \"Games\"\nname = \"a\"\npath = \"a\"\n"
        "[[area]]\ncode = \"GAMES\"\nname = \"b\"\npath = \"b\"\n"
        "[[area]]\ncode = \"GAMES \"\nname = \"c\"\npath = \"c\"\n"
        "[[area]]\ncode = \"x\"\nname = \"d\"\npath = \"d\"\n"
        "[[area]]\ncode = \"X\"\nname = \"e\"\npath = \"e\"\n"
        "[[area]]\ncode = \"x\"\nname = \"f\"\npath = \"f\"\n"
        "[[area]]\ncode = \" \"\nname = \"g\"\npath = \"g\"\n"},
       std::nullopt,
       {"files.toml: file area code GAMES is used twice", "files.toml: file area code X is used twice",
        "files.toml: file area code x is used twice", "files.toml: a file area has no code"}},
      {"event times",
       {event("ok", "x", "time = \"07:30\"") + event("late", "x", "time = \"25:00\"") +
            event("blank", "x", "time = \" \"") + event("never", "x", "every_minutes = 0") +
            event("often", "x", "every_minutes = 5") + event("  ", "x", "time = \"01:00\"") +
            event("norun", " ", "time = \"01:00\"") + event("tail", "x", "time = \"07:30x\"")},
       std::nullopt,
       {"kestrove.toml: event late: Enter a time as HH:MM (24-hour), or leave it empty.",
        "kestrove.toml: event blank: Enter a time as HH:MM (24-hour), or leave it empty.",
        "kestrove.toml: event never needs a time or every_minutes",
        "kestrove.toml: every timed event needs a name and something to run",
        "kestrove.toml: every timed event needs a name and something to run",
        "kestrove.toml: event tail: Enter a time as HH:MM (24-hour), or leave it empty."}},
      {"one event name twice (letter case folded)",
       {event("Nightly", "a", "time = \"03:00\"") + event("NIGHTLY", "b", "every_minutes = 60")},
       std::nullopt,
       {"kestrove.toml: event name NIGHTLY is used twice"}},
      {"validation levels 100, 120, 50",
       {"[[validation]]\nname = \"a\"\nlevel = 100\n[[validation]]\nname = \"b\"\nlevel = 120\n"
        "[[validation]]\nname = \"c\"\nlevel = 50\n"},
       std::nullopt,
       // Taken (a set gives at most 99), and named once: a refused level
       // would fall to the default 0 and take a validated user's level away.
       {"kestrove.toml: validation set levels go up to 99"}},
      {"doors: menu links, kinds",
       {std::nullopt, std::nullopt, std::nullopt,
        kSection + door("m1", "builtin", "builtin = \"menu: main\"") +
            door("m2", "builtin", "builtin = \"Menu:nothing\"") + door("m3", "doorhub", "builtin = \" menu:games \"") +
            door("hub", "doorhub") + door("tn", "telnet", "host = \"  \"") + door("dos", "dos") +
            door("bi", "builtin")},
       kMenus,
       {"doors.toml: door tn needs a host", "doors.toml: door dos needs a command",
        "doors.toml: door bi needs a built-in program name",
        "doors.toml: door m3 opens menu games, which isn't in menus.toml"}},
      {"a broken menus.toml is the last problem and skips the door links",
       {std::nullopt, std::nullopt, std::nullopt, kSection + door("m", "builtin", "builtin = \"menu:gone\"")},
       "[[menu]\n",
       {"in menus.toml*"}},
      {"an areas.toml syntax error and an ftn.toml without networks",
       {std::nullopt, "[[group]\n", std::nullopt, std::nullopt, kFtn,
        std::string(kQwkNode)},
       std::nullopt,
       {"areas.toml: *", "ftn.toml: config: no [[network]] configured"}},
      {"a broken qwk.toml: the library's text, and the areas naming hubs",
       {std::nullopt, "[[group]]\nname = \"G\"\n" + area("A", "qwk_hub = \"VERT\""), std::nullopt, std::nullopt,
        std::nullopt, "[other]\nx = 1\n"},
       std::nullopt,
       {"qwk.toml: config: *", "areas.toml: area A names QWK hub VERT, which isn't in qwk.toml"}},
      {"garbage and invalid UTF-8 are problems",
       {std::string("\xff\xfe\x00garbage", 10), std::nullopt, std::nullopt, std::string("code = \"\xc3\x28\"\n"),
        std::string("\x80\x81"), std::string("\xff")},
       std::nullopt,
       {"kestrove.toml: *", "doors.toml: *", "ftn.toml: *", "qwk.toml: *"}},
  };
  for (const Case& c : cases) {
    const auto got = check(c.texts, c.menus_toml);
    // Must be an ASSERT: the loop below indexes want by the size of got and would read past its
    // end if got were longer. A wrong count therefore ends the whole test, and the cases after it
    // don't run.
    ASSERT_EQ(got.size(), c.want.size()) << c.what << ": " << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& w = c.want[i];
      // Cuts off the star and compares the rest as a prefix: "in menus.toml*" accepts whatever
      // starts with "in menus.toml".
      if (w.ends_with('*')) EXPECT_TRUE(got[i].starts_with(w.substr(0, w.size() - 1))) << c.what << ": " << got[i];
      else EXPECT_EQ(got[i], w) << c.what;
    }
  }
}

TEST(ConfigCheck, AccessStrings) {
  // No access string, or one of blanks only, is no problem.
  EXPECT_EQ(check_access_string(""), std::nullopt);
  EXPECT_EQ(check_access_string("   "), std::nullopt);
  const std::string bad = "(LEVEL 10";
  // Takes the reason from the parser itself, so rewording a parser message doesn't break the
  // expectations below. It must not be empty, or they would no longer show that the reason is
  // passed on.
  const std::string parser = access_parse(bad).error;
  ASSERT_FALSE(parser.empty());
  EXPECT_EQ(check_access_string(bad), "That access string doesn't work: " + parser);

  std::vector<std::string> problems;
  // Unlike check_access_string, the field form puts the file and the field before the parser's
  // reason and leaves out the "doesn't work" sentence. The blank post access adds nothing, so one
  // problem remains.
  check_access_field(problems, "areas.toml", "area A read access", bad);
  check_access_field(problems, "areas.toml", "area A post access", "  ");
  EXPECT_EQ(problems, std::vector<std::string>{"areas.toml: area A read access: " + parser});

  // Every access string of the four main files, in their order.
  const auto got = check({"[bbs]\npoll_access = \"" + bad + "\"\n",
                          "[[group]]\nname = \"G\"\naccess = \"" + bad + "\"\n" +
                              area("A", "read_access = \"" + bad + "\"\nmoderated = \"" + bad + "\""),
                          "[[area]]\ncode = \"F\"\nname = \"f\"\npath = \"f\"\nupload_access = \"" + bad + "\"\n",
                          "[[section]]\ncode = \"S\"\nname = \"s\"\naccess = \"" + bad + "\"\n" +
                              door("D", "doorhub", "access = \"" + bad + "\"")});
  // Within a file the outer table comes before what it holds: group G before area A, section S
  // before door D. The key moderated is in the list because it holds an access string, not a yes
  // or no.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "kestrove.toml: [bbs] poll_access: " + parser, "areas.toml: group G access: " + parser,
                     "areas.toml: area A read access: " + parser, "areas.toml: area A moderated: " + parser,
                     "files.toml: area F upload access: " + parser, "doors.toml: section S access: " + parser,
                     "doors.toml: door D access: " + parser}));
}

// One repeated code gives two lines, since two separate rules each find it. Both ignore letter
// case and name the second spelling, a.
TEST(ConfigCheck, MessageAreaCodeTwiceIsListedByBothRules) {
  const auto got = check({std::nullopt, "[[group]]\nname = \"G\"\n" + area("A") + area("a")});
  EXPECT_EQ(got, (std::vector<std::string>{"areas.toml: area code a is used twice",
                                           "areas.toml: message area code a is used twice"}));
}

TEST(ConfigCheck, ClockTimes) {
  // The hour may have one digit or two, with or without a leading zero, from 0 to 23.
  for (const char* good : {"07:30", "0:00", "23:59", "7:05"}) EXPECT_TRUE(is_clock_time(good)) << good;
  // Nothing is trimmed, so a space on either side fails. The empty string fails too, so code that
  // lets a time be left out has to test for that before it calls this.
  for (const char* bad : {"", " ", "24:00", "12:60", "12:", ":30", "123:00", "12:30 ", " 12:30", "12-30", "12:3x"})
    EXPECT_FALSE(is_clock_time(bad)) << bad;
}

TEST(ConfigCheck, NewUserQuestions) {
  // The default max_len of 60 lies inside the allowed 1 to 500, so a question shows a length
  // problem only where the case sets one.
  auto q = [](std::string prompt, std::string kind, std::vector<std::string> choices = {}, uint32_t max_len = 60) {
    Question x;
    x.prompt = std::move(prompt);
    x.kind = std::move(kind);
    x.choices = std::move(choices);
    x.max_len = max_len;
    return x;
  };
  EXPECT_TRUE(check_newuser_questions({}).empty());
  // Messages count from 1, so the first entry is question 1. Entries 2 and 8 have max_len 0
  // without a problem, because the limit applies to text questions only; entry 2 also shows that
  // choices on a yesno question are ignored. Entries 10 and 11 are the two allowed ends, 1 and
  // 500.
  const std::vector<Question> list = {
      q("", "yesno"),
      q("a", "yesno", {"x"}, 0),
      q("b", "Text"),
      q("c", " text"),
      q("d", std::string("te\x01xt\"\\\n")),
      q("e", "choice", {"Yes", "   "}),
      q("f", "choice"),
      q("g", "choice", {"Yes", "No"}, 0),
      q("h", "text", {}, 0),
      q("i", "text", {}, 1),
      q("j", "text", {}, 500),
      q(" ", "text", {}, 501),
      q("k", "te\xc2\x85" "xt"),
  };
  EXPECT_EQ(check_newuser_questions(list),
            (std::vector<std::string>{
                "kestrove.toml: new-user question 1 has no prompt",
                "kestrove.toml: new-user question 3: kind must be text, yesno or choice (not \"Text\")",
                "kestrove.toml: new-user question 4: kind must be text, yesno or choice (not \" text\")",
                "kestrove.toml: new-user question 5: kind must be text, yesno or choice (not \"te\\u{1}xt\\\"\\\\\\n\")",
                "kestrove.toml: new-user question 6 is a choice but has fewer than two choices",
                "kestrove.toml: new-user question 7 is a choice but has fewer than two choices",
                "kestrove.toml: new-user question 9: max_len goes from 1 to 500",
                "kestrove.toml: new-user question 12 has no prompt",
                "kestrove.toml: new-user question 12: max_len goes from 1 to 500",
                "kestrove.toml: new-user question 13: kind must be text, yesno or choice (not \"te\\u{85}xt\")",
            }));
  // For the same list this gives just the first entry of the full result.
  EXPECT_EQ(first_question_problem(list), "kestrove.toml: new-user question 1 has no prompt");
}

// Every settings file the check reads names the keys its reader skips, by
// file and line, without making them problems.
TEST(ConfigCheck, KeysNoReaderKnowsAreWarningsWithTheirPlace) {
  // Positions inside the key path count from 0 but file lines count from 1: "areas.toml:6: ...
  // group.0.area.0.nmae" is the first area of the first group, on the sixth line. An unknown table
  // is named once, at its header, and the keys in it get no warnings of their own: [extra] is
  // listed, its x isn't.
  const struct {
    const char* what;
    Texts texts;
    std::optional<std::string> menus_toml;
    std::vector<std::string> want;
  } cases[] = {
      {"every key known", {"[bbs]\nname = \"X\"\n", std::nullopt, std::nullopt, std::nullopt, kFtnNetwork, kQwkNode},
       kMenus, {}},
      {"a message area's key",
       {std::nullopt, "[[group]]\nname = \"G\"\n" + area("A", "nmae = \"x\""), std::nullopt, std::nullopt,
        std::nullopt, std::nullopt},
       std::nullopt,
       {"areas.toml:6: unknown key group.0.area.0.nmae (skipped)"}},
      {"a file area and a door",
       {std::nullopt, std::nullopt, "[[area]]\ncode = \"F\"\nname = \"F\"\npath = \"f\"\nsizes = 1\n",
        kSection + door("lo", "native", "command = \"x\"\ncomand = \"y\""), std::nullopt, std::nullopt},
       std::nullopt,
       {"files.toml:5: unknown key area.0.sizes (skipped)", "doors.toml:9: unknown key section.0.door.0.comand (skipped)"}},
      {"a QWK hub's table and a menu",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kQwkNode + "\n[extra]\nx = 1\n"},
       kMenus + "colour = 3\n",
       {"qwk.toml:8: unknown key extra (skipped)", "menus.toml:4: unknown key menu.0.colour (skipped)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempFolder bbs;
    if (c.menus_toml) fixture::write(bbs.path() / "menus" / "menus.toml", *c.menus_toml);
    std::vector<std::string> warnings;
    const auto problems = check_config_documents(bbs.path(), {c.texts.begin(), c.texts.end()}, std::nullopt, &warnings);
    // An unknown key must leave the problem list empty; it shows up in warnings only.
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(warnings, c.want);
  }
}

// Here the files are read from disk. A syntax error then starts with "in " and names the file
// further on, unlike the "areas.toml: " prefix that the same broken text gets when it is handed
// over in memory.
TEST(ConfigCheck, FolderLoadErrorIsTheOneProblem) {
  fixture::TempFolder bbs;
  fixture::write(bbs.path() / "areas.toml", "[[group]\n");
  const auto got = check_config_folder(bbs.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("in ")) << got[0];
  EXPECT_NE(got[0].find("areas.toml"), std::string::npos) << got[0];
}

TEST(ConfigCheck, UnreadableFilesAreProblems) {
  fixture::TempFolder bbs;
  // A menus.toml that is a folder cannot be read: a problem, not "absent".
  fs::create_directories(bbs.path() / "menus" / "menus.toml");
  // Six absent texts give no problems of their own, so the single one must come from menus.toml.
  auto got = check_config_documents(bbs.path(), std::vector<std::optional<std::string>>(6));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("reading ")) << got[0];

  // A theme whose file cannot be read.
  fixture::TempFolder other;
  // The same trick for a theme: a folder in place of theme.toml exists but can't be read as a
  // file. The problem carries the prefix kestrove.toml, the file whose theme key names it.
  fs::create_directories(other.path() / "themes" / "mine" / "theme.toml");
  got = check_config_documents(other.path(), {"[bbs]\ntheme = \"mine\"\n", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("kestrove.toml: reading ")) << got[0];
}

// A settings file that no longer reads when the save looks at it again is
// reported as unreadable, with the reason, not as changed by another editor;
// nothing is written.
TEST(ConfigSave, AFileThatNoLongerReadsIsReportedWithItsCause) {
  // meanwhile stands for another program that touches the file between load and save; cause is a
  // piece of text the reported reason must contain.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> meanwhile;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"became a folder",
       [](const fs::path& f) {
         // The file has to go first, since a folder can't be created under a name that a regular
         // file still holds.
         fs::remove(f);
         fs::create_directories(f);
       },
       "Is a directory"},
      {"not UTF-8 any more", [](const fs::path& f) { fixture::write(f, "[bbs]\nname = \"caf\xe9\"\n"); }, "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempFolder bbs;
    const fs::path file = bbs.path() / "kestrove.toml";
    fixture::write(file, "[bbs]\nname = \"Old Board\"\n");
    ConfigDocs docs = load_config_documents(bbs.path());
    // Changes the loaded document in memory only, so the save has something to write. The table
    // pointer is used without a test, which holds because the file written above has a [bbs]
    // table.
    tomledit::toml_set_keep_decor(*docs.main_doc().document.root().get_table("bbs"), "name",
                                  tomledit::PlainValue("New Board"));
    c.meanwhile(file);
    // Taken after the outside change, so that change is part of the expected state. The backup
    // folder lies inside the same folder, so the comparison at the end also shows that no backup
    // was left behind.
    const auto before = fixture::snapshot(bbs.path());
    const TomlSaveOutcome out = save_toml_with_backup(docs, bbs.path() / "backups");
    ASSERT_EQ(out.problems.size(), 1u) << ::testing::PrintToString(out.problems);
    EXPECT_TRUE(out.problems[0].starts_with("kestrove.toml: could not be read to compare before saving: "))
        << out.problems[0];
    EXPECT_NE(out.problems[0].find(c.cause), std::string::npos) << out.problems[0];
    EXPECT_TRUE(out.problems[0].ends_with("; nothing was saved")) << out.problems[0];
    EXPECT_EQ(fixture::snapshot(bbs.path()), before);
  }
}

TEST(ConfigCheck, HugeAndDeepTextsAreProblemsNotCrashes) {
  // 100000 opened arrays: a parser that recurses for each one without a depth limit could run out
  // of stack.
  std::string deep = "x = " + std::string(100000, '[') + "\n";
  // A 10 MiB string whose closing quote is missing, so the text is both very long and invalid.
  std::string huge = "[bbs]\nname = \"" + std::string(10 * 1024 * 1024, 'a') + "\n";
  // The deep text goes in as both kestrove.toml and ftn.toml and the huge one as qwk.toml, so each
  // of the three must give exactly one problem.
  const auto got = check({deep, std::nullopt, std::nullopt, std::nullopt, deep, huge});
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("kestrove.toml: "));
  EXPECT_TRUE(got[1].starts_with("ftn.toml: "));
  EXPECT_TRUE(got[2].starts_with("qwk.toml: "));
}

}  // namespace
}  // namespace kestrove
