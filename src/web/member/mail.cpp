// Private mail in the browser: the inbox, the mail one sent, one mail
// (marked read when its recipient opens it), deleting, and writing mail or
// netmail through the same store as the terminal, so nodes are told and
// netmail waits for the next export just the same.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "base/error.hpp"

#include <variant>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "web/member/helpers.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/member/session_read.hpp"
#include "web/formcheck.hpp"
#include "web/page.hpp"
#include "web/web.hpp"
#include "rules/users/guest.hpp"
#include "rules/msgs/msgdelete.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoGuests = "Mail is not available to guests.";
constexpr std::string_view kNoSuchMail = "There is no such mail.";
// The "To" text is cut to this many characters before the look-up. The form shown again after a
// refusal still holds the whole text as typed.
constexpr size_t kMailToChars = 60;

// A list that can't be read passes on (the router says so), never shown
// as an empty mailbox.
std::vector<Msg> mail_list(const Db& db, int64_t user, bool sent) {
  try {
    return sent ? mail_from_user(db, user) : mail_for_user(db, user, false);
  } catch (const std::exception& e) {
    // The new text names the list and the account, as in "the sent mail of user 7 could not be
    // read", and the cause stays with it for whoever logs it.
    throw to_error(e).with(fmt::format("the {} mail of user {} could not be read", sent ? "sent" : "received", user));
  }
}

}  // namespace

// The query value merely picks one of these fixed texts and is not copied into the page, so it
// needs no escaping. An unknown value gives an empty view. The views point at literals and so
// outlive the call.
std::string_view inbox_note_html(std::string_view note) {
  if (note == "sent") return "<p class=\"note\">Mail sent.</p>";
  if (note == "queued") return "<p class=\"note\">Netmail queued; it goes out with the next mail run.</p>";
  if (note == "deleted") return "<p class=\"note\">Deleted.</p>";
  return {};
}

std::string mail_read_bar_html(const User& member, const Msg& m) {
  std::string bar = "<div class=\"bar\"><a href=\"/bbs/mail\">Your mail</a>";
  // A viewer who is not the recipient, such as the sender looking at sent mail, gets just the link
  // back.
  if (m.to_user == member.id) {
    if (m.from_user > 0 || !m.from_net.empty()) {
      // The address takes the form the "To" field accepts: "Ann" from 1:2/3 becomes "Ann@1:2/3", a
      // local sender stays "Ann". It must be URL-encoded below, since a name may hold spaces or an
      // ampersand that would break the query.
      const std::string to = m.from_net.empty() ? m.from_name : m.from_name + "@" + m.from_net;
      bar += fmt::format("<a href=\"/bbs/mail/send?to={}&amp;reply={}\"><button>Reply</button></a>", url_encode(to),
                         m.id);
    }
    // Deleting is a form and not a link because the router takes this path by POST alone; a GET
    // must not change the mailbox.
    bar += fmt::format(
        "<form class=\"inline\" method=\"post\" action=\"/bbs/mail/delete\"><input type=\"hidden\" name=\"id\" "
        "value=\"{}\"><button class=\"alt\">Delete</button></form>",
        m.id);
  }
  bar += "</div>";
  return bar;
}

// ---- GET /bbs/mail ----

