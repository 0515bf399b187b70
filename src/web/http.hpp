// The web site's own view of HTTP: a request as the handlers see it and the
// answer they give. The server (web/server.cpp) is the one place that speaks
// Beast; everything above it works on these plain records, so pages and
// their tests need no Boost beyond the awaitable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/session.hpp"

namespace kestrove {

struct User;

// A header as received or to be sent; names compare without ASCII case.
struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpHeaders {
  std::vector<HttpHeader> list;  // in the order received

  // The first value under the name, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value under the name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name, std::string value) { list.push_back({std::move(name), std::move(value)}); }
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before any "?", as sent (not decoded)
  std::string query;   // after the first "?", without it; empty when none
  HttpHeaders headers;
  std::string body;
  // The body stopped at the size limit: only a multipart reader gets such a
  // request (the others are refused with 413 before their handler runs).
  bool body_over_limit = false;
  SocketAddr peer;  // the TCP connection's peer
  // Set by the router once the route's caller check has passed: the sysop
  // as just read (a sysop route), the sysop's id from a live session (a
  // route whose page reads the record with its own reads), or the member's
  // id from a live session (a member route; the same).
  std::shared_ptr<const User> sysop;
  std::optional<int64_t> sysop_id;
  int64_t sysop_stamp = 0;  // the sysop session's credentials stamp
  std::optional<int64_t> member_id;
  int64_t member_stamp = 0;  // the member session's credentials stamp
};

// Taken over by a handler that answers with a protocol switch (the web
// terminal's WebSocket); defined where it is used, with Beast.
struct HttpUpgrade;

// A body made piece by piece while it is sent (a download). The server
// announces `length()` as Content-Length, calls next() on the blocking pool
// (it may read the disk) until the pieces add up to the length, and calls
// complete() there once the last byte has been written to the client. When
// next() ends early or throws, the connection is closed and complete() is
// never called; pieces past the length are never sent.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  virtual uint64_t length() const = 0;
  virtual std::optional<std::string> next() = 0;
  virtual void complete() {}
  // A body that is a stretch of an open file, from `offset` for length()
  // bytes: the server hands it to the kernel and calls next() only where the
  // kernel can't send it. fd -1: no such file.
  struct FileStretch {
    int fd = -1;
    uint64_t offset = 0;
  };
  virtual FileStretch file_stretch() const { return {}; }
};

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this buffer instead (`body` is then empty): a kept
  // page, sent to every visitor from the one copy.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is this file, sent in chunks as it is read.
  std::optional<std::filesystem::path> file;
  // When set, the body comes from here (see HttpBodySource).
  std::shared_ptr<HttpBodySource> source;
  std::shared_ptr<HttpUpgrade> upgrade;
};

// The byte limit of every request body.
inline constexpr size_t kWebBodyLimit = 4194304;

// Status only, empty body (404, 405, ...).
HttpResponse http_empty(unsigned status);
// A plain-text answer ("text/plain; charset=utf-8").
HttpResponse http_text(unsigned status, std::string text);
// An HTML page ("text/html; charset=utf-8").
HttpResponse http_html(std::string body, unsigned status = 200);
// 303 See Other to the location, with a Set-Cookie header when one is given.
HttpResponse http_see_other(std::string location, std::string set_cookie = {});

// The value of the first "Cookie" header's piece NAME=VALUE: none when there
// is no Cookie header, when that header holds a byte other than TAB or
// visible ASCII, or when no piece (trimmed) begins with the name and "=".
std::optional<std::string> cookie_value(const HttpHeaders& h, std::string_view name);

// Visible ASCII (space to "~") and TAB only.
bool http_plain_ascii(std::string_view v);

}  // namespace kestrove
