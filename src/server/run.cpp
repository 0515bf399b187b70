#include "server/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>

#include "base/blocking.hpp"
#include "base/descriptors.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/safewrite.hpp"
#include "base/spawned.hpp"
#include "base/waits.hpp"
#include "db/call.hpp"
#include "db/users.hpp"
#include "server/call_ends.hpp"
#include "server/server.hpp"
#include "base/tasks.hpp"
#include "config/configdocs.hpp"

namespace kestrove {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Until the event scheduler is part of the build, its place in the task set
// holds the event queue: queued jobs are taken and dropped.
asio::awaitable<void> hold_event_queue(std::shared_ptr<Server>, Receiver<std::string> events) {
  while (auto job = co_await events.receive()) spdlog::debug("events: no scheduler to run {}", *job);
}

std::string no_users_line(const fs::path& home) {
  std::error_code ec;
  fs::path folder = fs::absolute(home, ec);
  if (ec) folder = home;
  folder = folder.lexically_normal();
  std::string text = folder.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // Quoted for the shell when it holds more than plain path characters.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
  });
  if (!plain) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text = quoted + "'";
  }
  return "No users yet: the first person to sign up at this machine (telnet, SSH or rlogin from 127.0.0.1 or ::1; "
         "type New at the login) becomes the sysop; a first caller from elsewhere gets the new-user level. Or run: "
         "kestrove user add NAME 99 -d " +
         text;
}

namespace {

// One server per BBS folder: an exclusive lock on kestrove.lock there, held
// while the server runs. The kernel drops it when the process ends, however
// it ends, so a file left behind by a crash blocks nothing. The file itself
// stays: removing it would let a second server lock a new file while a
// third still holds the old one.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    const fs::path file = folder / "kestrove.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Error(system_error_text(errno)).with("opening " + file.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char buf[32] = {};
      const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
      ::close(fd_);
      if (err != EWOULDBLOCK) throw Error(system_error_text(err)).with("locking " + file.string());
      std::string holder(buf, n > 0 ? size_t(n) : 0);
      holder.erase(std::find_if(holder.begin(), holder.end(), [](char c) { return c < '0' || c > '9'; }),
                   holder.end());
      throw Error(fmt::format("another server is already running on {} ({} holds {})", folder.string(),
                              holder.empty() ? "another process" : "process " + holder, file.string()));
    }
    // The holder's process number, for the sysop who finds the file.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0)
      spdlog::debug("{}: the process number was not written: {}", file.string(), system_error_text(errno));
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

enum class StopReason { Interrupt, HangUp, Service, NothingLeft, NoListenerLeft };

// Takes finished tasks as they end; ends when the set is empty, or when the
// last of the listeners started has ended: a board that answers nobody is
// no board, and stopping lets a service manager see the failure.
asio::awaitable<StopReason> watch_tasks(TaskSet& set, Db db, std::vector<std::string> listeners) {
  const bool listening = !listeners.empty();
  for (;;) {
    auto done = co_await set.next();
    if (!done) co_return StopReason::NothingLeft;
    auto listener = std::find(listeners.begin(), listeners.end(), done->name);
    const bool was_listener = listener != listeners.end();
    if (was_listener) listeners.erase(listener);
    switch (done->kind) {
      case TaskOutcome::Kind::Ok:
        break;
      case TaskOutcome::Kind::Failed: {
        const std::string text =
            fmt::format("{}{} stopped: {}", done->name, was_listener ? " listener" : "", done->error->joined());
        spdlog::error("{}", text);
        co_await db_log_async(db, 0, text);
        break;
      }
      case TaskOutcome::Kind::Panicked:
        spdlog::error("{}: the task failed unexpectedly: {}", done->name, done->panic);
        break;
    }
    if (listening && listeners.empty()) co_return StopReason::NoListenerLeft;
  }
}

asio::awaitable<StopReason> watch_interrupt(asio::signal_set& signals) {
  const int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return sig == SIGHUP ? StopReason::HangUp : StopReason::Interrupt;
}

asio::awaitable<StopReason> watch_service(std::optional<StopSignal>& stop) {
  if (!stop) {
    // No service: this branch never ends the wait.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  // A stop request, or the service dropping its sender.
  co_await stop->receive();
  co_return StopReason::Service;
}

}  // namespace


