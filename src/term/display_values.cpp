// @-code values: the caller's, the system's, counts from the database and
// the message being read.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "base/saturate.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "db/counts.hpp"
#include "db/stats.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace kestrove {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// "%d/%m/%y" of a local date, or `none` when the time is not above 0.
std::string short_date(int64_t t, const char* none) {
  if (t <= 0) return none;
  return format_local_time(t, "%d/%m/%y");
}

// The Unix time of today's local midnight; 0 when that local time does not
// exist or happens twice (a zone change at midnight).
int64_t local_midnight_today() {
  std::time_t now = std::time_t(now_unix());
  std::tm today{};
  if (!localtime_r(&now, &today)) return 0;
  std::optional<int64_t> found;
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
    bool exact = back.tm_year == today.tm_year && back.tm_mon == today.tm_mon &&
                 back.tm_mday == today.tm_mday && back.tm_hour == 0 && back.tm_min == 0 &&
                 back.tm_sec == 0;
    if (!exact) continue;
    if (found && *found != int64_t(t)) return 0;
    found = int64_t(t);
  }
  return found.value_or(0);
}

int64_t minutes_since(Clock::steady_point from) {
  auto d = clock().now_steady() - from;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

std::string hms(int64_t secs) {
  if (secs < 0) secs = 0;
  return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string now_text(const char* format) { return format_local_time(now_unix(), format); }

bool kv_flag_set(const Db& db, const std::string& key) {
  auto v = kv_get(db, key);
  return v && *v == "1";
}

const Group* current_group(const ScreenCaller& c) {
  const auto& groups = c.settings().groups;
  return c.area_group() < groups.size() ? &groups[c.area_group()] : nullptr;
}

const Area* current_area(const ScreenCaller& c) {
  const Group* g = current_group(c);
  if (!g || c.area_index() >= g->area.size()) return nullptr;
  return &g->area[c.area_index()];
}

const FileArea* current_file_area(const ScreenCaller& c) {
  const auto& areas = c.settings().file_areas;
  return c.file_area_index() < areas.size() ? &areas[c.file_area_index()] : nullptr;
}

std::string first_word(std::string_view s) {
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t ch = utf8_next(s, pos);
    bool space = is_unicode_space(ch);
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      return std::string(s.substr(start, at - start));
    }
  }
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start));
}

std::optional<std::string> message_code(const ScreenCaller& c, std::string_view rest) {
  if (rest == "AREA" || rest == "SUB" || rest == "AREA_DESC") {
    const Area* a = current_area(c);
    return a ? a->name : std::string();
  }
  if (rest == "GRP" || rest == "GROUP") {
    const Group* g = current_group(c);
    return g ? g->name : std::string();
  }
  const Msg* m = c.current_msg();
  auto with = [&](auto f) -> std::optional<std::string> { return m ? f(*m) : std::string(); };
  if (rest == "TO") return with([](const Msg& x) { return format_msg_recipient(x); });
  if (rest == "FROM") return with([](const Msg& x) { return format_msg_sender(x); });
  if (rest == "SUBJ" || rest == "SUBJECT") return with([](const Msg& x) { return x.subject; });
  if (rest == "DATE") return with([](const Msg& x) { return format_datetime_long(x.date, x.tz); });
  if (rest == "TIMEZONE") return with([](const Msg& x) { return format_utc_offset(x.tz); });
  if (rest == "AGE") return with([](const Msg& x) { return format_time_ago(x.date); });
  if (rest == "NUM") return with([](const Msg& x) { return num(x.num); });
  if (rest == "ID") return with([](const Msg& x) { return x.msgid; });
  if (rest == "ATTR")
    return with([](const Msg& x) { return std::string(x.private_ ? "Private" : ""); });
  return std::nullopt;
}

}  // namespace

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

