// Reading the message base in the browser: the area list, the jump to the
// first new message, one area forty messages a page, one message, and
// "Mark all read". The last-read pointers are the terminal's own and only
// ever rise (one statement each, so two tabs never lower one). Messages are
// found by number in the database, so an area of any size pages and reads
// the same.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "db/call.hpp"
#include "db/msgpages.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "web/member/helpers.hpp"
#include "web/member/member.hpp"
#include "web/member/pages.hpp"
#include "web/member/session_read.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoSuchArea = "There is no such message area, or you can't read it.";

constexpr std::string_view kReadFailed =
    "The message base could not be read just now, so this page can't be shown. Try again in a moment.";

// The reads of one page. A failure is logged (warn, with the route) and
// kept, so the page shows its error note rather than a count of 0.
struct PageReads {
  // A view, not a copy: the handlers pass string literals, which outlive the job.
  std::string_view route;
  std::string failure;  // the first failure's text

  // Runs one read and returns its result. On an exception it returns the fallback instead, so the
  // reads after it still run and the caller must look at `failure` before it trusts a value. The
  // fallback's type is taken from f, so a plain 0 converts to the int64_t the read returns.
  template <class F>
  auto or_default(F f, decltype(f()) fallback) -> decltype(f()) {
    try {
      return f();
    } catch (const std::exception& e) {
      const std::string why = to_error(e).joined();
      spdlog::warn("web: {}: the message base could not be read: {}", route, why);
      // Later failures are logged too, but don't replace the first.
      if (failure.empty()) failure = why;
      return fallback;
    }
  }
};

bool may_post(const User& u, const Area& a) { return !post_rights_error(web_access_ctx(u), a); }

// Only the test trims: a subject that isn't blank is shown with its spaces as stored.
std::string list_subject(const std::string& subject) {
  return trim_unicode_space(subject).empty() ? std::string("(no subject)") : subject;
}

}  // namespace

// An empty area still has one page, so callers can clamp to 1..pages. 40 messages make 1 page, 41
// make 2 and 80 make 2. Adding 1 for a remainder, rather than rounding up before the division,
// can't overflow.
int64_t area_page_count(int64_t messages) {
  if (messages <= 0) return 1;
  return messages / kAreaPageSize + (messages % kAreaPageSize != 0 ? 1 : 0);
}

// With 100 messages there are 3 pages: asked 0 gives 1 and asked 7 gives 3. With nothing asked, a
// first new message at position 40 gives page 2, and none new gives 3.
int64_t area_page_to_show(std::optional<uint64_t> asked, int64_t messages, std::optional<int64_t> first_new_pos) {
  const int64_t pages = area_page_count(messages);
  if (asked) {
    if (*asked == 0) return 1;
    // Compared unsigned before the cast: a number too large for int64_t would turn negative if it
    // were cast first.
    if (*asked >= static_cast<uint64_t>(pages)) return pages;
    return static_cast<int64_t>(*asked);
  }
  int64_t page = 1;
  if (first_new_pos) page = *first_new_pos / kAreaPageSize + 1;
  else if (messages > 0) page = pages;
  // The position and the count come from separate reads and may disagree, so the page is forced
  // into range here as well.
  return std::clamp<int64_t>(page, 1, pages);
}

// Takes the area's code raw and encodes it here. Page 2 of 3 gets all four links; the first page
// has no First and Previous, the last no Next and Last.
std::string area_pager_html(std::string_view code, int64_t page, int64_t messages) {
  if (messages <= kAreaPageSize) return {};
  const int64_t pages = area_page_count(messages);
  const std::string base = "/bbs/area?a=" + url_encode(code);
  std::string out = "<p class=\"bar\">";
  if (page >= 2)
    out += fmt::format("<a href=\"{0}&amp;page=1\">First</a><a href=\"{0}&amp;page={1}\">Previous</a>", base,
                       page - 1);
  out += fmt::format("<span class=\"muted\">Page {} of {}</span> ", page, pages);
  if (page < pages)
    out += fmt::format("<a href=\"{0}&amp;page={1}\">Next</a><a href=\"{0}&amp;page={2}\">Last</a>", base, page + 1,
                       pages);
  out += "</p>";
  return out;
}

