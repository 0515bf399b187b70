// The web server on the wire: accepting, reading requests with their
// limits, handing them to the router and writing the answers (files in
// chunks), keep-alive, and the bounds that keep slow, idle and countless
// connections from costing more than a little memory.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>
#include <thread>

#include "base/blocking.hpp"
#include "base/descriptors.hpp"
#include "base/error.hpp"
#include "base/filesend.hpp"
#include "base/runtime.hpp"
#include "base/fsutil.hpp"
#include "base/job_gate.hpp"
#include "base/log.hpp"
#include "base/spawned.hpp"
#include "base/timer.hpp"
#include "db/handle.hpp"
#include "server/filter.hpp"
#include "session/accept.hpp"
#include "session/bind.hpp"
#include "web/address.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/upgrade.hpp"
#include "web/web.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

bool framing_header(std::string_view name) {
  return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Connection") ||
         ascii_iequals(name, "Transfer-Encoding");
}

bool edge_blank(std::string_view v) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  return !v.empty() && (blank(v.front()) || blank(v.back()));
}

}  // namespace

std::optional<std::string> web_answer_head(const HttpResponse& r, unsigned version, bool keep_alive, size_t length,
                                           std::optional<bool> guards) {
  // Statuses that carry no body, and headers that would change how Beast
  // frames the answer or trims a value, are left to Beast.
  if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304 || version < 10 || version > 19)
    return std::nullopt;
  size_t size = 64 + (guards ? page_guard_lines_size() : 0);
  for (const auto& h : r.headers.list) {
    if (framing_header(h.name) || edge_blank(h.value)) return std::nullopt;
    size += h.name.size() + h.value.size() + 4;
  }
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(r.status));
  std::string out;
  out.reserve(size + reason.size());
  // Views, not C strings: no length is counted at every answer.
  using namespace std::string_view_literals;
  out.append("HTTP/1."sv);
  out += char('0' + version % 10);
  out += ' ';
  out += char('0' + r.status / 100);
  out += char('0' + r.status / 10 % 10);
  out += char('0' + r.status % 10);
  out += ' ';
  out.append(reason);
  out.append("\r\n"sv);
  for (const auto& h : r.headers.list) out.append(h.name).append(": "sv).append(h.value).append("\r\n"sv);
  if (guards) append_page_guard_lines(out, r, *guards);
  // Beast's keep_alive(): a 1.1 answer says only a close, a 1.0 answer only
  // that it stays open; then prepare_payload's length.
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n"sv);
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n"sv);
  out.append("Content-Length: "sv);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  out.append(digits, size_t(end - digits));
  out.append("\r\n\r\n"sv);
  return out;
}

std::optional<unsigned> web_transfer_coding_refusal(const std::vector<std::string_view>& values,
                                                    bool content_length, unsigned version) {
  if (values.empty()) return std::nullopt;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  std::vector<std::string_view> codings;
  for (std::string_view v : values) {
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // a coding's parameters
      while (!item.empty() && blank(item.front())) item.remove_prefix(1);
      while (!item.empty() && blank(item.back())) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);  // empty list items count for nothing
    }
  }
  if (codings.empty()) return 400u;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i], "chunked")) return 400u;
  for (std::string_view name : codings)
    if (!ascii_iequals(name, "chunked")) return 501u;
  if (content_length || version < 11) return 400u;
  return std::nullopt;
}

namespace {

constexpr auto server_log = &module_logger<"kestrove::web">;

constexpr uint32_t kHeaderLimit = kWebHeaderLimit;
constexpr auto kWriteTime = kWebWriteTime;
constexpr size_t kMaxConnections = kWebMaxConnections;
constexpr size_t kChunk = 65536;

// A request's head is parsed into a block its connection keeps: Beast makes
// the request line and every header field an allocation of its own, which
// a small head takes from here instead, the next request's parser reusing
// the block. What does not fit is allocated as before.
class HeadBlock {
 public:
  void* take(size_t n, size_t align) {
    const size_t at = (used_ + align - 1) / align * align;
    if (align <= alignof(std::max_align_t) && at <= sizeof bytes_ && n <= sizeof bytes_ - at) {
      used_ = at + n;
      return bytes_ + at;
    }
    return ::operator new(n);
  }
  void give(void* p) noexcept {
    auto* b = static_cast<unsigned char*>(p);
    if (b < bytes_ || b >= bytes_ + sizeof bytes_) ::operator delete(p);
  }
  // Only while no parser holds any of it.
  void reset() noexcept { used_ = 0; }

