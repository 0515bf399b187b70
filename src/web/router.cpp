#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "server/server.hpp"
#include "web/address.hpp"
#include "web/guard.hpp"
#include "web/member/member.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace {

constexpr auto plog = &module_logger<"kestrove::web">;

// The table's words.
constexpr WebEffect R = WebEffect::Reads;
constexpr WebEffect C = WebEffect::Changes;
constexpr WebEffect S = WebEffect::Socket;
constexpr WebCaller Anyone = WebCaller::Anyone;
constexpr WebCaller Member = WebCaller::Member;
constexpr WebCaller Sysop = WebCaller::Sysop;
constexpr WebCaller SysopScript = WebCaller::SysopScript;
constexpr WebCaller SysopReads = WebCaller::SysopReads;

// The log-in posts and the pages whose forms send them.
struct LoginPost {
  std::string_view path, form, what;
};
constexpr LoginPost kLoginPosts[] = {{"/admin/login", "/admin", "the sysop's log-in"},
                                     {"/bbs/login", "/bbs", "the members' log-in"}};

std::optional<HttpResponse> login_form_pointer(const WebState& st, const HttpRequest& req) {
  for (const LoginPost& l : kLoginPosts) {
    if (req.path != l.path) continue;
    HttpResponse r = web_site_page(
        st, req.path, 405, "Log in",
        fmt::format("<section><h2>Log in</h2><p>This address takes the form of {}; it is not a page.</p>"
                    "<p><a href=\"{}\">Log in at {}</a></p></section>",
                    l.what, l.form, l.form));
    r.headers.add("Allow", "POST");
    return r;
  }
  return std::nullopt;
}

constexpr WebRoute kRoutes[] = {
    // The site core.
    {"GET", "/", R, Anyone},
    {"GET", "/favicon.ico", R, Anyone},
    {"GET", "/admin", R, Sysop},
    {"POST", "/admin/login", C, Anyone},
    {"POST", "/admin/logout", C, Anyone},
    {"POST", "/admin/kick", C, Sysop},
    {"POST", "/admin/job", C, Sysop},
    {"GET", "/admin/users", R, SysopReads},
    {"GET", "/admin/user", R, Sysop},
    {"POST", "/admin/user", C, Sysop},
    {"GET", "/admin/screens", R, Sysop},
    {"GET", "/admin/screen", R, Sysop},
    {"POST", "/admin/screens/upload", C, Sysop},
    {"POST", "/admin/screens/delete", C, Sysop},
    {"GET", "/admin/doors", R, Sysop},
    {"GET", "/admin/log", R, Sysop},
    {"GET", "/admin/blocked", R, Sysop},
    {"POST", "/admin/blocked", C, Sysop},
    // The web chat.
    {"GET", "/admin/chat", R, Sysop},
    {"GET", "/admin/chat/room", C, Sysop},  // joins the room
    {"GET", "/admin/chat/poll", R, Sysop},
    {"POST", "/admin/chat/say", C, Sysop},
    {"POST", "/admin/chat/answer", C, Sysop},
    {"POST", "/admin/chat/leave", C, Sysop},
    {"POST", "/admin/chat/available", C, Sysop},
    // The screen editor.
    {"GET", "/admin/screens/edit", R, Sysop},
    {"GET", "/admin/screens/grid", R, SysopScript},
    {"POST", "/admin/screens/import", C, SysopScript},
    {"POST", "/admin/screens/save", C, SysopScript},
    {"POST", "/admin/screens/encode", C, SysopScript},
    // The menus.
    {"GET", "/admin/menus", R, Sysop},
    {"POST", "/admin/menus/op", C, Sysop},
    {"GET", "/admin/menus/edit", R, Sysop},
    {"POST", "/admin/menus/save", C, Sysop},
    {"GET", "/admin/menus/preview", R, Sysop},
    {"POST", "/admin/menus/screen", C, Sysop},
    // The member site.
    {"GET", "/bbs", R, Member},
    {"POST", "/bbs/login", C, Anyone},
    {"POST", "/bbs/logout", C, Anyone},
    {"GET", "/bbs/signup", R, Anyone},
    {"POST", "/bbs/signup", C, Anyone},
    {"GET", "/bbs/who", R, Member},
    {"GET", "/bbs/msgs", R, Member},
    {"GET", "/bbs/new", R, Member},
    {"GET", "/bbs/area", R, Member},
    {"GET", "/bbs/read", R, Member},
    {"POST", "/bbs/markread", C, Member},
    {"GET", "/bbs/post", R, Member},
    {"POST", "/bbs/post", C, Member},
    {"GET", "/bbs/mail", R, Member},
    {"GET", "/bbs/mail/sent", R, Member},
    {"GET", "/bbs/mail/read", R, Member},
    {"GET", "/bbs/mail/send", R, Member},
    {"POST", "/bbs/mail/send", C, Member},
    {"POST", "/bbs/mail/delete", C, Member},
    {"GET", "/bbs/files", R, Member},
    {"GET", "/bbs/files/area", R, Member},
    {"GET", "/bbs/files/search", R, Member},
    {"GET", "/bbs/files/get", C, Member},  // counts and charges the download
    // Nodes.
    {"GET", "/admin/spy", R, Sysop},
    {"GET", "/admin/spy/screen", R, Sysop},
    {"POST", "/admin/spy/keys", C, Sysop},
    {"POST", "/admin/node", C, Sysop},
    {"GET", "/admin/purge", R, Sysop},
    {"POST", "/admin/purge", C, Sysop},
    // File areas.
    {"GET", "/admin/files", R, Sysop},
    {"GET", "/admin/files/area", R, Sysop},
    {"GET", "/admin/files/edit", R, Sysop},
    {"POST", "/admin/files/save", C, Sysop},
    {"POST", "/admin/files/op", C, Sysop},
    {"POST", "/admin/files/add", C, Sysop},
    {"POST", "/admin/files/forget", C, Sysop},
    {"POST", "/admin/files/import", C, Sysop},
    // Message administration.
    {"GET", "/admin/messages", R, Sysop},
    {"GET", "/admin/messages/area", R, Sysop},
    {"GET", "/admin/messages/view", R, Sysop},
    {"POST", "/admin/messages/save", C, Sysop},
    {"POST", "/admin/messages/delete", C, Sysop},
    {"POST", "/admin/messages/move", C, Sysop},
    {"GET", "/admin/messages/search", R, Sysop},
    {"GET", "/admin/bulkmail", R, Sysop},
    {"POST", "/admin/bulkmail", C, Sysop},
    {"GET", "/admin/bulkmail/count", R, SysopScript},
    // Statistics and events.
    {"GET", "/admin/stats", R, Sysop},
    {"GET", "/admin/events", R, Sysop},
    {"POST", "/admin/events/run", C, Sysop},
    // The web terminal.
    {"GET", "/term", R, Anyone},
    {"GET", "/term/ws", S, Anyone},  // takes a node
};

