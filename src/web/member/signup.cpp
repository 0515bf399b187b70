// A new account from the browser. The name, password and question checks,
// the sysop's notice and the welcome mail are the terminal sign-up's own,
// so an account made here is the same as one made by telnet or SSH.
#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "rules/login/login.hpp"
#include "rules/users/passwords.hpp"
#include "server/filter.hpp"
#include "session/secrets.hpp"
#include "session/session.hpp"
#include "web/address.hpp"
#include "web/member/helpers.hpp"
#include "web/member/mailpages.hpp"
#include "web/member/member.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

constexpr auto plog = &module_logger<"kestrove::web">;

// The limits match the maxlength values in the form. A browser keeps to those but a hand-made
// request need not, so member_signup_submit cuts the texts again.
constexpr size_t kNameChars = 25;
constexpr size_t kRealNameChars = 40;
constexpr size_t kLocationChars = 30;
constexpr size_t kEmailChars = 60;

// Questions are numbered from 1, so the first one's field is "q1". The form and
// collect_signup_answers both take the name from here and must go on agreeing on it.
std::string question_field(size_t n) { return "q" + std::to_string(n); }

// A field that was not sent reads as an empty answer, so a missing and a blank entry are judged
// alike.
std::string answer_of(const std::map<std::string, std::string>& answers, const std::string& field) {
  auto it = answers.find(field);
  return it == answers.end() ? std::string() : it->second;
}

// A yes/no question has fixed choices and ignores its configured list. Other lists keep their
// order, trimmed and without blank entries.
std::vector<std::string> shown_choices(const Question& q) {
  std::vector<std::string> out;
  if (q.kind == "yesno") return {"Yes", "No"};
  for (const auto& c : q.choices) {
    std::string_view t = trim_unicode_space(c);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The refused form, with the entries as sent (the cut name once cut).
HttpResponse refuse(const WebState& st, std::string_view text, const web::member::SignupForm& f) {
  return signup_form_html(st, text, f);
}

}  // namespace

// `escape` is applied to the prompts, the choices and the earlier answers. The field names are
// built here and need none.
std::string signup_questions_html(const std::vector<Question>& questions,
                                  const std::map<std::string, std::string>& answers,
                                  std::string (*escape)(std::string_view)) {
  std::string out;
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    const std::string field = question_field(i + 1);
    const std::string previous = answer_of(answers, field);
    // On a select this works together with the empty first option: a browser counts that option as
    // nothing picked and holds the form back.
    const std::string_view required = q.required ? " required" : "";
    std::string control;
    if (q.kind == "choice" || q.kind == "yesno") {
      control = fmt::format("<select name=\"{}\"{}><option value=\"\">(pick one)</option>", field, required);
      // The earlier answer is matched without regard to ASCII case, so "yes" selects "Yes" again.
      for (const auto& c : shown_choices(q))
        control += fmt::format("<option{}>{}</option>", ascii_iequals(previous, c) ? " selected" : "", escape(c));
      control += "</select>";
    } else {
      // A configured length of 0 becomes 1 and one of 900 becomes 500, so the input can always
      // take something.
      const uint32_t max = std::clamp<uint32_t>(q.max_len, 1, 500);
      control = fmt::format("<input name=\"{}\" maxlength=\"{}\" value=\"{}\"{}>", field, max, escape(previous),
                            required);
    }
    out += fmt::format("<p><label>{}{}<br>{}</label></p>", escape(q.prompt),
                       q.required ? "" : " <span class=\"muted\">(optional)</span>", control);
  }
  return out;
}

// Gives the answers in question order, each with its prompt, or the text of the first refusal.
// Nothing collected before a refusal is returned.
std::variant<std::vector<SignupAnswer>, std::string> collect_signup_answers(
    const std::vector<Question>& questions, const std::map<std::string, std::string>& answers) {
  std::vector<SignupAnswer> out;
  out.reserve(questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    // For an accepted answer `text` is what gets stored; for a refused one it is the reason shown
    // to the visitor. The same member is therefore moved out on both paths.
    CheckedAnswer checked = check_question_answer(q, answer_of(answers, question_field(i + 1)));
    if (!checked.accepted) return std::move(checked.text);
    out.push_back({q.prompt, std::move(checked.text)});
  }
  return out;
}

