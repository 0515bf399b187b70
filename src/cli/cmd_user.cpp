// "user": list users, add them (the first sysop, a guest account), set
// passwords, and keep an account in step for an outside program ("ensure").
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "rules/users/names.hpp"
#include "rules/users/notices.hpp"
#include "base/text.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "db/internal.hpp"
#include "db/users.hpp"
#include "rules/users/passwords.hpp"
#include "session/session.hpp"

namespace kestrove {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The terminal settings to put back if the sysop interrupts a hidden read.
struct termios g_saved_tty;
volatile sig_atomic_t g_tty_hidden = 0;

extern "C" void restore_tty_and_die(int sig) {
  if (g_tty_hidden) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Reads a password after the prompt as prompt_line reads a line; typed
// characters are not echoed when standard input is a terminal.
std::string read_password(std::string_view prompt) {
  struct termios tty;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &tty) != 0) return prompt_line(prompt);
  g_saved_tty = tty;
  tty.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tty.c_lflag |= ECHONL;  // the Enter still moves to the next line
  auto old_int = std::signal(SIGINT, restore_tty_and_die);
  auto old_term = std::signal(SIGTERM, restore_tty_and_die);
  auto old_hup = std::signal(SIGHUP, restore_tty_and_die);
  g_tty_hidden = 1;
  // Echo goes off before the prompt shows, so nothing typed after it is seen.
  tcsetattr(STDIN_FILENO, TCSANOW, &tty);
  std::cout << prompt;
  std::cout.flush();
  std::string line;
  std::getline(std::cin, line);
  std::cin.clear();
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  g_tty_hidden = 0;
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  std::signal(SIGHUP, old_hup);
  size_t b = 0, e = line.size();
  while (b < e && is_ascii_space(line[b])) ++b;
  while (e > b && is_ascii_space(line[e - 1])) --e;
  return line.substr(b, e - b);
}

void require_length(const std::string& password) {
  if (password.size() < 6) throw Error("use at least 6 characters");
}

// A new account's password: on a terminal, where nothing typed is seen, it
// is asked twice; either way it passes the rule sign-up applies.
std::string read_new_password(const Config& cfg, std::string_view name) {
  const std::string password = read_password("Password: ");
  switch (judge_new_password(cfg, name, password)) {
    case NewPassword::TooShort: throw Error("use at least 6 characters");
    case NewPassword::TooLong: throw Error(fmt::format("use at most {} characters", kNewPasswordMax));
    case NewPassword::TooEasy: throw Error("that password is too easy to guess: use another");
    case NewPassword::Ok: break;
  }
  if (isatty(STDIN_FILENO) && read_password("Password again: ") != password)
    throw Error("the two passwords were different");
  return password;
}

// LEVEL: decimal digits with an optional leading "+", at most 99 (the
// highest level the editors keep); anything else is no level.
std::optional<uint8_t> parse_level(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
    if (v > 99) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

uint8_t level_word(const std::vector<std::string>& words, const Config& cfg) {
  if (words.size() > 3)
    if (auto l = parse_level(words[3])) return *l;
  return cfg.main.bbs.new_user_level;
}

// Unless the board's default editor is the line editor, a new account
// starts in the full-screen one.
void apply_editor_rule(const Db& db, const Config& cfg, User& u) {
  if (cfg.main.bbs.default_editor == "line") return;
  const User before = u;
  u.editor = "full";
  save_user_changes(db, before, u);
}

bool has_control_char(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
    ++i;
  }
  return false;
}

// A name a caller can log on with: not one that would be taken for a user
// number or that cannot be typed. Sign-up refuses these too.
bool usable_name(std::string_view name) {
  std::string_view t = trim_unicode_ws(name);
  return t.size() >= 2 && !has_control_char(name) && t.front() != '#' && !parse_signed(t);
}

// A name sign-up refuses is no account's: "New" at the Login: prompt signs
// up, and the others are kept from anyone (the sysop may still take
// "Sysop", and the guest name for the guest account).
void refuse_signup_refusal(const DataCommand& c, std::string_view name, bool guest) {
  if (auto why = check_new_user_name(c.config, c.db, name, NameForSysop{true, guest}))
    throw Error(fmt::format("not a usable name: {}", *why));
}

