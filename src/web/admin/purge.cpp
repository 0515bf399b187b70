// GET /admin/purge (the users the inactive rule would mark now) and POST
// /admin/purge (mark them now).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>

#include "base/error.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "rules/users/inactive.hpp"
#include "web/admin/nodes.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// The local date "2026-12-14", or "never" for no time.
std::string purge_date_or_never(int64_t unix_secs) {
  if (unix_secs < 1) return "never";
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "never";
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

}  // namespace

asio::awaitable<HttpResponse> purge_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<Server> server = st->server;
  auto config = current_config(*server);
  const auto& m = config->main.maintenance;
  std::string b = "<section><h2>Inactive users</h2>";
  if (m.purge_inactive_days == 0) {
    b += "<p>Removing inactive users is off. Set <code>purge_inactive_days</code> in <code>[maintenance]</code> in "
         "kestrove.toml (or Configuration, Backups and inactive users).</p></section>";
    co_return http_html(web_page_frame(*config, "Users", true, b));
  }
  // A list that can't be read passes on to the router, never shown as
  // "Nobody would be removed now".
  auto job = [server]() -> std::vector<User> {
    try {
      return purge_inactive_users(*server, true, 0);
    } catch (const std::exception& e) {
      throw to_error(e).with("the inactive users could not be listed");
    }
  };
  std::vector<User> users = co_await db_call(std::move(job));
  b += fmt::format(
      "<p>Users with no call in {} days, whose accounts are at least {} days old. Sysops, users with exemption P, "
      "guests and anyone online now are never removed. The nightly maintenance marks these deleted (they can be "
      "undeleted on their user page).</p>",
      m.purge_inactive_days, m.purge_min_age_days);
  if (users.empty()) {
    b += "<p class=\"ok\">Nobody would be removed now.</p>";
  } else {
    b += "<table><tr><th>#</th><th>Name</th><th>Level</th><th>Made</th><th>Last on</th></tr>";
    for (const auto& u : users)
      b += fmt::format("<tr><td>{0}</td><td><a href=\"/admin/user?id={0}\">{1}</a></td><td>{2}</td><td>{3}</td>"
                       "<td>{4}</td></tr>",
                       u.id, html_escape(u.alias), u.level, purge_date_or_never(u.created), purge_date_or_never(u.last_on));
    b += fmt::format("</table><form method=\"post\" action=\"/admin/purge\"><button>Mark these {} users deleted "
                     "now</button></form>",
                     users.size());
  }
  b += "</section>";
  co_return http_html(web_page_frame(*config, "Users", true, b));
}

asio::awaitable<HttpResponse> purge_run(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<Server> server = st->server;
  if (current_config(*server)->main.maintenance.purge_inactive_days != 0) {
    auto job = [server] {
      try {
        (void)purge_inactive_users(*server, false, 0);
      } catch (const std::exception& e) {
        db_log(server->db, 0, "web: removing inactive users failed: " + to_error(e).joined());
      }
    };
    co_await db_call(std::move(job));
  }
  co_return http_see_other("/admin/log");
}

}  // namespace kestrove
