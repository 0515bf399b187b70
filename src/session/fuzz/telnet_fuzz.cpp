// Fuzz target of the telnet layer of a connection: what a caller's client
// (server mode) or a telnet service (client mode, byte 0 bit 1) sends. With
// byte 0 bit 0 clear the rest goes to the connection as it is; set, it is a
// script of data pieces and option commands (no BINARY, which changes how
// a carriage return is read) that is sent with the data escaped. Byte 1
// sets how much one read asks for. Checks: the connection hands out no
// more bytes than came, and for a script exactly the data pieces; the
// answers stay within their bound; a window size is never 0; a terminal
// type is UTF-8.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/charset.hpp"
#include "session/session.hpp"
#include "session/telnet_stream.hpp"
#include "term/term.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrove;
using namespace kestrove::telnet;

void check(bool ok) {
  if (!ok) std::abort();
}

// The script: 0x00-0x7F takes that many next bytes as data (at most what is
// left); 0x80-0xFF a command by its low bits: a verb and the next byte as
// its option, a sub-negotiation of the next n bytes, or a one-byte command.
void play(const uint8_t* p, size_t n, std::string& wire, std::string& data) {
  auto esc = [&](uint8_t b) {
    wire += char(b);
    if (b == IAC) wire += char(IAC);
    else if (b == '\r') wire += '\0';
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t op = p[i++];
    if (op < 0x80) {
      for (size_t k = 0; k < op && i < n; ++k, ++i) {
        esc(p[i]);
        data += char(p[i]);
      }
      continue;
    }
    const uint8_t opt = i < n ? p[i++] : ECHO;
    switch (op & 7) {
      case 0: case 1: case 2: case 3:
        wire += char(IAC);
        wire += char(WILL + (op & 3));
        wire += char(opt == BINARY ? SGA : opt);
        break;
      case 4: case 5: {
        wire += char(IAC);
        wire += char(SB);
        // The option and then payload: a terminal type, a window size, any.
        const size_t len = opt & 31;
        const uint8_t which = op & 8 ? NAWS : op & 16 ? TTYPE : opt;
        wire += char(which == IAC ? ECHO : which);
        if (which == TTYPE) wire += char(op & 32 ? SEND : IS);
        for (size_t k = 0; k < len && i < n; ++k, ++i) {
          wire += char(p[i]);
          if (p[i] == IAC) wire += char(IAC);
        }
        wire += char(IAC);
        wire += char(SE);
        break;
      }
      default:  // NOP, data mark, break, go ahead ...
        wire += char(IAC);
        wire += char(241 + (opt % 9));
        break;
    }
  }
}

asio::awaitable<void> send_then_close(GenericSocket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  s.shutdown(asio::socket_base::shutdown_send);
}

asio::awaitable<void> drain(GenericSocket& s, std::string& out) {
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> read_all(ConnStream& c, size_t chunk, std::string& out) {
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const size_t n = co_await c.read_some(buf);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_await c.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool scripted = data[0] & 1;
  const bool client = data[0] & 2;
  std::string wire, expected;
  if (scripted) play(data + 2, size - 2, wire, expected);
  else wire.assign(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::io_context io;
  const asio::generic::stream_protocol unix_stream(AF_UNIX, 0);
  GenericSocket ours(io, unix_stream, fds[0]), peer(io, unix_stream, fds[1]);
  auto window = std::make_shared<WindowSlot>();
  auto term_type = std::make_shared<TermTypeSlot>();
  std::unique_ptr<ConnStream> conn =
      client ? telnet_new_client(std::move(ours), window, term_type) : telnet_new(std::move(ours), window, term_type);

  std::string got, answers;
  // A failure of any of the three is a finding.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, send_then_close(peer, wire), rethrow);
  asio::co_spawn(io, drain(peer, answers), rethrow);
  asio::co_spawn(io, read_all(*conn, size_t(data[1]) + 1, got), rethrow);
  io.run();

  check(got.size() <= wire.size());
  if (scripted) check(got == expected);
  // The offers, and at most the answer bound plus one answer past it.
  check(answers.size() <= kTelnetOffers.size() + 65536 + 16);
  if (window->pending) check(window->cols > 0 && window->rows > 0);
  check(utf8_valid(term_type->get()));
  return 0;
}
