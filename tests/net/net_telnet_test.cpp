// The telnet stream over an in-memory socket pair: what the reader gets,
// what goes back to the client, and what reaches the slots.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "net/net.hpp"

namespace asio = boost::asio;
using namespace kestrove;
using namespace std::string_literals;

namespace {

using LocalSocket = asio::local::stream_protocol::socket;

std::string offers() { return std::string(kTelnetOffers); }

struct TelnetPair {
  explicit TelnetPair(bool client_mode = false) {
    LocalSocket server(io);
    asio::local::connect_pair(client, server);
    GenericSocket s(std::move(server));
    stream = client_mode ? telnet_new_client(std::move(s), window, term_type)
                         : telnet_new(std::move(s), window, term_type);
  }

  // Runs a coroutine on the stream to its end.
  void run(asio::awaitable<void> aw) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
  }

  // The reader's data until the client's end of stream, then the stream is
  // flushed and shut down.
  std::string read_to_end(std::function<void()> before_flush = {}) {
    std::string data;
    run([&]() -> asio::awaitable<void> {
      uint8_t buf[1024];
      for (;;) {
        size_t n = co_await stream->read_some(buf);
        if (n == 0) break;
        data.append(reinterpret_cast<char*>(buf), n);
      }
      if (before_flush) before_flush();
      co_await stream->flush();
      co_await stream->shutdown();
    }());
    return data;
  }

  // Everything the client received, to the stream's end.
  std::string client_received() {
    std::string got;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(got), ec);
    return got;
  }

  void send(const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }
  void end_input() { client.shutdown(asio::socket_base::shutdown_send); }

  asio::io_context io;
  LocalSocket client{io};
  std::shared_ptr<WindowSlot> window = std::make_shared<WindowSlot>();
  std::shared_ptr<TermTypeSlot> term_type = std::make_shared<TermTypeSlot>();
  std::unique_ptr<ConnStream> stream;
};

struct Case {
  const char* name;
  bool client_mode;
  std::string from_client;
  std::string data;   // what the reader gets
  std::string reply;  // what the client gets back (after the offers in server mode)
  std::string term_type;
  std::optional<std::pair<uint16_t, uint16_t>> window;
};

const std::string IAC = "\xFF", SB = "\xFA", SE = "\xF0", WILL = "\xFB", WONT = "\xFC",
                  DO = "\xFD", DONT = "\xFE";
const std::string TTYPE = "\x18", NAWS = "\x1F", BINARY = "\x00"s;

}  // namespace