asio::awaitable<HttpResponse> member_mail_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                               web::member::InboxQ q) {
  // The list is read by a callback that is handed the user, so session check and read travel
  // together through member_session_read. A guest's list is left empty without a query, as the
  // page refuses guests further down.
  auto reads = [db = st->server->db](const User& u) {
    return is_guest(u) ? std::vector<Msg>{} : mail_list(db, u.id, false);
  };
  auto got = co_await member_session_read(st, req, std::move(reads));
  if (!got.user) co_return std::move(got.refusal);
  const User& u = *got.user;
  if (is_guest(u)) co_return member_error_page(*st, got.user, kNoGuests);
  // The reads may be dereferenced here because the missing user was dealt with above; keep that
  // check first.
  const std::vector<Msg>& mails = *got.reads;
  std::string b = "<section><h2>Your mail</h2>";
  b += inbox_note_html(q.note);
  b += "<div class=\"bar\"><a href=\"/bbs/mail/send\"><button>Write mail</button></a>";
  // Hiding the link is a courtesy. The sent page tests the same restriction itself, so typing its
  // address gains nothing.
  if (!user_is_restricted(u, U'K')) b += "<a href=\"/bbs/mail/sent\">Mail you sent</a>";
  b += "</div>";
  b += mail_list_table(mails, "From", true);
  b += "</section>";
  co_return member_page_frame(*st, "Mail", got.user, b);
}

// ---- GET /bbs/mail/sent ----

asio::awaitable<HttpResponse> member_sent_mail_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (is_guest(u)) co_return member_error_page(*st, check.user, kNoGuests);
  if (user_is_restricted(u, U'K'))
    co_return member_error_page(*st, check.user, "Reading sent mail is switched off for your account.");
  // The job takes copies of the handle and the user's number, so it holds no reference into this
  // coroutine while it runs elsewhere. A failed read comes out of the wait below as an exception
  // and leaves this page unbuilt.
  auto job = [db = st->server->db, id = u.id] { return mail_list(db, id, true); };
  std::vector<Msg> mails = co_await db_call(std::move(job));
  std::string b = "<section><h2>Mail you sent</h2><div class=\"bar\"><a href=\"/bbs/mail\">Your mail</a></div>";
  b += mail_list_table(mails, "To", false);
  b += "</section>";
  co_return member_page_frame(*st, "Sent mail", check.user, b);
}

// ---- GET /bbs/mail/read ----

asio::awaitable<HttpResponse> member_mail_read_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                    web::member::IdQ q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (is_guest(u)) co_return member_error_page(*st, check.user, kNoGuests);
  // Look-up and marking share one job, so opening a mail costs a single wait. An empty result
  // becomes the "no such mail" page whatever the reason for it, and the answer does not tell which
  // numbers exist.
  auto job = [db = st->server->db, u, id = q.id]() -> std::optional<Msg> {
    std::optional<Msg> m = member_mail_get(db, u, id);
    // All three conditions matter: the mail was found, the viewer is its recipient, and it is
    // still new. A sender rereading a sent mail must not make it look read to the other side, and
    // mail already read needs no second write.
    if (m && m->to_user == u.id && !m->read) {
      try {
        mark_msg_read(db, m->id);
      } catch (const std::exception& e) {
        // The mail is shown all the same; it stays new.
        spdlog::warn("web: mail {} could not be marked read: {}", m->id, to_error(e).joined());
      }
    }
    // The copy returned still has its flag as it was before the marking, since mark_msg_read gets
    // just the number.
    return m;
  };
  std::optional<Msg> m = co_await db_call(std::move(job));
  if (!m) co_return member_error_page(*st, check.user, kNoSuchMail);
  std::string b = "<section><h2>Mail</h2>" + message_header_html(*m) + "<pre class=\"msg\">" +
                  message_body_html(m->body) + "</pre>" + mail_read_bar_html(u, *m) + "</section>";
  // The subject goes in as plain text, because the frame escapes its title; the body was built as
  // HTML above.
  co_return member_page_frame(*st, m->subject, check.user, b);
}

// ---- POST /bbs/mail/delete ----

asio::awaitable<HttpResponse> member_mail_delete(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                 web::member::IdQ f) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (is_guest(u)) co_return member_error_page(*st, check.user, kNoGuests);
  // False stands for two cases, no mail found for this user and a false from delete_message, and
  // both end in the "no such mail" page. The mail is looked up through the member first, so a bare
  // number from the form is not enough to delete by.
  auto job = [db = st->server->db, u, id = f.id]() -> bool {
    std::optional<Msg> m = member_mail_get(db, u, id);
    if (!m) return false;
    // A failed delete goes to the router, which says so: never "deleted".
    return delete_message(db, u, *m, "web", 0);
  };
  const bool found = co_await db_call(std::move(job));
  if (!found) co_return member_error_page(*st, check.user, kNoSuchMail);
  // The redirect turns the POST into a GET, so reloading the inbox does not send the delete again.
  // The note value selects the text in inbox_note_html.
  co_return http_see_other("/bbs/mail?note=deleted");
}

