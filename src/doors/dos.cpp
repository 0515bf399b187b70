// DOS doors under DOSBox: the drop files and a per-node dosbox.conf in the
// node folder, a loopback listener that DOSBox's COM1 null modem connects to,
// the relay over that connection, and the end: a grace time for DOSBox to
// finish by itself, then a kill. Every way out leaves no emulator running.
#include "doors/dos.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/offloop.hpp"
#include "base/spawned.hpp"
#include "base/timer.hpp"
#include "doors/dropfiles.hpp"
#include "doors/placeholders.hpp"
#include "doors/relay.hpp"
#include "doors/socketstream.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "rules/doors/dosbox.hpp"
#include "term/term.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace kestrove::doors {

namespace fs = std::filesystem;

namespace {

bool is_shell_special(char c) { return c == '|' || c == '<' || c == '>'; }

// D:\KDRAIN.COM, run by the autoexec after the door. DOSBox gathers what the
// emulated serial port sends before it passes it on, and what it still holds
// when the machine is switched off is lost: this waits for the FOSSIL
// driver's flush (when one is loaded), for COM1's transmitter to empty, and
// then four timer ticks (about 220 ms) before the autoexec's exit.
//
//         xor  ax, ax                  ; the INT 14h handler's FOSSIL mark
//         mov  es, ax
//         les  bx, [es:14h*4]
//         cmp  word [es:bx+6], 1954h
//         jne  .uart
//         mov  ah, 08h                 ; flush: wait until all is sent
//         xor  dx, dx
//         int  14h
// .uart:  mov  dx, 3FDh                ; line status; a bounded wait
//         xor  cx, cx
// .lsr:   in   al, dx
//         test al, 40h                 ; transmitter empty
//         jnz  .ticks
//         loop .lsr
// .ticks: xor  ax, ax
//         mov  es, ax
//         mov  bx, [es:46Ch]           ; the BIOS tick count
// .t:     mov  ax, [es:46Ch]
//         sub  ax, bx
//         cmp  ax, 4
//         jb   .t
//         mov  ax, 4C00h
//         int  21h
constexpr unsigned char kDrainProgram[] = {
    0x31, 0xc0, 0x8e, 0xc0, 0x26, 0xc4, 0x1e, 0x50, 0x00, 0x26, 0x81, 0x7f,
    0x06, 0x54, 0x19, 0x75, 0x06, 0xb4, 0x08, 0x31, 0xd2, 0xcd, 0x14, 0xba,
    0xfd, 0x03, 0x31, 0xc9, 0xec, 0xa8, 0x40, 0x75, 0x02, 0xe2, 0xf9, 0x31,
    0xc0, 0x8e, 0xc0, 0x26, 0x8b, 0x1e, 0x6c, 0x04, 0x26, 0xa1, 0x6c, 0x04,
    0x29, 0xd8, 0x83, 0xf8, 0x04, 0x72, 0xf5, 0xb8, 0x00, 0x4c, 0xcd, 0x21,
};
constexpr const char* kDrainName = "KDRAIN.COM";

// Owns the DOSBox process until it ends or is killed on request, then tells
// the launch how it ended.
awaitable<void> watch_dosbox(std::shared_ptr<DoorProcess> child, KillRequest kill, ExitSender notice,
                             Sender<std::optional<int>> done) {
  std::optional<int> code = co_await child_wait_or_kill(std::move(child), std::move(kill), std::move(notice));
  done.send(code);
}

// True when the watch reported within `d`.
awaitable<bool> ended_within(Receiver<std::optional<int>>& done, TimerSource& waits, std::chrono::seconds d) {
  using namespace asio::experimental::awaitable_operators;
  auto end = done.receive();
  auto timeout = waits.sleep_for(d);
  auto first = co_await (std::move(end) || std::move(timeout));
  co_return first.index() == 0;
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) throw Error(system_error_text(errno));
}

void write_text_file(const fs::path& p, const std::string& text) {
  check_off_loop("writing " + p.string());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw Error(system_error_text(errno)).with("writing " + p.string());
  f << text;
  f.close();
  if (!f) throw Error(system_error_text(errno)).with("writing " + p.string());
}

// The null device for DOSBox's output; -1 when it cannot be opened (the
// output then goes where the server's goes).
struct NullFd {
  NullFd() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFd() {
    if (fd >= 0) ::close(fd);
  }
  NullFd(const NullFd&) = delete;
  NullFd& operator=(const NullFd&) = delete;
  int fd;
};

// The owner of the connecting end of a loopback connection (its port
// `peer_port`, ours `our_port`), from the kernel's socket table.
std::optional<uid_t> peer_owner(uint16_t peer_port, uint16_t our_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the heading
  auto port_of = [](const std::string& addr) -> long {
    const size_t colon = addr.find(':');
    return colon == std::string::npos ? -1 : std::strtol(addr.c_str() + colon + 1, nullptr, 16);
  };
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (port_of(local) == peer_port && port_of(remote) == our_port) return uid_t(uid);
  }
  return std::nullopt;
}

