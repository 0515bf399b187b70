// GET /bbs and GET /bbs/who: the member's start page with what is waiting,
// and who is on with the last callers.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <vector>
#include "base/error.hpp"

#include "db/call.hpp"
#include "db/msgpages.hpp"
#include "db/callers.hpp"
#include "db/msgs.hpp"
#include "web/member/helpers.hpp"
#include "web/member/member.hpp"
#include "web/member/pages.hpp"
#include "web/member/session_read.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

std::string who_rows(const NodeList& nodes) {
  std::string rows;
  for (const NodeSlot& n : nodes) {
    if (n.quiet) continue;
    rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"wide\">{}</td></tr>", n.node,
                        n.alias.empty() ? std::string("(logging on)") : html_escape(n.alias), html_escape(n.doing),
                        html_escape(n.via));
  }
  return rows;
}

// The rows last made, kept until the node list changes: every member page
// shows them, a busy board has a thousand callers on, and between two
// changes the pages come by the hundred. The node table hands out one list
// between two changes. Only the rows are held, not the list: its slots hold
// each caller's screen tap, and a list kept past a crowd's hang-up would
// keep all of them.
struct KeptRows {
  std::mutex mutex;
  std::weak_ptr<const NodeList::Slots> list;
  std::string rows;
};

std::string who_rows_kept(const NodeList& nodes) {
  static KeptRows kept;
  {
    std::lock_guard lk(kept.mutex);
    if (nodes.same(kept.list)) return kept.rows;
  }
  std::string rows = who_rows(nodes);
  std::lock_guard lk(kept.mutex);
  kept.list = nodes.weak();
  kept.rows = rows;
  return rows;
}

}  // namespace

std::string who_tables_body(const NodeList& nodes, const std::vector<RecentCall>& calls, bool calls_unread) {
  std::string out = "<section><h2>Who's online</h2>";
  const std::string rows = who_rows_kept(nodes);
  if (rows.empty())
    out += "<p class=\"muted\">Nobody is on right now.</p>";
  else
    out += "<table><tr><th>Node</th><th>User</th><th>Doing</th><th class=\"wide\">Via</th></tr>" + rows + "</table>";
  out += "</section><section><h2>Last callers</h2><table><tr><th>User</th><th class=\"wide\">From</th><th>Via</th>"
         "<th>When</th></tr>";
  if (calls_unread) out += "<tr><td colspan=\"4\" class=\"bad\">The last callers could not be read just now.</td></tr>";
  for (const RecentCall& c : calls)
    out += fmt::format("<tr><td>{}</td><td class=\"wide\">{}</td><td>{}</td><td class=\"muted\">{}</td></tr>",
                       html_escape(c.alias), html_escape(c.location), html_escape(c.conn), web_fmt_time(c.time));
  out += "</table></section>";
  return out;
}

namespace {

// The last callers for the who tables, or none with `unread` set: the
// rest of the page is still of use, and the table says the callers are
// missing (the failure is logged).
struct CallsRead {
  std::vector<RecentCall> calls;
  bool unread = false;
};

CallsRead read_recent_callers(const Db& db, int64_t calls) {
  try {
    return {recent_callers(db, calls), false};
  } catch (const std::exception& e) {
    spdlog::warn("web: the last callers could not be read: {}", to_error(e).joined());
    return {{}, true};
  }
}

}  // namespace

asio::awaitable<HttpResponse> member_who_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto reads = [db = st->server->db](const User&) { return read_recent_callers(db, 25); };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  std::string body = who_tables_body(online_nodes(*st->server), got.reads->calls, got.reads->unread);
  co_return member_page_frame(*st, "Who's on", got.user, body);
}

