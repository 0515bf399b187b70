// The kestrove executable run as a sysop runs it: arguments, environment and
// working folder in; standard output, standard error and exit status out.
#include "test_paths.hpp"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// What one run gave. The status stays -1 when the pipes could not be made, and is -1 too when the
// program did not exit by itself; no case expects that value.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Reads until end of file or an error. End of file comes only once every write end of the pipe is
// closed, so the caller must close its own copy first or this never returns.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the executable with `args` in `cwd`; `env` replaces the environment
// (PATH kept) so KESTROVE_HOME is set only where a case sets it.
Outcome run_kestrove(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const fs::path& cwd) {
  // In each pair, index 0 is the end the parent reads and index 1 the end the child writes.
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // With /dev/null as standard input, a command that asks for something gets end of file instead
    // of waiting on the terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(out[0]);
    ::close(err[0]);
    // _exit leaves at once, without running the exit handlers or flushing the output buffers the
    // child copied from the test program. 127 also stands for a failed execve; no case expects it.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // envs owns the strings and envp only points into them. envp is therefore filled in a second
    // loop, once envs has stopped growing: a push_back that reallocates would move the strings and
    // leave earlier pointers dangling.
    std::vector<std::string> envs;
    if (const char* p = ::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // execve wants arrays of char* ended by a null pointer, hence the casts and the nullptr pushed
    // last. The first entry is the program itself, so the case's arguments start at index 1.
    std::vector<char*> argv{const_cast<char*>(KESTROVE_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(KESTROVE_EXE, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Small outputs: the pipes hold them while the other is read.
  Outcome o;
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  // The wait comes after both reads: a child blocked on a full pipe could not exit, and waiting
  // for it first would hang.
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The exit status is only meaningful after a normal exit; a child ended by a signal gives -1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The full usage text, read from the test data in binary so that the comparison is byte for byte.
// If the file cannot be opened the result is an empty string.
std::string usage() {
  std::ifstream f(std::string(KESTROVE_TEST_DATA) + "/usage.txt", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A temporary tree with one folder for each state a command may meet: "empty" holds nothing,
// "board" an empty settings file, and "bad", "dup" and "badqwk" each one file that is refused. It
// lives as long as the object, and each test makes its own, so tests do not see each other's
// leftovers.
class Folders {
 public:
  Folders() {
    std::random_device rd;
    // The random number keeps test runs going on at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("kestrove-cli-" + std::to_string(rd()));
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "board");
    fs::create_directories(root_ / "bad");
    fs::create_directories(root_ / "dup");
    fs::create_directories(root_ / "badqwk");
    // Error texts name the folder by its full path, and a child started inside it sees that path
    // with links resolved. The expected texts are built from root_, so it must be resolved too.
    // canonical needs an existing path, so this follows the create calls.
    root_ = fs::canonical(root_);
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(root_ / "bad" / "kestrove.toml") << "[bbs]\nnodes = -1\n";
    // A board of nothing but the defaults.
    for (const char* board : {"board", "dup", "badqwk"}) std::ofstream(root_ / board / "kestrove.toml") << "";
    // The section lacks qwk_id. The settings file beside it is fine, so only a command that reads
    // qwk.toml fails here.
    std::ofstream(root_ / "badqwk" / "qwk.toml") << "[node]\n";
    // The two codes differ only in case, which still counts as the same area code. The file
    // parses; it is the later check across files that refuses it.
    std::ofstream(root_ / "dup" / "areas.toml")
        << "[[group]]\nname = \"L\"\narea = [[\"GENERAL\", \"a\"], [\"general\", \"b\"]]\n";
  }
  ~Folders() {
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path operator[](const char* name) const { return root_ / name; }

 private:
  fs::path root_;
};

}  // namespace

// What --help prints after a command: that command's own lines, not the whole text from usage().
constexpr const char* kRunUsage =
    "kestrove run [-d FOLDER]          start the BBS (FOLDER: the BBS folder, default: here)\n";
constexpr const char* kCheckUsage = "kestrove check [-d FOLDER]        check the settings files\n";

// Each row is a fresh run of the program, but all rows share one set of folders, so what a command
// leaves behind is there for the rows after it. The expected statuses follow one pattern: 0 for
// success, 1 for a folder, settings or file that will not do, 2 for a wrong command line.
TEST(CommandLine, ArgumentsOutputAndExitStatus) {
  Folders f;
  const std::string empty = f["empty"].string(), bad = f["bad"].string(), dup = f["dup"].string();
  const std::string board = f["board"].string();
  const std::string badqwk = f["badqwk"].string();
  const std::string bad_report = "Error: in " + bad +
                                 "/kestrove.toml\n\nCaused by:\n    TOML parse error at line 2, column 9\n"
                                 "      |\n    2 | nodes = -1\n      |         ^^\n"
                                 "    invalid value: integer `-1`, expected u16\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string out, err;
    int status;
  };
  // Running in "bad" shows whether a command reads the settings before it answers: help and
  // --version succeed there, while an unknown word gives the report instead of the usage. The
  // folder rows work the same way. With -d naming "empty" and both KESTROVE_HOME and the working
  // folder set to "bad", the usage with status 2 can only come from -d having won.
  const Case cases[] = {
      {"no argument prints the usage", {}, {}, empty, usage(), "", 0},
      {"help", {"help"}, {}, empty, usage(), "", 0},
      {"-h", {"-h"}, {}, empty, usage(), "", 0},
      {"--help", {"--help"}, {}, empty, usage(), "", 0},
      {"help needs no settings", {"help"}, {}, bad, usage(), "", 0},
      {"version", {"version"}, {}, empty, "kestrove 0.3.7\n", "", 0},
      {"-V", {"-V"}, {}, bad, "kestrove 0.3.7\n", "", 0},
      {"--version", {"--version"}, {}, empty, "kestrove 0.3.7\n", "", 0},
      {"a word in other case is no command: the usage, as an error", {"Run"}, {}, empty, "", usage(), 2},
      {"a typo'd command", {"chek"}, {}, board, "", usage(), 2},
      {"a word that is no command in a folder that does not read", {"Run"}, {}, bad, "", bad_report, 1},
      {"-d first is no command: that folder's settings", {"-d", bad}, {}, empty, "", bad_report, 1},
      {"--dir like -d", {"nothing", "--dir", bad}, {}, empty, "", bad_report, 1},
      {"KESTROVE_HOME when no -d", {"nothing"}, {{"KESTROVE_HOME", bad}}, empty, "", bad_report, 1},
      {"-d wins over KESTROVE_HOME", {"nothing", "-d", empty}, {{"KESTROVE_HOME", bad}}, bad, "", usage(), 2},
      {"-d last is ignored", {"nothing", "-d"}, {{"KESTROVE_HOME", bad}}, empty, "", bad_report, 1},
      {"-d last without KESTROVE_HOME: here", {"nothing", "-d"}, {}, bad, "", bad_report, 1},
      {"a folder that is not there",
       {"check", "-d", empty + "/nope"},
       {},
       empty,
       "",
       "Error: BBS folder " + empty + "/nope\n\nCaused by:\n    No such file or directory\n",
       1},
      {"a failed cross-file check", {"check"}, {}, dup, "", "Error: areas.toml: area code general is used twice\n", 1},
      {"qwk without a hub", {"qwk"}, {}, board, "", "Error: kestrove qwk HUB\n", 2},
      {"qwk with an option for a hub", {"qwk", "-d", board}, {}, empty, "", "Error: kestrove qwk HUB\n", 2},
      {"the settings come before the arguments", {"qwk"}, {}, bad, "", bad_report, 1},
      {"qwk HUB without a qwk.toml", {"qwk", "HUB1"}, {}, board, "", "Error: no qwk.toml\n", 1},
      {"qwk HUB with a qwk.toml that does not read: one text",
       {"qwk", "HUB1"},
       {},
       badqwk,
       "",
       "Error: qwk.toml: config: TOML parse error at line 1, column 1\n  |\n1 | [node]\n  | ^^^^^^\n"
       "missing field `qwk_id`\n",
       1},
      {"theme use without a name", {"theme", "use"}, {}, board, "", "Error: kestrove theme use NAME [-d FOLDER]\n", 2},
      {"theme use with an option for a name",
       {"theme", "use", "-d", board},
       {},
       empty,
       "",
       "Error: kestrove theme use NAME [-d FOLDER]\n",
       2},
      {"render without a file", {"render"}, {}, empty, "", "Error: kestrove render FILE\n", 2},
      {"import-roda without a folder: its own, longer usage line",
       {"import-roda", "-d", board},
       {},
       empty,
       "",
       "Error: kestrove import-roda RODA_DIR [-d FOLDER] [--users] [--messages] [--mail] [--files] "
       "[--bulletins-seen] [--dry-run] [--roda-data DIR]\n",
       2},
      {"init without a folder", {"init"}, {}, bad, "", "Error: kestrove init FOLDER\n", 2},
      {"user list on an empty users table prints nothing", {"user", "list"}, {}, board, "", "", 0},
      {"user without a subcommand", {"user", "-d", board}, {}, bad, "",
       "Error: kestrove user add|passwd|ensure|list\n", 2},
      {"check in a board of defaults", {"check"}, {}, board,
       "Settings OK: 0 message areas, 0 file areas, 0 doors.\nTheme: none (the built-in look).\n"
       "No ftn.toml (FidoNet off).\nNo qwk.toml (QWK networking off).\n",
       "", 0},
      {"run with settings that do not read", {"run"}, {}, bad, "", bad_report, 1},
      // An option a command does not take is its usage error, before any
      // settings are read; --help is its usage (here: settings that do not
      // read, so reading them would fail).
      {"run --help", {"run", "--help"}, {}, bad, kRunUsage, "", 0},
      {"check --help", {"check", "--help"}, {}, bad, kCheckUsage, "", 0},
      {"check -h", {"check", "-d", bad, "-h"}, {}, empty, kCheckUsage, "", 0},
      {"run with an option it does not take", {"run", "--verbose"}, {}, bad, "", "Error: kestrove run [-d FOLDER]\n", 2},
      {"check with an option it does not take", {"check", "-x", "-d", bad}, {}, empty, "",
       "Error: kestrove check [-d FOLDER]\n", 2},
      {"user list with an option it does not take", {"user", "list", "--all"}, {}, board, "",
       "Error: kestrove user add|passwd|ensure|list\n", 2},
      {"a level that looks like an option", {"user", "add", "Frank", "-5"}, {}, board, "",
       "Error: kestrove user add|passwd|ensure|list\n", 2},
      {"qwk with an option for a hub", {"qwk", "--all"}, {}, bad, "", "Error: kestrove qwk HUB\n", 2},
      {"the value of -d may look like an option", {"check", "-d", "--x"}, {}, empty, "",
       "Error: BBS folder --x\n\nCaused by:\n    No such file or directory\n", 1},
      {"render with an option it does not take", {"render", "--bogus", "x.ans"}, {}, empty, "",
       "Error: kestrove render FILE\n", 2},
  };
  for (const auto& c : cases) {
    // The checks are EXPECT, so a failing row is reported by its name and the remaining rows still
    // run.
    Outcome o = run_kestrove(c.args, c.env, c.cwd);
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.status, c.status) << c.what;
  }
}

// Only init makes a board: every other command refuses a folder that has
// neither settings nor a database, and leaves it as it was (no stray
// data/kestrove.db, no theme files); a word that is no command prints the
// usage and makes nothing either.
constexpr const char* kUserUsage =
    "kestrove user add NAME [LEVEL] [--guest]  add a user (asks for the password); LEVEL 99 = sysop; --guest makes "
    "the guest account\n"
    "kestrove user passwd NAME         set a user's password\n"
    "kestrove user ensure NAME [LEVEL] make the user if needed and set the password from standard input\n"
    "                                  (for programs such as Door Hub; prints OK NUMBER NAME)\n"
    "kestrove user list                list the users\n"
    "                                  (each user command also takes -d FOLDER)\n";

// Runs each command in a folder with nothing in it, then most of them again from elsewhere with
// -d, and checks after each row that the folder is still empty.
TEST(CommandLine, NoCommandButInitMakesABoard) {
  Folders f;
  const std::string bare = f["empty"].string();
  // The message repeats the folder as the program came to it: "." when it is the working folder,
  // the full path when -d gave it.
  auto refused = [](const std::string& folder) {
    return "Error: no BBS here: use -d FOLDER or KESTROVE_HOME (" + folder +
           " has neither kestrove.toml nor data/kestrove.db)\n";
  };
  const std::string refusal = refused(".");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out, err;
    int status;
  };
  // The refusal comes before a command looks at its own arguments: import-roda is given a folder
  // that is not there and qwk a hub with no qwk.toml, yet both report the missing board.
  const Case cases[] = {
      {{"run"}, {}, "", refusal, 1},
      {{"check"}, {}, "", refusal, 1},
      {{"user", "list"}, {}, "", refusal, 1},
      {{"user", "add", "Jane"}, {}, "", refusal, 1},
      {{"theme", "list"}, {}, "", refusal, 1},
      {{"theme", "use", "kestrove"}, {}, "", refusal, 1},
      {{"service", "install"}, {}, "", refusal, 1},
      // As the service manager starts it.
      {{"service-run"}, {{"INVOCATION_ID", "1"}}, "", refusal, 1},
      {{"ftn", "toss"}, {}, "", refusal, 1},
      {{"qwk", "HUB1"}, {}, "", refusal, 1},
      {{"bbslist", "list"}, {}, "", refusal, 1},
      {{"import-roda", "/nowhere"}, {}, "", refusal, 1},
      {{"frobnicate"}, {}, "", usage(), 2},
      {{"run", "--help"}, {}, kRunUsage, "", 0},
      {{"user", "list", "--help"}, {}, kUserUsage, "", 0},
      {{"help"}, {}, usage(), "", 0},
      {{}, {}, usage(), "", 0},
  };
  for (const auto& c : cases) {
    // Labels a row by its first two words, so "user add Jane" becomes "user add"; the row without
    // arguments needs its own label, as it has no args[0].
    const std::string what = c.args.empty() ? std::string("(none)") : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Outcome o = run_kestrove(c.args, c.env, bare);
    EXPECT_EQ(o.out, c.out) << what;
    EXPECT_EQ(o.err, c.err) << what;
    EXPECT_EQ(o.status, c.status) << what;
    // -d names the same bare folder from elsewhere.
    std::vector<std::string> with_d = c.args;
    // The row without arguments is left out because -d would become its first word, and that is
    // taken as an unknown command rather than a call for the usage.
    if (!with_d.empty() && with_d[0] != "help") {
      with_d.push_back("-d");
      with_d.push_back(bare);
      // Started in the parent temporary folder, so that only -d can lead to the bare one.
      Outcome d = run_kestrove(with_d, c.env, fs::temp_directory_path());
      EXPECT_EQ(d.status, c.status) << what << " -d";
      // Only the refusals name the folder, so only their text changes with -d; for the other rows
      // the status alone is compared.
      if (c.status == 1) {
        EXPECT_EQ(d.err, refused(bare)) << what << " -d";
      }
    }
    // Looked at after both runs of a row, so a stray file is reported with the command that made
    // it. The folder is not emptied between rows, so the rows after it would fail as well.
    EXPECT_TRUE(fs::is_empty(bare)) << what << " left something in the folder";
  }
}

// init's folder is its first argument, and an option there is a forgotten
// folder: nothing is made (no ./--help, ./--theme or ./-d board).
TEST(CommandLine, InitTakesNoOptionForItsFolder) {
  Folders f;
  // The working folder of each run, so a board made under a relative name such as "x" or "board"
  // would appear in it.
  const fs::path here = f["empty"];
  const std::string usage_error = "Error: kestrove init FOLDER\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Only --help in the folder's place is answered, with status 0. The last row does name a folder,
  // but --themes is not an option of init, and it must be refused before "board" is made.
  const Case cases[] = {
      {{"init", "--help"}, "kestrove init FOLDER [--theme NAME] [--interbbs-oneliners] [--ask]\n"
                           "                                  make a new BBS folder with starter settings and screens\n"
                           "                                  (--ask: asks for the theme and oneliners wall)\n",
       "", 0},
      {{"init", "--theme", "amber"}, "", usage_error, 2},
      {{"init", "-d", "x"}, "", usage_error, 2},
      {{"init", "--ask"}, "", usage_error, 2},
      {{"init", "board", "--themes", "amber"}, "", usage_error, 2},
  };
  for (const auto& c : cases) {
    // Each row has at least two arguments, so args[1] is there; only the third needs the size
    // check.
    const std::string what = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
    Outcome o = run_kestrove(c.args, {}, here);
    EXPECT_EQ(o.out, c.out) << what;
    EXPECT_EQ(o.err, c.err) << what;
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_TRUE(fs::is_empty(here)) << what << " made something";
  }
}
