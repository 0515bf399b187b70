// The sysop check and a page's own reads in one database job, so a sysop
// page of a SysopReads route costs one trip to the blocking pool, as a
// member page does: `reads(user)` runs there right after the sysop's record
// is read afresh (sysop_record), and only when it passes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "web/session_read.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

// The session is the one the router found (a SysopReads route), else the
// request's own; a request the router has checked whole (a Sysop route)
// only has its reads run.
template <class F, class R = std::invoke_result_t<F&, const User&>>
boost::asio::awaitable<SessionRead<R>> sysop_session_read(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                        F reads) {
  SessionRead<R> out;
  std::optional<std::shared_ptr<const User>> checked;
  int64_t id = 0, stamp = 0;
  if (req.sysop) {
    checked = req.sysop;
  } else if (req.sysop_id) {
    id = *req.sysop_id;
    stamp = req.sysop_stamp;
  } else if (std::optional<SysopSession> s = sysop_session_lookup(*st, req.headers)) {
    id = s->user_id;
    stamp = s->cred_stamp;
  } else {
    out.refusal = http_html(sysop_login_form(*st->server, ""));
    co_return out;
  }
  auto record = [db = st->server->db, checked, id, stamp] {
    return checked ? std::optional<User>(**checked) : sysop_record(db, id, stamp);
  };
  co_await read_record_then(out, std::move(record), std::move(reads));
  if (!out.user) out.refusal = http_html(sysop_login_form(*st->server, ""));
  co_return out;
}

}  // namespace kestrove
