// The web server over real sockets: the header deadline and the idle
// deadline on fake time, and shorter on a full site, keep-alive with a file answer sent in chunks, and
// a file's stretch sent by the kernel from its offset, a multipart body
// past the limit handed on cut at the limit, the bind
// errors, a protocol switch taking the socket over, a kept page sent
// from its one shared buffer, and the heads the server writes itself, byte
// for byte as Beast's, and a failed wait of the time-limit watch logged.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/filesend.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/fake_time.hpp"
#include "web/server.hpp"
#include "web/guard.hpp"
#include "web/kept.hpp"
#include "web/upgrade.hpp"
#include "web/web.hpp"

namespace kestrove {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Wire {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{io};
  std::shared_ptr<WebLoad> load = std::make_shared<WebLoad>(16);

  // `spy`, when given, gets a second descriptor of the server's socket (to
  // see what it has not read yet), to be closed before the server closes.
  void serve(WebRouter router, int* spy = nullptr) {
    client.connect(acceptor.local_endpoint());
    tcp::socket server_side = acceptor.accept();
    if (spy) *spy = ::dup(server_side.native_handle());
    auto site = std::make_shared<WebSite>();
    site->state = std::make_shared<WebState>();
    site->router = std::move(router);
    auto place = load->admit("127.0.0.1", true, {}, timers().now());
    asio::co_spawn(io, web_connection(std::move(server_side), SocketAddr{"127.0.0.1", 1}, site, load, place),
                   asio::detached);
  }
  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
};

// Reads until the server closes; gives what came.
asio::awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) co_return got;
  }
}

TEST(WebServer, SlowAndIdleConnectionsAreClosedOnTime) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    FakeTime ft;
    Wire w;
    w.serve(WebRouter{});
    // Half a request, or a whole one and then nothing.
    w.send(complete ? "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" : "GET / HTTP/1.1\r\nHost: x\r\n");
    std::string got;
    std::chrono::nanoseconds closed_at{};
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          got = co_await read_to_end(w.client);
          closed_at = ft.elapsed();
        },
        asio::detached);
    ft.run(w.io);
    EXPECT_EQ(closed_at, std::chrono::nanoseconds(kWebHeaderTime));
    EXPECT_EQ(got.rfind(complete ? "HTTP/1.1 404 Not Found\r\n" : "", 0), 0u) << got;
    EXPECT_EQ(w.load->live(), 0u);
  }
}

// Waits that fail at once with an error other than a cancel.
class BrokenTimers final : public TimerSource {
 public:
  time_point now() const override { return SystemTimers().now(); }
  asio::awaitable<void> sleep_until(time_point) override {
    co_await asio::post(asio::use_awaitable);
    throw boost::system::system_error(asio::error::bad_descriptor);
  }
};

// The connection's time-limit watch: a failure of its wait is logged; its
// cancel when the connection ends is not.
TEST(WebServer, TheTimeLimitWatchLogsAFailureButNotItsCancel) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    auto& sinks = module_logger<"kestrove::web">()->sinks();
    sinks.push_back(sink);
    if (broken) set_timers(std::make_shared<BrokenTimers>());
    Wire w;
    w.serve(WebRouter{});
    w.send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    asio::co_spawn(
        w.io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(w.client); }, asio::detached);
    w.io.run();
    set_timers(nullptr);
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
    std::vector<std::string> watch_lines;
    for (std::string l : sink->last_formatted())
      if (l.find("time limit") != std::string::npos) watch_lines.push_back(l.substr(0, l.find('\n')));
    if (broken) {
      ASSERT_EQ(watch_lines.size(), 1u);
      EXPECT_EQ(watch_lines[0], std::string("error web: a connection's time limit failed: ") +
                                    boost::system::system_error(asio::error::bad_descriptor).what());
    } else {
      EXPECT_TRUE(watch_lines.empty()) << watch_lines[0];
    }
  }
}