// Serves both the first visit (empty error, empty form) and every refusal. `form.extra` carries
// the answers to the configured questions by field name.
HttpResponse signup_form_html(const WebState& st, std::string_view error, const web::member::SignupForm& form) {
  auto c = st.server->settings.get();
  const Bbs& bbs = c->main.bbs;
  std::string body = "<section><h2>Sign up</h2>";
  if (!error.empty()) body += "<p class=\"bad\">" + html_escape(error) + "</p>";
  body += "<form class=\"stack\" method=\"post\" action=\"/bbs/signup\">";
  // The field is shown under the same condition as member_signup_submit checks it; change both
  // together, or visitors are refused for a field they never saw.
  if (!bbs.new_user_password.empty())
    body +=
        "<p><label>New user password (ask the sysop)<br><input name=\"nup\" type=\"password\" "
        "autocomplete=\"off\"></label></p>";
  // Only the name is filled in again. The passwords get no value attribute, so they never travel
  // back in a page and must be retyped after a refusal.
  body += fmt::format(
      "<p><label>Name to use here<br><input name=\"alias\" maxlength=\"25\" value=\"{}\" autocomplete=\"username\" "
      "required></label></p><p><label>Password (at least 6 characters)<br><input name=\"password\" "
      "type=\"password\" maxlength=\"40\" autocomplete=\"new-password\" required></label></p><p><label>Password "
      "again<br><input name=\"password2\" type=\"password\" maxlength=\"40\" autocomplete=\"new-password\" "
      "required></label></p>",
      html_escape(form.alias));
  if (bbs.ask_real_name)
    body += fmt::format(
        "<p><label>Real name (only the sysop sees it)<br><input name=\"real_name\" maxlength=\"40\" "
        "value=\"{}\"></label></p>",
        html_escape(form.real_name));
  if (bbs.ask_location)
    body += fmt::format(
        "<p><label>Where you are (town, state or country)<br><input name=\"location\" maxlength=\"30\" "
        "value=\"{}\"></label></p>",
        html_escape(form.location));
  if (bbs.ask_email)
    body += fmt::format(
        "<p><label>E-mail address (optional)<br><input name=\"email\" type=\"email\" maxlength=\"60\" "
        "value=\"{}\"></label></p>",
        html_escape(form.email));
  body += signup_questions_html(c->main.newuser_question, form.extra, html_escape);
  body +=
      "<p><button>Sign up</button></p></form><p class=\"muted\">The account works here and when you call in by "
      "telnet or SSH.</p></section>";
  return member_page_frame(st, "Sign up", std::nullopt, body);
}

asio::awaitable<HttpResponse> member_signup_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto c = st->server->settings.get();
  const std::string addr = client_address(c->main.servers.trusted_proxies, req.peer, req.headers);
  if (co_await member_address_blocked(st, addr)) co_return member_not_allowed(*st);
  co_return signup_form_html(*st, "", web::member::SignupForm{});
}

