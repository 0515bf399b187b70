// @-code values: the caller's, the system's and the message being read.
// The values the database holds come from the caller's StoredAtCodes.
#include <fmt/format.h>

#include <algorithm>

#include "base/saturate.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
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

// Uses the steady clock, so setting the system time does not change the result. Part minutes are
// cut: 119 seconds give 1.
int64_t minutes_since(Clock::steady_point from) {
  auto d = clock().now_steady() - from;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

// Hours are not padded and do not wrap: 3725 seconds give 1:02:05. Negative input gives 0:00:00.
std::string hms(int64_t secs) {
  if (secs < 0) secs = 0;
  return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string now_text(const char* format) { return format_local_time(now_unix(), format); }

// Returns null when the caller's index lies outside the configured groups, so callers must test
// it. The pointer leads into the settings and must not outlive them.
const Group* current_group(const ScreenCaller& c) {
  const auto& groups = c.settings().groups;
  return c.area_group() < groups.size() ? &groups[c.area_group()] : nullptr;
}

// The area index counts within the current group, so the group has to be resolved first; null if
// either index is out of range.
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
    // utf8_next moves pos past the character, so its start is kept in `at` for cutting the word. "
    // Red Fox" gives "Red".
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

// `rest` is the code without its MSG_ or SMB_ prefix. An empty string means a known code with
// nothing to show; nullopt means the code is unknown. The area and group codes come first because
// they work with no message open.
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
  // Runs the getter only when there is a message; otherwise the code is still known but its value
  // is empty.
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

std::optional<std::string> expand_argument_at_code(const ScreenCaller& c, std::string_view name,
                                                   std::string_view /*arg: any*/) {
  // The argument is ignored: UPTIME gives the same text here as in expand_at_code.
  if (name == "UPTIME") return c.uptime_text();
  return std::nullopt;
}

// Compares the name exactly, case included, and the first match wins. An empty string is a valid
// value, such as an unset e-mail address; nullopt says that the name is no code at all, so the two
// must be kept apart.
std::optional<std::string> expand_at_code(const ScreenCaller& c, std::string_view n) {
  const Bbs& bbs = c.settings().main.bbs;
  const User& u = c.user();
  const Term& t = c.term();

  if (n == "BBS" || n == "BOARDNAME" || n == "SYSTEM") return bbs.name;
  if (n == "SYSOP") return bbs.sysop;
  if (n == "SYS_LOCATION" || n == "SYSLOC") return bbs.location;
  if (n == "QWKID") return bbs.qwk_id;
  if (n == "HOSTNAME" || n == "INETADDR") return bbs.hostname;
  if (n == "TNODE" || n == "TNODES") return num(c.node_count());
  if (n == "MAXCALLS") return num(bbs.max_calls_per_day);
  // The two literals are joined at compile time, so KESTROVE_VERSION has to be a string literal.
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
  // Falls back to the alias, so a user without a real name does not leave a gap in the screen.
  if (n == "NAME" || n == "REALNAME") return u.real_name.empty() ? u.alias : u.real_name;
  // Taken from the alias, not from the real name.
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
  // The later of the two times is used, so if one of them is 0 the other still gives a date;
  // dashes appear when neither is above 0.
  if (n == "FIRSTON" || n == "SINCE" || n == "MEMBERSINCE")
    return short_date(std::max(u.created, u.first_on), "--/--/--");
  if (n == "LASTON" || n == "LASTDATEON") return short_date(c.prev_last_on(), "--/--/--");
  // An expiry of 0 or less means that the account has no end date, so it reads as "Never" rather
  // than as dashes.
  if (n == "EXPDATE") return short_date(u.expire, "Never");
  if (n == "TPERD" || n == "TIMEPERDAY") return format_hours_minutes(c.minutes_per_day());
  // Counts this session alone; TTODAY below adds the minutes already stored for the day.
  if (n == "TUSED") return format_hours_minutes(minutes_since(c.logon_at()));
  if (n == "TTODAY") {
    return format_hours_minutes(sat_add(u.minutes_today, minutes_since(c.logon_at())));
  }
  if (n == "TLEFT" || n == "TIMELEFT") return hms(c.seconds_left());
  // Whole minutes, rounded down: 59 seconds left show as 0. Negative time is raised to 0 first.
  if (n == "MINLEFT") return num(std::max<int64_t>(c.seconds_left(), 0) / 60);

  if (n == "TIME") return now_text("%H:%M:%S");
  if (n == "DATE") return now_text("%d/%m/%y");
  if (n == "DATETIME") return now_text("%a %b %d %Y %H:%M:%S");
  if (n == "DATETIMEZONE")
    return now_text("%a %b %d %Y %H:%M:%S") + " " + timezone_label(c.settings());
  if (n == "TZ" || n == "TMZ") return timezone_label(c.settings());
  if (n == "UPTIME") return c.uptime_text();

  if (n == "CONN") return std::string(c.via());
  if (n == "IP" || n == "HOST") return std::string(c.peer_address());
  if (n == "COLS") return num(t.cols);
  if (n == "ROWS") return num(t.rows);
  if (n == "TERM") {
    // The type reported for the terminal wins; without one, the ANSI flag decides between two
    // generic names.
    if (!c.term_type().empty()) return ascii_upper(c.term_type());
    return t.ansi ? "ANSI" : "TTY";
  }
  if (n == "CHARSET") return t.utf8 ? "UTF-8" : "CP437";

  // Indexes count from 0 but are shown from 1, so group 0 reads as "1". The lookup serves as a
  // range check: an index that names no group gives an empty value, not a number. SN and DN work
  // the same way.
  if (n == "GN") return current_group(c) ? num(int64_t(c.area_group()) + 1) : std::string();
  if (n == "SN") return current_area(c) ? num(int64_t(c.area_index()) + 1) : std::string();
  if (n == "DN") return current_file_area(c) ? num(int64_t(c.file_area_index()) + 1) : std::string();
  if (n == "GRP" || n == "GROUP") {
    const Group* g = current_group(c);
    return g ? g->name : std::string();
  }
  // The long form prefers the description and falls back to the name; SUB below does the same with
  // the short name.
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

  if (n == "XTRNSEC" || n == "XTRN_SEC") return std::string(c.door_menu_text());

  // Shorter names are fine here, since substr cuts to what there is. The prefix keeps codes of the
  // same word apart: FROM is the caller's location, MSG_FROM the sender of the message. A rest
  // that message_code does not know comes back as nullopt.
  if (n.substr(0, 4) == "MSG_" || n.substr(0, 4) == "SMB_") return message_code(c, n.substr(4));
  return std::nullopt;
}

}  // namespace kestrove
