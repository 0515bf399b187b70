// The session record and the life of a call.
#include "session/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/spawned.hpp"
#include "base/text.hpp"
#include <sys/socket.h>
#include <arpa/inet.h>

#include <map>

#include "rules/access.hpp"
#include "base/blocking.hpp"
#include "term/display.hpp"
#include "base/channel.hpp"
#include "server/filter.hpp"
#include "base/blocking.hpp"
#include "server/call_ends.hpp"
#include "server/server.hpp"
#include "server/node_share.hpp"
#include "server/spy.hpp"
#include "session/internal.hpp"
#include "session/services.hpp"
#include "db/call.hpp"
#include "db/stats.hpp"
#include "base/deadline.hpp"
#include "base/timer.hpp"
#include "term/styled.hpp"

namespace kestrove {

namespace {
// The process log of this module.
constexpr auto plog = &module_logger<"kestrove::session">;
}  // namespace


std::string socket_addr_text(const SocketAddr& a) {
  if (a.ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.ip, a.port);
  return fmt::format("{}:{}", a.ip, a.port);
}

void TermTypeSlot::store(std::string text) {
  // Every connection kind's terminal type comes from the client.
  std::string kept = outside_text(text, 64);
  std::lock_guard lk(mutex_);
  text_ = std::move(kept);
}

std::string TermTypeSlot::get() const {
  std::lock_guard lk(mutex_);
  return text_;
}

Session::Session(std::unique_ptr<ConnStream> conn, std::shared_ptr<TimerSource> waits)
    : term(std::move(conn), std::move(waits)),
      user(user_default()),
      logon_at(clock().now_steady()),
      put_off(std::make_shared<std::atomic<bool>>(false)),
      screens(make_session_screens(*this)) {}

Session::~Session() = default;

std::optional<std::string> reverse_lookup(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host);
}

