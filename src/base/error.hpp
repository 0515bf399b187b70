// The program's one error type: a failure text with a chain of context texts
// around it, outermost first when printed.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kestrove {

// Most errors are failures. The others end a caller's session in an expected
// way; features pass them up unchanged and the session does not report them.
enum class ErrorKind {
  Failure,
  HungUp,       // the caller's connection went away
  Idle,         // no key for the idle limit
  OutOfTime,    // the caller's time for the call ran out
  WriteFailed,  // the caller stopped reading
  Disconnected, // another ordinary end: put off by the sysop, a log-on refusal
  Usage,        // a command line the command does not take: its text is the usage line
};

class Error : public std::exception {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Failure);

  // Wraps the error in one more layer of context ("reading /x/y").
  Error& context(std::string outer);
  Error&& with(std::string outer) &&;

  ErrorKind kind() const noexcept { return kind_; }
  // True for the kinds that end a call without being a failure.
  bool ends_call() const noexcept { return kind_ != ErrorKind::Failure && kind_ != ErrorKind::Usage; }

  // Outermost text first; the last entry is the root cause.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& outermost() const noexcept { return chain_.front(); }
  // The chain on one line, joined by ": ".
  const std::string& joined() const noexcept { return joined_; }
  const char* what() const noexcept override { return joined_.c_str(); }

  static Error hung_up() { return Error("hung up", ErrorKind::HungUp); }
  static Error idle() { return Error("idle", ErrorKind::Idle); }
  static Error out_of_time() { return Error("out of time", ErrorKind::OutOfTime); }
  static Error write_failed() { return Error("write failed", ErrorKind::WriteFailed); }
  // An ordinary end of a call with its short reason ("node locked").
  static Error disconnected(std::string reason) {
    return Error(std::move(reason), ErrorKind::Disconnected);
  }
  // A wrong or missing argument: the command line exits with status 2.
  static Error usage(std::string line) { return Error(std::move(line), ErrorKind::Usage); }

 private:
  void rejoin();
  ErrorKind kind_;
  std::vector<std::string> chain_;
  std::string joined_;
};

// An exception's own words, for a reply, a page or a screen: what() but,
// for a boost system_error, without the source location of the library
// line that raised it (" [system:111 at .../socket_ops.ipp:93 ...]"),
// which callers and peers have no use for.
std::string error_words(const std::exception& e);

// Turns any exception into an Error (an Error passes unchanged), in its
// own words (error_words).
Error to_error(const std::exception& e);
Error current_exception_error();

// Runs fn; an exception leaving it gets `ctx` as its outer context.
template <class F>
auto with_context(const std::string& ctx, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (Error& e) {
    e.context(ctx);
    throw;
  } catch (const std::exception& e) {
    throw Error(error_words(e)).with(ctx);
  }
}

// The command line's report of a final error: "Error: " and the outermost
// text, then "Caused by:" with the causes, innermost last (one indented line
// for a single cause, numbered from 0 when there are more).
std::string error_report(const Error& e);

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

}  // namespace kestrove
