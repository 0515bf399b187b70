// GET and POST /admin/blocked (the lock-out and the filter files), POST
// /admin/kick (ending a call) and POST /admin/job (reload, queued jobs).
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "config/styles.hpp"
#include "db/call.hpp"
#include "server/filter.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/pages.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

size_t filter_entry_count(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim_unicode_space(line);
    if (!t.empty() && t.front() != ';') ++n;
  }
  return n;
}

std::optional<std::string> parse_ip_exactly(std::string_view text) {
  // inet_pton wants the whole text to be the address: no blanks, port,
  // brackets or zone; a NUL inside would cut the text short, so none.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char bytes[16];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    if (!inet_ntop(AF_INET, bytes, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

namespace {

struct FilterList {
  std::string_view name, used_for;
};
constexpr FilterList kFilterLists[] = {
    {"ip", "addresses refused (badip screen)"},
    {"ip-silent", "addresses dropped without a word"},
    {"host", "host names refused (badhost screen)"},
    {"name", "user names that can't be used"},
    {"email", "e-mail addresses new users can't give"},
    {"password", "passwords that are too easy"},
    {"file", "upload file names refused"},
    {"subject", "message subjects refused"},
};

// The filter files' rows: file work, so on the blocking pool.
std::string filter_rows(const Config& c) {
  std::string b;
  for (const auto& l : kFilterLists) {
    auto path = can_list_path(c, l.name);
    size_t count = 0;
    if (path) {
      std::string bytes;
      if (read_file_into(*path, bytes) == 0) count = filter_entry_count(lossy_utf8(bytes));
    }
    b += fmt::format("<tr><td><code>{}.can</code><br><span class=\"muted\">{}</span></td><td>{}</td><td>{}</td></tr>",
                     l.name, path ? html_escape(path->string()) : std::string("(none)"), l.used_for, count);
  }
  return b;
}

// The message a caller put off by the sysop sees, as a refusal.
std::string ended_call_line() { return std::string(standard_style(Style::Refusal)) + "The sysop has ended your call."; }

constexpr std::string_view kQueuedJobs[] = {"ftn-poll", "ftn-toss", "qwk-exchange", "maintenance", "backup",
                                            "export"};

}  // namespace

asio::awaitable<HttpResponse> blocked_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  Server& server = *st->server;
  auto config = current_config(server);
  std::string b = "<section><h2>Blocked for now</h2>";
  auto blocked = filter_list_blocked(server.filter);
  if (blocked.empty()) {
    b += "<p class=\"muted\">No addresses are blocked at the moment.</p>";
  } else {
    b += "<table><tr><th>Address</th><th>Minutes left</th><th></th></tr>";
    for (const auto& a : blocked) {
      const std::string addr = html_escape(a.addr);
      b += fmt::format(
          "<tr><td>{}</td><td>{}</td><td><form class=\"inline\" method=\"post\" action=\"/admin/blocked\">"
          "<input type=\"hidden\" name=\"ip\" value=\"{}\"><button>Unblock</button></form></td></tr>",
          addr, a.minutes_left, addr);
    }
    b += "</table>";
  }
  const Security& sec = config->main.security;
  b += fmt::format(
      "<p class=\"muted\">An address is blocked for {} minutes after {} failed logins within {} minutes, or more "
      "than {} connections in a minute. Settings: [security] in kestrove.toml.</p></section>",
      sec.block_minutes, sec.max_login_failures, sec.failure_window_minutes, sec.max_connects_per_minute);
  b += "<section><h2>Filter files</h2><table><tr><th>File</th><th>Used for</th><th>Entries</th></tr>";
  auto job = [config] { return filter_rows(*config); };
  b += co_await run_blocking(std::move(job));
  b += "</table><p class=\"muted\">One entry per line; ; starts a comment. * and ? are wildcards, ~ at the start "
       "means contains, ^ means begins with, ! means not; IP files take ranges like 10.1.2.0/24. The same files "
       "and rules as Synchronet, so a Synchronet text folder works as it is. Edit them in screens/ (a copy there "
       "wins over text/).</p></section>";
  co_return http_html(web_page_frame(*config, "Blocked", true, b));
}

asio::awaitable<HttpResponse> blocked_post(std::shared_ptr<WebState> st, const HttpRequest& req, web::IpForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  if (auto ip = parse_ip_exactly(form.ip)) {
    filter_unblock(st->server->filter, filter_addr_text(*ip));
    auto line = "web: unblocked " + form.ip;
    co_await db_log_async(st->server->db, 0, line);
  }
  co_return http_see_other("/admin/blocked");
}

asio::awaitable<HttpResponse> kick_post(std::shared_ptr<WebState> st, const HttpRequest& req, web::NodeForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  Server& server = *st->server;
  for (const auto& n : online_nodes(server)) {
    if (n.node != form.node) continue;
    // The message first: a session that sees the flag shows what is queued
    // and then ends the call.
    (void)node_send(server, n.node, ended_call_line());
    if (n.hangup) n.hangup->store(true);
    break;
  }
  co_return http_see_other("/admin");
}

asio::awaitable<HttpResponse> job_post(std::shared_ptr<WebState> st, const HttpRequest& req, web::JobForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<Server> server = st->server;
  std::string line;
  if (form.job == "reload") {
    // Loading reads every settings file: the blocking pool's work. The
    // answer is the failure's whole chain, or empty.
    auto job = [server]() -> std::string {
      try {
        reload_config(*server);
        return "";
      } catch (const std::exception& e) {
        std::string why = to_error(e).joined();
        return why.empty() ? std::string("failed") : why;
      }
    };
    std::string failure = co_await run_blocking(std::move(job));
    line = failure.empty() ? "web: settings reloaded" : "web: settings not reloaded: " + failure;
  } else {
    for (auto j : kQueuedJobs)
      if (form.job == j) {
        (void)server->events.send(form.job);  // dropped when the scheduler has stopped
        line = "web: asked for " + form.job;
      }
  }
  if (!line.empty()) co_await db_log_async(server->db, 0, line);
  co_return http_see_other("/admin/log");
}

}  // namespace kestrove
