// Log-in: one rule for every face that takes a name and a password (the
// terminal, rlogin, SSH, FTP, the member and sysop web pages) and for the
// other secrets a caller types (the system password, the new-user
// password, a mailer's session password).
//
// An attempt first takes its address's turn (one check in flight per
// address, server/filter.hpp), then finds the account and tests the
// password on the blocking pool; a wrong one is logged and counted, blocks
// the address when it is one too many, and waits before the turn passes on.
// An address that is locked out or listed gets no test at all, so a call
// opened before the block is refused at its next try. A store that cannot
// be read means "try again later": nothing is counted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

class AddrTable;

// Where an attempt comes from.
struct LoginPlace {
  Db db;
  AddrTable* filter = nullptr;
  std::shared_ptr<const Config> settings;
  std::string addr;  // the caller's address (behind a trusted proxy, the forwarded one)
  int64_t node = 0;  // the activity log's node, 0 for none
  std::string face;  // the activity log's prefix: "" (a terminal call), "ftp: ", "web: "
  // How long a wrong answer waits before it is told, holding the address's turn.
  std::chrono::milliseconds failure_wait{2000};
};

enum class LoginVerdict : uint8_t {
  Passed,
  Wrong,         // a wrong name or password, counted
  WrongBlocked,  // wrong, and this failure locked the address out
  Blocked,       // the address is locked out: nothing tested
  TryLater,  // the store could not be read: nothing counted
};

struct LoginOutcome {
  LoginVerdict verdict = LoginVerdict::Wrong;
  std::optional<User> user;  // the account, when it passed
};

// What a found account asks of the attempt before its password is tested.
enum class LoginAccountRule : uint8_t {
  Check,   // test the password
  Accept,  // no password needed (an anonymous FTP guest)
  Refuse,  // wrong whatever was typed (still costs a test, so timing tells nothing)
};

struct LoginClaim {
  std::string name;  // as typed; the log line shows it cleaned
  std::string password;
  // Finds the account on the blocking pool: find_user on `name` unless
  // given (rlogin's account by number, FTP's guest account by alias).
  std::function<std::optional<User>(const Db&)> find;
  // Asked of a found, live account; Check when not given.
  std::function<LoginAccountRule(const User&)> account_rule;
  // A second secret tested in the same turn (the sysop pages' system
  // password); both must pass.
  std::function<boost::asio::awaitable<bool>()> second_secret;
  // The failure line's words: "failed {what} as NAME from ADDR".
  std::string what = "login";
};

// One attempt at a name and password, whole: the turn, the look-up, the
// test, the failure line, the count, the block and its line, the wait.
boost::asio::awaitable<LoginOutcome> log_in(LoginPlace place, LoginClaim claim);

// The same road for another typed secret: `check` is its test (false:
// wrong; a throw: try again later); `failure_line` is logged when it is
// wrong.
boost::asio::awaitable<LoginVerdict> check_secret_guarded(LoginPlace place, std::string failure_line,
                                                          std::function<boost::asio::awaitable<bool>()> check);

// A failure that tested no secret (the guest key test): the line, the
// count and the block; true when this one blocked the address.
boost::asio::awaitable<bool> count_login_failure(LoginPlace place, std::string failure_line);

// log_in from a thread that runs no loop (an SSH connection's own thread):
// runs it on a loop of its own and waits.
LoginOutcome log_in_waiting(LoginPlace place, LoginClaim claim);

}  // namespace kestrove
