// The prompts: the line editor, numbers and yes or no.
#include "term/term.hpp"
#include "term/line_input.hpp"
#include "term/term_internal.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <charconv>
#include <string>

#include "base/charset.hpp"

using boost::asio::awaitable;

namespace kestrove {

using namespace term_detail;

namespace {

// Appends straight to `t.output` without flushing. Each step moves back, blanks the cell and moves
// back again, so `n` has to be the number of columns to wipe; the line editor counts one per
// character.
void write_backspaces(Term& t, size_t n) {
  for (size_t i = 0; i < n; ++i) t.output += "\b \b";
}

// The first character of the full Unicode upper-case form of `c`.
char32_t upper_first(char32_t c) {
  UChar src[2];
  int32_t len = 0;
  // The unsafe append does no bounds check; two units are enough for any code point, as one above
  // U+FFFF becomes a surrogate pair.
  U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToUpper(dst, 8, src, len, "", &err);
  if (U_FAILURE(err) || n <= 0) return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
  UChar32 first;
  int32_t i = 0;
  // Joins a surrogate pair if there is one, and drops the rest of a longer form: "ß" becomes "SS"
  // and gives 'S'.
  U16_NEXT(dst, i, n, first);
  return static_cast<char32_t>(first);
}

bool is_space_char(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string u32_to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

// One element per code point, so sizes and `max_chars` in the editor count characters, not bytes.
std::u32string from_utf8(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

// The editor behind the three line prompts. It edits only at the end of the line, one key per
// turn, until Enter, a full line under `auto_enter`, or a cancelling key. Cancelling returns an
// empty TypedLine, whose text is the same as that of an empty line. `initial` is not cut to
// `max_chars`.
awaitable<TypedLine> read_line(Term& t, std::string_view initial, size_t max_chars, LineOpts opts,
                               bool typed_ahead) {
  std::u32string line = from_utf8(initial);
  if (opts.has(LineOpts::hidden)) co_await term_print(t, std::string(line.size(), '*'));
  else co_await term_print(t, initial);
  // A shown value counts as selected until the first key: a character
  // replaces it, any other key keeps it.
  bool selected = !line.empty() && !typed_ahead;
  // Once set this stays set, even if the caller erases characters afterwards.
  bool overflowed = false;

  bool accepted = false;
  while (!accepted) {
    Key k = co_await term_get_key(t);
    if (selected) {
      // With `digits` and a shown "25", an 'x' leaves 25 selected, and a following '7' still
      // replaces it with "7".
      const bool taken = k.kind == KeyKind::Char && !(opts.has(LineOpts::digits) && (k.ch < '0' || k.ch > '9'));
      if (taken) {
        // Must come before the clear, which loses the count. Clearing here also makes room before
        // the length check below, so a value of full length can be replaced.
        write_backspaces(t, line.size());
        line.clear();
      }
      // A character the line would not take leaves the value selected.
      if (taken || k.kind != KeyKind::Char) selected = false;
    }
    switch (k.kind) {
      case KeyKind::Char: {
        if (line.size() >= max_chars) {
          // Reached when the line was already full at the key, for example from a long `initial`;
          // the key itself is dropped.
          if (opts.has(LineOpts::auto_enter)) accepted = true;
          else overflowed = true;
          break;
        }
        char32_t c = k.ch;
        if (opts.has(LineOpts::digits) && (c < '0' || c > '9')) break;
        if (opts.has(LineOpts::upper)) c = upper_ascii_char(c);
        // Looks at the line before this character is added, so "john smith" becomes "John Smith",
        // while a letter after a hyphen stays as typed.
        if (opts.has(LineOpts::capitalise) && (line.empty() || line.back() == U' '))
          c = upper_first(c);
        line.push_back(c);
        term_put_char(t, opts.has(LineOpts::hidden) ? U'*' : c);
        if (opts.has(LineOpts::auto_enter) && line.size() >= max_chars) accepted = true;
        break;
      }
      case KeyKind::Enter: accepted = true; break;
      // There is no cursor inside the line, so Left erases too. On a value still selected, "25"
      // becomes "2" rather than empty.
      case KeyKind::Backspace:
      case KeyKind::Delete:
      case KeyKind::Left:
        if (!line.empty()) {
          line.pop_back();
          write_backspaces(t, 1);
        }
        break;
      case KeyKind::Tab:
        if (line.size() < max_chars) {
          line.push_back(U' ');
          term_put_char(t, U' ');
        } else {
          overflowed = true;
        }
        break;
      case KeyKind::Esc:
        if (opts.has(LineOpts::esc_cancels)) {
          co_await term_print(t, "\r\n");
          co_return TypedLine{};
        }
        break;
      case KeyKind::Ctrl:
        if (k.ch == 'C' && !opts.has(LineOpts::ignore_ctrl_c)) {
          co_await term_print(t, "\r\n");
          co_return TypedLine{};
        }
        if (k.ch == 'U' || k.ch == 'X') {
          write_backspaces(t, line.size());
          line.clear();
        }
        break;
      default: break;
    }
    co_await term_flush(t);
  }
  if (!opts.has(LineOpts::no_newline)) co_await term_print(t, "\r\n");
  if (!opts.has(LineOpts::keep_spaces)) {
    // Trims both ends but not the middle: "  a b " gives b = 2 and e = 5, hence "a b". A line of
    // blanks ends with b == e and becomes empty.
    size_t b = 0, e = line.size();
    while (b < e && is_space_char(line[b])) ++b;
    while (e > b && is_space_char(line[e - 1])) --e;
    line = line.substr(b, e - b);
  }
  co_return TypedLine{u32_to_utf8(line), overflowed};
}

}  // namespace

awaitable<TypedLine> term_get_typed_line(Term& t, std::string_view initial, size_t max_chars,
                                         LineOpts opts) {
  return read_line(t, initial, max_chars, opts, false);
}

awaitable<std::string> term_get_line(Term& t, std::string_view initial, size_t max_chars,
                                     LineOpts opts) {
  TypedLine typed = co_await read_line(t, initial, max_chars, opts, false);
  co_return std::move(typed.text);
}

// Passes `typed_ahead`, so the first key adds to `typed` instead of replacing it.
awaitable<std::string> term_continue_line(Term& t, std::string_view typed, size_t max_chars, LineOpts opts) {
  TypedLine line = co_await read_line(t, typed, max_chars, opts, true);
  co_return std::move(line.text);
}

// Q on an empty entry, Esc and Ctrl-C return nullopt. Enter on an empty entry returns `dflt` as it
// is, without checking it against `maximum`.
awaitable<std::optional<uint64_t>> term_get_number(Term& t, uint64_t maximum,
                                                   std::optional<uint64_t> dflt) {
  std::string text;
  uint64_t value = 0;
  for (;;) {
    co_await term_flush(t);
    Key k = co_await term_get_key(t);
    if (k.kind == KeyKind::Char) {
      char32_t c = k.ch;
      if ((c == 'Q' || c == 'q') && text.empty()) {
        co_await term_print(t, "Q\r\n");
        co_return std::nullopt;
      }
      if (c < '0' || c > '9') continue;
      std::string cand = text + char(c);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(cand.data(), cand.data() + cand.size(), v);
      // Tests the whole candidate before echoing, so `text` always holds an accepted number.
      // `from_chars` reports overflow through `ec`, and refusing "0" keeps out leading zeros.
      if (ec != std::errc() || p != cand.data() + cand.size() || v > maximum || cand == "0")
        continue;
      text = std::move(cand);
      value = v;
      term_put_char(t, c);
      // Finishes without Enter when another digit could not fit. With a maximum of 50, '6' returns
      // at once, but '5' waits because 50 is still possible.
      if (value > maximum / 10) {
        co_await term_print(t, "\r\n");
        co_return value;
      }
    } else if (k.kind == KeyKind::Enter) {
      co_await term_print(t, "\r\n");
      if (text.empty()) co_return dflt;
      co_return value;
    } else if (k.kind == KeyKind::Backspace || k.kind == KeyKind::Delete) {
      if (!text.empty()) {
        text.pop_back();
        // `stoull` throws on an empty string, hence the test.
        value = text.empty() ? 0 : std::stoull(text);
        write_backspaces(t, 1);
      }
    } else if (k.kind == KeyKind::Esc || k == Key::ctrl('C')) {
      co_await term_print(t, "\r\n");
      co_return std::nullopt;
    }
  }
}

// Redraws both choices after each key until one is an answer. With `dflt` true, Space then Enter
// returns false.
awaitable<bool> term_yes_no(Term& t, std::string_view question, bool dflt) {
  // (Ctrl-A codes that are hex digits are split off so the escape ends.)
  std::string head = "\x01n\x01" "b\x01h[\x01" "c\xE2\x88\x9A\x01" "b] \x01y";
  head += question;
  head += "? ";
  co_await term_print(t, head);
  bool current = dflt;
  for (;;) {
    if (t.ansi)
      co_await term_print(t, current ? "\x01n\x01h\x01" "4[Yes]\x01n\x01" "b\x01h No "
                                     : "\x01n\x01" "b\x01hYes \x01n\x01h\x01" "4[No]\x01n ");
    else
      co_await term_print(t, current ? "[Yes] No " : "Yes [No] ");
    Key k = co_await term_get_key(t);
    std::optional<bool> answer;
    if (k.kind == KeyKind::Char && (k.ch == 'y' || k.ch == 'Y')) answer = true;
    else if (k.kind == KeyKind::Char && (k.ch == 'n' || k.ch == 'N')) answer = false;
    else if (k.kind == KeyKind::Enter) answer = current;
    else if (k == Key::character(' ') || k.kind == KeyKind::Tab || k.kind == KeyKind::Up ||
             k.kind == KeyKind::Down || k.kind == KeyKind::Left || k.kind == KeyKind::Right)
      current = !current;
    else if (k == Key::ctrl('C')) answer = false;
    // Both drawings, coloured or plain, must stay nine columns wide: "[Yes] No " and "Yes [No] ".
    // Ctrl-A codes take no column.
    write_backspaces(t, 9);
    if (answer) {
      co_await term_print(t, *answer ? "\x01n\x01hYes\x01n\r\n" : "\x01n\x01hNo\x01n\r\n");
      co_return *answer;
    }
  }
}

}  // namespace kestrove