const std::vector<std::string>& trusted_of(const WebState& st) {
  // A web server with no BBS behind it (its own tests) trusts no proxy.
  static const std::vector<std::string> kNoProxies;
  const auto settings = st.server ? st.server->settings.get() : nullptr;
  return settings ? settings->main.servers.trusted_proxies : kNoProxies;
}

// The caller check of the route's facts: false when the caller may go on
// (the request then carries what was checked), else true with the answer
// in `out` (there, not returned: the router's frame holds no copy).
boost::asio::awaitable<bool> caller_refused(std::shared_ptr<WebState> st, HttpRequest& req, WebCaller caller,
                                            HttpResponse& out) {
  if (caller == WebCaller::Anyone || !st->server) co_return false;
  if (caller == WebCaller::Member) {
    MemberToken t = co_await member_session_token(st, req);
    if (t.refusal) {
      out = std::move(*t.refusal);
      co_return true;
    }
    if (!t.id) {
      out = co_await member_login_refusal(st);
      co_return true;
    }
    req.member_id = t.id;
    req.member_stamp = t.cred_stamp;
    co_return false;
  }
  const std::string addr = client_address(trusted_of(*st), req.peer, req.headers);
  if (co_await web_address_refused(st, addr)) {
    out = not_allowed_page(*st, req);
    co_return true;
  }
  if (caller == WebCaller::SysopReads) {
    std::optional<SysopSession> s = sysop_session_lookup(*st, req.headers);
    if (!s) {
      out = http_html(sysop_login_form(*st->server, ""));
      co_return true;
    }
    req.sysop_id = s->user_id;
    req.sysop_stamp = s->cred_stamp;
    co_return false;
  }
  std::optional<User> u = co_await sysop_session_user(st, req.headers);
  if (!u) {
    if (caller == WebCaller::SysopScript) {
      out = http_text(403, std::string(kScriptLoggedOut));
      co_return true;
    }
    out = http_html(sysop_login_form(*st->server, ""));
    co_return true;
  }
  req.sysop = std::make_shared<const User>(std::move(*u));
  co_return false;
}

}  // namespace

bool web_route_needs_origin(const WebRoute& r) {
  return r.effect != WebEffect::Reads || r.caller == WebCaller::SysopScript;
}

std::span<const WebRoute> web_route_table() { return kRoutes; }

const WebRoute* web_route_facts(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.method == method && r.path == path) return &r;
  return nullptr;
}

void WebRouter::add(std::string method, std::string path, WebHandler h) {
  auto& methods = routes_[path];
  if (methods.count(method)) throw Error("web route " + method + " " + path + " is taken already");
  Entry e{std::move(h), {}};
  if (const WebRoute* listed = web_route_facts(method, path)) {
    e.facts.effect = listed->effect;
    e.facts.caller = listed->caller;
  } else {
    e.facts.effect = method == "GET" || method == "HEAD" ? WebEffect::Reads : WebEffect::Changes;
  }
  methods.emplace(std::move(method), std::move(e));
}

