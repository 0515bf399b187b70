// New-user sign-up and the sysop's sign-up questions.
#include "rules/users/notices.hpp"
#include "session/newuserq.hpp"

#include <fmt/format.h>

#include <limits>

#include "rules/access.hpp"
#include "base/text.hpp"
#include "textkit/line.hpp"
#include "base/blocking.hpp"
#include "server/filter.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "db/call.hpp"
#include "db/passwords.hpp"
#include "db/hashing.hpp"
#include "session/session.hpp"
#include "base/blocking.hpp"
#include "server/server.hpp"
#include "session/internal.hpp"
#include "db/stats.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "term/line_input.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

namespace kestrove {

namespace {

using boost::asio::awaitable;

// The longest name the sign-up takes, in characters.
constexpr size_t kMaxSignupName = textkit::kUserNameChars;

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t k = 0; k < n && pos < s.size(); ++k) utf8_next(s, pos);
  return std::string(s.substr(0, pos));
}

std::string strip_question_marks(std::string_view prompt) {
  while (!prompt.empty() && prompt.back() == '?') prompt.remove_suffix(1);
  return std::string(prompt);
}

// The choices that are shown: trimmed, blank ones left out.
std::vector<std::string> listed_choices(const Question& q) {
  std::vector<std::string> out;
  for (const auto& c : q.choices) {
    auto t = trim_unicode_space(c);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// What the caller typed for one question, before the check.
awaitable<std::string> ask_one(Term& t, const Question& q) {
  if (q.kind == "choice") {
    co_await term_print(t, fmt::format("\r\n\001n\001c\001h{}\001n\r\n", q.prompt));
    auto listed = listed_choices(q);
    for (size_t i = 0; i < listed.size(); ++i)
      co_await term_print(t, fmt::format("  \001h\001y{}\001n\001r: \001w{}\r\n", i + 1, listed[i]));
    co_await term_print(t, term_prompt(t, fmt::format("Which{}: ", q.required ? "" : " (Enter to skip)")));
    std::optional<uint64_t> n;
    if (!listed.empty()) n = co_await term_get_number(t, listed.size(), std::nullopt);
    else co_await term_get_line(t, "", 1, LineOpts(LineOpts::digits));
    if (n && *n >= 1 && *n <= listed.size()) co_return listed[*n - 1];
    co_return std::string();
  }
  if (q.kind == "yesno") {
    bool yes = co_await term_yes_no(t, strip_question_marks(q.prompt), true);
    co_return std::string(yes ? "Yes" : "No");
  }
  co_await term_print(t, fmt::format("\001n\001c\001h{} \001w", q.prompt));
  size_t max = std::clamp<size_t>(q.max_len == 0 ? 1 : q.max_len, 1, 500);
  co_return co_await term_get_line(t, "", max, LineOpts());
}

}  // namespace

CheckedAnswer check_question_answer(const Question& q, std::string_view typed) {
  // The answer is one line from outside; a "text" answer is cut to its own
  // length below.
  const std::string a(trim_unicode_space(outside_text(typed, std::numeric_limits<size_t>::max())));
  if (a.empty()) {
    if (q.required) return {false, fmt::format("Please answer: {}", q.prompt)};
    return {true, ""};
  }
  if (q.kind == "yesno") {
    std::string l = ascii_lower(a);
    if (l == "yes" || l == "y") return {true, "Yes"};
    if (l == "no" || l == "n") return {true, "No"};
    return {false, fmt::format("Answer yes or no: {}", q.prompt)};
  }
  if (q.kind == "choice") {
    for (const auto& c : q.choices) {
      auto t = trim_unicode_space(c);
      if (ascii_iequals(t, a)) return {true, std::string(t)};
    }
    return {false, fmt::format("Pick one of the choices: {}", q.prompt)};
  }
  size_t n = q.max_len == 0 ? 1 : q.max_len;
  return {true, std::string(trim_unicode_space(first_chars(a, n)))};
}

awaitable<std::vector<SignupAnswer>> ask_signup_questions(Term& t,
                                                          const std::vector<Question>& questions) {
  std::vector<SignupAnswer> answers;
  if (questions.empty()) co_return answers;
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Heading, "A few questions from the sysop"));
  for (const auto& q : questions) {
    for (;;) {
      std::string typed = co_await ask_one(t, q);
      CheckedAnswer checked = check_question_answer(q, typed);
      if (checked.accepted) {
        answers.push_back({q.prompt, std::move(checked.text)});
        break;
      }
      co_await term_print(t, term_styled_line(t, Style::Refusal, checked.text));
    }
  }
  co_return answers;
}

