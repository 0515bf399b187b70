/*
 * Logs members in and out of the web site, ties a request to an account and draws the frame round
 * the member pages. A log-in passes the address filter and the shared password check, then puts a
 * random token in the session table and in a cookie. Later requests go from cookie to table to a
 * freshly read user record, so a deleted account or changed credentials end access at the next
 * view. The table is shared by all threads, lives in memory and drops idle sessions. The router at
 * the end joins paths to handlers.
 */
#include "web/member/member.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/textfit.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "rules/login/login.hpp"
#include "server/filter.hpp"
#include "web/address.hpp"
#include "web/guard.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/pages.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// These rules follow the common style sheet in the page, so on equal terms they win over it. The
// colours named by var() are not set here and must exist in that sheet.
constexpr std::string_view kMemberStyle =
    "main a{color:var(--accent)}\n"
    "pre.msg{white-space:pre-wrap;font:15px \"DejaVu Sans Mono\",Consolas,monospace;margin:12px 0 0}\n"
    "pre.msg .q{color:#7fd17f}\n"
    ".new{color:var(--accent);font-weight:600}\n"
    ".bar{margin:8px 0}.bar>*{margin-right:14px}\n"
    "textarea{width:100%;min-height:18em;font-family:monospace;background:#2a231f;color:var(--fg);"
    "border:1px solid var(--line);border-radius:4px}\n"
    "form.stack input:not([type=checkbox]){width:100%;max-width:34em}\n"
    "dl.hdr{display:grid;grid-template-columns:auto 1fr;gap:2px 12px}dl.hdr dt{color:var(--muted)}"
    "dl.hdr dd{margin:0}\n"
    "td.desc{white-space:pre-line}\n"
    "td.num,th.num{text-align:right;white-space:nowrap}\n"
    ".note{color:#7fd17f}\n"
    "@media (max-width:640px){.wide{display:none}body{font-size:15px}}\n";

std::string member_nav(const Config& c, const std::optional<User>& user) {
  if (!user) return "<nav><a href=\"/\">Home</a><a href=\"/bbs\">Log in</a></nav>";
  std::string nav = "<nav><a href=\"/bbs\">Home</a><a href=\"/bbs/msgs\">Messages</a>";
  // Like the other links, this one is left out just to spare a useless click; the mail pages
  // refuse guests themselves.
  if (!flags_contain(user->restrict, U'G')) nav += "<a href=\"/bbs/mail\">Mail</a>";
  // The link needs at least one file area and an account without the T restriction.
  if (!c.file_areas.empty() && !user_is_restricted(*user, U'T')) nav += "<a href=\"/bbs/files\">Files</a>";
  if (c.main.servers.web_terminal) nav += "<a href=\"/term\">Terminal</a>";
  // Logging out is a POST form, since the router has no GET for it; a followed or prefetched link
  // cannot end the session.
  nav += "<a href=\"/bbs/who\">Who's on</a><form class=\"inline\" method=\"post\" action=\"/bbs/logout\">"
         "<button class=\"alt\">Log out ";
  nav += html_escape(user->alias);
  nav += "</button></form></nav>";
  return nav;
}

}  // namespace

// A function's static is built on the first call, and the language makes that safe between
// threads. Every caller gets the same table and must go through its locking calls.
MemberSessionTable& member_sessions() {
  static MemberSessionTable table;
  return table;
}

// Works on the bare map, so the caller must hold the table alone, as inside with(). Erasing under
// the shared lock would pull entries from under other readers.
void member_sessions_purge(std::map<std::string, MemberSession, std::less<>>& table, Clock::steady_point now) {
  for (auto it = table.begin(); it != table.end();) {
    const auto used = it->second.last_used.load();
    // Another thread may have stamped the session after `now` was taken; such a session counts as
    // fresh. One idle for exactly the limit is dropped.
    if (now >= used && now - used >= kMemberIdleLimit)
      it = table.erase(it);
    else
      ++it;
  }
}

