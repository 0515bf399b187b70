// A theme's colour maps in the form the terminal applies them: the colour asked
// for -> the colour written, for the eight foreground and background colours.
#pragma once

#include <array>
#include <cstdint>

namespace kestrove {

struct ThemePalette {
  bool active = false;  // some entry differs from its own colour
  std::array<uint8_t, 8> fg_map{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<uint8_t, 8> bg_map{0, 1, 2, 3, 4, 5, 6, 7};
  bool operator==(const ThemePalette&) const = default;
};

}  // namespace kestrove
