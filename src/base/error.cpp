#include "base/error.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace kestrove {

Error::Error(std::string text, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(text));
  rejoin();
}

Error& Error::context(std::string outer) {
  chain_.insert(chain_.begin(), std::move(outer));
  rejoin();
  return *this;
}

Error&& Error::with(std::string outer) && {
  context(std::move(outer));
  return std::move(*this);
}

void Error::rejoin() {
  joined_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) joined_ += ": ";
    joined_ += chain_[i];
  }
}

std::string error_words(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  if (!se) return e.what();
  // what() is the context given when it was raised, if any, then the
  // code's message, then the location: the text up to the message's end.
  const std::string message = se->code().message();
  const std::string_view all = se->what();
  const size_t at = message.empty() ? std::string_view::npos : all.rfind(message);
  if (at == std::string_view::npos) return message.empty() ? "error " + std::to_string(se->code().value()) : message;
  return std::string(all.substr(0, at + message.size()));
}

Error to_error(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(error_words(e));
}

Error current_exception_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return to_error(e);
  } catch (...) {
    return Error("unknown error");
  }
}

namespace {

// A cause of several lines (a located settings problem) keeps its lines
// under the first, indented as far as the first line's text.
std::string indent_rest(const std::string& text, size_t width) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

}  // namespace

std::string error_report(const Error& e) {
  const auto& chain = e.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      out += "    " + indent_rest(chain[1], 4) + "\n";
    } else {
      for (size_t i = 1; i < chain.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i - 1, indent_rest(chain[i], 7));
    }
  }
  return out;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

}  // namespace kestrove
