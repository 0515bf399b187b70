/*
 * Holds the process-wide record of which event runs and which are asked for, and turns event
 * settings and run records into short texts. A request puts the event's name in the waiting set
 * and sends a message to the event queue; the name stays until `clear_waiting_request` removes it,
 * which refuses a second request meanwhile. The schedule text works out the next run from the
 * settings, the last run's record and the local clock.
 */
#include "server/event_requests.hpp"

#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "server/server.hpp"
#include "db/log.hpp"

namespace kestrove {

namespace {

// Two mutexes, never held together (the state text lets the first go before
// it takes the second).
std::mutex running_mutex;
std::optional<std::string> running_name;
std::mutex waiting_mutex;
std::set<std::string> waiting_names;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool iequals(std::string_view a, std::string_view b) {
  auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lo(x) == lo(y);
         });
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::tm> local_tm(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  return tm;
}

std::string local_date(int64_t t) {
  auto tm = local_tm(t);
  if (!tm) return {};
  return fmt::format("{:04}-{:02}-{:02}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

// The civil date `days` after y-m-d.
std::chrono::year_month_day add_days(int y, int m, int d, int days) {
  using namespace std::chrono;
  // Counting in days carries over month and year ends: 31 December plus one day is 1 January of
  // the next year.
  const sys_days base = year{y} / month{unsigned(m)} / day{unsigned(d)};
  return year_month_day{base + std::chrono::days{days}};
}

// The instant whose local fields are exactly these, when one exists; the
// earlier of two.
std::optional<int64_t> exact_local(int y, int m, int d, int h, int mi) {
  std::optional<int64_t> best;
  // Both readings are tried because an hour repeated when the clocks go back has one instant for
  // each. `mktime` shifts a time that doesn't exist or has the wrong flag, so the result is turned
  // back into local fields and dropped unless they match.
  for (int isdst : {0, 1}) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = isdst;
    const std::time_t r = std::mktime(&t);
    auto back = local_tm(int64_t(r));
    if (!back || back->tm_year != y - 1900 || back->tm_mon != m - 1 || back->tm_mday != d ||
        back->tm_hour != h || back->tm_min != mi)
      continue;
    if (!best || int64_t(r) < *best) best = int64_t(r);
  }
  return best;
}

}  // namespace

std::optional<int64_t> local_datetime_at(int year, int month, int day, int hour, int minute) {
  // The second try serves a skipped hour: 02:30 becomes 03:30. Hour 23 gives 24 there, which the
  // division and remainder turn into hour 0 of the next day.
  for (int h : {hour, hour + 1}) {
    const auto date = add_days(year, month, day, h / 24);
    if (!date.ok()) return std::nullopt;
    if (auto t = exact_local(int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), h % 24,
                             minute))
      return t;
  }
  return std::nullopt;
}

Event nightly_maintenance_event() {
  Event e;
  e.name = "maintenance";
  e.time = "00:05";
  e.run = "maintenance";
  return e;
}

void set_running_event(std::optional<std::string> name) {
  std::lock_guard lk(running_mutex);
  running_name = std::move(name);
}

// The name must be spelled as in the settings, since that is the spelling `request_event_run`
// stores.
void clear_waiting_request(const std::string& name) {
  std::lock_guard lk(waiting_mutex);
  waiting_names.erase(name);
}

std::optional<std::string> request_event_run(Server& s, std::string_view name, std::string_view who) {
  const auto cfg = current_config(s);
  const Event* found = nullptr;
  for (const Event& e : cfg->main.event)
    if (iequals(e.name, name)) {
      found = &e;
      break;
    }
  if (!found) return fmt::format("There is no event called {}.", name);
  // Held until the message is sent, so a quick `clear_waiting_request` can't come between the
  // insert and a failed send's erase. If the send fails the name is taken out again, or the event
  // could not be asked for any more.
  std::lock_guard lk(waiting_mutex);
  if (!waiting_names.insert(found->name).second)
    return fmt::format("{} is already waiting to run or running.", found->name);
  if (!s.events.send(fmt::format("event:{}\t{}", found->name, who))) {
    waiting_names.erase(found->name);
    return std::string("The event thread isn't running.");
  }
  db_log(s.db, 0, fmt::format("{} asked to run event {} now", who, found->name));
  return std::nullopt;
}

