// What every way of making an account shares: the name and password checks,
// the sysop's notice, the welcome mail and the guest's letter.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/safewrite.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/unicase.hpp"
#include "rules/users/names.hpp"
#include "textkit/line.hpp"
#include "server/filter.hpp"
#include "session/newuserq.hpp"
#include "db/passwords.hpp"
#include "rules/users/passwords.hpp"
#include "db/handle.hpp"
#include "db/hashing.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "session/session.hpp"
#include "base/blocking.hpp"
#include "server/server.hpp"
#include "session/internal.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kCannotUse = "You can't use that name.";
constexpr std::string_view kTurnsText =
    "You can't use that name: it holds a hidden character that turns the text around.";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The welcome text of one folder, found by its name in any letter case;
// none when it is not there. A copy that is there but does not read is
// written to the activity log, so the sysop learns why another was used.
std::optional<std::string> read_welcome_text(const Db& db, const std::filesystem::path& folder) {
  constexpr std::string_view kName = "welcome-mail.txt";
  const std::filesystem::path p = find_file_nocase(folder, kName).value_or(folder / std::string(kName));
  std::string text;
  const int err = read_file_into(p, text);
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  if (err == 0) return text;
  db_log(db, 0, fmt::format("welcome mail: reading {}: {}", p.string(), system_error_text(err)));
  return std::nullopt;
}

std::string local_time_text(const char* format) {
  std::time_t t = static_cast<std::time_t>(now_unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string first_word(std::string_view s) {
  s = trim_unicode_space(s);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    utf8_next(s, pos);
    // A character that trimming removes is white space.
    if (trim_unicode_space(s.substr(start, pos - start)).empty())
      return std::string(s.substr(0, start));
  }
  return std::string(s);
}

std::optional<std::string> welcome_code_value(std::string_view code, const Config& c,
                                              const User& u) {
  const Bbs& b = c.main.bbs;
  if (code == "UN" || code == "USERNUM") return std::to_string(u.id);
  if (code == "USER" || code == "ALIAS") return u.alias;
  if (code == "FIRST") return first_word(u.alias);
  if (code == "NAME" || code == "REALNAME") return u.real_name.empty() ? u.alias : u.real_name;
  if (code == "FROM" || code == "LOCATION") return u.location;
  if (code == "EMAIL") return u.email;
  if (code == "LEVEL" || code == "SECURITY") return std::to_string(u.level);
  if (code == "BBS" || code == "SYSTEM" || code == "BOARDNAME") return b.name;
  if (code == "SYSOP") return b.sysop;
  if (code == "SYSLOC" || code == "SYS_LOCATION") return b.location;
  if (code == "QWKID") return b.qwk_id;
  if (code == "HOSTNAME" || code == "INETADDR") return b.hostname;
  if (code == "DATE") return local_time_text("%d/%m/%y");
  if (code == "TIME") return local_time_text("%H:%M:%S");
  return std::nullopt;
}

bool is_code_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

std::string expand_welcome_codes(std::string_view text, const Config& c, const User& u) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && is_code_char(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '@') {
      if (auto v = welcome_code_value(text.substr(i + 1, j - i - 1), c, u)) {
        out += *v;
        i = j + 1;
        continue;
      }
    }
    out.push_back('@');
    ++i;
  }
  return out;
}

std::string_view trim_end_space(std::string_view s) {
  std::string_view t = trim_unicode_space(s);
  if (t.empty()) return t;
  return s.substr(0, size_t(t.data() - s.data()) + t.size());
}

}  // namespace

boost::asio::awaitable<bool> secret_matches(std::string typed, std::string setting, bool nocase) {
  if (typed.empty() || setting.empty()) co_return false;
  if (is_phc_string(setting)) {
    bool ok = co_await verify_password_async(std::move(setting), std::move(typed));
    co_return ok;
  }
  if (typed.size() != setting.size()) co_return false;
  if (nocase) {
    for (auto* s : {&typed, &setting})
      for (char& ch : *s) ch = ascii_lower(ch);
  }
  co_return CRYPTO_memcmp(typed.data(), setting.data(), typed.size()) == 0;
}

