#include "db/doors.hpp"
#include "db/sql.hpp"

namespace kestrove {

std::optional<int64_t> take_door_credits(const Db& db, int64_t user_id, int64_t cost) {
  DbGuard g(db);
  // One statement, so a download or a sysop's edit on another node in the
  // meantime is neither undone nor overdrawn.
  Stmt st(g, "UPDATE users SET credits = credits - ?2 WHERE id = ?1 AND credits >= ?2 RETURNING credits");
  st.binds(user_id, cost);
  if (!st.step()) return std::nullopt;
  int64_t left = st.int64(0);
  st.run();
  return left;
}

}  // namespace kestrove
