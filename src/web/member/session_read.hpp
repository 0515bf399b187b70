// The member check and a page's own reads in one database job, so a member
// page costs one trip to the blocking pool: `reads(user)` runs there right
// after the member's record is read, and only when there is a member.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "db/call.hpp"
#include "web/member/member.hpp"
#include "web/web.hpp"

namespace kestrove {

template <class R>
struct MemberRead {
  std::optional<User> user;
  std::optional<R> reads;  // set with the user
  HttpResponse refusal;    // without a user: the page to answer instead
};

// The same after the session check, for a page that looks at the member's
// id first (web/member/home.cpp).
template <class F, class R = std::invoke_result_t<F&, const User&>>
boost::asio::awaitable<MemberRead<R>> member_session_read(std::shared_ptr<WebState> st, MemberToken t, F reads) {
  MemberRead<R> out;
  if (t.refusal) {
    out.refusal = std::move(*t.refusal);
    co_return out;
  }
  if (t.id) {
    auto job = [db = st->server->db, id = *t.id, stamp = t.cred_stamp, reads = std::move(reads)]() mutable {
      std::pair<std::optional<User>, std::optional<R>> got;
      got.first = member_record(db, id, stamp);
      if (got.first) got.second.emplace(reads(*got.first));
      return got;
    };
    auto got = co_await db_call(std::move(job));
    out.user = std::move(got.first);
    out.reads = std::move(got.second);
  }
  if (!out.user) out.refusal = co_await member_login_refusal(st);
  co_return out;
}

template <class F, class R = std::invoke_result_t<F&, const User&>>
boost::asio::awaitable<MemberRead<R>> member_session_read(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                          F reads) {
  MemberToken t = co_await member_session_token(st, req);
  auto out = co_await member_session_read(std::move(st), std::move(t), std::move(reads));
  co_return out;
}

}  // namespace kestrove