std::optional<std::string> check_new_user_name(const Config& c, const Db& db,
                                               std::string_view name, NameForSysop allowed) {
  if (name.size() < 2) return std::string(kCannotUse);
  for (size_t pos = 0; pos < name.size();) {
    const char32_t c = utf8_next(name, pos);
    // A character that did not decode is no part of a name.
    if (is_control(c) || c == kReplacementChar) return std::string(kCannotUse);
    // Shown in a list or a log, such a name reads as another.
    if (textkit::is_bidi_control(c)) return std::string(kTurnsText);
  }
  // Before the reserved names, so "Sy\u200Bsop" is told what is wrong with it.
  if (auto why = name_look_refusal(name)) return why;
  // Compared as they read: "ＳＹＳＯＰ" is "Sysop" too.
  const std::string key = name_lookalike_key(name);
  if ((key == "sysop" && !allowed.sysop) || key == "all" || key == "new") return std::string(kCannotUse);
  if (name.find('@') != std::string_view::npos) return std::string(kCannotUse);
  // Names are looked up as numbers with or without leading "#": "#5" would
  // be taken for user 5.
  std::string_view digits = name;
  while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (parse_signed(digits)) return std::string(kCannotUse);
  if (can_list_contains(c, "name", name)) return std::string(kCannotUse);
  const std::string& guest = c.main.security.guest_name;
  if (!guest.empty() && !allowed.guest && key == name_lookalike_key(guest)) return std::string(kCannotUse);
  if (user_by_lookalike(db, name)) return std::string(kSignupNameTaken);
  return std::nullopt;
}

std::string_view signup_failure_text(const std::exception& e) {
  const auto* db = dynamic_cast<const DbError*>(&e);
  return db && db->is_unique_violation() ? kSignupNameTaken : kSignupNotSaved;
}

bool check_new_user_password(const Config& c, std::string_view name, std::string_view password) {
  return new_password_too_easy(c, name, password);
}

Msg notify_new_user(const Config& c, const User& u, std::string_view via,
                    std::string_view address, const std::vector<SignupAnswer>& answers) {
  Msg m;
  m.area = "MAIL";
  m.origin = "local";
  m.private_ = true;
  m.from_name = "Kestrove";
  m.from_user = 0;
  m.to_name = c.main.bbs.sysop;  // the addressee is send_new_user_notice's choice
  m.subject = fmt::format("New user: {}", u.alias);
  m.date = now_unix();
  m.body = fmt::format(
      "New user #{} {}\r\nReal name: {}\r\nLocation: {}\r\nEmail: {}\r\nConnection: {} from {}\r\n",
      u.id, u.alias, u.real_name, u.location, u.email, via, address);
  m.body += signup_answers_text(answers);
  return m;
}

void send_welcome_mail(const Config& c, const Db& db, const User& u) {
  std::optional<std::string> raw = read_welcome_text(db, screens_dir(c));
  if (!raw) raw = read_welcome_text(db, text_dir(c));
  if (!raw) return;
  std::string text;
  if (utf8_valid(*raw)) text = std::move(*raw);
  else cp437_push_utf8(*raw, text);

  text = expand_welcome_codes(text, c, u);
  while (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }

  size_t lf = unified.find('\n');
  std::string_view all(unified);
  std::string_view first = lf == std::string::npos ? all : all.substr(0, lf);
  std::string_view rest = lf == std::string::npos ? std::string_view() : all.substr(lf + 1);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  rest = trim_end_space(rest);
  std::string_view subject_line = trim_unicode_space(first);
  if (subject_line.empty() && trim_unicode_space(rest).empty()) return;

  Msg m;
  m.area = "MAIL";
  m.origin = "local";
  m.private_ = true;
  m.subject = subject_line.empty() ? fmt::format("Welcome to {}", c.main.bbs.name)
                                   : [&] {
                                       size_t pos = 0;
                                       for (int k = 0; k < 70 && pos < subject_line.size(); ++k)
                                         utf8_next(subject_line, pos);
                                       return std::string(subject_line.substr(0, pos));
                                     }();
  for (char ch : rest) {
    if (ch == '\n') m.body += "\r\n";
    else m.body.push_back(ch);
  }
  m.body += "\r\n";
  m.from_name = c.main.bbs.sysop;
  m.from_user = 0;
  try {
    if (auto sysop = find_sysop_user(db, c.main.bbs.sysop)) {
      m.from_name = sysop->alias;
      m.from_user = sysop->id;
    }
  } catch (const std::exception& e) {
    // The mail goes out under the configured sysop name.
    db_log(db, 0, fmt::format("welcome mail for {}: the sysop's user record could not be read, so it is sent "
                              "under the configured name: {}",
                              u.alias, to_error(e).joined()));
  }
  m.to_name = u.alias;
  m.to_user = u.id;
  m.date = now_unix();
  try {
    post_msg(db, m);
  } catch (const std::exception& e) {
    db_log(db, 0, fmt::format("welcome mail for {} could not be sent: {}", u.alias,
                              to_error(e).joined()));
  }
}

char random_guest_letter() {
  static constexpr std::string_view letters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  return letters[pick(gen)];
}

}  // namespace kestrove