AccessCtx web_access_ctx(const User& user) { return access_ctx_outside(user, "web"); }

// The title is plain text and is escaped here, while the body is put in as it stands. Callers must
// therefore escape whatever they place in the body.
HttpResponse member_page_frame(const WebState& st, std::string_view title, const std::optional<User>& user,
                               std::string_view body) {
  auto c = st.server->settings.get();
  const std::string name = html_escape(c->main.bbs.name);
  std::string out;
  // The extra 4096 bytes leave room for the head, styles and navigation, to save regrowing the
  // string.
  out.reserve(body.size() + 4096);
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>";
  out += html_escape(title);
  out += " - ";
  out += name;
  out += "</title><style>";
  out += web_style_sheet();
  out += kMemberStyle;
  out += "</style></head><body><header><h1>";
  out += name;
  out += "</h1>";
  out += member_nav(*c, user);
  out += "</header><main>";
  out += body;
  out += "</main></body></html>";
  HttpResponse r = http_html(std::move(out));
  // Pages hold private mail and depend on who is logged in, so browsers and proxies are told to
  // keep no copy.
  r.headers.add("Cache-Control", "no-store");
  return r;
}

// Takes the message as plain text and escapes it. The status is left as the frame gives it, so a
// caller wanting another must set it afterwards.
HttpResponse member_error_page(const WebState& st, const std::optional<User>& user, std::string_view message) {
  return member_page_frame(st, "Sorry", user,
                           "<section><p class=\"bad\">" + html_escape(message) +
                               "</p><p class=\"muted\">Use your browser's Back button to try again, or go "
                               "<a href=\"/bbs\">home</a>.</p></section>");
}

// Drawn with the visitor's navigation whoever asks, since the refusal goes by address and comes
// before an account is known.
HttpResponse member_not_allowed(const WebState& st) {
  HttpResponse r = member_page_frame(st, "Not allowed", std::nullopt, kNotAllowedBody);
  r.status = 403;
  return r;
}

// Both arguments are taken by value, so they live in the coroutine's own frame during the wait.
asio::awaitable<bool> member_address_blocked(std::shared_ptr<WebState> st, std::string addr) {
  co_return co_await web_address_refused(std::move(st), std::move(addr));
}

// The name must match the cookie set in member_session_start and cleared in member_logout.
std::optional<std::string> member_session_cookie(const HttpHeaders& h) { return cookie_value(h, "ks_member"); }

namespace {

bool idle_at(const MemberSession& s, Clock::steady_point now) {
  // Relaxed order is enough, as the time stands alone and no other data is published through it.
  const auto used = s.last_used.load(std::memory_order_relaxed);
  return now >= used && now - used >= kMemberIdleLimit;
}

// The member of a live session, marked as seen now; an idle one is ended.
// A view takes the table's shared lock only: the views of every loop look
// up at once, and only a sweep, now and then, or an idle session holds the
// table alone.
std::optional<std::pair<int64_t, int64_t>> member_session_seen(const std::string& token, Clock::steady_point now) {
  // The whole table is swept now and then; the session asked for is judged
  // on its own at every view.
  static std::atomic<Clock::steady_point> swept{};
  const auto last = swept.load(std::memory_order_relaxed);
  // Two threads may both find a sweep due; they then purge one after the other, and the second
  // finds little left to do. A `now` behind the last sweep's time also leads to a sweep.
  if (now < last || now - last >= kMemberSweepEvery) {
    member_sessions().with([&](auto& table) {
      member_sessions_purge(table, now);
      swept.store(now, std::memory_order_relaxed);
    });
  }
  bool idle = false;
  using Seen = std::optional<std::pair<int64_t, int64_t>>;
  Seen id = member_sessions().with_shared([&](const auto& table) -> Seen {
    auto it = table.find(token);
    if (it == table.end()) return std::nullopt;
    if (idle_at(it->second, now)) {
      idle = true;
      return std::nullopt;
    }
    // Writing under the shared lock works because the time is atomic and the map's shape does not
    // change. This stamp is what keeps an active session from going idle.
    it->second.last_used.store(now, std::memory_order_relaxed);
    return std::pair{it->second.user_id, it->second.cred_stamp};
  });
  // Erasing needs the table alone, so the shared lock has been let go first. In between, another
  // thread may have removed the session or stamped it, hence the second look-up and the second
  // idle test. This view stays without a member either way.
  if (idle) {
    member_sessions().with([&](auto& table) {
      auto it = table.find(token);
      if (it != table.end() && idle_at(it->second, now)) table.erase(it);
    });
  }
  return id;
}

}  // namespace

