// The @-codes whose values the database holds (message, file and user
// counts, mail waiting, the statistics, the caller's chat and alert
// switches, the auto-message), read for the screens: the terminal layer
// reads no database, it asks a `StoredAtCodes` (term/display.hpp), and
// `DbAtCodes` is that reader over one database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "term/display.hpp"

namespace kestrove {

// Whether the code (names and arguments in ASCII upper case) is one of them.
bool at_code_reads_db(std::string_view name, std::string_view arg);
// Blocks: a coroutine reads it through db_call. A value that cannot be read
// is logged (a warning naming the code, its argument and the user) and
// shows empty, padded to the code's width: never a made-up 0, and the
// screen's columns stay where they were.
std::optional<std::string> db_at_code_value(const Db& db, int64_t user_id, std::string_view name,
                                            std::string_view arg);
// The names of the statistics codes (stats_atcode_value).
bool is_stats_at_code(std::string_view name);
// The text of a statistics @-code (TCALLS, STATS.ULB, ...), none for any
// other name. Fails (Error) when the statistics rows cannot be read.
std::optional<std::string> stats_atcode_value(const Db& db, std::string_view name);

// The screens' reader of those codes. It keeps a reference to the handle,
// so a session's reader sees the database the session opens after it was
// made; each read copies the handle into its job.
class DbAtCodes final : public StoredAtCodes {
 public:
  explicit DbAtCodes(const Db& db) : db_(db) {}
  bool holds(std::string_view name, std::string_view arg) const override;
  // All the codes in one job on the blocking pool.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> read(std::vector<AtCodeKey> codes,
                                                                       int64_t user_id) const override;

 private:
  const Db& db_;
};

}  // namespace kestrove
