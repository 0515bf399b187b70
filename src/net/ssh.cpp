// The SSH listener and the connections it serves over libssh. The listener
// is a task on the runtime; it asks the connection filter before any SSH
// byte is sent, then gives the socket to a thread of its own, which runs
// libssh's key exchange, authentication and channel loop and never touches
// the runtime except to start the caller session.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/crypto.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "db/call.hpp"
#include "db/handle.hpp"
#include "base/error.hpp"
#include "server/filter.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/net.hpp"
#include "session/accept.hpp"
#include "session/bind.hpp"
#include "net/ssh.hpp"
#include "server/server.hpp"
#include "server/edge.hpp"
#include "server/node_share.hpp"
#include "session/session.hpp"
#include "base/timer.hpp"
#include "base/version.hpp"

namespace kestrove {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The process log of the connection modules.
constexpr auto ssh_log = &module_logger<"kestrove::net">;

// ---- libssh's own log ----

// libssh reports a client's ordinary leaving as a warning; those lines would
// drown the real ones.
bool routine_libssh_line(std::string_view text) {
  for (std::string_view s : {"Socket error: disconnected", "Socket exception callback",
                             "Received SSH_MSG_DISCONNECT"})
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

void forward_libssh_log(int priority, const char* function, const char* text, void*) {
  std::string_view line = text ? text : "";
  auto level = priority <= SSH_LOG_WARNING ? spdlog::level::warn
               : priority == SSH_LOG_PROTOCOL ? spdlog::level::info
               : priority == SSH_LOG_PACKET   ? spdlog::level::debug
                                              : spdlog::level::trace;
  if (level == spdlog::level::warn && routine_libssh_line(line)) level = spdlog::level::debug;
  static thread_local std::shared_ptr<spdlog::logger> log = module_log("ssh");
  // Client banners and names come through here: no control byte reaches the log.
  log->log(level, "ssh: {}", outside_text(line, 512));
  (void)function;
}

// libssh keeps its log settings per thread.
void hook_libssh_log() {
  auto level = module_log("ssh")->level();
  int verbosity = level >= spdlog::level::off    ? SSH_LOG_NOLOG
                  : level >= spdlog::level::warn ? SSH_LOG_WARNING
                  : level >= spdlog::level::info ? SSH_LOG_PROTOCOL
                  : level >= spdlog::level::debug ? SSH_LOG_PACKET
                                                  : SSH_LOG_FUNCTIONS;
  ssh_set_log_callback(forward_libssh_log);
  ssh_set_log_level(verbosity);
}

// ---- What the listener and its connections share ----

// One connection as the listener sees it: a way to wake its thread and to
// ask it to stop.
struct ConnControl {
  ConnControl() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ConnControl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t n;
    if (wake_fd >= 0) (void)!::read(wake_fd, &n, sizeof n);
  }
  void request_stop() {
    {
      std::lock_guard lk(mutex);
      stop = true;
    }
    cv.notify_all();
    wake();
  }
  // Waits until `t` on the process clock, or until asked to stop; the real
  // wait is cut into slices so that a clock that tests move is seen.
  void wait_until(Clock::steady_point t, std::chrono::milliseconds slice) {
    for (;;) {
      auto now = clock().now_steady();
      if (now >= t) return;
      std::unique_lock lk(mutex);
      auto d = std::min<std::chrono::nanoseconds>(t - now, slice);
      if (cv.wait_for(lk, d, [&] { return stop.load(); })) return;
    }
  }
  int wake_fd;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
};

struct ListenerState {
  ListenerState(std::shared_ptr<Server> s, SshLimits l, asio::io_context& io, ssh_bind b)
      : server(std::move(s)),
        limits(l),
        launcher(io),
        bind(b) {}
  ~ListenerState() { ssh_bind_free(bind); }

  // Asks every connection to stop and waits (a few seconds at most) until
  // their threads have let go of everything.
  void stop_all() {
    std::unique_lock lk(mutex);
    stopping = true;
    launcher.close();
    for (auto& c : live) c->request_stop();
    cv.wait_for(lk, 10s, [&] { return live.empty(); });
  }

