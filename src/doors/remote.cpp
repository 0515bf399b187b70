/*
 * Connects callers to doors on other machines over TCP and hands the open connection to door_relay
 * as the door's output and input at once. remote_door is the common path: it connects, does the
 * rlogin handshake or wraps the socket in a Telnet client, then relays. The two gateway doors
 * alter a copy of the Door and go through remote_door, one of them only after two HTTP requests
 * that must succeed first. Connecting and waiting for an answer are each raced against
 * kRemoteDoorWait; the racing helpers return failures as text or in a struct, and their callers
 * turn these into Error.
 */
#include "doors/remote.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "base/error.hpp"
#include "base/timer.hpp"
#include "doors/doors.hpp"
#include "doors/placeholders.hpp"
#include "doors/relay.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "session/socket_stream.hpp"
#include "session/telnet_stream.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace kestrove::doors {

namespace {

// A door server's reply is a short text; more than this is no reply of one.
constexpr size_t kReplyLimit = 1 << 20;

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

// These three resolver results all mean that the name gave no address, so they share one message.
// Other resolver errors keep their own text.
bool is_lookup_miss(const boost::system::error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data;
}

// Looks the name up and tries each address in turn. Never throws (a branch
// that throws would leave the time-out race waiting for the other one):
// gives the failure's text, empty when connected.
awaitable<std::string> try_connect(tcp::socket& sock, std::string host, std::string port) {
  // The resolver takes an empty name for this machine; a setting that names
  // no host names no address, and must never reach a port here.
  if (host.empty()) co_return std::string("could not resolve to any address");
  boost::system::error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  tcp::resolver::results_type found =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && is_lookup_miss(ec)) co_return std::string("could not resolve to any address");
  if (ec) co_return error_text(ec);
  if (found.empty()) co_return std::string("could not resolve to any address");
  // When no address accepts, ec holds the error of the last one tried, and that is the text the
  // caller of this function gets.
  co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return error_text(ec);
  co_return std::string();
}

// "host:port" (the port after the last colon; "[v6]" loses its brackets)
// connected within the limit.
awaitable<tcp::socket> connect_within(TimerSource& waits, std::string address) {
  using namespace asio::experimental::awaitable_operators;
  // "[::1]:23" splits at the last colon into "[::1]" and "23", and the host then becomes "::1".
  // Without a colon the port is empty, so callers add a default port beforehand.
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::socket sock(co_await asio::this_coro::executor);
  // try_connect holds a reference to sock. That is sound because the || operator cancels the
  // losing branch and waits for it to finish before this coroutine goes on.
  auto connecting = try_connect(sock, host, port);
  auto timeout = waits.sleep_for(kRemoteDoorWait);
  std::variant<std::string, std::monostate> first = co_await (std::move(connecting) || std::move(timeout));
  // Index 1 is the timer. Index 0 carries try_connect's text, where empty means that sock is
  // connected.
  if (first.index() == 1) throw Error("no answer");
  const std::string failed = std::get<0>(first);
  if (!failed.empty()) throw Error(failed);
  co_return sock;
}

// The rlogin server's one answer byte, consumed unseen; never throws.
awaitable<std::string> read_answer_byte(tcp::socket& sock) {
  std::array<uint8_t, 1> byte{};
  boost::system::error_code ec;
  // async_read completes only when the one-byte buffer is full or on an error, so an end of stream
  // here means that the server closed without answering.
  co_await asio::async_read(sock, asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::string("early eof");
  if (ec) co_return error_text(ec);
  co_return std::string();
}

// Reads to the server's end; never throws. The text, or the failure.
struct Reply {
  std::string bytes;
  // Empty when the server closed normally; otherwise bytes may hold only part of a reply.
  std::string error;
};
awaitable<Reply> read_to_end(tcp::socket& sock) {
  Reply r;
  std::array<char, 4096> chunk{};
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    r.bytes.append(chunk.data(), n);
    // The end of the stream is the normal finish: the reply's length is never parsed, so the
    // server's close is what marks it complete.
    if (ec == asio::error::eof) co_return r;
    if (ec) {
      r.error = error_text(ec);
      co_return r;
    }
    // Checked after the append, so bytes can pass the limit by at most one 4096-byte chunk before
    // reading stops.
    if (r.bytes.size() > kReplyLimit) {
      r.error = "reply too long";
      co_return r;
    }
  }
}

// The values of the rlogin fields' placeholders, with the door-service
// passwords the templates ask for.
awaitable<PlaceholderValues> rlogin_values(Session& s, std::vector<std::string> templates) {
  PlaceholderValues v = caller_placeholder_values(s);
  v.node_text = node_folder(s).string();
  v.handle = -1;
  // Fetched ahead because door_password has to be awaited, while service_password is a plain
  // callback that cannot await.
  std::vector<std::pair<std::string, std::string>> passwords;
  for (const std::string& t : templates)
    for (const std::string& service : door_command_services(t)) {
      std::string pw = co_await door_password(s, service);
      passwords.emplace_back(service, std::move(pw));
    }
  // Captures the list by value, since the callback is used after this coroutine's locals are gone.
  // A service that no template named gives an empty string.
  v.service_password = [passwords](std::string_view service) {
    for (const auto& [name, pw] : passwords)
      if (name == service) return pw;
    return std::string();
  };
  co_return v;
}