// ---- /bbs/msgs ----

namespace {

struct AreaRow {
  int64_t count = 0;
  int64_t fresh = 0;
};

// The marks are read once for all areas; each readable area then costs two reads, its count and
// its number of new messages. A failed read leaves a 0 in the row and its text in `r`, and the
// caller then drops the whole body.
std::string msgs_body(const Config& c, const User& u, const Db& db, PageReads& r) {
  const AccessCtx ctx = web_access_ctx(u);
  const UserAreaMarks marks = r.or_default([&] { return user_area_marks(db, u.id); }, UserAreaMarks{});
  std::string body;
  for (size_t g = 0; g < c.groups.size(); ++g) {
    const Group& group = c.groups[g];
    if (!can_see_group(ctx, group)) continue;
    std::string rows;
    for (const Area& a : group.area) {
      if (!can_read_area(c.groups, ctx, g, a)) continue;
      const int64_t count = r.or_default([&] { return area_counts(db, a.code).first; }, 0);
      const int64_t p = marks.pointer(a.code);
      const int64_t fresh = r.or_default([&] { return count_new_msgs(db, a.code, p); }, 0);
      rows += fmt::format(
          "<tr><td><a href=\"/bbs/area?a={}\">{}</a>{}<br><span class=\"muted\">{}</span></td><td "
          "class=\"num\">{}</td><td class=\"num\">{}</td></tr>",
          url_encode(a.code), html_escape(a.name),
          area_is_networked(a) ? " <span class=\"muted\">(networked)</span>" : "", html_escape(a.description),
          count, fresh <= 0 ? std::string("0") : fmt::format("<span class=\"new\">{}</span>", fresh));
    }
    // A group with no readable area is left out entirely, so its name and description aren't shown
    // either.
    if (rows.empty()) continue;
    body += "<section><h2>" + html_escape(group.name) + "</h2>";
    if (!group.description.empty()) body += "<p class=\"muted\">" + html_escape(group.description) + "</p>";
    body += "<table><tr><th>Area</th><th class=\"num\">Messages</th><th class=\"num\">New</th></tr>";
    body += rows;
    body += "</table></section>";
  }
  if (body.empty()) body = "<section><p class=\"muted\">There are no message areas you can read.</p></section>";
  return body;
}

}  // namespace

asio::awaitable<HttpResponse> member_msgs_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto c = st->server->settings.get();
  // The job holds its own copies of the settings and database handles, so it doesn't depend on
  // this coroutine's locals.
  auto reads = [c, db = st->server->db](const User& u) {
    PageReads r{"/bbs/msgs", {}};
    std::string body = msgs_body(*c, u, db, r);
    return std::pair{std::move(body), std::move(r.failure)};
  };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  // `reads` is opened only after the user check above: a refused visitor has no result to show.
  const auto& [body, failure] = *got.reads;
  if (!failure.empty()) co_return member_error_page(*st, got.user, kReadFailed);
  co_return member_page_frame(*st, "Messages", got.user, body);
}

// ---- /bbs/new ----

asio::awaitable<HttpResponse> member_new_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto c = st->server->settings.get();
  // `first` is the code of the area and the number of its first new message.
  struct Found {
    std::optional<std::pair<std::string, int64_t>> first;
    std::string failure;
  };
  auto reads = [c, db = st->server->db](const User& u) -> Found {
    PageReads r{"/bbs/new", {}};
    const UserAreaMarks marks = r.or_default([&] { return user_area_marks(db, u.id); }, UserAreaMarks{});
    // The areas are tried in the order the scan list gives them, and the first with a live message
    // above its pointer ends the search, so the rest cost no read.
    for (const MemberScanArea& a : member_scan_areas(*c, marks, u)) {
      const int64_t p = marks.pointer(a.area->code);
      const int64_t first = r.or_default([&] { return live_num_after(db, a.area->code, p); }, 0);
      // A hit goes out with an empty failure: an area that could not be read earlier in the scan
      // doesn't hold up the jump.
      if (first > 0) return {std::pair{a.area->code, first}, {}};
    }
    // With no hit a failure counts, since "No new messages" can't be said when a read has failed.
    return {std::nullopt, std::move(r.failure)};
  };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  const Found& result = *got.reads;
  if (!result.failure.empty()) co_return member_error_page(*st, got.user, kReadFailed);
  const auto& found = result.first;
  // A plain "&" here, not "&amp;": the address goes into a redirect, not into HTML.
  if (found) co_return http_see_other(fmt::format("/bbs/read?a={}&n={}", url_encode(found->first), found->second));
  co_return member_page_frame(*st, "Messages", got.user,
                              "<section><p>No new messages in your new-scan areas.</p><p><a href=\"/bbs/msgs\">All "
                              "message areas</a></p></section>");
}

