/*
 * Moves password work off the coroutine's thread: each function packs its arguments into a job,
 * and password_queue measures the job and submits it to the password pool. Database work goes
 * through run_blocking instead, so it does not take up a turn there. A check reads the stored
 * password before its hash is queued, while a change hashes first and stores afterwards.
 */
#include "db/hashing.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "base/blocking.hpp"
#include "base/fixed_pool.hpp"
#include "base/urgent.hpp"
#include "base/waits.hpp"
#include "db/handle.hpp"
#include "db/sql.hpp"
#include "db/users.hpp"
#include "db/passwords.hpp"

namespace kestrove {

namespace {

JobQueue password_queue() {
  return [](std::function<void()> job) {
    static WaitStat& depth = wait_stat("hash.depth");
    static WaitStat& waited = wait_stat("hash.queue");
    static WaitStat& ran = wait_stat("hash.run");
    // Queued and not yet started: the depth a new check finds.
    static std::atomic<int64_t> queued{0};
    // fetch_add gives the count before this job, so a job that finds two others waiting records 2.
    depth.record(uint64_t(queued.fetch_add(1)));
    std::function<void()> timed = [job = std::move(job), at = std::chrono::steady_clock::now()] {
      // Named for top and perf (the pool's threads run only these jobs).
      thread_local bool named = false;
      if (!named) {
        named = true;
        ::pthread_setname_np(::pthread_self(), "kestrove-hash");
      }
      // Taken off when the job starts, not when it ends, so running jobs are not part of the
      // depth.
      queued.fetch_sub(1);
      waited.record_since(at);
      WaitTimer running(ran);
      job();
    };
    password_pool().submit(std::move(timed));
  };
}

// A hash with the costs of the stored ones, made once on the pool.
const std::string& dummy_hash() {
  // A local static is initialised once even with several threads; those that arrive during the
  // first call wait for it.
  static const std::string h = hash_password("not a password of anyone here");
  return h;
}

}  // namespace

// The password is taken by value and moved into the job, so nothing depends on the caller's string
// while the coroutine is suspended.
boost::asio::awaitable<std::string> hash_password_async(std::string password) {
  auto job = [pw = std::move(password)] { return hash_password(pw); };
  std::string hash = co_await run_queued(password_queue(), job);
  co_return hash;
}

boost::asio::awaitable<bool> verify_password_async(std::string stored, std::string password) {
  // Text that is not a PHC string cannot match, so it is turned down without a turn in the queue.
  if (!is_phc_string(stored)) co_return false;
  auto job = [st = std::move(stored), pw = std::move(password)] { return verify_password_hash(st, pw); };
  bool ok = co_await run_queued(password_queue(), job);
  co_return ok;
}

boost::asio::awaitable<bool> check_password_async(Db db, int64_t user_id, std::string password) {
  // A log-on waits on it: ahead of bulk reads.
  auto read = [db, user_id] {
    UrgentScope urgent;
    return stored_password(db, user_id);
  };
  StoredPassword stored = co_await run_blocking(read);
  auto job = [st = std::move(stored), pw = std::move(password)] {
    return stored_password_matches(st, pw);
  };
  bool ok = co_await run_queued(password_queue(), job);
  co_return ok;
}

boost::asio::awaitable<void> check_no_account_async(std::string password) {
  // dummy_hash is called inside the job so that even its first, slow making happens on the pool.
  // The result is dropped, as only the time spent matters.
  auto job = [pw = std::move(password)] { (void)verify_password_hash(dummy_hash(), pw); };
  co_await run_queued(password_queue(), job);
}

// Hashing comes first, so no database connection is held during it and a failed hash leaves the
// stored password as it was.
boost::asio::awaitable<std::optional<int64_t>> set_password_async(Db db, int64_t user_id, std::string password) {
  std::string hash = co_await hash_password_async(std::move(password));
  auto store = [db, user_id, h = std::move(hash)] { return store_password_hash(db, user_id, h); };
  co_return co_await run_blocking(store);
}

}  // namespace kestrove
