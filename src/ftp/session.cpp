// The FTP listener, the control connection (its reader, replies and idle
// limits), the command table and the login.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/spawned.hpp"
#include "base/text.hpp"
#include "textkit/line.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "ftp/internal.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "server/node_share.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "session/accept.hpp"
#include "session/bind.hpp"
#include "session/registry.hpp"
#include "rules/files/fileareas.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace kestrove {

namespace {
// Turns each accepted control connection into a filtered, counted and logged-in command session.
// Two coroutines share one FtpControl: the reader cleans bytes into queued lines, while the
// connection task takes them through next_line, runs ftp_command and writes the replies. They wake
// each other with a flag plus a cancelled timer, so both must run on the connection's loop. A
// connection passes the filter, then the gate's shares, then the greeting, and remains under the
// log-on deadline until ftp_login sets the user. Listener registration and the start-up removal of
// leftover upload folders are here as well.
constexpr auto session_log = &module_logger<"kestrove::ftp">;
}  // namespace

FtpControl::FtpControl(tcp::socket s)
    : socket(std::move(s)), wake(socket.get_executor()), room(socket.get_executor()) {}

// The flag is set before the cancel because cancelling a timer nobody waits on does nothing;
// ftp_wait_wake then finds the flag and returns at once, so a wake-up between two waits is not
// lost.
void FtpControl::notify() {
  signalled = true;
  wake.cancel();
}

// The same flag-and-cancel pair in the other direction: it frees a reader that is held up by a
// full queue.
void FtpControl::notify_room() {
  room_signalled = true;
  room.cancel();
}

