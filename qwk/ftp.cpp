#include "qwk/ftp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <tuple>
#include <variant>

#include "qwk/net.hpp"
#include "qwk/packet.hpp"
#include "qwk/utf8.hpp"

namespace qwk {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kDataRead = 65536;
constexpr size_t kDataPiece = 65536;
constexpr size_t kControlRead = 8192;
// A reply line longer than this is no FTP reply; it is refused rather than
// held in memory without end.
constexpr size_t kMaxLine = 65536;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One network step under the time-out: "timed out" when the timer wins.
template <class T>
asio::awaitable<T> timed(std::chrono::seconds limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto wait = timer.async_wait(kTuple);
  auto r = co_await (std::move(op) || std::move(wait));
  if (r.index() == 1) throw QwkError::ftp("timed out");
  co_return std::get<0>(std::move(r));
}

QwkError io_error(const boost::system::error_code& ec) { return QwkError::io(std::error_code(ec)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed_reply(std::string text) {
  std::string_view v = trim_end(text);
  text.resize(v.size());
  return text;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> open_control(std::string host,
                                                                                  uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  auto resolve = resolver.async_resolve(host, std::to_string(port), kTuple);
  auto [rec, results] = co_await std::move(resolve);
  if (rec) co_return std::make_tuple(rec, std::move(sock));
  auto connect = asio::async_connect(sock, results, kTuple);
  auto [cec, endpoint] = co_await std::move(connect);
  (void)endpoint;
  co_return std::make_tuple(cec, std::move(sock));
}

asio::awaitable<void> write_all(tcp::socket& sock, std::chrono::seconds limit, std::string_view data) {
  auto op = asio::async_write(sock, asio::buffer(data.data(), data.size()), kTuple);
  auto r = co_await timed(limit, std::move(op));
  if (std::get<0>(r)) throw io_error(std::get<0>(r));
}

void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace

std::optional<uint16_t> epsv_port(std::string_view text) {
  const auto pieces = split(text, '(');
  std::string_view piece = pieces.size() > 1 ? pieces[1] : std::string_view();
  if (auto close = piece.find(')'); close != std::string_view::npos) piece = piece.substr(0, close);
  const auto fields = split(piece, '|');
  if (fields.size() < 4) return std::nullopt;
  const std::string_view f = fields[3];
  if (f.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : f) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
}

std::vector<uint32_t> pasv_numbers(std::string_view text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool big = false;
    while (i < text.size() && is_digit(text[i])) {
      value = value * 10 + uint64_t(text[i] - '0');
      if (value > 65535) big = true, value = 65536;
      ++i;
    }
    if (!big) out.push_back(uint32_t(value));
  }
  return out;
}

std::optional<uint16_t> pasv_port(std::string_view text) {
  const auto numbers = pasv_numbers(text.size() > 4 ? text.substr(4) : std::string_view());
  if (numbers.size() < 6) return std::nullopt;
  return uint16_t((numbers[numbers.size() - 2] * 256 + numbers.back()) % 65536);
}

FtpClient::FtpClient(tcp::socket sock, std::chrono::seconds timeout, tcp::endpoint peer)
    : sock_(std::move(sock)), timeout_(timeout), peer_(std::move(peer)) {}

asio::awaitable<FtpClient> FtpClient::connect(std::string host, uint16_t port, uint64_t timeout_secs) {
  const auto limit = std::chrono::seconds(timeout_secs == 0 ? 1 : std::min<uint64_t>(timeout_secs, 86400ull * 365));
  auto open = open_control(host, port);
  auto opened = co_await timed(limit, std::move(open));
  if (std::get<0>(opened)) throw io_error(std::get<0>(opened));
  tcp::socket sock = std::move(std::get<1>(opened));
  boost::system::error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) throw io_error(ec);
  FtpClient client(std::move(sock), limit, peer);
  FtpReply greeting = co_await client.read_reply();
  if (greeting.code != 220) {
    close_quietly(client.sock_);
    throw QwkError::ftp("greeting: " + greeting.text);
  }
  co_return client;
}

asio::awaitable<std::optional<std::string>> FtpClient::read_line() {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      co_return line;
    }
    if (buf_.size() > kMaxLine) throw QwkError::ftp("reply line too long");
    char chunk[kControlRead];
    auto op = sock_.async_read_some(asio::buffer(chunk), kTuple);
    auto r = co_await timed(timeout_, std::move(op));
    const auto ec = std::get<0>(r);
    if (ec == asio::error::eof) {
      if (buf_.empty()) co_return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      co_return line;
    }
    if (ec) throw io_error(ec);
    buf_.append(chunk, std::get<1>(r));
  }
}

