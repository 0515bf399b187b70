// The log-on prompts through whole calls: names and passwords, the lock-out,
// the guest, the system password, and what the activity log records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "session/newuserq.hpp"
#include "db/passwords.hpp"
#include "db/users.hpp"
#include "session/internal.hpp"
#include "tests/support/session_support.hpp"

using namespace kestrove;
using namespace kestrove::testing;
using Step = DialogStream::Step;

namespace {

// Overlapping matches count too, because the search goes on one character after the last hit, not
// after its end: "aa" in "aaa" gives 2.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The record comes in by value, so the letters reach the saved row and not the caller's copy. That
// lets a row pass the result of add_user straight in.
void set_restrict(Board& b, User u, const std::string& letters) {
  u.restrict = letters;
  save_user(b.db, u);
}

// One scripted call and what must hold after it. Rows fill the fields by position, so a new field
// belongs at the end with a default, as at_end and utf8 have, or the existing rows shift.
struct LogOnCase {
  const char* name;
  std::function<void(Board&)> setup;
  std::vector<Step> steps;
  std::vector<std::string> seen;
  std::vector<std::string> not_seen;
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;  // parts of lines that must not appear
  DialogStream::AtEnd at_end = DialogStream::AtEnd::Close;
  Utf8Choice utf8 = Utf8Choice::No;
};

}  // namespace

