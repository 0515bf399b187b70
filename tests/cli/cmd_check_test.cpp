// `kestrove check` after the settings load: the theme, ftn.toml and qwk.toml
// reports, one line each, and the exit status 0 whatever they found.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/db_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first, so a case can name a nested path such as
// themes/mine/screens/logon.asc. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before the program under test starts.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Standard output and standard error arrive together in out. The status is what pclose gave, and
// it stays -1 when the command could not be started, so a failed launch does not pass for a clean
// exit.
struct Ran {
  std::string out;
  int status = -1;
};

// Runs the built program through the shell, as a user would, and waits for it to end. The 2>&1
// joins both streams, so the tests also pin that nothing unexpected is printed as an error.
Ran check_folder(const fs::path& dir) {
  const std::string cmd = std::string(KESTROVE_EXE) + " check -d " + dir.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  Ran r;
  if (!p) return r;
  char buf[4096];
  // Reads until fread gives 0 at the end of the output. The pipe has to be drained before pclose
  // waits, or a child with much to say could block on a full pipe. Appending n bytes keeps a short
  // last block exact.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  // This is a wait status, not the bare exit code: on Linux an exit with 1 shows up as 256. That
  // is why the tests compare it only with 0.
  r.status = ::pclose(p);
  return r;
}

// A node table that parses but names no hub, hence the "0 hubs" in the report expected for it.
constexpr const char* kQwkNode =
    "[node]\nqwk_id = \"MYBBS\"\nbbs_name = \"My BBS\"\ninet_addr = \"bbs.example\"\n"
    "work_dir = \"data/qnet\"\n";

}  // namespace