asio::awaitable<void> ftp_wait_wake(std::shared_ptr<FtpControl> c) {
  if (!c->signalled) {
    // With no reachable expiry the wait ends by being cancelled, which is how notify() wakes it;
    // the error code therefore carries no news and is dropped.
    c->wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Several notifies before this point collapse into one wake-up, so a caller must look at the
  // queue and `closed` again rather than assume one new line per wake.
  c->signalled = false;
}

std::shared_ptr<const Config> FtpSession::settings() const { return current_config(*server); }
Db FtpSession::db() const { return server->db; }

std::chrono::seconds ftp_idle_limit(const FtpSession& s) {
  // The floor of 30 s applies to everybody, the ceiling of 60 s on the next line until login. A
  // setting of 300 gives 60 before login and 300 after; a setting of 10 gives 30 in both cases.
  uint64_t secs = std::max<uint64_t>(s.settings()->main.ftp.idle_timeout_secs, 30);
  if (!s.user) secs = std::min<uint64_t>(secs, 60);
  // The cap keeps a huge setting from overflowing when it is added to a clock: 2^32 s is about
  // 4.3e18 ns, under the 9.2e18 a signed 64-bit count holds.
  return std::chrono::seconds(std::min<uint64_t>(secs, uint64_t(1) << 32));
}

// Has the same floor and cap as ftp_idle_limit but not the 60 s ceiling, since it does not look at
// whether the caller is logged in.
std::chrono::seconds ftp_stall_secs(const FtpSession& s) {
  const uint64_t secs = std::max<uint64_t>(s.settings()->main.ftp.idle_timeout_secs, 30);
  return std::chrono::seconds(std::min<uint64_t>(secs, uint64_t(1) << 32));
}

namespace {

// Writes the bytes within the limit; throws otherwise.
asio::awaitable<void> write_within(tcp::socket& socket, const std::string& wire, std::chrono::seconds limit) {
  // The buffer refers to the caller's string without copying it, so `wire` must stay alive until
  // this coroutine has finished; both callers keep it as a local across their co_await.
  auto write = asio::async_write(socket, asio::buffer(wire), asio::use_awaitable);
  auto wait = timers().sleep_for(limit);
  Raced<size_t> r = co_await race_against(std::move(write), std::move(wait));
  // A client that never reads must not hold its session for ever.
  if (!r.first) throw Error("a reply was not taken within the idle limit");
  // Reached when the write ended before the limit, perhaps with an error of its own, which is
  // passed on so that the caller sees a broken connection as an exception.
  if (r.error) std::rethrow_exception(r.error);
}

}  // namespace

asio::awaitable<void> ftp_reply(FtpSession& s, uint16_t code, std::string_view text) {
  const std::string wire = ftp_format_reply(code, text);
  const auto limit = ftp_idle_limit(s);
  co_await write_within(s.control->socket, wire, limit);
}

// ---- The reader ----

namespace {

// Runs until the client hangs up, sends an overlong line or the connection task is gone. It holds
// its own reference to the FtpControl, so the socket and timers it waits on outlive the session
// object if need be.
asio::awaitable<void> control_reader(std::shared_ptr<FtpControl> c) {
  std::string buf;
  std::array<char, 2048> chunk{};
  try {
    for (;;) {
      // Either CR or LF ends a line, so "NOOP\r\n" gives "NOOP" and then an empty line that is
      // skipped below. This also works when the LF arrives in a later read.
      const size_t at = buf.find_first_of("\r\n");
      if (at != std::string::npos) {
        std::string line = ftp_clean_line(std::string_view(buf).substr(0, at + 1));
        buf.erase(0, at + 1);
        if (trim_unicode_space(line).empty()) continue;
        // At 32 waiting lines the reader stops reading the socket, which bounds the memory a fast
        // sender can use and lets TCP slow it down. Each line next_line takes from this queue
        // signals room again.
        while (c->lines.size() >= kFtpQueuedLines && !c->gone) {
          if (!c->room_signalled) {
            c->room.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await c->room.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
          }
          // The flag may be left from a line taken while nobody waited here; clearing it and going
          // round the loop checks the real queue size before anything is added.
          c->room_signalled = false;
        }
        if (c->gone) break;
        c->lines.push_back(std::move(line));
        c->notify();
        continue;
      }
      // Checked when the buffer holds no line end. As one read adds at most 2048 bytes, the buffer
      // cannot grow past 4096 + 2048 = 6144 bytes.
      if (buf.size() > 4096) break;  // no line end in sight: the client is not speaking FTP
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      buf.append(chunk.data(), n);
    }
  } catch (const std::exception& e) {
    session_log()->debug("ftp reader: {}", e.what());
  }
  // Also reached after an exception. Without the flag and the wake-up the connection task would
  // sit until its deadline before noticing that no more lines can come.
  c->closed = true;
  c->notify();
}

// The next line: a queued one, else one from the reader within the idle
// limit. None when the reader has ended or the limit passed (`idle`).
asio::awaitable<std::optional<std::string>> next_line(FtpSession& s, bool& idle) {
  // Lines set aside during a transfer were taken from the reader's queue earlier, so they go first
  // to keep the client's order.
  if (!s.pending_lines.empty()) {
    std::string line = std::move(s.pending_lines.front());
    s.pending_lines.pop_front();
    co_return line;
  }
  auto c = s.control;
  // Fixed once, before the loop, so that wake-ups which bring no line do not extend the wait.
  auto deadline = timers().now() + ftp_idle_limit(s);
  // Before login the nearer limit counts: with a 60 s idle limit and 20 s of log-on grace left,
  // the wait is 20 s. Sending commands renews the idle limit but not login_by.
  if (!s.user && s.login_by) deadline = std::min(deadline, *s.login_by);
  for (;;) {
    if (!c->lines.empty()) {
      std::string line = std::move(c->lines.front());
      c->lines.pop_front();
      c->notify_room();
      co_return line;
    }
    // Tested after the queue, so commands that arrived before the client hung up are still handed
    // out. `idle` stays false here, which tells session_loop to send no farewell.
    if (c->closed) co_return std::nullopt;
    if (timers().now() >= deadline) {
      idle = true;
      co_return std::nullopt;
    }
    // The race ends on a notify or at the deadline; which one it was does not matter, because the
    // top of the loop examines the queue, the closed flag and the time anew.
    auto wake = ftp_wait_wake(c);
    auto sleep = timers().sleep_until(deadline);
    Raced<void> raced = co_await race_against(std::move(wake), std::move(sleep));
    (void)raced;
  }
}

// Writes a refusal straight on the socket, as a reply would be written.
asio::awaitable<void> refuse(tcp::socket& socket, uint16_t code, std::string_view text) {
  const std::string wire = ftp_format_reply(code, text);
  try {
    // No session exists yet to take an idle limit from, hence the fixed 30 s. A failure is just
    // logged, since the caller closes the connection either way.
    co_await write_within(socket, wire, 30s);
  } catch (const std::exception& e) {
    session_log()->debug("ftp refusal: {}", e.what());
  }
  // Ending the sending side after the reply lets the client read the text and then see the end of
  // the stream.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> session_loop(FtpSession& s) {
  for (;;) {
    bool idle = false;
    std::optional<std::string> line = co_await next_line(s, idle);
    if (!line) {
      // Both timeouts come back as `idle`; comparing the time with login_by tells a spent log-on
      // grace from plain silence. When the reader has ended, neither branch is taken and no reply
      // is tried.
      if (idle && !s.user && s.login_by && timers().now() >= *s.login_by) {
        session_log()->info("ftp: {} did not log in within {} s; closed", s.peer_ip,
                            s.settings()->main.security.logon_grace_secs);
        co_await ftp_reply(s, 421, "You did not log in in time; goodbye.");
      } else if (idle) {
        co_await ftp_reply(s, 421, "Nothing happening; goodbye.");
      }
      co_return;
    }
    auto [verb, arg] = ftp_split_command(*line);
    if (verb.empty()) continue;
    const bool go_on = co_await ftp_command(s, std::move(verb), std::move(arg));
    if (!go_on) co_return;
  }
}

}  // namespace

asio::awaitable<void> ftp_connection(tcp::socket socket, SocketAddr accepted, std::shared_ptr<Server> server,
                                     std::shared_ptr<std::atomic<uint32_t>> counter, std::shared_ptr<EdgeGate> gate,
                                     std::optional<FilterVerdict> given) {
  // The listener has already added one to the counter; a destructor takes it off again on every
  // early return below as well as when an exception leaves the coroutine.
  struct Release {
    std::shared_ptr<std::atomic<uint32_t>> counter;
    ~Release() { counter->fetch_sub(1); }
  } release{counter};

  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Telnet-style clients may send the signal before ABOR as urgent data. Keeping that byte in the
  // normal stream lets the reader receive it in order and ftp_clean_line strip the Telnet
  // commands.
  socket.set_option(asio::socket_base::out_of_band_inline(true), ec);
  // Asked for its error code: a client that has already gone has no remote endpoint, and the task
  // ends before the filter or the gate is bothered.
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    session_log()->debug("ftp {}: {}", socket_addr_text(accepted), ec.message());
    co_return;
  }
  (void)remote;
  const std::shared_ptr<const Config> cfg = current_config(*server);
  // The peer as accepted, an IPv4-mapped address given as IPv4.
  const SocketAddr peer{ftp_canonical_ip(accepted.ip).empty() ? accepted.ip : ftp_canonical_ip(accepted.ip),
                        accepted.port};
  // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
  FilterVerdict verdict;
  if (given)
    verdict = std::move(*given);
  else
    verdict = co_await connection_filter_verdict(server, cfg, peer);
  if (verdict.kind == FilterVerdict::Drop) {
    {
      std::string line = fmt::format("FTP connection from {} dropped (blocked)", peer.ip);
      co_await db_log_async(server->db, 0, std::move(line));
    }
    co_return;
  }
  if (verdict.kind == FilterVerdict::Refuse) {
    {
      std::string line = fmt::format("FTP connection from {} refused ({})", peer.ip, verdict.reason);
      co_await db_log_async(server->db, 0, std::move(line));
    }
    co_await refuse(socket, 421, "Your address is not allowed to connect here.");
    co_return;
  }
  EdgeGate::Shares shares;
  shares.cap = cfg->main.ftp.max_sessions;
  shares.per_address = cfg->main.ftp.sessions_per_address;
  shares.grace = std::chrono::seconds(cfg->main.security.make_room_after_secs);
  // Loopback callers (a local relay, the sysop) hold no share of their own.
  if (filter_is_loopback(peer.ip)) shares.per_address = 0;
  EdgeGate::Entered entered = gate->enter(address_share_key(peer.ip), peer.ip, shares);
  if (entered.verdict == EdgeGate::Verdict::AddressFull) {
    session_log()->info("ftp: {} already has {} connections; turned away", peer.ip, shares.per_address);
    co_await refuse(socket, 421, "Too many FTP connections from your address right now. Try again later.");
    co_return;
  }
  if (entered.verdict == EdgeGate::Verdict::Full) {
    co_await refuse(socket, 421, "Too many FTP connections right now. Try again later.");
    co_return;
  }
  if (entered.made_room_from)
    session_log()->info("ftp: {} sessions open; the oldest not logged in, from {}, is closed to let {} in",
                        shares.cap, *entered.made_room_from, peer.ip);

  FtpSession s;
  s.server = server;
  // The socket moves into the shared control here; from this point on it must be reached through
  // s.control, as the parameter is left moved-from.
  s.control = std::make_shared<FtpControl>(std::move(socket));
  s.accepted = accepted;
  s.peer_ip = peer.ip;
  s.peer_port = peer.port;
  s.local_ip = plain_address(local.address()).to_string();
  s.place = std::move(entered.place);
  s.login_by = timers().now() + std::chrono::seconds(cfg->main.security.logon_grace_secs);
  {
    // A newcomer at the cap ends this session while it has not logged in:
    // its reader is stopped on the session's own loop.
    std::weak_ptr<FtpControl> weak = s.control;
    auto ex = s.control->socket.get_executor();
    s.place->on_end([weak, ex] {
      // Posted rather than done directly because the call can come from another session's loop,
      // while the socket, flags and timers belong to this one. The weak pointers keep the callback
      // from holding a finished connection open.
      asio::post(ex, [weak] {
        auto c = weak.lock();
        if (!c) return;
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        // The connection task then gets no further line once the queue is empty and leaves without
        // a reply, the socket being shut down in both directions.
        c->closed = true;
        c->notify();
      });
    });
  }
  asio::co_spawn(co_await asio::this_coro::executor, control_reader(s.control),
                 log_escape("ftp: reading the control connection", session_log()));

  std::exception_ptr failure;
  try {
    const std::string greeting =
        fmt::format("{} FTP (Kestrove {}). Log in with your BBS name and password.", cfg->main.bbs.name,
                    KESTROVE_VERSION);
    co_await ftp_reply(s, 220, greeting);
    co_await session_loop(s);
  } catch (...) {
    // Kept for later so that the clean-up below runs the same way after a failure as after a
    // normal end.
    failure = std::current_exception();
  }
  auto c = s.control;
  // Must be set before notify_room(): a reader waiting for room wakes, sees `gone` and stops,
  // where otherwise it would find the queue still full and wait again. A reader waiting in a read
  // is ended by the close.
  c->gone = true;
  c->notify_room();
  if (!failure) c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
  s.passive.reset();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      session_log()->debug("ftp {}: {}", socket_addr_text(accepted), e.what());
    }
  }
}

