#include "rules/msgs/msgdelete.hpp"

#include <fmt/format.h>

#include <string>

#include "db/log.hpp"
#include "db/msgs.hpp"
#include "rules/access.hpp"

namespace kestrove {

namespace {
constexpr std::string_view kMailArea = "MAIL";
}

bool may_delete_msg(const User& by, const Msg& m) {
  if (by.level >= kSysopLevel) return true;
  if (by.id == 0) return false;
  // A mail is one row for both ends: the sender deleting it would take it
  // from the receiver's box, so only the receiver may.
  if (m.area == kMailArea) return m.to_user == by.id;
  return m.from_user == by.id;
}

bool delete_message(const Db& db, const User& by, const Msg& m, std::string_view face, int64_t node) {
  if (!may_delete_msg(by, m)) return false;
  delete_msg(db, m.id);
  const std::string prefix = face == "terminal" ? std::string() : fmt::format("{}: ", face);
  const std::string what =
      m.deleted ? fmt::format("held post in {}", m.area) : fmt::format("message {} in {}", m.num, m.area);
  db_log(db, node, fmt::format("{}{} deleted {}'s {}", prefix, by.alias, m.from_name, what));
  return true;
}

}  // namespace kestrove
