// The logon flow: terminal detection, the log-on prompts (with the guest
// and sign-up paths and the system password), the admission checks with
// their bookkeeping, the logon steps and the log-off.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/saturate.hpp"
#include "base/text.hpp"
#include "term/styled.hpp"
#include "textkit/line.hpp"
#include "base/log.hpp"

#include <chrono>

#include "rules/access.hpp"
#include "rules/login/login.hpp"
#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/clock.hpp"
#include "server/filter.hpp"
#include "session/newuserq.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/callers.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "base/blocking.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/avatars.hpp"
#include "session/doors.hpp"
#include "session/registry.hpp"
#include "session/internal.hpp"
#include "session/services.hpp"
#include "base/timer.hpp"
#include "base/version.hpp"
#include "base/waits.hpp"

namespace kestrove {

namespace {
// The process log of this module.
constexpr auto logon_log = &module_logger<"kestrove::session">;
}  // namespace


using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

// Shared by the system password and the login prompt for a TryLater verdict: the caller is sent
// away without being told that the password was wrong.
constexpr std::string_view kTryLaterText = "The user records can't be read right now; try again later.";

// An octal escape ends after three digits, so the letter behind each \001 stays a character of its
// own; written as \x01c, the c would be read as part of the number. The closing \001w changes the
// colour for what the caller types.
std::string cyan_prompt(std::string_view text) { return fmt::format("\001n\001c\001h{}\001w", text); }

awaitable<void> sleep_for(Session& s, std::chrono::milliseconds d) {
  co_await s.term.waits().sleep_for(d);
}

}  // namespace


namespace {


// Where this call's log-in attempts come from, for the log-in rule.
LoginPlace login_place(const Session& s) {
  LoginPlace place;
  place.db = s.db;
  // A borrowed pointer into the server, so a LoginPlace must not outlive it. Callers here build a
  // fresh one for each attempt.
  place.filter = &s.server->filter;
  place.settings = s.settings;
  place.addr = s.peer.ip;
  place.node = s.node;
  return place;
}

// login_try turns Failed into another go at the login prompt and Blocked into a disconnect.
enum class Try { Passed, Failed, Blocked };

// The guest path: a check that a person is typing, then a name for the log.
awaitable<Try> guest_path(Session& s, const User& guest) {
  Term& t = s.term;
  const Security& sec = s.settings->main.security;
  if (sec.guest_check) {
    // Keys sent ahead must not answer the question, so input is thrown away until the line has
    // been quiet for half a second. The 20 rounds bound this to about 10 seconds for a client that
    // never stops sending.
    t.input.clear();
    for (int i = 0; i < 20; ++i) {
      bool came = co_await term_wait_input(t, 500ms);
      if (!came) break;
      t.input.clear();
    }
    t.after_cr = false;
    char letter = random_guest_letter();
    co_await term_print(t, fmt::format("\001n\001c\001hGuest login: to show you are a person, press "
                                       "the letter \001y{}\001c: \001w",
                                       letter));
    // No key within 30 seconds leaves the optional empty, which counts as a wrong letter.
    std::optional<Key> key = co_await term_get_key_timeout(t, 30000);
    bool passed = false;
    if (key && key->kind == KeyKind::Char) {
      char32_t c = key->ch;
      // Only ASCII small letters are folded: k (107) becomes K (75). The comparison below
      // therefore relies on random_guest_letter giving a capital.
      if (c >= 'a' && c <= 'z') c -= 32;
      passed = c == char32_t(letter);
    }
    if (passed) {
      co_await term_print(t, "\001n\r\n");
    } else {
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, "That was not the letter."));
      // A wrong letter counts as a log-in failure of this address, like a wrong password. True
      // means that the address is now blocked, and then the pause below is skipped.
      if (co_await count_login_failure(login_place(s), fmt::format("guest key check failed from {}", s.peer.ip)))
        co_return Try::Blocked;
      co_await sleep_for(s, 2s);
      co_return Try::Failed;
    }
  }
  co_await term_print(t, cyan_prompt("Your name or e-mail address (for the sysop's log): "));
  std::string answer = co_await term_get_line(t, "", 50, LineOpts());
  // The trimmed text is only a view into this string, so it needs a name and must live until the
  // log line has been built.
  const std::string cleaned = outside_text(answer, 50);
  std::string_view trimmed = trim_unicode_space(cleaned);
  // A blank answer is not counted as a log-in failure, but it uses up one of the three tries in
  // find_caller.
  if (trimmed.empty()) co_return Try::Failed;
  co_await db_log_async(s.db, s.node, fmt::format("guest login: {} from {}", trimmed, s.peer.ip));
  // The session takes on the guest account only here, so a caller who drops out earlier leaves
  // s.user untouched.
  s.user = guest;
  co_return Try::Passed;
}

