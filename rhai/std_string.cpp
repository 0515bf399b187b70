// The string package. Positions and lengths count characters; methods that
// change a string change the variable they are called on.
#include <unicode/uchar.h>

#include "rhai/stdlib.hpp"
#include "rhai/strutil.hpp"
#include "textkit/utf8.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

// Uses the Unicode White_Space property, so the no-break space and U+3000 count as well as the
// ASCII ones.
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Write access to the string. Reads go through cstr, and several functions below look at the text
// that way first and call str when there is something to change.
std::string& str(Value* v) { return v->string_mut(); }
const std::string& cstr(const Value* v) { return v->as_string(); }

// Char position of a byte offset.
INT char_pos(std::string_view s, std::size_t byte) {
  // Counts the characters in front of the offset, so byte has to lie on a character boundary.
  return static_cast<INT>(utf8_length(s.substr(0, byte)));
}

// Removes white space from both ends by moving the byte offsets b and e inwards one character at a
// time. Text made up entirely of white space ends with b equal to e and gives an empty string.
std::string trimmed(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    // decode_utf8 moves j past the character it reads; b follows once that character is known to
    // be white space.
    if (!is_space(decode_utf8(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    // UTF-8 cannot be decoded backwards, so k steps back over continuation bytes (binary 10xxxxxx)
    // to the start of the last character. For "a" followed by U+3000, e = 4 and k goes 3, 2, 1;
    // the character there is white space, so e becomes 1.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    if (!is_space(decode_utf8(s, j))) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

// Replaces matches from left to right without overlap and does not search the inserted text again:
// "aaa" with "aa" replaced by "a" gives "aa".
std::string replaced(const std::string& s, const std::string& from, const std::string& to) {
  // An empty search text matches at the current position without moving i on, so the loop would
  // not end.
  if (from.empty()) return s;
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(from, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    out += to;
    i = j + from.size();
  }
  out.append(s, i, std::string::npos);
  return out;
}

// Splits from the left into at most max pieces, the last one holding the unsplit rest: "a,b,c"
// with max 2 gives "a" and "b,c". There is at least one piece, so empty text gives one empty
// string. An empty delimiter leaves the text whole, and a max below 1 counts as 1.
Array split_by(const std::string& s, const std::string& delim, INT max) {
  Array out;
  if (max < 1) max = 1;
  std::size_t i = 0;
  for (;;) {
    if (static_cast<INT>(out.size()) == max - 1 || delim.empty()) break;
    std::size_t j = s.find(delim, i);
    if (j == std::string::npos) break;
    out.push_back(Value::string(s.substr(i, j - i)));
    i = j + delim.size();
  }
  out.push_back(Value::string(s.substr(i)));
  return out;
}

// Splits from the right and returns the pieces in that order: "a,b,c" with max 2 gives "c" and
// then "a,b". The unsplit front part comes last.
Array split_rev_by(const std::string& s, const std::string& delim, INT max) {
  Array out;
  if (max < 1) max = 1;
  std::size_t end = s.size();
  for (;;) {
    // Once fewer bytes than the delimiter remain, no match is possible, and end - delim.size()
    // would wrap around as an unsigned value.
    if (static_cast<INT>(out.size()) == max - 1 || delim.empty() || end < delim.size()) break;
    // rfind takes the latest position where a match may start, so this keeps the whole match in
    // front of end, clear of the pieces already taken.
    std::size_t j = s.rfind(delim, end - delim.size());
    if (j == std::string::npos) break;
    out.push_back(Value::string(s.substr(j + delim.size(), end - j - delim.size())));
    end = j;
  }
  out.push_back(Value::string(s.substr(0, end)));
  return out;
}

// Characters from position start for count characters (count < 0: to the end).
std::string slice(const std::string& s, INT start, INT count) {
  return std::string(char_slice(s, start, count));
}

// range_bounds supplies start and end in characters, with end exclusive, so their difference is
// the count.
std::string slice_range(const std::string& s, const Value& r) {
  INT start, end;
  range_bounds(r, start, end);
  return slice(s, start, end - start);
}

// The text is taken by value and moved into the spec, so the iterator owns its characters and
// later changes to the variable do not reach it.
Value chars_iter(std::string text) {
  IterSpec spec;
  spec.kind = IterSpec::Kind::Chars;
  spec.text = std::move(text);
  return Value::iterator(std::move(spec));
}

// Takes and returns character positions but searches in bytes. For "l" in "héllo" the match is at
// byte 3, because é takes two bytes, and char_pos turns that into 2. Returns -1 when there is no
// match.
INT find_from(const std::string& s, const std::string& what, INT start) {
  std::size_t len = utf8_length(s);
  std::size_t from = clamp_start(start, len);
  std::size_t b = byte_offset(s, from);
  std::size_t j = s.find(what, b);
  return j == std::string::npos ? -1 : char_pos(s, j);
}

}  // namespace

void register_strings(Registry& r) {
  // Walks the text to count characters, whereas bytes below reads the stored size: "é" has len 1
  // and bytes 2.
  add_prop(r, "len", kStr, [](CallContext&, Args a) {
    return integer(static_cast<INT>(utf8_length(cstr(a[0]))));
  });
  add_prop(r, "bytes", kStr, [](CallContext&, Args a) {
    return integer(static_cast<INT>(cstr(a[0]).size()));
  });
  add_prop(r, "is_empty", kStr, [](CallContext&, Args a) { return boolean(cstr(a[0]).empty()); });
  add(r, "to_chars", {kStr}, [](CallContext& ctx, Args a) {
    const std::string& s = cstr(a[0]);
    // Checks the element count before the array is built, not after.
    ctx.check_array(utf8_length(s));
    Array out;
    std::size_t i = 0;
    while (i < s.size()) out.push_back(Value::character(decode_utf8(s, i)));
    return Value::array(std::move(out));
  });
  // char_at reports whether the index names a character; if not, the script gets unit and no
  // error.
  add(r, "get", {kStr, kInt}, [](CallContext&, Args a) {
    char32_t c;
    std::size_t b, e;
    if (!char_at(cstr(a[0]), a[1]->as_int(), c, b, e)) return unit();
    return Value::character(c);
  });
  add(r, "set", {kStr, kInt, kChar}, [](CallContext&, Args a) {
    char32_t c;
    std::size_t b, e;
    if (!char_at(cstr(a[0]), a[1]->as_int(), c, b, e)) return unit();
    std::string repl;
    textkit::utf8_append(repl, a[2]->as_char());
    // b and e are the byte bounds of the old character. The new one may take a different number of
    // bytes, in which case the rest of the text shifts.
    str(a[0]).replace(b, e - b, repl);
    return unit();
  }, true);
  // Appends whole copies of the fill text until the string has at least target characters. Text
  // that is already long enough, or an empty fill, leaves it unchanged.
  add(r, "pad", {kStr, kInt, kText}, [](CallContext& ctx, Args a) {
    INT target = a[1]->as_int();
    std::size_t len = utf8_length(cstr(a[0]));
    std::string fill = text_of(*a[2]);
    if (target <= static_cast<INT>(len) || fill.empty()) return unit();
    std::size_t fill_chars = utf8_length(fill);
    std::size_t need = static_cast<std::size_t>(target) - len;
    // Rounds up: taking "ab" to 5 with "xy" needs 3 characters, so (3 + 1) / 2 = 2 copies give
    // "abxyxy", one more than asked for.
    std::size_t copies = (need + fill_chars - 1) / fill_chars;
    // Makes sure the byte count passed to check_string and reserve cannot wrap around. The
    // division is possible because an empty fill has already returned.
    if (copies > (SIZE_MAX - cstr(a[0]).size()) / fill.size())
      fail(ErrorKind::DataTooLarge, "Length of string exceeds the maximum");
    ctx.check_string(cstr(a[0]).size() + copies * fill.size());
    std::string& s = str(a[0]);
    s.reserve(s.size() + copies * fill.size());
    for (std::size_t k = 0; k < copies; ++k) s += fill;
    return unit();
  }, true);
  add(r, "append", {kStr, kAny}, [](CallContext& ctx, Args a) {
    // The argument is rendered into its own string before write access to the target is taken,
    // which also covers appending a string to itself.
    std::string t = to_display(*a[1]);
    ctx.check_string(cstr(a[0]).size() + t.size());
    append_growing(str(a[0]), t);
    return unit();
  }, true);
  add(r, "remove", {kStr, kText}, [](CallContext&, Args a) {
    std::string& s = str(a[0]);
    s = replaced(s, text_of(*a[1]), "");
    return unit();
  }, true);
  add(r, "pop", {kStr}, [](CallContext&, Args a) {
    if (cstr(a[0]).empty()) return unit();
    std::string& s = str(a[0]);
    // Steps back over continuation bytes to the first byte of the last character, as trimmed does,
    // then decodes from there and cuts the text at that point.
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c = decode_utf8(s, j);
    s.erase(k);
    return Value::character(c);
  }, true);
  // Removes the last n characters and returns them in their original order: pop(2) on "hello"
  // leaves "hel" and returns "lo". An n of at least the length takes the whole text.
  add(r, "pop", {kStr, kInt}, [](CallContext&, Args a) {
    INT n = a[1]->as_int();
    if (n <= 0) return Value::string("");
    std::size_t len = utf8_length(cstr(a[0]));
    std::size_t keep = static_cast<std::size_t>(n) >= len ? 0 : len - static_cast<std::size_t>(n);
    std::string& s = str(a[0]);
    std::size_t b = byte_offset(s, keep);
    std::string tail = s.substr(b);
    s.erase(b);
    return Value::string(std::move(tail));
  }, true);
  add(r, "clear", {kStr}, [](CallContext&, Args a) {
    str(a[0]).clear();
    return unit();
  }, true);
  add(r, "truncate", {kStr, kInt}, [](CallContext&, Args a) {
    INT n = a[1]->as_int();
    if (n < 0) n = 0;
    std::size_t b = byte_offset(cstr(a[0]), static_cast<std::size_t>(n));
    // Asks for write access just when something is to be cut off.
    if (b < cstr(a[0]).size()) str(a[0]).erase(b);
    return unit();
  }, true);
  add(r, "to_upper", {kStr}, [](CallContext&, Args a) { return Value::string(unicode_upper(cstr(a[0]))); });
  add(r, "to_lower", {kStr}, [](CallContext&, Args a) { return Value::string(unicode_lower(cstr(a[0]))); });
  add(r, "make_upper", {kStr}, [](CallContext&, Args a) {
    // The converted text is built completely before the assignment, because it is read from the
    // string being replaced.
    std::string u = unicode_upper(cstr(a[0]));
    str(a[0]) = std::move(u);
    return unit();
  }, true);
  add(r, "make_lower", {kStr}, [](CallContext&, Args a) {
    std::string u = unicode_lower(cstr(a[0]));
    str(a[0]) = std::move(u);
    return unit();
  }, true);
  add(r, "trim", {kStr}, [](CallContext&, Args a) {
    std::string t = trimmed(cstr(a[0]));
    // Trimming does nothing but remove bytes, so equal sizes mean equal text and the write can be
    // skipped.
    if (t.size() != cstr(a[0]).size()) str(a[0]) = std::move(t);
    return unit();
  }, true);
  // An empty search text is found at position 0, so the result is then true.
  add(r, "contains", {kStr, kText}, [](CallContext&, Args a) {
    return boolean(cstr(a[0]).find(text_of(*a[1])) != std::string::npos);
  });
  add(r, "starts_with", {kStr, kText}, [](CallContext&, Args a) {
    return boolean(std::string_view(cstr(a[0])).starts_with(text_of(*a[1])));
  });
  add(r, "ends_with", {kStr, kText}, [](CallContext&, Args a) {
    return boolean(std::string_view(cstr(a[0])).ends_with(text_of(*a[1])));
  });
  add(r, "index_of", {kStr, kText}, [](CallContext&, Args a) {
    return integer(find_from(cstr(a[0]), text_of(*a[1]), 0));
  });
  add(r, "index_of", {kStr, kText, kInt}, [](CallContext&, Args a) {
    return integer(find_from(cstr(a[0]), text_of(*a[1]), a[2]->as_int()));
  });
  add(r, "sub_string", {kStr, kInt}, [](CallContext&, Args a) {
    return Value::string(slice(cstr(a[0]), a[1]->as_int(), -1));
  });
  add(r, "sub_string", {kStr, kInt, kInt}, [](CallContext&, Args a) {
    INT n = a[2]->as_int();
    // A count of zero or less means empty text here and must not reach slice, where a negative
    // count means up to the end.
    return Value::string(n <= 0 ? std::string() : slice(cstr(a[0]), a[1]->as_int(), n));
  });
  add(r, "sub_string", {kStr, kRange}, [](CallContext&, Args a) {
    return Value::string(slice_range(cstr(a[0]), *a[1]));
  });
  add(r, "crop", {kStr, kInt}, [](CallContext&, Args a) {
    std::string t = slice(cstr(a[0]), a[1]->as_int(), -1);
    str(a[0]) = std::move(t);
    return unit();
  }, true);
  add(r, "crop", {kStr, kInt, kInt}, [](CallContext&, Args a) {
    INT n = a[2]->as_int();
    std::string t = n <= 0 ? std::string() : slice(cstr(a[0]), a[1]->as_int(), n);
    str(a[0]) = std::move(t);
    return unit();
  }, true);
  add(r, "crop", {kStr, kRange}, [](CallContext&, Args a) {
    std::string t = slice_range(cstr(a[0]), *a[1]);
    str(a[0]) = std::move(t);
    return unit();
  }, true);
  add(r, "replace", {kStr, kText, kText}, [](CallContext& ctx, Args a) {
    std::string t = replaced(cstr(a[0]), text_of(*a[1]), text_of(*a[2]));
    // Checked between building and assigning, so the variable is not yet changed when the length
    // is judged.
    ctx.check_string(t.size());
    str(a[0]) = std::move(t);
    return unit();
  }, true);
  // Splits at runs of white space without producing empty pieces: "  a  b " gives "a" and "b", and
  // blank text gives an empty array.
  add(r, "split", {kStr}, [](CallContext&, Args a) {
    const std::string& s = cstr(a[0]);
    Array out;
    std::string cur;
    std::size_t i = 0;
    while (i < s.size()) {
      char32_t c = decode_utf8(s, i);
      if (is_space(c)) {
        if (!cur.empty()) out.push_back(Value::string(std::move(cur)));
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next word.
        cur.clear();
      } else {
        textkit::utf8_append(cur, c);
      }
    }
    if (!cur.empty()) out.push_back(Value::string(std::move(cur)));
    return Value::array(std::move(out));
  });
  // Cuts at a character position and returns two pieces, either of which may be empty.
  add(r, "split", {kStr, kInt}, [](CallContext&, Args a) {
    const std::string& s = cstr(a[0]);
    std::size_t at = clamp_start(a[1]->as_int(), utf8_length(s));
    std::size_t b = byte_offset(s, at);
    return Value::array({Value::string(s.substr(0, b)), Value::string(s.substr(b))});
  });
  add(r, "split", {kStr, kText}, [](CallContext&, Args a) {
    // INT64_MAX stands for no limit on the number of pieces.
    return Value::array(split_by(cstr(a[0]), text_of(*a[1]), INT64_MAX));
  });
  add(r, "split", {kStr, kText, kInt}, [](CallContext&, Args a) {
    return Value::array(split_by(cstr(a[0]), text_of(*a[1]), a[2]->as_int()));
  });
  add(r, "split_rev", {kStr, kText}, [](CallContext&, Args a) {
    return Value::array(split_rev_by(cstr(a[0]), text_of(*a[1]), INT64_MAX));
  });
  add(r, "split_rev", {kStr, kText, kInt}, [](CallContext&, Args a) {
    return Value::array(split_rev_by(cstr(a[0]), text_of(*a[1]), a[2]->as_int()));
  });
  add_prop(r, "chars", kStr, [](CallContext&, Args a) { return chars_iter(cstr(a[0])); });
  add(r, "chars", {kStr, kInt}, [](CallContext&, Args a) {
    return chars_iter(slice(cstr(a[0]), a[1]->as_int(), -1));
  });
  add(r, "chars", {kStr, kInt, kInt}, [](CallContext&, Args a) {
    INT n = a[2]->as_int();
    // As in sub_string, a count of zero or less is turned into empty text, here giving an iterator
    // with no characters.
    return chars_iter(n <= 0 ? std::string() : slice(cstr(a[0]), a[1]->as_int(), n));
  });
  add(r, "chars", {kStr, kRange}, [](CallContext&, Args a) {
    return chars_iter(slice_range(cstr(a[0]), *a[1]));
  });
}

}  // namespace rhai::detail
