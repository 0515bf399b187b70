// SSH callers: the host key file, the listener, the handler of one
// connection (who may come in, the pty's terminal type and size, the shell
// that starts the caller session), the byte pipe between the connection and
// the session, and the pump that carries the session's output to the
// caller's channel.
//
// The SSH library (libssh) works with blocking calls and a poll loop of its
// own, so every SSH connection runs on a thread of its own and never on the
// runtime's threads. The caller session runs on the runtime as for telnet
// callers and meets the connection only through the pipe and the two slots
// (window size, terminal type).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "session/pipe.hpp"
#include "session/session.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrove {

struct Server;
struct WindowSlot;

// ---- Host key ----

inline constexpr std::string_view kSshHostKeyFile = "ssh_host_ed25519_key";

// An Ed25519 key pair. The secret half is wiped when the value goes.
class SshHostKey {
 public:
  SshHostKey(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& public_key);
  SshHostKey(const SshHostKey&);
  SshHostKey& operator=(const SshHostKey&);
  ~SshHostKey();

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // "ssh-ed25519 AAAA...", the public key as OpenSSH writes it.
  std::string public_line() const;
  // "SHA256:..." as OpenSSH shows a key's fingerprint.
  std::string fingerprint() const;
  bool operator==(const SshHostKey& o) const { return seed_ == o.seed_ && public_ == o.public_; }

 private:
  std::array<uint8_t, 32> seed_;
  std::array<uint8_t, 32> public_;
};

// A new key pair from the system's secure random source.
SshHostKey ssh_host_key_generate();
// The OpenSSH private-key file text: not encrypted, base64 lines of 70
// characters, every line ended by LF.
std::string ssh_host_key_encode(const SshHostKey& key);
// Reads that text; throws an Error that says what is wrong with it.
SshHostKey ssh_host_key_decode(std::string_view text);
// Loads the key file, or makes the key and writes the file (owner-only
// permissions, whole or not at all) when there is none. A file that exists
// but cannot be read or decoded is an error and is left as it is.
SshHostKey load_host_key_file(const std::filesystem::path& file);
// The key file in the data folder of the current settings.
SshHostKey load_host_key(Server& server);

// ---- Limits ----

// What one SSH connection may take. The defaults are the system's; tests
// shorten them.
struct SshLimits {
  // A refused authentication request is answered no sooner than this after
  // it came (the connection's first request is answered at once).
  std::chrono::milliseconds rejection_delay{2000};
  // Authentication requests per connection; the one after ends it.
  unsigned max_auth_requests = 10;
  // From the accept to the shell: key exchange, authentication and channel
  // set-up must be done within this, or the connection is dropped
  // ([security] logon_grace_secs).
  std::chrono::seconds login_grace{120};
  // The client's version line must have come within this, or the
  // connection is dropped: a silent socket holds its place only briefly.
  std::chrono::seconds version_wait{10};
  // The key exchange must be done within this from the accept: a client
  // that sends its version line and then nothing holds no place for the
  // whole grace.
  std::chrono::seconds key_exchange_wait{20};
  // Nothing from the client for this long ends the connection.
  std::chrono::seconds inactivity{3600};
  // Connections that have no caller session yet, from one address (an IPv6
  // address counts by its /64 network) and over all of the listener; a
  // connection beyond either is closed at once. 0 per address: no cap of
  // its own.
  size_t max_pending_per_address = 4;
  size_t max_pending = 64;
  // At the listener's cap, a connection still logging in this long is
  // closed to let a new one in (the oldest of the address that holds the
  // most of them).
  std::chrono::seconds make_room_after{10};
  // Session channels open at once before the shell, and channel-open
  // requests on one connection (the one after the latter ends it).
  size_t max_open_channels = 4;
  size_t max_channel_requests = 16;
  // After the shell's channel was closed, how long the client has to leave
  // before the connection is closed from here.
  std::chrono::seconds linger{5};
  // The longest wait of a connection's thread between looks at the clock.
  std::chrono::milliseconds poll_slice{1000};
};

// What the cap per address counts a peer under: an IPv4 address as it is,
// an IPv6 address by its /64 network (one subscriber's usual share).
std::string ssh_address_key(std::string_view ip);

// ---- Authentication ----

// The user name that asks for sign-up: "new" in any letter case.
bool is_signup_name(std::string_view user);

// The pace of authentication on one connection.
class SshAuthGate {
 public:
  explicit SshAuthGate(const SshLimits& limits);
  // A request came at `now`; false when it is one more than the limit (the
  // connection is to end).
  bool arrive(Clock::steady_point now);
  // When a refusal of the request that came last may be answered.
  Clock::steady_point refusal_due() const { return due_; }
  unsigned requests() const { return requests_; }

 private:
  std::chrono::milliseconds delay_;
  unsigned limit_;
  unsigned requests_ = 0;
  Clock::steady_point due_{};
};

// ---- The pipe ----

// Bytes each way between an SSH caller's connection and its session.
inline constexpr size_t kSessionPipeCapacity = 65536;

