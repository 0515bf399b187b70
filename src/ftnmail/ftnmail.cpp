#include "ftnmail/ftnmail.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/offloop.hpp"
#include "base/runtime.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "base/error.hpp"
#include "db/handle.hpp"
#include "ftn/binkp_session.hpp"
#include "ftn/clock.hpp"
#include "ftn/bso.hpp"
#include "ftn/error.hpp"
#include "ftn/filework.hpp"
#include "ftn/links.hpp"
#include "ftn/log.hpp"
#include "ftn/settings.hpp"
#include "base/text.hpp"
#include "rules/ftn/ftnglue.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "server/run.hpp"
#include "server/server.hpp"
#include "session/accept.hpp"
#include "session/bind.hpp"
#include "session/session.hpp"

namespace kestrove {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void queue_toss_after_session(const Sender<std::string>& events, std::size_t received) {
  // A closed queue (scheduler gone) drops the name.
  if (received > 0) (void)events.send("ftn-toss");
}

std::string address_texts(const std::vector<ftn::FtnAddress>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += '"' + ftn::format_ftn_address(v[i]) + '"';
  }
  return s + "]";
}

asio::awaitable<void> activity_line(Db db, std::string text);

// One caller of the listener. It passes the connection filter every
// listener shares (lists, flood rule, lock-out) before anything is sent, and
// its wrong session passwords count into the lock-out of its address.
asio::awaitable<void> answer_binkp_connection(tcp::socket sock, SocketAddr from,
                                              std::shared_ptr<const ftn::FtnConfig> cfg,
                                              std::shared_ptr<Server> server, FilterVerdict verdict) {
  auto log = ftn::ftn_logger(ftn::kLogBinkp);
  const std::string peer = socket_addr_text(from);
  const auto settings = current_config(*server);
  if (verdict.kind != FilterVerdict::Kind::Allow) {
    // No session and not one byte: the socket closes with this task.
    const std::string line = verdict.kind == FilterVerdict::Kind::Drop
                                 ? fmt::format("binkp connection from {} dropped (blocked)", peer)
                                 : fmt::format("binkp connection from {} refused ({})", peer, verdict.reason);
    log->info("{}", line);
    co_await activity_line(server->db, line);
    co_return;
  }
  log->info("binkp: incoming session from {}", peer);
  std::vector<std::filesystem::path> got;
  // A mailer's session password is a log-in like a caller's: one test in
  // flight per address, a wrong one counted, logged and waited out.
  ftn::PasswordGate gate = [server, settings, ip = from.ip](std::string who, std::function<bool()> test)
      -> asio::awaitable<std::optional<bool>> {
    LoginPlace place;
    place.db = server->db;
    place.filter = &server->filter;
    place.settings = settings;
    place.addr = ip;
    auto check = [test]() -> asio::awaitable<bool> { co_return test(); };
    const LoginVerdict v = co_await check_secret_guarded(
        std::move(place), fmt::format("failed binkp login from {} ({})", ip, outside_text(who)), check);
    if (v == LoginVerdict::Passed) co_return true;
    // The wrong password that blocked the address is still told as wrong.
    if (v == LoginVerdict::Wrong || v == LoginVerdict::WrongBlocked) co_return false;
    co_return std::nullopt;
  };
  try {
    ftn::SessionResult r =
        co_await ftn::binkp_session(std::move(sock), *cfg, std::nullopt, {}, &got, blocking_runner(), gate);
    log->info("binkp: session with {} done: {} received, {} sent", address_texts(r.remote_addresses),
              r.received.size(), r.sent.size());
  } catch (const ftn::FtnError& e) {
    log->warn("binkp: session from {} failed: {}", peer, e.what());
  }
  // Files completed before a failure are in the inbound too: toss them.
  queue_toss_after_session(server->events, got.size());
}

asio::awaitable<void> binkp_accept_loop(std::shared_ptr<tcp::acceptor> acc,
                                        std::shared_ptr<const ftn::FtnConfig> cfg,
                                        std::shared_ptr<Server> server) {
  AcceptLoop loop;
  loop.name = "binkp";
  loop.log = ftn::ftn_logger(ftn::kLogBinkp);
  loop.filter = connection_filter(server);
  // Out of descriptors or an aborted connection: pause, keep answering.
  loop.outlast_errors = true;
  loop.serve = [cfg, server](tcp::socket sock, SocketAddr from, FilterVerdict verdict) {
    return answer_binkp_connection(std::move(sock), std::move(from), cfg, server, std::move(verdict));
  };
  co_await accept_loop(*acc, std::move(loop));
}

asio::awaitable<void> activity_line(Db db, std::string text) {
  try {
    co_await db_log_async(std::move(db), 0, text);
  } catch (const std::exception& e) {
    ftn::ftn_logger(ftn::kLogBinkp)->warn("activity log: {} (writing \"{}\")", e.what(), text);
  }
}

