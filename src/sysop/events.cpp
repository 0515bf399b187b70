// E: the timed events, their last runs, and asking for one to run now.
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "term/styled.hpp"
#include "base/textfit.hpp"
#include "db/call.hpp"
#include "db/events.hpp"
#include "db/log.hpp"
#include "server/event_requests.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "sysop/internal.hpp"
#include "sysop/sysop.hpp"
#include "term/term.hpp"
#include "term/ui.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// Shows the sysop the timed events with their next and last runs, and asks the server to run one
// at once. Each pass of the screen copies the event list from the current settings, gathers the
// database side in a single read, and turns the result into text lines without touching the
// database again. The number shown beside an event is its position in that copied list, so the
// gathering, the printing and the picking all have to keep the same order. A picked event is
// handed to the server as a request on a blocking job, and the loop then draws the screen afresh.
struct EventRow {
  Event event;
  std::string next;
  std::optional<EventRun> last;
};

struct EventsScreen {
  std::vector<EventRow> rows;
  std::vector<EventRun> recent;
  // The nightly upkeep: its next run and the day it last ran ("-": never).
  std::string upkeep_next;
  std::string upkeep_last;
};

// Runs through db_call, so it works from its arguments alone and returns plain values for
// event_lines to print.
EventsScreen read_events(const Db& db, const std::vector<Event>& events) {
  EventsScreen out;
  const Event upkeep = nightly_maintenance_event();
  out.upkeep_next = event_schedule_text(db, upkeep);
  // Its due record holds the day it last ran, or "never".
  const std::optional<std::string> ran = kv_get(db, "event:" + upkeep.name);
  // A day such as "2025-03-09" has ten characters with a dash at index 4 and is kept; "never" has
  // five and becomes "-", as does a missing record.
  out.upkeep_last = ran && ran->size() == 10 && (*ran)[4] == '-' ? *ran : std::string("-");
  for (const Event& e : events) {
    EventRow row{e, event_schedule_text(db, e), std::nullopt};
    // One run is asked for; an empty answer leaves `last` unset, which event_lines prints as "-".
    auto runs = load_event_runs(db, e.name, 1);
    if (!runs.empty()) row.last = std::move(runs.front());
    out.rows.push_back(std::move(row));
  }
  out.recent = load_event_runs(db, std::nullopt, 8);
  return out;
}

// "done\r\nmore" gives "done". Without a newline the whole text is taken, and the empty test must
// come before back(), which needs at least one character.
std::string first_line(std::string_view text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> event_lines(const EventsScreen& screen, const TermStyles& styles) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}Timed events{}", styles[Style::Heading], styles[Style::Plain]));
  // "Of your own": the built-in nightly upkeep is listed below even then.
  if (screen.rows.empty())
    lines.push_back("\001n\001yNo timed events of your own are set up (Configuration, Timed events).");
  lines.push_back(fmt::format("\001n\001c   {} {} {} {} Result", pad_right("Name", 18),
                              pad_right("When", 15), pad_right("Next", 10), pad_right("Last run", 15)));
  // Counts from 1 in row order. sysop_timed_events takes the typed number less one as an index
  // into its own list, so sorting or filtering rows here would start the wrong event.
  size_t n = 0;
  for (const EventRow& r : screen.rows) {
    ++n;
    // Asked for while the lines are built, not stored in the row, so a run in progress or waiting
    // hides the result of the previous one.
    const std::string state = event_state_text(r.event.name);
    std::string result;
    if (state == "running" || state == "waiting") result = "\001h\001y" + state;
    else if (!r.last) result = "\001n-";
    else result = (r.last->status == "ok" ? "\001h\001g" : "\001h\001r") + clip_to_width(r.last->result, 14);
    const std::string last = r.last ? format_run_start(r.last->start) : "-";
    // Two digits and a space fill the three blanks that open the heading line. Names are clipped
    // before they are padded, as a longer one would push the later columns out of line.
    lines.push_back(fmt::format("\001n\001h\001y{:>2} \001w{} \001n{} {} {} {}", n,
                                pad_right(clip_to_width(r.event.name, 18), 18),
                                pad_right(event_when_text(r.event), 15), pad_right(r.next, 10),
                                pad_right(last, 15), result));
  }
  // The upkeep runs every night whatever the list holds; it has no number
  // because it is not run from here.
  const Event upkeep = nightly_maintenance_event();
  lines.push_back(fmt::format("\001n   \001h\001w{} \001n{} {} {} \001cbuilt in", pad_right(upkeep.name, 18),
                              pad_right(event_when_text(upkeep), 15), pad_right(screen.upkeep_next, 10),
                              pad_right(screen.upkeep_last, 15)));
  if (!screen.recent.empty()) {
    lines.push_back(fmt::format("\r\n{}Recent runs{}", styles[Style::Heading], styles[Style::Plain]));
    for (const EventRun& run : screen.recent) {
      // Any status other than "running" and "ok" is drawn in red.
      const char* colour = run.status == "running" ? "\001h\001y"
                           : run.status == "ok"    ? "\001h\001g"
                                                   : "\001h\001r";
      const std::string exit = run.code ? fmt::format(" exit {}", *run.code) : std::string();
      lines.push_back(fmt::format("\001n\001c{} \001w{} {}{}\001n{} \001c{} {}",
                                  format_run_start(run.start),
                                  pad_right(clip_to_width(run.name, 18), 18), colour, run.status, exit,
                                  run_duration_text(run), clip_to_width(run.who, 20)));
      // The run's output can be many lines long; with four blanks in front, 70 columns of its
      // first line end at column 74.
      const std::string out = first_line(run.output);
      if (!out.empty()) lines.push_back("\001n    " + clip_to_width(out, 70));
    }
  }
  return lines;
}