TEST(CheckCommand, ReportsTheThemeFidoNetAndQwkFilesInOrder) {
  struct Case {
    const char* what;
    // The kestrove.toml key decides whether the loop writes an empty settings file. A case that
    // lists the file supplies all of its text.
    std::map<std::string, std::string> files;  // relative path -> text
    std::string out;                           // after the "Settings OK" line
  };
  const std::string ok = "Settings OK: 0 message areas, 0 file areas, 0 doors.\n";
  // The places in the expected text are counted from the inputs. In "system_name = 1" the value
  // follows 14 characters, so the error is at column 15. In the last case nodez is the third line
  // of kestrove.toml and max_age_days the twelfth of ftn.toml, blank and comment lines included.
  // An unknown table is named once, by its header, and the host key inside it gets no line of its
  // own.
  const Case cases[] = {
      {"nothing but the defaults",
       {},
       "Theme: none (the built-in look).\nNo ftn.toml (FidoNet off).\n"
       "No qwk.toml (QWK networking off).\n"},
      {"a theme of the folder's own with screens, and a qwk.toml",
       {{"kestrove.toml", "[bbs]\ntheme = \"mine\"\n"},
        {"themes/mine/theme.toml", "title = \"My Look\"\n"},
        {"themes/mine/screens/logon.asc", "hello\n"},
        {"qwk.toml", kQwkNode}},
       "Theme: My Look (mine), with its own screens.\nNo ftn.toml (FidoNet off).\n"
       "qwk.toml OK: 0 hubs.\n"},
      {"an untitled theme is named by its name",
       {{"kestrove.toml", "[bbs]\ntheme = \"plain\"\n"}, {"themes/plain/theme.toml", ""}},
       "Theme: plain (plain).\nNo ftn.toml (FidoNet off).\nNo qwk.toml (QWK networking off).\n"},
      {"a missing theme and broken network files are reported, not fatal",
       {{"kestrove.toml", "[bbs]\ntheme = \"nosuch\"\n"},
        {"ftn.toml", "system_name = 1\n"},
        {"qwk.toml", "[node]\n"}},
       "Theme: [bbs] theme is nosuch, but there is no themes/nosuch/theme.toml\n"
       "ftn.toml: TOML parse error at line 1, column 15\n"
       "  |\n1 | system_name = 1\n  |               ^\n"
       "invalid type: integer `1`, expected a string\n"
       "qwk.toml: config: TOML parse error at line 1, column 1\n"
       "  |\n1 | [node]\n  | ^^^^^^\nmissing field `qwk_id`\n"
       // The whole cross-file check follows, the network files and the
       // theme among its steps.
       "Problem: ftn.toml: TOML parse error at line 1, column 15\n"
       "  |\n1 | system_name = 1\n  |               ^\n"
       "invalid type: integer `1`, expected a string\n"
       "Problem: qwk.toml: config: TOML parse error at line 1, column 1\n"
       "  |\n1 | [node]\n  | ^^^^^^\nmissing field `qwk_id`\n"
       "Problem: kestrove.toml: [bbs] theme is nosuch, but there is no themes/nosuch/theme.toml\n"},
      {"keys that no reader knows are skipped and named with their place, as warnings",
       {{"kestrove.toml", "[bbs]\nname = \"X\"\nnodez = 4\n\n[bbslnk]\nhost = \"x\"\n"},
        {"ftn.toml",
         "system_name = \"Test BBS\"\nsysop = \"Jane Doe\"\ninbound = \"in\"\nsecure_inbound = \"secure\"\n"
         "outbound = \"out\"\ntemp = \"tmp\"\norigin = \"Test BBS, somewhere\"\n\n"
         "# Older messages are not tossed.\n\n\nmax_age_days = 30\n\n"
         "[[network]]\nname = \"fidonet\"\naddress = \"2:250/100\"\n"}},
       "Theme: none (the built-in look).\nftn.toml OK: 1 networks, 0 links.\n"
       "No qwk.toml (QWK networking off).\n"
       "Warning: kestrove.toml:3: unknown key bbs.nodez (skipped)\n"
       "Warning: kestrove.toml:5: unknown key bbslnk (skipped)\n"
       "Warning: ftn.toml:12: unknown key max_age_days (skipped)\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so a theme or network file of one case cannot show up in
    // the report of the next.
    const fs::path dir = kestrove::testing::make_temp_dir();
    // A board of its defaults at least: check refuses a folder that is none.
    if (!c.files.count("kestrove.toml")) write(dir / "kestrove.toml", "");
    for (const auto& [name, text] : c.files) write(dir / name, text);
    const Ran r = check_folder(dir);
    // EXPECT rather than ASSERT, so that after a mismatch the folder is still removed and the
    // remaining cases run. The streamed name tells which case failed.
    EXPECT_EQ(r.out, ok + c.out) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    fs::remove_all(dir);
  }
}

// A value outside what its key takes is a problem with its place, and the
// one kind that fails the check: the board would not run as the file says.
TEST(CheckCommand, ARefusedValueFailsTheCheck) {
  const fs::path dir = kestrove::testing::make_temp_dir();
  // 150 is above the top of the range, 99, and stands on the second line, which is the place the
  // problem line must give.
  write(dir / "kestrove.toml", "[bbs]\nnew_user_level = 150\n");
  const Ran r = check_folder(dir);
  // The summary still says "Settings OK" because the load goes on with the default 50 in place of
  // the refused value. Only the problem line and the status show the refusal.
  EXPECT_EQ(r.out,
            "Settings OK: 0 message areas, 0 file areas, 0 doors.\nTheme: none (the built-in look).\n"
            "No ftn.toml (FidoNet off).\nNo qwk.toml (QWK networking off).\n"
            "Problem: kestrove.toml:2: bbs.new_user_level is 150, but it takes 0 to 99 (not used: the default 50 "
            "holds)\n");
  EXPECT_NE(r.status, 0);
  fs::remove_all(dir);
}

// What would quietly not work is a warning after the summary: shell syntax
// in an upload check run without a shell, the shared wall with no server,
// anonymous FTP with the server on and no guest account.
TEST(CheckCommand, WarnsOfSettingsThatCannotWork) {
  struct Case {
    const char* what;
    std::string toml;
    // Empty for the cases that must stay silent. They sit beside the failing ones to show which
    // single setting makes the warning go away.
    std::string warnings;
  };
  // Only the server address is set here. The case that adds nothing to it still gets the warning,
  // so anonymous log-ins are on unless the file turns them off.
  const std::string ftp_on = "[servers]\nftp = \"127.0.0.1:2121\"\n";
  // The warning quotes the piece it found: the bare operator for | and &&, but the whole word
  // >/dev/null for the redirection. Quotes around %f are not reported as shell syntax.
  const Case cases[] = {
      {"a pipe in the scanner", "[uploads]\nscan_command = \"clamscan %f | grep OK\"\n",
       "Warning: [uploads] scan_command holds shell syntax (|), but it runs without a shell: the check fails and "
       "every upload is refused. Put the command in a script and name the script (docs/check.md).\n"},
      {"a redirection in an archive tester",
       "[uploads]\ntest_archives = true\ntest_commands = { arj = \"arj t %f >/dev/null\" }\n",
       "Warning: [uploads] test_commands.arj holds shell syntax (>/dev/null), but it runs without a shell: the check "
       "fails and every upload is refused. Put the command in a script and name the script (docs/check.md).\n"},
      {"&& in the scanner", "[uploads]\nscan_command = \"test -f %f && true\"\n",
       "Warning: [uploads] scan_command holds shell syntax (&&), but it runs without a shell: the check fails and "
       "every upload is refused. Put the command in a script and name the script (docs/check.md).\n"},
      {"a plain scanner and a quoted file", "[uploads]\nscan_command = \"clamscan --no-summary '%f'\"\n", ""},
      {"the shared wall without a server", "[oneliners]\ninterbbs = true\n",
       "Warning: [oneliners] interbbs is on, but the shared wall needs a server: set [oneliners] server to its host "
       "name (until then callers see this BBS's own wall).\n"},
      {"the shared wall with a server", "[oneliners]\ninterbbs = true\nserver = \"wall.example.org\"\n", ""},
      {"anonymous FTP without a guest account", ftp_on,
       "Warning: [ftp] anonymous is on without a guest account (there is no account Guest ([security] guest_name)): "
       "anonymous FTP log-ins are refused. Make one with kestrove user add Guest --guest, or set anonymous = "
       "false.\n"},
      {"anonymous FTP off", ftp_on + "[ftp]\nanonymous = false\n", ""},
      {"anonymous on, the FTP server off", "[ftp]\nanonymous = true\n", ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = kestrove::testing::make_temp_dir();
    write(dir / "kestrove.toml", c.toml);
    const Ran r = check_folder(dir);
    // These warnings come between the settings line and the theme line, unlike the unknown-key
    // warnings of the first test, which follow the network reports.
    EXPECT_EQ(r.out, "Settings OK: 0 message areas, 0 file areas, 0 doors.\n" + c.warnings +
                         "Theme: none (the built-in look).\nNo ftn.toml (FidoNet off).\nNo qwk.toml (QWK networking "
                         "off).\n")
        << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    fs::remove_all(dir);
  }
}

// With the FTP server and anonymous log-ins on and the guest account there,
// the check names what anonymous FTP will list: the areas the guest account
// may download, not only free ones.
TEST(CheckCommand, NamesTheAreasAnonymousFtpSees) {
  const fs::path dir = kestrove::testing::make_temp_dir();
  write(dir / "kestrove.toml", "[servers]\nftp = \"127.0.0.1:2121\"\n");
  // Of the three areas only SYSOP asks for a download level, 90, which is out of the guest's
  // reach. So the settings line counts 3 areas while the FTP line counts 2, in file order.
  write(dir / "files.toml",
        "[[area]]\ncode = \"MAIN\"\nname = \"Main\"\npath = \"main\"\n"
        "[[area]]\ncode = \"SYSOP\"\nname = \"Sysop\"\npath = \"sysop\"\ndownload_level = 90\n"
        "[[area]]\ncode = \"FREE\"\nname = \"Free\"\npath = \"free\"\n");
  // The password is piped in on standard input, and the command's own output is dropped, as only
  // its status matters here.
  const std::string add = "echo guestpw1 | " + std::string(KESTROVE_EXE) + " user add Guest --guest -d " +
                          dir.string() + " >/dev/null 2>&1";
  // The test stops here if the account was not made, since check would then print the
  // missing-guest warning and the comparison below would mislead.
  ASSERT_EQ(std::system(add.c_str()), 0);
  const Ran r = check_folder(dir);
  EXPECT_EQ(r.out,
            "Settings OK: 0 message areas, 3 file areas, 0 doors.\n"
            "Anonymous FTP logs in as Guest, read only, and sees 2 file areas (MAIN, FREE: those Guest may "
            "download).\n"
            "Theme: none (the built-in look).\nNo ftn.toml (FidoNet off).\nNo qwk.toml (QWK networking off).\n");
  EXPECT_EQ(r.status, 0);
  fs::remove_all(dir);
}
