// T: the statistics screen.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "db/call.hpp"
#include "base/textfit.hpp"
#include "session/session.hpp"
#include "sysop/internal.hpp"
#include "sysop/sysop.hpp"
#include "term/display.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

using sysop::hours_minutes;

std::string stats_bar(int64_t count, int64_t max, size_t width) {
  if (max <= 0 || count <= 0 || width == 0) return {};
  // The quotient is taken in doubles, so a large count cannot overflow. At width 18, 5 calls
  // against a maximum of 20 give 4.5, which llround takes to 5 blocks.
  const double exact = double(width) * (double(count) / double(max));
  auto n = int64_t(std::llround(exact));
  // Lifts a small count to one visible block: 1 call against 1000 at width 18 rounds to 0. The
  // early return for width 0 also keeps clamp's upper bound from falling below its lower one.
  n = std::clamp<int64_t>(n, 1, int64_t(width));
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += "\xE2\x96\x88";
  return out;
}

// Whole division drops the remainder, so 2047 bytes read as "1K" and 1048575 as "1023K"; from
// 1048576 on, one decimal is kept.
std::string size_text(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1048576) return fmt::format("{}K", bytes / 1024);
  return fmt::format("{:.1f}M", double(bytes) / 1048576.0);
}

// A cell takes 22 columns on screen while its numbers fit (5 + 3 + 4 + 3 + 7), as the Ctrl-A
// colour codes take none. statistics_lines relies on that to line up three cells in a row.
std::vector<std::string> node_calls_cells(const std::vector<NodeCalls>& rows) {
  std::vector<std::string> cells;
  for (const NodeCalls& r : rows)
    cells.push_back(fmt::format("\001n\001yNode {:<3}\001h\001w{:>4} / {:<7}", r.node, r.today,
                                r.total));
  return cells;
}

namespace {

constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// Indexed by weekday::c_encoding(), where Sunday is 0, so the order must stay.
constexpr const char* kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The check comes first because an invalid month could index outside kMonthShort. A valid date
// takes ten columns, such as "Tue 05 Mar", and the daily table counts on that width.
std::string day_text(std::chrono::year_month_day d) {
  if (!d.ok()) return {};
  const std::chrono::weekday wd{std::chrono::sys_days(d)};
  return fmt::format("{} {:02} {}", kDayShort[wd.c_encoding()], unsigned(d.day()),
                     kMonthShort[unsigned(d.month()) - 1]);
}

// The columns end at 16 + 11 = 27 and 27 + 18 = 45; the hand-spaced "Today" and "Total" heading
// has to move with these widths.
std::string counter_line(std::string_view label, const std::string& today, const std::string& total) {
  return fmt::format("\001n\001y{}\001h\001w{}{}", pad_right(label, 16),
                     pad_left(today, 11), pad_left(total, 18));
}

}  // namespace

