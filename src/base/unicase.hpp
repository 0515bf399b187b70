// Unicode case mapping, shared by every place that compares texts the way
// people read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

// Full Unicode lower-casing (root locale, so 'İ' and 'ß' map as everywhere);
// invalid UTF-8 reads as U+FFFD.
std::string unicode_lower(std::string_view s);
// Full Unicode upper-casing (root locale; 'ß' becomes "SS", one character
// may become several).
std::string unicode_upper(std::string_view text);

}  // namespace kestrove

namespace kestrove {

// The key under which two names count as one: the name in NFKC with its
// case folded and the characters that show as nothing (soft hyphens,
// zero-width spaces, direction marks) removed (ICU's NFKC_Casefold), and
// white space at its ends off. "Sy\u200Bsop", "SYSOP" and "Ｓｙｓｏｐ" share
// "sysop"'s key. Invalid UTF-8 reads as U+FFFD.
std::string name_lookalike_key(std::string_view name);

// What makes a name read as another, whatever the names beside it.
enum class NameLook : uint8_t {
  Plain,
  Invisible,     // a format character (Unicode Cf) or one that shows as nothing
  MixedScripts,  // one word with letters of two scripts ("Syso\u0440": Latin and Cyrillic)
};
// Common and Inherited characters (digits, punctuation, accents) belong to
// no script; Han mixes with Hiragana and Katakana, with Bopomofo or with
// Hangul, as Japanese, Chinese and Korean names are written.
NameLook name_look(std::string_view name);

}  // namespace kestrove
