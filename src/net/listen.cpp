// The telnet and rlogin listeners and the task of each accepted caller.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "server/filter.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/accept.hpp"
#include "session/bind.hpp"
#include "session/socket_stream.hpp"
#include "base/deadline.hpp"
#include "base/timer.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace kestrove {

namespace {
// The process log of this module.
constexpr auto plog = &module_logger<"kestrove::net">;
}  // namespace



namespace {

using ConnectionFn = asio::awaitable<void> (*)(tcp::socket, SocketAddr, std::shared_ptr<Server>,
                                               std::optional<FilterVerdict>);

// Binds the listener and runs the accept loop with `connection` as the task for a caller. The
// strings are taken by value so that they live in the coroutine frame across its suspensions.
asio::awaitable<void> listen_loop(std::string name, std::string address,
                                  std::shared_ptr<Server> server, ConnectionFn connection) {
  tcp::acceptor acceptor = co_await bind_listener(name, address);
  // Logs the endpoint actually bound, not the configured text.
  plog()->info("{} listening on {}", name, socket_addr_text(socket_addr_of(acceptor.local_endpoint())));
  AcceptLoop loop;
  loop.name = name;
  loop.log = module_log("kestrove::net");
  loop.filter = connection_filter(server);
  loop.burst = true;
  // The lambda holds its own reference to the server and hands it on to each connection. The
  // filter's verdict goes along, so the connection need not ask for it again.
  loop.serve = [server, connection](tcp::socket socket, SocketAddr peer, FilterVerdict verdict) {
    return connection(std::move(socket), std::move(peer), server, std::move(verdict));
  };
  co_await accept_loop(acceptor, std::move(loop));
}

}  // namespace

asio::awaitable<void> telnet_listener(std::string address, std::shared_ptr<Server> server) {
  co_await listen_loop("telnet", std::move(address), std::move(server), telnet_connection);
}

asio::awaitable<void> rlogin_listener(std::string address, std::shared_ptr<Server> server) {
  co_await listen_loop("rlogin", std::move(address), std::move(server), rlogin_connection);
}

// Does not act on the verdict here, but passes it on to the session with the rest of the start.
asio::awaitable<void> telnet_connection(tcp::socket socket, SocketAddr peer,
                                        std::shared_ptr<Server> server, std::optional<FilterVerdict> verdict) {
  auto window = std::make_shared<WindowSlot>();
  auto term_type = std::make_shared<TermTypeSlot>();
  SessionStart start;
  // The slots are handed to the telnet stream first and moved into the start afterwards, so the
  // session gets the same two objects the stream was given.
  start.conn = telnet_new(std::move(socket), window, term_type);
  start.via = "Telnet";
  start.peer = std::move(peer);
  start.window_slot = std::move(window);
  start.term_type_slot = std::move(term_type);
  start.utf8_choice = Utf8Choice::Detect;
  start.verdict = std::move(verdict);
  start.server = std::move(server);
  co_await caller_session(std::move(start));
}

// ---- Rlogin ----

namespace {

// The fields in the order they are read from the connection.
struct Handshake {
  std::string client_user;
  std::string server_user;
  std::string terminal;
};

asio::awaitable<Handshake> read_handshake(ConnStream& conn) {
  std::array<uint8_t, 1> first{};
  // Reads a single byte, so that nothing of the first field is taken along with it. Zero bytes
  // read means the far end has closed; otherwise the byte itself must be 0.
  size_t n = co_await conn.read_some(first);
  if (n == 0) throw Error("connection closed during the handshake");
  if (first[0] != 0) throw Error("bad rlogin start");
  Handshake h;
  h.client_user = co_await read_rlogin_field(conn);
  h.server_user = co_await read_rlogin_field(conn);
  h.terminal = co_await read_rlogin_field(conn);
  co_return h;
}

// The handshake within its time limit.
asio::awaitable<Handshake> handshake_within(ConnStream& conn, std::chrono::seconds limit) {
  Raced<Handshake> read = co_await race_against(read_handshake(conn), timers().sleep_for(limit));
  // `first` tells whether the handshake beat the timer. It is tested before the rest, because
  // after a timeout there is no handshake to return.
  if (!read.first) throw Error("deadline has elapsed");
  if (read.error) std::rethrow_exception(read.error);
  co_return std::move(read.value);
}

// Password tests of the automatic log-on go through the connection filter:
// none from an address that is blocked or listed, and every wrong one is
// counted as a failed log-on.
class FilteredPasswords final : public RloginPasswordCheck {
 public:
  FilteredPasswords(std::shared_ptr<Server> server, std::shared_ptr<const Config> settings,
                    std::string ip)
      : server_(std::move(server)), settings_(std::move(settings)), ip_(std::move(ip)) {}