  // Whether one more connection from `key` (ssh_address_key) may log in:
  // its place, kept until the accept loop serves it (take_place).
  enum class Entry { Admitted, AddressFull, ListenerFull };
  Entry enter(const std::string& key, const SocketAddr& peer) {
    EdgeGate::Shares shares;
    shares.cap = limits.max_pending;
    // One address at its share is turned away before it can use up the
    // listener's, so that the others still get in.
    shares.per_address = limits.max_pending_per_address;
    shares.grace = limits.make_room_after;
    EdgeGate::Entered in = gate->enter(key, peer.ip, shares);
    if (in.verdict == EdgeGate::Verdict::AddressFull) return Entry::AddressFull;
    if (in.verdict == EdgeGate::Verdict::Full) return Entry::ListenerFull;
    if (in.made_room_from)
      ssh_log()->info("ssh: {} connections still logging in; the oldest from {} is closed to let {} in",
                      limits.max_pending, *in.made_room_from, peer.ip);
    std::lock_guard lk(pending_mutex);
    places[socket_addr_text(peer)] = std::move(in.place);
    return Entry::Admitted;
  }
  // The place enter() kept for `peer`; null when there is none.
  std::shared_ptr<EdgeGate::Place> take_place(const SocketAddr& peer) {
    std::lock_guard lk(pending_mutex);
    auto it = places.find(socket_addr_text(peer));
    if (it == places.end()) return nullptr;
    auto place = std::move(it->second);
    places.erase(it);
    return place;
  }
  // Logs (at most once a minute for each address that keeps at its share)
  // that a connection from `peer` was turned away.
  void address_full(const std::string& key, const std::string& peer) {
    size_t turned_away = 1;
    {
      std::lock_guard lk(pending_mutex);
      auto now = clock().now_steady();
      if (warned.size() > 4096)
        std::erase_if(warned, [&](const auto& kv) { return now - kv.second.last_warning >= 60s; });
      auto [it, fresh] = warned.try_emplace(key);
      AddressWarned& a = it->second;
      ++a.turned_away;
      if (!fresh && now - a.last_warning < 60s) return;
      turned_away = std::exchange(a.turned_away, 0);
      a.last_warning = now;
    }
    ssh_log()->warn("ssh: {} already has {} connections still logging in; turned away {} from it", peer,
                 limits.max_pending_per_address, turned_away);
  }

  std::shared_ptr<Server> server;
  const SshLimits limits;
  SshSessionLauncher launcher;  // caller sessions go to the runtime
  ssh_bind bind;
  std::mutex bind_mutex;  // libssh's accept reads and updates the bind
  // Connections without a caller session yet, in all and by address.
  std::shared_ptr<EdgeGate> gate = EdgeGate::make();
  struct AddressWarned {
    size_t turned_away = 0;  // since the last warning
    Clock::steady_point last_warning{};
  };
  std::mutex pending_mutex;
  std::unordered_map<std::string, std::shared_ptr<EdgeGate::Place>> places;  // by peer, taken not yet served
  std::unordered_map<std::string, AddressWarned> warned;
  std::mutex mutex;
  std::condition_variable cv;
  std::list<std::shared_ptr<ConnControl>> live;
  bool stopping = false;
  std::optional<Clock::steady_point> last_busy_warning;
  size_t turned_away = 0;
};

// ---- One connection ----

class SshConnection final : public SshChannelSink {
 public:
  SshConnection(std::shared_ptr<ListenerState> st, std::shared_ptr<ConnControl> ctl, int fd,
                SocketAddr peer, std::shared_ptr<EdgeGate::Place> place)
      : st_(std::move(st)),
        ctl_(std::move(ctl)),
        fd_(fd),
        place_(std::move(place)),
        handler_(st_->server, peer, [st = st_.get()](SessionStart s) { st->launcher.start(std::move(s)); }),
        gate_(st_->limits) {
    std::weak_ptr<ConnControl> weak = ctl_;
    handler_.wake_far = [weak] {
      if (auto c = weak.lock()) c->wake();
    };
  }

  void run();

  // SshChannelSink, for the pump.
  std::optional<size_t> send_data(std::span<const uint8_t> bytes) override {
    if (!shell_ || !ssh_channel_is_open(shell_)) return std::nullopt;
    uint32_t len = uint32_t(std::min<size_t>(bytes.size(), 1u << 30));
    int n = ssh_channel_write(shell_, bytes.data(), len);
    if (n < 0) return std::nullopt;
    return size_t(n);
  }
  void send_eof() override {
    if (shell_ && ssh_channel_is_open(shell_)) ssh_channel_send_eof(shell_);
  }
  void close() override {
    if (shell_ && ssh_channel_is_open(shell_)) ssh_channel_close(shell_);
  }

