// The sysop's log-in to the /admin pages: the session token and cookie, the
// session check every sysop page makes first, the log-in page, log-in and
// log-out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "rules/access.hpp"  // kSysopLevel, the lowest level the sysop pages admit
#include "web/http.hpp"
#include "web/records.hpp"
#include "web/web.hpp"  // SysopSession

namespace kestrove {

struct Server;
struct WebState;

// A sysop session lasts this long from its log-in; use does not extend it.
inline constexpr std::chrono::seconds kSysopSessionLife{43200};
// Every failed log-in (sysop or member) is answered after this wait.
inline constexpr std::chrono::seconds kWebFailureWait{2};

// 32 bytes from the secure random source as 64 lower-case hex digits.
std::string web_session_token();
// The `ks_session` cookie's value (see cookie_value).
std::optional<std::string> sysop_session_cookie(const HttpHeaders& h);
// The session: expired entries (43200 seconds or older by the monotonic
// clock) are removed first; none without a live session.
std::optional<SysopSession> sysop_session_lookup(WebState& st, const HttpHeaders& h);
// The session of the request takes the account's new credentials stamp:
// the sysop who changed their own password stays logged in.
void sysop_session_restamp(WebState& st, const HttpHeaders& h, int64_t cred_stamp);
// The sysop check's reading of the record: the user, when it still exists,
// is not deleted, is at level 90 or above and has the credentials stamp
// `cred_stamp` (the log-in's). Reads the database: call it on the pool.
std::optional<User> sysop_record(const Db& db, int64_t id, int64_t cred_stamp);
// The sysop check: a live session whose user, read afresh, still exists,
// is not deleted, is at level 90 or above and has the credentials stamp of
// the log-in. A user demoted, deleted or given a new password after
// logging in is refused at once (the session stays until it ends).
boost::asio::awaitable<std::optional<User>> sysop_session_user(std::shared_ptr<WebState> st,
                                                               const HttpHeaders& h);
// The "Sysop log in" page with the error text (an empty paragraph when
// there is none).
std::string sysop_login_form(const Server& server, std::string_view error);
// POST /admin/login and POST /admin/logout.
boost::asio::awaitable<HttpResponse> sysop_login(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::sysop::LoginForm form);
HttpResponse sysop_logout(WebState& st, const HttpHeaders& h);

// For a sysop page: the user, or the log-in page (200) to answer instead.
struct SysopCheck {
  std::optional<User> user;
  HttpResponse refusal;
};
boost::asio::awaitable<SysopCheck> sysop_page_check(std::shared_ptr<WebState> st, const HttpRequest& req);

}  // namespace kestrove