// Each row runs a whole call on a board of its own, then checks the screen text, the activity log
// and the node table. A row fails under its own name through SCOPED_TRACE.
TEST(LogOn, Table) {
  auto bob = [](Board& b) { b.add_user("Bob", "secret1"); };
  const LogOnCase cases[] = {
      {"bye ends the call with nothing more",
       bob,
       {answers_probe(), {"Login: ", "ByE\r"}},
       {"Login: "},
       {"Goodbye"},
       {"Telnet connection from 10.0.0.5:40000"},
       {"logged off", "failed", "error"}},
      {"three empty lines use up the tries",
       bob,
       {answers_probe(), {"Login: ", "\r"}, {"Login: ", "\r"}, {"Login: ", "\r"}},
       {"Too many tries. Goodbye."},
       {"Password: "},
       {},
       {"failed", "logged off"}},
      {"the right password logs on and off",
       bob,
       {answers_probe(), {"Login: ", "bob\r"}, {"Password: ", "secret1\r"}, kNoOneliner, kNoScan, kLogOffAtMenu},
       {"Logging on to Harbour Light as Bob ...", "Thank you for calling Harbour Light."},
       {"Unknown name"},
       {"Bob logged on (Telnet)", "Bob logged off"},
       {"failed", "error"}},
      {"a wrong password is told like an unknown name",
       bob,
       {answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "nope\r"}, {"Login: ", "Nobody\r"},
        {"Password: ", "secret1\r"}, {"Login: ", "off\r"}},
       {"Unknown name or wrong password."},
       {"Logging on"},
       {"failed login as Bob from 10.0.0.5", "failed login as Nobody from 10.0.0.5"},
       {"logged off"}},
      {"a deleted account fails with its right password",
       [](Board& b) {
         // add_user has already stored the account, so the deleted mark counts only once save_user
         // writes it back. The password typed is the right one, which leaves the mark as the only
         // reason for the refusal.
         User u = b.add_user("Bob", "secret1");
         u.deleted = true;
         save_user(b.db, u);
       },
       {answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"}, {"Login: ", "off\r"}},
       {"Unknown name or wrong password."},
       {"Logging on"},
       {"failed login as Bob from 10.0.0.5"},
       {"logged on"}},
      {"the failure that reaches the limit blocks at once",
       [](Board& b) {
         // With a limit of 2, the password "x" is the first failure and "y" the second, and the
         // block falls on that second one. The caller is not told "Too many tries", though three
         // tries at the prompt would otherwise be allowed.
         b.add_user("Bob", "secret1");
         b.config.main.security.max_login_failures = 2;
       },
       {answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "x\r"}, {"Login: ", "Bob\r"},
        {"Password: ", "y\r"}},
       {},
       {"Too many tries"},
       {"failed login as Bob from 10.0.0.5", "10.0.0.5 blocked after too many failed logins"},
       {"error", "logged off"}},
      {"a sysop gives the system password, letters in any case",
       [](Board& b) {
         // The typed "hARBOUR" differs from "Harbour" in the case of each letter, so only a
         // comparison that ignores case lets this call reach the log-on.
         b.add_user("Boss", "secret1", 99);
         b.config.main.security.system_password = "Harbour";
       },
       {answers_probe(), {"Login: ", "Boss\r"}, {"Password: ", "secret1\r"},
        {"System password: ", "hARBOUR\r"}, kNoOneliner, kNoScan},
       {"Logging on to Harbour Light as Boss"},
       {"Wrong system password."},
       {"Boss logged on (Telnet)"},
       {"wrong system password"}},
      {"three wrong system passwords end the call before the logon",
       [](Board& b) {
         // The three tries are an empty line, the password one letter short and the password one
         // letter too long, so neither a prefix nor an extension may pass. Since the log-on was
         // never completed, no "logged off" line may follow either.
         b.add_user("Boss", "secret1", 99);
         b.config.main.security.system_password = "Harbour";
       },
       {answers_probe(), {"Login: ", "Boss\r"}, {"Password: ", "secret1\r"},
        {"System password: ", "\r"}, {"System password: ", "harbou\r"},
        {"System password: ", "harbourx\r"}},
       {"Wrong system password.", "Too many tries. Goodbye."},
       {"Logging on"},
       {"wrong system password for Boss from 10.0.0.5"},
       {"logged on", "logged off"}},
      {"level 89 is never asked for the system password",
       [](Board& b) {
         // 89 is the last level below the sysop's 90. The system password is set here, so its
         // prompt stays away because of the level and not for want of a password.
         b.add_user("Bob", "secret1", 89);
         b.config.main.security.system_password = "Harbour";
       },
       {answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "secret1\r"}, kNoOneliner, kNoScan},
       {"Logging on"},
       {"System password"},
       {"Bob logged on (Telnet)"},
       {}},
      {"a guest without the letter check gives a name for the log",
       [](Board& b) {
         // The restriction letter makes this account a guest: the stored password is never asked
         // for. Rows here use "g" and "G" alike, so the letter must count in either case.
         set_restrict(b, b.add_user("Guest", "whatever1"), "g");
         b.config.main.security.guest_check = false;
       },
       {answers_probe(), {"Login: ", "guest\r"}, {"sysop's log): ", "me@example.com\r"}, kNoOneliner, kNoScan},
       {"Logging on to Harbour Light as Guest"},
       {"Password: "},
       {"guest login: me@example.com from 10.0.0.5", "Guest logged on (Telnet)"},
       {}},
      {"a guest's name for the log is cleaned as outside text",
       [](Board& b) {
         set_restrict(b, b.add_user("Guest", "whatever1"), "g");
         b.config.main.security.guest_check = false;
       },
       {answers_probe(),
        {"Login: ", "guest\r"},
        {"sysop's log): ", "  me\xE2\x80\xAE" "@example.com\xE2\x81\xA6  \r"},
        kNoOneliner,
        kNoScan},
       {"Logging on to Harbour Light as Guest"},
       {},
       {"guest login: me@example.com from 10.0.0.5"},
       {"\xE2\x80\xAE", "\xE2\x81\xA6"},
       DialogStream::AtEnd::Close,
       Utf8Choice::Yes},
      {"a guest who gives only spaces goes back to the prompt",
       [](Board& b) {
         // After trimming, the three spaces leave no name. That is neither a log-on nor a failed
         // one: nothing is logged for it, and the second "Login: " step shows that the call goes
         // on.
         set_restrict(b, b.add_user("Guest", "whatever1"), "G");
         b.config.main.security.guest_check = false;
       },
       {answers_probe(), {"Login: ", "guest\r"}, {"sysop's log): ", "   \r"}, {"Login: ", "bye\r"}},
       {},
       {"Logging on"},
       {},
       {"guest login", "failed"}},
      {"a guest who presses no key fails the check",
       [](Board& b) { set_restrict(b, b.add_user("Guest", "whatever1"), "G"); },
       {answers_probe(), {"Login: ", "guest\r"}},
       {"press the letter", "That was not the letter."},
       {"Logging on"},
       {"guest key check failed from 10.0.0.5"},
       {},
       DialogStream::AtEnd::Silent},
      {"a 64 KB line is cut to the name's 25 characters",
       bob,
       {answers_probe(), {"Login: ", std::string(65536, 'z') + "\r"}, {"Password: ", "x\r"},
        {"Login: ", "off\r"}},
       {"Unknown name or wrong password."},
       {},
       {"failed login as Z" + std::string(24, 'z') + " from 10.0.0.5"},
       {"error"}},
      {"a flood of NUL bytes is passed over",
       bob,
       {answers_probe(), {"Login: ", std::string(100000, '\0') + "off\r"}},
       {},
       {"Password: "},
       {},
       {"failed", "error"}},
      {"a terminal that never answers the probe still gets the prompt",
       bob,
       {{"Login: ", "off\r"}},
       {"\f"},
       {"\x1b[2J"},
       {},
       {"error"}},
      {"a guest account without G is asked for a password",
       [](Board& b) { b.add_user("Guest", "whatever1"); },
       {answers_probe(), {"Login: ", "guest\r"}, {"Password: ", "whatever1\r"}, kNoOneliner, kNoScan},
       {"Logging on to Harbour Light as Guest"},
       {"sysop's log"},
       {"Guest logged on (Telnet)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    c.setup(b);
    // The board must be set up before this point, since the call runs to its end in here. The
    // lambda changes the start of the session for the one row that needs UTF-8.
    Call call = run_call(b, c.steps, c.at_end, [&c](SessionStart& st) { st.utf8_choice = c.utf8; });
    for (const auto& s : c.seen) EXPECT_NE(call.seen().find(s), std::string::npos) << s;
    for (const auto& s : c.not_seen) EXPECT_EQ(call.seen().find(s), std::string::npos) << s;
    auto lines = b.log_lines();
    for (const auto& l : c.logged) EXPECT_TRUE(b.logged(l)) << l;
    for (const auto& l : c.not_logged) EXPECT_FALSE(any_line_contains(lines, l)) << l;
    // However the call ended, by log-off, refusal, block or silence, its node must be free again.
    // A node left behind would show a caller who is gone.
    EXPECT_TRUE(online_nodes(b.srv()).empty());
  }
}