// Answers without reading the user record. Three results are possible: an id with its stamp, a
// refusal because of the address, or neither when nobody is logged in. The last is no refusal
// here; the caller decides what to show.
asio::awaitable<MemberToken> member_session_token(std::shared_ptr<WebState> sp, const HttpRequest& req) {
  MemberToken out;
  // The router has checked a member route already.
  if (req.member_id) {
    out.id = req.member_id;
    out.cred_stamp = req.member_stamp;
    co_return out;
  }
  const WebState& st = *sp;
  auto c = st.server->settings.get();
  const std::string addr = client_address(c->main.servers.trusted_proxies, req.peer, req.headers);
  // Most views are answered from the loop's memory, without a wait.
  std::optional<bool> refused = web_address_refused_kept(st, c, addr);
  // An empty value means that no verdict is at hand, unlike false, which means the address was let
  // in. Only the empty case pays for the wait.
  if (!refused) refused = co_await member_address_blocked(sp, addr);
  if (*refused) {
    out.refusal = member_not_allowed(st);
    co_return out;
  }
  auto token = member_session_cookie(req.headers);
  if (token) {
    // An unknown token and an idle one both give nothing, the same as no cookie at all.
    if (auto seen = member_session_seen(*token, clock().now_steady())) {
      out.id = seen->first;
      out.cred_stamp = seen->second;
    }
  }
  co_return out;
}

std::optional<User> member_record(const Db& db, int64_t id, int64_t cred_stamp) {
  // A failed read goes to the router: the page "could not be read", not
  // the log-in form.
  std::optional<User> u = user_by_id(db, id);
  // The stamp was copied into the session at log-in. If it was 3 then and the record now says 4,
  // the session no longer counts, though its entry stays in the table until it is idle or logged
  // out.
  if (u && (u->deleted || u->cred_stamp != cred_stamp)) u.reset();
  return u;
}

asio::awaitable<HttpResponse> member_login_refusal(std::shared_ptr<WebState> st) {
  const std::string guest = co_await member_guest_offer(st);
  co_return member_login_page(*st, "", guest);
}

// Hands back either the user or a ready answer. Handlers test the user first and return the
// refusal when it is missing, so each path here must fill one of the two.
asio::awaitable<MemberCheck> member_session_user(std::shared_ptr<WebState> st, const HttpRequest& req) {
  MemberCheck out;
  MemberToken t = co_await member_session_token(st, req);
  if (t.refusal) {
    out.refusal = std::move(*t.refusal);
    co_return out;
  }
  if (t.id) {
    auto job = [db = st->server->db, id = *t.id, stamp = t.cred_stamp] { return member_record(db, id, stamp); };
    out.user = co_await db_call(std::move(job));
  }
  // No cookie, an idle session, a deleted account and an outdated stamp all arrive here alike and
  // get the log-in form.
  if (!out.user) out.refusal = co_await member_login_refusal(st);
  co_return out;
}