// ---- The channel pump ----

// How the pump reaches the caller's channel (the connection's thread
// provides it over the SSH library).
class SshChannelSink {
 public:
  virtual ~SshChannelSink() = default;
  // Sends channel data: how many bytes the channel took now (the caller's
  // window may take fewer), none once the connection has ended.
  virtual std::optional<size_t> send_data(std::span<const uint8_t> bytes) = 0;
  virtual void send_eof() = 0;
  virtual void close() = 0;
};

// The pump's state: what the session's output is read from, the piece
// being sent, and where it stands.
struct SshChannelPump {
  static constexpr size_t kChunk = 16384;
  explicit SshChannelPump(std::shared_ptr<SessionPipe> reader);
  std::shared_ptr<SessionPipe> reader;
  std::vector<uint8_t> buffer;  // one read, kChunk bytes
  std::vector<uint8_t> piece;   // the bytes of the read being sent
  size_t sent = 0;              // of `piece`
  bool ended = false;
};

// Relays what the session wrote while the channel takes it, a read of up to
// 16384 bytes at a time, unchanged; at the end of the session's data (or a
// failed send) it sends end-of-file and close once and ends. True once it
// has ended. Never waits.
bool ssh_channel_pump(SshChannelPump& pump, SshChannelSink& channel);

// ---- The handler ----

// Starts a caller session (the listener runs caller_session on the
// runtime).
using SshSessionStarter = std::function<void(SessionStart)>;

// Starts caller sessions on the runtime's loops, taken in turn, until it is
// closed. A connection's thread may get its shell just as the listener
// ends; by then the runtime may be going away, so nothing more is started.
class SshSessionLauncher {
 public:
  explicit SshSessionLauncher(boost::asio::io_context& io) : io_(io) {}
  // False once closed: the session is not started and its start is dropped
  // at once, which hangs its caller up.
  bool start(SessionStart start);
  void close();

 private:
  boost::asio::io_context& io_;
  std::mutex mutex_;
  bool closed_ = false;
};

// The charset the session is told for a pty terminal name (lower case):
// CP437 for the BBS terminals, UTF-8 otherwise.
Utf8Choice ssh_charset_hint(std::string_view term_type);

// One SSH connection's view of its caller, driven by the connection's
// thread one call at a time.
struct SshHandler {
  enum class Auth {
    Accept,
    Refuse,
    RefuseAndEnd,  // refused, and the caller's address is now blocked
    Fail,          // the check itself failed (the database)
  };

  SshHandler(std::shared_ptr<Server> server, std::optional<SocketAddr> peer,
             SshSessionStarter start);
  ~SshHandler();
  SshHandler(const SshHandler&) = delete;
  SshHandler& operator=(const SshHandler&) = delete;

  Auth auth_none(std::string_view user);
  // Tests the password through the log-in rule (rules/login/login.hpp): the
  // address's turn, then the Argon2 hash on the password pool; this blocks
  // the connection's thread (never a loop) until the answer has come.
  Auth auth_password(std::string_view user, std::string_view password);
  // Whether a new session channel may open.
  bool channel_open() const { return !shell_started; }
  void pty_request(std::string_view term, uint32_t cols, uint32_t rows);
  void window_change(uint32_t cols, uint32_t rows);
  // The first shell request starts the caller session and gives the pipe
  // the pump reads; a later one starts nothing (null).
  std::shared_ptr<SessionPipe> shell();
  // The caller's bytes on the shell's channel: how many were taken now.
  // Bytes are taken and dropped when there is no shell, or the session has
  // gone.
  size_t data(std::span<const uint8_t> bytes);
  // Whether data() would take bytes now.
  bool wants_data() const;
  // The caller's end-of-file or close of the channel.
  void end_of_input();

  std::optional<int64_t> user_id;
  std::optional<std::string> unknown_name;
  std::optional<std::string> password;
  SocketAddr peer;
  std::shared_ptr<Server> server;
  std::shared_ptr<WindowSlot> window;
  std::shared_ptr<TermTypeSlot> term_type;
  std::shared_ptr<SessionPipe> writer;
  bool shell_started = false;
  // Given to the pipe before the session starts: wakes the connection's
  // thread when the session has written or read.
  std::function<void()> wake_far;

 private:
  SshSessionStarter start_;
  Clock::steady_point connected_at_;
};

// ---- The listener ----

// Loads the host key, binds the address ("host:port"), logs "ssh listening
// on ..." and serves every accepted caller on a thread of its own. Ends only
// with an error ("ssh: bind ..." when the address cannot be bound). The cap
// per address comes from the settings ([servers] ssh_logins_per_address).
boost::asio::awaitable<void> ssh_listener(std::string address, std::shared_ptr<Server> server);
// The same with other limits; `bound` (when set) is told the port listened
// on.
boost::asio::awaitable<void> ssh_listener_with(std::string address, std::shared_ptr<Server> server,
                                               SshLimits limits,
                                               std::function<void(uint16_t)> bound);

}  // namespace kestrove