std::optional<std::string> read_db_at_code(const Db& db, int64_t user_id, std::string_view name,
                                           std::string_view arg) {
  // The codes with an argument first, as the argument changes their meaning.
  if (name == "TMSG" || name == "TMSGS") return num(count_public_msgs(db));
  if (name == "TFILE" || name == "TFILES") return num(count_file_records(db));
  if (name == "TUSER") return num(count_users(db));
  if (name == "MAILW" && !arg.empty()) {
    if (arg == "0") return num(count_all_mail(db));
    return num(count_mail_to(db, parse_signed(arg).value_or(0), true));
  }
  // The mail to the sysop (user 1) since local midnight.
  if (name == "STATS.FTODAY") return num(count_mail_to_since(db, 1, local_midnight_today()));
  if ((name == "TMINUTES" || name == "STATS.TIMEON" || name == "STATS.TTODAY" ||
       name == "TODAYMINUTES") &&
      arg == "V") {
    auto v = stats_atcode_value(db, name);
    if (!v) return std::nullopt;
    return format_minutes_words(parse_signed(*v).value_or(0));
  }

  if (name == "NUMUSERS" || name == "TUSERS") return num(count_users(db));
  if (name == "MAILW") return num(count_mail_to(db, user_id, false));
  if (name == "MAILU" || name == "MAILP") return num(count_mail_to(db, user_id, true));
  if (name == "PAGER") return kv_flag_set(db, "chat_nopage:" + num(user_id)) ? "OFF" : "ON";
  if (name == "ALERTS") return kv_flag_set(db, "alerts_off:" + num(user_id)) ? "OFF" : "ON";
  if (name == "SPLITP") return kv_flag_set(db, "chat_nosplit:" + num(user_id)) ? "OFF" : "ON";
  if (name == "AUTOMSG") {
    auto m = latest_automsg(db);
    return m ? m->text : std::string();
  }
  return stats_atcode_value(db, name);
}

}  // namespace