// Gives the guest name to show on the log-in form, or an empty text for no offer. A failed look-up
// merely loses the offer, for the form must still appear.
asio::awaitable<std::string> member_guest_offer(std::shared_ptr<WebState> st) {
  auto c = st->server->settings.get();
  const std::string guest = c->main.security.guest_name;
  if (guest.empty()) co_return "";
  std::optional<User> u;
  std::string failure;
  try {
    u = co_await db_call(user_by_alias, st->server->db, guest);
  } catch (const std::exception& e) {
    failure = to_error(e).joined();
  }
  if (!failure.empty()) {
    spdlog::warn("web: the guest account {} could not be looked up: {}", guest, failure);
    co_return "";
  }
  // The account must carry the G flag as well as the name, the same test member_login makes before
  // it skips the password. Otherwise the form would promise an entry that the log-in then refuses.
  if (!u || u->deleted || !flags_contain(u->restrict, U'G')) co_return "";
  co_return guest;
}

// The error and the guest name are plain text and escaped here; an empty one leaves its part out.
// The frame is the visitor's, with no user.
HttpResponse member_login_page(const WebState& st, std::string_view error, std::string_view guest) {
  auto c = st.server->settings.get();
  std::string body = "<section><h2>Log in</h2>";
  if (!error.empty()) body += "<p class=\"bad\">" + html_escape(error) + "</p>";
  // The name is required but the password is not, or the browser would stop a guest who has none
  // from sending the form.
  body +=
      "<form class=\"stack\" method=\"post\" action=\"/bbs/login\"><p><input name=\"alias\" placeholder=\"BBS "
      "name\" autocomplete=\"username\" required></p><p><input name=\"password\" type=\"password\" "
      "placeholder=\"Password\" autocomplete=\"current-password\"></p><p><button>Log in</button></p></form><p "
      "class=\"muted\">The same name and password you use when you call in.";
  if (!guest.empty())
    body += " A guest can look around with the name <code>" + html_escape(guest) + "</code> (no password needed).";
  body += "</p><p>New here? <a href=\"/bbs/signup\">Sign up</a>.</p>";
  if (c->main.servers.web_terminal)
    body += "<p>For the whole BBS, with the doors: <a href=\"/term\">Connect in your browser</a>.</p>";
  body += "</section>";
  return member_page_frame(st, "Log in", std::nullopt, body);
}

asio::awaitable<std::optional<HttpResponse>> member_filter_refusal(std::shared_ptr<WebState> st,
                                                                  std::string addr) {
  // The settings are captured along with the address, so the check on the blocking pool works with
  // one fixed set even if they are replaced meanwhile.
  auto check = [server = st->server, c = st->server->settings.get(), addr] {
    return filter_check_connection(server->filter, *c, addr);
  };
  const FilterVerdict v = co_await run_blocking(std::move(check));
  // An empty result means "go on". Any verdict other than Allow refuses.
  if (v.kind == FilterVerdict::Allow) co_return std::nullopt;
  auto line = "web: login from " + addr + " refused (blocked)";
  co_await db_log_async(st->server->db, 0, line);
  co_return member_not_allowed(*st);
}

asio::awaitable<HttpResponse> member_session_start(std::shared_ptr<WebState> st, User user, std::string addr,
                                                   const HttpRequest& req) {
  std::string token = web_session_token();
  const auto now = clock().now_steady();
  // Purging and adding happen under one hold of the lock, which is let go before the wait for the
  // log below. The record's stamp goes into the session for member_record to compare.
  member_sessions().with([&](auto& table) {
    member_sessions_purge(table, now);
    table.insert_or_assign(token, MemberSession{user.id, now, user.cred_stamp});
  });
  auto line = "web: " + user.alias + " logged in from " + addr;
  co_await db_log_async(st->server->db, 0, line);
  const auto& trusted = st->server->settings.get()->main.servers.trusted_proxies;
  // The path keeps the cookie to the member pages, HttpOnly hides it from scripts, and
  // SameSite=Strict keeps it out of requests started by other sites. With no lifetime given, the
  // browser drops it when its own session ends.
  co_return http_see_other("/bbs", "ks_member=" + token + "; Path=/bbs; HttpOnly; SameSite=Strict" +
                                       std::string(cookie_secure_attribute(trusted, req)));
}