// ---- GET /bbs/mail/send ----

asio::awaitable<HttpResponse> member_mail_send_page(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                    web::member::MailQ q) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User& u = *check.user;
  if (is_guest(u)) co_return member_error_page(*st, check.user, kNoGuests);
  auto c = st->server->settings.get();
  // What the form needs from the store, fetched in one job: the mail being answered, if there is
  // one, and the name shown for feedback.
  struct Found {
    std::optional<Msg> answered;
    std::string sysop;
  };
  auto job = [db = st->server->db, u, reply = q.reply, fallback = c->main.bbs.sysop]() -> Found {
    Found out;
    // A reply number of 0 or below means a new mail, and no look-up is made.
    if (reply >= 1) {
      out.answered = member_mail_get(db, u, reply);
      // Only mail addressed to this user is quoted. With a sent mail's number the form opens
      // without a quote and keeps the subject from the query.
      if (out.answered && out.answered->to_user != u.id) out.answered.reset();
    }
    // The configured name is set first, so it remains when account 1 is missing as well as when
    // reading it fails. The form is worth showing without the right name, so this error stays
    // here.
    out.sysop = fallback;
    try {
      if (auto one = user_by_id(db, 1)) out.sysop = one->alias;
    } catch (const std::exception& e) {
      // The setting's name stands in.
      spdlog::warn("web: the first account could not be read: {}", to_error(e).joined());
    }
    return out;
  };
  Found found = co_await db_call(std::move(job));
  // These start from the query and are replaced when a mail is answered, so the answered mail's
  // subject wins over one given in the link.
  std::string subject = q.subject, quoted;
  if (found.answered) {
    subject = reply_subject(found.answered->subject);
    quoted = reply_quote_text(u, *found.answered);
  }
  std::string b = "<section><h2>Write mail</h2>";
  if (found.answered)
    b += "<details><summary>The mail you are replying to</summary>" + message_header_html(*found.answered) +
         "<pre class=\"msg\">" + message_body_html(found.answered->body) + "</pre></details>";
  // The sysop's name comes from an account or the settings and is escaped here, before it becomes
  // part of the note.
  const std::string note = fmt::format("Feedback for the sysop goes to {}.", html_escape(found.sysop));
  // The reply number travels in the form as text and is parsed again on submit, as nothing about
  // the draft is kept on the server between the two requests.
  b += compose_form_html("/bbs/mail/send", {{"reply", std::to_string(q.reply)}},
                         "To (a user's name or number, or name@zone:net/node for netmail)", q.to, subject, quoted,
                         note);
  b += "</section>";
  co_return member_page_frame(*st, "Write mail", check.user, b);
}

// ---- POST /bbs/mail/send ----

namespace {

// The form again with what was typed and why it was not sent.
HttpResponse mail_again(const WebState& st, const User& u, const web::member::PostForm& f, std::string_view reason,
                        unsigned status) {
  std::string b = fmt::format("<section><h2>Write mail</h2><p class=\"bad\">{}</p>", html_escape(reason));
  // The reply field goes back as the text received, so a corrected mail still answers the same
  // one.
  b += compose_form_html("/bbs/mail/send", {{"reply", f.reply}},
                         "To (a user's name or number, or name@zone:net/node for netmail)", f.to, f.subject, f.body,
                         "");
  b += "</section>";
  HttpResponse r = member_page_frame(st, "Write mail", u, b);
  // The status is the caller's choice: 422 for a bad reply number, 503 when the store failed, 200
  // for a refusal by the rules.
  r.status = status;
  return r;
}

}  // namespace

