// The web spy: GET /admin/spy (the page and its polling script), GET
// /admin/spy/screen (the caller's screen as JSON) and POST /admin/spy/keys
// (keys typed into the caller's session).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/charset.hpp"
#include "db/call.hpp"
#include "db/users.hpp"
#include "server/spy.hpp"
#include "web/admin/nodes.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// NODE stands for the node number.
constexpr std::string_view kSpyScript = R"JS(<script>
(function () {
  var node = NODE, timer = null, stopped = false;
  var st = document.getElementById('st'), scr = document.getElementById('scr');
  var take = document.getElementById('take'), t = document.getElementById('t');
  function later(ms) { if (!stopped) { clearTimeout(timer); timer = setTimeout(poll, ms); } }
  function poll() {
    clearTimeout(timer); timer = null;
    if (stopped) return;
    fetch('/admin/spy/screen?node=' + node, {cache: 'no-store', credentials: 'same-origin'}).then(function (r) {
      if (r.status === 404) { stopped = true; st.textContent = 'No one is on node ' + node + ' now.'; return; }
      return r.json().then(function (j) { if (j && typeof j.html === 'string') scr.innerHTML = j.html; })
        .catch(function () {}).then(function () { later(1000); });
    }).catch(function () { later(1000); });
  }
  function send(text) {
    if (!text) return;
    var body = 'node=' + node + '&keys=' + encodeURIComponent(text);
    fetch('/admin/spy/keys', {method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: body})
      .then(function () { later(150); }, function () { later(150); });
  }
  var named = {Enter: '\r', Backspace: '\b', Tab: '\t', Escape: '\x1b', Delete: '\x7f',
    ArrowUp: '\x1b[A', ArrowDown: '\x1b[B', ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D',
    Home: '\x1b[H', End: '\x1b[K', PageUp: '\x1b[V', PageDown: '\x1b[U', Insert: '\x1b[@'};
  document.addEventListener('keydown', function (e) {
    if (!take.checked || e.target === t) return;
    var out = null;
    if (e.ctrlKey && !e.altKey && !e.metaKey && /^[a-zA-Z]$/.test(e.key))
      out = String.fromCharCode(e.key.toUpperCase().charCodeAt(0) - 64);
    else if (Object.prototype.hasOwnProperty.call(named, e.key)) out = named[e.key];
    else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) out = e.key;
    if (out === null) return;
    e.preventDefault();
    send(out);
  });
  document.getElementById('f').addEventListener('submit', function (e) {
    e.preventDefault();
    var text = t.value + (document.getElementById('cr').checked ? '\r' : '');
    t.value = '';
    send(text);
  });
  poll();
})();
</script>)JS";

std::string spy_body(uint16_t node) {
  std::string script(kSpyScript);
  script.replace(script.find("NODE"), 4, std::to_string(node));
  return fmt::format(
      "<section><h2>Spying on node {0}</h2><p class=\"muted\" id=\"st\">The screen updates every second.</p>"
      "<div id=\"scr\" tabindex=\"0\" style=\"outline:none\"></div>"
      "<p><label><input type=\"checkbox\" id=\"take\"> Take over: keys pressed on this page go to the caller as "
      "if they typed them</label></p>"
      "<form id=\"f\" style=\"display:flex;flex-wrap:wrap;gap:8px;align-items:center\">"
      "<input type=\"text\" id=\"t\" autocomplete=\"off\" style=\"flex:1;min-width:12em\" "
      "placeholder=\"Or type text here and press Send\">"
      "<label><input type=\"checkbox\" id=\"cr\" checked> with Enter</label><button>Send</button></form>"
      "<p><a href=\"/admin\">Back to Nodes</a></p></section>{1}",
      node, script);
}

}  // namespace

std::string spy_keys_bytes(std::string_view keys, bool caller_utf8) {
  return caller_utf8 ? std::string(keys) : encode_cp437(keys);
}

asio::awaitable<HttpResponse> spy_page(std::shared_ptr<WebState> st, const HttpRequest& req, web::nodes::SpyQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  co_return http_html(web_page_frame(*config, fmt::format("Spy on node {}", q.node), true, spy_body(q.node)));
}

asio::awaitable<HttpResponse> spy_screen_json(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::nodes::SpyQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  Server& server = *st->server;
  std::shared_ptr<ScreenTap> tap = node_spy_screen(server, q.node);
  if (!tap || spy_is_gone(*tap)) co_return http_text(404, "no one is on that node");
  auto [html, fresh] = spy_screen_html(*tap);
  if (fresh) {
    (void)notify_watched(server, q.node);
    std::string line = fmt::format("web: {} is spying on node {}", check.user->alias, q.node);
    co_await db_log_async(server.db, 0, std::move(line));
  }
  nlohmann::json j = {{"html", html}};
  HttpResponse r;
  r.status = 200;
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Cache-Control", "no-store");
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  co_return r;
}

asio::awaitable<HttpResponse> spy_keys(std::shared_ptr<WebState> st, const HttpRequest& req,
                                       web::nodes::KeysForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<ScreenTap> tap = node_spy_screen(*st->server, form.node);
  if (!tap) co_return http_empty(404);
  std::string bytes = spy_keys_bytes(form.keys, spy_is_utf8(*tap));
  if (!bytes.empty()) spy_inject_keys(*tap, std::move(bytes));
  co_return http_empty(204);
}

}  // namespace kestrove
