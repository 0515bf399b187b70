// Test helpers for code that runs on a Term: a terminal over a scripted
// stream on fake time, and running a coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_stream.hpp"
#include "term/term.hpp"
#include "tests/support/fake_time.hpp"

namespace kestrove::testing {

// Whether `text` holds `part` anywhere.
inline bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Runs `aw` on `io` under fake time until everything has finished; throws
// what the coroutine threw, or when it never finished.
template <class T>
T run_fake(FakeTime& ft, boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  ft.run(io);
  if (!done) throw std::runtime_error("the coroutine never finished");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_fake(FakeTime& ft, boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ft.run(io);
  if (!done) throw std::runtime_error("the coroutine never finished");
  if (error) std::rethrow_exception(error);
}

// A terminal whose caller sends the scripted chunks, on fake time.
struct TermRig {
  explicit TermRig(std::vector<ScriptedStream::Chunk> script = {},
                   ScriptedStream::AtEnd at_end = ScriptedStream::AtEnd::Silent) {
    auto stream = std::make_unique<ScriptedStream>(std::move(script), at_end);
    log = stream->log();
    term = std::make_unique<Term>(std::move(stream));
  }
  // What a test printed but never flushed belongs to its wire record too.
  ~TermRig() { log->wire->add(term->output); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return run_fake(time, io, std::move(aw));
  }
  void run(boost::asio::awaitable<void> aw) { run_fake(time, io, std::move(aw)); }
  // What reached the caller plus what still waits in the buffer.
  std::string seen() const { return log->written + term->output; }

  FakeTime time;  // first: the stream's script is timed on it
  boost::asio::io_context io;
  std::shared_ptr<ScriptedStream::Log> log;
  std::unique_ptr<Term> term;
};

}  // namespace kestrove::testing
