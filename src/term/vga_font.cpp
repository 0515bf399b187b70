/*
 * Supplies the VGA font as raw bytes and as hex digits, and the upper half of CP437 as UTF-8. Each
 * of the three is built at its first call and kept in a function-local static, so the references
 * returned stay good for the rest of the run. The hex text is made from the checked bytes and not
 * from the asset's own text, so it has no line breaks and one letter case.
 */
#include "term/vga_font.hpp"

#include "base/assets.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kFontAsset = "fonts/vga-cp437-8x16.hex";

int font_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The table is one glyph per line (32 hex digits); anything else in it is a
// fault of the build.
std::array<uint8_t, kVgaFontBytes> load_font() {
  const AssetFile* f = find_asset(kFontAsset);
  if (!f) throw Error("the VGA font is missing from this build");
  std::array<uint8_t, kVgaFontBytes> out{};
  size_t n = 0;
  int high = -1;
  for (char c : f->bytes) {
    if (c == '\n' || c == '\r' || c == ' ') continue;
    int d = font_hex_digit(c);
    if (d < 0 || n >= kVgaFontBytes) throw Error("the VGA font table of this build is damaged");
    // `high` holds the first digit of a pair and is -1 between pairs: '7' then 'e' gives 7 * 16 +
    // 14 = 126.
    if (high < 0) {
      high = d;
    } else {
      out[n++] = uint8_t(high * 16 + d);
      high = -1;
    }
  }
  if (n != kVgaFontBytes || high >= 0) throw Error("the VGA font table of this build is damaged");
  return out;
}

}  // namespace

const std::array<uint8_t, kVgaFontBytes>& vga_font_8x16() {
  static const std::array<uint8_t, kVgaFontBytes> font = load_font();
  return font;
}

const std::string& vga_font_hex() {
  static const std::string hex = [] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(kVgaFontBytes * 2);
    for (uint8_t b : vga_font_8x16()) {
      s += kDigits[b >> 4];
      s += kDigits[b & 15];
    }
    return s;
  }();
  return hex;
}

const std::string& cp437_high_text() {
  static const std::string text = [] {
    std::string bytes;
    for (int b = 128; b < 256; ++b) bytes += char(b);
    return cp437_to_utf8(bytes);
  }();
  return text;
}

}  // namespace kestrove