// The limit of 1 makes the first wrong password the blocking one, so a single call is enough to
// see what the caller gets at that moment.
TEST(LogOn, BlockedCallerSeesNothingAfterTheLastTry) {
  Board b;
  b.add_user("Bob", "secret1");
  b.config.main.security.max_login_failures = 1;
  Call call = run_call(b, {answers_probe(), {"Login: ", "Bob\r"}, {"Password: ", "x\r"}});
  // Only the text from the last password prompt on is searched. Were the prompt never shown, rfind
  // would give npos and substr would throw, so the test can't pass by accident.
  std::string after = call.seen().substr(call.seen().rfind("Password: "));
  EXPECT_EQ(after.find("Unknown name"), std::string::npos);
  EXPECT_EQ(count_of(call.seen(), "Login: "), 1u);
  // The next connection from there is dropped without a byte.
  Call again = run_call(b, {answers_probe()});
  // The second call uses the same Board, so it meets the block the first one left. Not even the
  // greeting is sent.
  EXPECT_EQ(again.seen(), "");
  EXPECT_TRUE(b.logged("Telnet connection from 10.0.0.5:40000 dropped (blocked)"));
}

TEST(LogOn, LoginScreenCentresTheBannerAndShowsTheAnswerScreen) {
  Board b;
  b.write_screen("answer", "WELCOME TO THE HARBOUR\r\n");
  Call call = run_call(b, {answers_probe(), {"Login: ", "off\r"}});
  const std::string& seen = call.seen();
  // The greeting comes first, in plain bytes.
  EXPECT_EQ(seen.rfind("\r\nKestrove BBS for ", 0), 0u);
  EXPECT_NE(seen.find("Telnet connection from: 10.0.0.5\r\n"), std::string::npos);
  EXPECT_NE(seen.find("WELCOME TO THE HARBOUR"), std::string::npos);
  // The order is compared by position. The check before it has to come first, because a missing
  // text gives npos, the largest value.
  EXPECT_LT(seen.find("WELCOME TO THE HARBOUR"), seen.find("Login: "));
  // The prompt in bright cyan; the caller's typing in bright white.
  EXPECT_NE(seen.find("\x1b[0;1;36;40mLogin: \x1b[0;1;37;40mOff"), std::string::npos);
}