asio::awaitable<HttpResponse> member_mail_send_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                      web::member::PostForm f) {
  MemberCheck check = co_await member_session_user(st, req);
  if (!check.user) co_return std::move(check.refusal);
  const User u = *check.user;
  FieldProblems problems;
  // An absent or blank field counts as 0, a new mail. The full 64-bit range is let through,
  // because numbers below 1 simply mean "no mail answered" later on.
  const std::optional<int64_t> number =
      trimmed(f.reply).empty() ? std::optional<int64_t>(0)
                               : whole_number_field(problems, "reply", "The number of the mail answered", f.reply,
                                                    INT64_MIN, INT64_MAX);
  // Taking the front of the list relies on whole_number_field adding a problem whenever it gives
  // no number; the blank case cannot get here.
  if (!number) co_return mail_again(*st, u, f, problems.list.front().reason, 422);
  const int64_t reply = *number;
  // An empty refusal means the mail was sent, and `to` is filled in that case alone.
  struct Outcome {
    std::optional<std::string> refusal;
    bool failed = false;  // the look-up or the store failed: nothing was kept
    MailRecipient to;
  };
  // The recipient's look-up reads the users table, the mail's checks the
  // filter files, the store writes the base: all of it on the blocking
  // pool. The draft goes as typed; the send checks and fits it.
  auto job = [server = st->server, u, f, reply]() -> Outcome {
    Outcome out;
    const std::string to_text = truncate_chars(f.to, kMailToChars);
    if (to_text.empty()) {
      out.refusal = "Who is it to?";
      return out;
    }
    // Holds either the recipient found or the text saying why there is none. It is declared
    // outside the try because the second block reads it.
    std::variant<MailRecipient, std::string> r;
    try {
      // Addressing has its own try so that the log and the member can tell a failed look-up from a
      // failed save.
      r = resolve_mail_recipient(server->db, u, to_text);
    } catch (const std::exception& e) {
      spdlog::warn("web: the mail of {} could not be addressed: {}", u.alias, to_error(e).joined());
      out.refusal = std::string("Something went wrong: ") + e.what();
      out.failed = true;
      return out;
    }
    try {
      // A recipient refused by the rules is no failure: `failed` stays false and the form comes
      // back with status 200.
      if (auto* why = std::get_if<std::string>(&r)) {
        out.refusal = std::move(*why);
        return out;
      }
      MailRecipient to = std::get<MailRecipient>(std::move(r));
      std::optional<Msg> answered;
      if (reply >= 1) answered = member_mail_get(server->db, u, reply);
      // The last field is the size of the body as posted, not of the converted text. When the
      // conversion gives nothing, the draft carries an empty text.
      MailSent sent = send_mail(*server, u, to, Draft{"", f.subject, web_body_to_text(u, f.body).value_or(""), answered, {}, f.body.size()});
      if (sent.refusal) {
        out.refusal = std::move(sent.refusal);
        return out;
      }
      out.to = std::move(to);
    } catch (const std::exception& e) {
      spdlog::warn("web: the mail of {} could not be saved: {}", u.alias, to_error(e).joined());
      out.refusal = std::string("The mail could not be saved: ") + e.what();
      out.failed = true;
      return out;
    }
    return out;
  };
  Outcome done = co_await db_call(std::move(job));
  if (done.refusal) co_return mail_again(*st, u, f, *done.refusal, done.failed ? 503 : 200);
  auto line = "web: " + u.alias + " sent mail to " + done.to.to_name;
  co_await db_log_async(st->server->db, 0, line);
  // An empty net address means local mail, already delivered to the store; otherwise it is
  // netmail, and the inbox says it is queued.
  co_return http_see_other(done.to.to_net.empty() ? "/bbs/mail?note=sent" : "/bbs/mail?note=queued");
}

}  // namespace kestrove
