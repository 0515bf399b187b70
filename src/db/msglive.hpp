// The kept counts of the message areas, for pages that show an area's size
// or a message's place in it without counting the area.
//
// Each area has a row in msg_areas with its live messages (neither deleted
// nor held), and msg_counts holds the live messages by number range, in
// levels of 16-fold width: level 1 counts each block of 16 numbers
// (num >> 4), level 2 each span of 256 (num >> 8), and so on up to level 15
// (num >> 60). Levels 1 to 5 count every message; a level from 6 on (spans
// of 2^24 and wider) only the messages numbered from its first whole span
// on, so a message numbered below 16,777,216 changes exactly one area row
// and five count rows, whatever the area's size. Numbers below 0 count as 0.
//
// The live messages numbered below n are at most 15 sibling rows at each
// level n's number space reaches, plus a count inside n's own block (at most
// 16 index entries); the page at a position is found by the same rows top
// down. Both stay bounded by the log of the number space, never the area's
// size, and nothing ever renumbers.
//
// Triggers on msgs change these rows in the transaction of every statement
// that makes a message live or not live, whoever runs it, so the counts
// match a full count after any crash; a toss batch adds its new messages'
// rows once at its end instead, in the same transaction (see
// begin_deferred_counts). Only src/db/ (and tests) include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kestrove {

// An area code as msgs and the kept rows store it: ASCII letters
// upper-cased (the letters codes_equal folds), so the rows compare byte for
// byte. Every statement that binds an area against them binds this.
std::string area_key(std::string_view area);

// Brings in msg_areas and msg_counts in place of the older tree: drops the
// tree's triggers and tables, counts every area once and creates the
// triggers that keep the rows with every insert, delete and change of
// state, area or number of a message, in the statement's own transaction
// (so also for a sysop's own SQL).
void create_msg_counts(sqlite3* conn);

// Brings in msg_counts_deferred, the mark of a toss batch in progress, and
// makes msgs_count_insert pass over the rows stored while the mark is
// there: such a batch adds its rows' counts once at its end (below).
void create_deferred_counts(sqlite3* conn);

// A toss batch's counts, in the batch's own transaction: begin_deferred_counts
// sets the mark (it fails where one is already set, rather than count a row
// twice or not at all), add_live_counts adds the live messages the batch
// stored in one area (its key and their numbers), each row of msg_areas and
// msg_counts once, and end_deferred_counts takes the mark away before the
// transaction ends, so that a later insert is counted by the trigger again.
// A rollback takes the mark and the counts back with the rows. Only the
// full levels are counted here: msgs_count_far_insert still counts a
// message numbered from 2^24 on as it is stored.
void begin_deferred_counts(sqlite3* conn);
void add_live_counts(sqlite3* conn, std::string_view key, const std::vector<int64_t>& nums);
void end_deferred_counts(sqlite3* conn);

// Makes msg_areas and msg_counts afresh from one full count of msgs. It
// reads every message once, so only the migration that brings the rows in
// calls it (and the tests, to check the kept rows against a full count);
// nothing a caller or peer does may.
void live_rebuild(sqlite3* conn);

// The older kept tree (a Fenwick tree over blocks of 256 numbers in
// msg_tree), for the migrations that brought it in and remade its
// triggers: a file older than msg_counts passes through them on its way.
void tree_rebuild(sqlite3* conn);
void create_tree_triggers(sqlite3* conn);
void replace_tree_triggers(sqlite3* conn);

// The live messages of the area, or zero.
struct LiveArea {
  int64_t live = 0;
};
LiveArea live_area(sqlite3* conn, std::string_view key);
// The live messages of the area numbered below `num`.
int64_t live_rank(sqlite3* conn, std::string_view area, int64_t num);
// The live messages of the area numbered above `num`, from one snapshot.
int64_t live_above(sqlite3* conn, std::string_view area, int64_t num);
// The number of the live message at zero-based position `pos`, if any.
std::optional<int64_t> live_select(sqlite3* conn, std::string_view area, int64_t pos);

}  // namespace kestrove