std::string signup_answers_text(const std::vector<SignupAnswer>& answers) {
  if (answers.empty()) return "";
  std::string out = "\r\nSign-up answers:\r\n";
  for (const auto& a : answers)
    out += fmt::format("{}\r\n  {}\r\n", a.question, a.answer.empty() ? "(no answer)" : a.answer);
  return out;
}

void record_new_account(const Config& c, const Db& db, const User& u, std::string_view via,
                        std::string_view address, const std::vector<SignupAnswer>& answers) {
  try {
    save_signup_answers(db, u.id, answers);
  } catch (const std::exception& e) {
    // The account stands without its answers.
    db_log(db, 0, fmt::format("sign-up answers of {} not stored: {}", u.alias, e.what()));
  }
  stats_add(db, {StatKind::NewUser, 1});
  try {
    send_new_user_notice(db, c, notify_new_user(c, u, via, address, answers));
  } catch (const std::exception& e) {
    // The sysop misses one notice; the newcomer is not held up by it.
    db_log(db, 0, fmt::format("new-user notice for {} not sent: {}", u.alias, e.what()));
  }
  send_welcome_mail(c, db, u);
}

namespace {

// The caller sits at the machine itself: a loopback connection that no web
// proxy carried. The web terminal never counts: a proxy on the same machine
// that the settings do not name would make every browser look local.
bool caller_on_this_machine(const Session& s) {
  return s.via != "Web" && filter_is_loopback(filter_addr_text(s.peer.ip));
}

}  // namespace