// The system password for sysops: LoggedOn, Leave, or a Disconnected
// "blocked".
awaitable<LogOnOutcome> system_password(Session& s) {
  const std::string& setting = s.settings->main.security.system_password;
  // With no system password set, or for a caller below sysop level, the step passes without a
  // prompt.
  if (setting.empty() || s.user.level < kSysopLevel) co_return LogOnOutcome::LoggedOn;
  Term& t = s.term;
  for (int tries = 0; tries < 3; ++tries) {
    co_await term_print(t, "\r\n" + cyan_prompt("System password: "));
    std::string typed = co_await term_get_line(t, "", 40, LineOpts(LineOpts::hidden));
    // The test owns copies of both texts, so it does not depend on this loop's variables while the
    // guarded check runs it.
    auto test = [typed = std::move(typed), setting]() { return secret_matches(typed, setting, true); };
    const LoginVerdict v = co_await check_secret_guarded(
        login_place(s), fmt::format("wrong system password for {} from {}", s.user.alias, s.peer.ip), test);
    if (v == LoginVerdict::Passed) co_return LogOnOutcome::LoggedOn;
    // Thrown, not returned: log_on_caller catches it, puts the default user back and passes it on,
    // which ends the flow.
    if (v == LoginVerdict::Blocked || v == LoginVerdict::WrongBlocked) throw Error::disconnected("blocked");
    if (v == LoginVerdict::TryLater) {
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kTryLaterText));
      co_return LogOnOutcome::Leave;
    }
    co_await term_print(t, term_styled_line(t, Style::Refusal, "Wrong system password."));
  }
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, "Too many tries. Goodbye."));
  co_return LogOnOutcome::Leave;
}

awaitable<void> login_screen(Session& s) {
  Term& t = s.term;
  term_cls(t);
  std::string banner = version_banner();
  size_t count = utf8_length(banner);
  // Centres the banner by characters, not bytes: 80 columns and 30 characters give a pad of 25.
  // The comparison comes first because the subtraction is unsigned and would wrap for a banner
  // wider than the screen.
  size_t pad = count < t.cols ? (t.cols - count) / 2 : 0;
  co_await term_print(t, "\001n" + std::string(pad, ' ') + banner + "\r\n");
  co_await show_screen(s, "answer");
}

// Next uses up one of the three tries; Leave ends the call with no further prompt.
enum class NameTry { LoggedOn, Leave, Next };