int64_t session_seconds_on(const Session& s) {
  auto d = clock().now_steady() - s.logon_at;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace kestrove

// ---- The call ----

namespace kestrove {

namespace {

using boost::asio::awaitable;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The caller's host name by reverse lookup (a name only, no numeric
// fallback), within 3 seconds; none otherwise. The lookup runs on the
// blocking pool and is left to finish on its own when it takes too long.
awaitable<std::optional<std::string>> lookup_host_name(const std::string& ip) {
  auto [tx, rx] = make_channel<std::optional<std::string>>();
  auto job = [ip] { return reverse_lookup(ip); };
  auto lookup = [tx = std::move(tx), job = std::move(job), ip]() mutable -> awaitable<void> {
    std::optional<std::string> name;
    try {
      name = co_await run_blocking(job);
    } catch (const std::exception& e) {
      // A failed lookup gives no host name; the call goes on without one.
      plog()->debug("the host name of {} was not looked up: {}", ip, to_error(e).joined());
    }
    tx.send(std::move(name));
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(lookup), log_escape("looking up the host name of " + ip, plog()));
  auto got = co_await race_against(rx.receive(), timers().sleep_for(3s));
  if (got.first && !got.error && got.value) co_return std::move(*got.value);
  co_return std::nullopt;
}

// What a caller hears when a fault on the board ends the call.
constexpr std::string_view kCallEndsOnAFault =
    "Sorry, something went wrong on the BBS and your call has to end; please call back later.";

// A caller who sends nothing at all after taking a node is let go after
// this, not after the whole idle limit: a silent connection would hold a
// node for minutes.
constexpr auto kFirstByteWait = 30s;

// What the watch of a call before log-on knows: the first byte's time and
// the log-on grace (the session's `logon_by`, which the session moves on for
// a sign-up), both counted from the connection and not put off by keys.
struct FirstByteWatch {
  std::optional<TimerSource::time_point> until;  // for the first byte
  bool got = false;     // a byte came
  bool silent = false;  // the wait ran out first
  const Session* session = nullptr;
  bool late = false;  // the log-on grace ran out first

  std::optional<TimerSource::time_point> grace() const {
    if (!session || session->user.id != 0) return std::nullopt;
    return session->logon_by;
  }
  // The time a read ends by; none when neither limit holds.
  std::optional<TimerSource::time_point> next() const {
    std::optional<TimerSource::time_point> t;
    if (!got) t = until;
    if (auto g = grace()) t = t ? std::min(*t, *g) : *g;
    return t;
  }
  // Whether a limit has run out at `now`; notes which.
  bool over(TimerSource::time_point now) {
    if (!got && until && now >= *until) return silent = true;
    if (auto g = grace(); g && now >= *g) return late = true;
    return false;
  }
};

// The connection as the session reads it: until the caller's first byte and
// until the caller has logged on, a read ends (as an end of stream) when the
// watch's time runs out.
class FirstByteStream final : public ConnStream {
 public:
  FirstByteStream(std::unique_ptr<ConnStream> inner, std::shared_ptr<FirstByteWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    FirstByteWatch& w = *watch_;
    for (;;) {
      std::optional<TimerSource::time_point> until = w.next();
      if (!until) {
        size_t n = co_await inner_->read_some(buf);
        if (n > 0) w.got = true;
        co_return n;
      }
      if (w.over(timers().now())) co_return 0;
      // Named: a temporary inside an awaited call is freed twice by g++ 12.
      auto read = inner_->read_some(buf);
      auto wait = timers().sleep_until(*until);
      Raced<size_t> r = co_await race_against(std::move(read), std::move(wait));
      // A read the reader itself cancelled ends as cancelled, whichever of
      // the two the race saw end first.
      if (!r.first && r.value == 0 && timers().now() >= *until) {
        if (w.over(timers().now())) co_return 0;
        continue;  // logged on meanwhile: reading on
      }
      if (r.error) std::rethrow_exception(r.error);
      if (!r.first && r.value == 0) throw boost::system::system_error(boost::asio::error::operation_aborted);
      if (r.value > 0) w.got = true;
      co_return r.value;
    }
  }
  std::optional<size_t> try_read(std::span<uint8_t> buf) override {
    std::optional<size_t> n = inner_->try_read(buf);
    FirstByteWatch& w = *watch_;
    if (n && *n > 0) w.got = true;
    if (!n && w.over(timers().now())) return 0;
    return n;
  }
  awaitable<void> write(std::span<const uint8_t> data) override { co_await inner_->write(data); }
  awaitable<void> write_vectored(std::span<const std::span<const uint8_t>> pieces) override {
    co_await inner_->write_vectored(pieces);
  }
  awaitable<void> flush() override { co_await inner_->flush(); }
  bool write_without_waiting(std::span<const uint8_t> data) override { return inner_->write_without_waiting(data); }
  bool holds_output() const override { return inner_->holds_output(); }
  void set_key_wake(std::function<void()> wake) override { inner_->set_key_wake(std::move(wake)); }
  void watch_keys(bool watched) override { inner_->watch_keys(watched); }
  awaitable<void> shutdown() override { co_await inner_->shutdown(); }

 private:
  std::unique_ptr<ConnStream> inner_;
  std::shared_ptr<FirstByteWatch> watch_;
};

// A caller waiting for a node that a caller not logged on gives up for it:
// how long one wait for that call to go may take, and how many times a node
// freed so is looked for (another newcomer may take it first).
constexpr auto kRoomWait = 5s;
constexpr int kRoomRounds = 3;

// Logs a caller turned away for its address's share (`what`: "nodes still
// logging on" or "nodes"), at most once a minute for each address that keeps
// at it.
void note_address_full(std::string_view via, const std::string& peer_text, const std::string& key,
                       uint32_t cap, std::string_view what) {
  static Guarded<std::map<std::string, Clock::steady_point>> last_told;
  const auto now = clock().now_steady();
  const bool due = last_told.with([&](auto& m) {
    if (m.size() > 4096) std::erase_if(m, [&](const auto& kv) { return now - kv.second >= 60s; });
    auto it = m.find(key);
    if (it != m.end() && now - it->second < 60s) return false;
    m[key] = now;
    return true;
  });
  if (due)
    plog()->warn("{}: {} already has {} {}; turned away", via, peer_text, cap, what);
}

awaitable<void> flush_quietly(Term& t) {
  try {
    co_await term_flush(t);
  } catch (const std::exception&) {
    // The caller may be gone already.
  }
}

// The goodbye is let out for a little while, then the connection is closed.
constexpr auto kLastFlushLimit = 10s;

awaitable<void> close_connection(Session& s) {
  auto flush = flush_quietly(s.term);
  auto wait = s.term.waits().sleep_for(kLastFlushLimit);
  Raced<void> flushed = co_await race_against(std::move(flush), std::move(wait));
  if (!flushed.first) plog()->info("node {}: the goodbye was not taken in time; closing", s.node);
  try {
    co_await s.term.conn->shutdown();
  } catch (const std::exception&) {
    // Already closed.
  }
}

// What the end of every call does once a node was taken. The connection is
// closed first: the alerts and the bookkeeping may wait on a busy database,
// and the caller who has said goodbye should not wait with them.
awaitable<void> end_of_call(Session& s) {
  // However the call ended, its user is free to call again at once.
  node_leaving(*s.server, s.node);
  co_await close_connection(s);
  if (s.user.id > 0) {
    const std::string alias = s.user.alias;
    if (s.call_id > 0 && !node_is_quiet(*s.server, s.node))
      co_await alert_others(s, fmt::format("{} has logged off node {}.", alias, s.node));
    const int64_t secs = session_seconds_on(s);
    const Security& sec = s.settings->main.security;
    const bool forget = sec.hide_short_guest_secs != 0 && flags_contain(s.user.restrict, 'G') &&
                        secs < int64_t(sec.hide_short_guest_secs) && s.call_id > 0;
    const int64_t minutes = secs / 60;
    // Only what the call itself leaves: the minutes are added to the stored
    // row and the areas written if they changed. The counts were stored as
    // they happened and the settings when they were chosen, so a second node
    // of this user or a sysop's edit during the call stays.
    User left = s.user;
    session_save_places(s, left);
    // Queued with the other calls ending now and written with them; the
    // entry owns copies, as the session may be gone before it is written.
    CallEnd end;
    end.node = s.node;
    end.call = s.call_id;
    end.forget = forget;
    end.minutes = minutes;
    end.before = s.user;
    end.after = std::move(left);
    end.alias = alias;
    auto writer = s.server->call_ends;
    co_await writer->write(std::move(end));
  }
}

}  // namespace

awaitable<FilterVerdict> connection_filter_verdict(std::shared_ptr<Server> server, std::shared_ptr<const Config> cfg,
                                                   SocketAddr peer) {
  // The lists are files: looked at on the blocking pool.
  std::optional<std::string> host;
  if (cfg->main.security.lookup_hosts) {
    auto has_host_list = [cfg] { return can_list_path(*cfg, "host").has_value(); };
    if (co_await run_blocking(std::move(has_host_list))) host = co_await lookup_host_name(peer.ip);
  }
  auto check = [server, cfg, ip = peer.ip, host] {
    return filter_check_connection(server->filter, *cfg, ip,
                                   host ? std::optional<std::string_view>(*host) : std::optional<std::string_view>());
  };
  co_return co_await run_blocking(std::move(check));
}

awaitable<void> caller_session(SessionStart start) {
  auto [messages_tx, messages_rx] = make_channel<std::string>();
  // The node's screen tap, before the first byte goes out, so even a
  // refusal passes through it; the sysop's spy screen reads it.
  auto [tap, keys_rx] = spy_tap_new();
  auto server = start.server;
  auto first_byte = std::make_shared<FirstByteWatch>();
  auto watched = std::make_unique<FirstByteStream>(std::move(start.conn), first_byte);
  Session s(tapped_stream(std::move(watched), tap, std::move(keys_rx)));
  s.server = server;
  s.settings = current_config(*server);
  s.features = server->features;
  s.db = server->db;
  s.via = start.via;
  s.peer = start.peer;
  const Config& cfg = *s.settings;
  const std::string peer_text = socket_addr_text(s.peer);

  FilterVerdict verdict = FilterVerdict::allow();
  if (start.verdict) verdict = std::move(*start.verdict);
  else if (!start.filter_passed) verdict = co_await connection_filter_verdict(server, s.settings, s.peer);
  if (verdict.kind == FilterVerdict::Kind::Drop) {
    co_await db_log_async(s.db, 0, fmt::format("{} connection from {} dropped (blocked)", s.via, peer_text));
    // Not one byte: the connection goes with the session, and with it what
    // the stream holds unsent (the telnet offers). A shutdown would send it.
    co_return;
  }
  if (verdict.kind == FilterVerdict::Kind::Refuse) {
    co_await db_log_async(s.db, 0,
                          fmt::format("{} connection from {} refused ({})", s.via, peer_text, verdict.reason));
    try {
      auto read = [settings = s.settings, name = verdict.reason] { return session_read_screen(*settings, name); };
      std::optional<std::string> screen = co_await run_blocking(std::move(read));
      if (screen)
        co_await term_print_bytes(s.term, *screen);
      else
        co_await term_print(s.term, "\r\nYour address is not allowed to connect here.\r\n");
      co_await term_flush(s.term);
      co_await s.term.waits().sleep_for(2s);
    } catch (const std::exception&) {
      // The caller is turned away all the same.
    }
    try {
      co_await s.term.conn->shutdown();
    } catch (const std::exception&) {
      // Already closed by the far end.
    }
    co_return;
  }

  if (start.window_slot) s.term.window_slot = start.window_slot;
  s.term.messages = std::move(messages_rx);
  s.term.put_off = s.put_off;
  const Bbs& bbs = cfg.main.bbs;
  s.term.idle_warn = std::chrono::minutes(bbs.idle_warn_minutes);
  s.term.idle_hangup = std::chrono::minutes(bbs.idle_hangup_minutes == 0 ? 1 : bbs.idle_hangup_minutes);

  // Counted from the connection; keys do not put it off.
  const std::chrono::steady_clock::duration grace = std::chrono::seconds(cfg.main.security.logon_grace_secs);
  s.logon_by = s.term.waits().now() + grace - std::clamp(start.grace_spent, std::chrono::steady_clock::duration{}, grace);
  first_byte->session = &s;

  const uint32_t share = cfg.main.servers.ssh_logins_per_address;
  const uint32_t node_cap = cfg.main.servers.nodes_per_address;
  const std::chrono::seconds room_after(cfg.main.security.make_room_after_secs);
  NodeTaken taken =
      alloc_node_within_share(*server, s.via, s.peer.ip, messages_tx, s.put_off, tap, share, node_cap, room_after);
  for (int round = 0; taken.making_room && round < kRoomRounds; ++round) {
    plog()->info("{}: all nodes are busy; node {} (a caller from {} not logged on) is hung up to make room for {}",
                 s.via, *taken.making_room, taken.room_from, peer_text);
    const auto until = s.term.waits().now() + kRoomWait;
    while (node_still_taken(*server, *taken.making_room, taken.room_taken_at) && s.term.waits().now() < until)
      co_await s.term.waits().sleep_for(20ms);
    // The last look only takes a free node: a caller ended now would make
    // room for nobody.
    const bool last = round + 1 == kRoomRounds;
    taken = alloc_node_within_share(*server, s.via, s.peer.ip, messages_tx, s.put_off, tap, share, node_cap,
                                    last ? std::nullopt : std::optional<std::chrono::seconds>(room_after));
  }
  if (taken.address_full || taken.address_at_cap) {
    const std::string key = address_share_key(s.peer.ip);
    if (taken.address_full) note_address_full(s.via, peer_text, key, share, "nodes still logging on");
    else note_address_full(s.via, peer_text, key, node_cap, "nodes");
    try {
      co_await term_print(s.term, taken.address_full
                                      ? "\r\nToo many calls from your address are still logging on. Please call "
                                        "back later.\r\n"
                                      : "\r\nToo many calls from your address are on already. Please call back "
                                        "later.\r\n");
      co_await term_flush(s.term);
      co_await s.term.conn->shutdown();
    } catch (const std::exception&) {
      // Already closed by the far end.
    }
    co_return;
  }
  std::optional<uint16_t> node = taken.node;
  if (!node) {
    try {
      co_await term_print(s.term, "\r\nSorry, all nodes are busy. Please call back later.\r\n");
      co_await term_flush(s.term);
      co_await s.term.conn->shutdown();
    } catch (const std::exception&) {
      // Already closed by the far end.
    }
    co_return;
  }
  s.node = *node;
  plog()->info("node {}: {} connection from {}", s.node, s.via, peer_text);
  co_await db_log_async(s.db, s.node, fmt::format("{} connection from {}", s.via, peer_text));

  // From here the node is released on every way out: at the end below, with
  // its log line awaited; here only when the coroutine is destroyed early or
  // a failure passes through. A destructor cannot wait for the database, so
  // that way the node-down line goes to the process log alone.
  struct Release {
    Server& server;
    uint16_t node;
    bool done = false;
    ~Release() {
      if (done) return;
      if (node_release_quietly(server, node)) plog()->info("node {}: {}", node, node_down_log_text());
      plog()->info("node {}: off", node);
    }
  } release{*server, s.node};

  s.logon_at = clock().now_steady();
  s.preset_user_id = start.preset_user_id;
  s.unknown_name = start.unknown_name;
  s.door_code = start.door_code;
  s.utf8_choice = start.utf8_choice;
  s.password = start.password.value_or("");
  if (start.term_type_slot) s.term_type = start.term_type_slot->get();
  session_apply_theme(s);
  // A caller the connection has not named yet must say something soon.
  if (!s.preset_user_id && !s.unknown_name) first_byte->until = s.term.waits().now() + kFirstByteWait;

  std::optional<Error> failure;
  try {
    co_await logon_flow(s);
  } catch (const std::exception& e) {
    failure = to_error(e);
  }
  if (failure && !failure->ends_call()) {
    // A failure the shell did not stop, most often the user records that
    // could not be read at the log-on: the caller is told to come back
    // later, never that a name or password was wrong.
    plog()->warn("node {}: {}", s.node, failure->joined());
    try {
      co_await term_print(s.term, "\r\n" + std::string(term_style(s.term, Style::Plain)) +
                                      std::string(kCallEndsOnAFault) + "\r\n");
      co_await term_flush(s.term);
    } catch (const std::exception& e) {
      plog()->debug("node {}: the caller was not told of the failure: {}", s.node, e.what());
    }
    try {
      co_await db_log_async(s.db, s.node, fmt::format("error: {}", failure->joined()));
    } catch (const std::exception& e) {
      plog()->warn("node {}: the activity log could not be written: {}", s.node, to_error(e).joined());
    }
  }
  if (first_byte->silent) {
    const std::string line = fmt::format("{} caller from {} sent nothing for {} s; hung up", s.via, peer_text,
                                         std::chrono::duration_cast<std::chrono::seconds>(kFirstByteWait).count());
    plog()->info("node {}: {}", s.node, line);
    co_await db_log_async(s.db, s.node, line);
  } else if (first_byte->late) {
    const std::string line = fmt::format("{} caller from {} did not log on within {} s; hung up", s.via, peer_text,
                                         cfg.main.security.logon_grace_secs);
    plog()->info("node {}: {}", s.node, line);
    try {
      co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Refusal, kLogonTooSlowText));
    } catch (const std::exception&) {
      // The caller may be gone already.
    }
    co_await db_log_async(s.db, s.node, line);
  }
  if (s.user.id == 0) {
    // A caller who never logged on holds nothing but the node: it goes before
    // the goodbye is let out, so a caller waiting for room has it at once.
    release.done = true;
    const bool down = node_release_quietly(*server, s.node);
    plog()->info("node {}: off", s.node);
    co_await close_connection(s);
    if (down) co_await db_log_async(s.db, s.node, node_down_log_text());
    co_return;
  }
  co_await end_of_call(s);
  release.done = true;
  const bool down = node_release_quietly(*server, s.node);
  plog()->info("node {}: off", s.node);
  if (down) co_await db_log_async(s.db, s.node, node_down_log_text());
}

}  // namespace kestrove
