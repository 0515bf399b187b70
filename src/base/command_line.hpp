// Programs started with outside input in their arguments: the sysop's
// command line is split into words once, with shell-like quoting, and the
// program is started directly, so nothing a caller sends (a file name, an
// alias) is ever read by a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrove {

// Words separated by white space; '...' keeps everything literally; "..."
// keeps everything but \" \\ \$ and \` (backslash dropped); a backslash
// outside quotes keeps the next character. None for an unclosed quote.
std::optional<std::vector<std::string>> split_command_words(std::string_view line);

// Every `placeholder` in each word replaced by `value`; the value stays
// inside its word whatever it holds.
std::vector<std::string> fill_command_words(std::vector<std::string> words,
                                            std::string_view placeholder, std::string_view value);

// How a program ended.
struct ProgramEnd {
  bool started = false;
  std::error_code error;  // why it could not start
  int exit_code = -1;     // 128 + the signal when a signal ended it
};

// Starts the program (looked up on the PATH) with these arguments, input
// from /dev/null and output discarded, and waits for it. Blocks.
ProgramEnd run_program(const std::vector<std::string>& argv);

}  // namespace kestrove
