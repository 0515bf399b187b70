// GET /admin/stats: today and all-time counters, calls per node, the last 30
// days, and the busiest hours and weekdays; and the style block it shares
// with the timed-events page.
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "db/call.hpp"
#include "db/stats.hpp"
#include "db/users.hpp"
#include "web/admin/nodes.hpp"
#include "web/admin/stats_style.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Indexed from 0, as tm_mon counts; a std::chrono month counts from 1, so day_text subtracts 1
// before it looks here.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Both weekday tables start at Sunday because weekday::c_encoding() gives 0 for Sunday. Reordering
// them would put wrong names on the dates.
constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// "14 Dec 2026" in local time; empty when the time is no date.
std::string since_text(int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // The month test keeps the index inside kMonths. tm_year counts from 1900, so 126 is written as
  // 2026.
  if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// "Tue 3 Jun".
std::string day_text(std::chrono::year_month_day d) {
  // Tested before the tables are used: a date that is not ok, such as one with month 0, would
  // index outside kMonths.
  if (!d.ok()) return "";
  // The weekday follows from the calendar date alone, so no time zone plays a part here, unlike in
  // since_text.
  const std::chrono::weekday wd{std::chrono::sys_days(d)};
  return fmt::format("{} {} {}", kDayShort[wd.c_encoding()], static_cast<unsigned>(d.day()),
                     kMonths[static_cast<unsigned>(d.month()) - 1]);
}

// Gives the whole table cell, so format strings that take its result have a bare {} with no td of
// their own.
std::string num(int64_t v) { return fmt::format("<td class=\"num\">{}</td>", v); }

// Everything stats_body needs, gathered beforehand so that building the HTML makes no query.
struct StatsData {
  StatCounters today, total;
  // Unix seconds; shown through since_text as the date the totals count from.
  int64_t since = 0;
  int64_t users = 0;
  std::vector<NodeCalls> nodes;
  std::vector<DailyStats> days;
  CallsByTime times;
};

// A failed query goes to the router, which logs it and shows the "could
// not be read" page: figures that were not read are never shown as zeros.
StatsData read_stats(const Db& db) {
  StatsData d;
  d.today = stats_day_row(db);
  // One read gives both the all-time counters and their start time; std::tie spreads the pair over
  // the two fields.
  std::tie(d.total, d.since) = stats_total_row(db);
  d.users = count_users(db);
  d.nodes = stats_calls_by_node(db);
  // The 30 is also written out in the heading and the sum row of stats_body, so the three must
  // change together.
  d.days = stats_daily_range(db, 30);
  d.times = stats_calls_by_hour_weekday(db);
  return d;
}

// A count with its size behind it: 3 files of 2048 bytes in all give "3 (2K)".
std::string moved_text(int64_t count, int64_t bytes) {
  return fmt::format("{} ({})", count, stats_size_text(bytes));
}

}  // namespace

// The view is of a string literal, so it stays valid for the whole run. The colours are CSS
// variables that this block uses but does not define; the page around it has to supply them.
std::string_view stats_style_block() {
  return "<style>td.barcell{width:45%}.bar{display:inline-block;height:12px;background:var(--accent);"
         "border-radius:2px;vertical-align:middle;min-width:1px}.bar.alt{background:var(--red)}"
         "td.num,th.num{text-align:right;white-space:nowrap;padding-right:16px}"
         ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(320px,1fr));gap:20px}"
         ".grid section{margin:0}pre.out{white-space:pre-wrap;margin-top:4px;font-size:13px;color:var(--muted)}"
         "</style>";
}

// Hours and minutes, with hours never carried into days: 125 gives "2:05" and 1500 gives "25:00".
std::string stats_minutes_text(int64_t minutes) { return fmt::format("{}:{:02}", minutes / 60, minutes % 60); }

// K is cut to a whole number while M keeps one decimal: 1536 bytes give "1K" and 1572864 give
// "1.5M". M is the largest unit, so a gibibyte reads "1024.0M".
std::string stats_size_text(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1048576) return fmt::format("{}K", bytes / 1024);
  return fmt::format("{:.1f}M", static_cast<double>(bytes) / 1048576.0);
}

