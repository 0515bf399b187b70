// GET /admin/users (every account not marked deleted) and the user editor,
// GET and POST /admin/user.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "base/error.hpp"
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "db/users.hpp"
#include "session/newuserq.hpp"
#include "rules/users/names.hpp"
#include "rules/users/notices.hpp"
#include "rules/users/userrules.hpp"
#include "web/admin/admin.hpp"
#include "web/admin/pages.hpp"
#include "web/formcheck.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/sysop_read.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;
using namespace std::string_view_literals;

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

// A number's decimal text in `buf`, as fmt writes it (a minus sign when
// negative).
std::string_view decimal(char (&buf)[24], int64_t n) {
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string_view(buf, size_t(r.ptr - buf));
}

// Room at the end of a string for pieces written through a pointer, made
// before a row for as much as the row can take: its pieces then go in
// without a check each. The string holds its whole capacity (zeros past
// what was made) until done() cuts it to what was made.
class PageRoom {
 public:
  explicit PageRoom(std::string& out) : out_(out), made_(out.size()) { out_.resize(out_.capacity()); }
  // Where the next piece goes, with room for `n` bytes.
  char* make(size_t n) {
    if (out_.size() - made_ < n) out_.resize(std::max(made_ + n, 2 * out_.capacity()));
    return out_.data() + made_;
  }
  void made(const char* end) { made_ = size_t(end - out_.data()); }
  void done() { out_.resize(made_); }

 private:
  std::string& out_;
  size_t made_;
};

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_decimal(char* p, int64_t n) { return std::to_chars(p, p + 24, n).ptr; }

// Most flag and exemption cells are empty: those cost no call.
char* put_escaped(char* p, std::string_view text) { return text.empty() ? p : html_escape_to(p, text); }

// The terminal's user editor takes the same ranges.
constexpr int64_t kMaxUserMinutes = 99999;
constexpr size_t kMinUserPassword = 6;

}  // namespace

