// A page's session check and its own reads in one database job, so the page
// costs one trip to the blocking pool: `reads(user)` runs there right after
// the caller's record is read afresh, and only when it passes. The member
// pages (web/member/session_read.hpp) and the sysop pages
// (web/sysop_read.hpp) say how the record is read and what a refusal is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "db/call.hpp"
#include "db/records.hpp"
#include "web/http.hpp"

namespace kestrove {

template <class R>
struct SessionRead {
  std::optional<User> user;
  std::optional<R> reads;  // set with the user
  HttpResponse refusal;    // without a user: the page to answer instead
};

// On the pool: `record()` (the caller's record, or none), then `reads` with
// it; both into `out`.
template <class R, class Record, class F>
boost::asio::awaitable<void> read_record_then(SessionRead<R>& out, Record record, F reads) {
  auto job = [record = std::move(record), reads = std::move(reads)]() mutable {
    std::pair<std::optional<User>, std::optional<R>> got;
    got.first = record();
    if (got.first) got.second.emplace(reads(*got.first));
    return got;
  };
  auto got = co_await db_call(std::move(job));
  out.user = std::move(got.first);
  out.reads = std::move(got.second);
}

}  // namespace kestrove
