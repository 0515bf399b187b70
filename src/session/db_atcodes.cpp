// The @-codes whose values the database holds, read for the screens.
#include "session/db_atcodes.hpp"

#include <spdlog/spdlog.h>

#include <ctime>

#include "base/text.hpp"
#include "db/call.hpp"
#include "db/counts.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The Unix time of today's local midnight; 0 when that local time does not
// exist or happens twice (a zone change at midnight).
int64_t local_midnight_today() {
  std::time_t now = std::time_t(now_unix());
  std::tm today{};
  if (!localtime_r(&now, &today)) return 0;
  std::optional<int64_t> found;
  // Midnight is tried as standard and as summer time, since mktime takes tm_isdst as a hint. With
  // the wrong hint it usually moves the time by an hour, for example to 23:00 the day before.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = today.tm_year;
    tm.tm_mon = today.tm_mon;
    tm.tm_mday = today.tm_mday;
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // Converting back exposes such a shift: only a result that is still today at 00:00:00 counts.
    bool exact = back.tm_year == today.tm_year && back.tm_mon == today.tm_mon &&
                 back.tm_mday == today.tm_mday && back.tm_hour == 0 && back.tm_min == 0 &&
                 back.tm_sec == 0;
    if (!exact) continue;
    // The same time found twice is one midnight; two different times mean that midnight happens
    // twice today.
    if (found && *found != int64_t(t)) return 0;
    found = int64_t(t);
  }
  return found.value_or(0);
}

// A missing key and any value other than "1" both count as not set.
bool kv_flag_set(const Db& db, const std::string& key) {
  auto v = kv_get(db, key);
  return v && *v == "1";
}

}  // namespace

// The name alone decides; the argument plays no part. A code added to read_db_at_code must be
// named here too, unless is_stats_at_code knows it, or holds() will deny it.
bool at_code_reads_db(std::string_view name, std::string_view arg) {
  if (name == "TMSG" || name == "TMSGS" || name == "TFILE" || name == "TFILES" || name == "TUSER" ||
      name == "STATS.FTODAY" || name == "MAILW" || name == "MAILU" || name == "MAILP" ||
      name == "NUMUSERS" || name == "TUSERS" || name == "PAGER" || name == "ALERTS" ||
      name == "SPLITP" || name == "AUTOMSG")
    return true;
  (void)arg;
  return is_stats_at_code(name);
}

namespace {

// Tests run from top to bottom and the first match wins, so MAILW with an argument has to come
// before plain MAILW. What no line claims goes to stats_atcode_value, which may give none.
std::optional<std::string> read_db_at_code(const Db& db, int64_t user_id, std::string_view name,
                                           std::string_view arg) {
  // The codes with an argument first, as the argument changes their meaning.
  if (name == "TMSG" || name == "TMSGS") return num(count_public_msgs(db));
  if (name == "TFILE" || name == "TFILES") return num(count_file_records(db));
  if (name == "TUSER") return num(count_users(db));
  if (name == "MAILW" && !arg.empty()) {
    // MAILW:0 counts everybody's mail and MAILW:5 that of user 5; an argument that is no number is
    // taken as user 0.
    if (arg == "0") return num(count_all_mail(db));
    return num(count_mail_to(db, parse_signed(arg).value_or(0), true));
  }
  // The mail to the sysop (user 1) since local midnight.
  if (name == "STATS.FTODAY") return num(count_mail_to_since(db, 1, local_midnight_today()));
  if ((name == "TMINUTES" || name == "STATS.TIMEON" || name == "STATS.TTODAY" ||
       name == "TODAYMINUTES") &&
      arg == "V") {
    // With the argument V the stored minutes are put into words. With another argument, or none,
    // these names fall through to the plain value at the end.
    auto v = stats_atcode_value(db, name);
    if (!v) return std::nullopt;
    return format_minutes_words(parse_signed(*v).value_or(0));
  }

  if (name == "NUMUSERS" || name == "TUSERS") return num(count_users(db));
  if (name == "MAILW") return num(count_mail_to(db, user_id, false));
  if (name == "MAILU" || name == "MAILP") return num(count_mail_to(db, user_id, true));
  // This key and the two below record a refusal, so the answer is turned round: a set flag shows
  // OFF, and a user who never stored one gets ON.
  if (name == "PAGER") return kv_flag_set(db, "chat_nopage:" + num(user_id)) ? "OFF" : "ON";
  if (name == "ALERTS") return kv_flag_set(db, "alerts_off:" + num(user_id)) ? "OFF" : "ON";
  if (name == "SPLITP") return kv_flag_set(db, "chat_nosplit:" + num(user_id)) ? "OFF" : "ON";
  if (name == "AUTOMSG") {
    auto m = latest_automsg(db);
    // Without an automessage the value is empty text, which is still a value, unlike none.
    return m ? m->text : std::string();
  }
  return stats_atcode_value(db, name);
}

}  // namespace

std::optional<std::string> db_at_code_value(const Db& db, int64_t user_id, std::string_view name,
                                            std::string_view arg) {
  // Caught for each code by itself, so one failed query leaves the other codes of the same screen
  // their values.
  try {
    return read_db_at_code(db, user_id, name, arg);
  } catch (const std::exception& e) {
    spdlog::warn("@-code {}{}{} for user {} not read: {}", name, arg.empty() ? "" : ":", arg,
                 user_id, e.what());
    // Shown empty at the code's width: no made-up 0, and the screen keeps
    // its columns (the code as written is wider than a padded value).
    return std::string();
  }
}

bool DbAtCodes::holds(std::string_view name, std::string_view arg) const {
  return at_code_reads_db(name, arg);
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> DbAtCodes::read(
    std::vector<AtCodeKey> codes, int64_t user_id) const {
  // All codes go in a single job instead of one db_call each. The job owns the codes and a copy of
  // the database handle, so it does not reach back into this object.
  auto job = [db = db_, user_id, codes = std::move(codes)] {
    std::vector<std::optional<std::string>> values;
    // One entry is added per code, none included, so the values line up with the codes by
    // position.
    for (const auto& [name, arg] : codes) values.push_back(db_at_code_value(db, user_id, name, arg));
    return values;
  };
  std::vector<std::optional<std::string>> values = co_await db_call(std::move(job));
  co_return values;
}

}  // namespace kestrove
