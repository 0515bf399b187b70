// The web terminal: GET /term, a page that draws the BBS on a canvas in the
// VGA font and sends the caller's keys back, and GET /term/ws, the
// WebSocket that carries raw terminal bytes both ways between that page and
// an ordinary caller session of connection kind "Web".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "session/session.hpp"
#include "web/http.hpp"

namespace kestrove {

class WebRouter;
struct WebState;

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The query string's pairs; the first of a repeated name counts.
QueryMap query_map(std::string_view query);

// The named parameter as a number within [lo, hi], else `fallback`: the
// value trimmed of white space, decimal digits after an optional "+", at
// most 65535.
uint16_t query_number_or(const QueryMap& q, std::string_view name, uint16_t lo, uint16_t hi, uint16_t fallback);

// The terminal's size asked for by a page or socket query: cols 40-132
// (80), rows 10-60 (24).
struct TermSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};
TermSize webterm_size(const QueryMap& q);

inline constexpr std::string_view kWebTermOff = "The web terminal is switched off on this BBS.";

// The whole page for the settings and size.
std::string webterm_page_html(const Config& c, TermSize size);

// GET /term.
boost::asio::awaitable<HttpResponse> webterm_page(std::shared_ptr<WebState> st, const HttpRequest& req);

// The refusal of a request that is no WebSocket handshake (400, or 426
// for another protocol version); none when it is one.
std::optional<HttpResponse> websocket_refusal(const HttpRequest& req);

// GET /term/ws.
boost::asio::awaitable<HttpResponse> webterm_ws(std::shared_ptr<WebState> st, const HttpRequest& req);

// GET /term and GET /term/ws.
WebRouter webterm_router();

// ---- The bridge's measures ----

inline constexpr size_t kWebTermPipeBytes = 32768;     // each way
inline constexpr size_t kWebTermMessageMax = 65536;    // a browser message or frame
inline constexpr size_t kWebTermSendPiece = 8192;      // session output per message
inline constexpr std::chrono::seconds kWebTermPing{25};

// What runs the call's session (caller_session; tests put their own).
using WebTermSessionRunner = std::function<boost::asio::awaitable<void>(SessionStart)>;

}  // namespace kestrove
