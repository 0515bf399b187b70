// A request as a browser sends it from one of the site's own pages: the
// Host the site is reached at and, unless the test set its own, an Origin
// naming it. The site refuses any request that changes state without one.
#pragma once

#include "base/fsutil.hpp"
#include "web/http.hpp"

namespace kestrove::testing {

inline constexpr const char* kSiteHost = "bbs.example";
inline constexpr const char* kSiteOrigin = "http://bbs.example";

inline HttpRequest& from_site(HttpRequest& req) {
  bool host = false, origin = false;
  for (const auto& h : req.headers.list) {
    host = host || ascii_iequals(h.name, "Host");
    origin = origin || ascii_iequals(h.name, "Origin") || ascii_iequals(h.name, "Referer");
  }
  if (!host) req.headers.add("Host", kSiteHost);
  if (!origin) req.headers.add("Origin", kSiteOrigin);
  return req;
}

// The answer with its body as sent: a kept page's shared body in `body`.
inline HttpResponse as_sent(HttpResponse r) {
  if (r.shared_body) {
    r.body = *r.shared_body;
    r.shared_body.reset();
  }
  return r;
}

}  // namespace kestrove::testing