// One try at "Login: ".
awaitable<NameTry> login_try(Session& s) {
  Term& t = s.term;
  const Config& cfg = *s.settings;
  co_await term_print(t, "\r\n" + cyan_prompt("Login: "));
  std::string name = co_await term_get_line(t, "", 25, LineOpts(LineOpts::capitalise));
  // An empty name goes back to the prompt without asking for a password, but still costs a try.
  if (name.empty()) co_return NameTry::Next;
  // The words bye, off and new are tested before any look-up, so an account with such a name
  // cannot be reached from this prompt.
  if (ascii_iequals(name, "bye") || ascii_iequals(name, "off")) co_return NameTry::Leave;
  if (ascii_iequals(name, "new")) {
    // No name is proposed, so the sign-up has to ask for one. A sign-up that is not completed ends
    // the call and does not return to the prompt.
    bool made = co_await new_user_signup(s, std::nullopt);
    co_return made ? NameTry::LoggedOn : NameTry::Leave;
  }
  const std::string& guest_name = cfg.main.security.guest_name;
  if (!guest_name.empty() && ascii_iequals(name, guest_name)) {
    std::optional<User> guest = co_await db_call(find_user, s.db, name);
    // Only an existing, undeleted account that carries restriction G gets in without a password.
    // If one of these fails, the guest name falls through to the password prompt like any other
    // name.
    if (guest && !guest->deleted && flags_contain(guest->restrict, 'G')) {
      Try r = co_await guest_path(s, *guest);
      if (r == Try::Blocked) throw Error::disconnected("blocked");
      co_return r == Try::Passed ? NameTry::LoggedOn : NameTry::Next;
    }
  }
  co_await term_print(t, cyan_prompt("Password: "));
  std::string password = co_await term_get_line(t, "", 40, LineOpts(LineOpts::hidden));
  LoginClaim claim;
  claim.name = name;
  // Copied, not moved, because the session keeps the password after a successful log-in.
  claim.password = password;
  static WaitStat& checked = wait_stat("logon.check");
  // Held in an optional so that reset can stop the timer right after the check; the time a caller
  // spends typing, or reading the refusal, is not measured.
  std::optional<WaitTimer> checking(std::in_place, checked);
  LoginOutcome out = co_await log_in(login_place(s), std::move(claim));
  checking.reset();
  if (out.verdict == LoginVerdict::Passed) {
    // Relies on a Passed verdict carrying a user; the optional is not tested here.
    s.user = std::move(*out.user);
    s.password = std::move(password);
    co_return NameTry::LoggedOn;
  }
  if (out.verdict == LoginVerdict::Blocked || out.verdict == LoginVerdict::WrongBlocked)
    throw Error::disconnected("blocked");
  if (out.verdict == LoginVerdict::TryLater) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, kTryLaterText));
    co_return NameTry::Leave;
  }
  // The sysop's own screen replaces the built-in line when there is one. That line does not say
  // whether the name or the password was wrong.
  bool shown = co_await show_screen(s, "badpassword");
  if (!shown) co_await term_print(t, term_styled_line(t, Style::Refusal, "Unknown name or wrong password."));
  co_return NameTry::Next;
}

// The prompts up to a caller with a User; the system password follows.
awaitable<LogOnOutcome> find_caller(Session& s) {
  Term& t = s.term;
  // A user already settled by the connection skips the prompts. The id is cleared before the
  // look-up, so it serves once; if no such user is found, the ordinary login follows.
  if (s.preset_user_id) {
    int64_t id = *s.preset_user_id;
    s.preset_user_id.reset();
    if (auto u = co_await db_call(user_by_id, s.db, id)) {
      s.user = std::move(*u);
      co_return LogOnOutcome::LoggedOn;
    }
  }
  co_await login_screen(s);
  if (s.unknown_name) {
    std::string name = std::move(*s.unknown_name);
    // The name is offered for sign-up once. Declining leads on to the login prompts, while a
    // sign-up that was begun and not completed ends the call.
    s.unknown_name.reset();
    co_await term_print(t, fmt::format("\r\n\001n\001h\001wThere is no user called \001y{}\001w here.\r\n",
                                       name));
    bool sign_up = co_await term_yes_no(t, "Sign up as a new user", true);
    if (sign_up) {
      bool made = co_await new_user_signup(s, name);
      co_return made ? LogOnOutcome::LoggedOn : LogOnOutcome::Leave;
    }
  }
  // Blank names, failed guest checks and wrong passwords share these three tries.
  for (int tries = 0; tries < 3; ++tries) {
    NameTry r = co_await login_try(s);
    if (r == NameTry::LoggedOn) co_return LogOnOutcome::LoggedOn;
    if (r == NameTry::Leave) co_return LogOnOutcome::Leave;
  }
  co_await term_print(t, "\r\n" + term_styled_line(t, Style::Refusal, "Too many tries. Goodbye."));
  co_return LogOnOutcome::Leave;
}