// ---- /bbs/area ----

namespace {

struct AreaView {
  int64_t count = 0;
  // A message number, not a count; it is compared with the pointer, which is a number as well.
  int64_t highest = 0;
  int64_t pointer = 0;
  // Stays 0 when nothing lies above the pointer.
  int64_t first_new = 0;
  int64_t page = 1;
  std::vector<Msg> rows;
  std::string failure;
};

// Numbers and positions differ once numbers have gaps: with live messages 3, 5 and 9 and the
// pointer at 5, the first new one is 9 at position 2. The page must be settled before the rows are
// read, as it gives their offset: with 100 messages and the first new one at position 85, the page
// is 85 / 40 + 1 = 3 and the rows start at offset 80.
AreaView load_area_view(const Db& db, const User& u, const std::string& code, std::optional<uint64_t> asked,
                        PageReads& r) {
  AreaView v;
  const auto counts = r.or_default([&] { return area_counts(db, code); }, std::pair<int64_t, int64_t>{0, 0});
  v.count = counts.first;
  v.highest = counts.second;
  v.pointer = r.or_default([&] { return get_lastread(db, u.id, code); }, 0);
  std::optional<int64_t> first_pos;
  // With the pointer at or above the highest number nothing can be new, which saves both lookups.
  if (v.highest > v.pointer) {
    v.first_new = r.or_default([&] { return live_num_after(db, code, v.pointer); }, 0);
    // Its position picks the page only when none was asked for.
    if (v.first_new > 0 && !asked)
      first_pos = r.or_default([&] { return live_msgs_below(db, code, v.first_new); }, 0);
  }
  v.page = area_page_to_show(asked, v.count, first_pos);
  if (v.count > 0)
    v.rows = r.or_default([&] { return live_msgs_page(db, code, (v.page - 1) * kAreaPageSize, kAreaPageSize); },
                        std::vector<Msg>{});
  return v;
}

}  // namespace

