// New-user sign-up at the terminal, and the sysop's sign-up questions: the
// check that turns a typed answer into the stored one, the questionnaire,
// and the user_answers table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/db.hpp"

namespace kestrove {

struct Session;
struct Term;

struct SignupAnswer {
  std::string question;  // the prompt as it was asked
  std::string answer;    // empty when a question that is not required was skipped
  bool operator==(const SignupAnswer&) const = default;
};

// The answer to store, or the refusal to show.
struct CheckedAnswer {
  bool accepted = false;
  std::string text;  // the answer when accepted, else the refusal
  bool operator==(const CheckedAnswer&) const = default;
};

CheckedAnswer check_question_answer(const Question& q, std::string_view typed);

// Asks every question, again after each refusal; nothing is printed when
// there are none.
boost::asio::awaitable<std::vector<SignupAnswer>> ask_signup_questions(
    Term& t, const std::vector<Question>& questions);

// Replaces the user's stored answers (one hold of the lock, no transaction).
void save_signup_answers(const Db& db, int64_t user, const std::vector<SignupAnswer>& answers);
std::vector<SignupAnswer> load_signup_answers(const Db& db, int64_t user);

// "" for no answers, else "\r\nSign-up answers:\r\n" and each question with
// its answer.
std::string signup_answers_text(const std::vector<SignupAnswer>& answers);

// What follows a new account wherever it was made: its answers stored, one
// new user counted, the sysop's notice posted and the welcome mail sent.
// Each step runs whatever became of the one before (a failure is logged);
// database work, for the blocking pool.
void record_new_account(const Config& c, const Db& db, const User& u, std::string_view via,
                        std::string_view address, const std::vector<SignupAnswer>& answers);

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

// The terminal sign-up; `name` is a name the connection proposed. True when
// an account was made and the session now holds it, false when the caller
// gave up.
boost::asio::awaitable<bool> new_user_signup(Session& s, std::optional<std::string> name);

}  // namespace kestrove