awaitable<bool> new_user_signup(Session& s, std::optional<std::string> given) {
  Term& t = s.term;
  if (s.logon_by) s.logon_by = std::max(*s.logon_by, t.waits().now() + kSignupLogonWait);
  const Bbs bbs = s.settings->main.bbs;
  const Config& cfg = *s.settings;

  if (!bbs.new_user_password.empty()) {
    co_await term_print(t, "\r\n\001n\001c\001hNew user password: \001w");
    std::string typed = co_await term_get_line(t, "", 40, LineOpts(LineOpts::hidden));
    bool ok = co_await secret_matches(typed, bbs.new_user_password, false);
    if (!ok) {
      co_await term_print(
          t, term_styled_line(t, Style::Refusal, "That is not it. Ask the sysop for the new user password."));
      co_return false;
    }
  }

  co_await show_screen(s, "newuser");

  std::string name = given.value_or("");
  for (;;) {
    bool too_long = utf8_length(name) > kMaxSignupName;
    if (name.empty()) {
      co_await term_print(t, "\r\n\001n\001c\001hWhat name would you like to use here? \001w");
      TypedLine typed = co_await term_get_typed_line(t, "", kMaxSignupName, LineOpts(LineOpts::capitalise));
      name = std::move(typed.text);
      if (name.empty()) co_return false;
      too_long = typed.overflowed;
    }
    // Keys typed past the limit were not taken: a name cut short without a
    // word would become the caller's name for good.
    if (too_long) {
      const std::string limit = term_styled_line(
          t, Style::Refusal,
          fmt::format("A name can have at most {} characters. Type a shorter one.", kMaxSignupName));
      co_await term_print(t, limit);
      name.clear();
      continue;
    }
    auto check = [settings = s.settings, db = s.db, name] { return check_new_user_name(*settings, db, name); };
    std::optional<std::string> refusal = co_await db_call(std::move(check));
    if (!refusal) break;
    co_await term_print(t, term_styled_line(t, Style::Refusal, *refusal));
    name.clear();
  }

  std::string password;
  for (;;) {
    co_await term_print(t, "\001n\001c\001hChoose a password (at least 6 characters): \001w");
    password = co_await term_get_line(t, "", 40, LineOpts(LineOpts::hidden));
    if (password.size() < 6) {
      co_await term_print(t, term_styled_line(t, Style::Refusal, "Too short."));
      continue;
    }
    auto easy = [c = s.settings, name, password] { return check_new_user_password(*c, name, password); };
    if (co_await run_blocking(std::move(easy))) {
      co_await term_print(t, term_styled_line(t, Style::Refusal, "That password is too easy to guess. Try another."));
      continue;
    }
    co_await term_print(t, "\001n\001c\001hType it again: \001w");
    std::string again = co_await term_get_line(t, "", 40, LineOpts(LineOpts::hidden));
    if (again != password) {
      co_await term_print(t, term_styled_line(t, Style::Refusal, "Those were different."));
      continue;
    }
    break;
  }

  std::string real_name, location, email;
  if (bbs.ask_real_name) {
    co_await term_print(t, "\001n\001c\001hYour real name (only the sysop sees it): \001w");
    real_name = outside_text(co_await term_get_line(t, "", 40, LineOpts(LineOpts::capitalise)), textkit::kNameChars);
  }
  if (bbs.ask_location) {
    co_await term_print(t, "\001n\001c\001hWhere are you calling from (town, state or country)? \001w");
    location = outside_text(co_await term_get_line(t, "", 30, LineOpts(LineOpts::capitalise)), textkit::kNameChars);
  }
  if (bbs.ask_email) {
    co_await term_print(t, "\001n\001c\001hEmail address (optional): \001w");
    email = outside_text(co_await term_get_line(t, "", 60, LineOpts()), textkit::kLineChars);
    while (!email.empty() && co_await can_list_has(s.settings, "email", email)) {
      co_await term_print(
          t, "\001n\001h\001rThat address can't be used here. Another (or Enter for none): \001w");
      email = outside_text(co_await term_get_line(t, "", 60, LineOpts()), textkit::kLineChars);
    }
  }

  // The first account is the sysop's only when made at the machine itself
  // (or with "kestrove user add NAME 99"): on a board open to the world the
  // first stranger to call must not get the seat. The questions are skipped
  // for what looks like the sysop's account; the insert decides for certain.
  const bool local = caller_on_this_machine(s);
  std::vector<SignupAnswer> answers;
  const bool empty = co_await db_call(users_table_empty, s.db);
  if (!empty || !local)
    answers = co_await ask_signup_questions(t, cfg.main.newuser_question);

  std::string hash = co_await hash_password_async(password);
  const uint8_t first_level = local ? uint8_t(99) : bbs.new_user_level;
  auto create = [db = s.db, name, hash = std::move(hash), level = bbs.new_user_level, first_level,
                 minutes = bbs.new_user_minutes] {
    return create_signup_account(db, name, hash, level, first_level, minutes);
  };
  NewAccount acct;
  std::string_view not_made;
  try {
    acct = co_await db_call(std::move(create));
  } catch (const std::exception& e) {
    // The name taken since it was checked, or the store failing (a full
    // disk): the caller is told which, and the process log why.
    not_made = signup_failure_text(e);
    module_logger<"kestrove::session">()->warn("new user {} not made: {}", name, e.what());
  }
  if (!not_made.empty()) {
    co_await term_print(t, term_styled_line(t, Style::Refusal, not_made));
    co_return false;
  }
  acct.first = acct.first && local;
  s.password = password;

  User u = acct.user;
  u.real_name = real_name;
  u.location = location;
  u.email = email;
  u.charset = "auto";
  u.editor = bbs.default_editor == "line" ? "line" : "full";
  if (cfg.main.credits.enabled) u.credits = cfg.main.credits.new_user;
  auto save = [db = s.db, before = acct.user, u, node = int64_t(s.node)] {
    save_user_changes(db, before, u);
    db_log(db, node, fmt::format("new user #{} {}", u.id, u.alias));
  };
  co_await db_call(std::move(save));
  co_await term_print(t, fmt::format(
                             "\r\n\001n\001h\001gWelcome aboard, \001w{}\001g. You are user #{}.\001n\r\n",
                             u.alias, u.id));
  if (acct.first) {
    co_await term_print(t, term_styled_line(t, Style::Notice, "As the first user, you are the sysop (level 99)."));
  } else {
    // One job with copies of what it writes: the caller may hang up while
    // it runs, and the account's notes are written all the same.
    auto notes = [settings = s.settings, db = s.db, u, via = s.via, ip = s.peer.ip, answers] {
      record_new_account(*settings, db, u, via, ip, answers);
    };
    co_await db_call(std::move(notes));
  }
  s.user = std::move(u);
  co_await term_pause(t);
  co_return true;
}

}  // namespace kestrove
