// DOS doors: the dosbox.conf and command line they get, and the launch
// against a stand-in emulator (a bash script that reads its configuration
// and connects its "serial port" as DOSBox would, or fails in the ways
// DOSBox can). The real DOSBox runs the door in the end-to-end test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/assets.hpp"
#include "base/timer.hpp"
#include "test_paths.hpp"
#include "doors/doors.hpp"
#include "doors/dos.hpp"
#include "doors/placeholders.hpp"
#include "rules/doors/dosbox.hpp"
#include "tests/support/doors_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/shell_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Read as binary, so the CR LF of a drop file and the bytes of a COM program come through
// unchanged. The stream is read to its end and not by size, since files under /proc report a size
// of 0. A file that can't be opened gives an empty string.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end adds no empty last line, so the last element of a dosbox.conf is "exit" and
// tests can count back from it. A CR stays on its line.
std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  std::istringstream in(t);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines from "[autoexec]" on.
std::vector<std::string> autoexec_of(const std::string& conf) {
  std::vector<std::string> all = lines_of(conf);
  // Without an [autoexec] line the result is empty.
  auto it = std::find(all.begin(), all.end(), "[autoexec]");
  return std::vector<std::string>(it, all.end());
}

// Real time run ten times faster: the launch's seconds-long waits pass in
// tenths, in the order they would.
class FastTimers final : public TimerSource {
 public:
  // Time on this clock is the start plus ten times the real time since then. sleep_until turns
  // that around, so both must use the same start_, and everything that compares times must share
  // one object.
  time_point now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * 10; }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The deadline is on the fast scale and is mapped back to real time: one that lies 5 seconds
    // after the start comes after half a second.
    timer.expires_at(start_ + (t - start_) / 10);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  time_point start_ = std::chrono::steady_clock::now();
};

// How many live processes carry `text` in their command line.
int processes_with(const std::string& text) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. Its command line is then empty and
    // matches nothing, as is that of one that has ended but was not yet waited for.
    std::string cmd = file_text(e.path() / "cmdline");
    // The arguments are separated by zero bytes; as blanks they let `text` span more than one
    // argument.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The stand-in emulator. Its mode is the "# fake: MODE" line that the
// door's extra_conf puts into dosbox.conf; it keeps the configuration's
// path in its command line while it waits, so a test can see it is gone.
constexpr const char* kFakeDosbox = R"SH(#!/bin/bash
conf="$2"
printf '%s\n' "$@" > args.txt
printf '%s|%s|%s\n' "$SDL_VIDEODRIVER" "$SDL_AUDIODRIVER" "$(pwd)" > env.txt
mode=$(sed -n 's/^# fake: //p' "$conf")
port=$(sed -n 's/^serial1=nullmodem server:127.0.0.1 port:\([0-9]*\) transparent:1$/\1/p' "$conf")
case "$mode" in
  exit1) exit 1 ;;
  silent) exec -a "fake-dosbox $conf" sleep 1000 ;;
esac
if [ "$mode" = stranger ]; then
  # Another user's program gets to the port first and stays connected.
  read -r _ < <(setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \
    "exec 3<>/dev/tcp/127.0.0.1/$port; printf 'STRANGER\r\n' >&3; echo up; exec sleep 30")
fi
exec 3<>/dev/tcp/127.0.0.1/$port
if [ "$mode" = pair ]; then
  # Both nodes' emulators are connected before either greets.
  : > connected
  while [ "$(ls ../node*/connected | wc -l)" -lt 2 ]; do sleep 0.05; done
fi
printf 'FAKE DOS ready\r\n' >&3
case "$mode" in
  echo|pair|stranger)
    while IFS= read -r -n1 c <&3; do
      [ "$c" = q ] && break
      printf '%s' "$c" | tr a-z A-Z >&3
    done
    printf '\r\nFAKE DOS bye\r\n' >&3 ;;
  linger)
    cat <&3 > /dev/null
    trap '' TERM HUP
    exec -a "fake-dosbox $conf" sleep 1000 ;;
esac
)SH";

