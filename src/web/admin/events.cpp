// GET /admin/events (the configured timed events, their next and last runs
// and the recent runs) and POST /admin/events/run (run one now).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "db/users.hpp"
#include "server/event_requests.hpp"
#include "web/admin/nodes.hpp"
#include "web/admin/stats_style.hpp"
#include "web/page.hpp"
#include "web/sysop.hpp"
#include "web/web.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// The history, or why it could not be read: the page says so where the
// runs would be, never "never run" or "No runs yet".
struct RunsRead {
  // Empty with an empty failure means there really are no runs; empty with a failure means nothing
  // is known.
  std::vector<EventRun> runs;
  std::string failure;
};

// With a name it reads that event's runs, without one the runs of every event, up to the limit. A
// failed read comes back as text in the result and a warning in the log, so one bad read doesn't
// take the whole page down.
RunsRead read_runs(const Db& db, std::optional<std::string> name, int64_t limit) {
  try {
    return {load_event_runs(db, name, limit), {}};
  } catch (const std::exception& e) {
    RunsRead out;
    out.failure = to_error(e).joined();
    spdlog::warn("web: the event history{} could not be read: {}", name ? " of " + *name : std::string(),
                 out.failure);
    return out;
  }
}

// Gives the small note after an event's name, with its own leading space: an exclusive event that
// is switched off shows " (exclusive, off)". An enabled event with no special flags gets nothing.
// The words are fixed, so they need no escaping.
std::string event_flags(const Event& e) {
  std::vector<std::string_view> f;
  if (e.dos) f.push_back("DOS");
  if (e.exclusive) f.push_back("exclusive");
  if (!e.enabled) f.push_back("off");
  if (f.empty()) return "";
  std::string joined;
  for (auto w : f) joined += (joined.empty() ? "" : ", ") + std::string(w);
  return " <span class=\"muted\">(" + joined + ")</span>";
}

// A run still going has no outcome yet and stays muted; a status other than "running" or "ok" is
// shown as bad.
std::string status_class(const std::string& status) {
  if (status == "running") return "muted";
  return status == "ok" ? "ok" : "bad";
}

// The nightly upkeep, which runs whatever the list holds: when it runs
// next and the day it last ran. It has no Run now button.
std::string upkeep_row(const Db& db) {
  const Event upkeep = nightly_maintenance_event();
  // Both texts are set in one try, so a failure in either read replaces both cells, even when the
  // next run had already been worked out.
  std::string next, last;
  try {
    next = event_schedule_text(db, upkeep);
    // Its due record holds the day it last ran, or "never".
    const std::optional<std::string> ran = kv_get(db, "event:" + upkeep.name);
    // Only a ten-character value with a dash at index 4, the shape YYYY-MM-DD, is shown as a day.
    // "never" has five characters, so it becomes "-", as does a missing record.
    last = ran && ran->size() == 10 && (*ran)[4] == '-' ? *ran : std::string("-");
  } catch (const std::exception& e) {
    next = last = "not read: " + to_error(e).joined();
  }
  return fmt::format(
      "<tr><td>{} <span class=\"muted\">(built in)</span></td><td>{}</td><td class=\"muted\">nightly upkeep</td>"
      "<td>{}</td><td class=\"muted\">{}</td><td><span class=\"muted\">built in</span></td><td></td></tr>",
      html_escape(upkeep.name), html_escape(event_when_text(upkeep)), html_escape(next), html_escape(last));
}

}  // namespace

