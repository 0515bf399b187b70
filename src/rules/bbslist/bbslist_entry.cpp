/*
 * Converts a system entry to its stored JSON text and back, and tidies free text for such entries.
 * Writing appends to one string in a fixed field order; reading moves a single cursor through the
 * text, with small per-type readers handing each member to the field it belongs to. Unknown
 * members are checked for syntax and skipped, missing ones leave the field at its default, and any
 * error throws with the line and column reached. Because the cursor is shared, each callback must
 * consume exactly one value before it returns.
 */
#include "rules/bbslist/bbslist_entry.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace {

void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out += ':';
}

void put_strings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    put_string(out, v[i]);
  }
  out += ']';
}

// Writes the brackets and commas; `one` must append exactly one complete value for the element it
// is given.
template <class T, class F>
void put_list(std::string& out, const std::vector<T>& v, F&& one) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    one(v[i]);
  }
  out += ']';
}

// The strict reader of the stored form. Known fields nest at most three
// deep, so they are read by plain calls; everything else is skipped by a
// loop with its own stack.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader. The strings it returns are copies.
  explicit Reader(std::string_view s) : s_(s) {}

  // The position is worked out only on failure, by walking from the start to the cursor. Columns
  // count bytes, and the cursor may already stand just past the offending character.
  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw Error(fmt::format("{} at line {}, column {}", what, line, col));
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Returns NUL at the end of the text, so callers can test for a character without a bounds
  // check; at_end tells the real end from a NUL byte.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void expect(char c) {
    ws();
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }

  // Takes exactly four digits, in either case, and leaves the cursor behind them; the length is
  // checked first, so the loop can index directly.
  unsigned hex4() {
    if (i_ + 4 > s_.size()) fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }

  std::string string() {
    ws();
    if (peek() != '"') fail("expected a string");
    ++i_;
    std::string raw;
    for (;;) {
      if (at_end()) fail("unterminated string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        raw += char(c);
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          // Characters above U+FFFF arrive as two escapes. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            size_t back = i_;
            i_ += 2;
            char32_t lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = back;  // a lone high surrogate; the next escape stands alone
            }
          }
          utf8_append(raw, cp);  // lone surrogates become U+FFFD
          break;
        }
        default: fail("bad escape in a string");
      }
    }
    // Bytes that are not UTF-8 read as U+FFFD, so a row never turns unreadable.
    return utf8_valid(raw) ? raw : lossy_utf8(raw);
  }

  uint64_t number(uint64_t max) {
    ws();
    if (peek() == '-') fail("negative number");
    if (!(peek() >= '0' && peek() <= '9')) fail("expected a number");
    uint64_t v = 0;
    bool over = false;
    size_t start = i_;
    while (peek() >= '0' && peek() <= '9') {
      unsigned d = unsigned(s_[i_] - '0');
      // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a further 5
      // gives exactly the 64-bit maximum, while a 6 sets `over`. The remaining digits are still
      // consumed, and the range error comes after the format checks.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
      else v = v * 10 + d;
      ++i_;
    }
    // A lone "0" is fine, "07" is not.
    if (i_ - start > 1 && s_[start] == '0') fail("number with a leading zero");
    if (peek() == '.' || peek() == 'e' || peek() == 'E') fail("number is not an integer");
    if (over || v > max) fail("number out of range");
    return v;
  }

  // Reads an object's members, calling member(key) with the reader placed
  // at the value; a repeated key is an error.
  template <class F>
  void object(F&& member) {
    expect('{');
    std::set<std::string, std::less<>> seen;
    ws();
    if (peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      std::string key = string();
      // Checked before the value is read, so a second "sysops" member can't append to the list the
      // first one filled.
      if (!seen.insert(key).second) fail("repeated key \"" + key + "\"");
      expect(':');
      member(key);
      ws();
      // After a comma the loop demands another key, so a trailing comma before "}" fails.
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return;
      }
      fail("expected ',' or '}'");
    }
  }

  template <class F>
  void array(F&& element) {
    expect('[');
    ws();
    if (peek() == ']') {
      ++i_;
      return;
    }
    for (;;) {
      element();
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return;
      }
      fail("expected ',' or ']'");
    }
  }

  std::vector<std::string> strings() {
    std::vector<std::string> v;
    array([&] { v.push_back(string()); });
    return v;
  }

  // Compares only the word's own length. Something like "truex" passes here and fails on the "x"
  // when the caller looks for a comma or an end.
  void literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) fail("bad literal");
    i_ += word.size();
  }

  // Follows the JSON grammar, fractions and exponents included, since a skipped number need not
  // fit any type. After a leading zero it stops, so in "01" the "1" is left over and the caller
  // rejects it.
  void skip_number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      fail("bad number");
    }
    if (peek() == '.') {
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad number");
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad number");
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
  }

  // Any value, checked for syntax and thrown away. Loops with a stack of
  // open containers instead of recursing.
  void skip_value() {
    // Nesting costs one byte per level here instead of a stack frame, so deeply nested input can't
    // exhaust the call stack. An empty string after a value means the whole value has been read.
    std::string open;  // '{' or '[' per level
    // The two "OrEnd" states exist only right after an opening bracket, where an immediate close
    // is allowed. For {"a":[1]} the states run KeyOrEnd, Value, ValueOrEnd, Value, AfterValue, and
    // the two closing brackets then empty the stack.
    enum { Value, AfterValue, KeyOrEnd, ValueOrEnd } state = Value;
    for (;;) {
      ws();
      if (state == KeyOrEnd) {
        if (peek() == '}') {
          ++i_;
          open.pop_back();
          state = AfterValue;
        } else {
          string();
          expect(':');
          state = Value;
        }
        if (state == AfterValue && open.empty()) return;
        continue;
      }
      if (state == ValueOrEnd) {
        if (peek() == ']') {
          ++i_;
          open.pop_back();
          if (open.empty()) return;
          state = AfterValue;
          continue;
        }
        state = Value;
      }
      if (state == Value) {
        char c = peek();
        if (c == '{') {
          ++i_;
          open += '{';
          state = KeyOrEnd;
          continue;
        }
        if (c == '[') {
          ++i_;
          open += '[';
          state = ValueOrEnd;
          continue;
        }
        if (c == '"') string();
        else if (c == 't') literal("true");
        else if (c == 'f') literal("false");
        else if (c == 'n') literal("null");
        else skip_number();
        if (open.empty()) return;
        state = AfterValue;
        continue;
      }
      // AfterValue inside a container
      char c = peek();
      if (c == ',') {
        ++i_;
        // Inside an object a comma must be followed by a key and colon; in an array the next value
        // follows directly. Neither path accepts a closing bracket here, so trailing commas fail.
        if (open.back() == '{') {
          string();
          expect(':');
        }
        state = Value;
      } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
        ++i_;
        open.pop_back();
        if (open.empty()) return;
      } else {
        fail("expected ',' or the end of a container");
      }
    }
  }

  void end() {
    ws();
    if (!at_end()) fail("characters after the value");
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Upper limits for number(), matched to the width of the field being filled, so the narrowing
// casts below can't cut off a value.
constexpr uint64_t kU16 = 65535;
constexpr uint64_t kU32 = 4294967295u;
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// Like the other per-type readers, it accepts members in any order. A known member of the wrong
// type, null included, is an error; only unknown ones may hold any value.
Sysop read_sysop(Reader& r) {
  Sysop s;
  r.object([&](const std::string& k) {
    if (k == "name") s.name = r.string();
    else if (k == "email") s.email = r.string();
    else r.skip_value();
  });
  return s;
}

Service read_service(Reader& r) {
  Service s;
  r.object([&](const std::string& k) {
    if (k == "protocol") s.protocol = r.string();
    else if (k == "address") s.address = r.string();
    else if (k == "port") s.port = static_cast<uint16_t>(r.number(kU16));
    else if (k == "description") s.description = r.string();
    else r.skip_value();
  });
  return s;
}

Network read_network(Reader& r) {
  Network n;
  r.object([&](const std::string& k) {
    if (k == "name") n.name = r.string();
    else if (k == "address") n.address = r.string();
    else r.skip_value();
  });
  return n;
}

Totals read_totals(Reader& r) {
  Totals t;
  r.object([&](const std::string& k) {
    if (k == "users") t.users = r.number(kU64);
    else if (k == "subs") t.subs = r.number(kU64);
    else if (k == "dirs") t.dirs = r.number(kU64);
    else if (k == "doors") t.doors = r.number(kU64);
    else if (k == "msgs") t.msgs = r.number(kU64);
    else if (k == "files") t.files = r.number(kU64);
    else if (k == "storage") t.storage = r.number(kU64);
    else r.skip_value();
  });
  return t;
}

// The control characters below space, DEL, and the range 0x80 to 0x9F, tested on decoded
// characters so that UTF-8 continuation bytes aren't mistaken for them.
bool is_dropped_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Every field is written, even when empty or zero, and always in the same order, so equal entries
// give identical text. A new field needs a line here and a matching branch in entry_from_json,
// which would otherwise skip it without a word.
std::string entry_to_json(const Entry& e) {
  std::string out;
  out.reserve(256);
  out += '{';
  put_key(out, "name"), put_string(out, e.name), out += ',';
  put_key(out, "software"), put_string(out, e.software), out += ',';
  put_key(out, "location"), put_string(out, e.location), out += ',';
  put_key(out, "web_site"), put_string(out, e.web_site), out += ',';
  put_key(out, "first_online"), put_string(out, e.first_online), out += ',';
  put_key(out, "sysops");
  put_list(out, e.sysops, [&](const Sysop& s) {
    out += '{';
    put_key(out, "name"), put_string(out, s.name), out += ',';
    put_key(out, "email"), put_string(out, s.email);
    out += '}';
  });
  out += ',';
  put_key(out, "services");
  put_list(out, e.services, [&](const Service& s) {
    out += '{';
    put_key(out, "protocol"), put_string(out, s.protocol), out += ',';
    put_key(out, "address"), put_string(out, s.address), out += ',';
    put_key(out, "port"), out += std::to_string(s.port), out += ',';
    put_key(out, "description"), put_string(out, s.description);
    out += '}';
  });
  out += ',';
  put_key(out, "nodes"), out += std::to_string(e.nodes), out += ',';
  put_key(out, "terminal_types"), put_strings(out, e.terminal_types), out += ',';
  put_key(out, "networks");
  put_list(out, e.networks, [&](const Network& n) {
    out += '{';
    put_key(out, "name"), put_string(out, n.name), out += ',';
    put_key(out, "address"), put_string(out, n.address);
    out += '}';
  });
  out += ',';
  put_key(out, "description"), put_strings(out, e.description), out += ',';
  const Totals& t = e.totals;
  // Doubled braces are literal braces to fmt; the single pairs take the seven numbers in argument
  // order.
  out += fmt::format(
      "\"totals\":{{\"users\":{},\"subs\":{},\"dirs\":{},\"doors\":{},\"msgs\":{},\"files\":{},"
      "\"storage\":{}}}",
      t.users, t.subs, t.dirs, t.doors, t.msgs, t.files, t.storage);
  out += '}';
  return out;
}

// Throws on the first error, so a caller never receives a half-filled entry.
Entry entry_from_json(std::string_view text) {
  Reader r(text);
  Entry e;
  r.object([&](const std::string& k) {
    if (k == "name") e.name = r.string();
    else if (k == "software") e.software = r.string();
    else if (k == "location") e.location = r.string();
    else if (k == "web_site") e.web_site = r.string();
    else if (k == "first_online") e.first_online = r.string();
    else if (k == "sysops") r.array([&] { e.sysops.push_back(read_sysop(r)); });
    else if (k == "services") r.array([&] { e.services.push_back(read_service(r)); });
    else if (k == "nodes") e.nodes = static_cast<uint32_t>(r.number(kU32));
    else if (k == "terminal_types") e.terminal_types = r.strings();
    else if (k == "networks") r.array([&] { e.networks.push_back(read_network(r)); });
    else if (k == "description") e.description = r.strings();
    else if (k == "totals") e.totals = read_totals(r);
    else r.skip_value();
  });
  // Without this, text after the closing brace would be ignored.
  r.end();
  return e;
}

// Gives one line of at most `limit` characters. It trims before cutting, so leading blanks don't
// use up the limit, and again afterwards because the cut may fall behind a space: "  ab cd" with
// limit 3 becomes "ab " and then "ab". Runs of spaces inside the text stay.
std::string clean_text(std::string_view text, size_t limit) {
  std::string kept;
  kept.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8_next(text, i);
    // Tabs and line ends become spaces so the words around them stay apart; other controls vanish
    // without leaving a gap.
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    else if (is_dropped_control(c)) continue;
    utf8_append(kept, c);
  }
  std::string_view t = trim_unicode_space(kept);
  // Finds the byte offset after `limit` whole characters, so the cut never splits a UTF-8
  // sequence.
  size_t pos = 0, n = 0;
  while (pos < t.size() && n < limit) {
    utf8_next(t, pos);
    ++n;
  }
  return std::string(trim_unicode_space(t.substr(0, pos)));
}

// Ignores case; 0 means the protocol has no known default.
uint16_t default_port(std::string_view protocol) {
  std::string p = ascii_lower(protocol);
  if (p == "ssh") return 22;
  if (p == "telnet") return 23;
  if (p == "rlogin") return 513;
  return 0;
}

}  // namespace kestrove
