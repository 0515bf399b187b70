// The kept counts of the message areas (see msglive.hpp).
#include "db/msglive.hpp"

#include <climits>
#include <vector>

#include "db/sql.hpp"

namespace kestrove {

namespace {

constexpr int kBlockShift = 8;

int64_t lowbit(int64_t i) { return i & -i; }

void set_node(sqlite3* c, std::string_view key, int64_t node, int64_t live) {
  Stmt(c,
       "INSERT INTO msg_tree (area, node, live) VALUES (?1, ?2, ?3) ON CONFLICT(area, node) DO "
       "UPDATE SET live=excluded.live")
      .binds(key, node, live)
      .run();
}

int64_t node_value(Stmt& st, std::string_view key, int64_t node) {
  st.reset();
  st.binds(key, node);
  const int64_t v = st.step() ? st.int64(0) : 0;
  st.reset();
  return v;
}

}  // namespace

std::string area_key(std::string_view area) {
  std::string out(area);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
  return out;
}

int64_t live_block(int64_t num) { return num < 0 ? 1 : (num >> kBlockShift) + 1; }

int64_t live_block_start(int64_t block) {
  return block <= 1 ? INT64_MIN : (block - 1) << kBlockShift;
}

LiveArea live_area(sqlite3* c, std::string_view key) {
  Stmt st(c, "SELECT live, tree_size FROM msg_areas WHERE area=?1");
  st.binds(key);
  if (!st.step()) return {};
  return {st.int64(0), st.int64(1)};
}

namespace {

// The statements that add (sign "+1") or take away ("-1") the message `row`
// (NEW or OLD) in its area's rows. Triggers take no WITH, so the tree's
// paths come from msg_tree_bits (0 to 62): the nodes above block b are
// ((b-1) | (2^j - 1)) + 1, and a doubling's new roots the powers of two
// past the old size up to the first that holds b. They run at every stored
// message, so each does only what the message needs: the tree grows only
// for a block past its size (a test the planner makes once, not per bit),
// and a bit of b-1 that is already set names the same node as the bit
// below it, so those are left out instead of sorted away.
std::string live_change(const std::string& row, const char* sign) {
  const std::string key = "upper(" + row + ".area)";
  const std::string block = "(CASE WHEN " + row + ".num < 0 THEN 1 ELSE (" + row + ".num >> 8) + 1 END)";
  const std::string size = "(SELECT tree_size FROM msg_areas WHERE area=" + key + ")";
  std::string sql;
  if (std::string_view(sign) == "+1") {
    sql += "INSERT INTO msg_areas (area, live, tree_size) VALUES (" + key + ", 0, 0) ON CONFLICT(area) DO NOTHING;";
    sql += "INSERT INTO msg_tree (area, node, live) SELECT " + key + ", 1 << j, (SELECT live FROM msg_areas WHERE area=" +
           key + ") FROM msg_tree_bits WHERE " + block + " > " + size + " AND (1 << j) > " + size +
           " AND (j = 0 OR (1 << (j - 1)) < " + block + ") ON CONFLICT(area, node) DO UPDATE SET live=excluded.live;";
    sql += "UPDATE msg_areas SET tree_size=(SELECT MIN(1 << j) FROM msg_tree_bits WHERE (1 << j) >= " + block +
           ") WHERE area=" + key + " AND tree_size < " + block + ";";
  }
  sql += "INSERT INTO msg_tree (area, node, live) SELECT " + key + ", n, " + sign + " FROM (SELECT (((" + block +
         " - 1) | ((1 << j) - 1)) + 1) AS n FROM msg_tree_bits WHERE j = 0 OR (((" + block +
         " - 1) >> (j - 1)) & 1) = 0) WHERE n <= " + size +
         " ON CONFLICT(area, node) DO UPDATE SET live=live+excluded.live;";
  sql += "UPDATE msg_areas SET live=live" + std::string(sign) + " WHERE area=" + key + ";";
  return sql;
}

}  // namespace

void create_live_triggers(sqlite3* c) {
  std::string bits = "CREATE TABLE IF NOT EXISTS msg_tree_bits (j INTEGER PRIMARY KEY);"
                     "INSERT OR IGNORE INTO msg_tree_bits (j) VALUES (0)";
  for (int j = 1; j <= 62; ++j) bits += ",(" + std::to_string(j) + ")";
  db_exec(c, (bits + ";").c_str());
  const std::string sql =
      "CREATE TRIGGER IF NOT EXISTS msgs_live_insert AFTER INSERT ON msgs WHEN NEW.deleted=0 BEGIN " +
      live_change("NEW", "+1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_delete AFTER DELETE ON msgs WHEN OLD.deleted=0 BEGIN " +
      live_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_leave AFTER UPDATE OF area, num, deleted ON msgs WHEN OLD.deleted=0 "
      "BEGIN " +
      live_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_enter AFTER UPDATE OF area, num, deleted ON msgs WHEN NEW.deleted=0 "
      "BEGIN " +
      live_change("NEW", "+1") + " END;";
  db_exec(c, sql.c_str());
}

void replace_live_triggers(sqlite3* c) {
  db_exec(c,
          "DROP TRIGGER IF EXISTS msgs_live_insert; DROP TRIGGER IF EXISTS msgs_live_delete; "
          "DROP TRIGGER IF EXISTS msgs_live_leave; DROP TRIGGER IF EXISTS msgs_live_enter;");
  create_live_triggers(c);
}

void live_rebuild(sqlite3* c) {
  db_exec(c, "DELETE FROM msg_areas; DELETE FROM msg_tree;");
  struct Block {
    std::string key;
    int64_t block, live;
  };
  std::vector<Block> blocks;
  {
    Stmt st(c,
            "SELECT upper(area), CASE WHEN num < 0 THEN 1 ELSE (num >> 8) + 1 END AS b, COUNT(*) "
            "FROM msgs WHERE deleted=0 GROUP BY 1, 2 ORDER BY 1, 2");
    while (st.step()) blocks.push_back({st.text(0), st.int64(1), st.int64(2)});
  }
  // Built in memory an area at a time: each block adds to the nodes above
  // it, only the nodes that hold something are stored.
  size_t i = 0;
  while (i < blocks.size()) {
    const std::string key = blocks[i].key;
    size_t end = i;
    int64_t top = 0, sum = 0;
    for (; end < blocks.size() && blocks[end].key == key; ++end) {
      top = std::max(top, blocks[end].block);
      sum += blocks[end].live;
    }
    int64_t size = 1;
    while (size < top) size *= 2;
    std::map<int64_t, int64_t> nodes;
    for (; i < end; ++i)
      for (int64_t n = blocks[i].block; n <= size; n += lowbit(n)) nodes[n] += blocks[i].live;
    for (const auto& [n, v] : nodes) set_node(c, key, n, v);
    Stmt(c, "INSERT INTO msg_areas (area, live, tree_size) VALUES (?1, ?2, ?3)")
        .binds(key, sum, size)
        .run();
  }
}

namespace {

// The live messages of area ?1 numbered below ?4: the tree's nodes over the
// blocks below ?4's block ?2 (the tree's size caps the walk: a node above it
// is never written), then ?4's own block from its first number ?3 counted.
#define KESTROVE_LIVE_BELOW                                                                      \
  "(WITH RECURSIVE p(i) AS (SELECT min(?2, COALESCE((SELECT tree_size FROM msg_areas WHERE "     \
  "area=?1), 0)) UNION ALL SELECT i - (i & -i) FROM p WHERE i - (i & -i) > 0) SELECT "           \
  "COALESCE((SELECT SUM(live) FROM msg_tree WHERE area=?1 AND node IN p), 0) + (SELECT COUNT(*) " \
  "FROM msgs WHERE area=?1 AND deleted=0 AND num>=?3 AND num<?4))"

int64_t below_query(sqlite3* c, const char* sql, std::string_view area, int64_t num) {
  const int64_t block = live_block(num);
  Stmt st(c, sql);
  st.binds(area_key(area), block - 1, live_block_start(block), num);
  st.step();
  return st.int64(0);
}

}  // namespace

int64_t live_rank(sqlite3* c, std::string_view area, int64_t num) {
  return below_query(c, "SELECT " KESTROVE_LIVE_BELOW, area, num);
}

int64_t live_above(sqlite3* c, std::string_view area, int64_t num) {
  if (num == INT64_MAX) return 0;
  return below_query(c,
                     "SELECT COALESCE((SELECT live FROM msg_areas WHERE area=?1), 0) - " KESTROVE_LIVE_BELOW,
                     area, num + 1);
}

#undef KESTROVE_LIVE_BELOW

std::optional<int64_t> live_select(sqlite3* c, std::string_view area, int64_t pos) {
  const std::string key = area_key(area);
  const LiveArea a = live_area(c, key);
  if (pos < 0 || pos >= a.live) return std::nullopt;
  // Down the tree: the block that holds the (pos+1)-th live message.
  Stmt node(c, "SELECT live FROM msg_tree WHERE area=?1 AND node=?2");
  int64_t at = 0, rest = pos + 1;
  for (int64_t step = a.tree_size; step > 0; step /= 2) {
    if (at + step > a.tree_size) continue;
    const int64_t v = node_value(node, key, at + step);
    if (v < rest) {
      at += step;
      rest -= v;
    }
  }
  // The rest-th live message from the block's start: a block holds at most
  // 256 numbers, so this reads at most that many index entries.
  Stmt st(c, "SELECT num FROM msgs WHERE area=?1 AND deleted=0 AND num>=?2 ORDER BY num LIMIT ?3");
  st.binds(key, live_block_start(at + 1), rest);
  std::optional<int64_t> last;
  int64_t seen = 0;
  while (st.step()) {
    last = st.int64(0);
    ++seen;
  }
  if (seen < rest) return std::nullopt;
  return last;
}

}  // namespace kestrove