asio::awaitable<HttpResponse> member_login(std::shared_ptr<WebState> st, const HttpRequest& req,
                                           web::member::LoginForm form) {
  Server& server = *st->server;
  auto c = server.settings.get();
  const std::string addr = client_address(c->main.servers.trusted_proxies, req.peer, req.headers);
  // The address is checked before the name and password are looked at, so a blocked caller learns
  // nothing about an account.
  auto refusal = co_await member_filter_refusal(st, addr);
  if (refusal) co_return std::move(*refusal);

  // The trimmed name serves both the claim and the guest rule below: " Ann " logs in as "Ann".
  const std::string alias(trim_ascii_space(form.alias));
  LoginPlace place;
  place.db = server.db;
  place.filter = &server.filter;
  place.settings = c;
  place.addr = addr;
  place.face = "web: ";
  place.failure_wait = kWebFailureWait;
  LoginClaim claim;
  claim.name = alias;
  claim.password = form.password;
  claim.account_rule = [guest = c->main.security.guest_name, alias](const User& u) {
    // The guest account comes in by its name alone.
    if (!guest.empty() && ascii_iequals(alias, guest) && flags_contain(u.restrict, U'G'))
      return LoginAccountRule::Accept;
    return LoginAccountRule::Check;
  };
  LoginOutcome out = co_await log_in(std::move(place), std::move(claim));
  const bool ok = out.verdict == LoginVerdict::Passed;
  std::optional<User> user = std::move(out.user);

  if (ok) {
    const int64_t now = now_unix();
    // With expire 1000, now 2000, level 50 and no E or P exemption, the account has expired. An
    // expire of 0 means no end date, and level 90 and up is left alone.
    if (user->expire > 0 && user->expire < now && !user_has_exemption(*user, U'E') &&
        !user_has_exemption(*user, U'P') && user->level <= 89) {
      const uint8_t expired_level = c->main.bbs.expired_level;
      // An expired level of 0 turns the member away before any session exists; any other value
      // lets them in at that level.
      if (expired_level == 0) {
        const std::string offer = co_await member_guest_offer(st);
        co_return member_login_page(*st,
                                    "Your account has expired. Call in and leave a message for the sysop with a "
                                    "new account if you'd like it back.",
                                    offer);
      }
      User after = *user;
      // Clearing the date makes this a single change: the next log-in finds no end date and leaves
      // the new level as it is.
      after.expire = 0;
      after.level = expired_level;
      try {
        // The save gets the record before and after, both copied into the job because it runs on
        // another thread.
        auto job = [db = server.db, before = *user, after] { save_user_changes(db, before, after); };
        co_await run_blocking(std::move(job));
      } catch (const std::exception& e) {
        // A failed save does not stop the log-in.
        spdlog::warn("web: the expired account #{} could not be set to level {}: {}", user->id, expired_level,
                     to_error(e).joined());
      }
      // The session takes just the id, alias and stamp from this record, and none of them changed.
      // Later views read the level from the store.
      user = after;
    }
    HttpResponse r = co_await member_session_start(st, *user, addr, req);
    co_return r;
  }
  if (out.verdict == LoginVerdict::TryLater) {
    // A store that cannot be read is no wrong password: nothing was counted.
    const std::string offer = co_await member_guest_offer(st);
    HttpResponse r = member_login_page(*st, "The BBS could not check that just now. Try again in a little while.",
                                       offer);
    r.status = 503;
    co_return r;
  }
  if (out.verdict == LoginVerdict::Blocked) co_return member_not_allowed(*st);
  const std::string offer = co_await member_guest_offer(st);
  // One text serves for an unknown name and a wrong password, so the page does not reveal which
  // names exist.
  co_return member_login_page(*st, "Unknown name or wrong password.", offer);
}

