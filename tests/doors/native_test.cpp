// Native doors against real programs (/bin/sh scripts, a Python DOOR32
// program): the relay's cases, the command's arguments, the text of a start
// failure and the single-node claim held while a program lingers. The
// relay's waits run on real time here; every wait in a test ends on an
// event (text seen, a file written, the program's end).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/timer.hpp"
#include "doors/doors.hpp"
#include "doors/relay.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "tests/support/session_support.hpp"
#include "tests/support/shell_support.hpp"
#include "tests/support/doors_support.hpp"
#include "tests/support/log_capture.hpp"

namespace asio = boost::asio;

namespace kestrove::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened reads as empty text; process_gone relies on that.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A board with one door folder. The stop times are shared by the whole process, so the constructor
// makes them long enough that a slow program isn't killed by its grace time, and the destructor
// resets them for the tests that follow.
struct NativeRig {
  NativeRig() {
    door_dir = b.dir / "xtrn" / "game";
    fs::create_directories(door_dir);
    doors::set_door_stop_times({60s, 60s});
  }
  ~NativeRig() { doors::set_door_stop_times({}); }
  // Writes door.sh anew and returns a door that runs it through /bin/sh, so the file needs no
  // execute permission. The script's name is relative, so the door works only if it is started in
  // its own folder. The args may hold placeholders, which are filled in when the door runs.
  Door door(const std::string& script, const std::string& args = "", DoorIo io = DoorIo::Stdio) {
    std::ofstream(door_dir / "door.sh", std::ios::binary) << script;
    Door d;
    d.code = "GAME";
    d.name = "The Game";
    d.kind = DoorKind::Native;
    d.dir = door_dir.string();
    d.command = "/bin/sh door.sh" + (args.empty() ? "" : " " + args);
    d.io = io;
    return d;
  }
  // Runs the door for the caller; the error it ended with, if any.
  std::optional<Error> run(Session& s, const Door& d) {
    // The io context has stopped by the time run_fake is over, and a stopped context does no work
    // until it is restarted. Both ways out restart it, so a test can run a second door on the same
    // rig.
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
  fs::path door_dir;
};

TEST(NativeDoor, KeysTypedAheadArriveFirstAndTheDoorSeesItsValues) {
  NativeRig rig;
  Door d = rig.door(
      "echo 'to standard error' >&2\n"
      "IFS= read -r a; echo \"A=$a\"; IFS= read -r b; echo \"B=$b\"\n"
      "printf '%s|%s|%s|%s' \"$1\" \"$KESTROVE_NODE\" \"$TERM\" \"$(pwd)\" > args.txt\n",
      "%f");
  DoorDialogCaller c(rig.b, {{"A=one", "two\n"}, {"B=two", ""}}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  c.s->term.ansi = false;
  // The LF after the CR of the caller's last Enter is no key for the door.
  c.s->term.after_cr = true;
  // These keys are in the input before the door starts. The dialog sends "two" only after it has
  // seen A=one, so the order of the answers shows that typed-ahead keys go first.
  for (char ch : std::string("\none\n")) c.s->term.input.push_back(uint8_t(ch));
  EXPECT_FALSE(rig.run(*c.s, d));
  EXPECT_NE(c.seen().find("A=one\nB=two\n"), std::string::npos) << c.seen();
  EXPECT_EQ(c.seen().find("standard error"), std::string::npos) << c.seen();
  const fs::path node_dir = rig.b.dir / "nodes" / ("node" + std::to_string(c.s->node));
  // The four fields are the %f argument, the node, the terminal and the working folder. TERM is
  // dumb because ansi was turned off above.
  EXPECT_EQ(slurp(rig.door_dir / "args.txt"),
            (node_dir / "DOOR.SYS").string() + "|" + std::to_string(c.s->node) + "|dumb|" + rig.door_dir.string());
  EXPECT_TRUE(fs::exists(node_dir / "DOOR.SYS"));
  // The claims on the node and the door have to be gone once the door is over, while the drop file
  // checked above stays in place.
  EXPECT_TRUE(rig.b.srv().door_nodes.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(rig.b.srv().node_doors.with([](auto& m) { return m.empty(); }));
}

TEST(NativeDoor, AHangUpEndsTheDoorsInput) {
  NativeRig rig;
  // cat stops at its end of input, so eof.txt can be written only if the hang-up closed that input
  // and the script was left to finish.
  Door d = rig.door("echo ready; cat > got.txt; echo done > eof.txt\n");
  DoorDialogCaller c(rig.b, {{"ready", "hello"}}, DialogStream::AtEnd::Close);
  c.s->user = rig.b.add_user("Bob", "secret1");
  std::optional<Error> e = rig.run(*c.s, d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->joined(), "hung up in a door");
  EXPECT_TRUE(c.s->term.hung_up);
  // The runner waited for the program, which read to its end of input.
  EXPECT_EQ(slurp(rig.door_dir / "got.txt"), "hello");
  EXPECT_EQ(slurp(rig.door_dir / "eof.txt"), "done\n");
}

// Whether the process has gone within a while of its kill (the signal is
// delivered on its own time); a zombie nobody reaps counts as gone.
bool process_gone(const std::string& pid) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::string stat = slurp("/proc/" + pid + "/stat");
    // In /proc the state follows the program's name in brackets, as in "812 (sleep) Z 1", so this
    // matches the state and not the name. Empty text means that the entry has gone.
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(NativeDoor, OutputLeftAtTheExitIsDrainedAndWhatTheDoorStartedIsStopped) {
  NativeRig rig;
  // The program ends while something it started still holds its output
  // open: the relay ends on the exit, passes the last screen on, and the
  // helper is stopped with the program's group.
  Door d = rig.door(
      "( printf 'last screen\\n'; echo $$ > /dev/null; sh -c 'echo $$ > helper.pid; exec sleep 1000' ) &\n"
      "while [ ! -s helper.pid ]; do sleep 0.01; done\n"
      "printf 'bye\\n'\n");
  DoorDialogCaller c(rig.b, {}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  EXPECT_FALSE(rig.run(*c.s, d));
  EXPECT_NE(c.seen().find("last screen"), std::string::npos) << c.seen();
  EXPECT_NE(c.seen().find("bye"), std::string::npos) << c.seen();
  EXPECT_FALSE(c.s->term.hung_up);
  // Inside ( ), $$ is still the main shell's id, so the helper runs a shell of its own to write
  // its id. That shell then becomes sleep through exec, which keeps the id.
  const std::string pid = slurp(rig.door_dir / "helper.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(process_gone(pid.substr(0, pid.find('\n'))));
}

TEST(NativeDoor, TheTimeLimitEndsTheDoorWhileItSends) {
  NativeRig rig;
  // The output never pauses, so the limit has to take effect while there is still more to pass on,
  // not just when the relay is idle.
  Door d = rig.door("while :; do echo tick; done\n");
  DoorDialogCaller c(rig.b, {}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  const auto start = std::chrono::steady_clock::now();
  // The start time is read before the deadline is set, so a run that ends at the deadline has
  // lasted at least 300 ms. Running out of time is a normal end: no error comes back and the
  // caller stays connected.
  c.s->term.deadline = c.s->term.waits().now() + 300ms;
  EXPECT_FALSE(rig.run(*c.s, d));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_NE(c.seen().find("tick"), std::string::npos);
  EXPECT_FALSE(c.s->term.hung_up);
}

TEST(NativeDoor, AnAliasArrivesAsOneLiteralArgument) {
  NativeRig rig;
  // If a shell read this alias, the touch commands would leave a file p or q, and the blanks and
  // the star would change the number of arguments.
  const std::string alias = "x$(touch p);&|'\" `touch q` *";
  Door d = rig.door("printf '%s' \"$1\" > arg1.txt; printf '%s' \"$#\" > count.txt\n", "%a");
  DoorDialogCaller c(rig.b, {}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  c.s->user.alias = alias;
  EXPECT_FALSE(rig.run(*c.s, d));
  EXPECT_EQ(slurp(rig.door_dir / "arg1.txt"), alias);
  EXPECT_EQ(slurp(rig.door_dir / "count.txt"), "1");
  // A touch could have landed in the door's folder, the board's folder or the test's own, so all
  // three are searched.
  for (const char* f : {"p", "q"}) {
    EXPECT_FALSE(fs::exists(rig.door_dir / f)) << f;
    EXPECT_FALSE(fs::exists(rig.b.dir / f)) << f;
    EXPECT_FALSE(fs::exists(fs::current_path() / f)) << f;
  }
}

TEST(NativeDoor, AFailedStartShowsTheTemplateNeverThePassword) {
  // The command is also the text expected in the message and the log, with its placeholders still
  // unfilled. The reason is looked for in the log line.
  struct Case {
    const char* name;
    std::string command;
    bool missing_dir;
    std::string reason;
  };
  const Case cases[] = {
      {"no such program", "/no/such/game %p %{doorhub}", false, "No such file or directory"},
      {"no door folder", "/bin/sh door.sh %p", true, "No such file or directory"},
      {"a quote left open", "/bin/sh 'door.sh %p", false, "a quote in the command is not closed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NativeRig rig;
    Door d = rig.door("");
    d.command = k.command;
    // /bin/sh does exist, so here the reason comes from the missing folder and not from the
    // program.
    if (k.missing_dir) d.dir = (rig.door_dir / "gone").string();
    DoorDialogCaller c(rig.b, {kPause}, DialogStream::AtEnd::Silent);
    c.s->user = rig.b.add_user("Bob", "secret1");
    c.s->password = "hunter2secret";
    // A failed start is reported to the caller and logged, but it is not an error of the session,
    // so nothing is thrown.
    EXPECT_FALSE(rig.run(*c.s, d));
    const std::string seen = c.seen();
    EXPECT_NE(seen.find("That door couldn't start: starting " + k.command), std::string::npos) << seen;
    EXPECT_EQ(seen.find("hunter2"), std::string::npos);
    const auto lines = rig.b.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "door GAME failed: starting " + k.command + ": " + k.reason);
  }
}

TEST(NativeDoor, ASingleNodeDoorStaysClaimedUntilItsProgramHasEnded) {
  NativeRig rig;
  // The program outlives its caller: it goes on after its input has ended
  // until the test lets it stop.
  Door d = rig.door(
      "echo ready; cat > /dev/null; : > eof\n"
      "while [ ! -e stop ]; do sleep 0.01; done\n");
  d.single_node = true;
  DoorDialogCaller first(rig.b, {{"ready", ""}}, DialogStream::AtEnd::Close);
  first.s->user = rig.b.add_user("Ann", "secret1");
  // This caller is used for two runs: the pause belongs to the refusal, and "ready" to the later
  // run that gets in.
  DoorDialogCaller second(rig.b, {kPause, {"ready", ""}}, DialogStream::AtEnd::Close);
  second.s->user = rig.b.add_user("Bob", "secret1");

  // Empty while the first door is still running. Once it has ended, this holds its exception
  // pointer, which may itself be null.
  std::optional<std::exception_ptr> first_done;
  asio::co_spawn(rig.b.io, doors::run_door(*first.s, d), [&](std::exception_ptr e) { first_done = e; });
  // The first caller has hung up and the relay is over, but the program
  // still runs: the second caller is turned away.
  auto tries = [&]() -> asio::awaitable<void> {
    while (!fs::exists(rig.door_dir / "eof")) co_await first.s->term.waits().sleep_for(10ms);
    try {
      co_await doors::run_door(*second.s, d);
    } catch (const Error&) {
      ADD_FAILURE() << "the second caller got into the door";
    }
    EXPECT_FALSE(first_done);
    EXPECT_NE(second.seen().find("Another caller is in that door. Try again soon."), std::string::npos)
        << second.seen();
    std::ofstream(rig.door_dir / "stop") << "";
  };
  // Drives both callers on one context. The first door must have finished as well by the end,
  // because the next check needs its result.
  run_fake(rig.b.time, rig.b.io, tries());
  rig.b.io.restart();
  ASSERT_TRUE(first_done);
  // Being turned away must not be logged as a run of the door.
  EXPECT_FALSE(rig.b.logged("Bob ran The Game"));
  // Once it has ended, the door is free.
  std::optional<Error> e = rig.run(*second.s, d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->joined(), "hung up in a door");
  EXPECT_TRUE(rig.b.logged("Bob ran The Game"));
}

TEST(NativeDoor, AProgramThatWillNotEndIsKilledAfterItsGraceTime) {
  NativeRig rig;
  // Replaces the rig's 60 s so that the kill comes quickly; the rig's destructor resets it.
  doors::set_door_stop_times({50ms, 50ms});
  // The program gets past its end of input, and exec keeps both the process id and the ignored
  // signals. Neither TERM nor HUP can end the sleep, so it takes a kill that can't be ignored.
  Door d = rig.door("trap '' TERM HUP; echo $$ > pid; echo ready; cat > /dev/null; exec sleep 1000\n");
  d.single_node = true;
  DoorDialogCaller c(rig.b, {{"ready", ""}}, DialogStream::AtEnd::Close);
  c.s->user = rig.b.add_user("Bob", "secret1");
  std::optional<Error> e = rig.run(*c.s, d);
  ASSERT_TRUE(e);
  const std::string pid = slurp(rig.door_dir / "pid");
  ASSERT_FALSE(pid.empty());
  // The leader is reaped by the door's end; its id is free at once.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
  EXPECT_TRUE(rig.b.srv().door_nodes.with([](auto& m) { return m.empty(); }));
}

TEST(NativeDoor, ByteFFCrossesTelnetEscapedBothWays) {
  NativeRig rig;
  Door d = rig.door("head -c 2 > in.bin; printf 'A\\377B'\n");
  // A connected pair stands in for the network, so the test can see the raw telnet bytes that the
  // other dialogs hide.
  asio::local::stream_protocol::socket client(rig.b.io), server(rig.b.io);
  asio::local::connect_pair(client, server);
  auto conn = telnet_new(GenericSocket(std::move(server)), std::make_shared<WindowSlot>(),
                         std::make_shared<TermTypeSlot>());
  DoorCaller c(rig.b, std::move(conn));
  c.s->user = rig.b.add_user("Bob", "secret1");
  // Telnet marks its commands with the byte FF and doubles it when it is data. These three bytes
  // must reach the door as two, FF and z.
  asio::write(client, asio::buffer(std::string("\xFF\xFFz")));
  EXPECT_FALSE(rig.run(*c.s, d));
  EXPECT_EQ(slurp(rig.door_dir / "in.bin"), "\xFFz");
  // The door has ended, so its output is already waiting in the socket. Telnet's own commands may
  // be there too, which is why the text is searched for and not compared whole.
  std::string got(client.available(), '\0');
  client.read_some(asio::buffer(got));
  // The literal is in two parts because B is a hex digit and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_NE(got.find("A\xFF\xFF" "B"), std::string::npos);
}

TEST(NativeDoor, ASocketDoorGetsItsHandleInDoor32AndOnItsCommandLine) {
  NativeRig rig;
  Door d = rig.door("", "", DoorIo::Socket);
  // The program adopts the inherited socket by its number, so that handle must be open in the
  // child under the same value. newline='' keeps Python from changing CR LF, which the split
  // needs.
  std::ofstream(rig.door_dir / "door32.py") << R"(import socket, sys
h = int(sys.argv[1])
lines = open(sys.argv[2], newline='').read().split('\r\n')
s = socket.socket(fileno=h)
s.sendall(('comm %s handle %s arg %s\r\n' % (lines[0], lines[1], h)).encode())
s.sendall(b'name? ')
data = b''
while not data.endswith(b'\r'):
    chunk = s.recv(100)
    if not chunk:
        break
    data += chunk
s.sendall(b'hello ' + data.strip() + b'\r\n')
s.close()
)";
  d.command = "/usr/bin/python3 door32.py %h %f";
  DoorDialogCaller c(rig.b, {{"name? ", "Zed\r"}}, DialogStream::AtEnd::Silent);
  c.s->user = rig.b.add_user("Bob", "secret1");
  EXPECT_FALSE(rig.run(*c.s, d));
  const std::string seen = c.seen();
  const size_t at = seen.find("comm 2 handle ");
  ASSERT_NE(at, std::string::npos) << seen;
  // In "comm 2 handle 9 arg 9", w takes the labels and the other names take the values. The handle
  // from the drop file must equal the one from the command line.
  std::istringstream words(seen.substr(at));
  std::string w, comm, handle, arg;
  words >> w >> comm >> w >> handle >> w >> arg;
  EXPECT_EQ(handle, arg);
  EXPECT_NE(seen.find("hello Zed"), std::string::npos) << seen;
}

TEST(NativeDoor, ASocketDoorGetsOurOwnConnectionNotAnotherLocalProgramsThatCameFirst) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::tcp::socket stranger(io), ours(io), door_end(io);
  // The stranger connects first, so it is first in the listener's queue and would be handed to the
  // door if the peer's address weren't compared.
  stranger.connect(listener.local_endpoint());
  ours.connect(listener.local_endpoint());
  LogCapture log;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Our socket's local endpoint is what the listener sees as the peer's address, so it tells our
    // connection from others.
    co_await doors::accept_connection_from(listener, door_end, ours.local_endpoint(), "node 1: door X");
    done = true;
  }, asio::detached);
  io.run();
  // asio::detached discards an exception, so this flag is what shows that the coroutine reached
  // its end.
  ASSERT_TRUE(done);
  EXPECT_EQ(door_end.remote_endpoint(), ours.local_endpoint());
  // The stranger's connection was closed, not handed on.
  char byte;
  boost::system::error_code ec;
  stranger.read_some(asio::buffer(&byte, 1), ec);
  // End of file means that the other side was closed. If it were still open, this read would
  // block.
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("node 1: door X: refused a connection to the door's socket from 127.0.0.1:" +
                                   std::to_string(stranger.local_endpoint().port())),
            std::string::npos)
      << log.messages()[0];
}

}  // namespace
}  // namespace kestrove::testing

