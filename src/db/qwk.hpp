// What each QWK hub has had: a row per hub and local message sent to it, so
// that with several hubs one hub's exchange never takes another's messages
// away, and per hub and area the highest number handed over, so an
// exchange reads only what came after it (plus the few messages that came
// alive below it since). A message marked by the shared qwk_exported flag
// (the only mark before these rows) counts as sent to every hub.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"

struct sqlite3;

namespace kestrove {

void create_qwk_sent_table(sqlite3* conn);
// The hubs' marks per area and late lists, with their triggers.
void create_qwk_marks(sqlite3* conn);

// The area's live local messages the hub has not had, by number (area
// compared ignoring ASCII case).
std::vector<Msg> qwk_unsent_local(const Db& db, std::string_view hub, std::string_view area);
// Marks every live local message of the area numbered up to up_to that the
// hub has not had as sent to it (held messages stay unsent until they are
// approved), and raises the hub's mark in the area to up_to, in one
// transaction. Gives the number of messages marked.
int64_t qwk_mark_sent_upto(const Db& db, std::string_view hub, std::string_view area, int64_t up_to);

// One message an exchange handed to a hub: its id and its number then.
struct QwkHanded {
  int64_t id = 0;
  int64_t num = 0;
};
// The marking of an exchange that knows what it handed over: only the
// handed messages numbered up to up_to are marked as sent to the hub, the
// hub's mark in the area is raised to up_to, and any live local message
// numbered between the old mark and up_to that was not handed (one that
// came alive after the collection) goes on the hub's late list, so the
// next exchange sends it. One transaction; gives the number marked.
int64_t qwk_mark_handed_upto(const Db& db, std::string_view hub, std::string_view area, int64_t up_to,
                             const std::vector<QwkHanded>& handed);

}  // namespace kestrove
