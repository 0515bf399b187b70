// The rule every way of making an account applies to its first password:
// sign-up on the terminal and the web, and the sysop's `user add`.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrove {

struct Config;

inline constexpr size_t kNewPasswordMin = 6;
inline constexpr size_t kNewPasswordMax = 40;

enum class NewPassword { Ok, TooShort, TooLong, TooEasy };

// On the "password" can-list, or the name itself in any case. Reads the
// can-list file: call it off the loop.
bool new_password_too_easy(const Config& c, std::string_view name, std::string_view password);

// Too short or too long (bytes, kNewPasswordMin to kNewPasswordMax), or too
// easy: on the "password" can-list or the name itself in any case. Reads the
// can-list file: call it off the loop.
NewPassword judge_new_password(const Config& c, std::string_view name, std::string_view password);

}  // namespace kestrove