asio::awaitable<FtpReply> FtpClient::read_reply() {
  std::string text;
  auto next = [this]() -> asio::awaitable<std::string> {
    std::optional<std::string> line = co_await read_line();
    if (!line) throw QwkError::ftp("connection closed");
    if (!utf8_valid(*line)) throw QwkError::io(std::make_error_code(std::errc::illegal_byte_sequence));
    co_return std::move(*line);
  };
  std::string first = co_await next();
  if (first.size() < 3 || !is_digit(first[0]) || !is_digit(first[1]) || !is_digit(first[2]))
    throw QwkError::ftp("bad reply " + first);
  const uint16_t code = uint16_t((first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0'));
  text = first;
  if (first.size() > 3 && first[3] == '-') {
    const std::string end = std::to_string(code) + " ";
    for (;;) {
      std::string line = co_await next();
      text += line;
      if (line.starts_with(end)) break;
    }
  }
  co_return FtpReply{code, trimmed_reply(std::move(text))};
}

asio::awaitable<FtpReply> FtpClient::command(std::string line) {
  line += "\r\n";
  co_await write_all(sock_, timeout_, line);
  FtpReply reply = co_await read_reply();
  co_return reply;
}

asio::awaitable<void> FtpClient::login(std::string user, std::string password) {
  const std::string user_cmd = "USER " + user;
  FtpReply r = co_await command(user_cmd);
  if (r.code == 331) {
    const std::string pass_cmd = "PASS " + password;
    r = co_await command(pass_cmd);
  }
  if (r.code != 202 && r.code != 230) throw QwkError::ftp("login failed: " + r.text);
  const std::string type_cmd = "TYPE I";
  FtpReply t = co_await command(type_cmd);
  if (t.code != 200) throw QwkError::ftp("TYPE I: " + t.text);
}

asio::awaitable<tcp::socket> FtpClient::passive() {
  const std::string epsv = "EPSV";
  FtpReply r = co_await command(epsv);
  uint16_t port = 0;
  if (r.code == 229) {
    const auto p = epsv_port(r.text);
    if (!p) throw QwkError::ftp("bad EPSV reply " + r.text);
    port = *p;
  } else {
    const std::string pasv = "PASV";
    FtpReply pr = co_await command(pasv);
    if (pr.code != 227) throw QwkError::ftp("PASV failed: " + pr.text);
    const auto p = pasv_port(pr.text);
    if (!p) throw QwkError::ftp("bad PASV reply " + pr.text);
    port = *p;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket data(ex);
  const tcp::endpoint target(peer_.address(), port);
  auto op = data.async_connect(target, kTuple);
  auto c = co_await timed(timeout_, std::move(op));
  if (std::get<0>(c)) throw io_error(std::get<0>(c));
  co_return data;
}

asio::awaitable<std::optional<std::string>> FtpClient::retrieve(std::string name) {
  tcp::socket data = co_await passive();
  const std::string retr = "RETR " + name;
  FtpReply r;
  try {
    r = co_await command(retr);
  } catch (...) {
    close_quietly(data);
    throw;
  }
  // 450 and 550 say the file is not there. Any other refusal (no data
  // connection, the service closing, not logged in) is a failed download,
  // never "the hub has nothing for us".
  if (r.code == 450 || r.code == 550) {
    close_quietly(data);
    co_return std::nullopt;
  }
  if (r.code >= 400) {
    close_quietly(data);
    throw QwkError::ftp("RETR: " + r.text);
  }
  if (r.code != 125 && r.code != 150) {
    close_quietly(data);
    throw QwkError::ftp("RETR: " + r.text);
  }
  std::string bytes;
  std::string chunk(kDataRead, '\0');
  try {
    for (;;) {
      auto op = data.async_read_some(asio::buffer(chunk), kTuple);
      auto got = co_await timed(timeout_, std::move(op));
      const auto ec = std::get<0>(got);
      bytes.append(chunk.data(), std::get<1>(got));
      if (ec == asio::error::eof) break;
      if (ec) throw io_error(ec);
      // A packet is read whole into memory; one larger than any packet the
      // reader would take is refused before it fills the memory.
      if (bytes.size() > kMaxPacketBytes) throw QwkError::ftp("RETR: the file is larger than 268435456 bytes");
    }
  } catch (...) {
    close_quietly(data);
    throw;
  }
  close_quietly(data);
  FtpReply done = co_await read_reply();
  if (done.code != 226 && done.code != 250) throw QwkError::ftp("RETR transfer: " + done.text);
  co_return bytes;
}

asio::awaitable<void> FtpClient::store(std::string name, std::string bytes) {
  tcp::socket data = co_await passive();
  const std::string stor = "STOR " + name;
  FtpReply r;
  try {
    r = co_await command(stor);
  } catch (...) {
    close_quietly(data);
    throw;
  }
  if (r.code != 125 && r.code != 150) {
    close_quietly(data);
    throw QwkError::ftp("STOR: " + r.text);
  }
  try {
    for (size_t at = 0; at < bytes.size(); at += kDataPiece) {
      const std::string_view piece = std::string_view(bytes).substr(at, kDataPiece);
      co_await write_all(data, timeout_, piece);
    }
    boost::system::error_code ec;
    data.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) throw io_error(ec);
  } catch (...) {
    close_quietly(data);
    throw;
  }
  close_quietly(data);
  FtpReply done = co_await read_reply();
  if (done.code != 226 && done.code != 250) throw QwkError::ftp("STOR transfer: " + done.text);
}

asio::awaitable<void> FtpClient::quit() {
  const std::string quit_cmd = "QUIT";
  try {
    (void)co_await command(quit_cmd);
  } catch (const QwkError&) {
    // Leaving never fails: whatever the hub says (or whether it is still
    // there) the connection is closed below.
  } catch (const boost::system::system_error&) {
    // The same: the transfers are done and checked, so a lost connection here loses nothing.
  }
  close_quietly(sock_);
}

}  // namespace qwk