std::optional<std::string> ask_event_run(Server& server, std::string name, std::string who) {
  return request_event_run(server, name, who);
}

}  // namespace

awaitable<void> sysop_timed_events(Session& s) {
  Term& t = s.term;
  for (;;) {
    // Read again on each pass, so changed settings show up on the next look. The copy also keeps
    // the typed number tied to the list that was on screen, even if the settings change during the
    // wait.
    const std::vector<Event> events = current_config(*s.server)->main.event;
    const EventsScreen screen = co_await db_call(read_events, s.db, events);
    term_cls(t);
    for (const std::string& line : event_lines(screen, t.styles)) co_await term_print_line(t, line);
    if (events.empty()) {
      co_await term_pause(t);
      co_return;
    }
    const std::string ask = fmt::format("\r\n{0}Run which event now (number), \001hEnter{0} to look again or "
                                        "\001hQ{0}uit: {1}",
                                        term_style(t, Style::Prompt), term_style(t, Style::Input));
    co_await term_print(t, ask);
    const std::optional<uint64_t> picked = co_await term_get_number(t, events.size(), uint64_t(0));
    if (!picked) co_return;
    // Enter gives the default of 0, which redraws with fresh data; Q gives no value and leaves the
    // screen.
    if (*picked == 0) continue;
    const Event& e = events[*picked - 1];
    // This affects the notice alone: the request is made whether or not someone is in a door.
    const bool in_doors = s.server->node_doors.with([](const auto& m) { return !m.empty(); });
    if (e.exclusive && in_doors) {
      const std::string waits =
          term_styled_line(t, Style::Notice, "It is exclusive: it waits until no one is in a door.");
      co_await term_print(t, waits);
    }
    std::string who = "terminal: " + s.user.alias;
    std::string name = e.name;
    Server* server = s.server.get();
    // The job owns its strings and takes nothing from the session, while this coroutine waits for
    // it to end.
    auto job = [server, name, who] { return ask_event_run(*server, name, who); };
    const std::optional<std::string> refused = co_await run_blocking(std::move(job));
    // A value is the reason the request was turned down; no value means there is nothing to
    // report.
    if (refused) {
      const std::string line = term_styled_line(t, Style::Refusal, *refused);
      co_await term_print(t, line);
    }
    // The next pass clears the screen, so without this wait a refusal or notice would vanish
    // unread.
    co_await term_pause(t);
  }
}

}  // namespace kestrove
