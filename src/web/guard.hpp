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

#include "web/http.hpp"

namespace kestrove {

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

// Whether the request changes state and so must pass the check: every
// method but GET and HEAD, and the GET routes that change something (a
// charged download, joining a chat room). The router asks it for every
// route.
bool web_changes_state(std::string_view method, std::string_view path);

// The check: the Origin header, or when there is none the Referer, must be
// this site's own origin. A request with neither is refused: a browser sends
// Origin with every form post. `why` says, for the log, what was wrong.
struct OriginVerdict {
  bool ok = false;
  std::string why;
};
OriginVerdict origin_verdict(const std::vector<std::string>& trusted, const HttpRequest& req);

// The site's frame around a short page: the member frame below /bbs, the
// public one elsewhere; no-store, with the status given.
HttpResponse web_site_page(const WebState& st, std::string_view path, unsigned status, std::string_view title,
                           std::string_view body);

// 403: the request did not come from this site's pages; nothing was done.
HttpResponse forged_refusal(const WebState& st, const HttpRequest& req);
inline constexpr std::string_view kForgedText =
    "This request did not come from this site's own pages, so nothing was done. Open the page here and try "
    "again.";

// 404 for a page the site does not have (or no longer has).
HttpResponse not_found_page(const WebState& st, const HttpRequest& req);
// 400 for a link whose values a handler refused (a screen name that would
// leave its folder, ...).
HttpResponse bad_link_page(const WebState& st, const HttpRequest& req);

}  // namespace kestrove
