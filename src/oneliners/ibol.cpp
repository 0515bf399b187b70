// The client of the shared oneliner wall: one JSON object per line over
// TCP, one request per connection, and a fixed wait for the connection and
// for the answer so a silent server never holds a caller for long.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <limits>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/deadline.hpp"
#include "base/scope_exit.hpp"
#include "base/timer.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "oneliners/oneliners.hpp"

namespace kestrove {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The fixed waits: a silent server never holds a caller for long.
constexpr std::chrono::seconds kConnectLimit{8};
constexpr std::chrono::seconds kAnswerLimit{8};
// One received line, its end included.
constexpr size_t kMaxLine = 262144;

// Every awaited call below gets named arguments: g++ 12 frees temporaries
// inside a co_await expression twice.

// The name resolved and its addresses tried in turn; the failure as text (an
// operation that threw would not count as finished in the race).
awaitable<std::string> connect_attempt(tcp::socket& sock, const std::string& host,
                                       const std::string& port) {
  tcp::resolver res(sock.get_executor());
  auto [rec, results] = co_await res.async_resolve(host, port, kTuple);
  // A name that is known to have no address reads as one that gave none.
  if (rec == asio::error::host_not_found || rec == asio::error::no_data || (!rec && results.empty()))
    co_return std::string("could not resolve to any address");
  if (rec) co_return rec.message();
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  (void)ep;
  co_return cec ? cec.message() : std::string();
}

awaitable<tcp::socket> ibol_connect(const Config& c, TimerSource& waits) {
  const auto& o = c.main.oneliners;
  // No server is set by default: say so rather than look up an empty name.
  if (o.server.empty())
    throw Error("the shared oneliner wall has no server: set [oneliners] server in kestrove.toml");
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const std::string host = o.server;
  const std::string port = std::to_string(o.port);
  auto attempt = connect_attempt(sock, host, port);
  auto limit = waits.sleep_for(kConnectLimit);
  Raced<std::string> r = co_await race_against(std::move(attempt), std::move(limit));
  if (!r.first)
    throw Error(fmt::format("the oneliners server {}:{} did not answer", o.server, o.port));
  if (r.error) std::rethrow_exception(r.error);
  if (!r.value.empty()) throw Error(r.value);
  co_return sock;
}

awaitable<void> write_line(tcp::socket& sock, const json& j) {
  const std::string line = j.dump() + "\r\n";
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(line), kTuple);
  (void)n;
  if (ec) throw Error(ec.message());
}

using ReadResult = std::pair<boost::system::error_code, size_t>;

// Bytes up to and including the next LF into `buf`, which holds at most one
// line's limit.
awaitable<ReadResult> read_line(tcp::socket& sock, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxLine), '\n',
                                                 kTuple);
  co_return ReadResult{ec, n};
}

// Sends the request and waits for its RESPONSE (its data) or ERROR,
// answering PINGs; the one deadline counts from the end of the write and is
// not moved by anything that arrives.
awaitable<json> ibol_request(tcp::socket& sock, const json& asked, TimerSource& waits) {
  json request = asked;
  request["scope"] = "ONELINERS";
  request["func"] = "QUERY";
  request["timeout"] = -1;
  co_await write_line(sock, request);
  const TimerSource::time_point deadline = waits.now() + kAnswerLimit;
  std::string buf;
  for (;;) {
    auto read = read_line(sock, buf);
    auto limit = waits.sleep_until(deadline);
    Raced<ReadResult> r = co_await race_against(std::move(read), std::move(limit));
    if (!r.first) throw Error("the oneliners server did not answer in time");
    if (r.error) std::rethrow_exception(r.error);
    const auto [ec, n] = r.value;
    std::string line;
    if (ec == asio::error::not_found) throw Error("the oneliners server sent too much");
    if (ec == asio::error::eof) {
      if (buf.empty()) throw Error("the oneliners server closed the connection");
      line = std::exchange(buf, {});
    } else if (ec) {
      throw Error(ec.message());
    } else {
      line = buf.substr(0, n);
      buf.erase(0, n);
    }
    if (!textkit::utf8_valid(line)) throw Error("the oneliners server sent text that is not UTF-8");
    const json msg = json::parse(trim_unicode_space(line), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) continue;
    const auto f = msg.find("func");
    if (f == msg.end() || !f->is_string() || f->get_ref<const std::string&>().empty()) continue;
    const std::string& func = f->get_ref<const std::string&>();
    if (func == "PING") {
      json pong = json::object();
      pong["data"] = msg.contains("data") ? msg.at("data") : json();
      pong["func"] = "PONG";
      pong["scope"] = "SOCKET";
      co_await write_line(sock, pong);
    } else if (func == "ERROR") {
      const json::json_pointer ptr("/data/description");
      std::string what = "error";
      if (msg.contains(ptr) && msg.at(ptr).is_string()) what = msg.at(ptr).get<std::string>();
      throw Error("the oneliners server said: " + what);
    } else if (func == "RESPONSE") {
      co_return msg.contains("data") ? msg.at("data") : json();
    }
  }
}

