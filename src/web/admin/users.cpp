// GET /admin/users (every account not marked deleted) and the user editor,
// GET and POST /admin/user.
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "session/newuserq.hpp"
#include "rules/userrules.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/pages.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {


// The first character, in upper case.
std::string first_upper(std::string_view text) {
  if (text.empty()) return "";
  size_t pos = 0;
  char32_t c = utf8_next(text, pos);
  if (c < 0x80) {
    char ch = char(c);
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    return std::string(1, ch);
  }
  icu::UnicodeString u{UChar32(c)};
  std::string out;
  u.toUpper().toUTF8String(out);
  return out;
}

}  // namespace

void apply_user_form(User& u, const web::UserForm& f, int64_t own_id) {
  u.level = user_level(f.level);
  u.minutes_per_day = std::max<int64_t>(f.minutes, 0);
  u.deleted = f.delete_ == "1" && u.id != own_id;
  u.real_name = trimmed(f.real_name);
  u.location = trimmed(f.location);
  u.email = trimmed(f.email);
  u.flags[0] = normalize_flags(f.flags1);
  u.flags[1] = normalize_flags(f.flags2);
  u.flags[2] = normalize_flags(f.flags3);
  u.flags[3] = normalize_flags(f.flags4);
  u.exempt = normalize_flags(f.exempt);
  u.restrict = normalize_flags(f.restrict);
  if (auto c = parse_signed(trimmed(f.credits))) u.credits = *c;
  if (u.credits < 0) u.credits = 0;
  u.expire = parse_calendar_date(trimmed(f.expire)).value_or(0);
  const std::string birth = trimmed(f.birth);
  if (birth.empty() || parse_calendar_date(birth)) u.birth = birth;
  u.gender = first_upper(trimmed(f.gender));
  u.note = trimmed(f.note);
}

std::optional<std::string> user_form_new_alias(const User& u, const web::UserForm& f) {
  std::string name = trimmed(f.alias);
  if (name.empty() || ascii_iequals(name, u.alias)) return std::nullopt;
  return name;
}

namespace {

constexpr std::string_view kExemptHelp =
    "A anonymous posts, C page sysop any time, D downloads without credits/ratio, E never expires, G several nodes "
    "at once, H no idle hang-up, L unlimited logons, N log on to locked nodes, P permanent (never expires or "
    "removed as inactive), R manage any file, T no time limit, X free doors";
constexpr std::string_view kRestrictHelp =
    "A no colour codes in posts, B no beeps, C no chat, D no downloads, E no e-mail, G guest, J no quoting, K no "
    "sent mail, L one logon a day, M no netmail, N no posting on networked areas, P no posting, S can't mail the "
    "sysop, T no file section, U no uploads, W no auto-message, X no doors";

std::string field_row(std::string_view name, std::string_view label, std::string_view value, std::string_view help) {
  return fmt::format(
      "<tr><th><label for=\"{0}\">{1}</label></th><td><input id=\"{0}\" name=\"{0}\" value=\"{2}\" size=\"40\">"
      "</td><td class=\"muted\">{3}</td></tr>",
      name, label, html_escape(value), help);
}

std::string editor_body(const User& u, const std::string& recent_calls, const std::vector<SignupAnswer>& answers) {
  std::string b = fmt::format(
      "<section><h2>User #{0} {1}</h2><form method=\"post\" action=\"/admin/user\"><input type=\"hidden\" "
      "name=\"id\" value=\"{0}\"><table>",
      u.id, html_escape(u.alias));
  b += field_row("alias", "Name", u.alias, "");
  b += field_row("real_name", "Real name", u.real_name, "");
  b += field_row("location", "Location", u.location, "");
  b += field_row("email", "E-mail", u.email, "");
  b += field_row("level", "Level", std::to_string(u.level), "0-99; 90 and up is a sysop");
  b += field_row("minutes", "Minutes a day", std::to_string(u.minutes_per_day), "");
  for (int i = 0; i < 4; ++i)
    b += field_row(fmt::format("flags{}", i + 1), fmt::format("Flag set {}", i + 1), u.flags[size_t(i)],
                   "letters A-Z, used in access strings (FLAG A, FLAG 2B)");
  b += field_row("exempt", "Exemptions", u.exempt, kExemptHelp);
  b += field_row("restrict", "Restrictions", u.restrict, kRestrictHelp);
  b += field_row("credits", "Credits", std::to_string(u.credits), "");
  b += field_row("expire", "Expires", utc_date_text(u.expire), "YYYY-MM-DD, empty for never");
  b += field_row("birth", "Birth date", u.birth, "YYYY-MM-DD (for AGE in access strings)");
  b += field_row("gender", "Gender", u.gender, "M, F or empty (SEX in access strings)");
  b += field_row("note", "Note", u.note, "only sysops see this");
  b += fmt::format(
      "<tr><th>New password</th><td><input name=\"password\" type=\"password\" placeholder=\"unchanged\" "
      "autocomplete=\"new-password\"></td><td></td></tr><tr><th>Deleted</th><td><label><input type=\"checkbox\" "
      "name=\"delete\" value=\"1\"{}> deleted</label></td><td></td></tr></table><p class=\"muted\">Calls {} "
      "&middot; posts {} &middot; uploads {} ({}) &middot; downloads {} ({}) &middot; first on {} &middot; last on "
      "{}</p><button>Save</button></form></section>",
      u.deleted ? " checked" : "", u.calls, u.posts, u.uploads, format_byte_size(u.upload_bytes), u.downloads,
      format_byte_size(u.download_bytes), u.first_on > 0 ? web_fmt_time(u.first_on) : "-",
      u.last_on > 0 ? web_fmt_time(u.last_on) : "never");
  b += recent_calls;
  b += "<section><h2>Sign-up answers</h2>";
  if (answers.empty()) {
    b += "<p class=\"muted\">None (no new-user questions were asked, or the account was made another way).</p>";
  } else {
    b += "<table>";
    for (const auto& a : answers)
      b += fmt::format("<tr><th>{}</th><td>{}</td></tr>", html_escape(a.question),
                       a.answer.empty() ? std::string("<span class=\"muted\">(no answer)</span>")
                                        : html_escape(a.answer));
    b += "</table>";
  }
  b += "</section>";
  return b;
}

asio::awaitable<std::optional<User>> load_user(const Db& db, int64_t id) {
  std::optional<User> u;
  try {
    u = co_await db_call(user_by_id, db, id);
  } catch (const std::exception&) {
    u.reset();  // as a number no account has
  }
  co_return u;
}

}  // namespace

