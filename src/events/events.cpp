#include "events/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "base/timer.hpp"
#include "db/call.hpp"
#include "db/events.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"

namespace kestrove {

namespace asio = boost::asio;

namespace {

// Queued by the scheduler's own ticker; a NUL can never start a job name.
const std::string kTick("\0tick", 5);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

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

std::tm local_tm(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string local_text(int64_t t, const char* fmt) {
  std::tm tm = local_tm(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::mutex running_mutex;
std::optional<std::string> running_name;
std::mutex waiting_mutex;
std::set<std::string> waiting_names;

}  // namespace

// ---- Due test -----------------------------------------------------------------

bool event_due(const Db& db, const Event& e) {
  const std::string key = "event:" + e.name;
  std::optional<std::string> record;
  try {
    record = kv_get(db, key);
  } catch (const std::exception& ex) {
    spdlog::debug("events: reading {}: {}", key, ex.what());
  }
  auto store = [&](const std::string& v) {
    try {
      kv_set(db, key, v);
    } catch (const std::exception& ex) {
      spdlog::warn("events: storing {}: {}", key, ex.what());
    }
  };
  const int64_t now = now_unix();
  if (e.every_minutes > 0) {
    const int64_t last = record ? parse_i64(*record).value_or(0) : 0;
    if (now - last < int64_t(e.every_minutes) * 60) return false;
    store(std::to_string(now));
    return true;
  }
  const auto colon = e.time.find(':');
  if (colon == std::string::npos) return false;
  const auto hour = parse_u32(std::string_view(e.time).substr(0, colon));
  const auto minute = parse_u32(std::string_view(e.time).substr(colon + 1));
  if (!hour || !minute) return false;
  const std::string today = local_text(now, "%Y-%m-%d");
  if (record && *record == today) return false;
  const std::tm tm = local_tm(now);
  const int64_t minute_now = int64_t(tm.tm_hour) * 60 + tm.tm_min;
  const int64_t target = int64_t(*hour) * 60 + int64_t(*minute);
  if (minute_now < target) {
    if (!record) store("never");
    return false;
  }
  store(today);
  return record.has_value();
}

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
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\f' || line.back() == '\v'))
      line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  // Keep the last 2000 characters, counted as UTF-8 scalar values.
  size_t count = 0, cut = out.size();
  for (size_t i = out.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(out[i - 1]) & 0xC0) != 0x80) {
      if (++count > 2000) break;
      cut = i - 1;
    }
  }
  return count > 2000 ? out.substr(cut) : out;
}

// ---- Commands -----------------------------------------------------------------

CommandOutcome run_shell_command(const std::string& command, const std::filesystem::path& dir) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(system_error_text(errno)).with("making a pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw Error(system_error_text(err)).with("making a pipe");
  }
  // Prepared before the fork: the child only calls async-signal-safe functions.
  const std::string dir_text = dir.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw Error(system_error_text(err)).with("starting /bin/sh");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
      ::_exit(127);
    if (::chdir(dir_text.c_str()) != 0) {
      static const char msg[] = "cannot enter the working folder\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string out, err;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, size_t(n));
        // Only the tail is ever kept: bound what a chatty command costs.
        std::string& s = i == 0 ? out : err;
        if (s.size() > (1u << 20)) s.erase(0, s.size() - (1u << 19));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandOutcome r;
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.output = out + err;
  return r;
}

// ---- Jobs ---------------------------------------------------------------------

bool is_builtin_job(std::string_view run) {
  for (const char* n : {"export", "backup", "bbslist", "ftn-poll", "ftn-toss", "maintenance", "qwk-exchange"})
    if (run == n) return true;
  return false;
}

void run_job(Server& s, const std::string& name) {
  const std::string kind = name.substr(0, name.find(':'));
  if (kind == "backup") {
    run_backup_job(s);
    return;
  }
  if (kind == "maintenance") {
    run_maintenance(s);
    return;
  }
  if (kind == "export" || kind == "bbslist" || kind == "ftn-toss" || kind == "ftn-poll" ||
      kind == "qwk-exchange")
    throw Error("the " + kind + " job is not part of this build yet");
  throw Error("unknown job " + name);
}

// ---- Event runs ---------------------------------------------------------------

asio::awaitable<void> run_event(std::shared_ptr<Server> s, Event e, std::string who) {
  const Db db = s->db;
  const int64_t id = co_await run_blocking([db, name = e.name, who] { return start_event_run(db, name, who); });
  if (e.exclusive) {
    for (int look = 0; look < 360; ++look) {
      const bool busy = s->node_doors.with([](const auto& m) { return !m.empty(); });
      if (!busy) break;
      co_await timers().sleep_for(std::chrono::seconds(10));
    }
  }
  set_running_event(e.name);
  co_await db_log_async(db, 0, "event " + e.name + " started" + (who == "timed" ? "" : " (" + who + ")"));
  const auto cfg = current_config(*s);
  struct Outcome {
    bool ok = false;
    std::optional<int64_t> code;
    std::string result, output;
  };
  Outcome out;
  bool failed = false;
  try {
    out = co_await run_blocking([s, e, cfg, db]() -> Outcome {
      const int64_t mark = max_log_id(db);
      if (is_builtin_job(e.run)) {
        run_job(*s, e.run);
        std::string lines;
        for (const auto& l : node0_log_after(db, mark)) lines += (lines.empty() ? "" : "\n") + l;
        return {true, std::nullopt, "done", output_tail(lines, 20)};
      }
      if (e.dos) throw Error("DOS events need the DOS door layer, which is not part of this build yet");
      const auto dir = e.dir.empty() ? cfg->home : resolve_bbs_path(*cfg, e.dir);
      CommandOutcome c = run_shell_command(e.run, dir);
      Outcome o;
      o.output = output_tail(c.output, 20);
      if (c.code) {
        o.code = *c.code;
        o.ok = *c.code == 0;
        o.result = o.ok ? "finished" : "exit code " + std::to_string(*c.code);
      } else {
        o.result = "ended by a signal";
      }
      return o;
    });
  } catch (const std::exception& ex) {
    out = {false, std::nullopt, to_error(ex).joined(), ""};
    failed = true;
  }
  co_await db_log_async(db, 0, "event " + e.name + (failed ? " failed: " : ": ") + out.result);
  co_await run_blocking([db, id, out] {
    finish_event_run(db, id, out.ok, out.code, out.result, out.output);
    prune_event_runs(db);
  });
  set_running_event(std::nullopt);
  clear_waiting_request(e.name);
}

// ---- The scheduler ------------------------------------------------------------

namespace {

struct SchedulerState {
  std::optional<Clock::steady_point> last_disk_check;
};

SchedulerState& state_of(Server& s) {
  // One scheduler per server; the state lives as long as the process.
  static std::mutex m;
  static std::map<Server*, SchedulerState> states;
  std::lock_guard lk(m);
  return states[&s];
}

}  // namespace

asio::awaitable<void> scheduler_tick(std::shared_ptr<Server> s) {
  const auto cfg = current_config(*s);
  const Db db = s->db;
  for (const Event& e : cfg->main.event) {
    if (!e.enabled) continue;
    if (co_await run_blocking([db, e] { return event_due(db, e); })) co_await run_event(s, e, "timed");
  }
  Event nightly;
  nightly.name = "maintenance";
  nightly.time = "00:05";
  nightly.run = "maintenance";
  if (co_await run_blocking([db, nightly] { return event_due(db, nightly); })) {
    try {
      co_await run_blocking([s] { run_maintenance(*s); });
    } catch (const std::exception& ex) {
      // run_maintenance has written its own activity line; the process log
      // keeps the chain for the operator.
      spdlog::debug("nightly maintenance: {}", to_error(ex).joined());
    }
  }
  auto& st = state_of(*s);
  const auto now = clock().now_steady();
  if (!st.last_disk_check || now - *st.last_disk_check >= std::chrono::seconds(600)) {
    st.last_disk_check = now;
    auto warning = co_await run_blocking([s, cfg] { return check_disk_space(*cfg, *s); });
    if (warning) spdlog::warn("{}", *warning);
  }
}

asio::awaitable<void> scheduler_serve(std::shared_ptr<Server> s, std::string item) {
  if (item.starts_with("event:")) {
    const auto cfg = current_config(*s);
    if (auto req = parse_event_request(*cfg, item)) {
      co_await run_event(s, std::move(req->first), std::move(req->second));
    } else {
      std::string name = item.substr(6, item.find('\t') == std::string::npos ? std::string::npos
                                                                              : item.find('\t') - 6);
      clear_waiting_request(name);
      co_await db_log_async(s->db, 0, "event " + name + ": not in the settings any more");
    }
    co_return;
  }
  std::optional<std::string> chain;
  try {
    co_await run_blocking([s, item] { run_job(*s, item); });
  } catch (const std::exception& ex) {
    chain = to_error(ex).joined();
  }
  if (chain) {
    spdlog::warn("job {}: {}", item, *chain);
    co_await db_log_async(s->db, 0, item + ": " + *chain);
  }
}

asio::awaitable<void> event_scheduler(std::shared_ptr<Server> s, Receiver<std::string> queue) {
  using namespace asio::experimental::awaitable_operators;
  co_await run_blocking([db = s->db] { fail_interrupted_runs(db); });
  // The ticker queues a tick every 30 seconds, the first at once; ticks that
  // come while a run goes on wait in the queue and are served afterwards.
  auto ticker = [](std::shared_ptr<Server> s) -> asio::awaitable<void> {
    auto next = timers().now();
    for (;;) {
      co_await timers().sleep_until(next);
      if (!s->events.send(kTick)) co_return;
      next += std::chrono::seconds(30);
    }
  };
  auto serve = [](std::shared_ptr<Server> s, Receiver<std::string> queue) -> asio::awaitable<void> {
    while (auto item = co_await queue.receive()) {
      try {
        if (*item == kTick) co_await scheduler_tick(s);
        else co_await scheduler_serve(s, std::move(*item));
      } catch (const std::exception& ex) {
        spdlog::error("events: {}", to_error(ex).joined());
      }
    }
  };
  co_await (ticker(s) && serve(s, std::move(queue)));
}

// ---- Running and waiting state ------------------------------------------------

void set_running_event(std::optional<std::string> name) {
  std::lock_guard lk(running_mutex);
  running_name = std::move(name);
}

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
  if (!found) return "There is no event called " + std::string(name) + ".";
  std::lock_guard lk(waiting_mutex);
  if (!waiting_names.insert(found->name).second)
    return found->name + " is already waiting to run or running.";
  if (!s.events.send("event:" + found->name + "\t" + std::string(who))) {
    waiting_names.erase(found->name);
    return std::string("The event thread isn't running.");
  }
  db_log(s.db, 0, std::string(who) + " asked to run event " + found->name + " now");
  return std::nullopt;
}

std::string event_state_text(std::string_view name) {
  {
    std::lock_guard lk(running_mutex);
    if (running_name && iequals(*running_name, name)) return "running";
  }
  std::lock_guard lk(waiting_mutex);
  return waiting_names.count(std::string(name)) ? "waiting" : "";
}

std::string event_when_text(const Event& e) {
  if (e.every_minutes != 0) return "every " + std::to_string(e.every_minutes) + " min";
  if (!e.time.empty()) return "daily " + e.time;
  return "no time set";
}

std::string run_duration_text(int64_t start, int64_t end) {
  if (end == 0) return "-";
  const int64_t d = end - start < 0 ? 0 : end - start;
  if (d < 60) return std::to_string(d) + "s";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(d / 60), static_cast<long long>(d % 60));
  return buf;
}

void register_events(Registry& r) { r.set_scheduler(event_scheduler); }

}  // namespace kestrove