namespace kestrove::testing {
namespace {

TEST(ChildWait, TheKillRequestEndsTheProgramAndTheNoticeFollowsEitherWay) {
  struct Case {
    const char* name;
    std::string script;
    bool drop_kill;  // the request's sender dropped, which asks as much as sending
    std::optional<int> result;
  };
  const Case cases[] = {
      {"ends by itself", "exit 3", false, 3},
      {"killed on request", "exec sleep 1000", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    doors::SpawnPlan plan;
    plan.argv = {"/bin/sh", "-c", c.script};
    auto child = doors::spawn_door_process(plan);
    auto [kill_tx, kill_rx] = make_channel<doors::Exited>();
    auto [notice_tx, notice_rx] = make_channel<doors::Exited>();
    // The outer optional tells whether the wait came back at all, the inner one whether there was
    // an exit code: 3 in the first case, none after a kill.
    std::optional<std::optional<int>> got;
    bool noticed = false;
    auto run = [&]() -> asio::awaitable<void> {
      got = co_await doors::child_wait_or_kill(child, std::move(kill_rx), std::move(notice_tx));
      // Nothing is awaited between the two calls, so the notice must already have been sent when
      // the wait returns.
      std::optional<doors::Exited> n = notice_rx.try_receive();
      noticed = n.has_value();
    };
    asio::co_spawn(io, run(), asio::detached);
    // The coroutine doesn't start until io.run(), so the request is there before the wait begins.
    // In the other case kill_tx lives to the end of the round, and no kill is asked for.
    if (c.drop_kill) kill_tx = {};
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.result);
    EXPECT_TRUE(noticed);
    const pid_t pid = child->pid();
    // An ended process keeps its /proc entry until its parent collects it, so the missing entry
    // shows that reap() did so. The id is read beforehand.
    child->reap();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  }
}

}  // namespace
}  // namespace kestrove::testing