// The fuller the site, the less time a client has to send its head: with
// every place taken, the least.
TEST(WebServer, AFullSiteGivesLessTimeToSendAHead) {
  FakeTime ft;
  Wire w;
  w.load = std::make_shared<WebLoad>(2);
  auto other = w.load->admit("198.51.100.1", false, {}, timers().now());
  w.load->answering(other);
  w.serve(WebRouter{});
  w.send("GET / HTTP/1.1\r\nHost: x\r\n");
  std::chrono::nanoseconds closed_at{};
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        co_await read_to_end(w.client);
        closed_at = ft.elapsed();
      },
      asio::detached);
  ft.run(w.io);
  EXPECT_EQ(closed_at, std::chrono::nanoseconds(WebLoad::kHeaderTimeLeast));
  EXPECT_EQ(w.load->live(), 1u);
}

// A body that stops arriving holds its connection no longer than a request
// line that stops does, and a chunk size no body of this site could have,
// or one that does not read, is refused at once with a status line, on fake
// time.
TEST(WebServer, StalledBodiesAndImpossibleChunksEndEarly) {
  struct Case {
    std::string_view what, bytes;
    std::chrono::nanoseconds closed_at;
    std::string_view answer;
  };
  const Case cases[] = {
      {"three bytes of ten", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", kWebHeaderTime, ""},
      {"a chunk, then nothing",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", kWebHeaderTime, ""},
      {"a chunk size of 2^64-1",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nalias=x",
       std::chrono::nanoseconds(0), "HTTP/1.1 400 Bad Request\r\n"},
      {"a chunk past the body limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\nab",
       std::chrono::nanoseconds(0), "HTTP/1.1 400 Bad Request\r\n"},
      {"a chunk size that does not read",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab",
       std::chrono::nanoseconds(0), "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.what));
    FakeTime ft;
    Wire w;
    WebRouter r;
    r.add("POST", "/x", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "ran");
    });
    w.serve(std::move(r));
    w.send(k.bytes);
    std::string got;
    std::chrono::nanoseconds closed_at{};
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          got = co_await read_to_end(w.client);
          closed_at = ft.elapsed();
        },
        asio::detached);
    ft.run(w.io);
    EXPECT_EQ(closed_at, k.closed_at);
    EXPECT_EQ(got.rfind(k.answer, 0), 0u) << got;
    EXPECT_EQ(got.find("ran"), std::string::npos) << got;
    EXPECT_EQ(w.load->live(), 0u);
  }
}

TEST(WebServer, KeepAliveAndFileAnswers) {
  auto dir = testing::make_temp_dir();
  std::string content;
  for (int i = 0; i < 30000; ++i) content += std::to_string(i) + ",";
  std::ofstream(dir / "big.txt", std::ios::binary) << content;

  WebRouter r;
  r.add("GET", "/file", [dir](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    HttpResponse a;
    a.headers.add("Content-Type", "text/plain");
    a.file = dir / "big.txt";
    co_return a;
  });
  r.add("GET", "/text", [](std::shared_ptr<WebState>, const HttpRequest& q) -> asio::awaitable<HttpResponse> {
    co_return http_text(200, "peer " + q.peer.ip + " query " + q.query);
  });
  Wire w;
  w.serve(std::move(r));
  w.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /text?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<http::response<http::string_body>> answers;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        for (int i = 0; i < 2; ++i) {
          http::response<http::string_body> res;
          co_await http::async_read(w.client, buf, res, asio::use_awaitable);
          answers.push_back(std::move(res));
        }
        w.client.close();
      },
      asio::detached);
  w.io.run();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].result_int(), 200u);
  EXPECT_EQ(answers[0].body(), content);
  EXPECT_EQ(answers[1].body(), "peer 127.0.0.1 query a=1");
  EXPECT_TRUE(answers[1].keep_alive());
  EXPECT_EQ(w.load->live(), 0u);
  std::filesystem::remove_all(dir);
}

