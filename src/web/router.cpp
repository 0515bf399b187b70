#include <array>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "server/server.hpp"
#include "web/address.hpp"
#include "web/guard.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace {
constexpr auto plog = &module_logger<"kestrove::web">;
}  // namespace

void WebRouter::add(std::string method, std::string path, WebHandler h) {
  auto& methods = routes_[path];
  if (methods.count(method)) throw Error("web route " + method + " " + path + " is taken already");
  methods.emplace(std::move(method), std::move(h));
}

void WebRouter::merge(WebRouter other) {
  for (auto& [path, methods] : other.routes_)
    for (auto& [method, h] : methods) add(method, path, std::move(h));
}

bool WebRouter::has(std::string_view method, std::string_view path) const {
  auto p = routes_.find(path);
  return p != routes_.end() && p->second.find(method) != p->second.end();
}

bool web_changes_state(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return true;
  // The GET routes that change something.
  return path == "/bbs/files/get"       // counts and charges the download
         || path == "/admin/chat/room";  // joins the room
}

boost::asio::awaitable<HttpResponse> WebRouter::dispatch(std::shared_ptr<WebState> state,
                                                          const HttpRequest& req) const {
  auto p = routes_.find(req.path);
  if (p == routes_.end()) co_return not_found_page(*state, req);
  auto m = p->second.find(req.method);
  if (m == p->second.end()) {
    // HEAD goes where GET does; the server drops the body.
    if (req.method == "HEAD") m = p->second.find(std::string_view("GET"));
    if (m == p->second.end()) co_return http_empty(405);
  }
  // Before any handler, so that no route can forget it.
  if (web_changes_state(req.method, req.path)) {
    // A web server with no BBS behind it (its own tests) trusts no proxy.
    static const std::vector<std::string> kNoProxies;
    const auto settings = state->server ? state->server->settings.get() : nullptr;
    const auto& trusted = settings ? settings->main.servers.trusted_proxies : kNoProxies;
    OriginVerdict v = origin_verdict(trusted, req);
    if (!v.ok) {
      plog()->warn("web: refused {} {} from {}: {}", req.method, req.path,
                   client_address(trusted, req.peer, req.headers), v.why);
      co_return forged_refusal(*state, req);
    }
  }
  HttpResponse r = co_await m->second(state, req);
  // A handler's bare refusal of what it was asked for gets the frame too.
  if (r.body.empty() && !r.file && !r.source && !r.upgrade) {
    if (r.status == 404) r = not_found_page(*state, req);
    else if (r.status == 400) r = bad_link_page(*state, req);
  }
  co_return r;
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

HttpResponse decode_refusal(const WebState& st, const HttpRequest& req, const FormProblem& p, DecodedFrom from) {
  const bool form = from == DecodedFrom::FormBody;
  plog()->debug("web: {} {} not decoded: {}", req.method, req.path, form_problem_reason(p));
  return web_site_page(st, req.path, form ? 422 : 400, "Not done",
                       form_refusal_html(p, form ? std::string_view(req.body) : std::string_view(),
                                         form ? std::string_view(req.path) : std::string_view()));
}

HttpResponse form_type_refusal() {
  return http_text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

namespace {

constexpr WebRoutePair kRoutes[] = {
    // The site core.
    {"GET", "/"},
    {"GET", "/admin"},
    {"POST", "/admin/login"},
    {"POST", "/admin/logout"},
    {"POST", "/admin/kick"},
    {"POST", "/admin/job"},
    {"GET", "/admin/users"},
    {"GET", "/admin/user"},
    {"POST", "/admin/user"},
    {"GET", "/admin/screens"},
    {"GET", "/admin/screen"},
    {"POST", "/admin/screens/upload"},
    {"POST", "/admin/screens/delete"},
    {"GET", "/admin/doors"},
    {"GET", "/admin/log"},
    {"GET", "/admin/blocked"},
    {"POST", "/admin/blocked"},
    // The web chat.
    {"GET", "/admin/chat"},
    {"GET", "/admin/chat/room"},
    {"GET", "/admin/chat/poll"},
    {"POST", "/admin/chat/say"},
    {"POST", "/admin/chat/answer"},
    {"POST", "/admin/chat/leave"},
    {"POST", "/admin/chat/available"},
    // The screen editor.
    {"GET", "/admin/screens/edit"},
    {"GET", "/admin/screens/grid"},
    {"POST", "/admin/screens/import"},
    {"POST", "/admin/screens/save"},
    {"POST", "/admin/screens/encode"},
    // The menus.
    {"GET", "/admin/menus"},
    {"POST", "/admin/menus/op"},
    {"GET", "/admin/menus/edit"},
    {"POST", "/admin/menus/save"},
    {"GET", "/admin/menus/preview"},
    {"POST", "/admin/menus/screen"},
    // The member site.
    {"GET", "/bbs"},
    {"POST", "/bbs/login"},
    {"POST", "/bbs/logout"},
    {"GET", "/bbs/signup"},
    {"POST", "/bbs/signup"},
    {"GET", "/bbs/who"},
    {"GET", "/bbs/msgs"},
    {"GET", "/bbs/new"},
    {"GET", "/bbs/area"},
    {"GET", "/bbs/read"},
    {"POST", "/bbs/markread"},
    {"GET", "/bbs/post"},
    {"POST", "/bbs/post"},
    {"GET", "/bbs/mail"},
    {"GET", "/bbs/mail/sent"},
    {"GET", "/bbs/mail/read"},
    {"GET", "/bbs/mail/send"},
    {"POST", "/bbs/mail/send"},
    {"POST", "/bbs/mail/delete"},
    {"GET", "/bbs/files"},
    {"GET", "/bbs/files/area"},
    {"GET", "/bbs/files/search"},
    {"GET", "/bbs/files/get"},
    // Nodes.
    {"GET", "/admin/spy"},
    {"GET", "/admin/spy/screen"},
    {"POST", "/admin/spy/keys"},
    {"POST", "/admin/node"},
    {"GET", "/admin/purge"},
    {"POST", "/admin/purge"},
    // File areas.
    {"GET", "/admin/files"},
    {"GET", "/admin/files/area"},
    {"GET", "/admin/files/edit"},
    {"POST", "/admin/files/save"},
    {"POST", "/admin/files/op"},
    {"POST", "/admin/files/add"},
    {"POST", "/admin/files/forget"},
    {"POST", "/admin/files/import"},
    // Message administration.
    {"GET", "/admin/messages"},
    {"GET", "/admin/messages/area"},
    {"GET", "/admin/messages/view"},
    {"POST", "/admin/messages/save"},
    {"POST", "/admin/messages/delete"},
    {"POST", "/admin/messages/move"},
    {"GET", "/admin/messages/search"},
    {"GET", "/admin/bulkmail"},
    {"POST", "/admin/bulkmail"},
    {"GET", "/admin/bulkmail/count"},
    // Statistics and events.
    {"GET", "/admin/stats"},
    {"GET", "/admin/events"},
    {"POST", "/admin/events/run"},
    // The web terminal.
    {"GET", "/term"},
    {"GET", "/term/ws"},
};

}  // namespace

std::span<const WebRoutePair> web_route_table() { return kRoutes; }

}  // namespace kestrove
