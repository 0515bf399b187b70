#include "ftn/log.hpp"

#include <spdlog/spdlog.h>

namespace ftn {

std::shared_ptr<spdlog::logger> ftn_logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  auto def = spdlog::default_logger();
  auto l = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  l->set_level(def->level());
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return l;
}

}  // namespace ftn
