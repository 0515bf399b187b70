// The site: every route of the table bound to one WebState.
#include "base/error.hpp"
#include "session/registry.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/menus.hpp"
#include "web/admin/msgadmin.hpp"
#include "web/admin/nodes.hpp"
#include "web/chat/chat.hpp"
#include "web/editor/editor.hpp"
#include "web/member/member.hpp"
#include "web/site.hpp"
#include "web/sysop.hpp"
#include "web/term/webterm.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Answers for a table route that no router has claimed. It ignores the state and the request, so
// the result is a plain 404.
asio::awaitable<HttpResponse> not_wired(std::shared_ptr<WebState>, const HttpRequest&) {
  co_return http_empty(404);
}

WebRouter core_router() {
  WebRouter r;
  r.add("GET", "/", web_home_page);
  r.add("GET", "/favicon.ico", [](std::shared_ptr<WebState>, const HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return web_favicon();
  });
  r.add("POST", "/admin/login", form_handler<web::sysop::LoginForm>(sysop_login));
  r.add("POST", "/admin/logout",
        [](std::shared_ptr<WebState> st, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
          // The logout runs to its end without suspending; the coroutine around it only gives it
          // the shape the router expects of a handler.
          co_return sysop_logout(*st, req.headers);
        });
  return r;
}

}  // namespace

WebSite web_router(std::shared_ptr<Server> server) {
  WebSite site;
  // One state for the whole site: serve() hands it to dispatch with every request, so connections
  // on different cores share it.
  site.state = std::make_shared<WebState>();
  site.state->server = std::move(server);
  // In the table's order: the core, then the member site; the pages of the
  // other routers join here as they are built.
  site.router.merge(core_router());
  site.router.merge(admin_router());
  site.router.merge(nodes_router());
  site.router.merge(msgadmin_router());
  site.router.merge(menus_router());
  site.router.merge(stats_router());
  site.router.merge(chat_router());
  site.router.merge(member_router());
  site.router.merge(webterm_router());
  site.router.merge(editor_router());
  // A route missing from the table throws here. web_listener builds the site after binding its
  // port, so the error stops it before the first accept.
  for (const auto& [path, methods] : site.router.routes())
    for (const auto& [method, h] : methods) {
      bool listed = false;
      // Method and path must both match: a listed GET does not cover a POST on the same path.
      for (const auto& p : web_route_table()) listed = listed || (p.method == method && p.path == path);
      if (!listed) throw Error("web route " + method + " " + path + " is not in the site's table");
    }
  // Runs after every merge, so that has() sees the real handlers and only the gaps get the 404.
  for (const auto& p : web_route_table())
    if (!site.router.has(p.method, p.path)) site.router.add(std::string(p.method), std::string(p.path), not_wired);
  return site;
}

void register_web(Registry& r) {
  // The lambda swaps the arguments: the registry passes the server first, web_listener takes the
  // address first.
  r.add_listener({"web", &Servers::web, [](std::shared_ptr<Server> s, std::string a) {
                    return web_listener(std::move(a), std::move(s));
                  }});
  r.add_start_sweep(sweep_screen_saves);
}

}  // namespace kestrove
