#include "db/hashing.hpp"

#include "base/blocking.hpp"
#include "base/fixed_pool.hpp"
#include "db/handle.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "db/passwords.hpp"

namespace kestrove {

namespace {

JobQueue password_queue() {
  return [](std::function<void()> job) { password_pool().submit(std::move(job)); };
}

// A hash with the costs of the stored ones, made once on the pool.
const std::string& dummy_hash() {
  static const std::string h = hash_password("not a password of anyone here");
  return h;
}

}  // namespace

boost::asio::awaitable<std::string> hash_password_async(std::string password) {
  auto job = [pw = std::move(password)] { return hash_password(pw); };
  std::string hash = co_await run_queued(password_queue(), job);
  co_return hash;
}

boost::asio::awaitable<bool> verify_password_async(std::string stored, std::string password) {
  if (!is_phc_string(stored)) co_return false;
  auto job = [st = std::move(stored), pw = std::move(password)] { return verify_password_hash(st, pw); };
  bool ok = co_await run_queued(password_queue(), job);
  co_return ok;
}

boost::asio::awaitable<bool> check_password_async(Db db, int64_t user_id, std::string password) {
  auto read = [db, user_id] { return stored_password(db, user_id); };
  StoredPassword stored = co_await run_blocking(read);
  auto job = [st = std::move(stored), pw = std::move(password)] {
    return stored_password_matches(st, pw);
  };
  bool ok = co_await run_queued(password_queue(), job);
  co_return ok;
}

boost::asio::awaitable<void> check_no_account_async(std::string password) {
  auto job = [pw = std::move(password)] { (void)verify_password_hash(dummy_hash(), pw); };
  co_await run_queued(password_queue(), job);
}

boost::asio::awaitable<void> set_password_async(Db db, int64_t user_id, std::string password) {
  std::string hash = co_await hash_password_async(std::move(password));
  auto store = [db, user_id, h = std::move(hash)] { store_password_hash(db, user_id, h); };
  co_await run_blocking(store);
}

}  // namespace kestrove
