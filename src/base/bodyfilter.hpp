// A stored message body on its way to a caller's screen. Bodies keep the
// bytes they came with (the networks and offline readers rely on them), but
// a body from a FidoNet packet or a QWK reply is anybody's text: sent as it
// is, it could write the reader's clipboard, retitle the window, make the
// terminal type an answer, switch it to another screen or hide what follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrove {

// Unfinished control strings (OSC, DCS, SOS, PM, APC) end after this many
// bytes: one stray introducer does not hide the rest of a long message.
inline constexpr size_t kMaxControlString = 8192;

// The body as it may be sent to a caller. To an ANSI caller only what ANSI
// art draws with survives: colours (SGR, "ESC[...m", without the conceal
// attribute 8), cursor moves and positioning (CUU, CUD, CUF, CUB, CUP and
// HVP: "ESC[nA" "B" "C" "D", "ESC[r;cH" "f"), saving and restoring the
// cursor ("ESC[s", "ESC[u", "ESC 7", "ESC 8") and erasing (ED and EL,
// "ESC[nJ" and "ESC[nK", n from 0 to 2). Everything else that starts with
// ESC goes whole: control strings (OSC, DCS, SOS, PM, APC, up to their BEL
// or ST), device queries (DSR, DA, DECRQSS), mode changes ("ESC[?...h",
// "ESC[...l"), a private or malformed sequence, any other escape. To a
// caller without ANSI no sequence survives. In both, the C1 controls
// (U+0080-U+009F, the one-character forms of CSI, OSC and the strings among
// them, which go with what they introduce), ENQ (which asks for the
// answer-back), SO and SI (which switch the character set), NUL and the
// other C0 controls go; Ctrl-A codes (left to the terminal's code filter),
// BEL, backspace, Tab, LF, form feed and CR stay. A Ctrl-A before a control
// goes, so no code can swallow an ESC and leave its sequence to a later cut.
// Other text, bytes that are not UTF-8 among it, stays as it is.
std::string filter_body_for_caller(std::string_view text, bool ansi);

// The length of the escape sequence at the start of `text` (which starts
// with ESC), as the word wrap keeps it whole and takes it as no width: ESC
// "[" with its parameter and intermediate bytes and the final byte; ESC and
// one more character otherwise. A CSI cut short by a byte that cannot be in
// one ends before that byte.
size_t escape_sequence_length(std::string_view text);

}  // namespace kestrove
