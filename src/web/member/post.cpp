// Writing in a message area from the browser: the form (new, or a reply
// with the answered message quoted) and the post, stored through the same
// operations as a terminal post, at node 0.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "web/member/helpers.hpp"
#include "web/member/member.hpp"
#include "web/member/pages.hpp"
#include "web/formcheck.hpp"
#include "web/page.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoAreaToPost = "There is no such message area, or you can't read it.";
constexpr std::string_view kNetworkedNote = "This area is networked: other BBSes will see your message too.";

// The message a reply answers: none for a new message or a number not in
// the area. A read failure passes on (a reply must not turn into a new
// message that quotes and answers nothing).
std::optional<Msg> answered_msg(const Db& db, const std::string& code, int64_t reply) {
  if (reply < 1) return std::nullopt;
  try {
    return msg_by_num(db, code, reply);
  } catch (const std::exception& e) {
    throw to_error(e).with(fmt::format("message {} of {} could not be read", reply, code));
  }
}

}  // namespace

asio::awaitable<HttpResponse> member_post_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::member::PostQ q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  auto c = st->server->settings.get();
  auto place = member_area_get(*c, u, q.a);
  if (!place) co_return member_error_page(*st, check.user, kNoAreaToPost);
  const Area& a = *place->record;
  if (auto why = post_rights_error(web_access_ctx(u), a)) co_return member_error_page(*st, check.user, *why);

  auto job = [db = st->server->db, code = a.code, reply = q.reply] { return answered_msg(db, code, reply); };
  std::optional<Msg> answered = co_await db_call(std::move(job));

  std::string heading = "New message", to = "All", subject, quoted;
  if (answered) {
    heading = "Reply";
    to = answered->from_name;
    subject = reply_subject(answered->subject);
    quoted = reply_quote_text(u, *answered);
  }
  std::string b = fmt::format("<section><h2>{} in {}</h2>", heading, html_escape(a.name));
  if (answered)
    b += "<details><summary>The message you are replying to</summary>" + message_header_html(*answered) +
         "<pre class=\"msg\">" + message_body_html(answered->body) + "</pre></details>";
  b += compose_form_html("/bbs/post", {{"a", a.code}, {"reply", std::to_string(q.reply)}}, "To", to, subject, quoted,
                         area_is_networked(a) ? kNetworkedNote : std::string_view());
  b += "</section>";
  co_return member_page_frame(*st, "Post", check.user, b);
}

namespace {

// The form again with what was typed and why it was not posted.
HttpResponse compose_again(const WebState& st, const User& u, const Area& a, const web::member::PostForm& f,
                           std::string_view reason, unsigned status) {
  std::string b = fmt::format("<section><h2>{} in {}</h2><p class=\"bad\">{}</p>",
                              trimmed(f.reply).empty() || trimmed(f.reply) == "0" ? "New message" : "Reply",
                              html_escape(a.name), html_escape(reason));
  b += compose_form_html("/bbs/post", {{"a", a.code}, {"reply", f.reply}}, "To", f.to, f.subject, f.body,
                         area_is_networked(a) ? kNetworkedNote : std::string_view());
  b += "</section>";
  HttpResponse r = member_page_frame(st, "Post", u, b);
  r.status = status;
  return r;
}

struct PostOutcome {
  std::optional<std::string> refusal;  // a check's text, or the failure to save
  bool failed = false;                 // the store failed: nothing was kept
  Msg stored;
};

}  // namespace

asio::awaitable<HttpResponse> member_post_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::member::PostForm f) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  auto c = st->server->settings.get();
  auto place = member_area_get(*c, u, f.a);
  if (!place) co_return member_error_page(*st, check.user, kNoAreaToPost);
  const Area area = *place->record;
  FieldProblems problems;
  const std::optional<int64_t> number =
      trimmed(f.reply).empty() ? std::optional<int64_t>(0)
                               : whole_number_field(problems, "reply", "The number of the message answered", f.reply,
                                                    INT64_MIN, INT64_MAX);
  if (!number) co_return compose_again(*st, u, area, f, problems.list.front().reason, 422);
  const int64_t reply = *number;

  // The post's checks read the filter files and the store writes the base:
  // all of it on the blocking pool. The draft goes as typed; the post
  // checks and fits it.
  auto job = [server = st->server, u, area, f, reply]() -> PostOutcome {
    PostOutcome out;
    try {
      Draft draft{f.to, f.subject, web_body_to_text(u, f.body).value_or(""), answered_msg(server->db, area.code, reply),
                  {}, f.body.size()};
      Posted posted = post_local_message(*server, 0, web_access_ctx(u), area, draft);
      if (posted.refusal) {
        out.refusal = std::move(posted.refusal);
        return out;
      }
      out.stored = std::move(posted.stored);
    } catch (const std::exception& e) {
      spdlog::warn("web: the post of {} in {} could not be saved: {}", u.alias, area.code, to_error(e).joined());
      out.refusal = std::string("The message could not be saved: ") + e.what();
      out.failed = true;
      return out;
    }
    return out;
  };
  PostOutcome done = co_await db_call(std::move(job));
  // A store that failed is the board's fault, not the form's: a status a
  // script can tell from a page, with what was typed kept.
  if (done.refusal) co_return compose_again(*st, u, area, f, *done.refusal, done.failed ? 503 : 200);
  if (done.stored.deleted)
    co_return member_error_page(*st, check.user,
                                "Thanks. Posts here are checked by the sysop first; yours will appear once approved.");
  co_return http_see_other(fmt::format("/bbs/area?a={}&n={}", url_encode(area.code), done.stored.num));
}

}  // namespace kestrove
