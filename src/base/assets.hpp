// The default files the program carries (starter settings, screens, themes,
// examples), held inside the executable: the files under assets/ in the
// source tree, each by its path relative to a BBS folder.
#pragma once

#include <span>
#include <string_view>

namespace kestrove {

struct AssetFile {
  std::string_view path;   // "themes/amber/theme.toml", "/" between parts
  std::string_view bytes;
};

// Every file, sorted by path.
std::span<const AssetFile> asset_files();

// The file at `path`, or nullptr.
const AssetFile* find_asset(std::string_view path);

}  // namespace kestrove
