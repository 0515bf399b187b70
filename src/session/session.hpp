// One caller's session: what a connection task hands over (SessionStart),
// the session record every feature takes (Session), and the life of a call
// from a connected byte stream to the freed node, with the logon flow:
// terminal detection, the log-on prompts, the admission checks, the logon
// steps and the log-off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "base/error.hpp"
#include "server/filter.hpp"
#include "session/state.hpp"
#include "term/term.hpp"

namespace kestrove {

struct Server;
class TimerSource;
class ScreenCaller;
class Registry;

// A peer's address: the IP as text (dotted IPv4 or compressed IPv6; an
// IPv4-mapped IPv6 address is given as IPv4) and the port.
struct SocketAddr {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const SocketAddr&) const = default;
};
// "1.2.3.4:5678" or "[::1]:5678".
std::string socket_addr_text(const SocketAddr& a);

// The terminal type a connection reported (telnet TTYPE, the rlogin
// handshake, the SSH pty request), shared between the connection and the
// session; empty when none.
class TermTypeSlot {
 public:
  TermTypeSlot() = default;
  explicit TermTypeSlot(std::string text) : text_(std::move(text)) {}
  void store(std::string text);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Whether the terminal takes UTF-8.
enum class Utf8Choice : uint8_t { No = 0, Yes = 1, Detect = 2 };

// What a connection task passes to caller_session.
struct SessionStart {
  std::unique_ptr<ConnStream> conn;
  std::string_view via;  // static text: "Telnet", "RLogin", "SSH" or "Web"
  SocketAddr peer;
  std::shared_ptr<WindowSlot> window_slot;
  std::shared_ptr<TermTypeSlot> term_type_slot;
  Utf8Choice utf8_choice = Utf8Choice::Detect;
  std::optional<int64_t> preset_user_id;   // a user the connection already verified
  std::optional<std::string> unknown_name;  // a name offered that names no user
  std::optional<std::string> password;      // the accepted password that came with it
  std::optional<std::string> door_code;     // a door to start after logon
  std::shared_ptr<Server> server;
  // The connection task asked the connection filter already (SSH asks
  // before the key exchange), so the session does not ask again.
  bool filter_passed = false;
  // The filter's answer when the connection task asked before its own first
  // byte (rlogin, whose acknowledgement a dropped caller must not get).
  std::optional<FilterVerdict> verdict;
  // The part of the log-on grace the connection used before the session
  // began (SSH's key exchange and authentication): the grace counts from the
  // connection, so it is not given twice.
  std::chrono::steady_clock::duration grace_spent{};
};

// The caller's session, one per call, owned by the session task.
struct Session {
  // A session over a connection; `waits` is the terminal's timer source
  // (the process-wide one when null).
  explicit Session(std::unique_ptr<ConnStream> conn, std::shared_ptr<TimerSource> waits = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Term term;
  User user;  // empty (id 0) until the caller has logged on
  // Taken (read and emptied) by the logon flow.
  std::optional<int64_t> preset_user_id;
  std::optional<std::string> unknown_name;
  std::optional<std::string> door_code;
  std::string password;  // the caller's password of this call
  // The account's credentials stamp at the log-on (session_check_credentials).
  int64_t cred_stamp = 0;
  Utf8Choice utf8_choice = Utf8Choice::Detect;
  Clock::steady_point logon_at{};  // when the session was built; minutes count from it
  SocketAddr peer;
  std::string_view via;  // static text
  std::string term_type;
  std::shared_ptr<Server> server;
  std::shared_ptr<const Config> settings;
  // What the features registered (the server's): actions, logon steps,
  // doors. None counts as nothing registered.
  std::shared_ptr<const Registry> features;
  Db db;
  // Set by the sysop's actions from other tasks; the node slot holds it too.
  std::shared_ptr<std::atomic<bool>> put_off;
  // The caller has agreed to log off somewhere (the file section, a menu's
  // log-off item): every menu loop ends the call when it sees it.
  bool logging_off = false;
  // Menu scripts of this call running inside one another.
  unsigned script_depth = 0;
  // Current door section.
  size_t section_index = 0;
  int64_t call_id = 0;  // this call's callers row, 0 until recorded
  uint16_t node = 0;
  int64_t prev_last_on = 0;  // the user's last-on time before this call
  std::optional<Clock::steady_point> time_limit;
  // Until the caller has a user, the call ends at this time on the
  // terminal's timer source: the log-on grace, counted from the connection.
  std::optional<Clock::steady_point> logon_by;
  // Each feature's own state of this call (the message area, the file area
  // and download batch, ...), made on first use.
  FeatureStates states;
  template <class T>
  T& state() {
    return states.get<T>();
  }
  // Null when the feature has kept nothing yet.
  template <class T>
  const T* state_if() const {
    return states.find<T>();
  }
  // The session as the screens see it (display.hpp).
  std::unique_ptr<ScreenCaller> screens;
};

// Finds a screen by name and shows it with its @-codes; false when there is
// no such screen.
boost::asio::awaitable<bool> show_screen(Session& s, std::string name);

// Whole seconds since the session was built (0 when the clock went back).
int64_t session_seconds_on(const Session& s);

// ---- The call ----

// The life of one call: filter, node, logon flow, the end of the call.
boost::asio::awaitable<void> caller_session(SessionStart start);

// The connection filter's verdict on a new caller; the host name is looked
// up (3-second limit) only when [security] lookup_hosts is on and a "host"
// list exists.
boost::asio::awaitable<FilterVerdict> connection_filter_verdict(std::shared_ptr<Server> server,
                                                                std::shared_ptr<const Config> cfg,
                                                                SocketAddr peer);

// ---- The logon flow ----

// Detection, log-on, admission, then the door asked for or the logon steps
// and the log-off. Refusals end it with a Disconnected error.
boost::asio::awaitable<void> logon_flow(Session& s);

// A terminal type of a BBS terminal program that wants CP437.
bool is_cp437_terminal(std::string_view term_type);
// The greeting, the ANSI/size/UTF-8 probe and the spy screen's size.
boost::asio::awaitable<void> detect_terminal(Session& s);
// The user's saved character set and paging choice.
void apply_user_charset(Session& s);

enum class LogOnOutcome { LoggedOn, Leave };
// Turns the connection into a caller with a User (or ends the call).
boost::asio::awaitable<LogOnOutcome> log_on_caller(Session& s);

// The refusals, then the bookkeeping of an admitted call.
boost::asio::awaitable<void> admit_caller(Session& s);

// The logon step texts of [bbs] logon, or the default list.
std::vector<std::string> logon_steps(const Bbs& bbs);
boost::asio::awaitable<void> run_logon_steps(Session& s);
// The main menu, then the log-off screen.
boost::asio::awaitable<void> finish_call(Session& s);

// What a caller who did not log on within the log-on grace is told.
inline constexpr std::string_view kLogonTooSlowText = "You did not log on in time. Goodbye.";
// A sign-up asks more than a name and a password: from its start it has at
// least this long, whatever was left of the log-on grace.
inline constexpr std::chrono::minutes kSignupLogonWait{15};

// ---- New-user account services ----

// What the sysop's own tools may name an account that sign-up keeps from
// callers: "Sysop" itself, and the guest name for the guest account.
struct NameForSysop {
  bool sysop = false;
  bool guest = false;
};
// None when the name may be taken, else the refusal text. Throws on a
// database failure.
std::optional<std::string> check_new_user_name(const Config& c, const Db& db,
                                               std::string_view name, NameForSysop allowed = {});
// What a sign-up whose account could not be made is told: the name taken
// in the meantime (the unique name column said so), or else that it could
// not be saved (a full disk, a broken store) and to try again later.
inline constexpr std::string_view kSignupNameTaken = "Someone already uses that name.";
inline constexpr std::string_view kSignupNotSaved = "Your account could not be saved just now. Please try again later.";
std::string_view signup_failure_text(const std::exception& e);
// True when the password is too easy (on the "password" list, or the name).
bool check_new_user_password(const Config& c, std::string_view name, std::string_view password);
struct SignupAnswer;
// The sysop's notice of a new account, not yet posted.
Msg notify_new_user(const Config& c, const User& u, std::string_view via,
                    std::string_view address, const std::vector<SignupAnswer>& answers);
// Posts the welcome mail made from welcome-mail.txt; a failure to post goes
// to the activity log.
void send_welcome_mail(const Config& c, const Db& db, const User& u);
// One of A-Z without I and O.
char random_guest_letter();

}  // namespace kestrove