// A refusal: the notice (not flushed here) and the end of the flow.
awaitable<void> refuse_notice(Session& s, std::string_view text) {
  co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Refusal, text));
}

awaitable<void> run_step(Session& s, const std::string& step) {
  // Splits at the first colon: "screen:welcome" gives the name "screen" and the argument
  // "welcome". Without a colon the whole text is the name and the argument is empty; later colons
  // stay in the argument.
  auto colon = step.find(':');
  std::string name = step.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
  if (const LogonStepFn* run = session_registry(s).logon_step(name)) {
    co_await (*run)(s, std::move(arg));
    co_return;
  }
  // A misspelt step (or one of a feature this build does not carry) is
  // passed over; the sysop needs to hear of it.
  logon_log()->warn("logon step {} unknown", step);
}

// The session's own logon steps: a screen (with or without a pause after
// it) and a door.
awaitable<void> screen_step(Session& s, std::string name, bool pause) {
  term_cls(s.term);
  bool shown = co_await show_screen(s, std::move(name));
  // A missing screen asks for no key, so the caller is not stopped in front of an empty display.
  if (shown && pause) co_await term_pause(s.term);
}
// The registry calls a step with the session and one argument, so the choice of pausing is fixed
// by these two wrappers.
awaitable<void> screen_pause_step(Session& s, std::string name) { co_await screen_step(s, std::move(name), true); }
awaitable<void> screen_nopause_step(Session& s, std::string name) {
  co_await screen_step(s, std::move(name), false);
}
awaitable<void> door_step(Session& s, std::string code) {
  if (const Door* d = find_door(*s.settings, code)) {
    // The found door belongs to the settings, so run_door is given a copy of its own. A code that
    // is not configured does nothing.
    Door door = *d;
    co_await run_door(s, std::move(door));
  }
}

}  // namespace

// The comparison is case-sensitive and expects the type in small letters. Plain "ansi" must match
// as a whole, the others anywhere in the text: "pcansi-25" counts, "ansi-mono" does not.
bool is_cp437_terminal(std::string_view tt) {
  return tt.find("syncterm") != std::string_view::npos ||
         tt.find("ansi-bbs") != std::string_view::npos || tt == "ansi" ||
         tt.find("pcansi") != std::string_view::npos ||
         tt.find("netrunner") != std::string_view::npos;
}

awaitable<void> detect_terminal(Session& s) {
  Term& t = s.term;
  // A known CP437 terminal type overrules the UTF-8 choice that came with the connection.
  Utf8Choice mode = is_cp437_terminal(s.term_type) ? Utf8Choice::No : s.utf8_choice;
  term_buffer_append(t, fmt::format("\r\n{}\r\n{} connection from: {}\r\n", product_line(), s.via,
                                    s.peer.ip));
  co_await term_flush(t);
  std::optional<bool> wish;
  // The wish stays empty for Detect, leaving the answer to the probe; otherwise the probe is told
  // which one to use.
  if (mode != Utf8Choice::Detect) wish = mode == Utf8Choice::Yes;
  co_await term_probe_size(t, wish);
  co_await term_flush(t);
  spy_set_geometry(*s.server, s.node, t.cols, t.rows, t.utf8);
  co_await sleep_for(s, 300ms);
}

void apply_user_charset(Session& s) {
  const std::string& cs = s.user.charset;
  // The account's setting overrules what was detected. "ascii" only turns ANSI off and leaves the
  // UTF-8 flag as it was, and any other value keeps the detected state. The geometry is reported
  // again below because the flag may have changed.
  if (cs == "utf8") s.term.utf8 = true;
  else if (cs == "cp437") s.term.utf8 = false;
  else if (cs == "ascii") s.term.ansi = false;
  s.term.paging = s.user.pause;
  spy_set_geometry(*s.server, s.node, s.term.cols, s.term.rows, s.term.utf8);
}