// A kept page goes out from its one shared buffer to every visitor: each
// answer the store gives holds the same buffer (no copy of the body), and
// the server sends it whole, with its length, and only the head for HEAD.
TEST(WebServer, AKeptPageIsSentFromItsOneSharedBuffer) {
  std::string page;
  for (int i = 0; i < 20000; ++i) page += std::to_string(i) + ";";
  auto kept = std::make_shared<KeptPages>();
  auto settings = std::make_shared<const Config>();
  kept->keep("/", KeptPages::marks(settings), http_html(page));
  auto one = kept->find("/", settings);
  auto two = kept->find("/", settings);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->shared_body);
  EXPECT_EQ(one->shared_body.get(), two->shared_body.get());
  EXPECT_TRUE(one->body.empty());
  EXPECT_EQ(*one->shared_body, page);

  WebRouter r;
  r.add("GET", "/", [kept, settings](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return *kept->find("/", settings);
  });
  Wire w;
  w.serve(std::move(r));
  w.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<http::response<http::string_body>> answers;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        for (int i = 0; i < 3; ++i) {
          http::response_parser<http::string_body> p;
          p.skip(i == 1);  // the HEAD's answer announces a body it does not send
          co_await http::async_read(w.client, buf, p, asio::use_awaitable);
          answers.push_back(p.release());
        }
        w.client.close();
      },
      asio::detached);
  w.io.run();
  ASSERT_EQ(answers.size(), 3u);
  for (int i : {0, 2}) {
    EXPECT_EQ(answers[i].result_int(), 200u);
    EXPECT_EQ(answers[i].body(), page);
    EXPECT_EQ(answers[i][http::field::content_type], "text/html; charset=utf-8");
    EXPECT_TRUE(answers[i].keep_alive());
  }
  EXPECT_EQ(answers[1][http::field::content_length], std::to_string(page.size()));
  EXPECT_TRUE(answers[1].body().empty());
  EXPECT_EQ(w.load->live(), 0u);
}