 private:
  bool key_exchange();
  void serve();
  void finish();
  // The connection has its caller session, or has ended: its place
  // before the shell is given back.
  void left_pending() { place_.reset(); }
  // Waits for the socket (or a wake-up) until the deadline or a slice.
  bool wait_socket(Clock::steady_point deadline);
  // A new authentication request: false when it is one too many.
  bool arrive() {
    if (gate_.arrive(clock().now_steady())) return true;
    end_ = true;
    return false;
  }
  int refuse() {
    ctl_->wait_until(gate_.refusal_due(), st_->limits.poll_slice);
    return SSH_AUTH_DENIED;
  }
  void feed_session();
  std::chrono::milliseconds next_wait(Clock::steady_point now) const;

  // libssh's callbacks; userdata is the connection.
  static int on_auth_none(ssh_session, const char* user, void* ud);
  static int on_auth_password(ssh_session, const char* user, const char* pw, void* ud);
  static int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct*, char, void* ud);
  static ssh_channel on_channel_open(ssh_session, void* ud);
  static int on_message(ssh_session, ssh_message msg, void* ud);
  static int on_pty(ssh_session, ssh_channel, const char* term, int w, int h, int pw, int ph, void* ud);
  static int on_window(ssh_session, ssh_channel, int w, int h, int pw, int ph, void* ud);
  static int on_shell(ssh_session, ssh_channel ch, void* ud);
  static int on_data(ssh_session, ssh_channel ch, void* data, uint32_t len, int is_stderr, void* ud);
  static void on_eof(ssh_session, ssh_channel ch, void* ud);
  static void on_close(ssh_session, ssh_channel ch, void* ud);
  static int on_wake(socket_t, int, void* ud);

  std::shared_ptr<ListenerState> st_;
  std::shared_ptr<ConnControl> ctl_;
  int fd_;
  std::shared_ptr<EdgeGate::Place> place_;
  SshHandler handler_;
  SshAuthGate gate_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct server_cb_{};
  ssh_channel_callbacks_struct channel_cb_{};
  ssh_counter_struct socket_count_{};
  ssh_counter_struct packet_count_{};
  std::vector<ssh_channel> channels_;  // session channels opened
  std::vector<ssh_channel> closed_;    // closed by the client, to free
  ssh_channel shell_ = nullptr;
  std::shared_ptr<SessionPipe> pipe_;
  std::optional<SshChannelPump> pump_;
  Clock::steady_point login_deadline_{};
  Clock::steady_point version_deadline_{};
  Clock::steady_point kex_deadline_{};
  Clock::steady_point last_heard_{};
  uint64_t packets_seen_ = 0;
  std::optional<Clock::steady_point> linger_until_;
  size_t channel_requests_ = 0;
  unsigned errors_ = 0;
  bool authenticated_ = false;
  bool end_ = false;
  bool input_ended_ = false;
  bool eof_seen_ = false;
};