awaitable<LogOnOutcome> log_on_caller(Session& s) {
  // Fills s.user before the system password is asked, since that step needs the account's level
  // and alias. Hence the clean-up below when it is not passed.
  LogOnOutcome found = co_await find_caller(s);
  if (found == LogOnOutcome::Leave) co_return LogOnOutcome::Leave;
  // As read with the account before its password was tested.
  s.cred_stamp = s.user.cred_stamp;
  // A caller waiting on a key anywhere (the reader, a prompt) is ended too
  // when the password changes elsewhere, not only at a menu's choice.
  s.term.periodic_check = [&s]() -> awaitable<void> { co_await session_check_credentials(s); };
  try {
    LogOnOutcome r = co_await system_password(s);
    // A sysop who failed the system password never logged on.
    if (r == LogOnOutcome::Leave) s.user = user_default();
    co_return r;
  } catch (...) {
    // Covers a block as well as a connection lost at the prompt: the call then ends with the
    // default user, not with a sysop who was never let in.
    s.user = user_default();
    throw;
  }
}

awaitable<void> admit_caller(Session& s) {
  Term& t = s.term;
  // A reference, so the counters, level and expiry changed below are changed in the session
  // itself.
  User& u = s.user;
  const Config& cfg = *s.settings;
  const Bbs& bbs = cfg.main.bbs;
  const bool sysop = u.level >= kSysopLevel;

  // Tested before the call is counted, so a locked node does not cost the caller one of the day's
  // calls.
  if (node_flags(*s.server, s.node).locked && !sysop && !user_has_exemption(u, 'N')) {
    co_await db_log_async(s.db, s.node, fmt::format("{} refused: node {} is locked", u.alias, s.node));
    co_await refuse_notice(s, "This node is locked by the sysop. Please call back later.");
    co_await term_flush(t);
    co_await sleep_for(s, 1s);
    throw Error::disconnected("node locked");
  }

  // Must be saved before the counting below replaces last_on with the time of this call.
  s.prev_last_on = u.last_on;
  // Counted on the stored row, which another node of this user or a sysop
  // may have changed since it was read; the copy takes what was stored.
  const int64_t day_credits = cfg.main.credits.enabled ? cfg.main.credits.per_day : 0;
  static WaitStat& counted = wait_stat("logon.admit.count");
  std::optional<WaitTimer> counting(std::in_place, counted);
  std::optional<User> stored =
      co_await db_call_urgent(add_user_call, s.db, u.id, today_yyyymmdd(), day_credits, now_unix());
  counting.reset();
  // When no row comes back, the flow goes on with the counters read at log-in, which do not
  // include this call.
  if (stored) {
    u.today = stored->today;
    u.calls = stored->calls;
    u.calls_today = stored->calls_today;
    u.minutes_today = stored->minutes_today;
    u.first_on = stored->first_on;
    u.last_on = stored->last_on;
    take_user_counts(u, *stored);
  }

  // Restriction L allows one call a day; otherwise the board's limit holds, and 0 means no limit.
  // The stored count already includes this call, hence the greater-than: with a limit of 3 the
  // third call passes (3 > 3 is false) and the fourth is refused.
  int64_t limit = user_is_restricted(u, 'L') ? 1 : int64_t(bbs.max_calls_per_day);
  if (!sysop && !user_has_exemption(u, 'L') && limit != 0 && u.calls_today > limit) {
    co_await refuse_notice(s, "You have used all your calls for today. Please call back tomorrow.");
    throw Error::disconnected("too many calls");
  }

  int64_t left = session_seconds_left(s);
  if (left == 0) {
    co_await refuse_notice(s, "You have used all your time for today. Please call back tomorrow.");
    throw Error::disconnected("no time left");
  }
  // The remaining seconds become a fixed instant on the steady clock, so a change of the system
  // time does not move it. The terminal gets the same instant as its deadline.
  s.time_limit = clock().now_steady() + std::chrono::seconds(left);
  t.deadline = s.time_limit;
  if (user_has_exemption(u, 'H')) {
    // 86400 seconds is a whole day, for the warning and the hang-up alike.
    t.idle_warn = std::chrono::seconds(86400);
    t.idle_hangup = std::chrono::seconds(86400);
  }

  // An expire of 0 means that the account never expires; otherwise it is a time in Unix seconds.
  // Sysops and holders of exemption E or P are passed over.
  if (u.expire >= 1 && u.expire < now_unix() && !user_has_exemption(u, 'E') &&
      !user_has_exemption(u, 'P') && !sysop) {
    // Taken before the first change, because save_user_changes is given the record as it was and
    // as it is now.
    const User before = u;
    u.expire = 0;
    if (bbs.expired_level != 0) {
      u.level = bbs.expired_level;
      auto job = [db = s.db, before, after = u] { save_user_changes(db, before, after); };
      co_await db_call(std::move(job));
      co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice,
                                                    "Your account's time is up; it is back at the basic level."));
    } else {
      co_await refuse_notice(s, "Your account has expired. Leave a message for the sysop with a new "
                                "account if you'd like it back.");
      throw Error::disconnected("account expired");
    }
  }

  // The check for another node and taking this one for the user happen
  // under one hold of the node table, so one user cannot log on twice at
  // the same moment.
  const bool quiet = u.level >= kSysopLevel && user_is_quiet(*s.server, u.id);
  // Sysops and holders of exemption G may be on several nodes at once. The level is read again
  // here because expiry may have changed it.
  const bool exclusive = u.level < kSysopLevel && !user_has_exemption(u, 'G');
  // Comes after the other refusals, so a caller turned away by them is never entered in the node
  // table as logged on.
  if (!node_logon_unless_elsewhere(*s.server, s.node, u.alias, u.location, u.id, quiet, exclusive,
                                   u.level >= kSysopLevel)) {
    co_await refuse_notice(s, "You are already logged on on another node.");
    throw Error::disconnected("already on");
  }

  co_await term_print(t, fmt::format("\001n\001hLogging on to {} as {} ...\001n\r\n", bbs.name,
                                     u.alias));
  // A passing notice: the menu or screen that comes next clears it without
  // waiting for a key.
  t.lines = 0;
  // Applied only now, so the refusals above go out in the character set that was detected.
  apply_user_charset(s);
  // The job carries copies of what it needs, the user included, so it does not touch the session
  // while it runs. The call record and the log line are written in one job, and the id of the
  // record comes back for s.call_id.
  auto record = [db = s.db, u, node = int64_t(s.node), via = s.via, ip = s.peer.ip] {
    int64_t call = record_call(db, u, node, via, ip);
    db_log(db, node, fmt::format("{} logged on ({})", u.alias, via));
    return call;
  };
  static WaitStat& recorded = wait_stat("logon.admit.record");
  static WaitStat& alerted = wait_stat("logon.admit.alert");
  {
    WaitTimer timing(recorded);
    s.call_id = co_await db_call_urgent(std::move(record));
  }
  // A sysop marked quiet is recorded like anyone else, but the other nodes are not told.
  if (!quiet) {
    WaitTimer timing(alerted);
    co_await alert_others(s, fmt::format("{} has logged on to node {}.", u.alias, s.node));
  }
  session_select_areas(s);
}