FieldProblems apply_user_form(User& u, const web::UserForm& f, int64_t own_id) {
  FieldProblems p;
  const User stored = u;
  if (trimmed(f.alias).empty()) p.add("alias", "Name can't be empty.");
  if (auto v = whole_number_field(p, "level", "Level", f.level, 0, kMaxUserLevel)) u.level = uint8_t(*v);
  if (auto v = whole_number_field(p, "minutes", "Minutes", f.minutes, 0, kMaxUserMinutes)) u.minutes_per_day = *v;
  const bool deleted = f.delete_ == "1";
  if (deleted && u.id == own_id)
    p.add("delete", "You can't mark your own account deleted.");
  else
    u.deleted = deleted;
  u.real_name = trimmed(f.real_name);
  u.location = trimmed(f.location);
  u.email = trimmed(f.email);
  u.flags[0] = normalize_flags(f.flags1);
  u.flags[1] = normalize_flags(f.flags2);
  u.flags[2] = normalize_flags(f.flags3);
  u.flags[3] = normalize_flags(f.flags4);
  u.exempt = normalize_flags(f.exempt);
  u.restrict = normalize_flags(f.restrict);
  // An empty box leaves the credits alone; whatever is typed must be a count.
  if (!trimmed(f.credits).empty())
    if (auto v = whole_number_field(p, "credits", "Credits", f.credits, 0, INT64_MAX)) u.credits = *v;
  const std::string expire = trimmed(f.expire);
  if (expire.empty())
    u.expire = 0;
  else if (auto d = parse_calendar_date(expire))
    u.expire = *d;
  else
    p.add("expire", "Expires must be a date as YYYY-MM-DD, or empty for never.");
  const std::string birth = trimmed(f.birth);
  if (birth.empty() || parse_calendar_date(birth))
    u.birth = birth;
  else
    p.add("birth", "Birth date must be a date as YYYY-MM-DD, or empty.");
  u.gender = first_upper(trimmed(f.gender));
  u.note = trimmed(f.note);
  if (!f.password.empty() && f.password.size() < kMinUserPassword)
    p.add("password", fmt::format("New password must be at least {} characters.", kMinUserPassword));
  if (!p.empty()) u = stored;
  return p;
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

std::string field_row(std::string_view name, std::string_view label, std::string_view value, std::string_view help,
                      const FieldProblems& problems) {
  return fmt::format(
      "<tr><th><label for=\"{0}\">{1}</label></th><td><input id=\"{0}\" name=\"{0}\" value=\"{2}\" size=\"40\">"
      "{4}</td><td class=\"muted\">{3}</td></tr>",
      name, label, html_escape(value), help, field_problem_note(problems, name));
}

// What the form's boxes hold: the stored record, or what was typed.
struct UserBoxes {
  std::string alias, real_name, location, email, level, minutes, flags[4], exempt, restrict, credits, expire, birth,
      gender, note;
  bool deleted = false;
};

UserBoxes boxes_of(const User& u) {
  return {u.alias,
          u.real_name,
          u.location,
          u.email,
          std::to_string(u.level),
          std::to_string(u.minutes_per_day),
          {u.flags[0], u.flags[1], u.flags[2], u.flags[3]},
          u.exempt,
          u.restrict,
          std::to_string(u.credits),
          utc_date_text(u.expire),
          u.birth,
          u.gender,
          u.note,
          u.deleted};
}

UserBoxes boxes_of(const web::UserForm& f) {
  return {f.alias,  f.real_name, f.location, f.email,  f.level, f.minutes, {f.flags1, f.flags2, f.flags3, f.flags4},
          f.exempt, f.restrict,  f.credits,  f.expire, f.birth, f.gender,  f.note,
          f.delete_ == "1"};
}

std::string editor_body(const User& u, const UserBoxes& v, const FieldProblems& problems,
                        const std::string& recent_calls, const std::vector<SignupAnswer>& answers,
                        const std::string& answers_failure) {
  std::string b = field_problems_html(problems);
  b += fmt::format(
      "<section><h2>User #{0} {1}</h2><form method=\"post\" action=\"/admin/user\"><input type=\"hidden\" "
      "name=\"id\" value=\"{0}\"><table>",
      u.id, html_escape(u.alias));
  b += field_row("alias", "Name", v.alias, "", problems);
  b += field_row("real_name", "Real name", v.real_name, "", problems);
  b += field_row("location", "Location", v.location, "", problems);
  b += field_row("email", "E-mail", v.email, "", problems);
  b += field_row("level", "Level", v.level, "0-99; 90 and up is a sysop", problems);
  b += field_row("minutes", "Minutes a day", v.minutes, "", problems);
  for (int i = 0; i < 4; ++i)
    b += field_row(fmt::format("flags{}", i + 1), fmt::format("Flag set {}", i + 1), v.flags[size_t(i)],
                   "letters A-Z, used in access strings (FLAG A, FLAG 2B)", problems);
  b += field_row("exempt", "Exemptions", v.exempt, kExemptHelp, problems);
  b += field_row("restrict", "Restrictions", v.restrict, kRestrictHelp, problems);
  b += field_row("credits", "Credits", v.credits, "", problems);
  b += field_row("expire", "Expires", v.expire, "YYYY-MM-DD, empty for never", problems);
  b += field_row("birth", "Birth date", v.birth, "YYYY-MM-DD (for AGE in access strings)", problems);
  b += field_row("gender", "Gender", v.gender, "M, F or empty (SEX in access strings)", problems);
  b += field_row("note", "Note", v.note, "only sysops see this", problems);
  b += fmt::format(
      "<tr><th>New password</th><td><input name=\"password\" type=\"password\" placeholder=\"unchanged\" "
      "autocomplete=\"new-password\">{}</td><td></td></tr><tr><th>Deleted</th><td><label><input type=\"checkbox\" "
      "name=\"delete\" value=\"1\"{}> deleted</label>{}</td><td></td></tr></table><p class=\"muted\">Calls {} "
      "&middot; posts {} &middot; uploads {} ({}) &middot; downloads {} ({}) &middot; first on {} &middot; last on "
      "{}</p><button>Save</button></form></section>",
      field_problem_note(problems, "password"), v.deleted ? " checked" : "", field_problem_note(problems, "delete"),
      u.calls, u.posts, u.uploads, format_byte_size(u.upload_bytes), u.downloads, format_byte_size(u.download_bytes),
      u.first_on > 0 ? web_fmt_time(u.first_on) : "-", u.last_on > 0 ? web_fmt_time(u.last_on) : "never");
  b += recent_calls;
  b += "<section><h2>Sign-up answers</h2>";
  if (!answers_failure.empty()) {
    b += "<p class=\"bad\">The answers could not be read: " + html_escape(answers_failure) + "</p>";
  } else if (answers.empty()) {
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

// A failed read goes to the router, which logs it and shows the "could
// not be read" page rather than a missing user.
asio::awaitable<std::optional<User>> load_user(const Db& db, int64_t id) {
  std::optional<User> u = co_await db_call(user_by_id, db, id);
  co_return u;
}

}  // namespace

asio::awaitable<HttpResponse> users_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  auto config = current_config(*st->server);
  // Back from a good save in the editor: which record was saved.
  std::vector<std::string> saved;
  for (const auto& [k, v] : form_pairs(req.query))
    if (k == "saved") saved.push_back(v);
  // Without a note of a save the list is the same for every sysop: kept
  // until a member's row changes, as the member pages are (thousands of
  // rows made again at every view were most of its cost). The sysop's
  // record is read afresh for it all the same.
  const bool plain = saved.empty();
  if (plain) {
    if (std::optional<HttpResponse> kept = st->pages.find("/admin/users", config, true)) {
      auto check = co_await sysop_session_read(st, req, [](const User&) { return true; });
      if (!check.user) co_return std::move(check.refusal);
      co_return std::move(*kept);
    }
  }
  KeptPages::Marks marks = KeptPages::marks(config);
  // The whole page is made on the blocking pool, in the job that reads the
  // sysop's record, in one buffer: the frame, then each row as the
  // statement reads it, its texts escaped straight into the buffer (the
  // sysop's check a trip of its own, and a thousand rows through a format
  // string and escaped copies, were most of a fresh view's cost). A list
  // that cannot be read is no empty list: the router says so.
  auto rows_job = [db = st->server->db, config, saved = std::move(saved)](const User&) {
    // As large as the last list at once: no copy as it grows, and no larger
    // than it needs (a quarter megabyte and more is mapped for itself).
    static std::atomic<size_t> last_size{0};
    const size_t hint = last_size.load(std::memory_order_relaxed);
    std::string b;
    b.reserve(std::max<size_t>(hint + hint / 64, 16 * 1024));
    web_page_open(b, *config, "Users", true);
    const size_t note_at = b.size();
    std::string note;
    b += "<section><h2>Users</h2><table><tr><th>#</th><th>Name</th><th>Real name</th><th>Location</th>"
         "<th>Level</th><th>Flags</th><th>Exempt</th><th>Restrict</th><th>Credits</th><th>Calls</th><th>Last "
         "on</th><th></th></tr>";
    PageRoom room(b);
    char id_text[24];
    each_listed_user(db, [&](const UserListRow& u) {
      const std::string_view id = decimal(id_text, u.id);
      for (const auto& v : saved)
        if (v == id)
          note = fmt::format("<section><p class=\"ok\">Saved user #{} {}.</p></section>", u.id, html_escape(u.alias));
      std::string when;
      if (u.last_on > 0) when = web_fmt_time(u.last_on);
      const std::string_view last_on = u.last_on > 0 ? std::string_view(when) : "never"sv;
      constexpr size_t kFixed = 256;  // the row's tags and its four numbers
      const size_t texts =
          u.alias.size() + u.real_name.size() + u.location.size() + u.flags1.size() + u.exempt.size() +
          u.restrict.size();
      char* p = room.make(kFixed + 2 * id.size() + last_on.size() + kHtmlEscapeGrowth * texts);
      p = put(p, "<tr><td>");
      p = put(p, id);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.alias);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.real_name);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.location);
      p = put(p, "</td><td>");
      p = put_decimal(p, u.level);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.flags1);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.exempt);
      p = put(p, "</td><td>");
      p = put_escaped(p, u.restrict);
      p = put(p, "</td><td>");
      p = put_decimal(p, u.credits);
      p = put(p, "</td><td>");
      p = put_decimal(p, u.calls);
      p = put(p, "</td><td class=\"muted\">");
      p = put(p, last_on);
      p = put(p, "</td><td><a href=\"/admin/user?id=");
      p = put(p, id);
      p = put(p, "\">Edit</a></td></tr>");
      room.made(p);
    });
    room.done();
    b += "</table><p class=\"muted\">Level 90 and above is a sysop. New users get the level in kestrove.toml. A "
         "guest account is a user with restriction G (and exemption G so several guests can be on at once).</p><p><a "
         "href=\"/admin/purge\">Inactive users</a> (who the nightly removal would mark deleted)</p></section>";
    web_page_close(b);
    if (!note.empty()) b.insert(note_at, note);
    last_size.store(b.size(), std::memory_order_relaxed);
    return b;
  };
  auto got = co_await sysop_session_read(st, req, std::move(rows_job));
  if (!got.user) co_return std::move(got.refusal);
  HttpResponse page = http_html(std::move(*got.reads));
  if (plain) st->pages.keep("/admin/users", std::move(marks), page);
  co_return page;
}

