/*
 * Builds the text of a script error and maps each kind to its short name. The text is not made
 * when the error is raised: what() joins message, position and call frames on first use and keeps
 * the result in what_. add_frame(), called as the error leaves script functions, therefore clears
 * that cache, or later frames would be missing from the text. The pointer what() gives holds only
 * until the error is changed or destroyed.
 */
#include "rhai/error.hpp"

namespace rhai {

std::string Position::suffix() const {
  if (is_none()) return {};
  return " (line " + std::to_string(line) + ", position " + std::to_string(column) + ")";
}

Error::Error(ErrorKind kind, std::string message, Position pos)
    : kind_(kind), message_(std::move(message)), pos_(pos) {}

Error Error::thrown(Value value, Position pos) {
  Error e(ErrorKind::Runtime, to_display(value), pos);
  // Moved only after to_display() has read the value for the message; the other order would
  // describe a moved-from value.
  e.value_ = std::move(value);
  return e;
}

void Error::add_frame(std::string text, Position pos) {
  // Deep recursion repeats one frame many times: keep it once with a count,
  // and keep only the first few distinct frames.
  what_.clear();
  // Only the last kept frame is compared: 500 returns through one recursive call leave one frame
  // with repeats 500, but two functions calling each other add a new frame each time.
  if (!frames_.empty() && frames_.back().text == text && frames_.back().pos == pos) {
    ++frames_.back().repeats;
    return;
  }
  if (frames_.size() >= 8) {
    ++dropped_;
    return;
  }
  frames_.push_back({std::move(text), pos, 1});
}

const char* Error::what() const noexcept {
  if (what_.empty()) {
    try {
      std::string s;
      switch (kind_) {
        case ErrorKind::Syntax: s = "Syntax error: " + message_; break;
        case ErrorKind::Runtime:
          s = message_.empty() ? std::string("Runtime error") : "Runtime error: " + message_;
          break;
        default: s = message_; break;
      }
      s += pos_.suffix();
      for (const auto& f : frames_) {
        s += " " + f.text + f.pos.suffix();
        if (f.repeats > 1) s += " (" + std::to_string(f.repeats) + " times)";
      }
      if (dropped_ > 0) s += " (and " + std::to_string(dropped_) + " more calls)";
      // Stored only once complete, so an exception above leaves what_ empty and the next call
      // tries again.
      what_ = std::move(s);
    } catch (...) {
      // No memory to build the text (what() cannot throw): the short form,
      // and the error's own fields stay for whoever reads them.
      return "script error";
    }
  }
  return what_.c_str();
}

const char* kind_name(ErrorKind kind) {
  // Scripts can compare these strings, which error_value() puts in the caught map, so changing one
  // can break them.
  switch (kind) {
    case ErrorKind::Syntax: return "syntax";
    case ErrorKind::VariableNotFound: return "variable_not_found";
    case ErrorKind::FunctionNotFound: return "function_not_found";
    case ErrorKind::ModuleNotFound: return "module_not_found";
    case ErrorKind::PropertyNotFound: return "property_not_found";
    case ErrorKind::UnboundThis: return "unbound_this";
    case ErrorKind::MismatchType: return "mismatch_data_type";
    case ErrorKind::IndexOutOfBounds: return "index_out_of_bounds";
    case ErrorKind::IndexType: return "indexing_type";
    case ErrorKind::AssignToConstant: return "assignment_to_constant";
    case ErrorKind::NotIterable: return "not_iterable";
    case ErrorKind::DataRace: return "data_race";
    case ErrorKind::Arithmetic: return "arithmetic";
    case ErrorKind::Runtime: return "runtime";
    case ErrorKind::Module: return "module";
    case ErrorKind::StackOverflow: return "stack_overflow";
    case ErrorKind::TooManyOperations: return "too_many_operations";
    case ErrorKind::TooManyModules: return "too_many_modules";
    case ErrorKind::DataTooLarge: return "data_too_large";
    case ErrorKind::Terminated: return "terminated";
  }
  return "error";
}

}  // namespace rhai
