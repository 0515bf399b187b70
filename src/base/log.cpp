/*
 * Sets up logging to standard output, with a level for each module taken from a filter text.
 * install_process_log reads the filter, builds the one sink and makes the default logger;
 * module_log finds or creates named loggers with the same sink and filter. Both work under the
 * mutex of log_state. A logger asked for before the install borrows the default logger's sinks and
 * the default filter, and the install then moves it over.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "textkit/utf8.hpp"

namespace kestrove {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  // Case does not matter, so "WARN" and "warn" are the same. An unknown word gives nothing, which
  // makes parse_log_filter refuse the whole text.
  const std::string w = ascii_lower(word);
  if (w == "trace") return spdlog::level::trace;
  if (w == "debug") return spdlog::level::debug;
  if (w == "info") return spdlog::level::info;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "error") return spdlog::level::err;
  if (w == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_module_name(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The level as a right-aligned word of five ("  INFO", " WARN", "ERROR");
// the padding sits outside the coloured part.
constexpr std::string_view level_word(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Critical messages also come out as ERROR, which keeps every word within five letters.
    default: return "ERROR";
  }
}

class LevelPad final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // INFO has four letters and gets one space; ERROR has five and gets none.
    for (size_t n = level_word(msg.level).size(); n < 5; ++n) dest.push_back(' ');
  }
  // The pattern formatter puts a clone of the registered flag into its compiled pattern, so each
  // flag class must be able to copy itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelPad>(); }
};

class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto w = level_word(msg.level);
    dest.append(w.data(), w.data() + w.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// What module_log builds new loggers from.
struct LogState {
  // Guards the two fields below, and in module_log also the stretch from looking a name up to
  // registering it.
  std::mutex mutex;
  LogFilter filter = default_log_filter();
  std::vector<spdlog::sink_ptr> sinks;  // empty: the default logger's
};

LogState& log_state() {
  // Built at first use, so a logger made during static start-up already finds it ready.
  static LogState s;
  return s;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view module) const {
  size_t best = 0;
  auto level = fallback;
  bool found = false;
  for (const auto& [name, l] : modules) {
    // A directive covers the module itself and whatever follows it after "::". So "ssh" covers
    // "ssh::auth" but not "sshd", and with "ssh=warn,ssh::auth=debug" the module "ssh::auth" gets
    // debug.
    bool match = module == name ||
                 (module.size() > name.size() + 1 && module.substr(0, name.size()) == name &&
                  module.substr(name.size(), 2) == "::");
    // The longest match wins; among equals the later directive.
    if (match && (!found || name.size() >= best)) {
      best = name.size();
      level = l;
      found = true;
    }
  }
  return level;
}

LogFilter default_log_filter() {
  LogFilter f;
  f.fallback = spdlog::level::info;
  f.modules = {{"ssh", spdlog::level::warn}};
  return f;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  f.fallback = spdlog::level::info;
  bool any = false;
  size_t pos = 0;
  // A position equal to the size is still allowed, for an empty last piece; the step past the
  // final comma or the end then stops the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    auto part = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    // Stray commas do no harm: "warn,,db=debug," reads as two directives. A text of nothing but
    // commas and blanks is refused below.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(part);
      if (!l) return std::nullopt;
      // A bare level sets the fallback, and the last one given wins.
      f.fallback = *l;
    } else {
      auto module = trim(part.substr(0, eq));
      auto l = parse_level(trim(part.substr(eq + 1)));
      if (!l || !valid_module_name(module)) return std::nullopt;
      f.modules.emplace_back(std::string(module), *l);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

LogFilter log_filter_from_env() {
  const char* v = std::getenv(kLogFilterVar);
  if (!v || !textkit::utf8_valid(v)) return default_log_filter();
  // A filter that parses replaces the default whole: plain "debug" also brings "ssh" to debug, as
  // its warn entry belongs to the default only.
  if (auto f = parse_log_filter(v)) return *f;
  return default_log_filter();
}

bool log_colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // Set but empty counts as not set, so colour stays on.
  return !v || !*v;
}

bool log_colour_for(bool terminal) { return terminal && log_colour_from_env(); }

std::unique_ptr<spdlog::formatter> log_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  // Both flags must be added before set_pattern, which compiles the pattern with the flags known
  // at that moment.
  f->add_flag<LevelPad>('*');
  f->add_flag<LevelWord>('&');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %*%^%&%$ %v");
  return f;
}

void install_process_log() {
  static std::atomic<bool> installed{false};
  // The exchange lets exactly one caller through, even when two threads arrive together.
  if (installed.exchange(true)) {
    std::fputs("the process log was installed twice\n", stderr);
    std::abort();
  }
  // Escapes in a file or the journal are noise: colour goes to a terminal only.
  auto mode = log_colour_for(::isatty(STDOUT_FILENO) == 1) ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  sink->set_formatter(log_formatter());
  // The sink passes everything on; what gets logged is decided by the level of each logger.
  sink->set_level(spdlog::level::trace);

  auto& st = log_state();
  std::lock_guard lk(st.mutex);
  st.filter = log_filter_from_env();
  st.sinks = {sink};
  auto main_log = std::make_shared<spdlog::logger>(std::string(kLogModule), sink);
  main_log->set_level(st.filter.level_for(kLogModule));
  spdlog::set_default_logger(main_log);
  // Loggers made before the log was installed move over to it.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    // The default logger is in the registry as well, and already has its sink and level.
    if (l == main_log) return;
    l->sinks() = st.sinks;
    l->set_level(st.filter.level_for(l->name()));
  });
}

std::shared_ptr<spdlog::logger> module_log(std::string_view module) {
  auto& st = log_state();
  std::lock_guard lk(st.mutex);
  std::string name(module);
  // Lookup and registration happen under one lock, because register_logger throws on a name
  // already taken, as two threads asking for the same new module would otherwise risk.
  if (auto l = spdlog::get(name)) return l;
  auto sinks = st.sinks;
  if (sinks.empty()) sinks = spdlog::default_logger()->sinks();
  auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  l->set_level(st.filter.level_for(name));
  spdlog::register_logger(l);
  return l;
}

}  // namespace kestrove