// Without a colon, find gives npos and substr returns the whole string.
std::string before_colon(const std::string& host) { return host.substr(0, host.find(':')); }

awaitable<void> say_and_pause(Session& s, std::string text) {
  co_await term_print(s.term, text);
  co_await term_pause(s.term);
}

}  // namespace

// A host with any colon is taken to carry its port already. Otherwise an rlogin door "hub" becomes
// "hub:513", and a door of another kind "hub:23".
std::string remote_door_address(const Door& door) {
  if (door.host.find(':') != std::string::npos) return door.host;
  return door.host + (door.kind == DoorKind::Rlogin ? ":513" : ":23");
}

// Builds the opening of the rlogin protocol: a NUL, then three fields each ended by a NUL. "ann",
// "bob" and "ansi/9600" give 1+4+4+10 = 19 bytes. The NULs are added as characters because a
// string literal converted to std::string would stop at the first one.
std::string rlogin_introduction(std::string_view client_user, std::string_view server_user,
                                std::string_view terminal) {
  std::string out(1, '\0');
  out.append(client_user);
  out += '\0';
  out.append(server_user);
  out += '\0';
  out.append(terminal);
  out += '\0';
  return out;
}

// Returns when the relay ends; a failed connection or handshake throws Error, which the caller has
// to handle.
awaitable<void> remote_door(Session& s, Door door) {
  const std::string address = remote_door_address(door);
  co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "Connecting to " + door.name + " ..."));
  // Sent out now so the caller sees the notice during the wait for the connection.
  co_await term_flush(s.term);
  TimerSource& waits = s.term.waits();
  tcp::socket sock = co_await connect_within(waits, address);
  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so single keystrokes are not held back to be joined with later
  // ones.
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) throw Error(error_text(ec));

  if (door.kind == DoorKind::Rlogin) {
    std::vector<std::string> templates = {door.rlogin_user, door.rlogin_server_user, door.rlogin_term};
    PlaceholderValues v = co_await rlogin_values(s, templates);
    // An empty client name falls back to the caller's alias. The server name has no fallback and
    // may go out empty.
    const std::string client = door.rlogin_user.empty() ? s.user.alias : expand_door_command(door.rlogin_user, v);
    const std::string server = expand_door_command(door.rlogin_server_user, v);
    const std::string terminal =
        door.rlogin_term.empty() ? std::string("ansi-bbs/38400") : expand_door_command(door.rlogin_term, v);
    const std::string intro = rlogin_introduction(client, server, terminal);
    co_await asio::async_write(sock, asio::buffer(intro), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(error_text(ec));
    {
      using namespace asio::experimental::awaitable_operators;
      // The answer byte has to be taken off the socket before the relay starts, or it would reach
      // the caller as door output.
      auto answer = read_answer_byte(sock);
      auto timeout = waits.sleep_for(kRemoteDoorWait);
      std::variant<std::string, std::monostate> first = co_await (std::move(answer) || std::move(timeout));
      if (first.index() == 1) throw Error("no rlogin answer");
      const std::string failed = std::get<0>(first);
      if (!failed.empty()) throw Error(failed);
    }
    std::unique_ptr<ConnStream> stream = make_socket_stream(std::move(sock));
    // There is no local process to watch, so without an exit notice the relay ends on a closed
    // stream, a hang-up or the time limit.
    co_await door_relay(s, *stream, *stream, std::nullopt);
    co_return;
  }

  // What the remote system learns of the terminal is fixed (80 x 24,
  // "ANSI"); these slots only take what it might send back.
  std::unique_ptr<ConnStream> stream = telnet_new_client(
      GenericSocket(std::move(sock)), std::make_shared<WindowSlot>(), std::make_shared<TermTypeSlot>());
  co_await door_relay(s, *stream, *stream, std::nullopt);
}

// Fetches one page and returns its trimmed body, or an empty string when the reply has no blank
// line after its headers. HTTP/1.0 without keep-alive makes the server close after the reply,
// which read_to_end depends on. Network failures and time-outs throw Error.
awaitable<std::string> door_server_get(TimerSource& waits, std::string host, std::string path,
                                       HeaderList headers) {
  const std::string address = host.find(':') != std::string::npos ? host : host + ":80";
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + before_colon(host) + "\r\nUser-Agent: Kestrove\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  tcp::socket sock = co_await connect_within(waits, address);
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error(error_text(ec));
  using namespace asio::experimental::awaitable_operators;
  auto reading = read_to_end(sock);
  auto timeout = waits.sleep_for(kRemoteDoorWait);
  std::variant<Reply, std::monostate> first = co_await (std::move(reading) || std::move(timeout));
  if (first.index() == 1) throw Error("no reply");
  const Reply& reply = std::get<0>(first);
  if (!reply.error.empty()) throw Error(reply.error);
  const std::string text = lossy_utf8(reply.bytes);
  const size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) co_return std::string();
  // Skips the four bytes of the blank line: in "HTTP/1.0 200 OK\r\n\r\nabc" it is found at 15 and
  // the body starts at 19.
  co_return trimmed(std::string_view(text).substr(blank + 4));
}