struct DosRig {
  DosRig() {
    fake = b.dir / "fakedosbox";
    // The stream is a temporary and closes at the end of the statement. A script still open for
    // writing could not be started.
    std::ofstream(fake, std::ios::binary) << kFakeDosbox;
    fs::permissions(fake, fs::perms::owner_all);
    // The folder behind drive C:. The configuration mounts C: only if it exists.
    fs::create_directories(b.dir / "dos");
    fs::create_directories(b.dir / "xtrn" / "game");
    b.config.main.dosbox.program = fake.string();
    // Long enough that a slow machine never runs into it; the test of the time limit sets its own
    // value.
    b.config.main.dosbox.connect_timeout = 600;
    // Below the floor, so the wait after a hang-up becomes 5 seconds.
    b.config.main.dosbox.hangup_grace_secs = 1;
  }
  // The folder is relative to the board's xtrn folder, which is drive E: in DOS, and %# becomes
  // the node number: on node 1 the door is started with "game.exe 1" in \game.
  Door door() const {
    Door d;
    d.code = "DOSGAME";
    d.name = "Dos Game";
    d.kind = DoorKind::Dos;
    d.dir = "game";
    d.command = "game.exe %#";
    d.fossil = true;
    return d;
  }
  // The line is a comment to DOSBox. It travels through the configuration that the launch writes,
  // so the script finds its mode only if that file was made and handed over properly.
  void set_mode(const std::string& mode) { b.config.main.dosbox.extra_conf = {"# fake: " + mode}; }
  fs::path node_dir(const Session& s) const { return b.dir / "nodes" / ("node" + std::to_string(s.node)); }
  // Gives the error that came out of run_door, as after a hang-up, or nothing if it returned. A
  // door that couldn't start has been reported to the caller by then and also gives nothing. The
  // io_context is restarted either way, so that it can run again.
  std::optional<Error> run(Session& s, const Door& d) {
    try {
      run_fake(b.time, b.io, doors::run_door(s, d));
    } catch (const Error& e) {
      b.io.restart();
      return e;
    }
    b.io.restart();
    return std::nullopt;
  }
  Board b;
  fs::path fake;
};

Config dos_config(const fs::path& home) {
  Config c;
  c.home = home;
  c.main = default_config();
  return c;
}

}  // namespace

TEST(DosConfig, TheWholeFileForPlainDosboxWithTheDriver) {
  const fs::path home = make_temp_dir();
  fs::create_directories(home / "dos");
  Config c = dos_config(home);
  // Extra lines go in after all the built-in sections and before [autoexec], where they would be
  // run as DOS commands. A section may therefore appear twice, as [render] does here.
  c.main.dosbox.extra_conf = {"[render]", "aspect=true"};
  Door d;
  d.dir = "games/lord";
  d.fossil = true;
  const fs::path node = home / "nodes" / "node4";
  // Port, node folder and command are passed in, so the whole text can be compared. The order in
  // [autoexec] matters: drives first, then the FOSSIL driver, then the door, and the drain only
  // after the door has ended.
  const std::string text = doors::dosbox_config_text(c, "/usr/bin/dosbox", d, 40123, node, "start.bat 4");
  const std::string h = home.string();
  EXPECT_EQ(text,
            "[sdl]\nfullscreen=false\noutput=surface\nautolock=false\nwaitonerror=false\n"
            "[dosbox]\nmachine=svga_s3\nmemsize=16\ncaptures=\"" + h + "/nodes/node4/captures\"\n"
            "[render]\nframeskip=10\n"
            "[cpu]\ncore=auto\ncputype=auto\ncycles=max\n"
            "[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
            "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n[joystick]\njoysticktype=none\n"
            "[serial]\nserial1=nullmodem server:127.0.0.1 port:40123 transparent:1\nserial2=dummy\n"
            "serial3=disabled\nserial4=disabled\n"
            "[dos]\nxms=true\nems=true\numb=true\nkeyboardlayout=auto\n"
            "[ipx]\nipx=false\n"
            "[render]\naspect=true\n"
            "[autoexec]\n@echo off\nmount c \"" + h + "/dos\"\nmount d \"" + h + "/nodes/node4\"\n"
            "mount e \"" + h + "/xtrn\"\npath c:\\;e:\\\nc:\\tfossil.com /C 1\ne:\ncd \\games\\lord\n"
            "call start.bat 4\nd:\\kdrain.com\nexit\n");
  fs::remove_all(home);
}