std::string event_state_text(std::string_view name) {
  {
    // Looked at first because a requested event can still be in the waiting set while it runs.
    std::lock_guard lk(running_mutex);
    if (running_name && iequals(*running_name, name)) return "running";
  }
  std::lock_guard lk(waiting_mutex);
  return waiting_names.count(std::string(name)) ? "waiting" : "";
}

std::string event_when_text(const Event& e) {
  if (e.every_minutes != 0) return fmt::format("every {} min", e.every_minutes);
  if (!e.time.empty()) return "daily " + e.time;
  return "no time set";
}

std::string event_schedule_text(const Db& db, const Event& e) {
  if (!e.enabled) return "off";
  std::optional<std::string> value;
  try {
    value = kv_get(db, "event:" + e.name);
  } catch (const std::exception& x) {
    spdlog::warn("events: the last run of {} could not be read: {}", e.name, x.what());
    value.reset();  // an unreadable record counts as none
  }
  const int64_t now = now_unix();
  int64_t next = now;
  if (e.every_minutes != 0) {
    // For an interval event the record is the last run in Unix seconds. With none, an unreadable
    // one or 0, `next` stays at now and the event shows as due.
    const auto last = value ? parse_signed(*value) : std::nullopt;
    if (last && *last != 0) {
      // Worked out in 128 bits so that a huge record or interval can't overflow. A last run at
      // 1000000 with 15 minutes is due at 1000900.
      const __int128 due = __int128(*last) + __int128(e.every_minutes) * 60;
      if (due > now) next = due > INT64_MAX ? INT64_MAX : int64_t(due);
    }
  } else {
    const auto colon = e.time.find(':');
    if (colon == std::string::npos) return "-";
    const auto hour = parse_unsigned(trim(std::string_view(e.time).substr(0, colon)));
    const auto minute = parse_unsigned(trim(std::string_view(e.time).substr(colon + 1)));
    if (!hour || !minute || *hour > 23 || *minute > 59) return "-";
    const auto tm = local_tm(now);
    if (!tm) return "-";
    const int y = tm->tm_year + 1900, m = tm->tm_mon + 1, d = tm->tm_mday;
    // Steps by calendar date and not by 86400 seconds, so the time of day holds across a clock
    // change.
    auto at = [&](int days_ahead) -> std::optional<int64_t> {
      const auto date = add_days(y, m, d, days_ahead);
      return local_datetime_at(int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())),
                               int(*hour), int(*minute));
    };
    std::optional<int64_t> when;
    // For a daily event the record is the local date of its last run. With 03:00 set and 10:00
    // now, today's date gives tomorrow, an older one gives now because today's run is overdue, and
    // no record gives tomorrow, so a new event doesn't show as overdue. At 01:00, without today's
    // date on record, it is today at 03:00.
    if (value && *value == local_date(now)) when = at(1);
    else if (int64_t(tm->tm_hour) * 60 + tm->tm_min < int64_t(*hour) * 60 + int64_t(*minute)) when = at(0);
    else if (value) when = now;
    else when = at(1);
    if (!when) return "-";
    next = *when;
  }
  if (now >= next) return "now";
  const auto nt = local_tm(next);
  if (!nt) return "-";
  const std::string hm = fmt::format("{:02}:{:02}", nt->tm_hour, nt->tm_min);
  if (local_date(next) == local_date(now)) return hm;
  return fmt::format("{} {}", kWeekdays[nt->tm_wday % 7], hm);
}

std::string format_run_start(int64_t unix_secs) {
  if (unix_secs < 1) return "-";
  const auto tm = local_tm(unix_secs);
  if (!tm) return {};
  return fmt::format("{:02} {} {:02}:{:02}:{:02}", tm->tm_mday, kMonths[tm->tm_mon % 12], tm->tm_hour,
                     tm->tm_min, tm->tm_sec);
}

std::string run_duration_text(const EventRun& r) {
  if (r.end == 0) return "-";
  // The wide type keeps the subtraction from overflowing; an end before the start, as after the
  // clock was set back, counts as 0 seconds.
  const __int128 span = __int128(r.end) - r.start;
  const int64_t d = span < 0 ? 0 : span > INT64_MAX ? INT64_MAX : int64_t(span);
  if (d < 60) return fmt::format("{}s", d);
  // Minutes aren't split into hours: 185 seconds give "3m05s" and 7200 give "120m00s".
  return fmt::format("{}m{:02}s", d / 60, d % 60);
}

}  // namespace kestrove
