// The web terminal: the query numbers, the page and the socket's refusals
// through the site's router, and the bridge on a loopback socket with a
// WebSocket client and a session double: input either way, both ways of
// ending, the message limit, a paste bigger than the pipe while the session
// writes a long screen, and the keep-alive pings on fake time.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>

#include "server/server.hpp"
#include "term/term.hpp"
#include "textkit/utf8.hpp"
#include "term/vga_font.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/fake_time.hpp"
#include "tests/support/term_support.hpp"
#include "web/address.hpp"
#include "web/term/bridge.hpp"
#include "web/term/webterm.hpp"
#include "web/upgrade.hpp"
#include "web/web.hpp"
#include "tests/support/site_request.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::make_temp_dir;
using testing::run_fake;

// Each number is judged alone: one that is missing, unreadable or out of range falls back to its
// default, 80 or 24, without touching the other.
TEST(WebTermQuery, NumbersWithinTheirRange) {
  struct Case {
    std::string query;
    uint16_t cols, rows;
  };
  // Values outside the range are not pulled to its edge: 20 and 200 both give 80 columns. Spaces
  // around a number are dropped, so "cols=+100", which decodes to " 100", gives 100. Names are
  // matched with case, and of two equal names the first counts.
  const Case cases[] = {
      {"", 80, 24},
      {"cols=132&rows=60", 132, 60},
      {"cols=20", 80, 24},
      {"cols=200", 80, 24},
      {"cols=abc", 80, 24},
      {"cols=+100", 100, 24},
      {"rows=%2030%20", 80, 30},
      {"rows=+30+", 80, 30},  // "+" is a space in a query
      {"cols=-50", 80, 24},
      {"cols=+", 80, 24},
      {"cols=", 80, 24},
      {"cols=1e2", 80, 24},
      {"cols=99999999999", 80, 24},
      {"cols=0040&rows=10", 40, 10},
      {"Cols=100", 80, 24},
      {"cols=100&cols=50", 100, 24},
  };
  for (const auto& c : cases) {
    TermSize s = webterm_size(query_map(c.query));
    EXPECT_EQ(s.cols, c.cols) << c.query;
    EXPECT_EQ(s.rows, c.rows) << c.query;
  }
  // The upper end belongs to the range: 65535 is accepted, and 65536 gives the fallback 7.
  EXPECT_EQ(query_number_or({{"n", "65535"}}, "n", 0, 65535, 7), 65535);
  EXPECT_EQ(query_number_or({{"n", "65536"}}, "n", 0, 65535, 7), 7);
}

TEST(WebTermFont, OneTableOfTheVgaGlyphs) {
  const auto& f = vga_font_8x16();
  // A glyph is 16 bytes, one for each row of pixels, so glyph g starts at byte g * 16.
  auto glyph = [&](int g) { return std::vector<uint8_t>(f.begin() + g * 16, f.begin() + g * 16 + 16); };
  // "A", the full block and the smiling face.
  EXPECT_EQ(glyph('A'), (std::vector<uint8_t>{0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6,
                                               0, 0, 0, 0}));
  EXPECT_EQ(glyph(0xdb), std::vector<uint8_t>(16, 0xff));
  EXPECT_EQ(glyph(1), (std::vector<uint8_t>{0, 0, 0x7e, 0x81, 0xa5, 0x81, 0x81, 0xbd, 0x99, 0x81, 0x81, 0x7e, 0,
                                             0, 0, 0}));
  // 256 glyphs of 16 bytes, with two hex digits a byte, make 8192 characters.
  ASSERT_EQ(vga_font_hex().size(), 8192u);
  // The letter "A" is 0x41 and each glyph takes 32 digits, so this is the same glyph as the first
  // one above, now as text.
  EXPECT_EQ(vga_font_hex().substr(0x41 * 32, 32), "000010386cc6c6fec6c6c6c600000000");
  // The upper half of code page 437: 128 characters, 130 is e acute, 255
  // the no-break space.
  std::u32string high;
  const std::string& text = cp437_high_text();
  // utf8_next() moves at past the character it returns, so the loop needs no step of its own.
  for (size_t at = 0; at < text.size();) high += textkit::utf8_next(text, at);
  ASSERT_EQ(high.size(), 128u);
  // The text starts at code 128, so a code's index is the code less 128: 130 is at index 2.
  EXPECT_EQ(high[130 - 128], U'\u00e9');
  EXPECT_EQ(high[0], U'\u00c7');
  EXPECT_EQ(high[127], U'\u00a0');
}

