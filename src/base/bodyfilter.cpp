#include "base/bodyfilter.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/charset.hpp"

namespace kestrove {

namespace {

constexpr unsigned char kEsc = 0x1B;

unsigned char byte_at(std::string_view t, size_t i) { return static_cast<unsigned char>(t[i]); }

// The C1 control encoded in UTF-8 at `i` (0x80 to 0x9F), or 0.
unsigned c1_at(std::string_view t, size_t i) {
  if (i + 1 >= t.size() || byte_at(t, i) != 0xC2) return 0;
  const unsigned b = byte_at(t, i + 1);
  return b >= 0x80 && b <= 0x9F ? b : 0;
}

// The C0 controls a body may send: Ctrl-A (the terminal's codes), BEL,
// backspace, Tab, LF, form feed, CR.
bool kept_c0(unsigned char b) { return b == 1 || b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13; }

bool is_control_at(std::string_view t, size_t i) {
  const unsigned char b = byte_at(t, i);
  return b < 0x20 || c1_at(t, i) != 0;
}

// Where a control string that starts at `from` (just after its introducer)
// ends: after its BEL or ST (ESC "\" or U+009C), after a CAN or SUB (which
// cancel it), before an ESC that starts something else; at most
// kMaxControlString bytes on.
size_t control_string_end(std::string_view t, size_t from) {
  const size_t limit = std::min(t.size(), from + kMaxControlString);
  for (size_t i = from; i < limit; ++i) {
    const unsigned char b = byte_at(t, i);
    if (b == 7 || b == 0x18 || b == 0x1A) return i + 1;
    if (b == kEsc) return i + 1 < t.size() && t[i + 1] == '\\' ? i + 2 : i;
    if (c1_at(t, i) == 0x9C) return i + 2;
  }
  return limit;
}

struct Csi {
  std::string_view params;  // parameter and intermediate bytes
  char final = 0;           // 0 when the sequence was cut short
  size_t end = 0;           // just past it (before the byte that cut it short)
};

// The CSI whose parameters start at `from`.
Csi read_csi(std::string_view t, size_t from) {
  size_t i = from;
  while (i < t.size() && byte_at(t, i) >= 0x20 && byte_at(t, i) <= 0x3F) ++i;
  Csi c;
  c.params = t.substr(from, i - from);
  if (i < t.size() && byte_at(t, i) >= 0x40 && byte_at(t, i) <= 0x7E) {
    c.final = t[i];
    c.end = i + 1;
  } else {
    c.end = i;
  }
  return c;
}

bool only_of(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// The colour parameters without the conceal attribute (8); none when
// nothing is left of them or they are no plain colour list.
std::optional<std::string> sgr_without_conceal(std::string_view params) {
  if (!only_of(params, "0123456789;:")) return std::nullopt;
  if (params.empty()) return std::string();
  std::vector<std::string_view> tokens;
  for (size_t start = 0;;) {
    const size_t semi = params.find(';', start);
    tokens.push_back(params.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto value = [](std::string_view tok) {
    tok = tok.substr(0, tok.find(':'));
    while (tok.size() > 1 && tok.front() == '0') tok.remove_prefix(1);
    return tok;
  };
  std::string out;
  bool dropped = false;
  size_t kept = 0;
  auto keep = [&](std::string_view tok) {
    if (kept++ > 0) out += ';';
    out += tok;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view v = value(tokens[i]);
    if ((v == "38" || v == "48" || v == "58") && tokens[i].find(':') == std::string_view::npos &&
        i + 1 < tokens.size()) {
      // An extended colour: its index or red, green and blue are no
      // attributes of their own (an index of 8 is grey, not concealed).
      const std::string_view kind = value(tokens[i + 1]);
      const size_t n = kind == "5" ? 3 : kind == "2" ? 5 : 2;
      for (size_t k = 0; k < n && i < tokens.size(); ++k, ++i) keep(tokens[i]);
      --i;
      continue;
    }
    if (v == "8") {
      dropped = true;
      continue;
    }
    keep(tokens[i]);
  }
  if (dropped && kept == 0) return std::nullopt;
  return out;
}

// The CSI as an ANSI caller may get it, or none.
std::optional<std::string> kept_csi(const Csi& c) {
  if (c.final == 0 || c.params.size() > 64) return std::nullopt;
  std::string_view p = c.params;
  switch (c.final) {
    case 'm': {
      auto sgr = sgr_without_conceal(p);
      if (!sgr) return std::nullopt;
      return "\x1b[" + *sgr + "m";
    }
    case 'A': case 'B': case 'C': case 'D':
      if (!only_of(p, "0123456789")) return std::nullopt;
      break;
    case 'H': case 'f':
      if (!only_of(p, "0123456789;")) return std::nullopt;
      break;
    case 'J': case 'K':
      // Not 3: "ESC[3J" wipes the reader's scroll-back.
      if (!(p.empty() || p == "0" || p == "1" || p == "2")) return std::nullopt;
      break;
    case 's': case 'u':
      if (!p.empty()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return "\x1b[" + std::string(p) + c.final;
}

bool is_string_introducer(unsigned char after_esc) {
  return after_esc == ']' || after_esc == 'P' || after_esc == 'X' || after_esc == '^' || after_esc == '_';
}

}  // namespace

size_t escape_sequence_length(std::string_view text) {
  if (text.size() < 2) return text.size();
  if (text[1] == '[') return read_csi(text, 2).end;
  size_t i = 1;
  while (i < text.size() && byte_at(text, i) >= 0x20 && byte_at(text, i) <= 0x2F) ++i;
  if (i < text.size() && byte_at(text, i) >= 0x30 && byte_at(text, i) <= 0x7E) return i + 1;
  return 1;
}

std::string filter_body_for_caller(std::string_view t, bool ansi) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char b = byte_at(t, i);
    if (b == 1) {
      if (i + 1 >= t.size()) {
        out += char(b);
        ++i;
      } else if (byte_at(t, i + 1) != 1 && is_control_at(t, i + 1)) {
        ++i;  // the control after it is dealt with on its own
      } else {
        size_t next = i + 1;
        utf8_next(t, next);
        out.append(t.substr(i, next - i));
        i = next;
      }
      continue;
    }
    if (b == kEsc) {
      if (i + 1 >= t.size()) break;
      const unsigned char n = byte_at(t, i + 1);
      if (n == '[') {
        const Csi c = read_csi(t, i + 2);
        if (ansi)
          if (auto kept = kept_csi(c)) out += *kept;
        i = c.end;
      } else if (is_string_introducer(n)) {
        i = control_string_end(t, i + 2);
      } else if (n == '7' || n == '8') {
        if (ansi) out.append(t.substr(i, 2));
        i += 2;
      } else if (n >= 0x20 && n <= 0x7E) {
        i += escape_sequence_length(t.substr(i));
      } else {
        ++i;  // a lone ESC: what follows is read on its own
      }
      continue;
    }
    if (const unsigned c1 = c1_at(t, i)) {
      if (c1 == 0x9B) i = read_csi(t, i + 2).end;
      else if (c1 == 0x90 || c1 == 0x98 || c1 == 0x9D || c1 == 0x9E || c1 == 0x9F) i = control_string_end(t, i + 2);
      else i += 2;
      continue;
    }
    if (b < 0x20 && !kept_c0(b)) {
      ++i;
      continue;
    }
    out += char(b);
    ++i;
  }
  return out;
}

}  // namespace kestrove