void WebRouter::merge(WebRouter other) {
  for (auto& [path, methods] : other.routes_)
    for (auto& [method, e] : methods) add(method, path, std::move(e.handler));
}

bool WebRouter::has(std::string_view method, std::string_view path) const {
  auto p = routes_.find(path);
  return p != routes_.end() && p->second.find(method) != p->second.end();
}

namespace {

using FramedPage = HttpResponse (*)(const WebState&, const HttpRequest&, const std::optional<User>&);

// A page in the site's frame, which names the member below /bbs, into
// `out`: the member's record is awaited here, apart from the answers that
// need none, so that theirs is no coroutine frame and a handler's a small
// one (asio keeps a loop's frames of up to 1 KB for the next request).
boost::asio::awaitable<void> framed_page(std::shared_ptr<WebState> st, const HttpRequest& req, FramedPage page,
                                         HttpResponse& out) {
  const std::optional<User> who = co_await framed_member(st, req);
  out = page(*st, req, who);
}

// The same for a request the router's caller no longer holds.
boost::asio::awaitable<HttpResponse> framed_page_of(std::shared_ptr<WebState> st, HttpRequest req, FramedPage page) {
  HttpResponse r;
  co_await framed_page(std::move(st), req, page, r);
  co_return r;
}

boost::asio::awaitable<HttpResponse> answered(HttpResponse r) { co_return r; }

// The caller check and the handler, and what becomes of the handler's
// failure or bare refusal.
boost::asio::awaitable<HttpResponse> run_route(std::shared_ptr<WebState> state, HttpRequest req,
                                               const WebRouter::Entry& route) {
  HttpResponse r;
  FramedPage instead = nullptr;
  try {
    if (route.facts.caller == WebCaller::Anyone || !co_await caller_refused(state, req, route.facts.caller, r)) {
      r = co_await route.handler(state, req);
      // A handler's bare refusal of what it was asked for gets the frame too.
      if (r.body.empty() && !r.shared_body && !r.file && !r.source && !r.upgrade &&
          (r.status == 404 || r.status == 400))
        instead = r.status == 404 ? &not_found_page : &bad_link_page;
    }
  } catch (const std::exception& e) {
    plog()->error("web: {} {} failed: {}", req.method, req.path, to_error(e).joined());
    instead = &unread_page;
  }
  if (instead) co_await framed_page(state, req, instead, r);
  co_return r;
}

}  // namespace

boost::asio::awaitable<HttpResponse> WebRouter::dispatch(std::shared_ptr<WebState> state, HttpRequest req) const {
  // Not a coroutine itself: the answers that await nothing are made here,
  // and only a route's handler or a member's frame is awaited.
  auto p = routes_.find(req.path);
  if (p == routes_.end()) {
    // Only the member site's frame names a member: elsewhere nothing is
    // awaited for a page that is not there.
    if (!(req.path == "/bbs" || req.path.starts_with("/bbs/")))
      return answered(not_found_page(*state, req, std::nullopt));
    return framed_page_of(std::move(state), std::move(req), &not_found_page);
  }
  auto m = p->second.find(req.method);
  if (m == p->second.end()) {
    // HEAD goes where GET does; the server drops the body.
    if (req.method == "HEAD") m = p->second.find(std::string_view("GET"));
    if (m == p->second.end()) {
      // A log-in address opened in a browser (a bookmark, a typed address)
      // gets a way to the form it belongs to; any other method stays bare.
      if (req.method == "GET" || req.method == "HEAD")
        if (std::optional<HttpResponse> page = login_form_pointer(*state, req)) return answered(std::move(*page));
      return answered(http_empty(405));
    }
  }
  const WebRoute& facts = m->second.facts;
  // Before any handler, so that no route can forget it.
  if (web_route_needs_origin(facts)) {
    const auto& trusted = trusted_of(*state);
    OriginVerdict v = origin_verdict(trusted, req);
    if (!v.ok) {
      plog()->warn("web: refused {} {} from {}: {}", req.method, req.path,
                   client_address(trusted, req.peer, req.headers), v.why);
      return framed_page_of(std::move(state), std::move(req), &forged_refusal);
    }
  }
  return run_route(std::move(state), std::move(req), m->second);
}

bool is_form_content_type(const HttpRequest& req) {
  auto ct = req.headers.get("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return ascii_iequals(v, "application/x-www-form-urlencoded");
}

boost::asio::awaitable<HttpResponse> decode_refusal(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                    const FormProblem& p, DecodedFrom from) {
  const bool form = from == DecodedFrom::FormBody;
  plog()->debug("web: {} {} not decoded: {}", req.method, req.path, form_problem_reason(p));
  const std::optional<User> who = co_await framed_member(st, req);
  co_return web_site_page(*st, req.path, form ? 422 : 400, "Not done",
                          form_refusal_html(p, form ? std::string_view(req.body) : std::string_view(),
                                            form ? std::string_view(req.path) : std::string_view()),
                          who);
}

HttpResponse form_type_refusal() {
  return http_text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

}  // namespace kestrove
