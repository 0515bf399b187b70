/*
 * Looks up a carried file by linear scan, matching paths exactly, case included.
 */
#include "base/assets.hpp"

namespace kestrove {

const AssetFile* find_asset(std::string_view path) {
  for (const AssetFile& f : asset_files())
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace kestrove