namespace {

// A count that can't be read is logged and shown as not counted, never as
// "nothing new"; the page is then not kept.
struct HomeCounts {
  int64_t unread_mail = 0;
  int64_t new_msgs = 0;
  bool mail_counted = true;
  bool msgs_counted = true;  // every new-scan area was counted
  bool whole() const { return mail_counted && msgs_counted; }
};

HomeCounts home_counts(const Config& c, const Db& db, const User& u) {
  HomeCounts out;
  auto failed = [&](std::string_view what, const std::exception& e) {
    spdlog::warn("web: {} of {} could not be counted: {}", what, u.alias, to_error(e).joined());
  };
  if (!flags_contain(u.restrict, U'G')) {
    try {
      out.unread_mail = count_unread_mail(db, u.id);
    } catch (const std::exception& e) {
      failed("the unread mail", e);
      out.mail_counted = false;
    }
  }
  UserAreaMarks marks;
  try {
    marks = user_area_marks(db, u.id);
  } catch (const std::exception& e) {
    failed("the new messages", e);
    out.msgs_counted = false;
    return out;
  }
  for (const MemberScanArea& a : member_scan_areas(c, marks, u)) {
    try {
      out.new_msgs += count_new_msgs(db, a.area->code, marks.pointer(a.area->code));
    } catch (const std::exception& e) {
      failed("the new messages", e);
      out.msgs_counted = false;
    }
  }
  return out;
}

constexpr std::string_view kNotCounted = "<span class=\"bad\">could not be counted just now</span>";

}  // namespace

asio::awaitable<HttpResponse> member_home_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto c = st->server->settings.get();
  // The session is checked on every view; only what the page shows is kept
  // (for the member, whichever session asks).
  MemberToken t = co_await member_session_token(st, req);
  // Kept under the credentials stamp it was made for: a session from
  // before a password change never gets the page of one after it.
  const auto kept_name = [](int64_t stamp) { return "/bbs#" + std::to_string(stamp); };
  if (t.id && !t.refusal)
    if (auto kept = st->member_pages.find(*t.id, kept_name(t.cred_stamp), c)) co_return std::move(*kept);
  KeptPages::Marks marks = KeptPages::marks(c);
  struct Reads {
    HomeCounts counts;
    CallsRead calls;
    bool whole() const { return counts.whole() && !calls.unread; }
  };
  auto reads = [c, db = st->server->db](const User& u) {
    Reads r{home_counts(*c, db, u), {}};
    r.calls = read_recent_callers(db, 10);
    return r;
  };
  auto got = co_await member_session_read(st, std::move(t), std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  const User& u = *got.user;
  const HomeCounts& n = got.reads->counts;
  const bool guest = flags_contain(u.restrict, U'G');

  std::string b = "<section><h2>Hello, " + html_escape(u.alias) + "</h2><ul>";
  if (!guest) {
    b += "<li><a href=\"/bbs/mail\">Mail</a>: ";
    b += !n.mail_counted     ? std::string(kNotCounted)
         : n.unread_mail > 0 ? fmt::format("<span class=\"new\">{} unread</span>", n.unread_mail)
                             : std::string("nothing new");
    b += "</li>";
  }
  b += "<li><a href=\"/bbs/msgs\">Messages</a>: ";
  if (!n.msgs_counted && n.new_msgs == 0)
    b += kNotCounted;
  else
    b += n.new_msgs > 0 ? fmt::format("<span class=\"new\">{} new</span> &middot; <a href=\"/bbs/new\">read the new "
                                    "ones</a>",
                                    n.new_msgs)
                      : std::string("nothing new in your new-scan areas");
  b += "</li>";
  if (!c->file_areas.empty() && !user_is_restricted(u, U'T')) b += "<li><a href=\"/bbs/files\">Files</a></li>";
  if (c->main.servers.web_terminal)
    b += "<li><a href=\"/term\">Connect in your browser</a>: the whole BBS, with the doors, in a terminal on this "
         "page</li>";
  b += "</ul>";
  if (c->main.credits.enabled)
    b += fmt::format("<p class=\"muted\">Credits: {} &middot; uploaded {} &middot; downloaded {}</p>", u.credits,
                     web_size_text(u.upload_bytes), web_size_text(u.download_bytes));
  if (guest)
    b += "<p class=\"muted\">You are using the guest account. <a href=\"/bbs/signup\">Sign up</a> for your own "
         "account.</p>";
  b += "</section>";
  b += who_tables_body(online_nodes(*st->server), got.reads->calls.calls, got.reads->calls.unread);
  HttpResponse page = member_page_frame(*st, "Home", got.user, b);
  if (got.reads->whole()) st->member_pages.keep(u.id, kept_name(u.cred_stamp), std::move(marks), page);
  co_return page;
}

}  // namespace kestrove