// The page body over the settings' events and the database (blocking).
static std::string events_body(const Config& config, const Db& db, const web::EvQ& q) {
  std::string b(stats_style_block());
  // Both notes arrive in the address, put there by the redirect in events_run, so they are escaped
  // like other text from outside.
  if (!q.msg.empty()) b += "<section><p class=\"ok\">" + html_escape(q.msg) + "</p></section>";
  if (!q.bad.empty()) b += "<section><p class=\"bad\">" + html_escape(q.bad) + "</p></section>";
  b += "<section><h2>Timed events</h2>";
  const auto& events = config.main.event;
  // The table follows even with an empty list, because the built-in upkeep row is added below.
  if (events.empty())
    b += "<p class=\"muted\">No timed events of your own are set up. Add them in Configuration (Timed events) or "
         "as [[event]] in kestrove.toml.</p>";
  b += "<table><tr><th>Event</th><th>When</th><th>Runs</th><th>Next</th><th>Last run</th><th>Result</th>"
       "<th></th></tr>";
  {
    for (const auto& e : events) {
      const std::string state = event_state_text(e.name);
      // The newest run is enough for this row; it costs one read for each configured event.
      const RunsRead read = read_runs(db, e.name, 1);
      const std::vector<EventRun>& last = read.runs;
      std::string result;
      // The order of these cases matters. The live state comes first, since the history may still
      // show an earlier run; a failed read comes before the empty test, since it leaves the list
      // empty too.
      if (state == "running" || state == "waiting")
        result = "<span class=\"ok\">" + state + "</span>";
      else if (!read.failure.empty())
        result = "<span class=\"bad\">not read: " + html_escape(read.failure) + "</span>";
      else if (!last.empty()) {
        const EventRun& r = last.front();
        result = fmt::format("<span class=\"{}\">{}</span>", r.status == "ok" ? "ok" : "bad", html_escape(r.result));
        // The code is optional, and it is the presence that is tested: a run that ended with 0
        // still shows "exit 0".
        if (r.code) result += fmt::format(" <span class=\"muted\">exit {}</span>", *r.code);
      } else
        result = "<span class=\"muted\">never run</span>";
      std::string next;
      try {
        next = event_schedule_text(db, e);
      } catch (const std::exception& x) {
        // One event's next run is not worth the page.
        const std::string why = to_error(x).joined();
        spdlog::warn("web: the next run of event {} could not be worked out: {}", e.name, why);
        next = "not read: " + why;
      }
      // The button is disabled while the event has a state, so it can't be asked for again from a
      // fresh page. The next-run text is escaped because it may hold an error message.
      b += fmt::format(
          "<tr><td>{}{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"muted\">{}</td><td>{}</td>"
          "<td><form class=\"inline\" method=\"post\" action=\"/admin/events/run\"><input type=\"hidden\" "
          "name=\"name\" value=\"{}\"><button{}>Run now</button></form></td></tr>",
          html_escape(e.name), event_flags(e), html_escape(event_when_text(e)), html_escape(e.run), html_escape(next),
          last.empty() ? std::string("-") : format_run_start(last.front().start), result, html_escape(e.name),
          state.empty() ? "" : " disabled");
    }
  }
  b += upkeep_row(db);
  b += "</table>";
  b += "<p class=\"muted\">Run now starts an event at once (an exclusive one first waits until no one is in a "
       "door); its next timed run stays as it was. Events run one at a time. The nightly maintenance is built in: "
       "it runs every night whatever the list holds, and not from here. Reload this page to see how a run "
       "went.</p></section>";
  b += "<section><h2>Recent runs</h2><table><tr><th>Started</th><th>Event</th><th>Asked by</th><th>Result</th>"
       "<th>Took</th></tr>";
  // No name here, so these are the latest 50 runs across all events.
  const RunsRead recent = read_runs(db, std::nullopt, 50);
  for (const auto& r : recent.runs) {
    std::string res = fmt::format("<span class=\"{}\">{}</span> {}", status_class(r.status), html_escape(r.status),
                                  html_escape(r.result));
    if (r.code) res += fmt::format(" <span class=\"muted\">(exit {})</span>", *r.code);
    // Output is folded away under a summary, so a long one doesn't stretch the table.
    if (!r.output.empty())
      res += "<details><summary class=\"muted\">output</summary><pre class=\"out\">" + html_escape(r.output) +
             "</pre></details>";
    // The row's id, such as run42 for run 42, lets a link point straight at one run.
    b += fmt::format("<tr id=\"run{}\"><td class=\"muted\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                     r.id, format_run_start(r.start), html_escape(r.name), html_escape(r.who), res,
                     run_duration_text(r));
  }
  // Tested before the empty case, because a failed read also returns no runs.
  if (!recent.failure.empty())
    b += "<tr><td colspan=\"5\" class=\"bad\">The runs could not be read: " + html_escape(recent.failure) +
         "</td></tr>";
  else if (recent.runs.empty())
    b += "<tr><td colspan=\"5\" class=\"muted\">No runs yet.</td></tr>";
  b += "</table></section>";
  return b;
}

// The whole body is built inside one database job, since it reads the history once per event and
// more besides. The job holds its own config, database handle and query, and the frame then uses
// the same config.
asio::awaitable<HttpResponse> events_page(std::shared_ptr<WebState> st, const HttpRequest& req, web::EvQ q) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  auto config = current_config(*st->server);
  auto job = [config, db = st->server->db, q] { return events_body(*config, db, q); };
  std::string body = co_await db_call(std::move(job));
  co_return http_html(web_page_frame(*config, "Events", true, body));
}

// Answers the form with a redirect to the events page, so reloading what the browser then shows
// doesn't post the request again.
asio::awaitable<HttpResponse> events_run(std::shared_ptr<WebState> st, const HttpRequest& req, web::RunForm form) {
  SysopCheck check = co_await sysop_page_check(st, req);
  if (!check.user) co_return check.refusal;
  std::shared_ptr<Server> server = st->server;
  // The job gives back nothing when the run was accepted and the reason when it was refused, which
  // decides between the msg and bad redirects below.
  auto job = [server, alias = check.user->alias, name = form.name]() -> std::optional<std::string> {
    // Marks the request as coming from the web pages: for the alias Ann it reads "web: Ann".
    const std::string who = "web: " + alias;
    return request_event_run(*server, name, who);
  };
  std::optional<std::string> refused = co_await db_call(std::move(job));
  // The reason is free text, so it is encoded; an & in it would otherwise end the parameter early.
  if (refused) co_return http_see_other("/admin/events?bad=" + url_encode(*refused));
  co_return http_see_other("/admin/events?msg=" + url_encode(form.name + " is running now."));
}

}  // namespace kestrove