void user_list(const Db& db) {
  for (const auto& u : list_users(db))
    std::cout << fmt::format("{:>4}  {:<25} level {:>2}  calls {:>5}  {}\n", u.id, u.alias,
                             u.level, u.calls, u.location);
}

void user_add(const DataCommand& c, const std::vector<std::string>& words) {
  if (words.size() < 3) throw Error::usage("kestrove user add NAME [LEVEL]");
  const Config& cfg = c.config;
  const uint8_t level = level_word(words, cfg);
  // Stored as every look-up finds it: blanks around a name would make an
  // account no name reaches.
  const std::string name(trim_unicode_ws(words[2]));
  // Asked before the password, and in words rather than the table's.
  if (!usable_name(name)) throw Error("not a usable name");
  if (auto why = name_look_refusal(name)) throw Error(*why);
  // A look-alike of a name in use ("Sy\u200Bsop", "SYSOP") is in use too.
  if (user_by_lookalike(c.db, name)) throw Error(fmt::format("the name {} is in use", name));
  refuse_signup_refusal(c, name, has_arg(c.args, "--guest"));
  const std::string password = read_new_password(cfg, name);
  User u = create_user(c.db, name, password, level, cfg.main.bbs.new_user_minutes);
  apply_editor_rule(c.db, cfg, u);
  deliver_held_new_user_notices(c.db, cfg);
  if (has_arg(c.args, "--guest")) {
    const User before = u;
    u.exempt = "G";
    u.restrict = "EGMPW";
    save_user_changes(c.db, before, u);
    std::cout << fmt::format("Added guest account #{} {} at level {}.\n", u.id, u.alias, u.level);
    const std::string& guest = cfg.main.security.guest_name;
    if (!ascii_iequals(u.alias, guest))
      std::cout << fmt::format(
          "Note: guest logins use the name in [security] guest_name ({}).\n", guest);
  } else {
    std::cout << fmt::format("Added user #{} {} at level {}.\n", u.id, u.alias, u.level);
  }
}

void user_passwd(const DataCommand& c, const std::vector<std::string>& words) {
  if (words.size() < 3) throw Error::usage("kestrove user passwd NAME");
  auto u = find_user(c.db, words[2]);
  if (!u) throw Error("no such user");
  const std::string password = read_password("New password: ");
  require_length(password);
  set_password(c.db, u->id, password);
  std::cout << fmt::format("Password set for {}.\n", u->alias);
}

void user_ensure(const DataCommand& c, const std::vector<std::string>& words) {
  if (words.size() < 3) throw Error::usage("kestrove user ensure NAME [LEVEL]");
  const std::string password = prompt_line("");
  require_length(password);
  const std::string& name = words[2];
  if (!usable_name(name)) throw Error("not a usable name");
  if (auto u = user_by_alias(c.db, name)) {
    set_password(c.db, u->id, password);
    std::cout << fmt::format("OK {} {}\n", u->id, u->alias);
    return;
  }
  if (auto why = name_look_refusal(name)) throw Error(*why);
  if (user_by_lookalike(c.db, name)) throw Error(fmt::format("the name {} is in use", name));
  refuse_signup_refusal(c, trim_unicode_ws(name), false);
  const Config& cfg = c.config;
  User u = create_user(c.db, trim_unicode_ws(name), password, level_word(words, cfg),
                       cfg.main.bbs.new_user_minutes);
  apply_editor_rule(c.db, cfg, u);
  deliver_held_new_user_notices(c.db, cfg);
  std::cout << fmt::format("OK {} {}\n", u.id, u.alias);
}

}  // namespace

int cmd_user(DataCommand& c) {
  const auto words = command_words(c.args);
  const std::string sub = words.size() >= 2 ? words[1] : "";
  if (sub == "list") user_list(c.db);
  else if (sub == "add") user_add(c, words);
  else if (sub == "passwd") user_passwd(c, words);
  else if (sub == "ensure") user_ensure(c, words);
  else throw Error::usage("kestrove user add|passwd|ensure|list");
  return 0;
}

}  // namespace kestrove
