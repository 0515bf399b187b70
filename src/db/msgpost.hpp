// A new message held for the sysop's approval: stored by the one insert
// that makes it, so it is never live, not even between two statements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

// post_msg (with the Message-ID kept unique as there) whose row is inserted
// held. The stored record comes back with `deleted` set.
Msg post_msg_for_approval(const Db& db, const Msg& m,
                          const std::function<std::string(std::string_view)>& next_msgid);

// Whose post count a new message raises, and by how many credits.
struct PostCount {
  int64_t user = 0;
  int64_t credits = 0;
};
struct CountedPost {
  Msg stored;                   // `deleted` set when inserted held
  std::optional<User> counted;  // the author's row after the count
};
// post_msg (inserted held when `held`) and, when `count` is given, the
// author's post count and credits raised, in one transaction: a failure of
// either keeps neither. The day's statistics go in the same transaction
// (a failure there is only logged, as with post_msg).
CountedPost post_msg_counted(const Db& db, const Msg& m,
                             const std::function<std::string(std::string_view)>& next_msgid, bool held,
                             const std::optional<PostCount>& count);

}  // namespace kestrove