// ---- The listener ----

asio::awaitable<void> ftp_listener(std::string address, std::shared_ptr<Server> server) {
  tcp::acceptor acceptor = co_await bind_listener("ftp", address);
  session_log()->info("ftp listening on {}", address);
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  auto gate = EdgeGate::make();
  // Each session (its data connections too) lives on the loop its control
  // connection is on.
  AcceptLoop loop;
  loop.name = "ftp";
  loop.log = module_log("kestrove::ftp");
  loop.task_failure_level = spdlog::level::debug;
  loop.filter = connection_filter(server);
  // Kept going as before: an accept error never ended this listener.
  loop.outlast_errors = true;
  loop.serve = [server, counter, gate](tcp::socket socket, SocketAddr peer, FilterVerdict verdict) {
    // Counted before the task is created; the Release object in ftp_connection takes it off.
    counter->fetch_add(1);
    return ftp_connection(std::move(socket), std::move(peer), server, counter, gate, std::move(verdict));
  };
  co_await accept_loop(acceptor, std::move(loop));
}

void sweep_ftp_uploads(const Config& c, const Db&) {
  const std::filesystem::path temp = temp_dir(c);
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  // The error-code forms make a missing or unreadable temp folder end the loop instead of throwing
  // at start. Folders are collected first and removed afterwards, so the directory does not change
  // under the iterator.
  for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The link test is needed because is_directory follows symbolic links; a link named "ftp-..."
    // is left alone together with what it points to.
    if (!it->path().filename().native().starts_with("ftp-") || it->is_symlink(type_ec) ||
        !it->is_directory(type_ec))
      continue;
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const std::filesystem::path& folder : found) {
    uintmax_t bytes = 0;
    // The sizes are added up for the log line, so this has to come before the removal.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) bytes += it->file_size(size_ec);
    }
    std::error_code rm_ec;
    std::filesystem::remove_all(folder, rm_ec);
    if (rm_ec)
      spdlog::warn("{}: an FTP upload a stopped run left; not removed: {}", folder.string(), rm_ec.message());
    else
      spdlog::warn("removed {}: an FTP upload a stopped run left ({} bytes)", folder.string(), bytes);
  }
}