// The bar for count c where m is the largest count in the same table: 50 of 200 is 25.0% wide. A
// count or maximum below 1 gives no bar, which also keeps the division away from zero.
std::string stats_bar_html(int64_t c, int64_t m, bool alt) {
  if (m < 1 || c < 1) return "";
  double w = static_cast<double>(c) * 100.0 / static_cast<double>(m);
  // Small counts stay visible: 1 of 500 would be 0.2% and is drawn as 1.0%.
  if (w < 1.0) w = 1.0;
  return fmt::format("<span class=\"bar{}\" style=\"width:{:.1f}%\" title=\"{}\"></span>", alt ? " alt" : "", w, c);
}

static std::string stats_body(const StatsData& d) {
  std::string b(stats_style_block());
  b += "<div class=\"grid\"><section><h2>Today and in all</h2><table><tr><th></th><th class=\"num\">Today</th>"
       "<th class=\"num\">Total</th></tr>";
  // Appends straight to b and escapes nothing, so pass it only fixed labels and formatted numbers.
  auto row = [&](std::string_view label, std::string a, std::string t) {
    b += fmt::format("<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>", label, a, t);
  };
  row("Calls", std::to_string(d.today.calls), std::to_string(d.total.calls));
  row("Minutes on line", stats_minutes_text(d.today.minutes), stats_minutes_text(d.total.minutes));
  row("New users", std::to_string(d.today.new_users), std::to_string(d.total.new_users));
  row("Posts", std::to_string(d.today.posts), std::to_string(d.total.posts));
  row("E-mail", std::to_string(d.today.emails), std::to_string(d.total.emails));
  row("Uploads", moved_text(d.today.uploads, d.today.upload_bytes), moved_text(d.total.uploads, d.total.upload_bytes));
  row("Downloads", moved_text(d.today.downloads, d.today.download_bytes),
      moved_text(d.total.downloads, d.total.download_bytes));
  b += fmt::format("</table><p>Totals since {}. {} users on file.</p></section>", html_escape(since_text(d.since)),
                   d.users);

  b += "<section><h2>Calls per node</h2><table><tr><th>Node</th><th class=\"num\">Today</th>"
       "<th class=\"num\">Total</th><th></th></tr>";
  // The maximum needs a pass of its own, since even the first row's bar is scaled by it. With no
  // calls it stays 0 and stats_bar_html draws nothing.
  int64_t node_max = 0;
  for (const auto& n : d.nodes) node_max = std::max(node_max, n.total);
  // Bars compare the nodes by their all-time calls; today's figure is shown as a number only.
  for (const auto& n : d.nodes)
    b += fmt::format("<tr><td>{}</td>{}{}<td class=\"barcell\">{}</td></tr>", n.node, num(n.today), num(n.total),
                     stats_bar_html(n.total, node_max, false));
  if (d.nodes.empty()) b += "<tr><td colspan=\"4\" class=\"muted\">No calls yet.</td></tr>";
  b += "</table></section></div>";

  b += "<section><h2>The last 30 days</h2><table><tr><th>Day</th><th class=\"num\">Calls</th><th></th>"
       "<th class=\"num\">Posts</th><th class=\"num\">E-mail</th><th class=\"num\">New users</th>"
       "<th class=\"num\">Uploads</th><th class=\"num\">Downloads</th><th class=\"num\">Minutes</th></tr>";
  int64_t day_max = 0;
  StatCounters sum;
  // One pass finds the scale for the bars and adds up the last row. Byte counts are not added, so
  // that row shows uploads and downloads without sizes.
  for (const auto& day : d.days) {
    day_max = std::max(day_max, day.counters.calls);
    sum.calls += day.counters.calls;
    sum.posts += day.counters.posts;
    sum.emails += day.counters.emails;
    sum.new_users += day.counters.new_users;
    sum.uploads += day.counters.uploads;
    sum.downloads += day.counters.downloads;
    sum.minutes += day.counters.minutes;
  }
  // Walks backwards, so the rows appear in the reverse of the order stats_daily_range returned.
  for (auto it = d.days.rbegin(); it != d.days.rend(); ++it) {
    const StatCounters& c = it->counters;
    // The size beside uploads and downloads is left empty when the count is 0, so a quiet day
    // reads "0" and not "0 0B".
    b += fmt::format(
        "<tr><td>{}</td>{}<td class=\"barcell\">{}</td>{}{}{}<td class=\"num\">{} <span class=\"muted\">{}</span></td>"
        "<td class=\"num\">{} <span class=\"muted\">{}</span></td><td class=\"num\">{}</td></tr>",
        day_text(it->date), num(c.calls), stats_bar_html(c.calls, day_max, false), num(c.posts), num(c.emails),
        num(c.new_users), c.uploads, c.uploads ? stats_size_text(c.upload_bytes) : "", c.downloads,
        c.downloads ? stats_size_text(c.download_bytes) : "", stats_minutes_text(c.minutes));
  }
  b += fmt::format(
      "<tr><th>30 days</th><th class=\"num\">{}</th><th></th><th class=\"num\">{}</th><th class=\"num\">{}</th>"
      "<th class=\"num\">{}</th><th class=\"num\">{}</th><th class=\"num\">{}</th><th class=\"num\">{}</th></tr>"
      "</table></section>",
      sum.calls, sum.posts, sum.emails, sum.new_users, sum.uploads, sum.downloads, stats_minutes_text(sum.minutes));

  b += "<div class=\"grid\"><section><h2>Busiest hours</h2><table><tr><th>Hour</th><th class=\"num\">Calls</th>"
       "<th></th></tr>";
  int64_t hour_max = 0;
  for (int64_t v : d.times.by_hour) hour_max = std::max(hour_max, v);
  for (size_t h = 0; h < 24; ++h)
    b += fmt::format("<tr><td>{:02}:00</td>{}<td class=\"barcell\">{}</td></tr>", h, num(d.times.by_hour[h]),
                     stats_bar_html(d.times.by_hour[h], hour_max, false));
  b += "</table></section><section><h2>Busiest days</h2><table><tr><th>Day</th><th class=\"num\">Calls</th>"
       "<th></th></tr>";
  int64_t wd_max = 0;
  for (int64_t v : d.times.by_weekday) wd_max = std::max(wd_max, v);
  // The index picks the name from kDayLong, so by_weekday has to count from Sunday as 0. The true
  // asks for the alternate bar colour.
  for (size_t w = 0; w < 7; ++w)
    b += fmt::format("<tr><td>{}</td>{}<td class=\"barcell\">{}</td></tr>", kDayLong[w], num(d.times.by_weekday[w]),
                     stats_bar_html(d.times.by_weekday[w], wd_max, true));
  b += "</table><p class=\"muted\">Hours and days come from the call history (the callers list), local time.</p>"
       "</section></div>";
  b += "<p class=\"muted\">For screens: @TCALLS@ @TODAYCALLS@ @TPOSTS@ @TODAYPOSTS@ @TUSERS@ @TODAYUSERS@ @TEMAIL@ "
       "@TUPLOADS@ @TDOWNLOADS@ @TMINUTES@, and Synchronet's @STATS.LOGONS@ @STATS.LTODAY@ @STATS.PTODAY@ "
       "@STATS.NUSERS@ (new users today) @STATS.ULS@ @STATS.DLS@ @STATS.ULB@ @STATS.DLB@ @STATS.TIMEON@ "
       "@STATS.TTODAY@.</p>";
  return b;
}

asio::awaitable<HttpResponse> stats_page(std::shared_ptr<WebState> st, const HttpRequest& req) {
  SysopCheck check = co_await sysop_page_check(st, req);
  // The refusal goes out before any statistics are read.
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  // The job holds its own copy of the database handle and does both the reading and the HTML
  // building, so only the finished text comes back to the coroutine.
  auto job = [db = st->server->db] { return stats_body(read_stats(db)); };
  std::string body = co_await db_call(std::move(job));
  co_return http_html(web_page_frame(*config, "Statistics", true, body));
}

// Also registers the two timed-events routes. Their handlers are wrapped with the query or form
// type they take, while stats_page needs only the state and the request and is added bare.
WebRouter stats_router() {
  WebRouter r;
  r.add("GET", "/admin/stats", stats_page);
  r.add("GET", "/admin/events", query_handler<web::EvQ>(events_page));
  r.add("POST", "/admin/events/run", form_handler<web::RunForm>(events_run));
  return r;
}

}  // namespace kestrove
