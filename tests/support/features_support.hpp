// The registry of every feature of this build, as `kestrove run` builds it,
// made once for the test program; tests that want only some features fill
// a Registry of their own.
#pragma once

#include <memory>

#include "cli/features.hpp"
#include "session/registry.hpp"

namespace kestrove::testing {

inline std::shared_ptr<const Registry> full_features() {
  static const std::shared_ptr<const Registry> r = build_features();
  return r;
}

}  // namespace kestrove::testing