bool SshConnection::wait_socket(Clock::steady_point deadline) {
  auto now = clock().now_steady();
  if (now >= deadline || ctl_->stop) return false;
  auto d = std::min<std::chrono::nanoseconds>(deadline - now, st_->limits.poll_slice);
  pollfd fds[2] = {{ssh_get_fd(session_), POLLIN, 0}, {ctl_->wake_fd, POLLIN, 0}};
  int ms = int(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  int rc = ::poll(fds, 2, ms);
  if (rc < 0 && errno != EINTR) return false;
  if (fds[1].revents) ctl_->drain();
  return !ctl_->stop;
}

bool SshConnection::key_exchange() {
  for (;;) {
    int rc = ssh_handle_key_exchange(session_);
    if (rc == SSH_OK) return true;
    if (rc == SSH_ERROR) {
      ssh_log()->debug("ssh: key exchange with {}: {}", handler_.peer.ip, outside_text(ssh_get_error(session_), 300));
      return false;
    }
    // libssh holds the client's version line once a whole one has come.
    const bool heard = ssh_get_clientbanner(session_) != nullptr;
    const auto deadline = std::min(login_deadline_, heard ? kex_deadline_ : version_deadline_);
    if (!wait_socket(deadline)) {
      const bool timed_out = !ctl_->stop && clock().now_steady() >= deadline;
      if (timed_out && !heard && deadline == version_deadline_)
        ssh_log()->info("ssh: {} sent no version line within {} s; closed", handler_.peer.ip,
                     st_->limits.version_wait.count());
      else if (timed_out && heard && deadline == kex_deadline_)
        ssh_log()->info("ssh: {} did not finish the key exchange within {} s; closed", handler_.peer.ip,
                     st_->limits.key_exchange_wait.count());
      else if (timed_out)
        ssh_log()->info("ssh: {} did not log in within {} s; closed", handler_.peer.ip,
                     st_->limits.login_grace.count());
      else if (ctl_->stop && place_ && place_->made_room())
        ssh_log()->debug("ssh: {} closed to make room", handler_.peer.ip);
      return false;
    }
  }
}

std::chrono::milliseconds SshConnection::next_wait(Clock::steady_point now) const {
  Clock::steady_point next = last_heard_ + st_->limits.inactivity;
  if (!handler_.shell_started) next = std::min(next, login_deadline_);
  if (linger_until_) next = std::min(next, *linger_until_);
  auto d = next > now ? std::chrono::ceil<std::chrono::milliseconds>(next - now) : 0ms;
  return std::clamp<std::chrono::milliseconds>(d, 1ms, st_->limits.poll_slice);
}

// Caller bytes that libssh held back while the session's pipe was full.
void SshConnection::feed_session() {
  if (!shell_ || !handler_.writer) return;
  uint8_t buf[16384];
  while (handler_.wants_data()) {
    size_t room = std::min(sizeof buf, handler_.writer->far_space());
    int n = ssh_channel_read_nonblocking(shell_, buf, uint32_t(room), 0);
    if (n <= 0) break;
    handler_.data(std::span<const uint8_t>(buf, size_t(n)));
    if (!handler_.writer) break;
  }
  // The caller's end of data comes after every byte before it.
  if (eof_seen_ && !input_ended_ && (ssh_channel_is_eof(shell_) || !ssh_channel_is_open(shell_))) {
    input_ended_ = true;
    handler_.end_of_input();
  }
}

void SshConnection::serve() {
  event_ = ssh_event_new();
  if (!event_) return;
  ssh_event_add_fd(event_, ctl_->wake_fd, POLLIN, on_wake, this);
  if (ssh_event_add_session(event_, session_) != SSH_OK) return;
  last_heard_ = clock().now_steady();
  const SshLimits& lim = st_->limits;
  for (;;) {
    if (ctl_->stop || end_) return;
    int status = ssh_get_status(session_);
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(session_)) return;
    auto now = clock().now_steady();
    if (packet_count_.in_packets != packets_seen_) {
      packets_seen_ = packet_count_.in_packets;
      last_heard_ = now;
    }
    if (!handler_.shell_started && now >= login_deadline_) {
      ssh_log()->info("ssh: {} did not log in within {} s; closed", handler_.peer.ip,
                      st_->limits.login_grace.count());
      return;
    }
    if (now - last_heard_ >= lim.inactivity) return;
    if (linger_until_ && now >= *linger_until_) return;
    for (ssh_channel ch : closed_) {
      std::erase(channels_, ch);
      if (ch != shell_) ssh_channel_free(ch);
    }
    closed_.clear();
    feed_session();
    if (pump_ && !pump_->ended && ssh_channel_pump(*pump_, *this)) linger_until_ = now + lim.linger;
    int rc = ssh_event_dopoll(event_, int(next_wait(now).count()));
    // A poll that keeps failing on a live connection would spin.
    errors_ = rc == SSH_ERROR ? errors_ + 1 : 0;
    if (errors_ > 0 && (!ssh_is_connected(session_) || errors_ > 100)) return;
  }
}

