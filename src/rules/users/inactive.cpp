#include "rules/users/inactive.hpp"

#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "rules/users/userrules.hpp"
#include "rules/users/guest.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

namespace {

bool has_letter(std::string_view s, char upper) {
  for (char c : s)
    if (c == upper || c == upper + 32) return true;
  return false;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::vector<User> purge_inactive_users(Server& s, bool list_only, int64_t node) {
  const auto cfg = current_config(s);
  const auto& m = cfg->main.maintenance;
  const std::vector<User> users = list_all_users(s.db);
  std::set<int64_t> online;
  for (const auto& n : online_nodes(s)) online.insert(n.user);
  const int64_t now = now_unix();
  const int64_t inactive_cut = now - int64_t(m.purge_inactive_days) * 86400;
  const int64_t age_cut = now - int64_t(m.purge_min_age_days) * 86400;
  std::vector<User> out;
  if (m.purge_inactive_days != 0)
    for (const User& u : users) {
      const int64_t last = u.last_on >= 1 ? u.last_on : u.created;
      if (u.deleted || u.level > 89 || has_letter(u.exempt, 'P') || is_guest(u)) continue;
      if (!cfg->main.security.guest_name.empty() && iequals(u.alias, cfg->main.security.guest_name)) continue;
      if (u.created > age_cut || last >= inactive_cut || online.count(u.id)) continue;
      out.push_back(u);
    }
  if (list_only) return out;
  for (const User& u : out) {
    User after = u;
    after.deleted = true;
    // Only the changed field is written: the user may be changing meanwhile.
    save_user_changes(s.db, u, after);
    const int64_t last = u.last_on >= 1 ? u.last_on : u.created;
    db_log(s.db, node, "removed inactive user #" + std::to_string(u.id) + " " + u.alias + " (last on " +
                           date_or_never(last) + ")");
  }
  db_log(s.db, node, "inactive users: " + std::to_string(out.size()) + " removed (after " +
                         std::to_string(m.purge_inactive_days) + " days without a call)");
  return out;
}

}  // namespace kestrove
