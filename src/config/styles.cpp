/*
 * Holds the house styles and their names in two constant tables and answers lookups by indexing or
 * searching them. A theme's [styles] entry passes through style_from_name for its key and
 * style_codes_from_letters for its value.
 */
#include "config/styles.hpp"

namespace kestrove {

namespace {

// Both tables are indexed by the number of the Style, so their order must follow the enum. A
// missing entry still compiles and leaves an empty view at the end.
constexpr std::array<std::string_view, kStyleCount> kNames = {
    "plain", "refusal", "notice", "success", "prompt", "input", "heading",
};

constexpr std::array<std::string_view, kStyleCount> kStandard = {
    "\001n",              // plain
    "\001n\001h\001r",    // refusal
    "\001n\001h\001y",    // notice
    "\001n\001h\001g",    // success
    "\001n\001y",         // prompt
    "\001h\001w",         // input
    "\001n\001h\001w",    // heading
};

}  // namespace

const TermStyles& standard_styles() {
  static const TermStyles s = [] {
    TermStyles t;
    for (size_t i = 0; i < kStyleCount; ++i) t.codes[i] = std::string(kStandard[i]);
    return t;
  }();
  return s;
}

std::string_view standard_style(Style s) { return kStandard[static_cast<size_t>(s)]; }

std::string_view style_name(Style s) { return kNames[static_cast<size_t>(s)]; }

std::optional<Style> style_from_name(std::string_view name) {
  for (size_t i = 0; i < kStyleCount; ++i)
    if (kNames[i] == name) return static_cast<Style>(i);
  return std::nullopt;
}

// "NHR" gives \001n\001h\001r, the same six bytes as the house refusal style. One unknown letter
// rejects the whole text, while an empty text gives an empty string, not nullopt.
std::optional<std::string> style_codes_from_letters(std::string_view letters) {
  std::string out;
  for (char c : letters) {
    char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    bool colour = l == 'k' || l == 'r' || l == 'g' || l == 'y' || l == 'b' || l == 'm' || l == 'c' || l == 'w';
    bool attribute = l == 'h' || l == 'i' || l == 'n' || (l >= '0' && l <= '7');
    if (!colour && !attribute) return std::nullopt;
    out += '\001';
    out += l;
  }
  return out;
}

}  // namespace kestrove
