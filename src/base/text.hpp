// Small text helpers shared across modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

// Letters a-z become A-Z; every other byte stays.
std::string ascii_upper(std::string_view s);
// Letters A-Z become a-z; every other byte stays.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
std::string ascii_lower(std::string_view s);
// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// A text a caller typed for others to see (a poll, a oneliner), without any
// control code (C0, DEL, C1) and trimmed.
std::string clean_caller_line(std::string_view typed);

// Text that callers write for others to see (node messages, the
// auto-message) without control codes: every C0 control but Tab, CR and LF,
// DEL, and the C1 controls U+0080-U+009F go, so no caller can colour,
// move the cursor of, clear or hang another caller's screen. Invalid UTF-8
// is kept as it is (the terminal layer shows it as "?").
std::string strip_control_codes(std::string_view text);

// The text centred in `width` characters, the odd space going right; a
// longer text is kept whole.
std::string centre(std::string_view text, size_t width);

// One line from outside (a name typed at a log-in or in a form, a client's
// banner or terminal type, a header name from a packet) as it may be logged,
// stored or shown: textkit's one rule for outside lines (textkit/line.hpp:
// no control byte, Ctrl-A code, escape sequence or direction control, bad
// UTF-8 as U+FFFD), at most `max_chars` characters. That header's caps
// (kUserNameChars, kNameChars, kLineChars) suit most uses.
std::string outside_text(std::string_view text, size_t max_chars = 80);

// A byte count as callers read it: "1023B", "1K" (whole KiB below 1 MiB),
// "1.5M" (MiB with one decimal, ties to even).
std::string format_byte_size(int64_t bytes);

// Numbers typed by callers and sysops. Digits only (no sign), as an
// unsigned number within 64 bits; none when empty, not digits or too big.
std::optional<uint64_t> parse_digits(std::string_view text);
// An optional "+" and digits.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// An optional "+" or "-" and digits, within signed 64 bits.
std::optional<int64_t> parse_signed(std::string_view text);

// ---- Numbers typed into forms ----

// A whole-number text (optional sign, digits, surrounding white space).
std::optional<int64_t> parse_field_integer(std::string_view text);
// A decimal number text; none when it does not read or is infinite.
std::optional<double> parse_field_decimal(std::string_view text);
// A decimal setting's text: a whole number below 10^15 in size with one
// decimal ("3.0"), any other in the shortest plain form that reads back.
std::string decimal_text(double number);

}  // namespace kestrove
