// Errors of the script engine: syntax errors while compiling and run-time
// errors, each with the line and character position it happened at.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "rhai/value.hpp"

namespace rhai {

// Line and character position, both counted from 1; line 0 means none.
struct Position {
  int line = 0;
  int column = 0;

  bool is_none() const { return line == 0; }
  // " (line 3, position 7)", or "" when there is no position.
  std::string suffix() const;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind {
  Syntax,             // the script does not compile
  VariableNotFound,
  FunctionNotFound,
  ModuleNotFound,
  PropertyNotFound,
  UnboundThis,
  MismatchType,       // a value of the wrong type (e.g. a non-bool condition)
  IndexOutOfBounds,
  IndexType,          // indexing a value that cannot be indexed that way
  AssignToConstant,
  NotIterable,
  DataRace,
  Arithmetic,         // overflow, division by zero
  Runtime,            // `throw`, or an error raised by a native function
  Module,             // a module could not be read or compiled
  // The following are limits and cannot be caught by try/catch.
  StackOverflow,
  TooManyOperations,
  TooManyModules,
  DataTooLarge,
  Terminated,         // the host's cancel flag was raised
};

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message, Position pos = {});
  // The error of `throw value` (and of native functions that fail).
  static Error thrown(Value value, Position pos = {});

  ErrorKind kind() const { return kind_; }
  // The message without position or call stack.
  const std::string& message() const { return message_; }
  Position position() const { return pos_; }
  // For Runtime errors: the value thrown.
  const Value& value() const { return value_; }
  bool catchable() const { return kind_ < ErrorKind::StackOverflow; }

  void set_position(Position pos) {
    pos_ = pos;
    what_.clear();
  }
  // Records that the error left a script function called at `pos`.
  void add_frame(std::string text, Position pos);

  // The full text: message, position, then the calls it came through.
  const char* what() const noexcept override;
  std::string text() const { return what(); }

 private:
  ErrorKind kind_;
  std::string message_;
  Position pos_;
  Value value_;
  struct Frame {
    std::string text;
    Position pos;
    std::size_t repeats = 1;
  };
  std::vector<Frame> frames_;
  std::size_t dropped_ = 0;  // frames beyond those kept
  mutable std::string what_;
};

// Short lower-case name of a kind ("function_not_found"), used for the
// `type` field of the map a script's catch block receives.
const char* kind_name(ErrorKind kind);

}  // namespace rhai
