/*
 * Logs the sysop in and out of the /admin pages and decides for a request whether its caller is
 * still admitted. A log-in that passes stores the user's id, the time and the credentials stamp
 * under a random token in the shared table `st.sysop_sessions`, and the browser gets the token as
 * the `ks_session` cookie. A later request goes from cookie to table to database: the lookup finds
 * the session, then `sysop_record` reads the user afresh and compares the stamp. The table is
 * touched only inside `with()`, and none of those callbacks awaits.
 */
#include "web/sysop.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "session/secrets.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/address.hpp"
#include "web/guard.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {
constexpr auto sysop_log = &module_logger<"kestrove::web">;
}  // namespace

std::string web_session_token() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success. Throwing on anything else keeps a token from being made
  // of an unfilled buffer.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("the secure random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High four bits first: byte 0x3f gives "3" then "f", so 32 bytes fill the 64 reserved
    // characters.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::optional<std::string> sysop_session_cookie(const HttpHeaders& h) { return cookie_value(h, "ks_session"); }

std::optional<SysopSession> sysop_session_lookup(WebState& st, const HttpHeaders& h) {
  auto token = sysop_session_cookie(h);
  if (!token) return std::nullopt;
  const auto now = clock().now_steady();
  // Each lookup with a cookie sweeps the whole table, not just its own entry, so sessions whose
  // browsers never return are removed too.
  return st.sysop_sessions.with([&](auto& table) -> std::optional<SysopSession> {
    for (auto it = table.begin(); it != table.end();) {
      // An entry is kept at 43199 seconds and removed at 43200. One created after `now` was read
      // counts as live.
      if (now >= it->second.created && now - it->second.created >= kSysopSessionLife)
        it = table.erase(it);
      else
        ++it;
    }
    auto it = table.find(*token);
    if (it == table.end()) return std::nullopt;
    // A copy, so the caller holds nothing inside the table once `with()` returns and may await
    // freely.
    return it->second;
  });
}

void sysop_session_restamp(WebState& st, const HttpHeaders& h, int64_t cred_stamp) {
  auto token = sysop_session_cookie(h);
  if (!token) return;
  st.sysop_sessions.with([&](auto& table) {
    auto it = table.find(*token);
    // Only the stamp changes. `created` stays, so a new password does not lengthen the session.
    if (it != table.end()) it->second.cred_stamp = cred_stamp;
  });
}

std::optional<User> sysop_record(const Db& db, int64_t id, int64_t cred_stamp) {
  // A failed read goes to the router, which logs it and shows the "could
  // not be read" page: the sysop is not sent back to the log-in form.
  std::optional<User> u = user_by_id(db, id);
  // With stamp 5 in the session and 6 in the record the user is refused, unless
  // `sysop_session_restamp` has put the 6 into the session.
  if (u && (u->deleted || u->level < kSysopLevel || u->cred_stamp != cred_stamp)) u.reset();
  return u;
}

asio::awaitable<std::optional<User>> sysop_session_user(std::shared_ptr<WebState> st, const HttpHeaders& h) {
  auto session = sysop_session_lookup(*st, h);
  if (!session) co_return std::nullopt;
  std::optional<User> u = co_await db_call(sysop_record, st->server->db, session->user_id, session->cred_stamp);
  co_return u;
}

std::string sysop_login_form(const Server& server, std::string_view error) {
  auto config = server.settings.get();
  // The same test decides in `sysop_login` whether a second secret is asked for, so the form shows
  // the field exactly when it counts.
  const bool sys = !config->main.security.system_password.empty();
  std::string body = fmt::format(
      "<section><h2>Sysop log in</h2><p class=\"bad\">{}</p><form method=\"post\" action=\"/admin/login\">"
      "<p><input name=\"alias\" placeholder=\"BBS name\" autocomplete=\"username\"></p>"
      "<p><input name=\"password\" type=\"password\" placeholder=\"Password\" "
      "autocomplete=\"current-password\"></p>{}<p><button>Log in</button></p></form><p class=\"muted\">{}</p>"
      "</section>",
      html_escape(error),
      sys ? "<p><input name=\"system_password\" type=\"password\" placeholder=\"System password\" "
            "autocomplete=\"off\"></p>"
          : "",
      sys ? "Your BBS name and password, and the system password. Only users at level 90 or above."
          : "Your BBS name and password. Only users at level 90 or above.");
  return web_page_frame(*config, "Sysop log in", false, body);
}