TEST(TelnetStream, ByteTable) {
  const Case cases[] = {
      {"plain data", false, "hello\r\n", "hello\r\n", "", "", {}},
      {"IAC IAC is one 255", false, "a" + IAC + IAC + "b", "a\xFF" "b", "", "", {}},
      {"CR NUL is CR", false, "x\r\0y"s, "x\ry", "", "", {}},
      {"CR LF stays", false, "x\r\ny", "x\r\ny", "", "", {}},
      {"NUL without CR stays", false, "\0a"s, "\0a"s, "", "", {}},
      {"binary keeps CR NUL", false, IAC + WILL + BINARY + "\r\0"s, "\r\0"s, "", "", {}},
      {"binary off again", false, IAC + WILL + BINARY + IAC + WONT + BINARY + "\r\0"s, "\r", "",
       "", {}},
      {"WILL TTYPE asked once", false, IAC + WILL + TTYPE + IAC + WILL + TTYPE, "",
       IAC + SB + TTYPE + "\x01" + IAC + SE, "", {}},
      {"terminal type", false, IAC + SB + TTYPE + "\0ansi-bbs"s + IAC + SE, "", "", "ansi-bbs", {}},
      {"second terminal type replaces", false,
       IAC + SB + TTYPE + "\0xterm"s + IAC + SE + IAC + SB + TTYPE + "\0VT100"s + IAC + SE, "",
       "", "VT100", {}},
      {"TTYPE other than IS ignored", false, IAC + SB + TTYPE + "\x01zz" + IAC + SE, "", "", "",
       {}},
      {"window size", false, IAC + SB + NAWS + "\0\x84\0\x32"s + IAC + SE, "", "", "",
       std::pair<uint16_t, uint16_t>{132, 50}},
      {"zero columns change nothing", false, IAC + SB + NAWS + "\0\0\0\x32"s + IAC + SE, "", "",
       "", {}},
      {"doubled 255 in window size", false, IAC + SB + NAWS + "\0"s + IAC + IAC + "\0\x32"s + IAC + SE,
       "", "", "", std::pair<uint16_t, uint16_t>{255, 50}},
      {"long sub-negotiation ends cleanly; the terminal type is cut to 64", false,
       IAC + SB + TTYPE + "\0"s + std::string(2000, 'x') + IAC + SE + "after", "after", "",
       std::string(64, 'x'), {}},
      {"control bytes and sequences of a terminal type go", false,
       IAC + SB + TTYPE + "\0xterm\x1b[2J"s + IAC + SE, "", "", "xterm", {}},
      {"AYT NOP GA give nothing", false, IAC + "\xF6" + IAC + "\xF1" + IAC + "\xF9" + "k", "k", "",
       "", {}},
      {"DO ECHO not answered", false, IAC + DO + "\x01", "", "", "", {}},
      {"DO LINEMODE refused", false, IAC + DO + "\x22", "", IAC + WONT + "\x22", "", {}},
      {"WILL LINEMODE refused", false, IAC + WILL + "\x22", "", IAC + DONT + "\x22", "", {}},
      {"DONT and WONT not answered", false, IAC + DONT + "\x22" + IAC + WONT + "\x22", "", "", "",
       {}},
      {"negotiation split over the stream", false, IAC, "", "", "", {}},
      {"client: DO NAWS answered once", true, IAC + DO + NAWS + IAC + DO + NAWS, "",
       IAC + WILL + NAWS + IAC + SB + NAWS + "\0\x50\0\x18"s + IAC + SE, "", {}},
      {"client: TTYPE SEND", true, IAC + SB + TTYPE + "\x01" + IAC + SE, "",
       IAC + SB + TTYPE + "\0ANSI"s + IAC + SE, "", {}},
      {"client: WILL ECHO, WILL other, DO other", true,
       IAC + WILL + "\x01" + IAC + WILL + "\x22" + IAC + DO + "\x22", "",
       IAC + DO + "\x01" + IAC + DONT + "\x22" + IAC + WONT + "\x22", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetPair p(c.client_mode);
    p.send(c.from_client);
    p.end_input();
    EXPECT_EQ(p.read_to_end(), c.data);
    std::string expected_reply = (c.client_mode ? "" : offers()) + c.reply;
    EXPECT_EQ(p.client_received(), expected_reply);
    EXPECT_EQ(p.term_type->get(), c.term_type);
    std::lock_guard lk(p.window->mutex);
    if (c.window) {
      EXPECT_TRUE(p.window->pending);
      EXPECT_EQ(p.window->cols, c.window->first);
      EXPECT_EQ(p.window->rows, c.window->second);
    } else {
      EXPECT_FALSE(p.window->pending);
    }
  }
}

TEST(TelnetStream, OffersComeFirstAndWrittenIacIsDoubled) {
  TelnetPair p;
  p.run([&]() -> asio::awaitable<void> {
    std::string text = "hi\xFFthere\r\n";
    co_await p.stream->write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    co_await p.stream->flush();
    co_await p.stream->shutdown();
  }());
  EXPECT_EQ(p.client_received(), offers() + "hi\xFF\xFFthere\r\n");
}

TEST(TelnetStream, TryReadNeverWaitsAndSkipsNegotiation) {
  TelnetPair p;
  uint8_t buf[64];
  EXPECT_EQ(p.stream->try_read(buf), std::nullopt);
  p.send(IAC + DO + "\x01");
  EXPECT_EQ(p.stream->try_read(buf), std::nullopt);
  p.send("z");
  auto n = p.stream->try_read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 'z');
  p.end_input();
  EXPECT_EQ(p.stream->try_read(buf), std::optional<size_t>(0));
}

