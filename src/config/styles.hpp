// Named text styles: what a line means (a refusal, a notice, a prompt...)
// rather than the Ctrl-A colour codes that draw it. The house codes are the
// standard set; a theme may map any style to codes of its own in its
// [styles] table ("nhr" = Ctrl-A N, Ctrl-A H, Ctrl-A R).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

enum class Style : uint8_t {
  Plain,    // back to normal text
  Refusal,  // a request refused or failed
  Notice,   // a neutral notice or a pause line
  Success,  // something done
  Prompt,   // the words of a question
  Input,    // what the caller types after a prompt
  Heading,  // a screen's or a list's heading
  Count,
};

inline constexpr size_t kStyleCount = static_cast<size_t>(Style::Count);

// Each style's Ctrl-A codes, ready to print.
struct TermStyles {
  std::array<std::string, kStyleCount> codes;
  const std::string& operator[](Style s) const { return codes[static_cast<size_t>(s)]; }
  bool operator==(const TermStyles&) const = default;
};

// The house styles, as every text printed them before styles had names.
const TermStyles& standard_styles();
// The house codes of one style, for texts made where no caller's terminal is
// at hand (a node message, a rule's answer).
std::string_view standard_style(Style s);

// The name a theme's [styles] table uses ("refusal"), and back.
std::string_view style_name(Style s);
std::optional<Style> style_from_name(std::string_view name);
// The codes a theme gives as letters ("nhr"), or none when a letter is not a
// colour or attribute code (K R G Y B M C W, 0-7, H, I, N, any case).
std::optional<std::string> style_codes_from_letters(std::string_view letters);

}  // namespace kestrove
