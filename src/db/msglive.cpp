// The kept counts of the message areas (see msglive.hpp).
#include "db/msglive.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "db/sql.hpp"

namespace kestrove {

namespace {

constexpr int kBlockBits = 4;    // a block: 16 numbers
constexpr int kFanBits = 4;      // each level's rows: 16 of the level below
constexpr int kFullLevels = 5;   // num >> 4 up to num >> 20: every message
constexpr int kLevels = 15;      // up to num >> 60
constexpr int64_t kFan = int64_t(1) << kFanBits;

constexpr int shift_of(int level) { return kBlockBits + kFanBits * (level - 1); }

// A count row's first index at its level: 0 where the level counts every
// message, 1 above (a message below its first whole span is not in it).
int64_t first_index(int level) { return level <= kFullLevels ? 0 : 1; }

// Runs fn in a read transaction unless the caller is already in one, so
// figures read by several statements come from one snapshot.
template <class F>
auto one_snapshot(sqlite3* c, F&& fn) {
  if (sqlite3_get_autocommit(c)) return db_transaction(c, fn);
  return fn();
}

// The statements that add (sign "1") or take away ("-1") the message `row`
// (NEW or OLD) in its area's rows. They run at every stored message: one
// upsert of the area's total and one of the full levels' rows.
std::string count_change(const std::string& row, const char* sign) {
  const std::string key = "upper(" + row + ".area)";
  const std::string num = "max(" + row + ".num, 0)";
  const std::string upsert = " ON CONFLICT(area, level, idx) DO UPDATE SET live=live+excluded.live;";
  std::string sql = "INSERT INTO msg_areas (area, live) VALUES (" + key + ", " + sign +
                    ") ON CONFLICT(area) DO UPDATE SET live=live+excluded.live;";
  sql += "INSERT INTO msg_counts (area, level, idx, live) VALUES ";
  for (int level = 1; level <= kFullLevels; ++level) {
    if (level > 1) sql += ", ";
    sql += "(" + key + ", " + std::to_string(level) + ", " + num + " >> " + std::to_string(shift_of(level)) +
           ", " + sign + ")";
  }
  return sql + upsert;
}

// The rows above the full levels, for a message numbered from 2^24 on
// (its own triggers, so that no other message runs these statements).
std::string far_change(const std::string& row, const char* sign) {
  const std::string key = "upper(" + row + ".area)";
  std::string sql;
  for (int level = kFullLevels + 1; level <= kLevels; ++level) {
    const std::string shift = std::to_string(shift_of(level));
    sql += "INSERT INTO msg_counts (area, level, idx, live) SELECT " + key + ", " + std::to_string(level) + ", " +
           row + ".num >> " + shift + ", " + sign + " WHERE " + row + ".num >= (1 << " + shift +
           ") ON CONFLICT(area, level, idx) DO UPDATE SET live=live+excluded.live;";
  }
  return sql;
}

// The first number counted past the full levels (2^24).
constexpr int64_t kFarNum = int64_t(1) << shift_of(kFullLevels + 1);

void create_count_triggers(sqlite3* c) {
  const std::string moved = "AFTER UPDATE OF area, num, deleted ON msgs WHEN ";
  const std::string old_live = "OLD.deleted=0", new_live = "NEW.deleted=0";
  const std::string far = std::to_string(kFarNum);
  const std::string old_far = " AND OLD.num >= " + far, new_far = " AND NEW.num >= " + far;
  const std::string sql =
      "CREATE TRIGGER msgs_count_insert AFTER INSERT ON msgs WHEN " + new_live + " BEGIN " +
      count_change("NEW", "1") + " END;"
      "CREATE TRIGGER msgs_count_delete AFTER DELETE ON msgs WHEN " + old_live + " BEGIN " +
      count_change("OLD", "-1") + " END;"
      "CREATE TRIGGER msgs_count_leave " + moved + old_live + " BEGIN " + count_change("OLD", "-1") + " END;"
      "CREATE TRIGGER msgs_count_enter " + moved + new_live + " BEGIN " + count_change("NEW", "1") + " END;"
      "CREATE TRIGGER msgs_count_far_insert AFTER INSERT ON msgs WHEN " + new_live + new_far + " BEGIN " +
      far_change("NEW", "1") + " END;"
      "CREATE TRIGGER msgs_count_far_delete AFTER DELETE ON msgs WHEN " + old_live + old_far + " BEGIN " +
      far_change("OLD", "-1") + " END;"
      "CREATE TRIGGER msgs_count_far_leave " + moved + old_live + old_far + " BEGIN " + far_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER msgs_count_far_enter " + moved + new_live + new_far + " BEGIN " + far_change("NEW", "1") +
      " END;";
  db_exec(c, sql.c_str());
}

}  // namespace

std::string area_key(std::string_view area) {
  std::string out(area);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
  return out;
}

void create_msg_counts(sqlite3* c) {
  // Made afresh from a full count, whatever an earlier try left.
  std::string drop;
  for (const char* far : {"", "far_"})
    for (const char* when : {"insert", "delete", "leave", "enter"})
      drop += std::string("DROP TRIGGER IF EXISTS msgs_count_") + far + when + ";";
  db_exec(c, drop.c_str());
  db_exec(c, R"SQL(
DROP TABLE IF EXISTS msg_counts;
DROP TRIGGER IF EXISTS msgs_live_insert;
DROP TRIGGER IF EXISTS msgs_live_delete;
DROP TRIGGER IF EXISTS msgs_live_leave;
DROP TRIGGER IF EXISTS msgs_live_enter;
DROP TABLE IF EXISTS msg_tree;
DROP TABLE IF EXISTS msg_tree_bits;
DROP TABLE IF EXISTS msg_areas;
CREATE TABLE msg_areas (
  area TEXT PRIMARY KEY,
  live INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE msg_counts (
  area TEXT NOT NULL,
  level INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  live INTEGER NOT NULL,
  PRIMARY KEY(area, level, idx)
) WITHOUT ROWID;
)SQL");
  live_rebuild(c);
  create_count_triggers(c);
}

void create_deferred_counts(sqlite3* c) {
  // One row at most: a second mark would mean a batch inside a batch.
  db_exec(c, "CREATE TABLE IF NOT EXISTS msg_counts_deferred (one INTEGER PRIMARY KEY CHECK(one = 1));"
             "DROP TRIGGER IF EXISTS msgs_count_insert;");
  const std::string sql = "CREATE TRIGGER msgs_count_insert AFTER INSERT ON msgs WHEN NEW.deleted=0 AND NOT EXISTS "
                          "(SELECT 1 FROM msg_counts_deferred) BEGIN " +
                          count_change("NEW", "1") + " END;";
  db_exec(c, sql.c_str());
}

void begin_deferred_counts(sqlite3* c) { Stmt(c, "INSERT INTO msg_counts_deferred (one) VALUES (1)").run(); }

void end_deferred_counts(sqlite3* c) { Stmt(c, "DELETE FROM msg_counts_deferred").run(); }

void add_live_counts(sqlite3* c, std::string_view key, const std::vector<int64_t>& nums) {
  if (nums.empty()) return;
  // The rows the trigger would have added to one by one, summed first: a
  // batch of numbers in sequence shares most of them.
  std::map<std::pair<int, int64_t>, int64_t> rows;
  for (int64_t n : nums)
    for (int level = 1; level <= kFullLevels; ++level) ++rows[{level, std::max<int64_t>(n, 0) >> shift_of(level)}];
  Stmt(c, "INSERT INTO msg_areas (area, live) VALUES (?1, ?2) ON CONFLICT(area) DO UPDATE SET live=live+excluded.live")
      .binds(key, int64_t(nums.size()))
      .run();
  Stmt up(c,
          "INSERT INTO msg_counts (area, level, idx, live) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(area, level, idx) DO UPDATE SET live=live+excluded.live");
  for (const auto& [at, live] : rows) {
    up.reset();
    up.binds(key, at.first, at.second, live).run();
  }
}

void live_rebuild(sqlite3* c) {
  // One pass over msgs makes the blocks; every other row is summed from
  // them.
  std::string sql =
      "DELETE FROM msg_areas; DELETE FROM msg_counts;"
      "INSERT INTO msg_counts (area, level, idx, live) SELECT upper(area), 1, max(num, 0) >> " +
      std::to_string(kBlockBits) + ", COUNT(*) FROM msgs WHERE deleted=0 GROUP BY 1, 3;";
  for (int level = 2; level <= kLevels; ++level) {
    const std::string up = std::to_string(shift_of(level) - kBlockBits);
    sql += "INSERT INTO msg_counts (area, level, idx, live) SELECT area, " + std::to_string(level) + ", idx >> " +
           up + ", SUM(live) FROM msg_counts WHERE level=1 AND idx >= " + std::to_string(first_index(level)) +
           " << " + up + " GROUP BY 1, 3;";
  }
  sql += "INSERT INTO msg_areas (area, live) SELECT area, SUM(live) FROM msg_counts WHERE level=1 GROUP BY 1;";
  db_exec(c, sql.c_str());
}

LiveArea live_area(sqlite3* c, std::string_view key) {
  Stmt st(c, "SELECT live FROM msg_areas WHERE area=?1");
  st.binds(key);
  if (!st.step()) return {};
  return {st.int64(0)};
}

namespace {

struct Range {
  int level;
  int64_t lo, hi;  // indexes lo <= idx < hi
};

// The count rows that together hold the live messages numbered from 0 (or
// below) up to the start of `num`'s block: at each level `num` reaches, the
// rows before its own under the same parent; where the top one's first row
// is not kept (a level past the full ones), the messages below that level's
// first span instead, from the rows of the levels under it.
std::vector<Range> ranges_below(int64_t num) {
  std::vector<Range> out;
  if ((num >> kBlockBits) == 0) return out;
  int top = 1;
  while (top < kLevels && (num >> shift_of(top + 1)) > 0) ++top;
  for (int level = 1; level <= top; ++level) {
    const int64_t k = num >> shift_of(level);
    const int64_t lo = std::max((k >> kFanBits) << kFanBits, first_index(level));
    if (lo < k) out.push_back({level, lo, k});
  }
  if (top > kFullLevels)
    for (int level = kFullLevels; level < top; ++level) out.push_back({level, first_index(level), kFan});
  return out;
}

int64_t block_start(int64_t block) { return block == 0 ? INT64_MIN : block << kBlockBits; }

int64_t rank_now(sqlite3* c, const std::string& key, int64_t num) {
  int64_t sum = 0;
  if (num > 0) {
    Stmt rows(c, "SELECT COALESCE(SUM(live), 0) FROM msg_counts WHERE area=?1 AND level=?2 AND idx>=?3 AND idx<?4");
    for (const Range& r : ranges_below(num)) {
      rows.reset();
      rows.binds(key, r.level, r.lo, r.hi);
      rows.step();
      sum += rows.int64(0);
    }
  }
  Stmt st(c, "SELECT COUNT(*) FROM msgs WHERE area=?1 AND deleted=0 AND num>=?2 AND num<?3");
  st.binds(key, block_start(std::max<int64_t>(num, 0) >> kBlockBits), num);
  st.step();
  return sum + st.int64(0);
}

}  // namespace

int64_t live_rank(sqlite3* c, std::string_view area, int64_t num) {
  const std::string key = area_key(area);
  return one_snapshot(c, [&] { return rank_now(c, key, num); });
}

int64_t live_above(sqlite3* c, std::string_view area, int64_t num) {
  if (num == INT64_MAX) return 0;
  const std::string key = area_key(area);
  return one_snapshot(c, [&] { return live_area(c, key).live - rank_now(c, key, num + 1); });
}

std::optional<int64_t> live_select(sqlite3* c, std::string_view area, int64_t pos) {
  const std::string key = area_key(area);
  return one_snapshot(c, [&]() -> std::optional<int64_t> {
    if (pos < 0 || pos >= live_area(c, key).live) return std::nullopt;
    Stmt rows(c, "SELECT idx, live FROM msg_counts WHERE area=?1 AND level=?2 AND idx>=?3 AND idx<?4 ORDER BY idx");
    int64_t rest = pos + 1;
    // The row among [lo, hi) at `level` that holds the rest-th message from
    // lo's start on, with rest made relative to it; or none, with rest less
    // the range's messages.
    auto find = [&](int level, int64_t lo, int64_t hi) -> std::optional<int64_t> {
      rows.reset();
      rows.binds(key, level, lo, hi);
      while (rows.step()) {
        const int64_t live = rows.int64(1);
        if (live >= rest) return rows.int64(0);
        rest -= live;
      }
      return std::nullopt;
    };
    // The top: the messages below 2^24 in the last full level, then each
    // level's spans past that in turn.
    int level = kFullLevels;
    std::optional<int64_t> at = find(level, 0, kFan);
    while (!at && level < kLevels) {
      ++level;
      at = find(level, first_index(level), kFan);
    }
    // Down to the block, among each row's children.
    for (; at && level > 1; --level) at = find(level - 1, *at << kFanBits, (*at + 1) << kFanBits);
    if (!at) return std::nullopt;
    // The rest-th live message from the block's start: a block holds at
    // most 16 numbers, so this reads at most that many index entries.
    Stmt st(c, "SELECT num FROM msgs WHERE area=?1 AND deleted=0 AND num>=?2 ORDER BY num LIMIT ?3");
    st.binds(key, block_start(*at), rest);
    std::optional<int64_t> last;
    int64_t seen = 0;
    while (st.step()) {
      last = st.int64(0);
      ++seen;
    }
    if (seen < rest) return std::nullopt;
    return last;
  });
}

// ---------------------------------------------------------------------------
// The older tree, for the migrations that made it (see msglive.hpp).

namespace {

int64_t lowbit(int64_t i) { return i & -i; }

void set_node(sqlite3* c, std::string_view key, int64_t node, int64_t live) {
  Stmt(c,
       "INSERT INTO msg_tree (area, node, live) VALUES (?1, ?2, ?3) ON CONFLICT(area, node) DO "
       "UPDATE SET live=excluded.live")
      .binds(key, node, live)
      .run();
}

}  // namespace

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
std::string tree_change(const std::string& row, const char* sign) {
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

void create_tree_triggers(sqlite3* c) {
  std::string bits = "CREATE TABLE IF NOT EXISTS msg_tree_bits (j INTEGER PRIMARY KEY);"
                     "INSERT OR IGNORE INTO msg_tree_bits (j) VALUES (0)";
  for (int j = 1; j <= 62; ++j) bits += ",(" + std::to_string(j) + ")";
  db_exec(c, (bits + ";").c_str());
  const std::string sql =
      "CREATE TRIGGER IF NOT EXISTS msgs_live_insert AFTER INSERT ON msgs WHEN NEW.deleted=0 BEGIN " +
      tree_change("NEW", "+1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_delete AFTER DELETE ON msgs WHEN OLD.deleted=0 BEGIN " +
      tree_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_leave AFTER UPDATE OF area, num, deleted ON msgs WHEN OLD.deleted=0 "
      "BEGIN " +
      tree_change("OLD", "-1") +
      " END;"
      "CREATE TRIGGER IF NOT EXISTS msgs_live_enter AFTER UPDATE OF area, num, deleted ON msgs WHEN NEW.deleted=0 "
      "BEGIN " +
      tree_change("NEW", "+1") + " END;";
  db_exec(c, sql.c_str());
}

void replace_tree_triggers(sqlite3* c) {
  db_exec(c,
          "DROP TRIGGER IF EXISTS msgs_live_insert; DROP TRIGGER IF EXISTS msgs_live_delete; "
          "DROP TRIGGER IF EXISTS msgs_live_leave; DROP TRIGGER IF EXISTS msgs_live_enter;");
  create_tree_triggers(c);
}

void tree_rebuild(sqlite3* c) {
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

}  // namespace kestrove
