#include "rules/users/passwords.hpp"

#include "base/fsutil.hpp"
#include "config/config.hpp"
#include "server/filter.hpp"

namespace kestrove {

bool new_password_too_easy(const Config& c, std::string_view name, std::string_view password) {
  return can_list_contains(c, "password", password) || ascii_iequals(password, name);
}

NewPassword judge_new_password(const Config& c, std::string_view name, std::string_view password) {
  if (password.size() < kNewPasswordMin) return NewPassword::TooShort;
  if (password.size() > kNewPasswordMax) return NewPassword::TooLong;
  if (new_password_too_easy(c, name, password)) return NewPassword::TooEasy;
  return NewPassword::Ok;
}

}  // namespace kestrove