// What Beast's serializer writes for the answer, as the server wrote every
// answer in memory before it wrote their heads itself.
std::string beast_bytes(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& h : r.headers.list) res.insert(h.name, h.value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

TEST(WebServer, TheHeadsItWritesItselfAreBeastsToTheByte) {
  HttpResponse bare = http_empty(404);
  HttpResponse page = http_html("<p>x</p>");
  add_page_guards(page, true);
  page.headers.add("Cache-Control", "no-store");
  HttpResponse moved = http_see_other("/", "ks_session=; Path=/; Max-Age=0");
  add_page_guards(moved, false);
  HttpResponse twice = http_text(503, "Too many");
  twice.headers.add("Set-Cookie", "a=1");
  twice.headers.add("Set-Cookie", "b=2");
  twice.headers.add("X-Empty", "");
  HttpResponse odd = http_text(299, "odd");  // a status Beast names no reason for
  for (const HttpResponse* r : {&bare, &page, &moved, &twice, &odd})
    for (unsigned version : {10u, 11u})
      for (bool keep : {true, false}) {
        SCOPED_TRACE(std::to_string(r->status) + " 1." + std::to_string(version % 10) + (keep ? " kept" : " closed"));
        const auto head = web_answer_head(*r, version, keep, r->body.size());
        ASSERT_TRUE(head);
        EXPECT_EQ(*head + r->body, beast_bytes(*r, version, keep));
        // The page guards written into the head, as added to the answer.
        for (bool https : {false, true}) {
          HttpResponse guarded = *r;
          add_page_guards(guarded, https);
          const auto with = web_answer_head(*r, version, keep, r->body.size(), https);
          ASSERT_TRUE(with);
          EXPECT_EQ(*with + r->body, beast_bytes(guarded, version, keep)) << (https ? "https" : "http");
        }
      }
  // Left to Beast: no body by status, framing headers of the answer's own,
  // and values Beast would trim.
  HttpResponse own_length = http_text(200, "abc");
  own_length.headers.add("Content-Length", "3");
  HttpResponse own_connection = http_text(200, "abc");
  own_connection.headers.add("connection", "upgrade");
  HttpResponse blank_edge = http_text(200, "abc");
  blank_edge.headers.add("X-Note", "a ");
  for (const HttpResponse& r : {http_empty(204), http_empty(304), http_empty(101), own_length, own_connection,
                                blank_edge})
    EXPECT_FALSE(web_answer_head(r, 11, true, r.body.size())) << r.status;
}

// A body source: pieces of a text, announced as `length`; counts how
// often the server reported the whole body written.
class TextSource : public HttpBodySource {
 public:
  TextSource(std::string text, uint64_t length, std::shared_ptr<int> completed)
      : text_(std::move(text)), length_(length), completed_(std::move(completed)) {}
  uint64_t length() const override { return length_; }
  std::optional<std::string> next() override {
    if (at_ >= text_.size()) return std::nullopt;
    std::string piece = text_.substr(at_, 1000);
    at_ += piece.size();
    return piece;
  }
  void complete() override { ++*completed_; }

 private:
  std::string text_;
  size_t at_ = 0;
  uint64_t length_;
  std::shared_ptr<int> completed_;
};

TEST(WebServer, BodySourcesSendTheAnnouncedLengthAndCountOnlyWholeBodies) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ";";
  struct Case {
    const char* what;
    size_t have;     // bytes the source gives
    uint64_t length; // bytes announced
    bool whole;      // the answer arrives whole and is counted
  };
  const Case cases[] = {
      {"exact", text.size(), text.size(), true},
      {"grown since the length was taken", text.size(), 5000, true},
      {"shrunk since", 2500, text.size(), false},
      {"empty", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto completed = std::make_shared<int>(0);
    const std::string body = text.substr(0, c.have);
    WebRouter r;
    r.add("GET", "/get", [&](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      HttpResponse a;
      a.headers.add("Content-Type", "application/octet-stream");
      a.source = std::make_shared<TextSource>(body, c.length, completed);
      co_return a;
    });
    r.add("GET", "/text", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "after");
    });
    FakeTime ft;
    Wire w;
    w.serve(std::move(r));
    w.send("GET /get HTTP/1.1\r\nHost: x\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          got = co_await read_to_end(w.client);
        },
        asio::detached);
    // The client reads until the server closes: after a whole answer and
    // the next, at the idle deadline (fake time).
    ft.run(w.io);
    const std::string head_end = "\r\n\r\n";
    const size_t h = got.find(head_end);
    ASSERT_NE(h, std::string::npos);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.length)), std::string::npos);
    if (c.whole) {
      EXPECT_EQ(got.substr(h + 4, c.length), text.substr(0, c.length));
      EXPECT_NE(got.find("after", h + 4 + c.length), std::string::npos);
      EXPECT_EQ(*completed, 1);
    } else {
      EXPECT_EQ(got.size(), h + 4 + c.have);  // closed after what there was
      EXPECT_EQ(*completed, 0);
    }
  }
}

// A body that is a stretch of a file: the kernel sends it, so a pulled
// piece is a fault here.
class StretchSource : public HttpBodySource {
 public:
  StretchSource(int fd, uint64_t offset, uint64_t length, std::shared_ptr<int> completed)
      : fd_(fd), offset_(offset), length_(length), completed_(std::move(completed)) {}
  ~StretchSource() override { ::close(fd_); }
  uint64_t length() const override { return length_; }
  std::optional<std::string> next() override {
    ADD_FAILURE() << "a piece was pulled";
    return std::nullopt;
  }
  FileStretch file_stretch() const override { return {fd_, offset_}; }
  void complete() override { ++*completed_; }