// Runs the terminal's routes through the real router on fake time, each test with its own
// directory and configuration. Only GET is needed, and nothing goes over a socket, so a switch to
// WebSocket is seen only as a filled-in upgrade in the answer.
class WebTermSite : public ::testing::Test {
 protected:
  void TearDown() override {
    site = {};
    db = Db();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void start(const std::string& toml) {
    std::ofstream(dir / "kestrove.toml") << toml;
    Config c = load_config(dir);
    // The path has to be taken from c before the next line moves it into the server.
    db = db_open(data_dir(c) / "kestrove.db");
    site = web_router(server_new(std::move(c), db));
  }
  HttpResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = "GET";
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (auto& [n, v] : headers) req.headers.add(n, v);
    req.peer = {"203.0.113.5", 40000};
    return testing::as_sent(run_fake(ft, io, site.router.dispatch(site.state, testing::from_site(req))));
  }
  // The headers of a complete WebSocket handshake. Connection is a list, so "Upgrade" has to be
  // found among its words; the version can be changed to provoke a refusal.
  static std::vector<std::pair<std::string, std::string>> handshake(std::string version = "13") {
    return {{"Connection", "keep-alive, Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", std::move(version)},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  }

  FakeTime ft;
  asio::io_context io;
  std::filesystem::path dir = make_temp_dir();
  Db db;
  WebSite site;
};

TEST_F(WebTermSite, ThePageCarriesItsDataAndTheEscapedName) {
  start("[bbs]\nname = \"Tom & Jerry's <BBS>\"\n");
  HttpResponse r = get("/term?cols=100&rows=40");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  const std::string& b = r.body;
  EXPECT_NE(b.find("<title>Terminal - Tom &amp; Jerry's &lt;BBS&gt;</title>"), std::string::npos);
  EXPECT_NE(b.find("&larr; Tom &amp; Jerry's &lt;BBS&gt;</a>"), std::string::npos);
  // The page comes from a template, and none of its name placeholders may be left.
  EXPECT_EQ(b.find("{{NAME}}"), std::string::npos);
  EXPECT_NE(b.find("window.KS = {\"cols\":100,"), std::string::npos);
  EXPECT_NE(b.find("\"rows\":40"), std::string::npos);
  EXPECT_NE(b.find("\"font\":\"" + vga_font_hex() + "\""), std::string::npos);
  EXPECT_NE(b.find("\"high\":\"" + cp437_high_text() + "\""), std::string::npos);
  EXPECT_NE(b.find("function makeScreen("), std::string::npos);
  // 30 columns are out of range, so the data block has the default 80, at the same place as on a
  // page asked for without a query.
  EXPECT_EQ(get("/term?cols=30").body.find("window.KS = {\"cols\":80,"), get("/term").body.find("window.KS = {\"cols\":80,"));
}

TEST_F(WebTermSite, TheDataBlockNeverEndsItsScript) {
  // No text of the data block holds "</" today; the rule is shown on a
  // name that would, put through the same writer.
  start("[bbs]\nname = \"x</script>\"\n");
  HttpResponse r = get("/term");
  size_t data = r.body.find("window.KS = ");
  ASSERT_NE(data, std::string::npos);
  // Searched from the start of the data, so the end tag of an earlier script is not taken for this
  // one.
  size_t end = r.body.find("</script>", data);
  EXPECT_EQ(r.body.substr(data, end - data).find("</"), std::string::npos);
  EXPECT_NE(r.body.find("Terminal - x&lt;/script&gt;"), std::string::npos);
}

TEST_F(WebTermSite, SwitchedOffAndRefusedRequests) {
  start("[servers]\nweb_terminal = false\n");
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The terminal is off in all of these cases. A request that is no proper handshake still gets
  // 400 or 426, and only a good one learns that the terminal is off.
  const Case cases[] = {
      {"/term", {}, 404, std::string(kWebTermOff)},
      {"/term/ws", handshake(), 404, std::string(kWebTermOff)},
      // The handshake checks come first.
      {"/term/ws", {}, 400, "Not a WebSocket handshake"},
      {"/term/ws", handshake("8"), 426, "Upgrade required: WebSocket version 13"},
      {"/term/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, 400,
       "Not a WebSocket handshake"},
  };
  for (const auto& c : cases) {
    HttpResponse r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // A refusal must not carry an upgrade, or the connection would be handed over after it.
    EXPECT_FALSE(r.upgrade) << c.target;
  }
}

TEST_F(WebTermSite, AProperHandshakeSwitches) {
  start("");
  HttpResponse r = get("/term/ws?cols=132&rows=60", handshake());
  EXPECT_EQ(r.status, 101u);
  ASSERT_TRUE(r.upgrade);
  // Only the presence of the function is checked here. What it leads to, the bridge, is tested
  // below on a real socket.
  EXPECT_TRUE(r.upgrade->run);
}

// ---- The bridge ----

// A session double: records what it was handed, takes input, writes what
// the test asks, and ends when told (or at end of stream).
struct Rig;
using Script = std::function<asio::awaitable<void>(Rig&, ConnStream&)>;

// Runs both ends of one call on a single io_context: serve() reads the client's request and hands
// the socket to the bridge, which starts session() and through it the test's script, while the
// test's body plays the browser. The results land in the fields, which are read after run()
// returns.
struct Rig {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which run() then reads back from the acceptor.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  websocket::stream<tcp::socket> client{io};
  Script script;
  std::string via;
  SocketAddr peer;
  uint16_t cols = 0, rows = 0;
  std::string term_type;
  Utf8Choice utf8 = Utf8Choice::Detect;
  std::string input;
  bool saw_end = false;
  // Both flags are set as the last step of their coroutine, so one that hangs or throws leaves its
  // flag false.
  bool session_over = false;
  bool bridge_over = false;

