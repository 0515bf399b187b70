// Whether an account is a guest: one test for every rule and face.
#pragma once

#include "db/records.hpp"
#include "rules/access.hpp"

namespace kestrove {

// A guest account: the restriction letter G, either case, whatever the
// level (a sysop's guest account is a guest too).
inline bool is_guest(const User& u) { return flags_contain(u.restrict, U'G'); }

}  // namespace kestrove