 private:
  int fd_;
  uint64_t offset_, length_;
  std::shared_ptr<int> completed_;
};

TEST(WebServer, AFileStretchGoesOutFromItsOffsetThroughTheKernel) {
  auto dir = testing::make_temp_dir();
  std::string content(size_t(2 * kFileSendStep + 999), '\0');
  uint32_t x = 7;
  for (char& ch : content) {
    x = x * 1103515245u + 12345u;
    ch = char(x >> 16);
  }
  std::ofstream(dir / "big.bin", std::ios::binary) << content;
  const struct Case {
    uint64_t offset, length;
    bool whole;  // the file holds all of it
  } cases[] = {
      {kFileSendStep + 3, content.size() - kFileSendStep - 3, true},  // the rest, past a step
      {5, kFileSendStep + 10, true},                                  // a stretch inside
      {content.size() - 10, 20, false},                               // the file is shorter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto completed = std::make_shared<int>(0);
    WebRouter r;
    r.add("GET", "/get", [&](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      HttpResponse a;
      a.status = 206;
      a.source = std::make_shared<StretchSource>(::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC), c.offset,
                                                 c.length, completed);
      co_return a;
    });
    r.add("GET", "/text", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "after");
    });
    FakeTime ft;
    Wire w;
    w.serve(std::move(r));
    w.send("GET /get HTTP/1.1\r\nHost: x\r\n\r\nGET /text HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    asio::co_spawn(
        w.io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(w.client); }, asio::detached);
    ft.run(w.io);
    const size_t h = got.find("\r\n\r\n");
    ASSERT_NE(h, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 206 ")) << got.substr(0, h);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.length)), std::string::npos);
    if (c.whole) {
      EXPECT_TRUE(got.substr(h + 4, c.length) == content.substr(c.offset, c.length));
      EXPECT_NE(got.find("after", h + 4 + c.length), std::string::npos);
      EXPECT_EQ(*completed, 1);
    } else {
      EXPECT_EQ(got.size(), h + 4 + (content.size() - c.offset));  // closed after what there was
      EXPECT_EQ(*completed, 0);
    }
  }
  std::filesystem::remove_all(dir);
}