asio::awaitable<void> server_main(Config config, Db db, std::optional<StopSignal> stop, ServerTasks tasks) {
  // Taken over first: a signal from here on is kept until the wait takes it.
  // With a stop signal SIGTERM is the service manager's, not ours.
  // SIGHUP (the terminal or session gone) stops it too, with a line that
  // says so rather than the silent default end.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGHUP);
  if (!stop) signals.add(SIGTERM);

  auto [events_tx, events_rx] = make_channel<std::string>();
  auto server = server_new(std::move(config), db, std::move(events_tx));
  server->features = tasks.features;

  spdlog::info("Kestrove " KESTROVE_VERSION " starting in {}", current_config(*server)->home.string());
  // Each caller, web client and database file holds a descriptor: a busy
  // board needs more than the usual soft limit of 1,024.
  const DescriptorLimit fds = raise_descriptor_limit();
  if (!fds.failure.empty())
    spdlog::warn("open files: limit kept at {}: {}", fds.before, fds.failure);
  else if (fds.now != fds.before)
    spdlog::info("open files: limit raised from {} to {}", fds.before, fds.now);
  else
    spdlog::info("open files: limit {}", fds.now);
  const int64_t users = co_await db_call(count_users, db);
  if (users == 0)
    spdlog::warn("{}", no_users_line(current_config(*server)->home));
  if (tasks.start_notes) {
    auto read_notes = [fn = tasks.start_notes, config = current_config(*server)] { return fn(*config); };
    const std::vector<std::string> notes = co_await run_blocking(std::move(read_notes));
    for (const std::string& note : notes) spdlog::warn("{}", note);
  }

  const Servers servers = current_config(*server)->main.servers;
  StopReason why = StopReason::Interrupt;
  {
    TaskSet set(co_await asio::this_coro::executor);
    std::vector<std::string> listening;
    for (auto& l : tasks.listeners) {
      const std::string& address = servers.*(l.address);
      if (address.empty()) continue;
      set.spawn(l.name, l.run(server, address));
      listening.push_back(l.name);
    }
    if (tasks.scheduler) set.spawn("events", tasks.scheduler(server, std::move(events_rx)));

    using namespace asio::experimental::awaitable_operators;
    auto first =
        co_await (watch_tasks(set, db, std::move(listening)) || watch_interrupt(signals) || watch_service(stop));
    why = std::visit([](StopReason r) { return r; }, first);
    switch (why) {
      case StopReason::Interrupt: spdlog::info("stopping"); break;
      case StopReason::HangUp: spdlog::info("stopping (hang-up signal)"); break;
      case StopReason::Service: spdlog::info("stopping (service)"); break;
      case StopReason::NothingLeft: spdlog::error("nothing left running"); break;
      case StopReason::NoListenerLeft: spdlog::error("{}", kNoListenerLeft); break;
    }
    // Leaving the block drops the set, which aborts the listeners and the
    // scheduler.
  }
  // The ends of calls still queued go in before the server does.
  auto flush = [writer = server->call_ends] { writer->flush(); };
  co_await run_blocking(std::move(flush));
  if (why == StopReason::NoListenerLeft) throw Error(std::string(kNoListenerLeft));
}

std::vector<fs::path> remove_settings_leftovers(const Config& config) {
  std::vector<fs::path> files;
  for (std::string_view name : kConfigDocNames) files.push_back(config.home / std::string(name));
  files.push_back(menus_dir(config) / "menus.toml");
  std::vector<fs::path> removed;
  for (const fs::path& file : files) {
    const fs::path temp = file.string() + ".new";
    struct stat st;
    // Only a plain file: a folder or link of that name is the sysop's.
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(temp.c_str()) != 0) {
      spdlog::warn("{}: left by an interrupted settings write, not removed: {}", temp.string(),
                   system_error_text(errno));
      continue;
    }
    spdlog::warn("removed {}: left by an interrupted settings write", temp.string());
    removed.push_back(temp);
  }
  return removed;
}

void run_server(Config config, Db db, std::optional<StopSignal> stop, ServerTasks tasks) {
  // Before anything else, so that a refused second server touches nothing.
  const FolderLock lock(config.home);
  for (const fs::path& dir : {logs_dir(config), nodes_dir(config), temp_dir(config), screens_dir(config),
                              files_dir(config), xtrn_dir(config)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message());
  }
  install_process_log();
  // Nobody else works in the folder now: what is half-done there was left by
  // a run that was killed.
  remove_settings_leftovers(config);
  for (const StartSweepFn& sweep : tasks.start_sweeps) {
    try {
      sweep(config, db);
    } catch (const std::exception& e) {
      spdlog::error("at start: {}", to_error(e).joined());
    }
  }
  // glibc gives each new thread a heap arena of its own, up to eight for
  // every core the machine has; the blocking pool's threads come and go
  // with the load, and after a busy spell a hundred arenas were left, each
  // holding pages of its own that a trim does not give back. Two for every
  // core the server runs on.
  mallopt(M_ARENA_MAX, int(std::max(2u, 2 * usable_cores())));
  // Buffers of a quarter megabyte and more (a transfer's, a long screen's)
  // are mapped for themselves and given back when freed. Left to itself
  // glibc raises that bound to the largest buffer freed so far, after
  // which such buffers come from the loops' heaps, where their pages can
  // stay after a busy spell.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // OpenSSL builds its tables (its providers, the names of every algorithm:
  // some six thousand small blocks) on first use. Left to the first web
  // log-on they went into a loop's heap among the callers' buffers, where
  // they kept pages from going back after the busy spell; made now they sit
  // with the start-up's own.
  if (unsigned char byte; RAND_bytes(&byte, 1) != 1) spdlog::warn("at start: the secure random source failed");
  // For the benchmarks: where work waits, written to this file as it runs.
  if (const char* file = std::getenv("KESTROVE_WAIT_STATS"); file && *file) start_wait_stats_file(file);
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    throw Error(e.code().message());
  }
  asio::co_spawn(runtime->io(), give_back_when_load_drops(), log_escape("the heap watch"));
  try {
    runtime->block_on(server_main(std::move(config), std::move(db), std::move(stop), std::move(tasks)));
  } catch (...) {
    runtime->shutdown();
    throw;
  }
  // Ends the per-connection tasks still alive.
  runtime->shutdown();
}

}  // namespace kestrove