asio::awaitable<HttpResponse> users_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  std::vector<User> users;
  try {
    users = co_await db_call(list_users, st->server->db);
  } catch (const std::exception&) {
    users.clear();
  }
  std::string b =
      "<section><h2>Users</h2><table><tr><th>#</th><th>Name</th><th>Real name</th><th>Location</th><th>Level</th>"
      "<th>Flags</th><th>Exempt</th><th>Restrict</th><th>Credits</th><th>Calls</th><th>Last on</th><th></th></tr>";
  b.reserve(b.size() + users.size() * 256);
  for (const auto& u : users)
    fmt::format_to(
        std::back_inserter(b),
        "<tr><td>{0}</td><td>{1}</td><td>{2}</td><td>{3}</td><td>{4}</td><td>{5}</td><td>{6}</td><td>{7}</td>"
        "<td>{8}</td><td>{9}</td><td class=\"muted\">{10}</td><td><a href=\"/admin/user?id={0}\">Edit</a></td></tr>",
        u.id, html_escape(u.alias), html_escape(u.real_name), html_escape(u.location), u.level,
        html_escape(u.flags[0]), html_escape(u.exempt), html_escape(u.restrict), u.credits, u.calls,
        u.last_on > 0 ? web_fmt_time(u.last_on) : "never");
  b += "</table><p class=\"muted\">Level 90 and above is a sysop. New users get the level in kestrove.toml. A guest "
       "account is a user with restriction G (and exemption G so several guests can be on at once).</p><p><a "
       "href=\"/admin/purge\">Inactive users</a> (who the nightly removal would mark deleted)</p></section>";
  co_return http_html(web_page_frame(*config, "Users", true, b));
}

asio::awaitable<HttpResponse> user_page(std::shared_ptr<WebState> st, const HttpRequest& req, web::UserQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const Db db = st->server->db;
  auto u = co_await load_user(db, q.id);
  if (!u) co_return http_empty(404);
  const int64_t id = q.id;
  auto calls_job = [db, id]() -> std::string {
    try {
      return recent_calls_html(db, id);
    } catch (const std::exception&) {
      return "";
    }
  };
  std::string calls = co_await run_blocking(std::move(calls_job));
  std::vector<SignupAnswer> answers;
  try {
    answers = co_await db_call(load_signup_answers, db, id);
  } catch (const std::exception&) {
    answers.clear();
  }
  auto config = current_config(*st->server);
  co_return http_html(web_page_frame(*config, "Users", true, editor_body(*u, calls, answers)));
}

asio::awaitable<HttpResponse> user_save(std::shared_ptr<WebState> st, const HttpRequest& req, web::UserForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const Db db = st->server->db;
  auto before = co_await load_user(db, form.id);
  if (!before) co_return http_see_other("/admin/users");
  User after = *before;
  apply_user_form(after, form, check.user->id);
  if (auto name = user_form_new_alias(*before, form)) {
    bool free = false;
    try {
      auto holder = co_await db_call(user_by_alias, db, *name);
      free = !holder;
    } catch (const std::exception&) {
      free = false;  // a failed lookup counts as taken
    }
    if (free) {
      after.alias = *name;
    } else {
      auto line = fmt::format("web: name {} is taken; #{} kept its name", *name, form.id);
      co_await db_log_async(db, 0, line);
    }
  }
  // Only the columns the form changed are written, so what a call changed
  // meanwhile (its counts, credits, last call) stays.
  // A failed save is logged as that, never as "changed", and the password
  // is then left alone too.
  std::string failure;
  try {
    co_await db_call(save_user_changes, db, *before, after);
  } catch (const std::exception& e) {
    failure = to_error(e).joined();
  }
  if (!failure.empty()) {
    auto line = fmt::format("web: user #{} {} not saved: {}", before->id, before->alias, failure);
    co_await db_log_async(db, 0, line);
    co_return http_see_other("/admin/users");
  }
  std::string password_failure;
  if (form.password.size() > 5) {
    try {
      co_await db_call(set_password, db, form.id, form.password);
    } catch (const std::exception& e) {
      password_failure = to_error(e).joined();
    }
  }
  auto line = fmt::format("web: user #{} {} changed", after.id, after.alias);
  co_await db_log_async(db, 0, line);
  if (!password_failure.empty()) {
    auto pw_line = fmt::format("web: user #{} {}: password not changed: {}", after.id, after.alias, password_failure);
    co_await db_log_async(db, 0, pw_line);
  }
  co_return http_see_other("/admin/users");
}

}  // namespace kestrove
