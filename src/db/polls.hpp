// The poll store: polls, their numbered answers and the callers' votes.
// Creating and deleting a poll each run as one transaction, so a poll is
// never left without its answers nor votes without their poll.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kestrove {

class Db;

struct Poll {
  int64_t id = 0;
  std::string question;
  int64_t author = 0;
  std::string author_name;
  int64_t created = 0;
  int64_t closes = 0;  // 0: never by date
  bool multi = false;
  bool closed = false;  // closed by hand
};

struct PollTally {
  int64_t n = 0;
  std::string text;
  int64_t count = 0;
};

// The three tables, when missing; changes nothing when they are there.
void create_poll_tables(sqlite3* conn);
void create_poll_tables(const Db& db);

// Newest first.
std::vector<Poll> list_polls(const Db& db);
// Open: not closed by hand, and no closing time or one still ahead of `now`.
bool poll_is_open(const Poll& p, int64_t now);
// The answer numbers `user` chose; empty when they have not voted.
std::vector<int64_t> user_poll_votes(const Db& db, int64_t poll, int64_t user);
// Every answer in ascending number, with 0 for answers nobody chose.
std::vector<PollTally> poll_tallies(const Db& db, int64_t poll);
// Callers who voted, each once however many answers they picked.
int64_t poll_voter_count(const Db& db, int64_t poll);
// The poll, its answers and its votes, all or nothing.
void delete_poll(const Db& db, int64_t poll);
// The poll and its answers (numbered from 1 in the order given), all or
// nothing; the new poll's id.
int64_t create_poll(const Db& db, int64_t author, std::string_view author_name,
                    std::string_view question, const std::vector<std::string>& answers,
                    int64_t created, int64_t closes, bool multi);
// One row per number; a number already chosen stays one row.
void record_poll_votes(const Db& db, int64_t poll, int64_t user,
                       const std::vector<int64_t>& numbers);
// Closes an open poll, reopens one closed by hand.
void toggle_poll_closed(const Db& db, int64_t poll);
// "%d %b %Y" in local time ("05 Mar 2026"); empty when out of range.
std::string format_poll_date(int64_t unix_secs);
// The open polls `user` has not voted in; 0 when they cannot be read.
uint64_t count_unvoted_open_polls(const Db& db, int64_t user, int64_t now) noexcept;

}  // namespace kestrove
