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
// Triggers on msgs change these rows in the transaction of every statement
// that makes a message live or not live, whoever runs it, so the counts
// match a full count after any crash. Only src/db/ (and tests) include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace kestrove {

// An area code as msgs and the kept rows store it: ASCII letters
// upper-cased (the letters codes_equal folds), so the rows compare byte for
// byte. Every statement that binds an area against them binds this.
std::string area_key(std::string_view area);

// The block of a message number (1-based; numbers below 256 share block 1)
// and the lowest number of a block.
int64_t live_block(int64_t num);
int64_t live_block_start(int64_t block);

// Creates the triggers that keep msg_areas and msg_tree with every insert,
// delete and change of state, area or number of a message, in the
// statement's own transaction (so also for a sysop's own SQL).
void create_live_triggers(sqlite3* conn);
// The triggers made anew, for a file whose triggers an older version made:
// the same counts, with less work at each stored message.
void replace_live_triggers(sqlite3* conn);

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