std::vector<std::string> logon_steps(const Bbs& bbs) {
  // A configured list replaces the default one as a whole; the two are not merged.
  if (!bbs.logon.empty()) return bbs.logon;
  return {"screen:welcome", "bulletins",
          "oneliners",      "gazette",
          "screen-nopause:menu/logoninfo", "mail",
          "newscan"};
}

awaitable<void> run_logon_steps(Session& s) {
  // The loop walks over a list of its own, so a step stays valid while the session is suspended
  // inside it.
  for (const std::string& step : logon_steps(s.settings->main.bbs)) {
    // A script step that logged the caller off ends the steps.
    if (s.logging_off) co_return;
    // An abort left over from one step must not carry over into the next.
    s.term.abort = false;
    // Named after the part before the colon, so "screen:welcome" and "screen:news" share
    // "logon.step.screen". The name varies from step to step, so the statistic cannot be kept in a
    // static as elsewhere in the flow.
    WaitTimer timing(wait_stat("logon.step." + step.substr(0, step.find(':'))));
    co_await run_step(s, step);
  }
}

awaitable<void> finish_call(Session& s) {
  Term& t = s.term;
  // Runs until the caller is done with the menu; with no menu registered the call goes straight to
  // the goodbye.
  if (const SessionFn* menu = session_registry(s).main_menu()) co_await (*menu)(s);
  // Logged off: a redial of the same user right after the goodbye is let in
  // while this call is still ending.
  node_leaving(*s.server, s.node);
  co_await term_print(t, "\r\n");
  bool shown = co_await show_screen(s, "menu/logoff");
  if (!shown)
    co_await term_print(t, fmt::format("\001n\001hThank you for calling {}.\001n\r\n",
                                       s.settings->main.bbs.name));
  // The goodbye is sent before the pause, which gives it time to arrive before the call ends.
  co_await term_flush(t);
  co_await sleep_for(s, 800ms);
}

