// The process log: one line per record on standard output, "<UTC time with
// microseconds>Z LEVEL message", filtered per module by KESTROVE_LOG.
//
// The server's own records go through spdlog's default logger (module
// "kestrove"); a part with a module of its own ("ssh", "web", "binkp", ...)
// takes its logger from module_log so the filter can treat it apart.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove {

// The module of the server's own records.
inline constexpr std::string_view kLogModule = "kestrove";
// The environment variable that holds the filter.
inline constexpr const char* kLogFilterVar = "KESTROVE_LOG";

// Comma-separated directives: a level alone sets the level of every module
// without a directive of its own; "module=level" sets one module (and its
// "module::..." children). Levels: trace, debug, info, warn, error, off.
struct LogFilter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;
  // The level for a module: the longest matching module directive, else the
  // fallback.
  spdlog::level::level_enum level_for(std::string_view module) const;
};

// "info" for everything and "warn" for the SSH component.
LogFilter default_log_filter();
// None when the text does not parse (or is empty).
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The filter of KESTROVE_LOG; the default, without a word, when the variable
// is unset, not UTF-8 or does not parse.
LogFilter log_filter_from_env();

// Colour escapes around the level, unless NO_COLOR holds a non-empty value.
bool log_colour_from_env();
// Whether the process log is in colour: only when it goes to a terminal, and
// NO_COLOR is honoured there too.
bool log_colour_for(bool terminal);

// The record layout, for any sink.
std::unique_ptr<spdlog::formatter> log_formatter();

// Installs the process log on standard output. A second call in one process
// is a programming error and stops the process.
void install_process_log();

// The logger of one module; made on first use with the installed log's
// sink and the filter's level for the module.
std::shared_ptr<spdlog::logger> module_log(std::string_view module);

// A module name as a template argument.
template <size_t N>
struct LogModuleName {
  char text[N];
  constexpr LogModuleName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The logger of one module, looked up once for the life of the process.
// A file names its own:
//   constexpr auto plog = &module_logger<"kestrove::net">;
template <LogModuleName Module>
spdlog::logger* module_logger() {
  static const std::shared_ptr<spdlog::logger> l = module_log(std::string_view(Module.text, sizeof Module.text - 1));
  return l.get();
}

}  // namespace kestrove
