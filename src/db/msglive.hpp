// The kept counts of the message areas, for pages that show an area's size
// or a message's place in it without counting the area.
//
// Each area has a row in msg_areas with its live messages (neither deleted
// nor held), and an order-statistic tree in msg_tree: a Fenwick tree over
// blocks of 256 message numbers, node i holding the live messages of blocks
// (i - lowbit(i), i]. The live messages numbered below n are the sum of at
// most log2(blocks) nodes plus a count inside n's own block (at most 256
// index entries), so "message X of Y" costs the same in an area of ten
// thousand or ten million messages, and a delete anywhere changes at most
// log2(blocks) nodes, never renumbering anything. The tree's size is a power
// of two that doubles when a number lands past it; the nodes a doubling adds
// cover only empty blocks except the new root, so only the root is written
// (and a node missing from the table holds 0).
//
// Every statement that makes a message live or not live changes these rows
// in its own transaction (LiveDeltas), so the counts match a full count
// after any crash. Only src/db/ includes this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;

namespace kestrove {

// An area code as the kept rows store it: ASCII letters upper-cased, so the
// rows compare without folding case.
std::string area_key(std::string_view area);

// The block of a message number (1-based; numbers below 256 share block 1)
// and the lowest number of a block.
int64_t live_block(int64_t num);
int64_t live_block_start(int64_t block);

// Changes to the live messages, gathered by area and block and written at
// once by apply() inside the caller's transaction (a toss of a thousand
// messages into one area writes a few tree nodes, not thousands).
class LiveDeltas {
 public:
  void add(std::string_view area, int64_t num, int64_t delta);
  void apply(sqlite3* conn);
  bool empty() const { return by_block_.empty(); }

 private:
  std::map<std::pair<std::string, int64_t>, int64_t> by_block_;
};

// Makes msg_areas and msg_tree afresh from a full count of msgs (for the
// migration that brings them in).
void live_rebuild(sqlite3* conn);

// The live messages of the area and its tree's size, or zeros.
struct LiveArea {
  int64_t live = 0;
  int64_t tree_size = 0;
};
LiveArea live_area(sqlite3* conn, std::string_view key);
// The live messages of the area numbered below `num`.
int64_t live_rank(sqlite3* conn, std::string_view area, int64_t num);
// The live messages of the area numbered above `num`, in one statement.
int64_t live_above(sqlite3* conn, std::string_view area, int64_t num);
// The number of the live message at zero-based position `pos`, if any.
std::optional<int64_t> live_select(sqlite3* conn, std::string_view area, int64_t pos);

}  // namespace kestrove