namespace {

constexpr std::string_view kTryLater = "The BBS could not check that just now. Try again in a little while.";

}  // namespace

asio::awaitable<HttpResponse> sysop_login(std::shared_ptr<WebState> st, const HttpRequest& req,
                                          web::sysop::LoginForm form) {
  Server& server = *st->server;
  auto config = server.settings.get();
  const std::string system_password = config->main.security.system_password;
  // This one address serves the list check, the log-in rules and the log lines.
  const std::string addr = client_address(config->main.servers.trusted_proxies, req.peer, req.headers);

  // The address lists apply as on the member pages: no password is tested.
  if (co_await web_address_listed(st, addr)) {
    auto line = "web: sysop login from " + addr + " refused (blocked)";
    co_await db_log_async(server.db, 0, line);
    co_return not_allowed_page(*st, req);
  }

  LoginPlace place;
  place.db = server.db;
  place.filter = &server.filter;
  place.settings = config;
  place.addr = addr;
  place.face = "web: ";
  place.failure_wait = kWebFailureWait;
  LoginClaim claim;
  claim.name = form.alias;
  claim.password = form.password;
  claim.what = "sysop login";
  // With the right password, level 89 is still refused; level 90 goes on to the check.
  claim.account_rule = [](const User& u) {
    return u.level >= kSysopLevel ? LoginAccountRule::Check : LoginAccountRule::Refuse;
  };
  if (!system_password.empty()) {
    // Both strings are captured by value, so the check does not depend on this function's locals.
    claim.second_secret = [typed = form.system_password, system_password]() {
      return secret_matches(typed, system_password, true);
    };
  }
  LoginOutcome out = co_await log_in(std::move(place), std::move(claim));
  if (out.verdict == LoginVerdict::TryLater) co_return http_html(sysop_login_form(server, kTryLater), 503);
  // A blocked address is answered as a failure: no password was tested.
  if (out.verdict != LoginVerdict::Passed) co_return http_html(sysop_login_form(server, "That didn't work."));
  const std::optional<User> user = std::move(out.user);

  std::string token = web_session_token();
  const SysopSession session{user->id, clock().now_steady(), user->cred_stamp};
  // Stored before the cookie is sent, so the browser's first request to /admin finds its session.
  st->sysop_sessions.with([&](auto& table) { table.insert_or_assign(token, session); });
  auto line = "web: " + user->alias + " logged in from " + outside_text(addr);
  co_await db_log_async(server.db, 0, line);
  // The cookie has no Max-Age: the browser keeps it for its own session, and the table enforces
  // the 43200 seconds.
  co_return http_see_other("/admin", "ks_session=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                                         std::string(cookie_secure_attribute(config->main.servers.trusted_proxies, req)));
}

HttpResponse sysop_logout(WebState& st, const HttpHeaders& h) {
  if (auto token = sysop_session_cookie(h))
    st.sysop_sessions.with([&](auto& table) { table.erase(*token); });
  // Same name and path as at log-in, so Max-Age=0 makes the browser drop that cookie. It is sent
  // even when no session was found.
  return http_see_other("/", "ks_session=; Path=/; Max-Age=0");
}

asio::awaitable<SysopCheck> sysop_page_check(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck c;
  // The router has checked a sysop route already.
  if (req.sysop) {
    c.user = *req.sysop;
    co_return c;
  }
  c.user = co_await sysop_session_user(st, req.headers);
  // No cookie, an expired session and a refused record all end here, with an empty error text.
  if (!c.user) c.refusal = http_html(sysop_login_form(*st->server, ""));
  co_return c;
}

}  // namespace kestrove