void SshConnection::run() {
  // A client that has gone must cost an EPIPE, never the process: this
  // thread writes to the socket only through libssh.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  hook_libssh_log();
  login_deadline_ = clock().now_steady() + st_->limits.login_grace;
  version_deadline_ = clock().now_steady() + st_->limits.version_wait;
  kex_deadline_ = clock().now_steady() + st_->limits.key_exchange_wait;
  session_ = ssh_new();
  if (!session_) {
    ::close(fd_);
    finish();
    return;
  }
  int accepted;
  {
    std::lock_guard lk(st_->bind_mutex);
    accepted = ssh_bind_accept_fd(st_->bind, session_, fd_);
  }
  if (accepted != SSH_OK) {
    ssh_log()->warn("ssh: taking the connection from {}: {}", handler_.peer.ip,
                 outside_text(ssh_get_error(st_->bind), 300));
    ::close(fd_);
    finish();
    return;
  }
  uint64_t rekey_bytes = 1073741824;
  uint32_t rekey_seconds = 3600;
  ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  ssh_set_counters(session_, &socket_count_, &packet_count_);

  server_cb_.userdata = this;
  server_cb_.auth_none_function = on_auth_none;
  server_cb_.auth_password_function = on_auth_password;
  server_cb_.auth_pubkey_function = on_auth_pubkey;
  server_cb_.channel_open_request_session_function = on_channel_open;
  ssh_callbacks_init(&server_cb_);
  ssh_set_server_callbacks(session_, &server_cb_);
  ssh_set_message_callback(session_, on_message, this);

  channel_cb_.userdata = this;
  channel_cb_.channel_pty_request_function = on_pty;
  channel_cb_.channel_pty_window_change_function = on_window;
  channel_cb_.channel_shell_request_function = on_shell;
  channel_cb_.channel_data_function = on_data;
  channel_cb_.channel_eof_function = on_eof;
  channel_cb_.channel_close_function = on_close;
  ssh_callbacks_init(&channel_cb_);

  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
  ssh_set_blocking(session_, 0);

  if (key_exchange()) serve();
  finish();
}

void SshConnection::finish() {
  left_pending();
  // The session hangs up at once: it reads end of stream and its writes fail.
  if (pipe_) pipe_->close_far();
  handler_.end_of_input();
  pump_.reset();
  if (session_) {
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_remove_fd(event_, ctl_->wake_fd);
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  if (event_) {
    ssh_event_free(event_);
    event_ = nullptr;
  }
}

// ---- Callbacks ----

int SshConnection::on_auth_none(ssh_session, const char* user, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (!c->arrive()) return SSH_AUTH_DENIED;
  if (c->handler_.auth_none(user ? user : "") == SshHandler::Auth::Accept) {
    c->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  return c->refuse();
}

int SshConnection::on_auth_password(ssh_session, const char* user, const char* pw, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (!c->arrive()) return SSH_AUTH_DENIED;
  // The hash waits its turn on the password pool and runs there, so this
  // thread never holds a hash's memory.
  SshHandler::Auth r = c->handler_.auth_password(user ? user : "", pw ? pw : "");
  switch (r) {
    case SshHandler::Auth::Accept: c->authenticated_ = true; return SSH_AUTH_SUCCESS;
    case SshHandler::Auth::Refuse: return c->refuse();
    case SshHandler::Auth::RefuseAndEnd:
    case SshHandler::Auth::Fail: c->end_ = true; return SSH_AUTH_DENIED;
  }
  return SSH_AUTH_DENIED;
}

int SshConnection::on_auth_pubkey(ssh_session, const char*, ssh_key_struct*, char, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (!c->arrive()) return SSH_AUTH_DENIED;
  return c->refuse();
}

ssh_channel SshConnection::on_channel_open(ssh_session s, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (++c->channel_requests_ > c->st_->limits.max_channel_requests) {
    c->end_ = true;
    return nullptr;
  }
  // libssh lets channels open only after authentication; this holds it too.
  if (!c->authenticated_ || !c->handler_.channel_open() ||
      c->channels_.size() >= c->st_->limits.max_open_channels)
    return nullptr;
  // The channel's window and largest packet are libssh's own (it confirms
  // the open with 32000 / 35000 and grows the window as data is read):
  // libssh 0.10 has no call to set them, so the 2 MiB window and 32 KiB
  // packets we would ask for are out of our hands. A caller types far less
  // than either, and output is bounded by the client's window, not ours.
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return nullptr;
  ssh_set_channel_callbacks(ch, &c->channel_cb_);
  c->channels_.push_back(ch);
  return ch;
}

// Everything the callbacks above do not take: other authentication methods
// count as requests and are refused; other channel types are refused.
int SshConnection::on_message(ssh_session, ssh_message msg, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_AUTH:
      if (c->arrive()) c->refuse();
      break;
    case SSH_REQUEST_CHANNEL_OPEN:
      if (++c->channel_requests_ > c->st_->limits.max_channel_requests) c->end_ = true;
      break;
    default: break;
  }
  return 1;  // libssh answers with its default
}

int SshConnection::on_pty(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  c->handler_.pty_request(term ? term : "", uint32_t(w), uint32_t(h));
  return 0;
}

int SshConnection::on_window(ssh_session, ssh_channel, int w, int h, int, int, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  c->handler_.window_change(uint32_t(w), uint32_t(h));
  return 0;
}

int SshConnection::on_shell(ssh_session, ssh_channel ch, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  // One caller session per connection; a second shell request is refused.
  if (c->handler_.shell_started) return -1;
  c->shell_ = ch;
  c->pipe_ = c->handler_.shell();
  c->pump_.emplace(c->pipe_);
  c->left_pending();
  return 0;
}

int SshConnection::on_data(ssh_session, ssh_channel ch, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  // Bytes before the shell, on other channels, or as extended data are
  // dropped.
  if (ch != c->shell_ || is_stderr) return int(len);
  return int(c->handler_.data(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len)));
}