  // Three results: no value if the address is refused, in which case the password is not tested at
  // all; true if it is right; false if it is wrong or the test failed. A false result is noted
  // with the filter and written to the log before it is returned.
  asio::awaitable<std::optional<bool>> check(int64_t user_id, std::string password) override {
    if (co_await address_refused()) co_return std::nullopt;
    Db db = server_->db;
    bool ok = false;
    try {
      ok = co_await check_password_async(db, user_id, std::move(password));
    } catch (const std::exception& e) {
      // A failed test counts as a wrong password.
      plog()->warn("rlogin: password test: {}", e.what());
    }
    if (!ok) {
      // Copies are moved into the call, which leaves the members intact for a further check.
      std::shared_ptr<const Config> settings = settings_;
      std::string addr = ip_;
      const bool blocked =
          co_await filter_note_failed_login_async(server_->filter, std::move(settings), std::move(addr));
      // Captures by value, so the work handed to db_call does not depend on this object or on
      // locals of the coroutine.
      auto note = [db, user_id, ip = ip_, blocked] {
        std::string alias;
        try {
          if (auto u = user_by_id(db, user_id)) alias = u->alias;
        } catch (const std::exception& e) {
          // The failed log-on is still recorded, without the name.
          plog()->warn("rlogin: failed log-on from {}: reading the account: {}", ip, e.what());
        }
        db_log(db, 0, fmt::format("failed login as {} from {}", alias, ip));
        if (blocked) db_log(db, 0, fmt::format("{} blocked after too many failed logins", ip));
      };
      co_await db_call(std::move(note));
    }
    co_return ok;
  }

 private:
  // Looks in the two address lists of the settings first, then among the addresses the filter has
  // blocked. Both are compared with the same text form of the address.
  asio::awaitable<bool> address_refused() {
    const std::string addr = filter_addr_text(ip_);
    // Holds a share of the settings, which keeps them alive while the lists are read in
    // run_blocking.
    auto listed = [c = settings_, addr] {
      return can_list_contains(*c, "ip-silent", addr) || can_list_contains(*c, "ip", addr);
    };
    if (co_await run_blocking(std::move(listed))) co_return true;
    for (const auto& b : filter_list_blocked(server_->filter))
      if (b.addr == addr) co_return true;
    co_return false;
  }
  std::shared_ptr<Server> server_;
  std::shared_ptr<const Config> settings_;
  std::string ip_;
};

}  // namespace

// The order matters: the filter's verdict, the allow list, the handshake and its acknowledgement,
// then the automatic log-on, and last the session with what these steps found.
asio::awaitable<void> rlogin_connection(tcp::socket socket, SocketAddr peer,
                                        std::shared_ptr<Server> server, std::optional<FilterVerdict> given) {
  // One set of settings serves the whole log-on. `servers` refers into it, so this pointer must be
  // kept as long as that is used.
  auto settings = current_config(*server);
  const Servers& servers = settings->main.servers;
  const std::string peer_text = socket_addr_text(peer);
  std::unique_ptr<ConnStream> conn = make_socket_stream(std::move(socket));
  // Before the acknowledgement: a dropped caller gets not one byte.
  // Not one conditional expression with the co_await in a branch (g++ 12
  // frees its result wrongly; see ftp_connection).
  FilterVerdict verdict;
  if (given) verdict = std::move(*given);
  else verdict = co_await connection_filter_verdict(server, settings, peer);
  // A dropped caller still goes through caller_session, which gets the verdict, but no handshake
  // is read.
  if (verdict.kind == FilterVerdict::Kind::Drop) {
    SessionStart start;
    start.conn = std::move(conn);
    start.via = "RLogin";
    start.peer = std::move(peer);
    start.verdict = std::move(verdict);
    start.server = std::move(server);
    co_await caller_session(std::move(start));
    co_return;
  }
  Handshake h;
  // The error is kept as text and dealt with after the try block, since co_await is not allowed
  // inside a catch handler.
  std::optional<std::string> failure;
  try {
    // An empty list lets every address past this test; a list with entries admits just those.
    if (!servers.rlogin_allow.empty() &&
        std::find(servers.rlogin_allow.begin(), servers.rlogin_allow.end(), peer.ip) ==
            servers.rlogin_allow.end())
      throw Error("not in rlogin_allow");
    h = co_await handshake_within(*conn, 10s);
    // The zero byte acknowledges the handshake. It is flushed before the log-on work begins, so
    // the client is not kept waiting for it.
    std::array<uint8_t, 1> ack{0};
    co_await conn->write(ack);
    co_await conn->flush();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    plog()->info("rlogin {}: {}", peer_text, *failure);
    try {
      co_await conn->shutdown();
    } catch (const std::exception&) {
      // Already closed by the far end.
    }
    co_return;
  }

  // Trust needs a filled allow list as well as the setting. A caller who gets here with such a
  // list is on it, as the others were turned away above.
  const bool trusted = servers.rlogin_trust && !servers.rlogin_allow.empty();
  FilteredPasswords passwords(server, settings, peer.ip);
  RloginLogin login =
      co_await rlogin_auto_login(server->db, h.client_user, h.server_user, trusted, passwords);

  std::optional<std::string> door;
  std::string term_type;
  // The terminal field serves two uses: if it yields a door code, the terminal type stays empty.
  if (servers.rlogin_auto_door) door = rlogin_door_code(h.terminal);
  // Cuts off the speed: "vt100/9600" becomes "vt100". Without a slash the whole field is kept.
  if (!door) term_type = h.terminal.substr(0, h.terminal.find('/'));

  SessionStart start;
  start.conn = std::move(conn);
  start.via = "RLogin";
  start.peer = std::move(peer);
  start.window_slot = std::make_shared<WindowSlot>();
  start.term_type_slot = std::make_shared<TermTypeSlot>(std::move(term_type));
  start.utf8_choice = Utf8Choice::Detect;
  // The user id is passed on just when the automatic log-on succeeded; otherwise the preset stays
  // unset.
  if (login.logged_in) start.preset_user_id = login.user_id;
  start.unknown_name = std::move(login.unknown_name);
  start.password = std::move(login.password);
  start.door_code = std::move(door);
  start.verdict = std::move(verdict);
  start.server = std::move(server);
  co_await caller_session(std::move(start));
}

}  // namespace kestrove
