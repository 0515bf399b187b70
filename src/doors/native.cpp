// Native doors: a program of this host started for one caller, over pipes
// to its standard input and output, or over a connected socket it inherits
// (DOOR32). The launch writes the drop files, builds the command, starts the
// program, runs the relay, and does not return until the program has ended
// or its process group has been stopped: a single-node door stays claimed
// until then, so no second copy can start beside a lingering first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/spawned.hpp"
#include "base/timer.hpp"
#include "doors/doors.hpp"
#include "doors/dropfiles.hpp"
#include "doors/placeholders.hpp"
#include "doors/relay.hpp"
#include "doors/socketstream.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove::doors {

namespace {

// One end of a pipe as a byte stream; its shutdown closes it.
class PipeStream final : public ConnStream {
 public:
  PipeStream(asio::any_io_executor ex, int fd) : fd_(ex, fd) {}
  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    size_t n = co_await fd_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  std::optional<size_t> try_read(std::span<uint8_t>) override { return std::nullopt; }
  awaitable<void> write(std::span<const uint8_t> data) override {
    co_await asio::async_write(fd_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  awaitable<void> shutdown() override {
    boost::system::error_code ec;
    fd_.close(ec);
    co_return;
  }

 private:
  asio::posix::stream_descriptor fd_;
};

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) throw Error(system_error_text(errno));
}

awaitable<void> watch_child(std::shared_ptr<DoorProcess> child, ExitSender notice, Sender<ChildEnd> done) {
  ChildEnd end = co_await child_wait(child, std::move(notice));
  done.send(std::move(end));
}

// True when the program ended within `d`.
awaitable<bool> child_ended_within(Receiver<ChildEnd>& done, TimerSource& waits, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  auto end = done.receive();
  auto timeout = waits.sleep_for(d);
  auto first = co_await (std::move(end) || std::move(timeout));
  co_return first.index() == 0;
}

// After the relay: the program gets its grace time to end by itself, then
// its group is asked to stop, then killed; whatever it started and left
// behind is killed too. Only then is the door free for the next caller.
awaitable<void> stop_program(Session& s, const Door& door, DoorProcess& child, Receiver<ChildEnd>& done) {
  const StopTimes t = door_stop_times();
  TimerSource& waits = s.term.waits();
  bool ended = co_await child_ended_within(done, waits, t.grace);
  if (!ended) {
    spdlog::info("node {}: door {}: the program did not end; stopping it", s.node, door.code);
    child.signal_group(SIGTERM);
    ended = co_await child_ended_within(done, waits, t.kill_after);
  }
  if (!ended) {
    child.signal_group(SIGKILL);
    std::optional<ChildEnd> last = co_await done.receive();
    (void)last;
  }
  child.signal_group(SIGKILL);
  child.reap();
}

PlaceholderValues placeholder_values(Session& s, const std::filesystem::path& folder,
                                     const std::string& drop_file, int64_t handle) {
  PlaceholderValues v = caller_placeholder_values(s);
  v.node_text = folder.string() + "/";
  v.drop_text = (folder / drop_file).string();
  v.handle = handle;
  return v;
}

// The command's words with every placeholder filled. Error texts name the
// door's template, never the filled line: it may hold a password.
awaitable<std::vector<std::string>> door_argv(Session& s, const Door& door, PlaceholderValues v) {
  co_await fill_service_passwords(s, door.command, v);
  std::optional<std::vector<std::string>> argv = expand_door_words(door.command, v);
  if (!argv) throw Error("a quote in the command is not closed").with("starting " + door.command);
  if (argv->empty()) throw Error("the door has no command").with("starting " + door.command);
  co_return std::move(*argv);
}

awaitable<void> run_stdio_door(Session& s, const Door& door) {
  // A door that has gone must cost its relay an EPIPE, never the server.
  static std::once_flag quiet_pipes;
  std::call_once(quiet_pipes, [] { std::signal(SIGPIPE, SIG_IGN); });
  const std::filesystem::path folder = node_folder(s);
  const std::filesystem::path dir = door_dir(*s.settings, door);
  auto write = [info = drop_info(s, folder, false, -1, door.real_names), folder] { write_drop_files(info, folder); };
  co_await run_blocking(std::move(write));
  PlaceholderValues v = placeholder_values(s, folder, "DOOR.SYS", -1);
  std::vector<std::string> argv = co_await door_argv(s, door, v);

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw Error(system_error_text(errno)).with("starting " + door.command);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw Error(system_error_text(err)).with("starting " + door.command);
  }
  auto ex = co_await asio::this_coro::executor;
  // The server's ends are owned by the streams from here on.
  PipeStream door_in(ex, in_pipe[1]);
  PipeStream door_out(ex, out_pipe[0]);
  SpawnPlan plan;
  plan.argv = std::move(argv);
  plan.dir = dir.string();
  plan.env = door_environment(s, folder);
  plan.stdin_fd = in_pipe[0];
  plan.stdout_fd = out_pipe[1];
  std::shared_ptr<DoorProcess> child;
  try {
    child = spawn_door_process(plan);
  } catch (Error& e) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    throw std::move(e).with("starting " + door.command);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);

  auto [notice_tx, notice_rx] = make_channel<Exited>();
  auto [done_tx, done_rx] = make_channel<ChildEnd>();
  asio::co_spawn(ex, watch_child(child, std::move(notice_tx), std::move(done_tx)),
                 log_escape(fmt::format("node {}: door {}: watching the program", s.node, door.code)));
  co_await door_relay(s, door_out, door_in, std::move(notice_rx), door.line_mode);
  co_await door_out.shutdown();
  co_await stop_program(s, door, *child, done_rx);
}

}  // namespace

