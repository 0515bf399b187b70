// One line of text that came from outside (a name typed at a log-in or in a
// web form, a sign-up answer, a mailer's system or sysop name, a header name
// from a network packet) as it may be logged, stored or shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textkit {

// Caps for clean_line, in characters. A user name: the name typed at a
// log-in (no account has a longer one). A name: a real name, a system or
// sysop name, a header's from or to name. A line: any other one-line text
// (a mailer's option line, a subject, a form's one-line field).
inline constexpr size_t kUserNameChars = 25;
inline constexpr size_t kNameChars = 40;
inline constexpr size_t kLineChars = 200;

// The characters that turn the direction of the text around them: the
// embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069.
// Shown in a name or a log line they make it read as something else.
bool is_bidi_control(char32_t c) noexcept;

// The text with nothing left that could drive a terminal, forge a line or
// read as something else: the C0 controls (Tab, CR, LF and ESC among them),
// DEL and the C1 controls go, a Ctrl-A colour code goes whole (the Ctrl-A
// and the character after it), an ANSI control sequence (ESC "[" ... final
// letter) goes whole, the direction controls above go, and so do the
// direction marks U+200E and U+200F and the line and paragraph separators
// U+2028 and U+2029. A sequence that
// is not UTF-8 becomes U+FFFD. At most `max_chars` characters are kept.
std::string clean_line(std::string_view text, size_t max_chars);

}  // namespace textkit
