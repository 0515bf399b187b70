#include "rules/login/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/hashing.hpp"
#include "db/users.hpp"
#include "server/filter.hpp"
#include "textkit/line.hpp"

namespace kestrove {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Gives the address's turn back on every way out, a cancelled call too.
class LoginTurnHold {
 public:
  LoginTurnHold(AddrTable* t, std::string addr) : table_(t), addr_(std::move(addr)) {}
  LoginTurnHold(const LoginTurnHold&) = delete;
  LoginTurnHold& operator=(const LoginTurnHold&) = delete;
  ~LoginTurnHold() {
    if (table_) filter_end_login_turn(*table_, addr_);
  }

 private:
  AddrTable* table_;
  std::string addr_;
};

// On the refused lists now (the sysop's edit, or a block made permanent).
awaitable<bool> login_address_listed(const LoginPlace& place) {
  auto job = [c = place.settings, addr = filter_addr_text(place.addr)] {
    return can_list_contains(*c, "ip-silent", addr) || can_list_contains(*c, "ip", addr);
  };
  co_return co_await run_blocking(std::move(job));
}

// The line, the count, the block and its line; true when this one blocked.
awaitable<bool> note_login_failure(const LoginPlace& place, std::string failure_line) {
  co_await db_log_async(place.db, place.node, std::move(failure_line));
  const bool blocked = co_await filter_note_failed_login_async(*place.filter, place.settings, place.addr);
  if (blocked)
    co_await db_log_async(place.db, place.node, fmt::format("{} blocked after too many failed logins", place.addr));
  co_return blocked;
}

// The road every typed secret takes. `line` makes the failure line once the
// test has run (it may name the account the test found).
awaitable<LoginVerdict> guarded_login(const LoginPlace& place, const std::function<awaitable<bool>()>& test,
                                const std::function<std::string()>& line) {
  const LoginTurn turn = co_await filter_take_login_turn(*place.filter, place.settings, place.addr);
  if (turn == LoginTurn::Blocked) co_return LoginVerdict::Blocked;
  LoginTurnHold hold(turn == LoginTurn::Taken ? place.filter : nullptr, place.addr);
  bool ok = false;
  try {
    if (co_await login_address_listed(place)) co_return LoginVerdict::Blocked;
    ok = co_await test();
  } catch (const std::exception& e) {
    // The store's fault, not the caller's: nothing is counted.
    spdlog::warn("{}log-in from {} not checked: {}", place.face, place.addr, to_error(e).joined());
    co_return LoginVerdict::TryLater;
  }
  if (ok) co_return LoginVerdict::Passed;
  const bool blocked = co_await note_login_failure(place, line());
  // Held through the wait, so one address tests at most one password per wait.
  if (place.failure_wait.count() > 0) co_await timers().sleep_for(place.failure_wait);
  co_return blocked ? LoginVerdict::WrongBlocked : LoginVerdict::Wrong;
}

}  // namespace

awaitable<LoginOutcome> log_in(LoginPlace place, LoginClaim claim) {
  std::optional<User> found;
  // Named, not written inside the co_await below: g++ 12 destroys such a
  // temporary twice.
  const std::function<awaitable<bool>()> test = [&]() -> awaitable<bool> {
    std::function<std::optional<User>(const Db&)> find = claim.find;
    if (!find) find = [name = claim.name](const Db& db) { return find_user(db, name); };
    auto job = [find, db = place.db] { return find(db); };
    found = co_await db_call_urgent(std::move(job));
    const bool live = found && !found->deleted;
    const LoginAccountRule rule =
        !live ? LoginAccountRule::Refuse : claim.account_rule ? claim.account_rule(*found) : LoginAccountRule::Check;
    bool ok = false;
    if (rule == LoginAccountRule::Check) {
      ok = co_await check_password_async(place.db, found->id, claim.password);
    } else if (rule == LoginAccountRule::Accept) {
      ok = true;
    } else {
      // As long as a real test, so a name cannot be told from its timing.
      co_await check_no_account_async(claim.password);
    }
    if (claim.second_secret) {
      const bool second = co_await claim.second_secret();
      ok = ok && second;
    }
    co_return ok;
  };
  const std::function<std::string()> line = [&] {
    std::string name = claim.name.empty() && found ? found->alias : claim.name;
    return fmt::format("{}failed {} as {} from {}", place.face, claim.what,
                       outside_text(name, textkit::kUserNameChars), place.addr);
  };
  LoginOutcome out;
  out.verdict = co_await guarded_login(place, test, line);
  if (out.verdict == LoginVerdict::Passed) out.user = std::move(found);
  co_return out;
}

awaitable<LoginVerdict> check_secret_guarded(LoginPlace place, std::string failure_line,
                                             std::function<awaitable<bool>()> check) {
  const std::function<std::string()> line = [&] { return failure_line; };
  co_return co_await guarded_login(place, check, line);
}

awaitable<bool> count_login_failure(LoginPlace place, std::string failure_line) {
  co_return co_await note_login_failure(place, std::move(failure_line));
}

LoginOutcome log_in_waiting(LoginPlace place, LoginClaim claim) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<LoginOutcome> out;
  std::exception_ptr error;
  asio::co_spawn(io, log_in(std::move(place), std::move(claim)), [&](std::exception_ptr e, LoginOutcome r) {
    if (e) error = e;
    else out = std::move(r);
    work.reset();
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace kestrove