TEST(DosConfig, VariantsChangeTheirLinesOnly) {
  const fs::path home = make_temp_dir();
  struct Case {
    const char* what;
    std::string program;
    bool fossil;
    bool c_drive;
    std::string dir;
    std::string cycles;
    std::vector<std::string> autoexec;  // from "[autoexec]" on
    bool share;
    std::string cycles_line;
  };
  const std::string h = home.string();
  // Only the mount of D:, the node's folder. C: and E: have strings of their own because C: is
  // left out in some cases.
  const std::string mounts_de = "mount d \"" + h + "/nodes/node1\"";
  const std::string mount_e = "mount e \"" + h + "/xtrn\"";
  const std::string mount_c = "mount c \"" + h + "/dos\"";
  // What changes: DOSBox-X gets the driver without /C, and share=true; a door without the driver
  // loses that line; cycles come from the door if it names them; without a C: folder there is no
  // mount of it and no path line. Slashes of both kinds turn into backslashes, and a folder
  // outside xtrn ends in a plain "cd \".
  const std::vector<Case> cases = {
      {"DOSBox-X with the driver", "C:\\DOSBox-X\\dosbox-x.exe", true, true, "lord", "",
       {"[autoexec]", "@echo off", mount_c, mounts_de, mount_e, "path c:\\;e:\\", "c:\\tfossil.com 1", "e:",
        "cd \\lord", "call door", "d:\\kdrain.com", "exit"},
       true, "cycles=max"},
      {"no driver, the door's own cycles", "dosbox", false, true, "lord", "30000",
       {"[autoexec]", "@echo off", mount_c, mounts_de, mount_e, "path c:\\;e:\\", "e:", "cd \\lord", "call door",
        "d:\\kdrain.com", "exit"},
       false, "cycles=30000"},
      {"no C: folder", "dosbox", true, false, "lord", "",
       {"[autoexec]", "@echo off", mounts_de, mount_e, "c:\\tfossil.com /C 1", "e:", "cd \\lord", "call door",
        "d:\\kdrain.com", "exit"},
       false, "cycles=max"},
      {"a folder outside the xtrn folder", "dosbox", false, false, "/opt/elsewhere/game", "",
       {"[autoexec]", "@echo off", mounts_de, mount_e, "e:", "cd \\", "call door", "d:\\kdrain.com", "exit"},
       false, "cycles=max"},
      {"forward slashes", "dosbox", false, false, "lord/data", "",
       {"[autoexec]", "@echo off", mounts_de, mount_e, "e:", "cd \\lord\\data", "call door", "d:\\kdrain.com",
        "exit"},
       false, "cycles=max"},
      {"backslashes", "dosbox", false, false, "lord\\data", "",
       {"[autoexec]", "@echo off", mounts_de, mount_e, "e:", "cd \\lord\\data", "call door", "d:\\kdrain.com",
        "exit"},
       false, "cycles=max"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The folder of the case before would still be there and bring the C: lines with it.
    fs::remove_all(home / "dos");
    if (k.c_drive) fs::create_directories(home / "dos");
    Config c = dos_config(home);
    Door d;
    d.dir = k.dir;
    d.fossil = k.fossil;
    d.cycles = k.cycles;
    const std::string text = doors::dosbox_config_text(c, k.program, d, 1, home / "nodes" / "node1", "door");
    EXPECT_EQ(autoexec_of(text), k.autoexec);
    const std::vector<std::string> all = lines_of(text);
    EXPECT_EQ(all.at(14), k.cycles_line);
    EXPECT_EQ(std::count(all.begin(), all.end(), "share=true"), k.share ? 1 : 0);
    if (k.share) {
      // The line ends the [dos] section: it takes place 37, where [ipx] stands in a file without
      // it.
      EXPECT_EQ(all.at(37), "share=true");
    }
  }
  fs::remove_all(home);
}

TEST(DosConfig, ArgumentsAndTheDosboxXTest) {
  struct Case {
    std::string program;
    bool x;
  };
  // "dosbox-x" counts in any case and anywhere in the path, so a program called run in a DOSBOX-X
  // folder is one, while "dosboxx", without the hyphen, is not.
  for (const Case& k : {Case{"C:\\DOSBox-X\\dosbox-x.exe", true}, Case{"/opt/DOSBOX-X/bin/run", true},
                        Case{"dosbox", false}, Case{"/usr/bin/dosbox", false}, Case{"dosboxx", false}}) {
    SCOPED_TRACE(k.program);
    EXPECT_EQ(is_dosbox_x(k.program), k.x);
    const std::vector<std::string> want =
        k.x ? std::vector<std::string>{"-conf", "/n/dosbox.conf", "-nolog", "-nomenu", "-fastlaunch", "-exit"}
            : std::vector<std::string>{"-conf", "/n/dosbox.conf", "-noconsole", "-exit"};
    EXPECT_EQ(dosbox_args(k.program, "/n/dosbox.conf"), want);
  }
}

TEST(DosConfig, WaitsHaveTheirFloors) {
  struct Case {
    uint64_t connect, grace;
    bool hung_up;
    int64_t want_connect, want_grace;
  };
  // The connect wait is raised to at least 5 seconds. The grace follows the setting only after a
  // hang-up, again from 5 up, so 1 becomes 5 and 120 stays. While the caller is still there it is
  // 30, whether the setting is 1 or 600.
  for (const Case& k : {Case{0, 1, true, 5, 5}, Case{3, 120, true, 5, 120}, Case{20, 1, false, 20, 30},
                        Case{20, 600, false, 20, 30}}) {
    Dosbox d;
    d.connect_timeout = k.connect;
    d.hangup_grace_secs = k.grace;
    const doors::DosWaits w = doors::dos_waits(d, k.hung_up);
    EXPECT_EQ(w.connect.count(), k.want_connect);
    EXPECT_EQ(w.grace.count(), k.want_grace);
    EXPECT_EQ(w.after_kill.count(), 10);
  }
}

// The caller's values cannot add a pipe, a redirection, a batch variable
// or another autoexec line to the DOS command.
TEST(DosCommand, CallerValuesStayText) {
  struct Case {
    std::string tmpl, alias, password, want;
  };
  // In the caller's values a run of | < or > is put in double quotes, a percent sign is doubled, a
  // double quote becomes a single one so that it can't end that quoting, and line ends are
  // dropped: "x>>nul" turns into x">>"nul. The template's own text is left as the sysop wrote it.
  // %n and %f name drive D:, where the node's folder is mounted.
  const std::vector<Case> cases = {
      {"start.bat %#", "Bob", "", "start.bat 4"},
      {"door.exe %n %f", "Bob", "", "door.exe D:\\ D:\\DOOR.SYS"},
      {"door.exe %a", "a|b>c<d%e", "", "door.exe a\"|\"b\">\"c\"<\"d%%e"},
      {"door.exe %a", "x>>nul", "", "door.exe x\">>\"nul"},
      {"door.exe %a", "q\"|\"r", "", "door.exe q'\"|\"'r"},
      {"door.exe %a %p", "Bob\r\nexit", "pw|del *.*", "door.exe Bobexit pw\"|\"del *.*"},
      {"door.exe %%%a%%", "%PATH%", "", "door.exe %%%PATH%%%"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tmpl + " / " + k.alias);
    doors::PlaceholderValues v;
    v.node = 4;
    v.alias = k.alias;
    v.password = k.password;
    EXPECT_EQ(doors::dos_command_line(k.tmpl, v), k.want);
  }
  doors::PlaceholderValues v;
  // A value that comes from the callback goes through the same treatment as the plain fields.
  v.service_password = [](std::string_view) { return std::string("p%w>d"); };
  EXPECT_EQ(doors::dos_command_line("x %k", v), "x p%%w\">\"d");
}

TEST(DosDoor, TheEmulatorGetsItsFilesAndTheCallerTheSerialPort) {
  DosRig rig;
  rig.set_mode("echo");
  // The script sends back capitals, so "ABC" shows that the keys went to the emulator and their
  // answer came back. The q ends its loop. After the last step the caller stays on the line
  // without typing, so the door ends by itself and not through a hang-up.
  DoorDialogCaller c(rig.b, {{"FAKE DOS ready", "abc"}, {"ABC", "q"}, {"FAKE DOS bye", ""}},
                     DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  EXPECT_FALSE(rig.run(*c.s, rig.door()));
  EXPECT_NE(c.seen().find("FAKE DOS bye"), std::string::npos) << c.seen();
  const fs::path node = rig.node_dir(*c.s);
  // One argument to a line, as the script received them.
  EXPECT_EQ(file_text(node / "args.txt"), "-conf\n" + (node / "dosbox.conf").string() + "\n-noconsole\n-exit\n");
  // The emulator runs without a screen or sound and with the node's folder as its working
  // directory, which is also where these two files land.
  EXPECT_EQ(file_text(node / "env.txt"), "dummy|dummy|" + node.string() + "\n");
  const std::vector<std::string> conf = lines_of(file_text(node / "dosbox.conf"));
  // The door, then the drain of the serial port before the machine stops.
  EXPECT_EQ(conf.at(conf.size() - 3), "call game.exe " + std::to_string(c.s->node));
  EXPECT_EQ(conf.at(conf.size() - 4), "cd \\game");
  EXPECT_EQ(conf.at(conf.size() - 2), "d:\\kdrain.com");
  const std::string drain = file_text(node / "KDRAIN.COM");
  // CD 21 is INT 21h, the DOS call.
  EXPECT_EQ(drain.substr(drain.size() - 2), "\xCD\x21");  // ends with its exit call

  // The door sees the serial port as COM1. The seven characters include the CR LF.
  EXPECT_EQ(file_text(node / "DOOR.SYS").substr(0, 7), "COM1:\r\n");
  EXPECT_TRUE(rig.b.srv().door_nodes.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(rig.b.logged("Bob ran Dos Game"));
}

TEST(DosDoor, AnEmulatorThatEndsAtOnceOrNeverConnectsIsReported) {
  struct Case {
    const char* mode;
    bool fake_clock;  // the connect time limit passes at once
    std::string error;
  };
  // "exit1" ends before it connects, and its long real time limit shows that the end of the
  // process is noticed by itself. "silent" stays alive without connecting, so only the limit can
  // end the wait, and the board's fake timers let that pass at once.
  for (const Case& k : {Case{"exit1", false, "DOSBox stopped before the door started (Some(1))"},
                        Case{"silent", true, "DOSBox did not connect its serial port"}}) {
    SCOPED_TRACE(k.mode);
    DosRig rig;
    rig.set_mode(k.mode);
    rig.b.config.main.dosbox.connect_timeout = k.fake_clock ? 3 : 600;
    std::shared_ptr<TimerSource> waits;
    if (k.fake_clock) waits = rig.b.time.timers_ptr();
    DoorDialogCaller c(rig.b, {{"That door couldn't start", ""}}, DialogStream::AtEnd::Silent, waits);
    c.s->user = rig.b.add_user("Bob", "secret1");
    // The dialog's step only waits for the message, so the key for the pause is put into the input
    // beforehand.
    c.s->term.input.push_back(uint8_t(' '));  // past the pause prompt
    EXPECT_FALSE(rig.run(*c.s, rig.door()));
    EXPECT_NE(c.seen().find("That door couldn't start: " + k.error), std::string::npos) << c.seen();
    EXPECT_TRUE(rig.b.logged("door DOSGAME failed: " + k.error));
    const fs::path conf = rig.node_dir(*c.s) / "dosbox.conf";
    // A silent emulator keeps the configuration's path in its command line. Finding none shows
    // that it was stopped and not left running.
    EXPECT_EQ(processes_with(conf.string()), 0);
  }
}

TEST(DosDoor, AMissingEmulatorProgramIsReportedWithItsPath) {
  DosRig rig;
  // A path in the board's own folder that was never created, so the start itself fails.
  rig.b.config.main.dosbox.program = (rig.b.dir / "no-such-dosbox").string();
  DoorDialogCaller c(rig.b, {{"That door couldn't start", ""}}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  c.s->term.input.push_back(uint8_t(' '));
  EXPECT_FALSE(rig.run(*c.s, rig.door()));
  const std::string want = "starting DOSBox (" + rig.b.config.main.dosbox.program + ")";
  EXPECT_NE(c.seen().find("That door couldn't start: " + want), std::string::npos) << c.seen();
  // The cause, which follows a colon, is for the log alone.
  EXPECT_EQ(c.seen().find(want + ":"), std::string::npos) << c.seen();
  EXPECT_TRUE(rig.b.logged("door DOSGAME failed: " + want + ": No such file or directory"));
}

TEST(DosDoor, AfterAHangUpTheEmulatorGetsItsGraceThenIsStopped) {
  DosRig rig;
  rig.set_mode("linger");
  LogCapture log;
  // The caller hangs up once the greeting has come. In this mode the script then ignores TERM and
  // HUP, and the sleep it turns into inherits that, so a polite stop is not enough. The fast
  // timers bring the wait of 5 seconds down to half a second.
  DoorDialogCaller c(rig.b, {{"FAKE DOS ready", ""}}, DialogStream::AtEnd::Close, std::make_shared<FastTimers>());
  c.s->user = rig.b.add_user("Bob", "secret1");
  const std::optional<Error> e = rig.run(*c.s, rig.door());
  // The hang-up comes out of run_door as an error that ends the call, but only after the emulator
  // has been dealt with: the checks below find no process and no held door.
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ends_call());
  // 5 seconds and not the 1 that the rig sets, because of the floor.
  const std::string line = "node " + std::to_string(c.s->node) + ": stopping DOSBox (5s after the caller left)";
  const std::vector<std::string> m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << ::testing::PrintToString(m);
  EXPECT_EQ(processes_with((rig.node_dir(*c.s) / "dosbox.conf").string()), 0);
  EXPECT_TRUE(rig.b.srv().door_nodes.with([](auto& m) { return m.empty(); }));
}

TEST(DosDoor, TwoNodesListenOnTwoPorts) {
  DosRig rig;
  rig.set_mode("pair");
  // In this mode neither script greets before both are connected. Both ports must therefore be
  // open at the same time; if one door had to wait for the other, neither caller would see the
  // greeting.
  DoorDialogCaller a(rig.b, {{"FAKE DOS ready", "q"}, {"FAKE DOS bye", ""}}, DialogStream::AtEnd::Silent);
  a.s->user = rig.b.add_user("Ann", "secret1");
  DoorDialogCaller b(rig.b, {{"FAKE DOS ready", "q"}, {"FAKE DOS bye", ""}}, DialogStream::AtEnd::Silent);
  b.s->user = rig.b.add_user("Ben", "secret1");
  const Door d = rig.door();
  // The coroutine reads its captures through the lambda object, so the lambda is a named variable
  // that outlives the run and not a temporary.
  auto both = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = doors::run_door(*a.s, d);
    auto two = doors::run_door(*b.s, d);
    // Completes when both doors have ended; an error in one cancels the other.
    co_await (std::move(one) && std::move(two));
  };
  run_fake(rig.b.time, rig.b.io, both());
  EXPECT_NE(a.seen().find("FAKE DOS bye"), std::string::npos) << a.seen();
  EXPECT_NE(b.seen().find("FAKE DOS bye"), std::string::npos) << b.seen();
  const std::regex port_line("serial1=nullmodem server:127\\.0\\.0\\.1 port:([0-9]+) transparent:1");
  std::vector<std::string> ports;
  for (const Session* s : {a.s.get(), b.s.get()}) {
    std::smatch m;
    // The match refers into this string, so it has to be a variable that lives as long as `m` is
    // read.
    const std::string conf = file_text(rig.node_dir(*s) / "dosbox.conf");
    ASSERT_TRUE(std::regex_search(conf, m, port_line)) << conf;
    ports.push_back(m[1]);
  }
  EXPECT_NE(ports[0], ports[1]);
}

// The real DOSBox, when installed, runs the test door with the driver that
// init writes: the block, no-wait, peek and status calls carry the line,
// the caller's XOFF and XON are the driver's (the door never reads them),
// and the driver describes itself.
TEST(DosDoor, TheDriversBlockCallsAndFlowControlInTheRealDosbox) {
  const char* path = std::getenv("PATH");
  bool found = false;
  // Goes through the PATH entry by entry. The entry after the last colon is still tried before the
  // loop ends, and an unset PATH leaves the test skipped unless /dosbox exists.
  for (std::string_view rest = path ? path : ""; !found;) {
    const size_t colon = rest.find(':');
    found = ::access((std::string(rest.substr(0, colon)) + "/dosbox").c_str(), X_OK) == 0;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!found) GTEST_SKIP() << "no dosbox on the PATH";
  DosRig rig;
  rig.b.config.main.dosbox.program = "dosbox";
  const AssetFile* driver = find_asset("dos/TFOSSIL.COM");
  ASSERT_TRUE(driver);
  // The driver goes to drive C:, where the autoexec lines load it from, and the test door to the
  // folder on E: that the rig's door names.
  std::ofstream(rig.b.dir / "dos" / "TFOSSIL.COM", std::ios::binary) << driver->bytes;
  fs::copy_file(KESTROVE_TESTDOOR, rig.b.dir / "xtrn" / "game" / "TESTDOOR.COM");
  Door d = rig.door();
  d.command = "testdoor.com B %#";
  // XOFF, the line with its Enter, then XON.
  DoorDialogCaller c(rig.b, {{"Type a line: ", "\x13hello\r\x11"}, {"Bye from the DOS door", ""}},
                     DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  EXPECT_FALSE(rig.run(*c.s, d));
  const std::string seen = c.seen();
  EXPECT_NE(seen.find("Kestrove DOS test door, Sent in blocks. FOSSIL"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Args: [" + std::to_string(c.s->node) + "]"), std::string::npos) << seen;
  const size_t typed = seen.find("You typed: ");
  ASSERT_NE(typed, std::string::npos) << seen;
  // "You typed: " is 11 characters long, so the line starts at 11 and its end is at 16. An XOFF
  // passed on to the door would push "hello" along by one and fail both checks.
  EXPECT_EQ(seen.substr(typed + 11, 6).substr(0, 5), "hello");
  EXPECT_TRUE(seen[typed + 16] == '\r' || seen[typed + 16] == '\n') << seen;
  EXPECT_NE(seen.find("Info: 19 Kestrove TFOSSIL FOSSIL driver"), std::string::npos) << seen;
  EXPECT_EQ(processes_with((rig.node_dir(*c.s) / "dosbox.conf").string()), 0);
}

TEST(DosDoor, ThePortTakesNoConnectionFromAnotherUser) {
  // The script changes to another user id before it connects, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  DosRig rig;
  rig.set_mode("stranger");
  LogCapture log;
  DoorDialogCaller c(rig.b, {{"FAKE DOS ready", "q"}, {"FAKE DOS bye", ""}}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  // The other user's program gets to the port first and stays connected, yet the door must still
  // run: its connection is turned away and the port goes on waiting for the emulator's.
  EXPECT_FALSE(rig.run(*c.s, rig.door()));
  EXPECT_NE(c.seen().find("FAKE DOS bye"), std::string::npos) << c.seen();
  EXPECT_EQ(c.seen().find("STRANGER"), std::string::npos) << c.seen();
  const std::vector<std::string> m = log.messages();
  const std::string refused = "node " + std::to_string(c.s->node) + ": refused a connection to the DOSBox serial port";
  // Compared as a beginning only, since the log line may go on after this text.
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(refused, 0) == 0; }))
      << ::testing::PrintToString(m);
  EXPECT_EQ(processes_with((rig.node_dir(*c.s) / "dosbox.conf").string()), 0);
}

// Which program starts: the setting, except where DOSBox-X is asked for
// but only a DOSBox is found on the PATH.
TEST(DosConfig, TheProgramFallsBackToADosboxOnThePath) {
  const fs::path bin = make_temp_dir();
  const char* old = std::getenv("PATH");
  // Copied, because the pointer from getenv need not stay valid once setenv changes the variable.
  // The PATH belongs to the whole process and is put back at the end; the checks in between are
  // EXPECTs, which don't leave the test early.
  const std::string saved = old ? old : "";
  ::setenv("PATH", bin.string().c_str(), 1);
  auto tool = [&](const char* name) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    // The file must be executable to count as a program.
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  struct Case {
    const char* what;
    std::vector<const char*> on_path;
    std::string setting, want;
  };
  const std::string def = Dosbox{}.program;
  // The default setting looks for dosbox-x first and then for dosbox, and gives the full path of
  // what it finds. A bare "dosbox-x" is kept if it is there and otherwise gives way to a dosbox.
  // With nothing found the setting comes back unchanged, and so does a program of another name.
  const std::vector<Case> cases = {
      {"nothing found", {}, def, def},
      {"the default finds dosbox", {"dosbox"}, def, (bin / "dosbox").string()},
      {"the default prefers dosbox-x", {"dosbox", "dosbox-x"}, def, (bin / "dosbox-x").string()},
      {"a bare dosbox-x that is there", {"dosbox", "dosbox-x"}, "dosbox-x", "dosbox-x"},
      {"a bare dosbox-x that is not", {"dosbox"}, "dosbox-x", (bin / "dosbox").string()},
      {"another program is kept", {"dosbox"}, "/opt/emu/run", "/opt/emu/run"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from an empty folder, or the programs of the one before would still be
    // found.
    for (const auto& e : fs::directory_iterator(bin)) fs::remove(e.path());
    for (const char* name : k.on_path) tool(name);
    Dosbox d;
    d.program = k.setting;
    EXPECT_EQ(dosbox_program(d), k.want);
  }
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(bin);
}