void SshConnection::on_eof(ssh_session, ssh_channel ch, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (ch == c->shell_) c->eof_seen_ = true;
}

void SshConnection::on_close(ssh_session, ssh_channel ch, void* ud) {
  auto* c = static_cast<SshConnection*>(ud);
  if (ch == c->shell_) c->eof_seen_ = true;
  c->closed_.push_back(ch);
}

int SshConnection::on_wake(socket_t, int, void* ud) {
  static_cast<SshConnection*>(ud)->ctl_->drain();
  return 0;
}

// ---- The listener ----

// The libssh server set-up every connection of the listener copies.
ssh_bind make_bind(const SshHostKey& host_key) {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  std::string text = ssh_host_key_encode(host_key);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  OPENSSL_cleanse(text.data(), text.size());
  if (rc != SSH_OK || !key) throw Error("ssh: the host key could not be loaded into the SSH library");
  ssh_bind b = ssh_bind_new();
  if (!b) {
    ssh_key_free(key);
    throw Error("ssh: the SSH library could not be set up");
  }
  bool no = false;
  std::string banner = "Kestrove_" KESTROVE_VERSION;
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_BANNER, banner.c_str()) != SSH_OK ||
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519") != SSH_OK ||
      ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    std::string why = ssh_get_error(b);
    ssh_bind_free(b);
    throw Error("ssh: setting up the SSH library: " + why);
  }
  return b;
}


void close_quietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// One accepted socket: the connection filter, then a thread of its own.
asio::awaitable<void> admit(std::shared_ptr<ListenerState> st, tcp::socket sock, SocketAddr peer,
                            FilterVerdict verdict) {
  // Given back when this ends, unless the connection takes it.
  std::shared_ptr<EdgeGate::Place> place = st->take_place(peer);
  const std::string peer_text = socket_addr_text(peer);
  if (verdict.kind == FilterVerdict::Kind::Drop) {
    co_await db_log_async(st->server->db, 0, fmt::format("SSH connection from {} dropped (blocked)", peer_text));
    close_quietly(sock);
    co_return;
  }
  if (verdict.kind == FilterVerdict::Kind::Refuse) {
    co_await db_log_async(st->server->db, 0,
                          fmt::format("SSH connection from {} refused ({})", peer_text, verdict.reason));
    // SSH lets a server send text lines before its version line; clients
    // show them or log them, and then see the connection close.
    static const std::string text = "Your address is not allowed to connect here.\r\n";
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    sock.write_some(asio::buffer(text), ec);
    close_quietly(sock);
    co_return;
  }
  auto ctl = std::make_shared<ConnControl>();
  {
    std::lock_guard lk(st->mutex);
    if (st->stopping) co_return;
    st->live.push_back(ctl);
  }
  boost::system::error_code ec;
  sock.non_blocking(false, ec);
  int fd = sock.release(ec);
  if (ec) {
    std::lock_guard lk(st->mutex);
    st->live.remove(ctl);
    co_return;
  }
  if (place) {
    // A newcomer at the listener's cap closes this one when it has not got
    // its shell in time.
    std::weak_ptr<ConnControl> weak = ctl;
    place->on_end([weak] {
      if (auto c = weak.lock()) c->request_stop();
    });
  }
  auto conn = std::make_shared<SshConnection>(st, ctl, fd, peer, std::move(place));
  try {
    std::thread([st, ctl, conn = std::move(conn)]() mutable {
      conn->run();
      // Everything the connection held goes before the listener hears of it.
      conn.reset();
      std::lock_guard lk(st->mutex);
      st->live.remove(ctl);
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ssh_log()->warn("ssh: no thread for the connection from {}: {}", peer_text, e.what());
    ::close(fd);
    std::lock_guard lk(st->mutex);
    st->live.remove(ctl);
  }
}

}  // namespace

std::string ssh_address_key(std::string_view ip) { return address_share_key(ip); }

bool SshSessionLauncher::start(SessionStart start) {
  std::lock_guard lk(mutex_);
  if (closed_) return false;
  // Each caller session lives on one of the runtime's loops, taken in turn.
  asio::co_spawn(next_loop(io_.get_executor()), caller_session(std::move(start)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ssh_log()->error("ssh: caller session: {}", x.what());
    }
  });
  return true;
}