std::vector<std::string> statistics_lines(const StatCounters& today, const StatCounters& total,
                                          int64_t since, const std::vector<NodeCalls>& nodes,
                                          const std::vector<DailyStats>& days,
                                          const CallsByTime& times, const TermStyles& styles) {
  auto heading = [&](std::string_view words, std::string_view after = {}) {
    return fmt::format("{}{}{}{}", styles[Style::Heading], words, styles[Style::Plain], after);
  };
  std::vector<std::string> lines;
  lines.push_back(heading("System statistics"));
  lines.emplace_back();
  lines.push_back("\001n\001y                      \001hToday             Total");
  auto num = [](int64_t v) { return fmt::format("{}", v); };
  lines.push_back(counter_line("Calls", num(today.calls), num(total.calls)));
  lines.push_back(counter_line("Minutes on line", hours_minutes(today.minutes), hours_minutes(total.minutes)));
  lines.push_back(counter_line("New users", num(today.new_users), num(total.new_users)));
  lines.push_back(counter_line("Posts", num(today.posts), num(total.posts)));
  lines.push_back(counter_line("E-mail", num(today.emails), num(total.emails)));
  lines.push_back(counter_line("Uploads",
                               fmt::format("{} {}", today.uploads, size_text(today.upload_bytes)),
                               fmt::format("{} {}", total.uploads, size_text(total.upload_bytes))));
  lines.push_back(counter_line("Downloads",
                               fmt::format("{} {}", today.downloads, size_text(today.download_bytes)),
                               fmt::format("{} {}", total.downloads, size_text(total.download_bytes))));
  lines.push_back(fmt::format("\001n\001cTotals since {}.", format_local_time(since, "%d %b %Y")));

  if (!nodes.empty()) {
    lines.emplace_back();
    lines.push_back(heading("Calls per node", "  (today / total)"));
    const std::vector<std::string> cells = node_calls_cells(nodes);
    // Three cells to a line; the min() ends a short last line, so 7 cells make lines of 3, 3 and
    // 1.
    for (size_t i = 0; i < cells.size(); i += 3) {
      std::string line = cells[i];
      for (size_t j = i + 1; j < std::min(cells.size(), i + 3); ++j) line += "  " + cells[j];
      lines.push_back(std::move(line));
    }
  }

  lines.emplace_back();
  lines.push_back(heading("The last 14 days", "    calls  posts  new  up  down  minutes"));
  // Shared by the daily bars, so the busiest day fills all 18 blocks. It stays 0 with no days or
  // no calls, and stats_bar then draws nothing.
  int64_t max_calls = 0;
  for (const DailyStats& d : days) max_calls = std::max(max_calls, d.counters.calls);
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const StatCounters& c = it->counters;
    // The widths follow the heading: 10 for the date, a space and 14 make 25, just where "calls"
    // ends after the 16 of "The last 14 days" and 9 more.
    lines.push_back(fmt::format("\001n\001c{} \001h\001w{:>14}{:>7}{:>5}{:>4}{:>6}{:>9}  \001n\001g{}",
                                day_text(it->date), c.calls, c.posts, c.new_users, c.uploads,
                                c.downloads, hours_minutes(c.minutes), stats_bar(c.calls, max_calls, 18)));
  }

  lines.emplace_back();
  lines.push_back(heading("Busiest hours", " (all calls on record)"));
  const int64_t max_hour = *std::max_element(times.by_hour.begin(), times.by_hour.end());
  // Hour h stands on the left and h + 12 on the right, against one maximum, so the two halves
  // compare. The left bar is padded so that the right half keeps its place.
  for (int h = 0; h < 12; ++h) {
    lines.push_back(fmt::format("\001n\001c{:02}:00 \001h\001w{:>5} \001n\001g{}  \001n\001c{:02}:00 \001h\001w{:>5} \001n\001g{}",
                                h, times.by_hour[h],
                                pad_right(stats_bar(times.by_hour[h], max_hour, 20), 20), h + 12,
                                times.by_hour[h + 12], stats_bar(times.by_hour[h + 12], max_hour, 20)));
  }

  lines.emplace_back();
  lines.push_back(heading("Busiest days"));
  const int64_t max_day = *std::max_element(times.by_weekday.begin(), times.by_weekday.end());
  for (int d = 0; d < 7; ++d)
    lines.push_back(fmt::format("\001n\001c{:<10}\001h\001w{:>6} \001n\001g{}", kDayNames[d],
                                times.by_weekday[d], stats_bar(times.by_weekday[d], max_day, 40)));
  return lines;
}

namespace {

struct StatsReads {
  StatCounters today;
  StatCounters total;
  int64_t since = 0;
  std::vector<NodeCalls> nodes;
  std::vector<DailyStats> days;
  CallsByTime times;
};

// Runs as a single job under db_call, so the screen waits once for all the reads rather than once
// for each.
StatsReads read_all_stats(const Db& db) {
  StatsReads r;
  auto [total, since] = stats_total_row(db);
  r.total = total;
  r.since = since;
  r.today = stats_day_row(db);
  r.nodes = stats_calls_by_node(db);
  r.days = stats_daily_range(db, 14);
  r.times = stats_calls_by_hour_weekday(db);
  return r;
}

}  // namespace

// The reading and formatting finish before the screen is cleared, so the old screen stays up while
// the database works.
awaitable<void> sysop_statistics(Session& s) {
  Term& t = s.term;
  const StatsReads r = co_await db_call(read_all_stats, s.db);
  const std::vector<std::string> lines =
      statistics_lines(r.today, r.total, r.since, r.nodes, r.days, r.times, t.styles);
  term_cls(t);
  for (const std::string& line : lines) {
    co_await term_print_line(t, line);
    if (t.abort) break;
  }
  // An abort ends only the listing: the flag is dropped before the pause, so it does not carry
  // over into what follows.
  t.abort = false;
  co_await term_pause(t);
}

}  // namespace kestrove