// Every length and chunk size a client sends is read without wrapping (at
// 0, the body limit, one past it, 2^63, 2^64 - 1 and 2^64), and a body
// framed by a coding this server does not read is refused with the
// connection closed, so nothing after it is taken for a request.
TEST(WebServer, EveryLengthChunkSizeAndCodingIsReadWithoutWrapping) {
  const std::string limit(kWebBodyLimit, 'x');
  const std::string half(kWebBodyLimit / 2 + 1, 'x');
  auto post = [](std::string_view heads, std::string_view body) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\n" + std::string(heads) + "\r\n" + std::string(body);
  };
  auto chunked = [&](std::string_view chunks) { return post("Transfer-Encoding: chunked\r\n", chunks); };
  auto chunk = [](const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  struct Case {
    std::string what, bytes, status;
    bool kept;  // the next request on the connection is answered
  };
  const Case cases[] = {
      {"length 0", post("Content-Length: 0\r\n", ""), "200", true},
      {"length at the limit", post(fmt::format("Content-Length: {}\r\n", limit.size()), limit), "200", true},
      {"length one past the limit", post(fmt::format("Content-Length: {}\r\n", limit.size() + 1), "ab"), "413", false},
      {"length 2^63", post("Content-Length: 9223372036854775808\r\n", "ab"), "413", false},
      {"length 2^64 - 1", post("Content-Length: 18446744073709551615\r\n", "ab"), "413", false},
      {"length 2^64", post("Content-Length: 18446744073709551616\r\n", "ab"), "400", false},
      {"chunked, no data", chunked("0\r\n\r\n"), "200", true},
      {"one chunk at the limit", chunked(chunk(limit) + "0\r\n\r\n"), "200", true},
      {"one chunk one past the limit", chunked("400001\r\nab"), "400", false},
      {"two chunks past the limit", chunked(chunk(half) + chunk(half) + "0\r\n\r\n"), "413", false},
      {"a chunk of 2^63", chunked("8000000000000000\r\nab"), "400", false},
      {"a chunk of 2^64 - 1", chunked("ffffffffffffffff\r\nab"), "400", false},
      {"a chunk of 2^64", chunked("10000000000000000\r\nab"), "400", false},
      {"chunked in capitals, blanks and empty items",
       post("Transfer-Encoding: , CHUNKED \r\n", "3\r\nabc\r\n0\r\n\r\n"), "200", true},
      {"an unknown coding with a length", post("Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", ""), "501",
       false},
      {"an unknown coding", post("Transfer-Encoding: gzip\r\n", "ab"), "501", false},
      {"an unknown coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), "501", false},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), "400", false},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), "400", false},
      {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "400", false},
      {"no coding named", post("Transfer-Encoding: ,\r\n", ""), "400", false},
      {"a length, then chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "400",
       false},
      {"chunked, then a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), "400",
       false},
      {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nHost: x\r\nOrigin: http://x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400",
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeTime ft;
    Wire w;
    WebRouter r;
    r.add("POST", "/x", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "ran-x");
    });
    r.add("GET", "/y", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "ran-y");
    });
    w.serve(std::move(r));
    std::string got;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          const std::string whole = k.bytes + "GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
          co_await asio::async_write(w.client, asio::buffer(whole), asio::as_tuple(asio::use_awaitable));
          w.client.shutdown(tcp::socket::shutdown_send);
          got = co_await read_to_end(w.client);
        },
        asio::detached);
    ft.run(w.io);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + k.status + " ", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(got.find("ran-x") != std::string::npos, k.status == "200") << got.substr(0, 300);
    EXPECT_EQ(got.find("ran-y") != std::string::npos, k.kept) << got.substr(0, 300);
    if (!k.kept) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 300);
    }
    EXPECT_EQ(w.load->live(), 0u);
  }
}

// The answers in `bytes`, one after another: "STATUS BODY" each, and
// " (close)" after one that ends the connection.
std::vector<std::string> answers_in(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    const size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !p.is_done()) {
      out.push_back(std::string(ec == http::error::need_more ? "incomplete: " : "unreadable: ") +
                    std::string(bytes.substr(0, 80)));
      break;
    }
    // A long body (all of one byte, in these tests) by its length and byte.
    const std::string& body = p.get().body();
    const bool one_byte = body.size() > 64 && body.find_first_not_of(body[0]) == std::string::npos;
    out.push_back(std::to_string(p.get().result_int()) + " " +
                  (one_byte ? fmt::format("{} x {}", body.size(), body[0]) : body));
    if (!p.get().keep_alive()) out.back() += " (close)";
    bytes.remove_prefix(used);
  }
  return out;
}

