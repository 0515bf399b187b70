#include "base/unicase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/charset.hpp"
#include "base/text.hpp"

namespace kestrove {

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower(s);
  std::string valid = utf8_valid(s) ? std::string(s) : lossy_utf8(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kestrove
