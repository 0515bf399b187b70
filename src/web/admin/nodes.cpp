// Node control on the dashboard (lock, take down, bring up, quiet), its
// POST /admin/node, the user page's "Recent calls", and the node pages'
// router.
#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "db/call.hpp"
#include "db/callers.hpp"
#include "db/users.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/nodes.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Builds a one-button form that posts back to /admin/node. The action must be one of the words
// node_action compares against, since any other word does nothing there. Neither text is escaped,
// so pass fixed strings and never caller input.
std::string node_button(uint16_t node, std::string_view action, std::string_view label) {
  return fmt::format(
      "<form class=\"inline\" method=\"post\" action=\"/admin/node\"><input type=\"hidden\" name=\"node\" "
      "value=\"{}\"><input type=\"hidden\" name=\"action\" value=\"{}\"><button class=\"alt\">{}</button></form>",
      node, action, label);
}

}  // namespace

// Draws a row for every configured node, online or not, by walking the node numbers and the online
// slots side by side.
std::string node_control_html(Server& server) {
  auto config = current_config(server);
  const auto slots = online_nodes(server);
  const int64_t count = config->main.bbs.nodes;
  std::string b =
      "<section><h2>Node control</h2><table><tr><th>Node</th><th>Caller</th><th>State</th><th></th></tr>";
  // The slots are in node order, like the rows: one walk along them.
  auto next = slots.begin();
  // The counter is wider than a node number so that it can pass 65535 and end the loop; a 16-bit
  // one would wrap to 0 and, with 65535 nodes set, never stop.
  for (int64_t i = 1; i <= count && i <= 65535; ++i) {
    const auto node = static_cast<uint16_t>(i);
    while (next != slots.end() && next->node < node) ++next;
    // With slots on nodes 2 and 5, row 3 has moved on to slot 5, finds no match and shows as
    // waiting; row 5 then matches. This holds only while the slots stay sorted by node.
    const NodeSlot* slot = next != slots.end() && next->node == node ? &*next : nullptr;
    std::string caller;
    if (!slot)
      caller = "<span class=\"muted\">waiting for a caller</span>";
    else if (slot->user == 0)
      caller = "<span class=\"muted\">logging on</span>";
    else
      caller = html_escape(slot->alias);
    // An empty state text means nothing special is set, and the cell then reads "normal".
    const std::string state = node_state_text(server, node);
    const std::string state_html = state.empty() ? std::string("<span class=\"muted\">normal</span>")
                                                 : "<span class=\"bad\">" + html_escape(state) + "</span>";
    const NodeFlags flags = node_flags(server, node);
    std::string buttons;
    if (slot) buttons += fmt::format("<a href=\"/admin/spy?node={}\"><button>Spy</button></a> ", node);
    buttons += flags.locked ? node_button(node, "unlock", "Unlock") : node_button(node, "lock", "Lock");
    buttons += ' ';
    // A node due to go down after its call counts as down here, so its row offers "Bring up" and
    // not a second "Take down".
    buttons += (flags.down || flags.down_after_call) ? node_button(node, "up", "Bring up")
                                                     : node_button(node, "down", "Take down");
    // The slot holds no level, so the user record is read to learn whether this is a sysop. A
    // failed read or a missing user leaves the optional empty and the button out.
    if (slot && slot->user != 0) {
      std::optional<User> u;
      try {
        u = user_by_id(server.db, slot->user);
      } catch (const std::exception& e) {
        // The rest of the table is still of use; only this button is left out.
        spdlog::warn("web: the caller on node {} could not be read: {}", node, to_error(e).joined());
      }
      if (u && u->level >= kSysopLevel)
        buttons += ' ' + node_button(node, "quiet", slot->quiet ? "Quiet off" : "Quiet on");
    }
    // The cells are already HTML by now, with the alias and state escaped above; escaping them
    // again would show the tags as text.
    b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", node, caller, state_html, buttons);
  }
  b += "</table><p class=\"muted\">Lock: only sysops and users with exemption N may log on there. Take down: the "
       "node takes no calls (after the caller on it leaves). Quiet: a sysop isn't listed to callers and their "
       "logon/logoff isn't announced. All of this lasts until a restart.</p></section>";
  return b;
}