// Without a cookie, or with a token no longer in the table, the answer is the same redirect with
// the cookie cleared, so logging out twice does no harm.
HttpResponse member_logout(WebState& st, const HttpHeaders& h) {
  if (auto token = member_session_cookie(h)) {
    const auto now = clock().now_steady();
    // The id is carried out of the locked part so that the member's kept pages are dropped after
    // the lock is released. A session already idle falls to the purge and gives no id.
    std::optional<int64_t> user = member_sessions().with([&](auto& table) -> std::optional<int64_t> {
      member_sessions_purge(table, now);
      auto it = table.find(*token);
      if (it == table.end()) return std::nullopt;
      const int64_t id = it->second.user_id;
      table.erase(it);
      return id;
    });
    if (user) st.member_pages.drop(*user);
  }
  // Browsers know a cookie by its name and path, so Path=/bbs must match the one set at log-in or
  // the old cookie would stay. Max-Age=0 makes it expire at once.
  return http_see_other("/bbs", "ks_member=; Path=/bbs; Max-Age=0; HttpOnly; SameSite=Strict");
}

// Handlers wrapped in query_handler or form_handler get the parsed fields as a third argument; the
// others take just the state and the request. A path may appear under both methods, as /bbs/post
// does, with the GET showing the form and the POST acting on it.
WebRouter member_router() {
  namespace m = web::member;
  WebRouter r;
  r.add("GET", "/bbs", member_home_page);
  r.add("POST", "/bbs/login", form_handler<m::LoginForm>(member_login));
  // member_logout has nothing to wait for and is a plain function, so this wrapper gives it the
  // awaitable shape the router expects.
  r.add("POST", "/bbs/logout",
        [](std::shared_ptr<WebState> st, const HttpRequest& req) -> asio::awaitable<HttpResponse> {
          co_return member_logout(*st, req.headers);
        });
  r.add("GET", "/bbs/signup", member_signup_page);
  r.add("POST", "/bbs/signup", form_handler<m::SignupForm>(member_signup_submit));
  r.add("GET", "/bbs/who", member_who_page);
  r.add("GET", "/bbs/msgs", member_msgs_page);
  r.add("GET", "/bbs/new", member_new_page);
  r.add("GET", "/bbs/area", query_handler<m::AreaQ>(member_area_page));
  r.add("GET", "/bbs/read", query_handler<m::ReadQ>(member_read_page));
  r.add("POST", "/bbs/markread", form_handler<m::CodeForm>(member_markread));
  r.add("GET", "/bbs/post", query_handler<m::PostQ>(member_post_page));
  r.add("POST", "/bbs/post", form_handler<m::PostForm>(member_post_submit));
  r.add("GET", "/bbs/mail", query_handler<m::InboxQ>(member_mail_page));
  r.add("GET", "/bbs/mail/sent", member_sent_mail_page);
  r.add("GET", "/bbs/mail/read", query_handler<m::IdQ>(member_mail_read_page));
  r.add("POST", "/bbs/mail/delete", form_handler<m::IdQ>(member_mail_delete));
  r.add("GET", "/bbs/mail/send", query_handler<m::MailQ>(member_mail_send_page));
  // Mail arrives in the same form type as a message post, so a change to PostForm touches both.
  r.add("POST", "/bbs/mail/send", form_handler<m::PostForm>(member_mail_send_submit));
  r.add("GET", "/bbs/files", member_files_page);
  r.add("GET", "/bbs/files/area", query_handler<m::CodeForm>(member_file_area_page));
  r.add("GET", "/bbs/files/search", query_handler<m::SearchQ>(member_file_search_page));
  r.add("GET", "/bbs/files/get", query_handler<m::GetQ>(member_file_download));
  return r;
}

}  // namespace kestrove
