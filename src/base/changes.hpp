// Counters of changes to what the pages kept in memory show. A writer bumps
// its counter once the change can be seen (committed, or the lock let go);
// a kept page notes the counters it was made at, read before it read what it
// shows, and is made again once one of them has moved.
//
// Process-wide: a second server in one process (the tests run several) only
// makes the kept pages a little more often, never shows a stale one.
#pragma once

#include <cstdint>

namespace kestrove {

enum class Shown : uint8_t {
  messages,  // any row of the message table
  nodes,     // the node table: who is on, what they do, the quiet flag
  members,   // a user row, a member's read marks or new-scan choices, the callers log
};

uint64_t change_count(Shown what) noexcept;
void note_change(Shown what) noexcept;

}  // namespace kestrove