void SshSessionLauncher::close() {
  std::lock_guard lk(mutex_);
  closed_ = true;
}

asio::awaitable<void> ssh_listener(std::string address, std::shared_ptr<Server> server) {
  SshLimits limits;
  const auto cfg = current_config(*server);
  limits.max_pending_per_address = cfg->main.servers.ssh_logins_per_address;
  limits.login_grace = std::chrono::seconds(cfg->main.security.logon_grace_secs);
  limits.make_room_after = std::chrono::seconds(cfg->main.security.make_room_after_secs);
  co_await ssh_listener_with(std::move(address), std::move(server), limits, nullptr);
}

asio::awaitable<void> ssh_listener_with(std::string address, std::shared_ptr<Server> server,
                                        SshLimits limits, std::function<void(uint16_t)> bound) {
  auto load = [server] { return load_host_key(*server); };
  SshHostKey key = co_await run_blocking(load);
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto st = std::make_shared<ListenerState>(server, limits, io, make_bind(key));
  tcp::acceptor acceptor = co_await bind_listener("ssh", address);
  ssh_log()->info("ssh listening on {}", socket_addr_text(socket_addr_of(acceptor.local_endpoint())));
  if (bound) bound(acceptor.local_endpoint().port());
  // The listener's end (an error, or the server stopping) ends its
  // connections.
  struct StopAll {
    std::shared_ptr<ListenerState> st;
    ~StopAll() { st->stop_all(); }
  } stop_all{st};
  AcceptLoop loop;
  loop.name = "ssh";
  loop.log = module_log("kestrove::net");
  loop.filter = connection_filter(server);
  loop.no_delay = false;
  loop.take = [st](tcp::socket& sock, const SocketAddr& peer) {
    const std::string key = ssh_address_key(peer.ip);
    const ListenerState::Entry entry = st->enter(key, peer);
    if (entry == ListenerState::Entry::AddressFull) {
      // This address holds its share of callers still logging in: this one
      // is turned away unheard.
      close_quietly(sock);
      st->address_full(key, peer.ip);
      return false;
    }
    if (entry == ListenerState::Entry::ListenerFull) {
      // Too many callers still logging in: this one is turned away unheard.
      close_quietly(sock);
      ++st->turned_away;
      auto now = clock().now_steady();
      if (!st->last_busy_warning || now - *st->last_busy_warning >= 60s) {
        ssh_log()->warn("ssh: {} connections still logging in; turned away {} (from {} last)",
                     st->limits.max_pending, st->turned_away, peer.ip);
        st->last_busy_warning = now;
        st->turned_away = 0;
      }
      return false;
    }
    return true;
  };
  loop.untake = [st](const SocketAddr& peer) { st->take_place(peer); };
  loop.serve = [st](tcp::socket sock, SocketAddr peer, FilterVerdict verdict) {
    return admit(st, std::move(sock), std::move(peer), std::move(verdict));
  };
  co_await accept_loop(acceptor, std::move(loop));
}

}  // namespace kestrove
