// A coroutine nobody awaits, spawned with log_escape: what escapes it is
// logged with the spawn's context; a normal end or a cancel logs nothing.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/spawned.hpp"

namespace asio = boost::asio;
using namespace kestrove;

namespace {

// A logger that keeps its last 16 records in memory, so a test can compare exactly what was
// logged.
struct EscapeLogTap {
  EscapeLogTap()
      : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)),
        log(std::make_shared<spdlog::logger>("spawned-test", sink)) {
    // Level and message only: a time or logger name would make the lines impossible to compare
    // with fixed text.
    sink->set_pattern("%l %v");
    // The hung-up case is logged at debug level, which the default level of info would drop.
    log->set_level(spdlog::level::trace);
  }
  // Each record without its line end.
  std::vector<std::string> lines() {
    std::vector<std::string> out = sink->last_formatted();
    for (std::string& l : out)
      if (!l.empty() && l.back() == '\n') l.pop_back();
    return out;
  }
  // Declared before log, which is built from it: members are initialised in the order they are
  // declared.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> log;
};

// Ends with `e` after a turn of the loop, so the end comes from a resumed
// coroutine, not from its first step.
asio::awaitable<void> escape_ends_with(std::exception_ptr e) {
  co_await asio::post(asio::use_awaitable);
  // A null pointer stands for a normal return; rethrow_exception must not be given one.
  if (e) std::rethrow_exception(e);
}

// Parks until cancelled.
asio::awaitable<void> escape_parks() {
  // This expiry is never reached, so only a cancel ends the wait, which then throws
  // operation_aborted into the coroutine.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The exception keeps the argument's own type, so 42 is thrown as an int that no handler for
// std::exception matches.
template <class E>
std::exception_ptr escape_thrown(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(LogEscape, LogsWhatEscapesWithItsContextAndNothingForANormalEnd) {
  struct Case {
    const char* name;
    std::exception_ptr end;
    std::vector<std::string> logged;
  };
  // Three kinds of end are told apart: failures are logged as errors, a hang-up at debug level,
  // and a cancel not at all, whether it comes as a Boost or a standard error code. Cleaning takes
  // out the whole escape sequence, not just its first byte: "a", ESC, "[2J", "b" leaves "ab".
  const std::vector<Case> cases = {
      {"returns", nullptr, {}},
      {"an Error with its chain", escape_thrown(Error("disk full").with("writing /x/y")),
       {"error door watch failed: writing /x/y: disk full"}},
      {"a system error that is not a cancel",
       escape_thrown(boost::system::system_error(asio::error::connection_reset)),
       {std::string("error door watch failed: ") +
        boost::system::system_error(asio::error::connection_reset).what()}},
      {"a standard exception", escape_thrown(std::runtime_error("bad index")), {"error door watch failed: bad index"}},
      {"an exception of no known type", escape_thrown(42), {"error door watch failed: an exception of an unknown type"}},
      {"control bytes in the text are cleaned", escape_thrown(std::runtime_error("a\x1b[2Jb")),
       {"error door watch failed: ab"}},
      {"the ordinary end of a call is no failure", escape_thrown(Error::hung_up()), {"debug door watch ended: hung up"}},
      {"a stopped operation", escape_thrown(boost::system::system_error(asio::error::operation_aborted)), {}},
      {"a standard cancel", escape_thrown(std::system_error(std::make_error_code(std::errc::operation_canceled))), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tap for each case, so its lines hold nothing from the case before. It is passed on as
    // a raw pointer and therefore has to outlive the run.
    EscapeLogTap tap;
    asio::io_context io;
    asio::co_spawn(io, escape_ends_with(c.end), log_escape("door watch", tap.log.get()));
    io.run();
    EXPECT_EQ(tap.lines(), c.logged);
  }
}

TEST(LogEscape, ADeliberateCancelLogsNothingButAFailureAfterItDoes) {
  EscapeLogTap tap;
  asio::io_context io;
  asio::cancellation_signal stop;
  // co_spawn takes the slot from its completion handler and passes a signal on to whatever the
  // coroutine is waiting for at that moment.
  asio::co_spawn(io, escape_parks(), asio::bind_cancellation_slot(stop.slot(), log_escape("pings", tap.log.get())));
  io.poll();  // parked on its timer
  // The context would be stopped had it run out of work, so this proves that the coroutine is
  // still waiting and there is something to cancel.
  ASSERT_FALSE(io.stopped());
  // Terminal is the kind of cancellation that a spawned coroutine reacts to by default.
  stop.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(tap.lines().empty());

  // The same binding, no cancel: a failure is still a failure.
  asio::io_context io2;
  // Never emitted; it is only there to give the handler a slot like the one above.
  asio::cancellation_signal unused;
  asio::co_spawn(io2, escape_ends_with(escape_thrown(Error("no such node"))),
                 asio::bind_cancellation_slot(unused.slot(), log_escape("pings", tap.log.get())));
  io2.run();
  // The tap is shared with the first half, so exactly one line also shows that the cancel left
  // nothing behind.
  EXPECT_EQ(tap.lines(), std::vector<std::string>{"error pings failed: no such node"});
}

TEST(LogEscape, WithoutALoggerUsesTheDefaultOneAtItsEnd) {
  EscapeLogTap tap;
  // Holding the old logger keeps it alive while it is replaced, so it can be put back.
  auto old = spdlog::default_logger();
  asio::io_context io;
  asio::co_spawn(io, escape_ends_with(escape_thrown(Error("gone"))), log_escape("lag watch"));
  // Replaced after the spawn: the end finds the logger in place then.
  spdlog::set_default_logger(tap.log);
  io.run();
  // The default logger is shared by the whole process; it is put back before the check so that
  // later tests do not log into this tap.
  spdlog::set_default_logger(old);
  EXPECT_EQ(tap.lines(), std::vector<std::string>{"error lag watch failed: gone"});
}

}  // namespace