// However a request's bytes come, in one write with others, a byte at a
// time, the body long after the head, or after the last answer was read,
// each is answered once and in order, the connection kept until a request
// or the client's close ends it; a head cut short by the close is refused.
// Each piece is sent once the server has read all before it; the client
// closes its side after the last.
TEST(WebServer, RequestsAreAnsweredInOrderHoweverTheirBytesCome) {
  const std::string big(100000, 'b');
  auto post = [](std::string_view body) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
  };
  auto get = [](std::string_view q, std::string_view more = "") {
    return fmt::format("GET /n?{} HTTP/1.1\r\nHost: x\r\n{}\r\n", q, more);
  };
  auto bytewise = [](std::string_view text) {
    std::vector<std::string> out;
    for (char ch : text) out.emplace_back(1, ch);
    return out;
  };
  struct Piece {
    std::string bytes;
    bool answered = false;  // the next piece waits for one more answer
  };
  struct Case {
    std::string what;
    std::vector<Piece> pieces;
    std::vector<std::string> answers;
  };
  std::vector<Case> cases = {
      {"pipelined in one write",
       {{post("x=1") + get("a") + post("") + get("b")}},
       {"200 body x=1", "200 query a", "200 body ", "200 query b"}},
      {"a head a byte at a time", {}, {"200 query slow"}},
      {"a body long after its head, in two pieces",
       {{"POST /echo HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nContent-Length: 5\r\n\r\n"}, {"ab"}, {"cde"}},
       {"200 body abcde"}},
      {"a chunked body in pieces",
       {{"POST /echo HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nTransfer-Encoding: chunked\r\n\r\n3\r"},
        {"\nabc\r\n2\r\nde"},
        {"\r\n0\r\n\r\n"}},
       {"200 body abcde"}},
      {"kept alive, each after the last answer",
       {{get("1"), true}, {post("y=2"), true}, {get("3"), true}},
       {"200 query 1", "200 body y=2", "200 query 3"}},
      {"the next head begun in the first one's write",
       {{get("1") + "GET /n?2 HT"}, {"TP/1.1\r\nHo"}, {"st: x\r\n\r\n"}},
       {"200 query 1", "200 query 2"}},
      {"a large answer that the socket takes in parts, then the next",
       {{"GET /big HTTP/1.1\r\nHost: x\r\n\r\n" + get("after")}},
       {"200 100000 x b", "200 query after"}},
      {"Connection: close ends it", {{get("1", "Connection: close\r\n") + get("2")}}, {"200 query 1 (close)"}},
      {"HTTP/1.0 ends it", {{"GET /n?1 HTTP/1.0\r\nHost: x\r\n\r\n" + get("2")}}, {"200 query 1 (close)"}},
      {"a head cut short by the close", {{get("1") + "GET /n?2 HTTP/1.1\r\nHo"}},
       {"200 query 1", "400 Bad request (close)"}},
      {"a body cut short by the close", {{get("1"), true}, {post("abc").substr(0, post("abc").size() - 1)}},
       {"200 query 1"}},
      {"the close right after an answer", {{get("1"), true}}, {"200 query 1"}},
  };
  for (const std::string& b : bytewise(get("slow"))) cases[1].pieces.push_back({b});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WebRouter r;
    r.add("POST", "/echo", [](std::shared_ptr<WebState>, const HttpRequest& q) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "body " + q.body);
    });
    r.add("GET", "/n", [](std::shared_ptr<WebState>, const HttpRequest& q) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, "query " + q.query);
    });
    r.add("GET", "/big", [&big](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return http_text(200, big);
    });
    Wire w;
    int spy = -1;
    w.serve(std::move(r), &spy);
    ASSERT_GE(spy, 0);
    // A small send buffer: a large answer goes out in many writes.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(spy, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string got;
    bool stuck = false;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          size_t seen = 0;
          for (size_t i = 0; i < k.pieces.size(); ++i) {
            co_await asio::async_write(w.client, asio::buffer(k.pieces[i].bytes), asio::use_awaitable);
            if (i + 1 == k.pieces.size()) break;
            // The server has read every byte so far (its loop runs between
            // the looks), or has stopped reading, which fails the case.
            int unread = 1;
            for (int looks = 0; looks < 100000 && unread > 0; ++looks) {
              co_await asio::post(asio::use_awaitable);
              if (::ioctl(spy, FIONREAD, &unread) != 0) unread = 1;
            }
            if (unread > 0) {
              stuck = true;
              break;
            }
            if (k.pieces[i].answered) {
              char buf[4096];
              auto whole = [&got] {
                const auto a = answers_in(got);
                return a.empty() || a.back().rfind("incomplete", 0) != 0 ? a.size() : a.size() - 1;
              };
              while (whole() <= seen) {
                size_t n = co_await w.client.async_read_some(asio::buffer(buf), asio::use_awaitable);
                got.append(buf, n);
              }
              seen = whole();
            }
          }
          ::close(spy);
          w.client.shutdown(tcp::socket::shutdown_send);
          got += co_await read_to_end(w.client);
        },
        asio::detached);
    w.io.run();
    EXPECT_FALSE(stuck);
    EXPECT_EQ(answers_in(got), k.answers);
    EXPECT_EQ(w.load->live(), 0u);
  }
}