// The order matters: address filter, new user password, name, password, e-mail, questions, and
// only then the account. Each refusal up to there returns the form with nothing created, while a
// failure after create_user no longer undoes the sign-up.
asio::awaitable<HttpResponse> member_signup_submit(std::shared_ptr<WebState> st, const HttpRequest& req,
                                                   web::member::SignupForm f) {
  Server& server = *st->server;
  const std::string addr =
      client_address(server.settings.get()->main.servers.trusted_proxies, req.peer, req.headers);
  auto blocked = co_await member_filter_refusal(st, addr);
  if (blocked) co_return std::move(*blocked);

  // One snapshot for the rest of the request.
  const std::shared_ptr<const Config> c = server.settings.get();
  // A reference into the snapshot: it stays valid across the co_awaits because `c` lives in the
  // coroutine frame. Settings changed meanwhile do not affect this request.
  const Bbs& bbs = c->main.bbs;

  if (!bbs.new_user_password.empty()) {
    LoginPlace place;
    place.db = server.db;
    place.filter = &server.filter;
    place.settings = c;
    place.addr = addr;
    place.face = "web: ";
    place.failure_wait = kWebFailureWait;
    // Both texts are captured by value, so the test does not depend on `f` or on the settings.
    auto test = [typed = f.nup, setting = bbs.new_user_password]() { return secret_matches(typed, setting, false); };
    const LoginVerdict v =
        co_await check_secret_guarded(std::move(place), "web: wrong new user password from " + addr, test);
    if (v == LoginVerdict::Blocked) co_return member_not_allowed(*st);
    if (v == LoginVerdict::TryLater)
      co_return refuse(*st, "The BBS could not check that just now. Try again in a little while.", f);
    // Both wrong verdicts get the same words, so the page does not tell the visitor that this try
    // also led to a block. Any verdict not handled here goes on to the name check.
    if (v == LoginVerdict::Wrong || v == LoginVerdict::WrongBlocked)
      co_return refuse(*st, "That is not the new user password. Ask the sysop for it.", f);
  }

  // Cut before the check and written back to `f`, so the name checked, created and shown again is
  // one and the same: 30 characters typed become the first 25 everywhere.
  f.alias = truncate_chars(f.alias, kNameChars);
  const std::string name = f.alias;
  {
    // The job holds its own share of the settings and copies of the rest, since it runs on another
    // thread.
    auto check = [c, db = server.db, name] { return check_new_user_name(*c, db, name); };
    std::optional<std::string> refusal;
    try {
      refusal = co_await db_call(std::move(check));
    } catch (const std::exception& e) {
      // A check that could not be made counts as a refusal, so an unchecked name never reaches
      // create_user.
      refusal = "Something went wrong: " + error_words(e);
    }
    if (refusal) co_return refuse(*st, *refusal, f);
  }

  // Judged together with the name as already cut, and off the coroutine's own thread.
  auto judge = [c, name, password = f.password] { return judge_new_password(*c, name, password); };
  const NewPassword verdict = co_await run_blocking(std::move(judge));
  if (verdict == NewPassword::TooShort || verdict == NewPassword::TooLong)
    co_return refuse(*st, "The password needs 6 to 40 characters.", f);
  if (verdict == NewPassword::TooEasy)
    co_return refuse(*st, "That password is too easy to guess. Try another.", f);
  // Compared after the judging, so a password of 3 characters gets the length message even when
  // the repeat differs too.
  if (f.password != f.password2) co_return refuse(*st, "The two passwords were different.", f);

  // The cut address is both what the list is asked about and what is stored later, so the two
  // cannot differ. An empty one skips the lookup.
  const std::string email = truncate_chars(f.email, kEmailChars);
  if (!email.empty() && co_await can_list_has(c, "email", email))
    co_return refuse(*st, "That e-mail address can't be used here.", f);

  auto collected = collect_signup_answers(c->main.newuser_question, f.extra);
  // The refusal has to be looked for first: std::get on the other alternative would throw.
  if (auto* why = std::get_if<std::string>(&collected)) co_return refuse(*st, *why, f);
  const std::vector<SignupAnswer> answers = std::get<std::vector<SignupAnswer>>(std::move(collected));

  // The unique, case-blind name column settles two sign-ups of one name.
  User created;
  std::string_view not_made;
  try {
    auto create = [db = server.db, name, password = f.password, level = bbs.new_user_level,
                   minutes = bbs.new_user_minutes] { return create_user(db, name, password, level, minutes); };
    created = co_await db_call(std::move(create));
  } catch (const std::exception& e) {
    // The name taken in the meantime, or the store failing (a full disk):
    // only the first is the caller's to mend.
    not_made = signup_failure_text(e);
    // A taken name is an everyday event and logged as information; anything else points at the
    // store and is a warning.
    plog()->log(not_made == kSignupNameTaken ? spdlog::level::info : spdlog::level::warn,
                "web: sign-up of {} not made: {}", name, e.what());
  }
  if (!not_made.empty()) co_return refuse(*st, std::string(not_made), f);

  // `created` stays as create_user returned it, because save_user_changes is given the record
  // before and after. Edit only the copy.
  User u = created;
  // Each detail is taken only when the setting asks for it, so a field sent without having been on
  // the form is dropped.
  if (bbs.ask_real_name) u.real_name = truncate_chars(f.real_name, kRealNameChars);
  if (bbs.ask_location) u.location = truncate_chars(f.location, kLocationChars);
  if (bbs.ask_email) u.email = email;
  u.charset = "auto";
  // As the terminal sign-up chooses it, so both kinds of account start alike.
  u.editor = bbs.default_editor == "line" ? "line" : "full";
  if (c->main.credits.enabled) u.credits = c->main.credits.new_user;

  // From here on every step runs; a failure leaves the account as it is.
  auto notes = [c, db = server.db, before = created, u, addr, answers] {
    // Caught on its own, so that details which fail to save do not keep the new account from being
    // logged and recorded below.
    try {
      save_user_changes(db, before, u);
    } catch (const std::exception& e) {
      db_log(db, 0, fmt::format("details of new user {} not stored: {}", u.alias, e.what()));
    }
    db_log(db, 0, fmt::format("new user #{} {} (web)", u.id, u.alias));
    record_new_account(*c, db, u, "web", addr, answers);
  };
  // C++ allows no co_await inside a catch handler, so the text is carried out of it and logged
  // afterwards.
  std::string unfinished;
  try {
    co_await db_call(std::move(notes));
  } catch (const std::exception& e) {
    // Every step above handles its own failure; this is only a pool refusing work.
    unfinished = fmt::format("sign-up of {} left unfinished: {}", u.alias, e.what());
  }
  if (!unfinished.empty()) co_await db_log_async(server.db, 0, unfinished);
  // Reached even when the notes failed: the account exists since create_user, so the visitor is
  // logged in to it straight away.
  HttpResponse r = co_await member_session_start(st, u, addr, req);
  co_return r;
}

}  // namespace kestrove
