// Password work from a coroutine: each call queues its hash on the password
// pool (db/passwords.hpp) and resumes on the coroutine's own executor when
// it is done, so a network thread never waits for a hash nor for its turn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrove {

class Db;

// hash_password and verify_password_hash, awaited.
boost::asio::awaitable<std::string> hash_password_async(std::string password);
boost::asio::awaitable<bool> verify_password_async(std::string stored, std::string password);
// check_password awaited: the account's row is read on the blocking pool,
// the hash (both forms for an upper-cased import) is one turn on the
// password pool. No such user is an Error, as there.
boost::asio::awaitable<bool> check_password_async(Db db, int64_t user_id, std::string password);
// A check that costs what a real one does but matches nothing: for a name
// that has no account.
boost::asio::awaitable<void> check_no_account_async(std::string password);
// set_password awaited: gives the new credentials stamp.
boost::asio::awaitable<std::optional<int64_t>> set_password_async(Db db, int64_t user_id, std::string password);

}  // namespace kestrove
