// GET /admin (who is on, the jobs, the newest log lines) and GET /admin/log.
#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "base/text.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/files.hpp"
#include "web/admin/pages.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

// A row's text as text: a row stored raw by an older version holds no
// control byte, Ctrl-A code or direction override once shown.
std::string log_row_html(const LogEntry& e) {
  // The row's text goes through outside_text first and html_escape last, so whatever the cleaning
  // leaves is still escaped for the table cell.
  return fmt::format("<tr><td class=\"muted\">{}</td><td>{}</td><td>{}</td></tr>", web_fmt_time(e.time), e.node,
                     html_escape(outside_text(e.text, std::numeric_limits<size_t>::max())));
}

namespace {

// The newest lines; a failed read goes to the router, which says so
// rather than showing an empty log.
asio::awaitable<std::vector<LogEntry>> newest_log(const Db& db, uint64_t limit) {
  std::vector<LogEntry> lines = co_await db_call(recent_log, db, limit);
  co_return lines;
}

// Tests that the settings file is present and nothing about its contents. symlink_status doesn't
// follow a link, so a link whose target is gone still counts as set up, while a status that can't
// be read counts as not set up. The call has to stand left of `!ec`, because && evaluates it first
// and so fills ec before it is read.
std::string network_status(const std::filesystem::path& file) {
  std::error_code ec;
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !ec;
  return there ? "<span class=\"ok\">set up</span>" : "<span class=\"muted\">not set up</span>";
}

// One job form on the Nodes page. The tag is a whole opening button tag, and all three strings go
// into the page unescaped, so an entry must already be valid HTML.
struct JobButton {
  std::string_view job, tag, label;
};
// The order here is the order on the page. The job word is what the form posts to /admin/job:
// pressing "Toss inbound" sends job=ftn-toss.
constexpr JobButton kJobButtons[] = {
    {"ftn-poll", "<button>", "Poll FidoNet links now"},
    {"ftn-toss", "<button class=\"alt\">", "Toss inbound"},
    {"qwk-exchange", "<button>", "Call QWK hubs now"},
    {"maintenance", "<button class=\"alt\">", "Run maintenance"},
    {"backup", "<button class=\"alt\">", "Back up now"},
    {"reload", "<button class=\"alt\">", "Reload settings"},
};

}  // namespace

// Builds the page as one string in display order, leaving the coroutine for the database twice on
// the way. An exception from either wait drops the half-built page.
asio::awaitable<HttpResponse> dashboard_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  Server& server = *st->server;
  // Taken once and held across the waits below, so the node count, the network files and the frame
  // all come from the same settings.
  auto config = current_config(server);
  std::string b =
      "<section><h2>Nodes</h2><table><tr><th>Node</th><th>User</th><th>Doing</th><th>Via</th><th>From</th>"
      "<th>Since</th><th></th></tr>";
  // A connection with no alias yet is named by its node in the question: "Hang up node 3?" instead
  // of "Hang up Ann on node 3?". The form itself sends just the node number.
  for (const auto& n : online_nodes(server))
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><form class=\"inline\" "
        "method=\"post\" action=\"/admin/kick\"{}><input type=\"hidden\" name=\"node\" value=\"{}\">"
        "<button>Hang up</button></form></td></tr>",
        n.node, html_escape(n.alias), html_escape(n.doing), n.via, html_escape(n.from), web_fmt_time(n.since),
        confirm_attr(n.alias.empty() ? fmt::format("Hang up node {}?", n.node)
                                     : fmt::format("Hang up {} on node {}?", n.alias, n.node)), n.node);
  // The number is the configured node count, not how many are in use.
  b += fmt::format("</table><p class=\"muted\">{} nodes. Up {}.</p></section>", config->main.bbs.nodes,
                   uptime_text(server));
  // The section reads the callers' user records: the pool's work.
  auto control_job = [server = st->server] { return node_control_html(*server); };
  b += co_await db_call(std::move(control_job));
  b += fmt::format(
      "<section><h2>Message networks</h2><p>FidoNet-style (ftn.toml): {}<br>QWK / DOVE-Net (qwk.toml): {}</p>",
      network_status(config->home / "ftn.toml"), network_status(config->home / "qwk.toml"));
  // Puts one space between neighbouring inline forms and none before the first.
  bool first = true;
  for (const auto& j : kJobButtons) {
    if (!first) b += ' ';
    first = false;
    b += fmt::format(
        "<form class=\"inline\" method=\"post\" action=\"/admin/job\"><input type=\"hidden\" name=\"job\" "
        "value=\"{}\">{}{}</button></form>",
        j.job, j.tag, j.label);
  }
  b += "</section><section><h2>Recent log</h2><table>";
  auto lines = co_await newest_log(server.db, 15);
  for (const auto& e : lines) b += log_row_html(e);
  b += "</table></section>";
  co_return http_html(web_page_frame(*config, "Nodes", true, b));
}

// The same steps as the dashboard, with up to 300 lines and a heading row; the check comes before
// the log is read.
asio::awaitable<HttpResponse> log_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  std::string b = "<section><h2>Log</h2><table><tr><th>When</th><th>Node</th><th>What</th></tr>";
  auto lines = co_await newest_log(st->server->db, 300);
  for (const auto& e : lines) b += log_row_html(e);
  b += "</table></section>";
  co_return http_html(web_page_frame(*config, "Log", true, b));
}

}  // namespace kestrove