// Runs one call from terminal detection to the goodbye. Refusals and blocks leave it as exceptions
// from the steps it awaits; a plain return is a normal end.
awaitable<void> logon_flow(Session& s) {
  const auto started = std::chrono::steady_clock::now();
  static WaitStat& probed = wait_stat("logon.probe");
  static WaitStat& named = wait_stat("logon.prompts");
  static WaitStat& admitted = wait_stat("logon.admit");
  std::optional<WaitTimer> timing(std::in_place, probed);
  co_await detect_terminal(s);
  // Replacing the timer ends the measure of one stage and starts that of the next. A return or an
  // exception destroys it too, so a stage cut short is still closed.
  timing.emplace(named);
  LogOnOutcome outcome = co_await log_on_caller(s);
  if (outcome == LogOnOutcome::Leave) co_return;
  timing.emplace(admitted);
  co_await admit_caller(s);
  timing.reset();
  // Handled after admission, so locks, limits and the call record apply to a direct door call as
  // well. It skips the logon steps, the menu and the goodbye screen.
  if (s.door_code) {
    std::string code = std::move(*s.door_code);
    s.door_code.reset();
    std::optional<Door> door = find_caller_door(s, code);
    // The finder gives none both for an unknown code and for a door the caller may not use, so the
    // log line below names both cases.
    if (door) {
      co_await db_log_async(s.db, s.node,
                            fmt::format("{} sent straight to door {} (rlogin)", s.user.alias, door->code));
      co_await run_door(s, std::move(*door));
      co_await term_flush(s.term);
      co_return;
    }
    co_await db_log_async(s.db, s.node,
                          fmt::format("{} asked for door {} by rlogin: no such door, or no access",
                                      s.user.alias, code));
    co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Refusal,
                                                          "That program is not available to you here."));
    co_await term_flush(s.term);
    // Leaves the caller two seconds to read the refusal before the call ends.
    co_await sleep_for(s, 2s);
    co_await term_flush(s.term);
    co_return;
  }
  co_await run_logon_steps(s);
  // From the connect to the main menu's turn.
  static WaitStat& to_menu = wait_stat("logon.to_menu");
  // Reached only by callers on the way to the menu; direct door calls and refused callers add
  // nothing to this figure.
  to_menu.record_since(started);
  co_await finish_call(s);
}

void register_session(Registry& r) {
  // The names are what run_step finds before the colon. Others in the default list, such as
  // "bulletins" or "mail", are not added here; a step that nobody registered only logs a warning.
  r.add_logon_step("screen", screen_pause_step);
  r.add_logon_step("screen-nopause", screen_nopause_step);
  r.add_logon_step("door", door_step);
  r.add_action("avatar", action_of<avatar_settings>);
}

}  // namespace kestrove
