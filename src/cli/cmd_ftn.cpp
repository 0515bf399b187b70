// "ftn toss|scan|poll": the FidoNet jobs run once from the command line.
#include <fmt/format.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>

#include "cli/commands.hpp"
#include "ftn/settings.hpp"
#include "ftnmail/ftnmail.hpp"
#include "rules/ftn/ftnglue.hpp"

namespace kestrove {

namespace {

// A one-shot command reports through its printed lines; only warnings and
// errors of the FidoNet library go to standard error.
void quiet_library_log() {
  auto log = std::make_shared<spdlog::logger>("kestrove", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  log->set_level(spdlog::level::warn);
  spdlog::set_default_logger(log);
}

int ftn_poll(DataCommand& c, const ftn::FtnConfig& cfg, const std::vector<std::string>& named) {
  // New local mail goes out with the calls.
  std::cout << netglue_ftn_scan(c.config, c.db, cfg) << "\n";
  std::cout.flush();
  const auto outcomes = ftn_poll_block_on(cfg, named);
  std::size_t failed = 0;
  for (const auto& o : outcomes) {
    std::cout << o.line << "\n";
    if (!o.ok) ++failed;
  }
  // What arrived is tossed at once; the command queues nothing.
  std::cout << netglue_ftn_toss(c.config, c.db, cfg).text << "\n";
  std::cout.flush();
  // Every link was tried; a failed call still makes the command fail, so a
  // script running it sees that mail did not move.
  if (failed) throw Error(fmt::format("{} of {} calls failed", failed, outcomes.size()));
  return 0;
}

}  // namespace

int cmd_ftn(DataCommand& c) {
  quiet_library_log();
  const auto cfg = ftn::check_ftn_config(c.config.home);
  if (!cfg) throw Error("no ftn.toml");
  const auto words = command_words(c.args);
  const std::string sub = words.size() >= 2 ? words[1] : "";
  if (sub == "poll") {
    return ftn_poll(c, *cfg, std::vector<std::string>(words.begin() + 2, words.end()));
  }
  if (sub == "toss") {
    std::cout << netglue_ftn_toss(c.config, c.db, *cfg).text << "\n";
    return 0;
  }
  if (sub == "scan") {
    std::cout << netglue_ftn_scan(c.config, c.db, *cfg) << "\n";
    return 0;
  }
  throw Error::usage("kestrove ftn toss|scan|poll");
}

}  // namespace kestrove