void close_quietly(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

std::string read_text(const json& v) {
  if (!v.is_string()) throw Error("a oneliner field is not text");
  return v.get<std::string>();
}

int64_t read_time(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) throw Error("a oneliner time is out of range");
    return static_cast<int64_t>(u);
  }
  throw Error("a oneliner time is not a whole number");
}

}  // namespace

std::string clean_wall_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = textkit::utf8_next(text, pos);
    if (c == 0x01) {
      if (pos < text.size()) textkit::utf8_next(text, pos);  // its colour letter goes too
      continue;
    }
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
    out.append(text.substr(start, pos - start));
  }
  return std::string(trim_unicode_space(out));
}

Line visit_oneliner_line(const json& v) {
  Line l;
  if (v.is_object()) {
    if (auto it = v.find("time"); it != v.end()) l.time = read_time(*it);
    if (auto it = v.find("alias"); it != v.end()) l.alias = read_text(*it);
    if (auto it = v.find("systemName"); it != v.end()) l.systemName = read_text(*it);
    if (auto it = v.find("oneliner"); it != v.end()) l.oneliner = read_text(*it);
    return l;
  }
  if (v.is_array()) {
    if (v.size() > 4) throw Error("a oneliner array has more than four values");
    if (v.size() > 0) l.time = read_time(v[0]);
    if (v.size() > 1) l.alias = read_text(v[1]);
    if (v.size() > 2) l.systemName = read_text(v[2]);
    if (v.size() > 3) l.oneliner = read_text(v[3]);
    return l;
  }
  throw Error("a oneliner is neither an object nor an array");
}

std::string ibol_qwkid(std::string_view qwk_id) {
  std::string out;
  for (char ch : qwk_id) {
    if (out.size() == 8) break;
    if (ch >= 'A' && ch <= 'Z') out += char(ch - 'A' + 'a');
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out += ch;
  }
  return out.empty() ? "kestrove" : out;
}

awaitable<std::vector<Line>> ibol_fetch_lines(const Config& c, uint64_t n, TimerSource& waits) {
  tcp::socket sock = co_await ibol_connect(c, waits);
  json req = json::object();
  req["oper"] = "SLICE";
  req["location"] = "ONELINERS";
  req["lock"] = 1;
  req["data"] = json::object();
  req["data"]["start"] = -static_cast<int64_t>(std::max<uint64_t>(n, 1));
  json data;
  {
    const ScopeExit closer([&sock] { close_quietly(sock); });
    data = co_await ibol_request(sock, req, waits);
  }
  std::vector<Line> out;
  if (!data.is_array()) co_return out;
  for (const json& el : data) {
    Line l;
    try {
      l = visit_oneliner_line(el);
    } catch (const Error& e) {
      // The server's element, not a failure here: passed over, as the others are still lines.
      spdlog::debug("InterBBS oneliners: an element passed over: {}", e.joined());
      continue;
    }
    l.oneliner = clean_wall_text(l.oneliner);
    l.alias = clean_wall_text(l.alias);
    l.systemName = clean_wall_text(l.systemName);
    if (l.oneliner.empty()) continue;
    out.push_back(std::move(l));
  }
  co_return out;
}

awaitable<void> ibol_push_line(const Config& c, const std::string& alias, const std::string& client,
                               const std::string& text, TimerSource& waits) {
  const std::string cleaned = clean_wall_text(text);
  if (cleaned.empty()) throw Error("nothing to post");
  const auto& b = c.main.bbs;
  json payload = json::object();
  payload["alias"] = alias;
  payload["client"] = client;
  payload["oneliner"] = cleaned;
  payload["qwkid"] = ibol_qwkid(b.qwk_id);
  payload["systemHost"] = b.hostname;
  payload["systemName"] = b.name;
  payload["time"] = now_unix();
  tcp::socket sock = co_await ibol_connect(c, waits);
  json req = json::object();
  req["oper"] = "PUSH";
  req["location"] = "ONELINERS";
  req["lock"] = 2;
  req["data"] = std::move(payload);
  const ScopeExit closer([&sock] { close_quietly(sock); });
  const json ignored = co_await ibol_request(sock, req, waits);
  (void)ignored;
}

}  // namespace kestrove
