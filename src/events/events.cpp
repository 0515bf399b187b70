/*
 * Runs the BBS's background work: timed events, requested events and jobs, network exchanges,
 * nightly upkeep, list import and disk checks. A ticker feeds ticks into the same queue that
 * carries outside requests, and one consumer serves the items in turn, so two runs started here
 * don't overlap. A tick walks through the kinds of work and asks event_due, which remembers its
 * answers in the database; run_event carries one event from its history row to its log lines. The
 * scheduler state made at the start is shared by reference between later ticks and requests, while
 * database and child-process work goes through run_blocking.
 */
#include "events/cancel.hpp"
#include "events/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/events.hpp"
#include "db/log.hpp"
#include "ftn/settings.hpp"
#include "qwk/net.hpp"
#include "rules/qwk/qwkhub.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"
#include "textkit/utf8.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// The scheduler's and the upkeep's records, apart from the server's own.
constexpr auto plog = &module_logger<"kestrove::events">;

// Folds ASCII letters alone, so other bytes, including those of UTF-8 letters, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Takes the whole text or nothing: "12x", an empty text and a number beyond 64 bits give none. The
// plus sign is removed by hand because from_chars does not accept one.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Uses localtime_r with its own buffer, since the due tests run through run_blocking and must not
// share localtime's static result.
std::tm local_tm(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The result must fit in 64 bytes with its terminator; strftime returns 0 otherwise, which gives
// an empty text.
std::string local_text(int64_t t, const char* fmt) {
  std::tm tm = local_tm(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// ---- Due test -----------------------------------------------------------------

bool event_due(const Db& db, const Event& e) {
  // The test also records its answer under this key, so a true result uses up the slot: the caller
  // must run the event then, and asking twice does not give true twice. Events with equal names
  // share one record.
  const std::string key = "event:" + e.name;
  std::optional<std::string> record;
  try {
    record = kv_get(db, key);
  } catch (const std::exception& ex) {
    // A failed read counts as no record. An interval event then looks due at once, while a daily
    // one is treated as seen for the first time.
    plog()->debug("events: reading {}: {}", key, ex.what());
  }
  auto store = [&](const std::string& v) {
    try {
      kv_set(db, key, v);
    } catch (const std::exception& ex) {
      plog()->warn("events: storing {}: {}", key, ex.what());
    }
  };
  const int64_t now = now_unix();
  if (e.every_minutes > 0) {
    // A missing or unreadable record counts as time 0, so a new interval event is due at its first
    // test.
    const int64_t last = record ? parse_i64(*record).value_or(0) : 0;
    // Wide: a stored value far in the past or future must not overflow.
    if (__int128(now) - last < __int128(e.every_minutes) * 60) return false;
    // Stored before the run starts, so the interval is measured from one due test to the next, not
    // from the end of the run, and a failing run is not tried again until the interval has passed.
    store(std::to_string(now));
    return true;
  }
  const auto colon = e.time.find(':');
  if (colon == std::string::npos) return false;
  const auto hour = parse_u32(std::string_view(e.time).substr(0, colon));
  const auto minute = parse_u32(std::string_view(e.time).substr(colon + 1));
  if (!hour || !minute) return false;
  const std::string today = local_text(now, "%Y-%m-%d");
  // The daily record is a local date, so an event whose time has been handled today stays quiet
  // until the date changes.
  if (record && *record == today) return false;
  const std::tm tm = local_tm(now);
  const int64_t minute_now = int64_t(tm.tm_hour) * 60 + tm.tm_min;
  // Both sides are minutes since local midnight: "03:30" gives 210, and at 04:10 the clock gives
  // 250, so the time has passed. Any later tick of the day still catches it.
  const int64_t target = int64_t(*hour) * 60 + int64_t(*minute);
  if (minute_now < target) {
    // Marks an event first seen before its time, so that the test after that time finds a record
    // and returns true the same day.
    if (!record) store("never");
    return false;
  }
  store(today);
  // Without a record the event was first seen after its time, so today is written but nothing
  // runs. An event for 03:00 added at 15:00 thus waits for the next day instead of starting at
  // once.
  return record.has_value();
}

// Reads "event:NAME", optionally followed by a tab and who asked; without the tab the asker is
// "sysop". The first event of that name wins, whether enabled or not, and it is returned as a copy
// that does not depend on the settings staying loaded.
std::optional<std::pair<Event, std::string>> parse_event_request(const Config& c, std::string_view item) {
  if (!item.starts_with("event:")) return std::nullopt;
  std::string_view rest = item.substr(6);
  std::string who = "sysop";
  if (auto tab = rest.find('\t'); tab != std::string_view::npos) {
    who = std::string(rest.substr(tab + 1));
    rest = rest.substr(0, tab);
  }
  for (const Event& e : c.main.event)
    if (iequals(e.name, rest)) return std::pair{e, who};
  return std::nullopt;
}

// ---- Output -------------------------------------------------------------------

std::string output_tail(std::string_view text, size_t n) {
  // Decoded first: damaged UTF-8 becomes U+FFFD, and the limit counts
  // characters, not bytes.
  std::u32string all;
  for (size_t pos = 0; pos < text.size();) all.push_back(textkit::utf8_next(text, pos));
  auto space = [](char32_t c) {
    // The carriage return is in this set, so lines ending in CR LF lose it, and lines of blanks
    // alone become empty and are dropped below.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  // The views point into `all`, which must stay unchanged until the lines are joined.
  std::vector<std::u32string_view> lines;
  std::u32string_view rest(all);
  while (true) {
    const size_t nl = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, nl);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::u32string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 25 lines left and n = 20, the first five are skipped. Blank lines were dropped before, so
  // they do not use up the count.
  const size_t first = lines.size() > n ? lines.size() - n : 0;
  std::u32string joined;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += U'\n';
    joined += lines[i];
  }
  // Cuts from the front, so the end of the output survives; the first kept line may begin in the
  // middle.
  if (joined.size() > 2000) joined.erase(0, joined.size() - 2000);
  std::string out;
  for (char32_t c : joined) textkit::utf8_append(out, c);
  return out;
}

// ---- Event runs ---------------------------------------------------------------

namespace {

// Kills the run's child when the run is abandoned (the coroutine destroyed
// while the child still runs): the server is stopping.
struct ChildKiller {
  // Shared with the job that starts the child, so the slot stays valid for that job even after
  // this object is gone. Zero means there is no child to kill.
  ChildSlot slot = std::make_shared<std::atomic<int>>(0);
  ChildKiller() = default;
  ChildKiller(const ChildKiller&) = delete;
  ChildKiller& operator=(const ChildKiller&) = delete;
  ~ChildKiller() {
    // The exchange takes the pid out in one step, so it cannot be taken twice. The negative pid
    // addresses the whole process group, which reaches the programs a shell has started; the test
    // for above zero matters because kill with 0 would signal the server's own group.
    const int pid = slot->exchange(0);
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
};

// `code` stays empty when there is no exit status to show: for a built-in job, a child ended by a
// signal, or a run that threw.
struct Outcome {
  bool ok = false;
  std::optional<int64_t> code;
  std::string result, output;
};

// An exit code of 0 is the one success; a missing code means a signal and leaves `ok` false. A DOS
// run keeps no output, so its history row shows the result text alone.
Outcome command_outcome(const CommandOutcome& c, bool dos) {
  Outcome o;
  if (c.code) {
    o.code = *c.code;
    o.ok = *c.code == 0;
    if (dos) o.result = "DOSBox finished (" + std::to_string(*c.code) + ")";
    else o.result = o.ok ? "finished" : "exit code " + std::to_string(*c.code);
  } else {
    o.result = dos ? "DOSBox ended by a signal" : "ended by a signal";
  }
  if (!dos) o.output = output_tail(c.output, 20);
  return o;
}

// Writes one activity-log line for node 0. Both arguments are taken by value and moved into the
// job, so nothing refers to a caller's text while the write is pending.
asio::awaitable<void> log0(const Db& db, std::string text) {
  auto job = [db, text = std::move(text)] { db_log(db, 0, text); };
  co_await run_blocking(std::move(job));
}

}  // namespace

// Carries one run through in a fixed order: open the history row, wait for doors if exclusive,
// run, close the row, log the outcome, clear the running and waiting marks, prune. A failure of
// the job itself becomes the outcome text and does not leave this function; an error from the
// database steps around it does.
asio::awaitable<void> run_event(std::shared_ptr<Server> s, Event e, std::string who, JobSettings settings,
                                std::chrono::seconds dos_limit) {
  const Db db = s->db;
  auto start = [db, name = e.name, who] { return start_event_run(db, name, who); };
  // The row is opened before the exclusive wait, so the time spent waiting belongs to the run in
  // the history.
  const int64_t id = co_await run_blocking(std::move(start));
  if (e.exclusive) {
    const auto pause = std::chrono::seconds(10);
    // At most 360 looks 10 seconds apart, which is one hour. After that the event runs even if a
    // door is still open.
    for (int look = 0; look < 360; ++look) {
      const bool busy = s->node_doors.with([](const auto& m) { return !m.empty(); });
      if (!busy) break;
      co_await timers().sleep_for(pause);
    }
  }
  set_running_event(e.name);
  const std::string started = "event " + e.name + " started" + (who == "timed" ? "" : " (" + who + ")");
  co_await log0(db, started);
  auto mark_job = [db] { return max_log_id(db); };
  // Taken after the "started" line is written, so that line is not collected as output of the job.
  const std::optional<int64_t> mark = co_await run_blocking(std::move(mark_job));
  // Read after the wait, so paths follow settings replaced meanwhile; the event itself is the copy
  // made when the run was asked for.
  const auto cfg = current_config(*s);
  Outcome out;
  std::optional<std::string> failure;
  try {
    if (is_builtin_job(e.run)) {
      JobContext ctx{e.run, settings, s};
      co_await run_job(std::move(ctx));
      std::string text;
      if (mark) {
        auto read = [db, from = *mark] { return node0_log_after(db, from); };
        const std::vector<std::string> lines = co_await run_blocking(std::move(read));
        for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
      } else {
        // Without the mark (its failure is logged) the job's lines cannot be told from older ones.
        text = "(the job's lines are in the activity log: where they start could not be read)";
      }
      // A built-in job reports failure by throwing, so getting here means success.
      out = {true, std::nullopt, "done", output_tail(text, 20)};
    } else {
      // Lives in the coroutine's frame, so destroying a suspended run also runs its destructor.
      ChildKiller killer;
      auto slot = killer.slot;
      // Captures by value, because the blocking job can outlast this coroutine's frame when the
      // run is abandoned.
      auto child = [cfg, e, slot, dos_limit]() -> CommandOutcome {
        if (e.dos) return run_dos_event(*cfg, e, dos_limit, slot);
        const auto dir = e.dir.empty() ? cfg->home : resolve_bbs_path(*cfg, e.dir);
        return run_shell_command(e.run, dir, slot);
      };
      const CommandOutcome c = co_await run_blocking(std::move(child));
      out = command_outcome(c, e.dos);
    }
  } catch (const std::exception& ex) {
    // Must be called inside the handler, as it rethrows the exception being handled. A stopped
    // scheduler leaves here with the history row still open; scheduler_start deals with such rows
    // through fail_interrupted_runs.
    rethrow_if_cancelled(ex);
    failure = to_error(ex).joined();
  }
  if (failure) out = {false, std::nullopt, *failure, ""};
  // The history row is closed before the outcome line is logged, so whoever
  // sees the line finds the row finished.
  auto finish = [db, id, out] { finish_event_run(db, id, out.ok, out.code, out.result, out.output); };
  co_await run_blocking(std::move(finish));
  const std::string line = "event " + e.name + (failure ? " failed: " : ": ") + out.result;
  co_await log0(db, line);
  set_running_event(std::nullopt);
  // Cleared after the run rather than at its start, so the request stays marked while the event is
  // at work.
  clear_waiting_request(e.name);
  auto prune = [db] { prune_event_runs(db); };
  co_await run_blocking(std::move(prune));
}

// ---- The scheduler ------------------------------------------------------------

namespace {

// A null pointer without an error text means the file is missing; with one, the file was bad.
// Callers need the difference: the first clears the settings, the second keeps the old ones.
struct Loaded {
  std::shared_ptr<const ftn::FtnConfig> ftn;
  std::shared_ptr<const qwk::QwkConfig> qwk;
  std::optional<std::string> ftn_error, qwk_error;
};

// ftn.toml and qwk.toml of the BBS folder: a missing file is no settings,
// a bad one an error text.
Loaded load_network_settings(const Config& c) {
  // Each file has its own try, so a bad ftn.toml does not keep qwk.toml from loading.
  Loaded l;
  try {
    if (auto f = ftn::check_ftn_config(c.home)) l.ftn = std::make_shared<const ftn::FtnConfig>(std::move(*f));
  } catch (const std::exception& e) {
    l.ftn_error = to_error(e).joined();
  }
  try {
    if (auto q = check_qwk_config(c)) l.qwk = std::make_shared<const qwk::QwkConfig>(std::move(*q));
  } catch (const std::exception& e) {
    l.qwk_error = to_error(e).joined();
  }
  return l;
}

}  // namespace

// Prepares the state that ticks and requests share. Bad network settings are logged and leave
// their pointer null, so the scheduler starts without them.
asio::awaitable<SchedulerState> scheduler_start(std::shared_ptr<Server> s) {
  SchedulerState st;
  st.seen = current_config(*s);
  const Db db = s->db;
  auto repair = [db] { fail_interrupted_runs(db); };
  // Must come before the first run_event, or a row just opened by this process would be among
  // those repaired.
  co_await run_blocking(std::move(repair));
  const auto cfg = st.seen;
  auto load = [cfg] { return load_network_settings(*cfg); };
  Loaded l = co_await run_blocking(std::move(load));
  if (l.ftn_error) {
    plog()->error("{}", *l.ftn_error);
    const std::string line = "FidoNet settings: " + *l.ftn_error;
    co_await log0(db, line);
  }
  if (l.qwk_error) {
    plog()->error("{}", *l.qwk_error);
    const std::string line = "QWK settings: " + *l.qwk_error;
    co_await log0(db, line);
  }
  st.settings.ftn = l.ftn;
  st.settings.qwk = l.qwk;
  // The links are called with the settings of the start for the whole run,
  // as the mailer answers and polls with them.
  st.settings.shared_ftn = l.ftn;
  if (l.ftn) {
    // A mailer that only calls out needs no listen address, so one link with poll set is enough to
    // want it.
    const bool polls = std::any_of(l.ftn->link.begin(), l.ftn->link.end(), [](const auto& k) { return k.poll; });
    st.mailer_wanted = !l.ftn->listen.empty() || polls;
    if (st.mailer_wanted)
      plog()->info("binkp mailer started (listen {}, polling {})", l.ftn->listen, polls ? "true" : "false");
    else
      plog()->info("FidoNet settings loaded; the mailer is off (no listen address, no links with poll = true)");
  }
  // Older files set the mailer's address here; it starts nothing now. Said
  // only when it differs from where the mailer really listens.
  const std::string& old = cfg->main.servers.binkp;
  const std::string listening = l.ftn ? l.ftn->listen : std::string();
  if (!old.empty() && old != listening) {
    std::string where = "ftn.toml is missing";
    if (l.ftn) where = listening.empty() ? "it is empty" : "it is \"" + listening + "\"";
    plog()->warn(
        "[servers] binkp = \"{}\" starts nothing: the binkp mailer listens where ftn.toml's `listen` says ({})",
        old, where);
  }
  co_return st;
}

// Goes through the steps strictly in order, awaiting each, so a long event holds back everything
// after it. The state is changed only between awaits of this one consumer and needs no lock.
asio::awaitable<void> scheduler_tick(std::shared_ptr<Server> s, SchedulerState& st) {
  const Db db = s->db;
  // 1. The settings were replaced: read the network settings again.
  auto cfg = current_config(*s);
  // Compares pointers, not contents: a replaced configuration is a new object. `seen` keeps the
  // old one alive, so its address cannot be reused and mistaken for no change.
  if (cfg != st.seen) {
    st.seen = cfg;
    auto load = [cfg] { return load_network_settings(*cfg); };
    Loaded l = co_await run_blocking(std::move(load));
    if (l.ftn_error) {
      const std::string line = "FidoNet settings: " + *l.ftn_error;
      co_await log0(db, line);
    } else {
      // Reached for a good file and for a missing one, where the null pointer switches the network
      // off. A bad file leaves the last good settings in use. `shared_ftn` is not touched here.
      st.settings.ftn = l.ftn;
    }
    if (l.qwk_error) {
      const std::string line = "QWK settings: " + *l.qwk_error;
      co_await log0(db, line);
    } else {
      st.settings.qwk = l.qwk;
    }
  }
  // 2. Automatic QWK exchanges.
  if (const auto qwk = st.settings.qwk) {
    for (const auto& hub : qwk->hub) {
      if (!hub.enabled || hub.poll_minutes == 0) continue;
      // Steady time keeps the interval free of changes to the wall clock. The times live in memory
      // only, so after a restart an enabled hub is exchanged at the first tick.
      const auto now = clock().now_steady();
      const auto it = st.hub_exchanged.find(hub.id);
      if (it != st.hub_exchanged.end() && now - it->second < std::chrono::seconds(int64_t(hub.poll_minutes) * 60))
        continue;
      // Noted before the attempt, so a hub that fails waits its full interval instead of being
      // called at every tick.
      st.hub_exchanged[hub.id] = now;
      JobContext ctx{"qwk-exchange:" + hub.id, st.settings, s};
      std::optional<std::string> chain;
      try {
        co_await run_job(std::move(ctx));
      } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
        // The error is kept and logged after the handler, because co_await is not allowed inside a
        // catch block. The loop then goes on to the next hub.
        chain = to_error(e).joined();
      }
      if (chain) {
        const std::string line = "qwk-exchange:" + hub.id + ": " + *chain;
        co_await log0(db, line);
      }
    }
  }
  // 3. Timed events, one after the other.
  for (const Event& e : cfg->main.event) {
    if (!e.enabled) continue;
    auto due_job = [db, e] { return event_due(db, e); };
    const bool due = co_await run_blocking(std::move(due_job));
    if (!due) continue;
    const std::string who = "timed";
    co_await run_event(s, e, who, st.settings);
  }
  // 4. The nightly upkeep; it reports its own failures to both logs.
  {
    // Uses the same event_due record as the configured events, but runs run_maintenance directly,
    // without a history row.
    const Event nightly = nightly_maintenance_event();
    auto due_job = [db, nightly] { return event_due(db, nightly); };
    const bool due = co_await run_blocking(std::move(due_job));
    if (due) {
      auto upkeep = [s] { run_maintenance(*s); };
      try {
        co_await run_blocking(std::move(upkeep));
      } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
        // Already in the activity log and the process log.
      }
    }
  }
  // 5. The BBS-list import.
  if (cfg->main.bbslist.enabled && cfg->main.bbslist.import_hours != 0) {
    // A made-up event that exists only to borrow event_due's interval test and its database
    // record; the job is started by name below.
    Event e;
    e.name = "bbslist-import";
    // Hours become minutes in 32 bits: 24 gives 1440, and 71582788 gives 4294967280, the last
    // product that fits. Anything larger is held at the maximum instead of wrapping to a short
    // interval.
    e.every_minutes = cfg->main.bbslist.import_hours > 71582788 ? 4294967295u : cfg->main.bbslist.import_hours * 60;
    e.run = "bbslist";
    auto due_job = [db, e] { return event_due(db, e); };
    const bool due = co_await run_blocking(std::move(due_job));
    if (due) {
      JobContext ctx{"bbslist", st.settings, s};
      std::optional<std::string> chain;
      try {
        co_await run_job(std::move(ctx));
      } catch (const std::exception& ex) {
        rethrow_if_cancelled(ex);
        chain = to_error(ex).joined();
      }
      if (chain) {
        const std::string line = "BBS list: " + *chain;
        co_await log0(db, line);
      }
    }
  }
  // 6. The disk-space check, at most every ten minutes.
  const auto now = clock().now_steady();
  // An empty time means no check yet, so the first tick makes one.
  if (!st.last_disk_check || now - *st.last_disk_check >= std::chrono::seconds(600)) {
    st.last_disk_check = now;
    auto check = [s, cfg] { return check_disk_space(*cfg, *s); };
    const std::optional<std::string> warning = co_await run_blocking(std::move(check));
    if (warning) plog()->warn("{}", *warning);
  }
}

// Serves one request from outside the ticker. "event:" items go through run_event with its history
// row; anything else is taken as a job name for run_job, and only its failure is logged here.
asio::awaitable<void> scheduler_serve(std::shared_ptr<Server> s, SchedulerState& st, std::string item) {
  if (item.starts_with("event:")) {
    const auto cfg = current_config(*s);
    auto req = parse_event_request(*cfg, item);
    if (req) {
      co_await run_event(s, req->first, req->second, st.settings);
    } else {
      const std::string rest = item.substr(6);
      const std::string name = rest.substr(0, rest.find('\t'));
      // The event was removed or renamed after it was asked for, so run_event will not be there to
      // clear the waiting mark.
      clear_waiting_request(name);
      const std::string line = "event " + name + ": not in the settings any more";
      co_await log0(s->db, line);
    }
    co_return;
  }
  JobContext ctx{item, st.settings, s};
  std::optional<std::string> chain;
  try {
    co_await run_job(std::move(ctx));
  } catch (const std::exception& ex) {
    rethrow_if_cancelled(ex);
    chain = to_error(ex).joined();
  }
  if (chain) {
    plog()->warn("job {}: {}", item, *chain);
    const std::string line = item + ": " + *chain;
    co_await log0(s->db, line);
  }
}

namespace {

// Queued by the scheduler's own ticker; a NUL can never start a job name.
const std::string kTick("\0tick", 5);

// A tick every 30 seconds, the first at once. The ticks go into the event
// queue, so the ticks that come while a run goes on wait there and are
// served one after the other afterwards, none skipped.
asio::awaitable<void> ticker(std::shared_ptr<Server> s) {
  // The next time is counted from the planned one, not from when the ticker woke, so small delays
  // do not add up.
  auto next = timers().now();
  const auto period = std::chrono::seconds(30);
  for (;;) {
    co_await timers().sleep_until(next);
    // A refused send means the queue no longer takes items, which ends the ticker.
    if (!s->events.send(kTick)) co_return;
    next += period;
  }
}

// Takes items until the queue gives none. An error in one item is logged and the loop goes on; a
// cancellation leaves it. The state and the queue belong to serve_queue's frame, which must
// outlive this coroutine.
asio::awaitable<void> serve_items(std::shared_ptr<Server> s, SchedulerState& st, Receiver<std::string>& queue) {
  while (true) {
    std::optional<std::string> item = co_await queue.receive();
    if (!item) break;
    try {
      if (*item == kTick) {
        co_await scheduler_tick(s, st);
      } else {
        std::string it = std::move(*item);
        co_await scheduler_serve(s, st, std::move(it));
      }
    } catch (const std::exception& ex) {
      rethrow_if_cancelled(ex);
      plog()->error("events: {}", to_error(ex).joined());
    }
  }
}

// The mailer ends only when it could not start; the scheduler goes on.
asio::awaitable<void> mailer_task(MailerFn mailer, std::shared_ptr<const ftn::FtnConfig> cfg,
                                  std::shared_ptr<Server> s) {
  // The error must stop here: the && in serve_queue cancels the other side when one throws, so a
  // mailer that failed would take the event queue down with it.
  try {
    co_await mailer(std::move(cfg), std::move(s));
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    plog()->error("binkp mailer: {}", e.what());
  }
}

// Owns the state and the receiving end for the scheduler's whole life. Ticks and requests sent
// while scheduler_start is working wait in the queue until it has finished.
asio::awaitable<void> serve_queue(std::shared_ptr<Server> s, Receiver<std::string> queue, MailerFn mailer) {
  using namespace asio::experimental::awaitable_operators;
  auto start = scheduler_start(s);
  SchedulerState st = co_await std::move(start);
  // Decided once, from the settings of the start; a later change to ftn.toml does not start a
  // mailer.
  if (mailer && st.mailer_wanted) {
    // Beside the queue, as one task: dropping the scheduler stops the mailer.
    auto items = serve_items(s, st, queue);
    auto mail = mailer_task(std::move(mailer), st.settings.shared_ftn, s);
    auto both = std::move(items) && std::move(mail);
    co_await std::move(both);
  } else {
    auto items = serve_items(s, st, queue);
    co_await std::move(items);
  }
}

}  // namespace

// Joins the ticker and the consumer into one task, so an error leaving either cancels the other,
// and destroying the task drops both.
asio::awaitable<void> event_scheduler(std::shared_ptr<Server> s, Receiver<std::string> queue, MailerFn mailer) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto tick = ticker(s);
  auto serve = serve_queue(s, std::move(queue), std::move(mailer));
  auto both = std::move(tick) && std::move(serve);
  co_await std::move(both);
}

void register_events(Registry& r, MailerFn mailer) {
  // The mailer is captured and copied for each call, so the stored function can be called again.
  r.set_scheduler([mailer](std::shared_ptr<Server> s, Receiver<std::string> queue) {
    return event_scheduler(std::move(s), std::move(queue), mailer);
  });
  r.add_start_sweep(mend_backup_modes);
}

}  // namespace kestrove
