// Menu scripts: the engine set-up with the thirteen script functions, the
// bridge from the script thread to the session task, and the runner that
// serves a script's requests on the session task.
#include "shell/script.hpp"
#include "rules/settings/menus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "rules/access.hpp"
#include "base/blocking.hpp"
#include "base/blocking_wait.hpp"
#include "db/call.hpp"
#include "base/charset.hpp"
#include "db/records.hpp"
#include "base/unicase.hpp"
#include "term/display.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "rhai/engine.hpp"
#include "session/db_atcodes.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "shell/shell.hpp"
#include "base/text.hpp"
#include "base/deadline.hpp"
#include "base/timer.hpp"
#include "term/styled.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

// ---- Replies ------------------------------------------------------------------------

ScriptReplySender& ScriptReplySender::operator=(ScriptReplySender&& o) noexcept {
  if (this != &o) {
    close();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void ScriptReplySender::send(ScriptReply reply) {
  if (!slot_) return;
  {
    std::lock_guard lk(slot_->mutex);
    if (!slot_->closed) slot_->reply = std::move(reply);
    slot_->closed = true;
  }
  slot_->ready.notify_one();
  slot_.reset();
}

void ScriptReplySender::close() {
  if (!slot_) return;
  {
    std::lock_guard lk(slot_->mutex);
    slot_->closed = true;
  }
  slot_->ready.notify_one();
  slot_.reset();
}

// ---- The script side ---------------------------------------------------------------

namespace {

[[noreturn]] void caller_gone() { throw rhai::Error::thrown(rhai::Value::string("caller gone")); }

// The line length getstr and password ask for: 1 to 255.
size_t line_max(rhai::INT n) {
  if (n < 2) return 1;
  if (n > 255) return 255;
  return size_t(n);
}

std::string reply_text(const ScriptReply& r) {
  if (auto* t = std::get_if<ScriptReply::Text>(&r.v)) return t->text;
  return "";
}

std::optional<bool> reply_bool(const ScriptReply& r) {
  if (auto* b = std::get_if<ScriptReply::Bool>(&r.v)) return b->value;
  return std::nullopt;
}

template <class R>
ScriptReply ask(const Sender<ScriptCall>& tx, R request) {
  ScriptRequest req;
  req.v = std::move(request);
  return script_call_session(tx, std::move(req));
}

}  // namespace

ScriptReply script_call_session(const Sender<ScriptCall>& tx, ScriptRequest request) {
  auto slot = std::make_shared<detail::ScriptReplySlot>();
  if (!tx.send(ScriptCall{std::move(request), ScriptReplySender(slot)})) caller_gone();
  detail::WaitingOnSession waiting;
  std::unique_lock lk(slot->mutex);
  slot->ready.wait(lk, [&] { return slot->closed; });
  if (!slot->reply || std::holds_alternative<ScriptReply::Gone>(slot->reply->v)) caller_gone();
  return std::move(*slot->reply);
}

std::unique_ptr<rhai::Engine> new_script_engine(Sender<ScriptCall> tx,
                                                const std::filesystem::path& modules,
                                                std::shared_ptr<const std::atomic<bool>> cancel) {
  using R = ScriptRequest;
  auto e = std::make_unique<rhai::Engine>();
  e->set_max_expr_depths(64, 64);
  e->set_module_resolver(rhai::file_module_resolver(modules));
  e->set_cancel_flag(std::move(cancel));

  e->register_fn("show", [tx](const std::string& name) -> bool {
    return reply_bool(ask(tx, R::Show{name})).value_or(false);
  });
  // A host print for strings replaces the engine's own for them; other
  // values keep the engine's print (the process's standard output).
  e->register_fn("print", [tx](const std::string& text) { ask(tx, R::Print{text}); });
  e->register_fn("println", [tx](const std::string& text) { ask(tx, R::Print{text + "\r\n"}); });
  e->register_fn("cls", [tx]() { ask(tx, R::Cls{}); });
  e->register_fn("pause", [tx]() { ask(tx, R::Pause{}); });
  e->register_fn("getkey", [tx]() -> std::string { return reply_text(ask(tx, R::GetKey{})); });
  e->register_fn("getstr", [tx](rhai::INT max) -> std::string {
    return reply_text(ask(tx, R::GetStr{line_max(max), false}));
  });
  e->register_fn("password", [tx](rhai::INT max) -> std::string {
    return reply_text(ask(tx, R::GetStr{line_max(max), true}));
  });
  e->register_fn("yes_no", [tx](const std::string& prompt, bool dflt) -> bool {
    return reply_bool(ask(tx, R::YesNo{prompt, dflt})).value_or(false);
  });
  e->register_fn("run", [tx](const std::string& action) -> bool {
    return reply_bool(ask(tx, R::Run{action})).value_or(true);
  });
  e->register_fn("user", [tx](const std::string& field) -> std::string {
    return reply_text(ask(tx, R::UserField{field}));
  });
  e->register_fn("is_sysop", [tx]() -> bool {
    ScriptReply r = ask(tx, R::UserField{"is_sysop"});
    auto* t = std::get_if<ScriptReply::Text>(&r.v);
    return t && t->text == "true";
  });
  e->register_fn("log", [tx](const std::string& text) { ask(tx, R::Log{text}); });
  return e;
}

std::string script_key_name(const Key& key) {
  switch (key.kind) {
    case KeyKind::Enter: return "ENTER";
    case KeyKind::Backspace: return "BACKSPACE";
    case KeyKind::Delete: return "DELETE";
    case KeyKind::Tab: return "TAB";
    case KeyKind::Esc: return "ESC";
    case KeyKind::Up: return "UP";
    case KeyKind::Down: return "DOWN";
    case KeyKind::Left: return "LEFT";
    case KeyKind::Right: return "RIGHT";
    case KeyKind::Home: return "HOME";
    case KeyKind::End: return "END";
    case KeyKind::PgUp: return "PGUP";
    case KeyKind::PgDn: return "PGDN";
    case KeyKind::Insert: return "INSERT";
    case KeyKind::CtrlLeft: return "CTRL-LEFT";
    case KeyKind::CtrlRight: return "CTRL-RIGHT";
    case KeyKind::Ctrl: {
      std::string letter;
      utf8_append(letter, key.ch);
      return fmt::format("CTRL-{}", letter);
    }
    case KeyKind::Char: break;
  }
  std::string ch;
  utf8_append(ch, key.ch);
  return unicode_upper(ch);
}

// ---- The session side ---------------------------------------------------------------

namespace {

// How often the session task looks at the connection while the script
// computes between calls: a caller who hangs up then is noticed this late.
constexpr auto kWatchSlice = 200ms;
// Error texts longer than this are cut for the caller and the process log.
constexpr size_t kProblemTextMax = 2000;

struct ScriptRun {
  ScriptRun(Session& session, std::string script)
      : s(session), name(std::move(script)), cancel(std::make_shared<std::atomic<bool>>(false)) {}
  Session& s;
  std::string name;
  Receiver<ScriptCall> rx;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool go_on = true;
  std::exception_ptr failure;  // the first request that failed
};

// Once a request has failed the call is over: the script is stopped (it may
// have caught "caller gone" and gone on computing).
void record_failure(ScriptRun& run, std::exception_ptr e) {
  if (!run.failure) run.failure = std::move(e);
  run.cancel->store(true);
}

// While the script computes, nobody reads from the connection: look for a
// hang-up (keeping what the caller typed) and for the sysop's put-off.
void watch_caller(ScriptRun& run) {
  Term& t = run.s.term;
  if (run.s.put_off && run.s.put_off->load()) {
    record_failure(run, std::make_exception_ptr(Error::disconnected("put off by the sysop")));
    return;
  }
  bool gone = t.hung_up;
  try {
    uint8_t buf[512];
    while (!gone) {
      std::optional<size_t> n = t.conn->try_read(buf);
      if (!n) break;
      if (*n == 0) {
        gone = true;
        break;
      }
      size_t room = t.input.size() < kMaxInputBytes ? kMaxInputBytes - t.input.size() : 0;
      t.input.insert(t.input.end(), buf, buf + std::min(*n, room));
    }
  } catch (const boost::system::system_error& e) {
    // A connection that fails to read is a caller gone; the cause is told here.
    spdlog::debug("node {}: the caller's connection failed during a script: {}", run.s.node, e.code().message());
    gone = true;
  }
  if (gone) {
    t.hung_up = true;
    record_failure(run, std::make_exception_ptr(Error::hung_up()));
  }
}

// The next request; none once the script has ended.
awaitable<std::optional<ScriptCall>> next_call(ScriptRun& run) {
  for (;;) {
    if (auto call = run.rx.try_receive()) co_return call;
    if (run.failure) {
      std::optional<ScriptCall> call = co_await run.rx.receive();
      co_return call;
    }
    auto got = co_await race_against(run.rx.receive(), run.s.term.waits().sleep_for(kWatchSlice));
    if (!got.error) co_return std::move(got.value);
    watch_caller(run);
  }
}

std::string user_field(Session& s, const std::string& field) {
  const User& u = s.user;
  if (field == "node") return std::to_string(s.node);
  if (field == "alias") return u.alias;
  if (field == "level") return std::to_string(unsigned(u.level));
  if (field == "calls") return std::to_string(u.calls);
  if (field == "location") return u.location;
  if (field == "is_sysop") return u.level >= kSysopLevel ? "true" : "false";
  if (field == "minutes_left") return std::to_string(session_seconds_left(s) / 60);
  const std::string code = ascii_upper(field);
  if (auto v = expand_at_code(*s.screens, code)) return *v;
  return s.screens->feature_at_code(code, "").value_or("");
}

ScriptReply text_reply(std::string text) {
  ScriptReply r;
  r.v = ScriptReply::Text{std::move(text)};
  return r;
}
ScriptReply bool_reply(bool b) {
  ScriptReply r;
  r.v = ScriptReply::Bool{b};
  return r;
}
ScriptReply unit_reply() {
  ScriptReply r;
  r.v = ScriptReply::Unit{};
  return r;
}

// What the session does for one request.
awaitable<ScriptReply> act(ScriptRun& run, ScriptRequest& request) {
  using R = ScriptRequest;
  Session& s = run.s;
  auto& v = request.v;
  if (auto* r = std::get_if<R::Show>(&v)) {
    bool shown = co_await show_screen(s, std::move(r->name));
    co_return bool_reply(shown);
  }
  if (auto* r = std::get_if<R::Print>(&v)) {
    co_await shell_show_screen(s, r->text);
    co_return unit_reply();
  }
  if (std::holds_alternative<R::Cls>(v)) {
    term_cls(s.term);
    co_return unit_reply();
  }
  if (std::holds_alternative<R::Pause>(v)) {
    co_await term_pause(s.term);
    co_return unit_reply();
  }
  if (std::holds_alternative<R::GetKey>(v)) {
    session_check_put_off(s);
    Key k = co_await term_get_key(s.term);
    co_return text_reply(script_key_name(k));
  }
  if (auto* r = std::get_if<R::GetStr>(&v)) {
    LineOpts opts(r->hidden ? LineOpts::hidden : 0);
    std::string line = co_await term_get_line(s.term, "", r->max, opts);
    co_return text_reply(std::move(line));
  }
  if (auto* r = std::get_if<R::YesNo>(&v)) {
    bool yes = co_await term_yes_no(s.term, r->prompt, r->dflt);
    co_return bool_reply(yes);
  }
  if (auto* r = std::get_if<R::Run>(&v)) {
    bool go_on = co_await shell_run_action(s, r->action);
    // A feature that asked its own log-off question (the file section)
    // ends the call through the session's flag: the script learns it too.
    if (s.logging_off) go_on = false;
    if (!go_on) run.go_on = false;
    co_return bool_reply(go_on);
  }
  if (auto* r = std::get_if<R::UserField>(&v)) {
    // A field whose value is in the database is read on the pool, never
    // on the network thread.
    static constexpr std::string_view kOwn[] = {"node",     "alias",    "level",       "calls",
                                                "location", "is_sysop", "minutes_left"};
    const std::string code = ascii_upper(r->field);
    if (std::find(std::begin(kOwn), std::end(kOwn), r->field) == std::end(kOwn) &&
        at_code_reads_db(code, "")) {
      auto value = co_await db_call(db_at_code_value, s.db, s.user.id, code, std::string());
      co_return text_reply(value.value_or(""));
    }
    co_return text_reply(user_field(s, r->field));
  }
  if (auto* r = std::get_if<R::Log>(&v)) {
    co_await db_log_async(s.db, s.node, fmt::format("menu {}: {}", run.name, r->text));
    co_return unit_reply();
  }
  co_return unit_reply();
}

ScriptReply gone_reply() {
  ScriptReply r;
  r.v = ScriptReply::Gone{};
  return r;
}

// Serves the script's requests, one at a time in the order sent, until the
// script has ended (its engine, holding every sender, is gone).
awaitable<void> serve(ScriptRun& run) {
  try {
    for (;;) {
      std::optional<ScriptCall> call = co_await next_call(run);
      if (!call) break;
      if (run.failure) {
        call->reply.send(gone_reply());
        continue;
      }
      std::exception_ptr failed;
      try {
        ScriptReply reply = co_await act(run, call->request);
        call->reply.send(std::move(reply));
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        record_failure(run, failed);
        call->reply.send(gone_reply());
      }
    }
  } catch (...) {
    // The session task itself is being stopped: let the script go (every
    // later call of it fails with "caller gone").
    record_failure(run, std::current_exception());
    run.rx = Receiver<ScriptCall>();
  }
}

// The script's text: UTF-8, or the read error.
std::string read_script(const std::filesystem::path& path) {
  std::string text;
  if (int err = read_file_into(path, text)) throw Error(system_error_text(err)).with("reading " + path.string());
  if (!utf8_valid(text)) throw Error("not UTF-8 text").with("reading " + path.string());
  return text;
}

// Cuts a long text on a character boundary.
std::string cut_text(std::string text) {
  if (text.size() <= kProblemTextMax) return text;
  size_t end = kProblemTextMax;
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

// A script that could not run or failed: the process log, the caller's
// notice, and a pause for a sysop so the text can be read.
awaitable<bool> report_problem(Session& s, const std::string& name, std::string problem) {
  problem = cut_text(std::move(problem));
  spdlog::warn("menu {}: {}", name, problem);
  std::string notice =
      "\r\n" + term_styled_line(s.term, Style::Refusal, fmt::format("The {} menu has a problem: {}", name, problem));
  co_await term_print(s.term, notice);
  if (s.user.level >= kSysopLevel) co_await term_pause(s.term);
  co_return true;
}

struct DepthGuard {
  explicit DepthGuard(Session& session) : s(session) { ++s.script_depth; }
  ~DepthGuard() { --s.script_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  Session& s;
};

// Stops the script when the run goes away before it has ended.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true); }
};

}  // namespace

awaitable<bool> run_script(Session& s, std::string name) {
  auto find = [settings = s.settings, name] { return find_menu_script(*settings, name); };
  std::optional<std::filesystem::path> path = co_await run_blocking(std::move(find));
  if (!path) {
    // The name comes from a menu item, a script or a caller: it is shown cut
    // and without codes.
    std::string notice =
        term_styled_line(s.term, Style::Refusal, fmt::format("There is no menu called {}.", outside_text(name, 40)));
    co_await term_print(s.term, notice);
    co_return true;
  }
  auto read = [file = *path] { return read_script(file); };
  std::string text = co_await run_blocking(std::move(read));

  if (s.script_depth >= kMaxScriptDepth) {
    std::string problem =
        fmt::format("scripts are running inside one another more than {} deep", kMaxScriptDepth);
    bool go_on = co_await report_problem(s, name, std::move(problem));
    co_return go_on;
  }
  DepthGuard depth(s);

  ScriptRun run(s, name);
  CancelOnExit stop_script{run.cancel};
  auto [tx, rx] = make_channel<ScriptCall>();
  run.rx = std::move(rx);

  // The job owns everything it uses: the session may go away while it runs.
  auto job = [text = std::move(text), tx = std::move(tx), folder = menus_dir(*s.settings),
              cancel = std::shared_ptr<const std::atomic<bool>>(run.cancel),
              source = name]() mutable -> std::optional<std::string> {
    Sender<ScriptCall> sender = std::move(tx);
    try {
      // The engine holds the only senders: leaving this block closes the
      // request channel, which ends the serving on the session task.
      std::unique_ptr<rhai::Engine> engine = new_script_engine(std::move(sender), folder, cancel);
      engine->eval(text, source);
      return std::nullopt;
    } catch (const rhai::Error& e) {
      return std::string(e.what());
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    } catch (const std::exception& e) {
      return error_words(e);
    }
  };

  auto ex = co_await asio::this_coro::executor;
  auto serving = serve(run);
  auto blocking = run_blocking(std::move(job));
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(serving), asio::deferred),
      asio::co_spawn(ex, std::move(blocking), asio::deferred));
  auto [order, serve_error, job_error, outcome] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  if (job_error) std::rethrow_exception(job_error);
  if (serve_error) std::rethrow_exception(serve_error);
  if (run.failure) std::rethrow_exception(run.failure);
  if (!outcome) co_return run.go_on;
  if (!run.go_on) co_return false;
  if (outcome->find("caller gone") != std::string::npos) co_return true;
  bool go_on = co_await report_problem(s, name, std::move(*outcome));
  co_return go_on;
}

awaitable<void> run_script_boxed(Session& s, std::string name) {
  bool go_on = co_await run_script(s, std::move(name));
  // Whoever started the script (a logon step, a door) ends the call at its
  // next look at the flag, as a menu would on the false answer.
  if (!go_on) s.logging_off = true;
}

}  // namespace kestrove
