// The member check and a page's own reads in one database job, so a member
// page costs one trip to the blocking pool: `reads(user)` runs there right
// after the member's record is read, and only when there is a member.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "web/member/member.hpp"
#include "web/session_read.hpp"
#include "web/web.hpp"

namespace kestrove {

// The same after the session check, for a page that looks at the member's
// id first (web/member/home.cpp).
template <class F, class R = std::invoke_result_t<F&, const User&>>
boost::asio::awaitable<SessionRead<R>> member_session_read(std::shared_ptr<WebState> st, MemberToken t, F reads) {
  SessionRead<R> out;
  if (t.refusal) {
    out.refusal = std::move(*t.refusal);
    co_return out;
  }
  if (t.id) {
    auto record = [db = st->server->db, id = *t.id, stamp = t.cred_stamp] { return member_record(db, id, stamp); };
    co_await read_record_then(out, std::move(record), std::move(reads));
  }
  if (!out.user) out.refusal = co_await member_login_refusal(st);
  co_return out;
}

template <class F, class R = std::invoke_result_t<F&, const User&>>
boost::asio::awaitable<SessionRead<R>> member_session_read(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                          F reads) {
  MemberToken t = co_await member_session_token(st, req);
  auto out = co_await member_session_read(std::move(st), std::move(t), std::move(reads));
  co_return out;
}

}  // namespace kestrove
