// Where a request came from, and the site's own answers when a request is
// refused before its handler runs. A page served anywhere else, another
// port of this host included, can make a browser send a form here with the
// sysop's or a member's cookie (SameSite treats every port of a host as
// one site), so every request that changes something must name this site
// as its origin. The router applies it to every route; no handler checks
// on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "web/http.hpp"

namespace kestrove {

struct Config;
struct User;
struct WebState;

// "scheme://host[:port]" of an Origin header's value or of a Referer URL:
// scheme and host in lower case, the scheme's default port (80, 443) left
// out. None for anything else: "null", no "://", an empty host, user info,
// a port that is no number, bytes other than visible ASCII.
std::optional<std::string> origin_of(std::string_view url);

// This site as a browser names it: "http://" and the Host header. When the
// connection comes from one of the trusted proxies, the first entry of its
// X-Forwarded-Proto and X-Forwarded-Host stands in for the scheme and the
// host. None without a usable host.
std::optional<std::string> own_origin(const std::vector<std::string>& trusted, const HttpRequest& req);

// The request came over https: a trusted proxy's X-Forwarded-Proto (its
// first entry) says "https". This server itself speaks plain HTTP only.
bool came_over_https(const std::vector<std::string>& trusted, const HttpRequest& req);
// "; Secure" for a cookie set in answer to a request that came over https,
// else the empty text.
std::string_view cookie_secure_attribute(const std::vector<std::string>& trusted, const HttpRequest& req);

// The headers every answer carries, unless its handler set them: no type
// sniffing, the address of a page to this site only, no framing by other
// sites (the content policy lets the pages' own inline scripts and styles
// and the terminal's WebSocket to this site work), and, over https, the
// promise to use nothing else.
void add_page_guards(HttpResponse& r, bool https);
// The same headers as the lines of an answer's head ("Name: value\r\n"),
// appended to `head` in the order add_page_guards adds them, for a head
// written as text: what `r` would carry after add_page_guards, without
// making them strings of their own.
void append_page_guard_lines(std::string& head, const HttpResponse& r, bool https);
// At most the bytes append_page_guard_lines appends.
size_t page_guard_lines_size();

// The check: the Origin header, or when there is none the Referer, must be
// this site's own origin. A request with neither is refused: a browser sends
// Origin with every form post. `why` says, for the log, what was wrong.
struct OriginVerdict {
  bool ok = false;
  std::string why;
};
OriginVerdict origin_verdict(const std::vector<std::string>& trusted, const HttpRequest& req);

// The address is on the "ip-silent" or "ip" list (looked up on the blocking
// pool; the answer is kept a second, so a hand edit of a list counts for the
// web pages within a second). No side effect.
boost::asio::awaitable<bool> web_address_listed(std::shared_ptr<WebState> st, std::string addr);
// Listed, or blocked after failed log-ins: the member pages, the sysop
// log-in and the sysop pages refuse it alike. The lock-out's answer is kept
// on the loop until a block is set or lifted (or the block seen ends), so a
// new block counts at the next request and asking takes no shared lock.
boost::asio::awaitable<bool> web_address_refused(std::shared_ptr<WebState> st, std::string addr);
// The same from the loop's memory alone, without a wait, when the lists'
// answer it holds for the address still stands for settings `c`; none
// otherwise (ask web_address_refused then).
std::optional<bool> web_address_refused_kept(const WebState& st, const std::shared_ptr<const Config>& c,
                                             const std::string& addr);

// The member a page under /bbs is framed for: the record of the request's
// live member session; none elsewhere, for a visitor, or when the record
// cannot be read (that is logged: an error page does not fail in turn).
boost::asio::awaitable<std::optional<User>> framed_member(std::shared_ptr<WebState> st, const HttpRequest& req);

// The site's frame around a short page: the member frame below /bbs (with
// the member's menu when one is given), the public one elsewhere; no-store,
// with the status given.
HttpResponse web_site_page(const WebState& st, std::string_view path, unsigned status, std::string_view title,
                           std::string_view body, const std::optional<User>& member = std::nullopt);

// 403: the request did not come from this site's pages; nothing was done.
// A link that changes something (a charged download) opened from a
// bookmark or a new tab has no page of this site behind it: the refusal
// offers the same request again from its own page, which is this site's.
HttpResponse forged_refusal(const WebState& st, const HttpRequest& req,
                            const std::optional<User>& member = std::nullopt);
inline constexpr std::string_view kForgedText =
    "This request did not come from this site's own pages, so nothing was done. Open the page here and try "
    "again.";

// 403 "Not allowed" for a listed or locked-out address.
inline constexpr std::string_view kNotAllowedBody =
    "<section><h2>Not allowed</h2><p>Your address is not allowed to use this BBS.</p></section>";
HttpResponse not_allowed_page(const WebState& st, const HttpRequest& req);

// 404 for a page the site does not have (or no longer has).
HttpResponse not_found_page(const WebState& st, const HttpRequest& req,
                            const std::optional<User>& member = std::nullopt);
// 400 for a link whose values a handler refused (a screen name that would
// leave its folder, ...).
HttpResponse bad_link_page(const WebState& st, const HttpRequest& req,
                           const std::optional<User>& member = std::nullopt);
// 500 for a page or action that failed; the router has logged why.
inline constexpr std::string_view kUnreadText =
    "This page could not be read just now; the reason is in the BBS's log. Try again in a little while.";
HttpResponse unread_page(const WebState& st, const HttpRequest& req, const std::optional<User>& member = std::nullopt);

// What a sysop page's script is told when its session is gone (403).
inline constexpr std::string_view kScriptLoggedOut = "Log in again (sysops only).";

}  // namespace kestrove
