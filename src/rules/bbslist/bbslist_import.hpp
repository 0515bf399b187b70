// Taking other systems' list messages from the exchange area into the table.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "db/handle.hpp"

namespace kestrove {

struct ImportSummary {
  uint64_t total = 0;
  uint64_t new_ = 0;
  uint64_t updated = 0;
  uint64_t removed = 0;
  uint64_t ignored = 0;
  uint64_t dropped = 0;
  std::string text() const;
};

// The exchange area's code as areas.toml writes it; throws when the list is
// off, the area is unset or unknown.
std::string bbslist_area(const Config& cfg);
// Reads the area's messages since the last run (200 at a time, the pointer
// kept after each batch), prunes stale rows and rewrites this system's row.
ImportSummary bbslist_import(const Config& cfg, const Db& db);
void refresh_local_entry(const Config& cfg, const Db& db);

inline constexpr int64_t kImportBatchSize = 200;
inline constexpr int64_t kMaxListRows = 5000;

}  // namespace kestrove
