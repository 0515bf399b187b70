// The messages table: posting, importing, reading, searching and the
// sysop's changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.hpp"
#include "db/records.hpp"

namespace kestrove {

Msg post_msg(const Db& db, const Msg& m);
// post_msg that also keeps Message-IDs unique within the area: while a
// message of the area (in any state) holds the Message-ID, `next_msgid`
// turns it into the next one to try. Checked under the same hold of the
// lock as the insert, so two posts in one second never share one.
Msg post_msg(const Db& db, const Msg& m,
             const std::function<std::string(std::string_view)>& next_msgid);
// Stores a batch of messages from elsewhere (a packet, an import): a
// message already stored (area, Message-ID, date, sender and subject alike)
// counts as a duplicate, a taken number is renumbered. The batch is written
// in transactions of kImportBatch messages, and the write lock is given up
// between them, so the other writers (a log-on, a post) wait for one short
// batch rather than the whole import. A failure takes back every message the
// call stored, so as before a failed import keeps nothing; readers may see
// the batch arrive part by part. `between` (when set) runs between two
// transactions, without the lock, with the number of messages done.
inline constexpr size_t kImportBatch = 1000;
ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs);
ImportCounts import_msgs(const Db& db, const std::vector<Msg>& msgs,
                         const std::function<void(size_t done)>& between);
std::optional<Msg> msg_by_id(const Db& db, int64_t id);
std::optional<Msg> msg_by_num(const Db& db, std::string_view area, int64_t num);
bool msgid_exists(const Db& db, std::string_view area, std::string_view msgid);
std::vector<Msg> msgs_after(const Db& db, std::string_view area, int64_t num, int64_t limit);
std::vector<Msg> msgs_before(const Db& db, std::string_view area, int64_t num, int64_t limit);
std::vector<Msg> msgs_to_name_after(const Db& db, std::string_view area, int64_t num,
                                    std::string_view to_name);
std::vector<Msg> recent_public_msgs(const Db& db, int64_t limit);
std::vector<Msg> mail_for_user(const Db& db, int64_t user, bool only_unread);
std::vector<Msg> mail_from_user(const Db& db, int64_t user);
std::vector<Msg> held_msgs(const Db& db);
// kind "ftn" selects the FidoNet export flag, any other text the QWK one.
std::vector<Msg> unexported_msgs(const Db& db, std::string_view area, std::string_view kind);
std::vector<Msg> search_all_msgs(const Db& db, std::string_view text, int64_t limit);
std::vector<Msg> search_area_msgs(const Db& db, std::string_view area, std::string_view text,
                                  int64_t limit);
// (live messages, highest live number)
std::pair<int64_t, int64_t> area_counts(const Db& db, std::string_view area);
int64_t count_new_msgs(const Db& db, std::string_view area, int64_t num);
int64_t last_num_before(const Db& db, std::string_view area, int64_t time);
void delete_msg(const Db& db, int64_t id);
void hold_msg(const Db& db, int64_t id);
void approve_msg(const Db& db, int64_t id);
void edit_msg(const Db& db, int64_t id, std::string_view subject, std::string_view body);
void mark_msg_read(const Db& db, int64_t id);
// Mails held for an account that did not exist yet (their to_user is the
// mark `held_for`, no user's id) become the account's; gives how many.
int64_t hand_over_held_mail(const Db& db, int64_t held_for, int64_t to_user, std::string_view to_name);
void mark_exported(const Db& db, int64_t id, std::string_view kind);
int64_t move_msg(const Db& db, int64_t id, std::string_view dest_area);
int64_t purge_area_msgs(const Db& db, std::string_view area, int64_t keep);

}  // namespace kestrove
