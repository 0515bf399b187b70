// GET /term/ws and the bridge between the browser's WebSocket and the
// call's caller session.
//
// The two directions of a call never wait on each other: one task reads
// the socket and writes into the pipe (and may wait for room there while
// the session is busy), the bridge task itself reads the session's output
// and does every socket write (output, keep-alive pings, the Close), so a
// paste larger than the pipe during a long screen cannot wedge the call.
// The socket read is never cancelled; when one side has ended and the
// other has not followed within two ping periods, the socket is closed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <vector>

#include "base/channel.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/spawned.hpp"
#include "base/timer.hpp"
#include "server/server.hpp"
#include "session/pipe.hpp"
#include "term/term.hpp"
#include "web/address.hpp"
#include "web/form.hpp"
#include "web/term/bridge.hpp"
#include "web/term/webterm.hpp"
#include "web/upgrade.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto plog = &module_logger<"kestrove::web">;

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (ascii_iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Everything one call's tasks share. The socket is touched only on the
// connection's loop; the notifiers are woken from the session's side too.
struct Bridge {
  explicit Bridge(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::shared_ptr<SessionPipe> pipe;
  // The writer: session output waits, a ping is due, or the call ends.
  std::shared_ptr<detail::Notifier> output = std::make_shared<detail::Notifier>();
  // The reader: room in the pipe towards the session.
  std::shared_ptr<detail::Notifier> room = std::make_shared<detail::Notifier>();
  detail::Notifier reader_ended;
  detail::Notifier session_ended;
  bool ping_due = false;
  bool reader_done = false;
  bool writer_done = false;
  std::atomic<bool> session_done{false};
  asio::cancellation_signal stop_ticks;
};

// Browser messages into the pipe, until a Close or an error (an oversize
// message included).
asio::awaitable<void> read_browser(std::shared_ptr<Bridge> b) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await b->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto data = buf.cdata();
    std::span<const uint8_t> left(static_cast<const uint8_t*>(data.data()), data.size());
    while (!left.empty()) {
      // Once the session has gone its input is dropped; the socket is
      // still read until the closing handshake is done.
      std::optional<size_t> put = b->pipe->write_far(left);
      if (!put) break;
      left = left.subspan(*put);
      if (!left.empty()) co_await b->room->wait();
    }
  }
  b->reader_done = true;
  // The session reads end of stream now: a hang-up.
  b->pipe->close_far();
  b->output->notify();
  b->reader_ended.notify();
}