std::optional<std::string> db_at_code_value(const Db& db, int64_t user_id, std::string_view name,
                                            std::string_view arg) {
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

std::optional<std::string> expand_argument_at_code(const ScreenCaller& c, std::string_view name,
                                                   std::string_view arg) {
  if (name == "UPTIME") return c.uptime_text();
  // The argument forms of the database codes; the plain ones are asked in
  // expand_at_code, after the fixed codes.
  const bool argument_form = name == "TMSG" || name == "TMSGS" || name == "TFILE" ||
                             name == "TFILES" || name == "TUSER" || name == "STATS.FTODAY" ||
                             (name == "MAILW" && !arg.empty()) ||
                             ((name == "TMINUTES" || name == "STATS.TIMEON" ||
                               name == "STATS.TTODAY" || name == "TODAYMINUTES") &&
                              arg == "V");
  if (argument_form) return db_at_code_value(c.db(), c.user().id, name, arg);
  return std::nullopt;
}

std::optional<std::string> expand_at_code(const ScreenCaller& c, std::string_view n) {
  const Bbs& bbs = c.settings().main.bbs;
  const User& u = c.user();
  const Term& t = c.term();

  if (n == "BBS" || n == "BOARDNAME" || n == "SYSTEM") return bbs.name;
  if (n == "SYSOP") return bbs.sysop;
  if (n == "SYS_LOCATION" || n == "SYSLOC") return bbs.location;
  if (n == "QWKID") return bbs.qwk_id;
  if (n == "HOSTNAME" || n == "INETADDR") return bbs.hostname;
  if (n == "TNODE" || n == "TNODES") return num(bbs.nodes);
  if (n == "MAXCALLS") return num(bbs.max_calls_per_day);
  if (n == "VER" || n == "VERSION") return "Kestrove " KESTROVE_VERSION;
  if (n == "BUILD" || n == "VER_BUILD") return build_text();
  if (n == "VER_NOTICE" || n == "VERSION_NOTICE") return version_banner();
  if (n == "COMPILER") return std::string(build_info().compiler);
  if (n == "OS" || n == "OS_VER") return std::string(platform_name());
  if (n == "CPU" || n == "OS_CPU") return std::string(platform_arch());
  if (n == "PLATFORM") return std::string(platform_name()) + " " + std::string(platform_arch());
  if (n == "SYSAVAIL") return "Not Available";

  if (n == "NODE" || n == "NN") return num(c.node());
  if (n == "UN" || n == "USERNUM") return num(u.id);
  if (n == "ALIAS" || n == "USER") return u.alias;
  if (n == "NAME" || n == "REALNAME") return u.real_name.empty() ? u.alias : u.real_name;
  if (n == "FIRST") return first_word(u.alias);
  if (n == "FROM" || n == "LOCATION") return u.location;
  if (n == "EMAIL") return u.email;
  if (n == "LEVEL" || n == "SECURITY") return num(u.level);
  if (n == "FLAGS" || n == "FLAGS1") return u.flags[0];
  if (n == "EXEMPT") return u.exempt;
  if (n == "RESTRICT") return u.restrict;
  if (n == "CALLS" || n == "NUMCALLS") return num(u.calls);
  if (n == "LTODAY") return num(u.calls_today);
  if (n == "MSGS" || n == "POSTS" || n == "MSGSPOSTED") return num(u.posts);
  if (n == "UPS" || n == "UPLOADS") return num(u.uploads);
  if (n == "DLS" || n == "DOWNLOADS") return num(u.downloads);
  if (n == "CDTS" || n == "CREDITS") return num(u.credits);
  if (n == "ULB" || n == "UPBYTES") return format_byte_size(u.upload_bytes);
  if (n == "DLB" || n == "DLBYTES") return format_byte_size(u.download_bytes);
  if (n == "FIRSTON" || n == "SINCE" || n == "MEMBERSINCE")
    return short_date(std::max(u.created, u.first_on), "--/--/--");
  if (n == "LASTON" || n == "LASTDATEON") return short_date(c.prev_last_on(), "--/--/--");
  if (n == "EXPDATE") return short_date(u.expire, "Never");
  if (n == "TPERD" || n == "TIMEPERDAY") return format_hours_minutes(c.minutes_per_day());
  if (n == "TUSED") return format_hours_minutes(minutes_since(c.logon_at()));
  if (n == "TTODAY") {
    return format_hours_minutes(sat_add(u.minutes_today, minutes_since(c.logon_at())));
  }
  if (n == "TLEFT" || n == "TIMELEFT") return hms(c.seconds_left());
  if (n == "MINLEFT") return num(std::max<int64_t>(c.seconds_left(), 0) / 60);

  if (n == "TIME") return now_text("%H:%M:%S");
  if (n == "DATE") return now_text("%d/%m/%y");
  if (n == "DATETIME") return now_text("%a %b %d %Y %H:%M:%S");
  if (n == "DATETIMEZONE")
    return now_text("%a %b %d %Y %H:%M:%S") + " " + timezone_label(c.settings());
  if (n == "TZ" || n == "TMZ") return timezone_label(c.settings());
  if (n == "UPTIME") return c.uptime_text();
  if (n == "NUMUSERS" || n == "TUSERS") return db_at_code_value(c.db(), u.id, n, "");

  if (n == "CONN") return std::string(c.via());
  if (n == "IP" || n == "HOST") return std::string(c.peer_address());
  if (n == "COLS") return num(t.cols);
  if (n == "ROWS") return num(t.rows);
  if (n == "TERM") {
    if (!c.term_type().empty()) return ascii_upper(c.term_type());
    return t.ansi ? "ANSI" : "TTY";
  }
  if (n == "CHARSET") return t.utf8 ? "UTF-8" : "CP437";

  if (n == "GN") return current_group(c) ? num(int64_t(c.area_group()) + 1) : std::string();
  if (n == "SN") return current_area(c) ? num(int64_t(c.area_index()) + 1) : std::string();
  if (n == "DN") return current_file_area(c) ? num(int64_t(c.file_area_index()) + 1) : std::string();
  if (n == "GRP" || n == "GROUP") {
    const Group* g = current_group(c);
    return g ? g->name : std::string();
  }
  if (n == "GRPL") {
    const Group* g = current_group(c);
    if (!g) return std::string();
    return g->description.empty() ? g->name : g->description;
  }
  if (n == "SUB") {
    const Area* a = current_area(c);
    if (!a) return std::string();
    return a->short_name.empty() ? a->name : a->short_name;
  }
  if (n == "SUBL") {
    const Area* a = current_area(c);
    return a ? a->name : std::string();
  }
  if (n == "DIR" || n == "DIRL") {
    const FileArea* f = current_file_area(c);
    return f ? f->name : std::string();
  }

  if (n == "MAILW" || n == "MAILU" || n == "MAILP" || n == "PAGER" || n == "ALERTS" || n == "SPLITP" ||
      n == "AUTOMSG")
    return db_at_code_value(c.db(), u.id, n, "");
  if (n == "XTRNSEC" || n == "XTRN_SEC") return std::string(c.door_menu_text());

  if (is_stats_at_code(n)) return db_at_code_value(c.db(), u.id, n, "");
  if (n.substr(0, 4) == "MSG_" || n.substr(0, 4) == "SMB_") return message_code(c, n.substr(4));
  return std::nullopt;
}

}  // namespace kestrove
