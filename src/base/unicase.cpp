/*
 * Maps the case of texts through ICU and judges names that could pass for others. Each text is
 * turned from UTF-8 into an ICU string, worked on there and, where a text is wanted, turned back.
 * name_lookalike_key() makes a key for comparing two names, while name_look() examines one name by
 * itself, gathering the scripts of the current word as it goes.
 */
#include "base/unicase.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace kestrove {

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Pure ASCII needs no ICU, as the root locale would give the same bytes.
  if (ascii) return ascii_lower(s);
  std::string valid = utf8_valid(s) ? std::string(s) : lossy_utf8(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The locale is named because ICU would otherwise take the default one, and a Turkish default
  // maps "I" to a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kestrove

namespace kestrove {

namespace {

icu::UnicodeString to_unicode(std::string_view s) {
  const std::string valid = utf8_valid(s) ? std::string(s) : lossy_utf8(s);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

bool is_invisible(UChar32 c) {
  // Neither test covers the other: U+034F is ignorable but a combining mark, U+0600 a format
  // character that is not ignorable.
  return u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The scripts a word may mix: Han with the Japanese kana, with Bopomofo,
// or with Hangul.
bool scripts_may_mix(const std::set<UScriptCode>& scripts) {
  if (scripts.size() < 2) return true;
  const std::set<UScriptCode> sets[] = {
      {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA},
      {USCRIPT_HAN, USCRIPT_BOPOMOFO},
      {USCRIPT_HAN, USCRIPT_HANGUL},
  };
  // All the scripts must fit one row: Hiragana with Hangul fails, though each may stand beside
  // Han. std::includes needs sorted ranges, which std::set gives.
  for (const auto& allowed : sets)
    if (std::includes(allowed.begin(), allowed.end(), scripts.begin(), scripts.end())) return true;
  return false;
}

}  // namespace

std::string name_lookalike_key(std::string_view name) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(err);
  if (U_FAILURE(err)) throw Error(u_errorName(err)).with("loading the Unicode case folding");
  const icu::UnicodeString folded = fold->normalize(to_unicode(name), err);
  if (U_FAILURE(err)) throw Error(u_errorName(err)).with("folding a name");
  std::string out;
  folded.toUTF8String(out);
  // Trimmed after the folding, which may remove an invisible character and leave the white space
  // beside it at the end.
  return std::string(trim_unicode_space(out));
}

NameLook name_look(std::string_view name) {
  const icu::UnicodeString u = to_unicode(name);
  std::set<UScriptCode> word;
  // Moves by code point, so a surrogate pair counts as one character.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    if (is_invisible(c)) return NameLook::Invisible;
    if (u_isUWhiteSpace(c)) {
      // Scripts are judged word by word: a Latin word beside a Cyrillic one stays Plain.
      word.clear();
      continue;
    }
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &err);
    if (U_FAILURE(err) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    word.insert(script);
    // The set only grows within a word, so a mixture refused here could not become allowed by
    // later letters.
    if (!scripts_may_mix(word)) return NameLook::MixedScripts;
  }
  return NameLook::Plain;
}

}  // namespace kestrove