bool mail_waiting(const ftn::Bso& bso, const ftn::FtnAddress& a) {
  static constexpr const char* kExt[] = {"iut", "ilo", "cut", "clo", "dut", "dlo", "out", "flo"};
  for (const char* e : kExt) {
    std::error_code ec;
    if (std::filesystem::exists(ftn::bso_path(bso, a, e), ec)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<void> run_binkp_mailer(std::shared_ptr<const ftn::FtnConfig> cfg, std::shared_ptr<Server> server) {
  auto ex = co_await asio::this_coro::executor;
  auto log = ftn::ftn_logger(ftn::kLogBinkp);
  const Sender<std::string> events = server->events;
  const Db db = server->db;
  if (!cfg->listen.empty()) {
    // "host" alone listens on the binkp port.
    std::string address = cfg->listen;
    if (address.find(':') == std::string::npos || address.back() == ']') address += ":24554";
    auto acc = std::make_shared<tcp::acceptor>(co_await bind_listener("binkp", address));
    spawn_logged(ex, binkp_accept_loop(acc, cfg, server), "binkp: listener", ftn::ftn_logger(ftn::kLogBinkp),
                 spdlog::level::err);
  }
  const auto interval = std::chrono::minutes(std::max<std::uint64_t>(cfg->poll_interval_mins, 1));
  const ftn::Bso bso = ftn::bso_for_config(*cfg);
  std::map<std::size_t, TimerSource::time_point> last;
  while (true) {
    for (std::size_t i = 0; i < cfg->link.size(); ++i) {
      const auto& link = cfg->link[i];
      if (!link.poll || !ftn::link_binkp_address(link)) continue;
      const auto now = timers().now();
      const auto it = last.find(i);
      bool due = it == last.end() || now - it->second >= interval;
      if (!due) {
        auto look = [bso, a = link.address] { return mail_waiting(bso, a); };
        due = co_await run_blocking(std::move(look));
      }
      if (!due) continue;
      last[i] = now;
      const std::string who = ftn::format_ftn_address(link.address);
      std::vector<std::filesystem::path> got;
      std::optional<std::string> unchecked;
      try {
        const ftn::SessionResult r = co_await ftn::binkp_call_link(*cfg, link, &got, blocking_runner());
        unchecked = ftn::password_unchecked(link, r);
      } catch (const ftn::FtnError& e) {
        log->warn("binkp: poll {} failed: {}", who, e.what());
      }
      // The process log has it already; the sysop reads the activity log.
      if (unchecked) co_await activity_line(db, "binkp " + who + ": " + *unchecked);
      queue_toss_after_session(events, got.size());
    }
    co_await timers().sleep_for(std::chrono::seconds(60));
  }
}

std::vector<PollOutcome> ftn_poll_block_on(const ftn::FtnConfig& cfg, const std::vector<std::string>& named) {
  std::vector<const ftn::LinkConfig*> links;
  if (named.empty()) {
    for (const auto& l : cfg.link)
      if (l.poll) links.push_back(&l);
  } else {
    std::vector<ftn::FtnAddress> wanted;
    for (const auto& n : named) {
      const ftn::FtnAddress a = ftn::parse_ftn_address(n);
      if (!ftn::ftn_find_link(cfg, a))
        throw ftn::FtnError(ftn::FtnErrorKind::Config, fmt::format("no link {}", n));
      wanted.push_back(a);
    }
    for (const auto& l : cfg.link) {
      if (std::any_of(wanted.begin(), wanted.end(),
                      [&](const ftn::FtnAddress& a) { return ftn::ftn_address_matches(a, l.address); }))
        links.push_back(&l);
    }
  }
  std::vector<PollOutcome> out;
  asio::io_context io;
  auto calls = [&]() -> asio::awaitable<void> {
    for (const ftn::LinkConfig* link : links) {
      PollOutcome o;
      const std::string who = ftn::format_ftn_address(link->address);
      std::vector<std::filesystem::path> got;
      try {
        // The file work on the pool: the transfer goes on while a file's
        // bytes go to disk.
        ftn::SessionResult r = co_await ftn::binkp_call_link(cfg, *link, &got, blocking_runner());
        o.received = r.received.size();
        if (auto unchecked = ftn::password_unchecked(*link, r)) {
          o.line = fmt::format("{}: {}", who, *unchecked);
        } else {
          o.ok = true;
          o.line = fmt::format("{}: received {}, sent {}", who, r.received.size(), r.sent.size());
        }
      } catch (const ftn::FtnError& e) {
        o.received = got.size();
        o.line = fmt::format("{}: {}", who, e.what());
      }
      out.push_back(std::move(o));
    }
  };
  std::exception_ptr failed;
  asio::co_spawn(io, calls(), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return out;
}

void tie_ftn_library() {
  ftn::ftn_set_clock([] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(clock().now_unix()));
  });
  for (const char* target : {ftn::kLogBinkp, ftn::kLogBso, ftn::kLogTosser}) spdlog::drop(target);
  // The library's file work answers to the same rule as the program's own.
  ftn::ftn_set_off_loop_check([](std::string_view what) {
    try {
      check_off_loop(what);
    } catch (const Error& e) {
      throw ftn::FtnError(ftn::FtnErrorKind::Io, e.joined());
    }
  });
}

asio::awaitable<void> start_binkp_mailer(std::shared_ptr<const ftn::FtnConfig> cfg, std::shared_ptr<Server> s) {
  tie_ftn_library();
  co_await run_binkp_mailer(std::move(cfg), std::move(s));
}

}  // namespace kestrove
