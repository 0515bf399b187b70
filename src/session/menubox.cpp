// The box drawn for a menu that has no screen file, and a menu's default
// prompt. Widths count characters (code points), not bytes.
#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/textfit.hpp"
#include "session/menubox.hpp"
#include "term/ui.hpp"  // clip_to_width

namespace kestrove {

namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The text "(nothing here yet)" stands in a box with no items; the box is
// widened to hold it so its right border lines up with the corners.
constexpr std::string_view kNothingHere = "\001n\001w(nothing here yet)";
// The 18 characters of the text plus the blank that follows the left border, counted the same way
// as `used` in the row loop.
constexpr size_t kNothingHereWidth = 19;

}  // namespace

std::vector<MenuItem> visible_menu_items(const std::vector<MenuItem>& items) {
  std::vector<MenuItem> out;
  for (const auto& i : items)
    if (!i.hidden) out.push_back(i);
  return out;
}

// The view points into `m`, so it must not outlive it. A title that is not blank comes back with
// its outer spaces still on.
std::string_view menu_display_title(const Menu& m) {
  return trim_unicode_space(m.title).empty() ? std::string_view(m.code) : std::string_view(m.title);
}

std::string menu_activity_text(const Menu& m) {
  const std::string_view title = trim_unicode_space(menu_display_title(m));
  const std::string_view word = "menu";
  // The word must stand alone, in any case: "Main Menu" gives "at the Main Menu", but "Submenu"
  // gives "at the Submenu menu".
  const bool has_word =
      title.size() >= word.size() && ascii_iequals(title.substr(title.size() - word.size()), word) &&
      (title.size() == word.size() || title[title.size() - word.size() - 1] == ' ');
  return has_word ? fmt::format("at the {}", title) : fmt::format("at the {} menu", title);
}

// Draws the items just as passed, so hidden ones have to be taken out beforehand with
// visible_menu_items.
std::string render_menu_box(const Menu& m, const std::vector<MenuItem>& items, uint16_t width) {
  size_t key_w = 1;
  size_t desc_w = 0;
  for (const auto& it : items) {
    key_w = std::max(key_w, utf8_length(it.key));
    desc_w = std::max(desc_w, utf8_length(it.description));
  }
  desc_w = std::clamp<size_t>(desc_w, 10, 34);
  // The 4 are the two-space indent and the two borders; at width 80 that leaves 76 between the
  // borders.
  const size_t usable = std::clamp<size_t>(width, 40, 80) - 4;
  // The 9 matches the two-column `inner` below, (key_w + desc_w + 5) * 2 - 1, so a second column
  // is used only where it fits whole.
  const size_t columns = items.size() > 8 && usable >= 2 * (key_w + desc_w) + 9 ? 2 : 1;
  // Rounded up, and at least 1 so that an empty box still has a row for its text.
  const size_t rows = std::max<size_t>(1, (items.size() + columns - 1) / columns);

  const std::string_view title = menu_display_title(m);
  size_t inner = (key_w + desc_w + 5) * columns - 1;
  inner = std::max(inner, utf8_length(title) + 6);
  if (items.empty()) inner = std::max(inner, kNothingHereWidth);
  inner = std::min(inner, usable);

  // With its two blanks the title takes at most inner - 2, so the unsigned dash count below stays
  // at 1 or more.
  const std::string title_part = " " + clip_to_width(title, inner - 4) + " ";
  const size_t title_w = utf8_length(title_part);

  auto cell = [&](const MenuItem& it) {
    return fmt::format("\001h\001y{} \001n\001r\xE2\x94\x82\001n\001w{}", pad_left(it.key, key_w),
                       pad_right(clip_to_width(it.description, desc_w), desc_w));
  };

  std::string out = "\001n\r\n";
  out += fmt::format("  \001n\001r\xE2\x94\x8C\xE2\x94\x80\001h\001w{}\001n\001r{}\xE2\x94\x90\r\n",
                     title_part, repeat("\xE2\x94\x80", inner - title_w - 1));
  for (size_t r = 0; r < rows; ++r) {
    out += "  \001n\001r\xE2\x94\x82 ";
    size_t used = 0;
    if (items.empty()) {
      out += kNothingHere;
      used = kNothingHereWidth;
    } else {
      out += cell(items[r]);
      used = key_w + desc_w + 3;
      // Items run down the left column first: 9 items make 5 rows, with items 0 to 4 on the left,
      // 5 to 8 on the right and no right cell in the last row.
      if (columns == 2 && r + rows < items.size()) {
        out += "   " + cell(items[r + rows]);
        used += key_w + desc_w + 5;
      }
    }
    // Keys are not clipped, so a very long one can take `used` past `inner`; the test keeps the
    // unsigned subtraction from wrapping.
    out += std::string(used < inner ? inner - used : 0, ' ');
    out += "\001n\001r\xE2\x94\x82\r\n";
  }
  out += fmt::format("  \001n\001r\xE2\x94\x94{}\xE2\x94\x98\001n\r\n", repeat("\xE2\x94\x80", inner));
  return out;
}

std::string menu_title_text(const Menu& m) {
  std::string title(menu_display_title(m));
  // Leaves the pair around TLEFT as the only '@' signs in the prompt, whatever the title holds.
  std::erase(title, '@');
  return fmt::format("\001n\001h\001y\xE2\x96\xA0 \001w{} \001y\xE2\x96\xA0 \001n\001c@TLEFT@ \001h: \001n",
                     title);
}

}  // namespace kestrove