asio::awaitable<HttpResponse> member_area_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::member::AreaQ q) {
  auto c = st->server->settings.get();
  // Nothing is read for an area the member may not read.
  auto reads = [c, db = st->server->db, code = q.a, page = q.page](const User& u) {
    std::pair<std::optional<MsgAreaPlace>, AreaView> out{member_area_get(*c, u, code), AreaView{}};
    if (!out.first) return out;
    PageReads r{"/bbs/area", {}};
    // From here on the code is the one in the area's record, not the text from the address.
    out.second = load_area_view(db, u, out.first->record->code, page, r);
    out.second.failure = std::move(r.failure);
    return out;
  };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  const User& u = *got.user;
  // `place->group` is an index into the groups of `c`, so the job and the page must use the same
  // settings snapshot.
  const auto& place = got.reads->first;
  if (!place) co_return member_error_page(*st, got.user, kNoSuchArea);
  const Area& a = *place->record;
  const AreaView& v = got.reads->second;
  if (!v.failure.empty()) co_return member_error_page(*st, got.user, kReadFailed);

  // Encoded for the links only; the hidden form field below takes the raw code, escaped as HTML.
  const std::string code = url_encode(a.code);
  std::string b = fmt::format("<section><h2>{} <span class=\"muted\">/ {}</span></h2>", html_escape(a.name),
                              html_escape(c->groups[place->group].name));
  if (!a.description.empty()) b += "<p class=\"muted\">" + html_escape(a.description) + "</p>";
  b += "<div class=\"bar\">";
  if (may_post(u, a)) b += fmt::format("<a href=\"/bbs/post?a={}\"><button>Post a message</button></a>", code);
  // "Mark all read" is a POST form and not a link because it changes the member's pointer.
  if (v.highest > v.pointer && v.first_new > 0)
    b += fmt::format(
        "<a href=\"/bbs/read?a={}&amp;n={}\">Read the new ones</a><form class=\"inline\" method=\"post\" "
        "action=\"/bbs/markread\"><input type=\"hidden\" name=\"a\" value=\"{}\"><button class=\"alt\">Mark all "
        "read</button></form>",
        code, v.first_new, html_escape(a.code));
  b += "</div>";
  if (q.n >= 1) b += fmt::format("<p class=\"note\">Posted as message {}.</p>", q.n);
  // The rows are read after the count, so they can come back empty though the count was above 0.
  if (v.count == 0 || v.rows.empty()) {
    b += "<p class=\"muted\">No messages in this area yet.</p></section>";
  } else {
    b += "<table><tr><th class=\"num\">#</th><th>Subject</th><th>From</th><th class=\"wide\">To</th><th>When</th></tr>";
    for (const Msg& m : v.rows)
      b += fmt::format(
          "<tr><td class=\"num\">{0}</td><td><a href=\"/bbs/read?a={1}&amp;n={0}\"{2}>{3}</a></td><td>{4}</td><td "
          "class=\"wide\">{5}</td><td class=\"muted\">{6}</td></tr>",
          m.num, code, m.num > v.pointer ? " class=\"new\"" : "", html_escape(list_subject(m.subject)),
          html_escape(m.from_name), html_escape(m.to_name), web_fmt_time(m.date));
    b += "</table>";
    b += area_pager_html(a.code, v.page, v.count);
    b += "</section>";
  }
  co_return member_page_frame(*st, a.name, got.user, b);
}

// ---- /bbs/read ----

namespace {

struct ReadView {
  std::optional<Msg> msg;
  int64_t position = 0;  // zero-based
  int64_t count = 0;
  int64_t prev = 0;
  int64_t next = 0;
  std::string failure;
};

// With live messages 3, 5 and 9 and n = 5: position 1, count 1 + 1 + 1 = 3, prev 3, next 9. The
// pointer is a single number, so opening 9 directly marks 3 and 5 as read too.
ReadView load_read_view(const Db& db, const User& u, const std::string& code, int64_t n, PageReads& r) {
  ReadView v;
  if (n < 1) return v;
  v.msg = r.or_default([&] { return msg_by_num(db, code, n); }, std::optional<Msg>{});
  // Leaving here keeps the pointer where it is: a number with no message behind it, however high,
  // marks nothing as read.
  if (!v.msg) return v;
  v.position = r.or_default([&] { return live_msgs_below(db, code, n); }, 0);
  // Those below, this one and those above: each index entry counted once.
  v.count = v.position + 1 + r.or_default([&] { return count_new_msgs(db, code, n); }, 0);
  v.prev = r.or_default([&] { return live_num_before(db, code, n); }, 0);
  v.next = r.or_default([&] { return live_num_after(db, code, n); }, 0);
  // Showing a message reads it, here and at the terminal; a higher pointer
  // stays. The write (one statement that only raises it) is skipped when
  // the pointer is there already.
  const int64_t p = r.or_default([&] { return get_lastread(db, u.id, code); }, 0);
  // After a failed pointer read p is 0 and the write is still tried; it only raises, so a higher
  // stored pointer stays. If the write itself fails, the page shows the error note instead of the
  // message.
  if (p < n) r.or_default([&] { return advance_lastread(db, u.id, code, n); }, false);
  return v;
}

}  // namespace

