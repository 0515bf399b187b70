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

// Files the program serves itself (the web pages' scripts and style sheets,
// the VGA font) are carried here too, under "web/" and "fonts/"; they are
// never written into a BBS folder.
inline bool asset_is_program_own(std::string_view path) {
  return path.rfind("web/", 0) == 0 || path.rfind("fonts/", 0) == 0;
}

}  // namespace kestrove