// A ping every period while the writer lives; once one side has ended and
// the other has not followed a whole period later, the socket is closed
// (a browser that stopped reading cannot hold the call's end).
asio::awaitable<void> tick(std::shared_ptr<Bridge> b) {
  auto next = timers().now() + kWebTermPing;
  int ending = 0;
  try {
    for (;;) {
      co_await timers().sleep_until(next);
      next += kWebTermPing;
      if (next <= timers().now()) next = timers().now() + kWebTermPing;
      if (b->reader_done && b->writer_done) co_return;
      if (b->reader_done || b->writer_done) {
        if (++ending >= 2) {
          boost::system::error_code ignored;
          b->ws.next_layer().close(ignored);
          b->output->notify();
        }
      }
      if (!b->writer_done) {
        b->ping_due = true;
        b->output->notify();
      }
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled: the call has ended. Anything else is a failure.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

std::optional<HttpResponse> websocket_refusal(const HttpRequest& req) {
  auto get = [&](std::string_view n) { return std::string(req.headers.get(n).value_or("")); };
  const bool upgrade = req.method == "GET" && has_token(get("Connection"), "upgrade") &&
                       has_token(get("Upgrade"), "websocket") && !get("Sec-WebSocket-Key").empty();
  if (!upgrade) return http_text(400, "Not a WebSocket handshake");
  if (get("Sec-WebSocket-Version") != "13") {
    HttpResponse r = http_text(426, "Upgrade required: WebSocket version 13");
    r.headers.add("Sec-WebSocket-Version", "13");
    return r;
  }
  return std::nullopt;
}

asio::awaitable<HttpResponse> webterm_ws(std::shared_ptr<WebState> st, const HttpRequest& req) {
  if (!form_escapes_ok(req.query)) co_return http_text(400, "Bad request");
  QueryMap q = query_map(req.query);
  if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
  auto cfg = current_config(*st->server);
  if (!cfg->main.servers.web_terminal) co_return http_text(404, std::string(kWebTermOff));
  SocketAddr client{client_address(cfg->main.servers.trusted_proxies, req.peer, req.headers), req.peer.port};
  TermSize size = webterm_size(q);
  HttpResponse r;
  r.status = 101;
  r.upgrade = std::make_shared<HttpUpgrade>();
  std::shared_ptr<Server> server = st->server;
  r.upgrade->run = [server, client, size](tcp::socket socket, beast::flat_buffer,
                                          http::request<http::empty_body> up) -> asio::awaitable<void> {
    // Named arguments: g++ 12 frees a temporary inside an awaited call twice.
    WebTermSessionRunner runner = [](SessionStart s) { return caller_session(std::move(s)); };
    std::shared_ptr<Server> state = server;
    SocketAddr addr = client;
    co_await webterm_bridge(std::move(socket), std::move(up), state, addr, size, runner);
  };
  co_return r;
}

asio::awaitable<void> webterm_bridge(tcp::socket socket, http::request<http::empty_body> request,
                                     std::shared_ptr<Server> server, SocketAddr client, TermSize size,
                                     WebTermSessionRunner run_session) {
  auto b = std::make_shared<Bridge>(std::move(socket));
  b->ws.read_message_max(kWebTermMessageMax);
  b->ws.auto_fragment(false);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);  // the opening and the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  b->ws.set_option(limits);
  b->ws.binary(true);
  auto [aec] = co_await b->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;

  b->pipe = SessionPipe::make(kWebTermPipeBytes);
  b->pipe->on_near_activity([output = b->output, room = b->room] {
    output->notify();
    room->notify();
  });
  SessionStart start;
  start.conn = b->pipe->take_near_end();
  start.via = "Web";
  start.peer = client;
  start.window_slot = std::make_shared<WindowSlot>();
  start.window_slot->store(size.cols, size.rows);
  start.term_type_slot = std::make_shared<TermTypeSlot>("ansi");
  start.utf8_choice = Utf8Choice::No;
  start.server = std::move(server);

  auto ex = co_await asio::this_coro::executor;
  // The session stays on the loop of its WebSocket (outside the web's job
  // gate): the pipe between them never wakes another thread.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  asio::co_spawn(io, run_session(std::move(start)), [b](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        plog()->error("web: terminal session: {}", x.what());
      }
    }
    b->session_done = true;
    b->session_ended.notify();
  });
  asio::co_spawn(ex, read_browser(b), log_escape("web: terminal: reading the browser", plog()));
  asio::co_spawn(ex, tick(b),
                 asio::bind_cancellation_slot(b->stop_ticks.slot(), log_escape("web: terminal: pings", plog())));

  // The session's output, pings and the Close: the only socket writes.
  std::vector<uint8_t> piece(kWebTermSendPiece);
  // Named: a temporary inside an awaited call is freed twice by g++ 12.
  const websocket::ping_data no_payload;
  const websocket::close_reason no_status;
  bool failed = false;
  for (;;) {
    if (b->reader_done) break;
    if (b->ping_due) {
      b->ping_due = false;
      auto [pec] = co_await b->ws.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
      if (pec) {
        failed = true;
        break;
      }
      continue;
    }
    std::optional<size_t> n = b->pipe->read_far(piece);
    if (n && *n == 0) break;
    if (n) {
      const auto out = asio::buffer(piece.data(), *n);
      auto [wec, wn] = co_await b->ws.async_write(out, asio::as_tuple(asio::use_awaitable));
      if (wec) {
        failed = true;
        break;
      }
      continue;
    }
    co_await b->output->wait();
  }
  b->writer_done = true;
  if (!failed && !b->reader_done) {
    auto [cec] = co_await b->ws.async_close(no_status, asio::as_tuple(asio::use_awaitable));
    (void)cec;
  }
  b->pipe->close_far();
  while (!b->reader_done) co_await b->reader_ended.wait();
  while (!b->session_done) co_await b->session_ended.wait();
  b->stop_ticks.emit(asio::cancellation_type::all);
}

}  // namespace kestrove