void register_ftp(Registry& r) {
  r.add_listener({"ftp", &Servers::ftp, [](std::shared_ptr<Server> s, std::string a) {
                    return ftp_listener(std::move(a), std::move(s));
                  }});
  // Nothing else runs in the folder at start: an upload folder there was
  // left by a run that was killed.
  r.add_start_sweep(sweep_ftp_uploads);
}

// ---- Login ----

asio::awaitable<bool> ftp_login(FtpSession& s, std::string password) {
  // The result tells the dispatcher whether to keep the connection: true after a refusal the
  // client may recover from, false after a 421.
  if (s.user) {
    co_await ftp_reply(s, 503, "You are already logged in.");
    co_return true;
  }
  if (!s.pending_user) {
    co_await ftp_reply(s, 503, "Send USER first.");
    co_return true;
  }
  // The name is used up by this attempt whatever its outcome, so another password needs a new USER
  // first.
  const std::string name = std::move(*s.pending_user);
  s.pending_user.reset();
  const auto cfg = s.settings();
  const Db db = s.db();
  const bool guest_login = ftp_is_guest_name(*cfg, name);

  LoginPlace place;
  place.db = db;
  place.filter = &s.server->filter;
  place.settings = cfg;
  place.addr = s.peer_ip;
  place.face = "ftp: ";
  LoginClaim claim;
  claim.name = name;
  claim.password = password;
  if (guest_login) {
    // "ftp" and "anonymous" are not account names to look up, so a guest login is led to the
    // account the configuration names; with an empty guest_name it finds no account.
    claim.find = [guest = cfg->main.security.guest_name](const Db& d) -> std::optional<User> {
      if (guest.empty()) return std::nullopt;
      return user_by_alias(d, guest);
    };
  }
  claim.account_rule = [cfg, guest_login](const User& account) {
    switch (ftp_password_rule(*cfg, guest_login, account)) {
      case FtpPasswordRule::Accept: return LoginAccountRule::Accept;
      case FtpPasswordRule::Refuse: return LoginAccountRule::Refuse;
      case FtpPasswordRule::Check: return LoginAccountRule::Check;
    }
    return LoginAccountRule::Refuse;
  };
  LoginOutcome out = co_await log_in(std::move(place), std::move(claim));
  switch (out.verdict) {
    case LoginVerdict::Passed: break;
    case LoginVerdict::TryLater:
      // The store's fault, not the caller's: nothing was counted.
      co_await ftp_reply(s, 421, "The user records can't be read right now; try again later.");
      co_return false;
    case LoginVerdict::WrongBlocked:
    case LoginVerdict::Blocked:
      co_await ftp_reply(s, 421, "Too many failed logins; goodbye.");
      co_return false;
    case LoginVerdict::Wrong:
      // The first and second wrong password get 530 and may try again; the third makes `tries` 3
      // and ends the connection. A store failure returns earlier and does not count.
      ++s.tries;
      if (s.tries <= 2) {
        co_await ftp_reply(s, 530, "Unknown name or wrong password.");
        co_return true;
      }
      co_await ftp_reply(s, 421, "Too many tries; goodbye.");
      co_return false;
  }
  std::optional<User> account = std::move(out.user);

  User u = *account;
  FtpAdmission admission = ftp_admission(*cfg, u, now_unix());
  // Returning before s.user is set leaves the caller not logged in, so the log-on deadline keeps
  // running.
  if (admission == FtpAdmission::Expired) {
    co_await ftp_reply(s, 530, "Your account has expired.");
    co_return true;
  }
  if (admission == FtpAdmission::Downgrade) {
    const User before = u;
    u.expire = 0;
    u.level = cfg->main.bbs.expired_level;
    try {
      // A failed save is just logged: the login goes on with the lowered level in `u`, and the
      // stored record keeps its old values.
      co_await db_call(save_user_changes, db, before, u);
    } catch (const std::exception& e) {
      session_log()->warn("ftp: expiring {}: {}", u.alias, e.what());
    }
    // Asked again because level and expiry have changed; the file section check below must judge
    // the account as it now stands.
    admission = ftp_admission(*cfg, u, now_unix());
  }
  if (admission == FtpAdmission::FileSectionOff) {
    {
      std::string line = fmt::format("ftp: {} refused from {} (file section switched off)", u.alias, s.peer_ip);
      co_await db_log_async(db, 0, std::move(line));
    }
    co_await ftp_reply(s, 530, "The file section is switched off for your account.");
    co_return true;
  }
  {
    std::string line = fmt::format("ftp: {} logged in from {}{}", u.alias, s.peer_ip,
                                           guest_login ? " (anonymous)" : "");
    co_await db_log_async(db, 0, std::move(line));
  }
  // From here on the longer idle limit applies and login_by is no longer looked at.
  s.user = u;
  // Tells the gate that this session has logged in, so it is no longer one to be closed for a
  // newcomer at the cap.
  if (s.place) s.place->logged_on();
  const std::string welcome = fmt::format("Welcome, {}. The folders here are the file areas.", u.alias);
  co_await ftp_reply(s, 230, welcome);
  co_return true;
}

}  // namespace kestrove