// A client that floods requests and never reads gets a bounded backlog of
// answers, and the data after the flood still arrives.
TEST(TelnetStream, OptionFloodKeepsTheAnswerBacklogBounded) {
  TelnetPair p;
  const size_t requests = 400'000;  // 1.2 MB of requests, as much again of answers
  std::string flood;
  flood.reserve(requests * 3);
  for (size_t i = 0; i < requests; ++i) flood += IAC + DO + "\x22";
  std::thread writer([&] {
    p.send(flood + IAC + SB + TTYPE + std::string(100'000, 'q') + "ok");
    // An endless sub-negotiation swallows data until it ends.
    p.send(IAC + SE + "done");
    p.end_input();
  });
  // The client reads only once the flood is over.
  std::string reply;
  std::thread reader;
  std::string data = p.read_to_end([&] {
    reader = std::thread([&] { reply = p.client_received(); });
  });
  writer.join();
  reader.join();
  EXPECT_EQ(data, "done");
  EXPECT_LT(reply.size(), 600'000u);  // unbounded it would be 1.2 MB
  EXPECT_EQ(reply.substr(0, 21), offers());
}

// The door relay reads the caller while it flushes the door's output to
// them. Answers the read makes meanwhile wait until that flush is done:
// sent at once they went out in the middle of the output, bytes of the
// flush went out twice, or the buffer in flight moved.
TEST(TelnetStream, AnswersMadeDuringAFlushComeBetweenWholeWrites) {
  TelnetPair p;
  std::vector<std::string> pieces;
  std::string data;
  std::set<size_t> boundaries{0};
  for (size_t line = 0; data.size() < 2'000'000;) {
    std::string piece;
    while (piece.size() < 32'000) piece += "line " + std::to_string(line++) + "\r\n";
    data += piece;
    boundaries.insert(data.size());
    pieces.push_back(std::move(piece));
  }
  const std::string request = IAC + DO + "\x22", answer = IAC + WONT + "\x22";
  const int requests = 40;
  std::string received;
  std::thread client([&] {
    // Reads slowly, asking for an option after each piece, so the requests
    // come while flushes wait for the client.
    char buf[16384];
    boost::system::error_code ec;
    for (int i = 0; i < requests && !ec; ++i) {
      size_t n = p.client.read_some(asio::buffer(buf), ec);
      received.append(buf, n);
      if (!ec) asio::write(p.client, asio::buffer(request), ec);
    }
    p.client.shutdown(asio::socket_base::shutdown_send, ec);
    for (;;) {
      size_t n = p.client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf, n);
    }
  });
  std::string failed;
  try {
  p.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer reader_done(ex, asio::steady_timer::time_point::max());
    bool done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      uint8_t buf[256];
      for (;;) {
        size_t n = co_await p.stream->read_some(buf);
        if (n == 0) break;
      }
      done = true;
      reader_done.cancel();
    }, asio::detached);
    for (const std::string& piece : pieces) {
      co_await p.stream->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      co_await p.stream->flush();
    }
    boost::system::error_code ec;
    if (!done) co_await reader_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await p.stream->flush();
    co_await p.stream->shutdown();
  }());
  } catch (const std::exception& e) {
    failed = e.what();
    p.stream.reset();  // the client's reads end
  }
  client.join();
  ASSERT_EQ(failed, "");
  ASSERT_EQ(received.substr(0, offers().size()), offers());
  // The data without the answers, and where in it each answer came.
  std::string got_data;
  std::vector<size_t> answered_at;
  for (size_t i = offers().size(); i < received.size();) {
    if (received.compare(i, answer.size(), answer) == 0) {
      answered_at.push_back(got_data.size());
      i += answer.size();
    } else {
      got_data.push_back(received[i++]);
    }
  }
  EXPECT_TRUE(got_data == data) << "the output arrived changed: " << got_data.size() << " bytes of "
                                << data.size();
  EXPECT_EQ(answered_at.size(), size_t(requests));
  for (size_t at : answered_at) EXPECT_TRUE(boundaries.count(at)) << "an answer inside a write, at " << at;
}