  // Reads until `want` bytes came or the stream ended.
  asio::awaitable<void> take(ConnStream& c, size_t want) {
    std::array<uint8_t, 4096> buf{};
    // The limit is on all input since the session began, not on this call. SIZE_MAX therefore
    // means to read until the stream ends.
    while (input.size() < want) {
      size_t n = co_await c.read_some(buf);
      // A read of no bytes is the end of the stream.
      if (n == 0) {
        saw_end = true;
        co_return;
      }
      input.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  }

  // The start record is taken by value so that it lives in the coroutine's frame for as long as
  // the script runs.
  static asio::awaitable<void> session(Rig* r, SessionStart st) {
    r->via = std::string(st.via);
    r->peer = st.peer;
    {
      // The inner block lets go of the lock before the script is awaited below; a lock held across
      // a wait could block whoever sets the window size.
      std::lock_guard lk(st.window_slot->mutex);
      // Without a pending size cols and rows stay 0, and the check for 100 by 40 fails.
      if (st.window_slot->pending) {
        r->cols = st.window_slot->cols;
        r->rows = st.window_slot->rows;
      }
    }
    r->term_type = st.term_type_slot->get();
    r->utf8 = st.utf8_choice;
    co_await r->script(*r, *st.conn);
    r->session_over = true;
  }

  static asio::awaitable<void> serve(Rig* r, tcp::socket s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    // The bridge takes a request that has already been read. The client sends nothing more until
    // the handshake is answered, so buf cannot be left holding frames that the bridge would miss.
    co_await http::async_read(s, buf, req, asio::use_awaitable);
    // Named arguments: g++ 12 frees a temporary inside an awaited call twice.
    WebTermSessionRunner runner = [r](SessionStart st) { return session(r, std::move(st)); };
    // The session double never uses the server, so a null one does.
    std::shared_ptr<Server> no_server;
    // Deliberately not the loopback address of the socket, so a test can see that the session gets
    // the address passed in.
    SocketAddr client{"198.51.100.7", 4321};
    TermSize size{100, 40};
    co_await webterm_bridge(std::move(s), std::move(req), no_server, client, size, runner);
    r->bridge_over = true;
  }

  // Connects and shakes hands; then runs the client's part.
  void run(std::function<asio::awaitable<void>(Rig&)> body, FakeTime* ft = nullptr) {
    // Connecting before accepting does not hang: the acceptor is already listening, and the system
    // completes the connection in its queue.
    client.next_layer().connect(acceptor.local_endpoint());
    tcp::socket s = acceptor.accept();
    // An exception is thrown again out of the io_context and fails the test; with a detached
    // coroutine it would be lost.
    asio::co_spawn(io, serve(this, std::move(s)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(
        io,
        [this, body]() -> asio::awaitable<void> {
          co_await client.async_handshake("127.0.0.1", "/term/ws?cols=100&rows=40", asio::use_awaitable);
          co_await body(*this);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // With a fake clock the timers are driven by it, so minutes of silence pass at once.
    if (ft)
      ft->run(io);
    else
      io.run();
  }

  // Reads messages until the bridge's Close (or an error): all their bytes.
  asio::awaitable<std::string> read_to_close(beast::error_code* how = nullptr) {
    std::string got;
    for (;;) {
      beast::flat_buffer buf;
      // The error comes back as a value because the close that ends the loop is itself reported as
      // one.
      auto [ec, n] = co_await client.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (how) *how = ec;
        co_return got;
      }
      // Whatever the session writes must arrive as binary messages, none longer than the bridge's
      // piece size.
      EXPECT_TRUE(client.got_binary());
      EXPECT_LE(n, kWebTermSendPiece);
      got += beast::buffers_to_string(buf.cdata());
    }
  }
};

TEST(WebTermBridge, TextAndBinaryAreTheSameInputAndTheSessionIsAWebCaller) {
  Rig r;
  // Returns after two bytes, which ends the session and makes the bridge close the call.
  r.script = [](Rig& rig, ConnStream& c) -> asio::awaitable<void> { co_await rig.take(c, 2); };
  r.run([](Rig& rig) -> asio::awaitable<void> {
    // The same byte, 65 or "A", goes out once as text and once as binary, and must reach the
    // session alike.
    rig.client.text(true);
    const std::string a = "A";
    co_await rig.client.async_write(asio::buffer(a), asio::use_awaitable);
    rig.client.binary(true);
    const uint8_t b65[] = {65};
    co_await rig.client.async_write(asio::buffer(b65), asio::use_awaitable);
    beast::error_code how;
    std::string rest = co_await rig.read_to_close(&how);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(how, websocket::error::closed);
    // The bridge's Close carries no code.
    EXPECT_EQ(rig.client.reason().code, websocket::close_code::none);
  });
  EXPECT_EQ(r.input, "AA");
  EXPECT_EQ(r.via, "Web");
  EXPECT_EQ(r.peer, (SocketAddr{"198.51.100.7", 4321}));
  EXPECT_EQ(r.cols, 100);
  EXPECT_EQ(r.rows, 40);
  EXPECT_EQ(r.term_type, "ansi");
  // The field starts as Detect, so this shows that the bridge itself rules UTF-8 out.
  EXPECT_EQ(r.utf8, Utf8Choice::No);
  EXPECT_TRUE(r.session_over);
  EXPECT_TRUE(r.bridge_over);
}

TEST(WebTermBridge, EitherSideEndsTheCall) {
  struct Case {
    std::string what;
    bool browser_closes;      // else the session ends (log-off, the sysop's hang-up)
    size_t frame = 0;         // a message of this size first
  };
  const Case cases[] = {
      {"the browser's Close", true},
      {"the session's end", false},
      {"a frame over the limit", true, 70000},
      {"a frame at the limit", true, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    // Copied into locals because the script's own parameter is also called c and hides the case.
    bool browser_closes = c.browser_closes;
    size_t frame = c.frame;
    r.script = [browser_closes](Rig& rig, ConnStream& c) -> asio::awaitable<void> {
      const std::string hello = "hello\r\n";
      co_await c.write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      // When the session is to end the call, the script simply returns after its greeting.
      if (browser_closes) co_await rig.take(c, SIZE_MAX);
    };
    std::string got;
    beast::error_code how;
    r.run([&, frame, browser_closes](Rig& rig) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      // Waiting for the greeting makes sure that the session is running before either side ends
      // the call.
      co_await rig.client.async_read(buf, asio::use_awaitable);
      got = beast::buffers_to_string(buf.cdata());
      if (frame) {
        // Sends the message as a single frame, so that its full size meets the limit at once.
        rig.client.auto_fragment(false);
        std::string big(frame, 'x');
        // The bridge may drop the connection while an oversized message is still being sent, so a
        // failed write must not throw.
        auto [wec, wn] = co_await rig.client.async_write(asio::buffer(big), asio::as_tuple(asio::use_awaitable));
        (void)wec;
        // A message of exactly the limit is accepted, so the browser goes on to close normally.
        if (frame <= kWebTermMessageMax) {
          co_await rig.client.async_close(websocket::close_code::normal, asio::use_awaitable);
          co_return;
        }
        std::string rest = co_await rig.read_to_close(&how);
        co_return;
      }
      if (browser_closes) {
        co_await rig.client.async_close(websocket::close_code::normal, asio::use_awaitable);
      } else {
        std::string rest = co_await rig.read_to_close(&how);
        EXPECT_EQ(rest, "");
      }
    });
    EXPECT_EQ(got, "hello\r\n");
    EXPECT_TRUE(r.session_over);
    EXPECT_TRUE(r.bridge_over);
    if (browser_closes) {
      EXPECT_TRUE(r.saw_end);
    }
    if (frame == 65536) {
      EXPECT_EQ(r.input, std::string(65536, 'x'));
    }
    if (frame == 70000) {
      // Of an oversized message nothing at all reaches the session.
      EXPECT_EQ(r.input, "");
      EXPECT_TRUE(how);
    }
    if (!browser_closes) {
      EXPECT_EQ(how, websocket::error::closed);
    }
  }
}

// The session writes a long screen without reading while the browser
// pastes more than the pipe holds: both complete.
TEST(WebTermBridge, APasteBiggerThanThePipeDuringALongScreenCompletes) {
  // The screen is 2 MiB, 512 blocks of 4096 bytes, and the paste is 102400 bytes, 25 pieces of
  // that size.
  constexpr size_t kScreen = 2 << 20, kPaste = 100 * 1024;
  Rig r;
  r.script = [](Rig& rig, ConnStream& c) -> asio::awaitable<void> {
    std::string block(4096, '\xdb');
    for (size_t sent = 0; sent < kScreen; sent += block.size())
      co_await c.write(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    // The session reads nothing until the whole screen is written. If the bridge stopped passing
    // output on while the paste waits for room, each side would wait for the other for good.
    co_await rig.take(c, kPaste);
  };
  std::string paste;
  // A running alphabet shows a lost or swapped piece that equal bytes would hide.
  for (size_t i = 0; i < kPaste; ++i) paste += char('a' + i % 26);
  std::string screen;
  r.run([&](Rig& rig) -> asio::awaitable<void> {
    bool pasted = false;
    // The paste runs beside the reader as a coroutine of its own; a WebSocket stream allows one
    // read and one write at the same time. The session ends only after taking all of the paste, so
    // pasted is true by the time the close arrives.
    asio::co_spawn(
        rig.io,
        [&]() -> asio::awaitable<void> {
          for (size_t at = 0; at < paste.size(); at += 4096) {
            std::string_view piece = std::string_view(paste).substr(at, 4096);
            co_await rig.client.async_write(asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
          }
          pasted = true;
        },
        asio::detached);
    screen = co_await rig.read_to_close();
    EXPECT_TRUE(pasted);
  });
  EXPECT_EQ(screen.size(), kScreen);
  EXPECT_EQ(r.input, paste);
  EXPECT_TRUE(r.bridge_over);
}

TEST(WebTermBridge, ASilentCallIsPingedEveryPeriod) {
  FakeTime ft;
  Rig r;
  r.script = [](Rig& rig, ConnStream& c) -> asio::awaitable<void> { co_await rig.take(c, SIZE_MAX); };
  std::vector<std::chrono::nanoseconds> pings;
  r.run(
      [&](Rig& rig) -> asio::awaitable<void> {
        const auto start = ft.elapsed();
        // The callback is called from within a read, so pings are noticed while read_to_close()
        // waits below.
        rig.client.control_callback([&](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::ping) return;
          pings.push_back(ft.elapsed() - start);
          // After the third ping the close is posted, not started inside the callback, which runs
          // in the middle of the read.
          if (pings.size() == 3)
            asio::post(rig.io, [&] { rig.client.async_close(websocket::close_code::normal, asio::detached); });
        });
        beast::error_code how;
        std::string got = co_await rig.read_to_close(&how);
        EXPECT_EQ(got, "");
      },
      &ft);
  // The client stays silent, so the pings come at exact multiples of 25 seconds on the fake clock.
  EXPECT_EQ(pings, (std::vector<std::chrono::nanoseconds>{25s, 50s, 75s}));
  EXPECT_TRUE(r.saw_end);
  EXPECT_TRUE(r.bridge_over);
}

}  // namespace
}  // namespace kestrove