// The first connection to the bridge that comes from a program of this
// system's own user: the port is open to every local user until DOSBox
// connects, and whoever held the connection would read the caller's keys.
awaitable<void> accept_bridge(tcp::acceptor& listener, tcp::socket& bridge, boost::system::error_code& failed,
                              int node) {
  const uint16_t port = listener.local_endpoint().port();
  for (;;) {
    co_await listener.async_accept(bridge, asio::redirect_error(asio::use_awaitable, failed));
    if (failed) co_return;
    boost::system::error_code ec;
    const tcp::endpoint peer = bridge.remote_endpoint(ec);
    std::optional<uid_t> owner;
    if (!ec) {
      // The kernel's socket table is a line per connection: a busy server's
      // is read on the blocking pool, not on the loop.
      auto look = [peer_port = peer.port(), port] { return peer_owner(peer_port, port); };
      owner = co_await run_blocking(std::move(look));
    }
    if (owner && *owner == ::geteuid()) co_return;
    spdlog::warn("node {}: refused a connection to the DOSBox serial port from {} (not this system's user)", node,
                 ec ? std::string("an unknown peer") : peer.address().to_string() + ":" + std::to_string(peer.port()));
    bridge.close(ec);
  }
}

}  // namespace

std::string dos_command_value(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (is_shell_special(c)) {
      out += '"';
      while (i < v.size() && is_shell_special(v[i])) out += v[i++];
      out += '"';
      continue;
    }
    ++i;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '%') out += "%%";
    else if (c == '"') out += '\'';
    else out += c;
  }
  return out;
}