 private:
  alignas(std::max_align_t) unsigned char bytes_[1024];
  size_t used_ = 0;
};

template <class T>
struct HeadAllocator {
  using value_type = T;
  HeadBlock* block;
  explicit HeadAllocator(HeadBlock* b) noexcept : block(b) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& o) noexcept : block(o.block) {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block->take(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t) noexcept { block->give(p); }
  template <class U>
  bool operator==(const HeadAllocator<U>& o) const noexcept {
    return block == o.block;
  }
};

using RequestParser = http::request_parser<http::buffer_body, HeadAllocator<char>>;

// A connection's socket and its deadline, watched on the injectable clock:
// when the deadline passes the socket is closed and whatever waits on it
// ends.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  HeadBlock head_block;
  TimerSource::time_point deadline{};
  asio::cancellation_signal stop_watch;
  bool done = false;
  void expire_in(std::chrono::nanoseconds d) { deadline = timers().now() + d; }
};

asio::awaitable<void> watch(std::shared_ptr<Conn> c) {
  try {
    while (!c->done) {
      auto d = c->deadline;
      co_await timers().sleep_until(d);
      if (c->done) co_return;
      if (timers().now() >= c->deadline) {
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.close(ignored);
        co_return;
      }
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled: the connection has ended. Anything else is a failure.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

asio::awaitable<void> drain(Conn& c) {
  constexpr auto kDrainTime = std::chrono::seconds(10);  // in all
  constexpr auto kDrainQuiet = std::chrono::seconds(2);  // without a byte
  constexpr size_t kDrainBytes = size_t(16) << 20;
  const auto end = timers().now() + kDrainTime;
  std::string sink(kChunk, '\0');
  size_t total = 0;
  while (total < kDrainBytes && timers().now() < end) {
    c.deadline = std::min(end, timers().now() + kDrainQuiet);
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
}

bool is_multipart(const RequestParser::value_type& req) {
  auto ct = req[http::field::content_type];
  std::string_view v(ct.data(), ct.size());
  v = v.substr(0, v.find(';'));
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return ascii_iequals(v, "multipart/form-data");
}

template <class Res>
void set_headers(Res& res, const HttpResponse& r) {
  for (const auto& h : r.headers.list) res.insert(h.name, h.value);
}

// The socket can take more before the write deadline, or why not.
asio::awaitable<boost::system::error_code> writable_in_time(Conn& c) {
  c.expire_in(kWriteTime);
  auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// A body from a source: the head with the announced length, then each
// piece as it comes, cut at the length. A source that ends short gives an
// error, so the connection is closed rather than left out of step.
asio::awaitable<boost::system::error_code> write_source(Conn& c, HttpResponse& r, unsigned version,
                                                        bool keep_alive, bool head) {
  std::shared_ptr<HttpBodySource> src = std::move(r.source);
  const uint64_t length = src->length();
  http::response<http::buffer_body> res{static_cast<http::status>(r.status), version};
  set_headers(res, r);
  res.set(http::field::content_length, std::to_string(length));
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  c.expire_in(kWriteTime);
  {
    auto [wec, n] = co_await http::async_write_header(c.socket, sr, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
  if (head) co_return beast::error_code{};
  uint64_t sent = 0;
  if (const HttpBodySource::FileStretch stretch = src->file_stretch(); stretch.fd >= 0 && length > 0) {
    auto wait = [&c] { return writable_in_time(c); };
    auto progress = [&c] { c.expire_in(kWriteTime); };
    const FileSent out = co_await send_file_stretch(c.socket, stretch.fd, stretch.offset, length, std::move(wait),
                                                    std::move(progress));
    if (!out.unsupported) {
      if (out.error) co_return out.error;
      if (out.bytes < length) co_return make_error_code(boost::system::errc::io_error);  // the file shrank
      sent = length;
    }
  }
  while (sent < length) {
    auto pull = [src]() -> std::optional<std::string> { return src->next(); };
    std::optional<std::string> piece;
    try {
      piece = co_await run_blocking(std::move(pull));
    } catch (const std::exception& e) {
      server_log()->debug("web: body: {}", e.what());
      co_return make_error_code(boost::system::errc::io_error);
    }
    if (!piece) co_return make_error_code(boost::system::errc::io_error);
    if (piece->size() > length - sent) piece->resize(static_cast<size_t>(length - sent));
    if (piece->empty()) continue;
    res.body().data = piece->data();
    res.body().size = piece->size();
    res.body().more = true;
    c.expire_in(kWriteTime);
    auto [wec, n] = co_await http::async_write(c.socket, sr, asio::as_tuple(asio::use_awaitable));
    // need_buffer: this piece is written and the serializer wants the next.
    if (wec && wec != http::error::need_buffer) co_return wec;
    sent += piece->size();
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  {
    c.expire_in(kWriteTime);
    auto [wec, n] = co_await http::async_write(c.socket, sr, asio::as_tuple(asio::use_awaitable));
    if (wec && wec != http::error::need_buffer) co_return wec;
  }
  // Counted only now: every byte is on its way to the client.
  auto done = [src] { src->complete(); };
  try {
    co_await run_blocking(std::move(done));
  } catch (const std::exception& e) {
    server_log()->warn("web: after a body: {}", e.what());
  }
  co_return beast::error_code{};
}

// A whole answer in memory: its head as Beast would write it (made by
// web_answer_head when it can be) and the body, to be gathered in one
// write. Beast's own serializer remains for the heads it writes otherwise.
struct Gathered {
  std::string head;
  std::string_view body;
  std::array<asio::const_buffer, 2> pieces() const { return {asio::buffer(head), asio::buffer(body)}; }
};

std::optional<Gathered> gathered(const HttpResponse& r, unsigned version, bool keep_alive, bool head,
                                 std::optional<bool> guards) {
  if (r.source || r.file) return std::nullopt;
  const std::string_view body = r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
  std::optional<std::string> text = web_answer_head(r, version, keep_alive, body.size(), guards);
  if (!text) return std::nullopt;
  return Gathered{std::move(*text), head ? std::string_view() : body};
}

asio::awaitable<std::optional<boost::system::error_code>> write_in_memory(Conn& c, const HttpResponse& r,
                                                                         unsigned version, bool keep_alive,
                                                                         bool head, std::optional<bool> guards) {
  std::optional<Gathered> g = gathered(r, version, keep_alive, head, guards);
  if (!g) co_return std::nullopt;
  c.expire_in(kWriteTime);
  auto [wec, n] = co_await asio::async_write(c.socket, g->pieces(), asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

// An answer whose head Beast writes: the head alone for HEAD, else all of it.
template <class Body>
asio::awaitable<boost::system::error_code> write_with_beast(Conn& c, http::response<Body>& res, bool head) {
  c.expire_in(kWriteTime);
  http::response_serializer<Body> sr{res};
  if (head) {
    sr.split(true);
    auto [wec, n] = co_await http::async_write_header(c.socket, sr, asio::as_tuple(asio::use_awaitable));
    co_return wec;
  }
  auto [wec, n] = co_await http::async_write(c.socket, sr, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

// `guards`: the page guards to add (over https when true), written into a
// head made as text, else added to the answer's headers for Beast.
asio::awaitable<boost::system::error_code> write_answer(Conn& c, HttpResponse& r, unsigned version, bool keep_alive,
                                                        bool head, std::optional<bool> guards = std::nullopt) {
  if (!r.source && !r.file) {
    std::optional<boost::system::error_code> wec = co_await write_in_memory(c, r, version, keep_alive, head, guards);
    if (wec) co_return *wec;
  }
  if (guards) add_page_guards(r, *guards);
  if (r.source) {
    auto ec = co_await write_source(c, r, version, keep_alive, head);
    co_return ec;
  }
  if (r.file) {
    http::response<http::file_body> res{static_cast<http::status>(r.status), version};
    set_headers(res, r);
    beast::error_code ec;
    res.body().open(r.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      r = http_empty(404);
    } else {
      res.keep_alive(keep_alive);
      res.prepare_payload();
      http::response_serializer<http::file_body> sr{res};
      if (head) sr.split(true);
      while (!(head ? sr.is_header_done() : sr.is_done())) {
        c.expire_in(kWriteTime);
        auto [wec, n] = co_await http::async_write_some(c.socket, sr, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
      }
      co_return beast::error_code{};
    }
  }
  if (r.shared_body) {
    // A kept page: written from its one shared buffer (the answer holds it
    // until the write is done), the head gathered with it in one write.
    http::response<http::span_body<const char>> res{static_cast<http::status>(r.status), version};
    set_headers(res, r);
    res.body() = boost::beast::span<const char>(r.shared_body->data(), r.shared_body->size());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto ec = co_await write_with_beast(c, res, head);
    co_return ec;
  }
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  set_headers(res, r);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) res.body().clear();
  auto ec = co_await write_with_beast(c, res, head);
  co_return ec;
}

// The settings of the moment that bound one address's connections (a
// site without a server, in the tests: the defaults).
std::shared_ptr<const Config> settings_of(const WebSite& site) {
  if (!site.state || !site.state->server) return nullptr;
  return site.state->server->settings.get();
}

WebLoad::Shares shares_of(const Config* cfg) {
  if (!cfg) return {};
  return {cfg->main.servers.web_connections_per_address, cfg->main.servers.web_sending_per_address};
}

const std::vector<std::string>& trusted_of(const Config* cfg) {
  static const std::vector<std::string> kNoProxies;
  return cfg ? cfg->main.servers.trusted_proxies : kNoProxies;
}

// A parse error of the request (a chunk size that does not read, a line
// that is no header), as against the peer going away.
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() && ec != http::error::partial_message &&
         ec != http::error::end_of_stream && ec != http::error::need_buffer;
}

// A handle to `shared` with a count of its own: the copies made of it (one
// for every request and every coroutine it awaits) then touch no count that
// every core's connections share.
template <class T>
std::shared_ptr<T> own_count(const std::shared_ptr<T>& shared) {
  if (!shared) return nullptr;
  auto holder = std::make_shared<std::shared_ptr<T>>(shared);
  return std::shared_ptr<T>(holder, holder->get());
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c, SocketAddr peer, std::shared_ptr<const WebSite> site,
                            std::shared_ptr<WebLoad> load, WebLoad::Ticket place) {
  beast::flat_buffer buffer;
  const std::shared_ptr<WebState> state = own_count(site->state);
  // Only the synchronous write of an answer is affected: it gives what the
  // socket took instead of waiting. The asynchronous steps set the
  // descriptor's mode themselves.
  if (boost::system::error_code ec; c->socket.non_blocking(true, ec), ec) {
    server_log()->debug("web: connection: {}", ec.message());
    co_return;
  }
  for (bool first = true;; first = false) {
    // The time for the head covers the wait for it between requests too.
    const auto idle_from = timers().now();
    c->deadline = idle_from + load->header_time();
    if (!first) {
      load->idle(place, idle_from);
      if (buffer.size() == 0) {
        // The loop's other ready work goes first: under load the client's
        // next request has mostly come by then, and the read takes it at
        // once instead of first finding nothing (a system call for nothing:
        // the answer went out without a wait, a moment ago).
        co_await asio::post(asio::use_awaitable);
        // The next request's first bytes, read straight into the buffer the
        // parser reads from: a wait for readability alone would change the
        // socket's epoll registration at every request.
        auto [rec, rn] = co_await c->socket.async_read_some(buffer.prepare(beast::read_size(buffer, kChunk)),
                                                            asio::as_tuple(asio::use_awaitable));
        buffer.commit(rn);
        if (rec && rn == 0) co_return;
      }
    }
    // The settings of the moment, asked once a request (once it has come:
    // an idle connection holds none).
    const std::shared_ptr<const Config> settings = settings_of(*site);
    // An address holding its share of requests still coming waits for
    // none more on a kept connection than on a new one.
    if (!first && !load->start_request(place, shares_of(settings.get()), timers().now())) co_return;
    c->head_block.reset();
    RequestParser parser(std::piecewise_construct, std::make_tuple(),
                         std::make_tuple(HeadAllocator<char>(&c->head_block)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (hec == http::error::header_limit) {
        HttpResponse r = http_text(431, "Request header fields too large");
        co_await write_answer(*c, r, 11, false, false);
      } else if (hec != http::error::end_of_stream && hec != asio::error::eof &&
                 hec != asio::error::operation_aborted && hec != asio::error::connection_reset &&
                 hec != asio::error::bad_descriptor) {
        HttpResponse r = http_text(400, "Bad request");
        co_await write_answer(*c, r, 11, false, false);
      }
      co_return;
    }
    auto& head = parser.get();
    {
      // A body framed in a way this server does not read can't be told from
      // the next request: the answer is the connection's last.
      std::vector<std::string_view> codings;
      for (const auto& f : head)
        if (f.name() == http::field::transfer_encoding) codings.emplace_back(f.value().data(), f.value().size());
      const bool length = head.find(http::field::content_length) != head.end();
      if (const auto refusal = web_transfer_coding_refusal(codings, length, head.version())) {
        HttpResponse r = *refusal == 501 ? http_text(501, "Transfer coding not implemented")
                                         : http_text(400, "Bad request");
        add_page_guards(r, false);
        auto wec = co_await write_answer(*c, r, 11, false, false);
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (!wec) co_await drain(*c);
        co_return;
      }
    }
    const bool multipart = is_multipart(head);

    HttpRequest req;
    req.method = std::string(head.method_string());
    std::string_view target(head.target().data(), head.target().size());
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.headers.list.reserve(static_cast<size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head)
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer;

    // Behind a listed proxy the client's own address holds the share, known
    // only now that its head is in.
    const std::vector<std::string>& trusted = trusted_of(settings.get());
    if (trusted_proxy_match(trusted, peer.ip)) {
      if (!load->forwarded(place, client_address(trusted, peer, req.headers), shares_of(settings.get()))) {
        HttpResponse r = http_text(503, "Too many connections from your address");
        add_page_guards(r, false);
        auto wec = co_await write_answer(*c, r, head.version(), false, req.method == "HEAD");
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        // What the client still sends is dropped a while, so that it reads
        // the answer before the close.
        if (!wec) co_await drain(*c);
        co_return;
      }
    }

    // The body, at most the limit: a form or JSON body past it is refused
    // before any handler runs; a multipart reader gets what came up to it.
    // A chunk larger than any body this site reads is refused at once
    // rather than waited for.
    bool over = false;
    bool bad_chunk = false;
    auto chunk_size = [&bad_chunk](std::uint64_t size, auto, boost::system::error_code& ec) {
      if (size > kWebBodyLimit) {
        bad_chunk = true;
        ec = http::error::body_limit;
      }
    };
    parser.on_chunk_header(chunk_size);
    if (auto len = parser.content_length(); len && *len > kWebBodyLimit && !multipart) {
      over = true;
    } else {
      // A body that stops arriving is dropped as soon as headers would be;
      // one that keeps trickling has the body limit in all.
      const auto body_from = timers().now();
      const auto body_end = body_from + load->body_time();
      auto body_deadline = [&](TimerSource::time_point now) {
        c->deadline = std::min(body_end, now + load->header_time());
      };
      body_deadline(body_from);
      // A client that waits to be told to send its body is told at once.
      auto expect = head[http::field::expect];
      if (!parser.is_done() && ascii_iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(c->socket, asio::buffer(kContinue),
                                                    asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
      }
      // Most requests have no body: the buffer is made only for one, and
      // only as large as a body of a known length needs (a small form's
      // few bytes, not a 64 KB buffer cleared and given back every post).
      std::string chunk;
      if (!parser.is_done()) {
        const auto len = parser.content_length();
        chunk.resize(len ? size_t(std::min<std::uint64_t>(*len, kChunk)) : kChunk);
      }
      while (!parser.is_done()) {
        head.body().data = chunk.data();
        head.body().size = chunk.size();
        // A small form's body comes with its head: what the buffer holds
        // is parsed where it is, as the read would first do, without an
        // asynchronous step that has nothing to wait for.
        boost::system::error_code bec;
        if (buffer.size() > 0) {
          const size_t used = parser.put(buffer.data(), bec);
          buffer.consume(used);
          if (bec == http::error::need_more) bec = {};
        }
        if (!bec && !parser.is_done() && head.body().size == chunk.size()) {
          auto [rec, rn] = co_await http::async_read(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
          bec = rec;
        }
        if (bec == http::error::need_buffer) bec = {};
        if (bec && (bad_chunk || malformed(bec))) {
          HttpResponse r = http_text(400, "Bad request");
          co_await write_answer(*c, r, 11, false, false);
          co_return;
        }
        if (bec) co_return;
        body_deadline(timers().now());
        const size_t got = chunk.size() - head.body().size;
        if (req.body.size() + got > kWebBodyLimit) {
          req.body.append(chunk.data(), kWebBodyLimit - req.body.size());
          over = true;
          break;
        }
        req.body.append(chunk.data(), got);
      }
    }
    const unsigned version = head.version();
    bool keep_alive = parser.keep_alive() && !over;

    load->answering(place);
    const bool https = came_over_https(trusted, req);
    HttpResponse r;
    const bool head_only = req.method == "HEAD";
    if (over && !multipart) {
      r = http_text(413, "Failed to buffer the request body: length limit exceeded");
    } else {
      req.body_over_limit = over;
      try {
        r = co_await site->router.dispatch(state, std::move(req));
      } catch (const std::exception& e) {
        // The router answers a handler's failure itself; this is its own.
        // Named from the parsed head: the request itself went to the router.
        std::string_view path(head.target().data(), head.target().size());
        path = path.substr(0, path.find('?'));
        server_log()->error("web: {} {}: {}", std::string_view(head.method_string()), path, e.what());
        r = http_empty(500);
      }
    }
    if (r.upgrade && r.upgrade->run) {
      boost::system::error_code ignored;
      c->socket.non_blocking(false, ignored);  // handed over as it came
      http::request<http::empty_body> up{head.method(), head.target(), head.version()};
      for (const auto& f : head) up.insert(f.name_string(), f.value());
      c->done = true;
      c->stop_watch.emit(asio::cancellation_type::all);
      // What runs over the upgraded connection (a terminal call) is not the
      // site's work: its jobs do not queue behind the pages'.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::co_spawn(without_gate(ex),
                              r.upgrade->run(std::move(c->socket), std::move(buffer), std::move(up)),
                              asio::use_awaitable);
      co_return;
    }
    // An answer in memory is written from here, not through write_answer:
    // the Beast serializers in that coroutine's frame make it a few KB,
    // allocated for every answer.
    boost::system::error_code wec;
    if (std::optional<Gathered> g = gathered(r, version, keep_alive, head_only, https)) {
      // Sent at once when the socket takes it all, as it nearly always
      // takes a small answer; only a rest waits for room, on the deadline.
      const auto pieces = g->pieces();
      const size_t sent = c->socket.write_some(pieces, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again ||
          (!wec && sent < asio::buffer_size(pieces))) {
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
        rest.consume(sent);
        c->expire_in(kWriteTime);
        auto [gec, gn] = co_await asio::async_write(c->socket, rest, asio::as_tuple(asio::use_awaitable));
        wec = gec;
      }
    } else {
      wec = co_await write_answer(*c, r, version, keep_alive, head_only, https);
    }
    if (wec || !keep_alive) {
      boost::system::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      // What the client still sends is read and dropped for a while, so
      // that closing with unread bytes does not reset the connection
      // before the client has read the answer.
      if (!wec && over) co_await drain(*c);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> web_connection(tcp::socket socket, SocketAddr peer, std::shared_ptr<const WebSite> site,
                                     std::shared_ptr<WebLoad> load, WebLoad::Ticket place) {
  struct Leave {
    std::shared_ptr<WebLoad> load;
    WebLoad::Ticket place;
    ~Leave() { load->leave(place); }
  } leave{load, place};
  auto c = std::make_shared<Conn>(std::move(socket));
  c->expire_in(load->header_time());
  auto ex = co_await asio::this_coro::executor;
  // Shed to make room: closed on its own loop, which ends whatever waits.
  load->on_shed(place, [weak = std::weak_ptr<Conn>(c), on = c->socket.get_executor()] {
    asio::post(on, [weak] {
      auto conn = weak.lock();
      if (!conn || conn->done) return;
      boost::system::error_code ignored;
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
    });
  });
  asio::co_spawn(ex, watch(c),
                 asio::bind_cancellation_slot(c->stop_watch.slot(),
                                              log_escape("web: a connection's time limit", server_log())));
  try {
    co_await serve(c, std::move(peer), std::move(site), load, place);
  } catch (const std::exception& e) {
    server_log()->debug("web: connection: {}", e.what());
  }
  if (!c->done) {
    c->done = true;
    c->stop_watch.emit(asio::cancellation_type::all);
  }
  boost::system::error_code ignored;
  c->socket.close(ignored);
}

namespace {

// A caller past the cap, or from an address that holds its share, is closed
// unheard; near the cap the idle and the slowest make room.
asio::awaitable<void> admitted_connection(tcp::socket socket, SocketAddr peer, std::shared_ptr<const WebSite> site,
                                          std::shared_ptr<WebLoad> load, std::shared_ptr<Server> server) {
  WebLoad::Ticket place;
  {
    const auto cfg = server->settings.get();
    const auto& s = cfg->main.servers;
    // The machine's own address and the listed proxies speak for many
    // clients: they are counted, but held to no share of their own.
    const bool exempt =
        peer.ip == "127.0.0.1" || peer.ip == "::1" || trusted_proxy_match(s.trusted_proxies, peer.ip);
    place = load->admit(peer.ip, exempt, {s.web_connections_per_address, s.web_sending_per_address},
                        timers().now());
  }
  if (!place) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  co_await web_connection(std::move(socket), std::move(peer), std::move(site), std::move(load), std::move(place));
}

}  // namespace

size_t web_job_slots() {
  // A read connection for every slot, and the database's reserve beside
  // them: however many web clients come, a terminal caller's read finds a
  // connection at once. The pages' jobs are mostly reads that keep a core
  // busy; one a core (at least 4) lets the pages use the cores the loops
  // leave them, where two fewer left a busy page waiting in line beside
  // idle cores.
  return db_reader_cap() - kDbReservedReaders;
}

size_t web_connection_cap(size_t descriptor_limit) {
  return std::clamp<size_t>(descriptor_limit / 2, 1, kMaxConnections);
}

asio::awaitable<void> web_listener(std::string address, std::shared_ptr<Server> server) {
  // Service names are allowed here ("host:http"); a bind error says which
  // listener and address, as every listener's does.
  tcp::acceptor acceptor = co_await bind_listener("web", address, /*numeric_port=*/false);
  server_log()->info("web listening on {}", address);
  const size_t cap = web_connection_cap(descriptor_limit());
  server_log()->info("web: at most {} connections at once", cap);
  auto site = std::make_shared<const WebSite>(web_router(server));
  auto load = std::make_shared<WebLoad>(cap);
  // Every page's database and disk work, of all connections together.
  auto jobs = std::make_shared<JobGate>(web_job_slots());
  AcceptLoop loop;
  loop.name = "web";
  loop.log = module_log("kestrove::web");
  // Each connection's handle to the gate has a count of its own: the
  // executor is copied at every step, on every core at once.
  loop.executor = [jobs](const asio::any_io_executor& on) { return gated(on, own_count(jobs)); };
  loop.serve = [site, load, server](tcp::socket socket, SocketAddr peer, FilterVerdict) {
    return admitted_connection(std::move(socket), std::move(peer), site, load, server);
  };
  co_await accept_loop(acceptor, std::move(loop));
}

}  // namespace kestrove
