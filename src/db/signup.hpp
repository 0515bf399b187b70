// What a sign-up stores: the new account, decided first or not in the same
// transaction as its insert, and the answers to the sysop's questions (the
// user_answers table).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

struct SignupAnswer {
  std::string question;  // the prompt as it was asked
  std::string answer;    // empty when a question that is not required was skipped
  bool operator==(const SignupAnswer&) const = default;
};

// Replaces the user's stored answers (one hold of the lock, no transaction).
void save_signup_answers(const Db& db, int64_t user, const std::vector<SignupAnswer>& answers);
// The user's answers in the order they were asked.
std::vector<SignupAnswer> load_signup_answers(const Db& db, int64_t user);

// True when the users table has no rows at all (deleted accounts count).
bool users_table_empty(const Db& db);

// Inserts a new account with an already hashed password. Whether it is the
// first account (level `first_level`) or not (level `level`) is decided in
// the same transaction as the insert, so two first sign-ups at once cannot
// both get the first level.
struct NewAccount {
  User user;
  bool first = false;
};
NewAccount create_signup_account(const Db& db, std::string_view alias,
                                 std::string_view password_hash, uint8_t level,
                                 uint8_t first_level, int64_t minutes_per_day);

}  // namespace kestrove