namespace {

// The editor over the stored record, or again over what was typed with the
// reasons it was not saved (422 then).
asio::awaitable<HttpResponse> editor_page(std::shared_ptr<WebState> st, const User& u, const UserBoxes& boxes,
                                          const FieldProblems& problems) {
  const Db db = st->server->db;
  const int64_t id = u.id;
  auto calls_job = [db, id]() -> std::string {
    try {
      return recent_calls_html(db, id);
    } catch (const std::exception& e) {
      // The editor is still of use without them; the section says why they are missing.
      const std::string why = to_error(e).joined();
      spdlog::warn("web: the calls of user {} could not be read: {}", id, why);
      return "<section><h2>Recent calls</h2><p class=\"bad\">The calls could not be read: " + html_escape(why) +
             "</p></section>";
    }
  };
  std::string calls = co_await run_blocking(std::move(calls_job));
  std::vector<SignupAnswer> answers;
  std::string answers_failure;
  try {
    answers = co_await db_call(load_signup_answers, db, id);
  } catch (const std::exception& e) {
    // The editor is still of use without them; the section says why they are missing.
    answers_failure = to_error(e).joined();
    spdlog::warn("web: the sign-up answers of user {} could not be read: {}", id, answers_failure);
  }
  auto config = current_config(*st->server);
  co_return http_html(
      web_page_frame(*config, "Users", true, editor_body(u, boxes, problems, calls, answers, answers_failure)),
      problems.empty() ? 200 : 422);
}

}  // namespace