// The limit of 50 is repeated in the footer text, so change both together. Rows keep the order the
// query returns, which the footer calls newest first.
std::string recent_calls_html(const Db& db, int64_t user_id) {
  // A failed read goes to the caller, which says so: never "no calls".
  const std::vector<CallRec> calls = user_call_history(db, user_id, 50);
  std::string b = "<section><h2>Recent calls</h2>";
  if (calls.empty()) return b + "<p class=\"muted\">No calls recorded.</p></section>";
  b += "<table><tr><th>When</th><th>Node</th><th>Via</th><th>Address</th><th>Minutes</th></tr>";
  for (const auto& c : calls)
    b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", web_fmt_time(c.time),
                     c.node, html_escape(c.conn), html_escape(c.peer), html_escape(call_minutes_text(c)));
  b += "</table><p class=\"muted\">The last 50, newest first. Addresses and minutes are recorded from this "
       "version on.</p></section>";
  return b;
}

// The request is held by reference across the sysop check, so it must outlive that wait; the form
// is the coroutine's own copy.
asio::awaitable<HttpResponse> node_action(std::shared_ptr<WebState> st, const HttpRequest& req,
                                          web::nodes::NodeAct form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  // Nothing may be changed above this line: without a user the refusal is the whole answer.
  if (!check.user) co_return check.refusal;
  Server& server = *st->server;
  const int64_t count = current_config(server)->main.bbs.nodes;
  if (form.node == 0 || form.node > count) co_return http_see_other("/admin");
  const uint16_t node = form.node;
  // Stays empty when nothing was done, as for an unknown action or a quiet with no logged-on
  // caller, and then no log line is written.
  std::string done;
  if (form.action == "lock") {
    node_set_locked(server, node, true);
    done = "locked";
  } else if (form.action == "unlock") {
    node_set_locked(server, node, false);
    done = "unlocked";
  } else if (form.action == "down") {
    // Here the log wording comes from the call itself, unlike the fixed words of the other
    // actions.
    done = node_set_down(server, node, true);
  } else if (form.action == "up") {
    node_set_down(server, node, false);
    done = "up";
  } else if (form.action == "quiet") {
    for (const auto& s : online_nodes(server)) {
      // A caller still logging on has no user id yet: quieting id 0 would
      // hide every caller who is logging on, so it does nothing.
      if (s.node != node || s.user == 0) continue;
      // Quiet is a toggle on the state at the time of the post, whatever the button said when the
      // page was drawn.
      const bool on = !s.quiet;
      user_set_quiet(server, s.user, on);
      done = fmt::format("quiet mode {} for {}", on ? "on" : "off", s.alias);
    }
  }
  if (!done.empty()) {
    std::string line = fmt::format("web: {} set node {}: {}", check.user->alias, node, done);
    co_await db_log_async(server.db, 0, std::move(line));
  }
  // A 303 makes the browser fetch the dashboard with GET, so reloading it does not post the action
  // again.
  co_return http_see_other("/admin");
}

// The wrappers parse the query or form into the named struct before the handler runs; the purge
// handlers take none and are added bare.
WebRouter nodes_router() {
  WebRouter r;
  r.add("GET", "/admin/spy", query_handler<web::nodes::SpyQ>(spy_page));
  r.add("GET", "/admin/spy/screen", query_handler<web::nodes::SpyQ>(spy_screen_json));
  r.add("POST", "/admin/spy/keys", form_handler<web::nodes::KeysForm>(spy_keys));
  r.add("POST", "/admin/node", form_handler<web::nodes::NodeAct>(node_action));
  r.add("GET", "/admin/purge", purge_page);
  r.add("POST", "/admin/purge", purge_run);
  return r;
}

}  // namespace kestrove
