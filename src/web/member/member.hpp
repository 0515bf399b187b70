// What every page of the member site (/bbs) shares: its frame, the error
// and "Not allowed" pages, the address and session checks, the session
// table, log-in and log-out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "web/http.hpp"
#include "web/records.hpp"

namespace kestrove {

struct WebState;
class WebRouter;

// A member session ends after this long without a page view.
inline constexpr std::chrono::seconds kMemberIdleLimit{7200};
// How often a session check sweeps the idle sessions out of the table.
inline constexpr std::chrono::seconds kMemberSweepEvery{60};

struct MemberSession {
  MemberSession(int64_t user, Clock::steady_point used, int64_t stamp = 0)
      : user_id(user), cred_stamp(stamp), last_used(used) {}
  MemberSession(const MemberSession& o)
      : user_id(o.user_id), cred_stamp(o.cred_stamp), last_used(o.last_used.load()) {}
  MemberSession& operator=(const MemberSession& o) {
    user_id = o.user_id;
    cred_stamp = o.cred_stamp;
    last_used.store(o.last_used.load());
    return *this;
  }
  int64_t user_id = 0;
  // The account's credentials stamp at the log-in: once the password has
  // changed the stored one differs and the session is over.
  int64_t cred_stamp = 0;
  // Set at every view under the table's shared lock, so that the views of
  // all loops look sessions up at once.
  mutable std::atomic<Clock::steady_point> last_used;
};
// The process-wide table, token to session; in memory only. `with` holds it
// alone (a log-in, a log-out, a sweep); `with_shared` lets views look up
// together.
class MemberSessionTable {
 public:
  using Map = std::map<std::string, MemberSession, std::less<>>;
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock lk(mutex_);
    return fn(map_);
  }
  template <class F>
  decltype(auto) with_shared(F&& fn) const {
    std::shared_lock lk(mutex_);
    return fn(std::as_const(map_));
  }

 private:
  mutable std::shared_mutex mutex_;
  Map map_;
};
MemberSessionTable& member_sessions();
// Removes the entries idle for the limit or longer (the lock held).
void member_sessions_purge(std::map<std::string, MemberSession, std::less<>>& table, Clock::steady_point now);

// The access context of a member page: kind "web", node 0, 9999 minutes.
AccessCtx web_access_ctx(const User& user);

// The member frame: status 200, "no-store", visitor navigation without a
// user.
HttpResponse member_page_frame(const WebState& st, std::string_view title, const std::optional<User>& user,
                               std::string_view body);
// "Sorry" with the message.
HttpResponse member_error_page(const WebState& st, const std::optional<User>& user, std::string_view message);
// "Not allowed", status 403.
HttpResponse member_not_allowed(const WebState& st);

// On the "ip-silent" or "ip" list, or blocked after failed log-ins. No side
// effect.
boost::asio::awaitable<bool> member_address_blocked(std::shared_ptr<WebState> st, std::string addr);
std::optional<std::string> member_session_cookie(const HttpHeaders& h);

// The first step of every member page but log-in, log-out and sign-up:
// the member, or the answer to give instead (the "Not allowed" page or the
// log-in page).
struct MemberCheck {
  std::optional<User> user;
  HttpResponse refusal;
};
boost::asio::awaitable<MemberCheck> member_session_user(std::shared_ptr<WebState> st, const HttpRequest& req);
// The check in its parts, for a page that reads the member's record with
// its own reads in one database job (web/member/session_read.hpp): the
// member's id from the cookie (no database), or the "Not allowed" page;
// the record (none for a missing or deleted account or a failed read); the
// log-in page for a visitor who is no member.
struct MemberToken {
  std::optional<int64_t> id;
  int64_t cred_stamp = 0;  // with the id: the session's credentials stamp
  std::optional<HttpResponse> refusal;
};
boost::asio::awaitable<MemberToken> member_session_token(std::shared_ptr<WebState> st, const HttpRequest& req);
// None too when the account's password has changed since the session's
// log-in (its stamp is not the stored one): the read the page makes anyway
// tells, so the check costs no statement of its own.
std::optional<User> member_record(const Db& db, int64_t id, int64_t cred_stamp);
boost::asio::awaitable<HttpResponse> member_login_refusal(std::shared_ptr<WebState> st);

// The log-in page, with the error text when not empty; it offers the guest
// name when `guest` is not empty.
HttpResponse member_login_page(const WebState& st, std::string_view error, std::string_view guest);
// The `[security] guest_name` when an account of that name can log in as a
// guest (restriction G, not deleted), else empty; a failed lookup is logged
// and offers none. Only a name that logs in without a password is offered:
// a setting with no such account behind it would send visitors to a log-in
// that refuses them.
boost::asio::awaitable<std::string> member_guest_offer(std::shared_ptr<WebState> st);
// The connection filter's decision for a log-in or sign-up from the
// address (it counts as a connection): the "Not allowed" page, or none.
boost::asio::awaitable<std::optional<HttpResponse>> member_filter_refusal(std::shared_ptr<WebState> st,
                                                                         std::string addr);
// A new session for the user: 303 to /bbs with the cookie.
// The cookie is Secure when the request came over https.
boost::asio::awaitable<HttpResponse> member_session_start(std::shared_ptr<WebState> st, User user,
                                                          std::string addr, const HttpRequest& req);
boost::asio::awaitable<HttpResponse> member_login(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                  web::member::LoginForm form);
// Ends the session of the cookie and forgets the member's kept pages.
HttpResponse member_logout(WebState& st, const HttpHeaders& h);

// The member site's routes that are wired.
WebRouter member_router();

}  // namespace kestrove