asio::awaitable<HttpResponse> member_read_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::member::ReadQ q) {
  auto c = st->server->settings.get();
  // Nothing is read (nor the pointer raised) in an area the member may not
  // read.
  auto reads = [c, db = st->server->db, code = q.a, n = q.n](const User& u) {
    std::pair<std::optional<MsgAreaPlace>, ReadView> out{member_area_get(*c, u, code), ReadView{}};
    if (!out.first) return out;
    PageReads r{"/bbs/read", {}};
    out.second = load_read_view(db, u, out.first->record->code, n, r);
    out.second.failure = std::move(r.failure);
    return out;
  };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  const User& u = *got.user;
  const auto& place = got.reads->first;
  if (!place) co_return member_error_page(*st, got.user, kNoSuchArea);
  const Area& a = *place->record;
  const ReadView& v = got.reads->second;
  // Tested before the message: a failed lookup leaves `msg` empty too, and would otherwise be
  // reported as a message that doesn't exist.
  if (!v.failure.empty()) co_return member_error_page(*st, got.user, kReadFailed);
  if (!v.msg) co_return member_error_page(*st, got.user, "There is no such message.");
  const Msg& m = *v.msg;

  const std::string code = url_encode(a.code);
  std::string nav = "<div class=\"bar\">";
  if (v.position > 0 && v.prev > 0)
    nav += fmt::format("<a href=\"/bbs/read?a={}&amp;n={}\">&larr; Previous</a>", code, v.prev);
  // At the end of the area the link leads to the new-message scan. The pointer is at this message
  // or above by now, so the scan passes on to another area unless something has just arrived here.
  if (v.next > 0)
    nav += fmt::format("<a href=\"/bbs/read?a={}&amp;n={}\">Next &rarr;</a>", code, v.next);
  else
    nav += "<a href=\"/bbs/new\">Next area with new messages &rarr;</a>";
  // The list opens at the page that holds this message: position 39 is on page 1, position 40 on
  // page 2.
  nav += fmt::format("<a href=\"/bbs/area?a={}&amp;page={}\">List</a></div>", code,
                     v.position / kAreaPageSize + 1);

  std::string actions = "<div class=\"bar\">";
  if (may_post(u, a))
    actions += fmt::format("<a href=\"/bbs/post?a={}&amp;reply={}\"><button>Reply</button></a>", code, m.num);
  // No mail button for a guest (restriction G), for a message whose `from_user` is below 1, or for
  // the member's own message.
  if (!flags_contain(u.restrict, U'G') && m.from_user >= 1 && m.from_user != u.id)
    actions += fmt::format(
        "<a href=\"/bbs/mail/send?to={}&amp;subject={}\"><button class=\"alt\">Reply by mail</button></a>",
        url_encode(m.from_name), url_encode(reply_subject(m.subject)));
  actions += "</div>";

  std::string b = fmt::format("<section><h2>{} <span class=\"muted\">message {} of {}</span></h2>", html_escape(a.name),
                              v.position + 1, v.count);
  b += nav;
  b += message_header_html(m);
  b += "<pre class=\"msg\">";
  // Header and body go in without escaping here, so both helpers must return finished HTML.
  b += message_body_html(m.body);
  b += "</pre>";
  b += actions;
  b += nav;
  b += "</section>";
  co_return member_page_frame(*st, m.subject, got.user, b);
}

// ---- /bbs/markread ----

asio::awaitable<HttpResponse> member_markread(std::shared_ptr<WebState> st, const HttpRequest& req,
                                              web::member::CodeForm f) {
  // Here the session check runs on its own, ahead of the database job, so the area is looked up
  // and refused before any message read is queued.
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  auto c = st->server->settings.get();
  auto place = member_area_get(*c, *check.user, f.a);
  if (!place) co_return member_error_page(*st, check.user, kNoSuchArea);
  auto job = [db = st->server->db, id = check.user->id, code = place->record->code] {
    PageReads r{"/bbs/markread", {}};
    // The pointer goes to the highest number found by this read; a message that arrives later has
    // a higher one and stays new. An empty area gives 0, so nothing is written.
    const int64_t highest = r.or_default([&] { return area_counts(db, code).second; }, 0);
    const int64_t p = r.or_default([&] { return get_lastread(db, id, code); }, 0);
    // After a failed read the 0 in `highest` or `p` is only a fallback, so no write is made on it.
    if (r.failure.empty() && p < highest) r.or_default([&] { return advance_lastread(db, id, code, highest); }, false);
    return std::move(r.failure);
  };
  const std::string failure = co_await db_call(std::move(job));
  if (!failure.empty()) co_return member_error_page(*st, check.user, kReadFailed);
  // A 303 makes the browser fetch the list with GET, so reloading it doesn't send the form again.
  co_return http_see_other("/bbs/msgs");
}

}  // namespace kestrove
