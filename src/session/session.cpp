// The session record and the life of a call.
#include "session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include <sys/socket.h>
#include <arpa/inet.h>

#include "rules/access.hpp"
#include "base/blocking.hpp"
#include "term/display.hpp"
#include "base/channel.hpp"
#include "server/filter.hpp"
#include "base/blocking.hpp"
#include "server/server.hpp"
#include "server/spy.hpp"
#include "session/internal.hpp"
#include "session/services.hpp"
#include "db/call.hpp"
#include "db/stats.hpp"
#include "base/deadline.hpp"
#include "base/timer.hpp"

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
  auto lookup = [tx = std::move(tx), job = std::move(job)]() mutable -> awaitable<void> {
    std::optional<std::string> name;
    try {
      name = co_await run_blocking(job);
    } catch (const std::exception&) {
      // A failed lookup gives no host name.
    }
    tx.send(std::move(name));
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(lookup), asio::detached);
  auto got = co_await race_against(rx.receive(), timers().sleep_for(3s));
  if (got.first && !got.error && got.value) co_return std::move(*got.value);
  co_return std::nullopt;
}

template <class F>
void ignoring_errors(F fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // The end of a call goes on whatever the database says; the operator
    // still hears of it.
    plog()->warn("end of call: {}", e.what());
  }
}

awaitable<void> flush_quietly(Term& t) {
  try {
    co_await term_flush(t);
  } catch (const std::exception&) {
    // The caller may be gone already.
  }
}

// What the end of every call does once a node was taken.
awaitable<void> end_of_call(Session& s) {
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
    // One job owning copies: the session may be gone before it has run.
    auto job = [db = s.db, node = s.node, call = s.call_id, forget, minutes, before = s.user,
                left = std::move(left), alias] {
      if (call > 0) ignoring_errors([&] { end_call(db, call); });
      if (forget) {
        ignoring_errors([&] {
          if (forget_call(db, call, node))
            db_log(db, node, "short guest call: left out of the callers list and the counts");
        });
      }
      if (minutes != 0) ignoring_errors([&] { add_user_minutes(db, before.id, minutes); });
      ignoring_errors([&] { save_user_changes(db, before, left); });
      ignoring_errors([&] { stats_add(db, {StatKind::Minutes, minutes}); });
      db_log(db, node, fmt::format("{} logged off", alias));
    };
    co_await db_call(std::move(job));
  }
  co_await flush_quietly(s.term);
  try {
    co_await s.term.conn->shutdown();
  } catch (const std::exception&) {
    // Already closed.
  }
}

}  // namespace

awaitable<FilterVerdict> connection_filter_verdict(Server& server, const Config& cfg,
                                                   const SocketAddr& peer) {
  std::optional<std::string> host;
  if (cfg.main.security.lookup_hosts && can_list_path(cfg, "host"))
    host = co_await lookup_host_name(peer.ip);
  co_return filter_check_connection(
      server.filter, cfg, peer.ip,
      host ? std::optional<std::string_view>(*host) : std::optional<std::string_view>());
}

awaitable<void> caller_session(SessionStart start) {
  auto [messages_tx, messages_rx] = make_channel<std::string>();
  // The node's screen tap, before the first byte goes out, so even a
  // refusal passes through it; the sysop's spy screen reads it.
  auto [tap, keys_rx] = spy_tap_new();
  auto server = start.server;
  Session s(tapped_stream(std::move(start.conn), tap, std::move(keys_rx)));
  s.server = server;
  s.settings = current_config(*server);
  s.features = server->features;
  s.db = server->db;
  s.via = start.via;
  s.peer = start.peer;
  const Config& cfg = *s.settings;
  const std::string peer_text = socket_addr_text(s.peer);

  FilterVerdict verdict = FilterVerdict::allow();
  if (!start.filter_passed) verdict = co_await connection_filter_verdict(*server, cfg, s.peer);
  if (verdict.kind == FilterVerdict::Kind::Drop) {
    co_await db_log_async(s.db, 0, fmt::format("{} connection from {} dropped (blocked)", s.via, peer_text));
    try {
      co_await s.term.conn->shutdown();
    } catch (const std::exception&) {
      // Already closed by the far end.
    }
    co_return;
  }
  if (verdict.kind == FilterVerdict::Kind::Refuse) {
    co_await db_log_async(s.db, 0,
                          fmt::format("{} connection from {} refused ({})", s.via, peer_text, verdict.reason));
    try {
      if (auto screen = session_read_screen(s, verdict.reason))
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

  std::optional<uint16_t> node =
      alloc_node(*server, s.via, s.peer.ip, messages_tx, s.put_off, tap);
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
  // its log line awaited; here only when the coroutine is destroyed early.
  struct Release {
    Server& server;
    uint16_t node;
    bool done = false;
    ~Release() {
      if (done) return;
      node_release(server, node);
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

  std::optional<Error> failure;
  try {
    co_await logon_flow(s);
  } catch (const std::exception& e) {
    failure = to_error(e);
  }
  if (failure && !failure->ends_call()) {
    plog()->warn("node {}: {}", s.node, failure->joined());
    co_await db_log_async(s.db, s.node, fmt::format("error: {}", failure->joined()));
  }
  co_await end_of_call(s);
  release.done = true;
  const bool down = node_release_quietly(*server, s.node);
  plog()->info("node {}: off", s.node);
  if (down) co_await db_log_async(s.db, s.node, node_down_log_text());
}

}  // namespace kestrove
