// New-user sign-up at the terminal, and the sysop's sign-up questions: the
// check that turns a typed answer into the stored one and the questionnaire
// (what is stored of them: db/signup.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/signup.hpp"

namespace kestrove {

struct Session;
struct Term;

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

// "" for no answers, else "\r\nSign-up answers:\r\n" and each question with
// its answer.
std::string signup_answers_text(const std::vector<SignupAnswer>& answers);

// What follows a new account wherever it was made: its answers stored, one
// new user counted, the sysop's notice posted and the welcome mail sent.
// Each step runs whatever became of the one before (a failure is logged);
// database work, for the blocking pool.
void record_new_account(const Config& c, const Db& db, const User& u, std::string_view via,
                        std::string_view address, const std::vector<SignupAnswer>& answers);

// The terminal sign-up; `name` is a name the connection proposed. True when
// an account was made and the session now holds it, false when the caller
// gave up.
boost::asio::awaitable<bool> new_user_signup(Session& s, std::optional<std::string> name);

}  // namespace kestrove