// Gets a token, proves the system's identity with it in a second request, and opens the Telnet
// connection only when the answer is exactly "complete". Errors of the two requests are shown to
// the caller here, while those of the final remote_door call pass on to the caller of this
// function.
awaitable<void> run_bbslink_door(Session& s, Door door) {
  const BbsLink link = s.settings->main.bbslink;
  if (link.syscode.empty() || link.authcode.empty() || link.schemecode.empty()) {
    co_await say_and_pause(s, term_styled_line(s.term, Style::Refusal, "BBSLink isn't set up on this BBS yet."));
    co_return;
  }
  std::string code = trimmed(door.command);
  if (code.empty()) code = "menu";
  co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "Connecting to " + door.name + " ..."));
  co_await term_flush(s.term);
  // The same key goes into both request paths and the X-Key header, so the two requests can be
  // matched.
  const std::string key = random_key(6);
  TimerSource& waits = s.term.waits();
  std::string body;
  // Holds the failure until after the handler, because co_await is not allowed inside a catch
  // block.
  std::optional<std::string> failed;
  try {
    std::string token_path = "/token.php?key=" + key;
    HeaderList none;
    std::string token = co_await door_server_get(waits, link.host, token_path, none);
    // The token must be fetched first: authcode and schemecode are sent only as MD5 digests of the
    // code followed by the token, so the digests change with each token.
    HeaderList headers = {
        {"X-User", std::to_string(s.user.id)},
        {"X-System", link.syscode},
        {"X-Auth", md5_hex(link.authcode + token)},
        {"X-Code", md5_hex(link.schemecode + token)},
        {"X-Rows", std::to_string(s.term.rows)},
        {"X-Key", key},
        {"X-Door", code},
        {"X-Token", token},
        {"X-Type", "JS"},
        {"X-Version", "1.2.1"},
    };
    std::string auth_path = "/auth.php?key=" + key;
    body = co_await door_server_get(waits, link.host, auth_path, headers);
  } catch (const Error& e) {
    failed = e.outermost();
  }
  if (failed) {
    co_await say_and_pause(s, term_styled_line(s.term, Style::Refusal, "Could not reach BBSLink: " + *failed));
    co_return;
  }
  if (body != "complete") {
    co_await say_and_pause(s, term_styled_line(s.term, Style::Refusal, "The BBSLink server said: [" + body + "]"));
    co_return;
  }
  Door telnet_door = door;
  telnet_door.kind = DoorKind::Telnet;
  // Drops the port used for the HTTP requests, so "link:8080" becomes "link:23".
  telnet_door.host = before_colon(link.host) + ":23";
  co_await remote_door(s, telnet_door);
}

// Recasts the door as an rlogin one. remote_door expands the two user templates, and the door's
// command travels in the terminal field; an empty command gets remote_door's default terminal.
awaitable<void> run_doorhub_door(Session& s, Door door) {
  Door hub = door;
  hub.kind = DoorKind::Rlogin;
  hub.host = trimmed(door.host).empty() ? std::string("127.0.0.1:9998") : door.host;
  hub.rlogin_user = "%{doorhub}";
  hub.rlogin_server_user = "%a";
  hub.rlogin_term = trimmed(door.command);
  co_await remote_door(s, hub);
}

// Byte 247 gives 247 % 62 = 61, the final '9'. Were 248 to 255 kept, 'A' to 'H' would come up five
// times in 256 instead of four. Rejected bytes can leave a round short, so the loop draws again
// until the length is reached.
std::string random_key(size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 a byte holds: bytes above it are
  // thrown back, so every character is equally likely.
  constexpr unsigned kLimit = 248;
  std::string out;
  while (out.size() < length) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) throw Error("the secure random source failed");
    for (unsigned char b : bytes)
      if (b < kLimit && out.size() < length) out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1)
    throw Error("MD5 failed");
  std::string out;
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the 16-byte digest always gives
  // 32 characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Appends to out without clearing it. Slashes stay as they are, so a path keeps its parts; a space
// becomes "%20", and a UTF-8 character is escaped byte by byte, "é" as "%C3%A9".
void url_encode_into(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    // Plain char may be signed; without the cast a byte above 127 could give a negative index into
    // kHex.
    const auto b = uint8_t(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '/' || b == '_';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

std::string url_encode(std::string_view text) {
  std::string out;
  url_encode_into(text, out);
  return out;
}

}  // namespace kestrove::doors