int make_socket_inheritable(int handle) {
  // The program is given the handle under its own number by the start; on
  // this system that clears close-on-exec in the child alone. Here it only
  // has to be a live descriptor.
  if (handle < 0 || ::fcntl(handle, F_GETFD) < 0) throw Error("could not make the socket inheritable");
  return handle;
}

awaitable<void> accept_connection_from(asio::ip::tcp::acceptor& listener, asio::ip::tcp::socket& into,
                                       const asio::ip::tcp::endpoint& from, std::string_view what) {
  // Any local program may connect to the port while it is open: the door
  // gets our own connection's other end, never a stranger's.
  for (;;) {
    co_await listener.async_accept(into, asio::use_awaitable);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint peer = into.remote_endpoint(ec);
    if (!ec && peer == from) co_return;
    spdlog::warn("{}: refused a connection to the door's socket from {}", what,
                 ec ? std::string("an unknown peer") : peer.address().to_string() + ":" + std::to_string(peer.port()));
    into.close(ec);
  }
}

namespace {

awaitable<void> run_socket_door(Session& s, const Door& door) {
  const std::filesystem::path folder = node_folder(s);
  const std::filesystem::path dir = door_dir(*s.settings, door);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(ex);
  asio::ip::tcp::socket server_end(ex);
  asio::ip::tcp::socket door_end(ex);
  {
    const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any.protocol());
    set_close_on_exec(listener.native_handle());
    listener.bind(any);
    listener.listen(4);
    co_await server_end.async_connect(listener.local_endpoint(), asio::use_awaitable);
    set_close_on_exec(server_end.native_handle());
    const std::string what = fmt::format("node {}: door {}", s.node, door.code);
    co_await accept_connection_from(listener, door_end, server_end.local_endpoint(), what);
    set_close_on_exec(door_end.native_handle());
  }
  const int handle = make_socket_inheritable(door_end.native_handle());
  auto write = [info = drop_info(s, folder, false, handle, door.real_names), folder] {
    write_drop_files(info, folder);
  };
  co_await run_blocking(std::move(write));
  PlaceholderValues v = placeholder_values(s, folder, "DOOR32.SYS", handle);
  std::vector<std::string> argv = co_await door_argv(s, door, v);
  SpawnPlan plan;
  plan.argv = std::move(argv);
  plan.dir = dir.string();
  plan.env = door_environment(s, folder);
  plan.keep_fd = handle;
  std::shared_ptr<DoorProcess> child;
  try {
    child = spawn_door_process(plan);
  } catch (Error& e) {
    throw std::move(e).with("starting " + door.command);
  }
  // The program holds its own copy.
  door_end.close();
  listener.close();
  DoorSocketStream stream(std::move(server_end));

  auto [notice_tx, notice_rx] = make_channel<Exited>();
  auto [done_tx, done_rx] = make_channel<ChildEnd>();
  asio::co_spawn(ex, watch_child(child, std::move(notice_tx), std::move(done_tx)),
                 log_escape(fmt::format("node {}: door {}: watching the program", s.node, door.code)));
  co_await door_relay(s, stream, stream, std::move(notice_rx), door.line_mode);
  co_await stop_program(s, door, *child, done_rx);
}

}  // namespace

awaitable<void> run_native_door(Session& s, const Door& door) {
  if (door.io == DoorIo::Socket) {
    co_await run_socket_door(s, door);
  } else {
    co_await run_stdio_door(s, door);
  }
}

}  // namespace kestrove::doors