asio::awaitable<HttpResponse> user_page(std::shared_ptr<WebState> st, const HttpRequest& req, web::UserQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto u = co_await load_user(st->server->db, q.id);
  if (!u) co_return http_empty(404);
  HttpResponse r = co_await editor_page(st, *u, boxes_of(*u), {});
  co_return r;
}

asio::awaitable<HttpResponse> user_save(std::shared_ptr<WebState> st, const HttpRequest& req, web::UserForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  const Db db = st->server->db;
  auto before = co_await load_user(db, form.id);
  if (!before) co_return http_see_other("/admin/users");
  User after = *before;
  FieldProblems problems = apply_user_form(after, form, check.user->id);
  std::optional<std::string> new_alias = user_form_new_alias(*before, form);
  if (new_alias)
    if (auto why = name_look_refusal(*new_alias)) {
      problems.add("alias", *why);
      new_alias.reset();
    }
  if (auto name = new_alias) {
    std::optional<User> holder;
    std::string failure;
    try {
      holder = co_await db_call(user_by_lookalike, db, *name);
    } catch (const std::exception& e) {
      failure = to_error(e).joined();
    }
    if (!failure.empty()) {
      auto line = fmt::format("web: user #{} {} not saved: the name {} could not be looked up: {}", before->id,
                              before->alias, *name, failure);
      co_await db_log_async(db, 0, line);
      problems.add("alias", "The name could not be checked: " + failure);
    } else if (holder && holder->id != before->id) {
      problems.add("alias", fmt::format("The name {} is taken by user #{}.", holder->alias, holder->id));
    } else if (problems.empty()) {
      after.alias = *name;
    }
  }
  if (!problems.empty()) {
    HttpResponse r = co_await editor_page(st, *before, boxes_of(form), problems);
    co_return r;
  }
  // Only the columns the form changed are written, so what a call changed
  // meanwhile (its counts, credits, last call) stays.
  // A failed save is logged as that, never as "changed", and the password
  // is then left alone too.
  std::string failure;
  try {
    auto job = [db, config = current_config(*st->server), before = *before, after] {
      save_user_changes(db, before, after);
      // Raised to a sysop's level, the account may be the first sysop.
      if (after.level != before.level) deliver_held_new_user_notices(db, *config);
    };
    co_await db_call(std::move(job));
  } catch (const std::exception& e) {
    failure = to_error(e).joined();
  }
  if (!failure.empty()) {
    auto line = fmt::format("web: user #{} {} not saved: {}", before->id, before->alias, failure);
    co_await db_log_async(db, 0, line);
    problems.add("", "Not saved: " + failure);
    HttpResponse r = co_await editor_page(st, *before, boxes_of(form), problems);
    co_return r;
  }
  std::string password_failure;
  if (!form.password.empty()) {
    try {
      const std::optional<int64_t> stamp = co_await db_call(set_password, db, form.id, form.password);
      // The account's other sessions end; a sysop who gave their own
      // account the new password stays logged in here.
      if (stamp && form.id == check.user->id) sysop_session_restamp(*st, req.headers, *stamp);
    } catch (const std::exception& e) {
      password_failure = to_error(e).joined();
    }
  }
  auto line = fmt::format("web: user #{} {} changed", after.id, after.alias);
  co_await db_log_async(db, 0, line);
  if (!password_failure.empty()) {
    auto pw_line = fmt::format("web: user #{} {}: password not changed: {}", after.id, after.alias, password_failure);
    co_await db_log_async(db, 0, pw_line);
    // The record is saved; the password is not: the editor says so.
    problems.add("password", "The rest is saved; the password is not: " + password_failure);
    auto saved = co_await load_user(db, after.id);
    HttpResponse r = co_await editor_page(st, saved ? *saved : after, boxes_of(form), problems);
    co_return r;
  }
  co_return http_see_other("/admin/users?saved=" + std::to_string(after.id));
}

}  // namespace kestrove