std::string dos_command_line(std::string_view tmpl, PlaceholderValues v) {
  v.node_text = "D:\\";
  v.drop_text = "D:\\DOOR.SYS";
  v.handle = -1;
  v.alias = dos_command_value(v.alias);
  v.password = dos_command_value(v.password);
  if (v.service_password) {
    auto inner = std::move(v.service_password);
    v.service_password = [inner](std::string_view service) { return dos_command_value(inner(service)); };
  }
  std::string line = expand_door_command(tmpl, v);
  // One line of the autoexec, whatever the template holds.
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

std::string dosbox_config_text(const Config& c, const std::string& program, const Door& door, uint16_t port,
                               const fs::path& node_folder, const std::string& command_line) {
  const Dosbox& d = c.main.dosbox;
  const bool x = is_dosbox_x(program);
  std::string t;
  auto line = [&](std::string_view l) {
    t += l;
    t += '\n';
  };
  for (const char* l : {"[sdl]", "fullscreen=false", "output=surface", "autolock=false", "waitonerror=false",
                        "[dosbox]", "machine=svga_s3"})
    line(l);
  line(fmt::format("memsize={}", d.memsize));
  line("captures=\"" + (node_folder / "captures").string() + "\"");
  for (const char* l : {"[render]", "frameskip=10", "[cpu]", "core=auto", "cputype=auto"}) line(l);
  line("cycles=" + (door.cycles.empty() ? d.cycles : door.cycles));
  for (const char* l : {"[mixer]", "nosound=true", "[sblaster]", "sbtype=none", "[gus]", "gus=false", "[speaker]",
                        "pcspeaker=false", "tandy=off", "disney=false", "[joystick]", "joysticktype=none", "[serial]"})
    line(l);
  line(fmt::format("serial1=nullmodem server:127.0.0.1 port:{} transparent:1", port));
  for (const char* l : {"serial2=dummy", "serial3=disabled", "serial4=disabled", "[dos]", "xms=true", "ems=true",
                        "umb=true", "keyboardlayout=auto"})
    line(l);
  if (x) line("share=true");
  line("[ipx]");
  line("ipx=false");
  for (const std::string& extra : d.extra_conf) line(extra);
  line("[autoexec]");
  line("@echo off");
  const fs::path c_drive = resolve_bbs_path(c, d.dos_dir);
  std::error_code ec;
  const bool has_c = fs::is_directory(c_drive, ec);
  const fs::path xtrn = xtrn_dir(c);
  if (has_c) line("mount c \"" + c_drive.string() + "\"");
  line("mount d \"" + node_folder.string() + "\"");
  line("mount e \"" + xtrn.string() + "\"");
  if (has_c) line("path c:\\;e:\\");
  // Plain DOSBox's null modem never raises carrier detect: the driver
  // reports it itself there.
  if (door.fossil) line(x ? "c:\\tfossil.com 1" : "c:\\tfossil.com /C 1");
  line("e:");
  line("cd " + dos_drive_path(xtrn, door_dir(c, door)));
  line("call " + command_line);
  line("d:\\kdrain.com");
  line("exit");
  return t;
}

std::string dosbox_config_text(const Session& s, const Door& door, uint16_t port, const fs::path& node_folder,
                               const std::string& command_line) {
  return dosbox_config_text(*s.settings, dosbox_program(s.settings->main.dosbox), door, port, node_folder,
                            command_line);
}

DosWaits dos_waits(const Dosbox& d, bool hung_up) {
  DosWaits w;
  w.connect = std::chrono::seconds(std::max<uint64_t>(d.connect_timeout, 5));
  w.grace = hung_up ? std::chrono::seconds(std::max<uint64_t>(d.hangup_grace_secs, 5)) : std::chrono::seconds(30);
  return w;
}

awaitable<void> run_dos_door(Session& s, const Door& door) {
  using namespace asio::experimental::awaitable_operators;
  const Config& c = *s.settings;
  const fs::path folder = node_folder(s);
  {
    auto write = [info = drop_info(s, folder, true, -1, door.real_names), folder] { write_drop_files(info, folder); };
    co_await run_blocking(std::move(write));
  }

  PlaceholderValues v = caller_placeholder_values(s);
  co_await fill_service_passwords(s, door.command, v);
  const std::string command_line = dos_command_line(door.command, std::move(v));

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  {
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(loopback.protocol());
    close_on_exec(listener.native_handle());
    listener.bind(loopback);
    listener.listen(1);
  }
  const uint16_t port = listener.local_endpoint().port();
  const std::string program = dosbox_program(c.main.dosbox);
  const fs::path conf = folder / "dosbox.conf";
  auto write = [conf, text = dosbox_config_text(c, program, door, port, folder, command_line), folder] {
    write_text_file(conf, text);
    write_text_file(folder / kDrainName,
                    std::string(reinterpret_cast<const char*>(kDrainProgram), sizeof kDrainProgram));
  };
  co_await run_blocking(std::move(write));

  SpawnPlan plan;
  plan.argv.push_back(program);
  for (std::string& a : dosbox_args(program, conf.string())) plan.argv.push_back(std::move(a));
  plan.dir = folder.string();
  plan.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
  std::shared_ptr<DoorProcess> child;
  {
    NullFd null;
    plan.stdout_fd = null.fd;
    plan.stderr_fd = null.fd;
    try {
      child = spawn_door_process(plan);
    } catch (Error& e) {
      throw std::move(e).with("starting DOSBox (" + program + ")");
    }
  }

  // From here the watch owns DOSBox; dropping the kill sender (any failure
  // below) stops it.
  auto [notice_tx, notice_rx] = make_channel<Exited>();
  auto [kill_tx, kill_rx] = make_channel<Exited>();
  auto [done_tx, done_rx] = make_channel<std::optional<int>>();
  asio::co_spawn(ex, watch_dosbox(std::move(child), std::move(kill_rx), std::move(notice_tx), std::move(done_tx)),
                 log_escape(fmt::format("node {}: watching DOSBox", s.node)));
  TimerSource& waits = s.term.waits();
  const DosWaits connect_waits = dos_waits(c.main.dosbox, false);

  tcp::socket bridge(ex);
  boost::system::error_code accept_error;
  {
    auto accepted = accept_bridge(listener, bridge, accept_error, int(s.node));
    auto ended = done_rx.receive();
    auto timeout = waits.sleep_for(connect_waits.connect);
    auto first = co_await (std::move(accepted) || std::move(ended) || std::move(timeout));
    if (first.index() == 1) {
      const std::optional<std::optional<int>>& end = std::get<1>(first);
      const std::string code = end && *end ? fmt::format("Some({})", **end) : std::string("None");
      throw Error("DOSBox stopped before the door started (" + code + ")");
    }
    if (first.index() == 2 || accept_error) {
      kill_tx.send(Exited{});
      std::optional<std::optional<int>> end = co_await done_rx.receive();
      (void)end;  // killed: it has ended, how does not matter
      throw Error("DOSBox did not connect its serial port");
    }
  }
  listener.close();
  bridge.set_option(tcp::no_delay(true));
  DoorSocketStream stream(std::move(bridge));
  co_await door_relay(s, stream, stream, std::move(notice_rx));

  const DosWaits w = dos_waits(c.main.dosbox, s.term.hung_up);
  bool ended = co_await ended_within(done_rx, waits, w.grace);
  if (!ended) {
    spdlog::info("node {}: stopping DOSBox ({}s after the caller left)", s.node, w.grace.count());
    kill_tx.send(Exited{});
    ended = co_await ended_within(done_rx, waits, w.after_kill);
    if (!ended) spdlog::warn("node {}: DOSBox has not ended after it was killed", s.node);
  }
}

}  // namespace kestrove::doors
