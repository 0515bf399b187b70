#include "web/guard.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "server/filter.hpp"
#include "server/server.hpp"
#include "web/address.hpp"
#include "web/form.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace {

bool scheme_ok(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// The first entry of a comma-separated header, trimmed; empty when absent.
std::string_view first_entry(const HttpHeaders& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || !http_plain_ascii(*v)) return {};
  std::string_view s = *v;
  return trim_ascii_space(s.substr(0, s.find(',')));
}

// What the log may show of a header: plain text, not too long.
std::string shown(std::string_view v) {
  if (!http_plain_ascii(v)) return "(not plain text)";
  if (v.size() > 120) return "\"" + std::string(v.substr(0, 120)) + "...\"";
  return "\"" + std::string(v) + "\"";
}

}  // namespace

namespace {

// An origin taken apart, in views of the text it came from: the scheme and
// host as sent (compared without ASCII case), the port only when it is not
// the scheme's own.
struct OriginParts {
  std::string_view scheme;
  std::string_view host;
  uint32_t port = 0;
  bool has_port = false;
};

// A set of bytes looked up in one step: the origin check scans every
// state-changing request's Host and Origin with these, and a loop over the
// set for each byte cost more than the rest of the check.
struct ByteSet {
  bool in[256] = {};
  constexpr explicit ByteSet(std::string_view set) {
    for (char c : set) in[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteSet kNotInAuthority("@ \t\\");
constexpr ByteSet kEndOfAuthority("/?#");
constexpr ByteSet kNotInHost("/?#@");

bool any_of_chars(std::string_view s, const ByteSet& set) {
  for (char c : s)
    if (set.in[static_cast<unsigned char>(c)]) return true;
  return false;
}

size_t first_of_chars(std::string_view s, const ByteSet& set) {
  for (size_t i = 0; i < s.size(); ++i)
    if (set.in[static_cast<unsigned char>(s[i])]) return i;
  return std::string_view::npos;
}

// The authority part ("host[:port]") under a scheme already checked.
bool authority_parts(std::string_view scheme, std::string_view auth, OriginParts& out) {
  if (auth.empty() || any_of_chars(auth, kNotInAuthority)) return false;
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = auth.find(':');
    if (colon != std::string_view::npos) {
      if (auth.find(':', colon + 1) != std::string_view::npos) return false;
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
  }
  if (host.empty() || host == "[]") return false;
  out.scheme = scheme;
  out.host = host;
  out.has_port = false;
  out.port = 0;
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + uint32_t(c - '0');
      if (n > 65535) return false;
    }
    const bool fallback = (ascii_iequals(scheme, "http") && n == 80) || (ascii_iequals(scheme, "https") && n == 443);
    out.has_port = !fallback;
    out.port = n;
  }
  return true;
}

bool url_parts(std::string_view url, OriginParts& out) {
  if (!http_plain_ascii(url)) return false;
  url = trim_ascii_space(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || !scheme_ok(url.substr(0, sep))) return false;
  std::string_view rest = url.substr(sep + 3);
  return authority_parts(url.substr(0, sep), rest.substr(0, first_of_chars(rest, kEndOfAuthority)), out);
}

std::string origin_text(const OriginParts& p) {
  std::string out = ascii_lower(p.scheme) + "://" + ascii_lower(p.host);
  if (p.has_port) out += ":" + std::to_string(p.port);
  return out;
}

bool same_origin(const OriginParts& a, const OriginParts& b) {
  return ascii_iequals(a.scheme, b.scheme) && ascii_iequals(a.host, b.host) && a.has_port == b.has_port &&
         (!a.has_port || a.port == b.port);
}

bool own_parts(const std::vector<std::string>& trusted, const HttpRequest& req, OriginParts& out) {
  std::string_view scheme = "http";
  std::string_view host;
  if (auto h = req.headers.get("Host"); h && http_plain_ascii(*h)) host = trim_ascii_space(*h);
  if (!trusted.empty() && trusted_proxy_match(trusted, ip_canonical(req.peer.ip))) {
    const std::string_view proto = first_entry(req.headers, "X-Forwarded-Proto");
    if (ascii_iequals(proto, "http")) scheme = "http";
    if (ascii_iequals(proto, "https")) scheme = "https";
    if (std::string_view fh = first_entry(req.headers, "X-Forwarded-Host"); !fh.empty()) host = fh;
  }
  // A host with a path or user info in it is no host.
  if (host.empty() || any_of_chars(host, kNotInHost)) return false;
  return authority_parts(scheme, host, out);
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  OriginParts p;
  if (!url_parts(url, p)) return std::nullopt;
  return origin_text(p);
}

std::optional<std::string> own_origin(const std::vector<std::string>& trusted, const HttpRequest& req) {
  OriginParts p;
  if (!own_parts(trusted, req, p)) return std::nullopt;
  return origin_text(p);
}

bool came_over_https(const std::vector<std::string>& trusted, const HttpRequest& req) {
  return !trusted.empty() && trusted_proxy_match(trusted, ip_canonical(req.peer.ip)) &&
         ascii_lower(first_entry(req.headers, "X-Forwarded-Proto")) == "https";
}

namespace {

struct PageGuard {
  std::string_view name, value;
  bool https_only;
};
constexpr PageGuard kPageGuards[] = {
    {"X-Content-Type-Options", "nosniff", false},
    {"Referrer-Policy", "same-origin", false},
    {"X-Frame-Options", "DENY", false},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'",
     false},
    {"Strict-Transport-Security", "max-age=31536000", true},
};

bool guard_set_already(const HttpResponse& r, std::string_view name) {
  for (const auto& h : r.headers.list)
    if (ascii_iequals(h.name, name)) return true;
  return false;
}

}  // namespace

void add_page_guards(HttpResponse& r, bool https) {
  r.headers.list.reserve(r.headers.list.size() + std::size(kPageGuards));
  for (const PageGuard& g : kPageGuards)
    if ((https || !g.https_only) && !guard_set_already(r, g.name))
      r.headers.add(std::string(g.name), std::string(g.value));
}

namespace {

// Every guard's line, over https or not, made once: most answers set none
// of the guards themselves and take them whole.
std::string guard_lines(bool https) {
  std::string out;
  for (const PageGuard& g : kPageGuards)
    if (https || !g.https_only) out.append(g.name).append(": ").append(g.value).append("\r\n");
  return out;
}

}  // namespace

void append_page_guard_lines(std::string& head, const HttpResponse& r, bool https) {
  static const std::string kLines[2] = {guard_lines(false), guard_lines(true)};
  bool own = false;
  for (const PageGuard& g : kPageGuards) own = own || guard_set_already(r, g.name);
  if (!own) {
    head += kLines[https ? 1 : 0];
    return;
  }
  for (const PageGuard& g : kPageGuards)
    if ((https || !g.https_only) && !guard_set_already(r, g.name))
      head.append(g.name).append(": ").append(g.value).append("\r\n");
}

size_t page_guard_lines_size() {
  size_t n = 0;
  for (const PageGuard& g : kPageGuards) n += g.name.size() + g.value.size() + 4;
  return n;
}

std::string_view cookie_secure_attribute(const std::vector<std::string>& trusted, const HttpRequest& req) {
  return came_over_https(trusted, req) ? "; Secure" : "";
}

OriginVerdict origin_verdict(const std::vector<std::string>& trusted, const HttpRequest& req) {
  std::string_view kind = "Origin";
  auto sent = req.headers.get("Origin");
  if (!sent) {
    kind = "Referer";
    sent = req.headers.get("Referer");
  }
  if (!sent) return {false, "neither Origin nor Referer sent"};
  // Compared in place: every state-changing request asks, and the texts
  // are made only for a refusal's reason.
  OriginParts own, seen;
  if (!own_parts(trusted, req, own)) return {false, "no Host to compare " + std::string(kind) + " with"};
  const bool read = url_parts(*sent, seen);
  if (read && same_origin(seen, own)) return {true, {}};
  // A Referer is logged as its origin only: its path and query may be private.
  const std::string what = kind == "Referer" && read ? shown(origin_text(seen)) : shown(*sent);
  return {false, fmt::format("{} {} is not this site ({})", kind, what, origin_text(own))};
}

namespace {

// What an address was last told, kept on the loop that asked: every member
// and sysop page asks, and neither the trip to the blocking pool to look at
// two lists' files nor the lock of the table every loop shares should cost
// more than a kept page itself. The lists' answer holds a second, for the
// same settings and no change by the server itself since (a list edited by
// hand counts within the second). The lock-out's answer holds until any
// block is set or lifted anywhere, or until the block it saw ends: a
// lock-out counts at the next request.
constexpr auto kListedKept = std::chrono::seconds(1);
constexpr size_t kAnswersKeptMax = 4096;

struct AddressAnswer {
  // Weak, so a kept answer never holds settings the server has replaced.
  std::weak_ptr<const Config> settings;
  uint64_t list_changes = 0;
  Clock::steady_point asked;
  bool listed = false;
  bool lists_known = false;
  uint64_t table = 0;  // AddrTable::serial
  uint64_t block_changes = 0;
  std::optional<Clock::steady_point> blocked_until;
  bool block_known = false;
};

// By the address as asked (the client address's text, canonical already
// for the pages' own asking): no parse for an address asked before.
thread_local std::unordered_map<std::string, AddressAnswer> t_answers;

AddressAnswer& answer_slot(const std::string& addr) {
  if (auto it = t_answers.find(addr); it != t_answers.end()) return it->second;
  if (t_answers.size() >= kAnswersKeptMax) t_answers.clear();
  return t_answers[addr];
}

bool blocked_now(AddrTable& table, const std::string& addr) {
  const uint64_t changes = filter_block_changes();
  if (auto it = t_answers.find(addr); it != t_answers.end() && it->second.block_known &&
                                      it->second.block_changes == changes && it->second.table == table.serial()) {
    const auto& until = it->second.blocked_until;
    return until && clock().now_steady() < *until;
  }
  BlockRead b = filter_block_of(table, ip_canonical(addr));
  AddressAnswer& k = answer_slot(addr);
  k.block_known = true;
  k.table = table.serial();
  k.block_changes = b.changes;
  k.blocked_until = b.until;
  return b.until.has_value();
}

std::optional<bool> kept_listed(const std::shared_ptr<const Config>& c, const std::string& addr,
                                uint64_t changes) {
  auto it = t_answers.find(addr);
  if (it == t_answers.end() || !it->second.lists_known) return std::nullopt;
  const AddressAnswer& k = it->second;
  const auto now = clock().now_steady();
  if (k.list_changes == changes && now >= k.asked && now - k.asked < kListedKept && k.settings.lock() == c)
    return k.listed;
  return std::nullopt;
}

}  // namespace

std::optional<bool> web_address_refused_kept(const WebState& st, const std::shared_ptr<const Config>& c,
                                             const std::string& addr) {
  const std::optional<bool> listed = kept_listed(c, addr, can_lists_changes());
  if (!listed) return std::nullopt;
  return *listed || blocked_now(st.server->filter, addr);
}

boost::asio::awaitable<bool> web_address_listed(std::shared_ptr<WebState> st, std::string addr) {
  auto c = st->server->settings.get();
  const uint64_t changes = can_lists_changes();
  if (std::optional<bool> kept = kept_listed(c, addr, changes)) co_return *kept;
  const auto asked = clock().now_steady();
  auto job = [c, a = ip_canonical(addr)] {
    return can_list_contains(*c, "ip-silent", a) || can_list_contains(*c, "ip", a);
  };
  const bool listed = co_await run_blocking(std::move(job));
  // Looked up again: other requests of this loop ran during the trip.
  AddressAnswer& k = answer_slot(addr);
  k.settings = c;
  k.list_changes = changes;
  k.asked = asked;
  k.listed = listed;
  k.lists_known = true;
  co_return listed;
}

boost::asio::awaitable<bool> web_address_refused(std::shared_ptr<WebState> st, std::string addr) {
  const bool listed = co_await web_address_listed(st, addr);
  const bool refused = listed || blocked_now(st->server->filter, addr);
  co_return refused;
}

boost::asio::awaitable<std::optional<User>> framed_member(std::shared_ptr<WebState> st, const HttpRequest& req) {
  if (!st->server || !(req.path == "/bbs" || req.path.starts_with("/bbs/"))) co_return std::nullopt;
  MemberToken t = co_await member_session_token(st, req);
  if (t.refusal || !t.id) co_return std::nullopt;
  std::optional<User> u;
  try {
    u = co_await db_call(member_record, st->server->db, *t.id, t.cred_stamp);
  } catch (const std::exception& e) {
    spdlog::warn("web: {} {}: the member of the page could not be read: {}", req.method, req.path,
                 to_error(e).joined());
  }
  co_return u;
}

HttpResponse web_site_page(const WebState& st, std::string_view path, unsigned status, std::string_view title,
                           std::string_view body, const std::optional<User>& member) {
  HttpResponse r;
  if (!st.server) {
    // A web server run without a BBS behind it (its own tests) has no frame.
    r = http_html(fmt::format("<!DOCTYPE html><html><head><title>{}</title></head><body>{}</body></html>",
                              title, body));
  } else if (path == "/bbs" || path.starts_with("/bbs/")) {
    r = member_page_frame(st, title, member, body);
  } else {
    r = http_html(web_page_frame(*st.server, title, false, body));
    r.headers.add("Cache-Control", "no-store");
  }
  r.status = status;
  return r;
}

HttpResponse forged_refusal(const WebState& st, const HttpRequest& req, const std::optional<User>& member) {
  std::string body = "<section><h2>Refused</h2><p>" + std::string(kForgedText) + "</p>";
  if (req.method == "GET" || req.method == "HEAD") {
    // The same link again, sent from this page.
    body += "<form method=\"get\" action=\"" + html_escape(req.path) + "\">";
    for (const auto& [k, v] : form_pairs(req.query))
      body += "<input type=\"hidden\" name=\"" + html_escape(k) + "\" value=\"" + html_escape(v) + "\">";
    body += "<p><button>Go on</button> <span class=\"muted\">when you meant to follow that link "
            "(a download is counted).</span></p></form>";
  }
  body += "</section>";
  return web_site_page(st, req.path, 403, "Refused", body, member);
}

HttpResponse not_allowed_page(const WebState& st, const HttpRequest& req) {
  return web_site_page(st, req.path, 403, "Not allowed", kNotAllowedBody);
}

HttpResponse bad_link_page(const WebState& st, const HttpRequest& req, const std::optional<User>& member) {
  return web_site_page(st, req.path, 400, "Bad link",
                       "<section><h2>That link isn't right</h2><p>The address asks for something this site can't "
                       "give.</p><p>Follow the site's own links rather than an edited address.</p></section>",
                       member);
}

namespace {

constexpr std::string_view kNotFoundBody =
    "<section><h2>Not found</h2><p>This site has no such page.</p><p><a href=\"/\">The home page</a></p></section>";

// Outside the member site the page depends on the settings alone: each
// thread keeps the one made for the snapshot it last saw, and every answer
// is sent from it (HttpResponse::shared_body), not from a copy.
struct KeptNotFound {
  std::weak_ptr<const Config> settings;
  std::shared_ptr<const std::string> body;
};
thread_local KeptNotFound t_not_found;

}  // namespace

HttpResponse not_found_page(const WebState& st, const HttpRequest& req, const std::optional<User>& member) {
  if (!st.server || req.path == "/bbs" || req.path.starts_with("/bbs/"))
    return web_site_page(st, req.path, 404, "Not found", kNotFoundBody, member);
  const std::shared_ptr<const Config> c = st.server->settings.get();
  if (!t_not_found.body || t_not_found.settings.lock() != c) {
    t_not_found.body = std::make_shared<const std::string>(web_page_frame(*c, "Not found", false, kNotFoundBody));
    t_not_found.settings = c;
  }
  HttpResponse r;
  r.status = 404;
  r.headers.list.reserve(2);
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  r.headers.add("Cache-Control", "no-store");
  r.shared_body = t_not_found.body;
  return r;
}

HttpResponse unread_page(const WebState& st, const HttpRequest& req, const std::optional<User>& member) {
  return web_site_page(st, req.path, 500, "Could not be read",
                       "<section><h2>Could not be read</h2><p>" + std::string(kUnreadText) + "</p></section>",
                       member);
}

}  // namespace kestrove