TEST(WebServer, MultipartPastTheLimitIsCutThere) {
  auto seen = std::make_shared<std::pair<size_t, bool>>();
  WebRouter r;
  r.add("POST", "/up", [seen](std::shared_ptr<WebState>, const HttpRequest& q) -> asio::awaitable<HttpResponse> {
    *seen = {q.body.size(), q.body_over_limit};
    co_return http_text(200, "seen");
  });
  r.add("POST", "/form", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return http_text(200, "ran");
  });
  for (bool multipart : {true, false}) {
    Wire w;
    w.serve(r);
    std::string body(kWebBodyLimit + 10, 'x');
    std::string head = std::string("POST ") + (multipart ? "/up" : "/form") +
                       " HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nContent-Type: " +
                       (multipart ? "multipart/form-data; boundary=b" : "application/x-www-form-urlencoded") +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string got;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          auto whole = head + body;
          co_await asio::async_write(w.client, asio::buffer(whole), asio::as_tuple(asio::use_awaitable));
          w.client.shutdown(tcp::socket::shutdown_send);
          got = co_await read_to_end(w.client);
        },
        asio::detached);
    w.io.run();
    if (multipart) {
      EXPECT_EQ(seen->first, kWebBodyLimit);
      EXPECT_TRUE(seen->second);
      EXPECT_NE(got.find("seen"), std::string::npos);
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << got.substr(0, 200);
      EXPECT_NE(got.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
      EXPECT_EQ(got.find("ran"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

TEST(WebServer, ATakenPortEndsTheTaskWithTheNamedBindError) {
  asio::io_context io;
  tcp::acceptor taken{io, {asio::ip::make_address("127.0.0.1"), 0}};
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::string error;
  asio::co_spawn(io, web_listener(address, nullptr), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      error = x.what();
    }
  });
  io.run();
  // Named as every listener names its bind failure.
  EXPECT_EQ(error, "web: bind " + address + ": " + boost::system::error_code(asio::error::address_in_use).message());

  asio::io_context io2;
  asio::co_spawn(io2, web_listener("no-such-host.invalid:80", nullptr), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      error = x.what();
    }
  });
  io2.run();
  EXPECT_EQ(error, "web: bind no-such-host.invalid:80: could not resolve to any address");
}

}  // namespace
}  // namespace kestrove

namespace kestrove {
namespace {

TEST(WebServer, AnUpgradeTakesTheConnectionOver) {
  WebRouter r;
  r.add("GET", "/term/ws", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    HttpResponse a;
    a.upgrade = std::make_shared<HttpUpgrade>();
    a.upgrade->run = [](tcp::socket s, boost::beast::flat_buffer buf,
                        http::request<http::empty_body> req) -> asio::awaitable<void> {
      // What the client sent past the request arrives with the socket.
      std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + std::string(req[http::field::upgrade]) +
                          " " + ahead;
      co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
    };
    co_return a;
  });
  Wire w;
  w.serve(std::move(r));
  // From the site's own page: the router lets no other handshake through.
  w.send("GET /term/ws HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nEARLY");
  std::string got;
  asio::co_spawn(
      w.io, [&]() -> asio::awaitable<void> { got = co_await read_to_end(w.client); }, asio::detached);
  w.io.run();
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nwebsocket EARLY");
  EXPECT_EQ(w.load->live(), 0u);
}

}  // namespace
}  // namespace kestrove
