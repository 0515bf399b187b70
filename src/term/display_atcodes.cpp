// @-codes: what the name between two "@" stands for, and the padding and
// modifiers that shape its value.
#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/fsutil.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "base/unicase.hpp"

#include <algorithm>
#include <tuple>

namespace fs = std::filesystem;

namespace kestrove {

namespace {

// substr shortens the slice when `s` is shorter than `head`, so a short string compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool is_code_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Cuts or fills to `width` characters (Unicode scalar values).
std::string fit(std::string_view value, size_t width, char align) {
  size_t len = utf8_length(value);
  // A value already at the width passes through here whole. Cutting steps with utf8_next, so `pos`
  // ends on a character boundary and no multi-byte character is split.
  if (len >= width) {
    size_t pos = 0;
    for (size_t i = 0; i < width; ++i) utf8_next(value, pos);
    return std::string(value.substr(0, pos));
  }
  size_t fill = width - len;
  // When centring, an odd space goes to the right: "abc" in 6 gets one space before and two after.
  // Any `align` other than C or R, a missing one included, aligns left.
  size_t before = align == 'C' ? fill / 2 : align == 'R' ? fill : 0;
  return std::string(before, ' ') + std::string(value) + std::string(fill - before, ' ');
}

std::string remove_all(std::string s, char c) {
  std::erase(s, c);
  return s;
}

// The cleaned file name of an include code: no "%z"/"%Z", no leading "\" or "/".
std::string include_rest(std::string_view rest) {
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 1 < rest.size() && (rest[i + 1] == 'z' || rest[i + 1] == 'Z')) {
      ++i;
      continue;
    }
    out.push_back(rest[i]);
  }
  // Done after the "%z" removal, so a slash that the removal uncovers goes too: "%Z\main" becomes
  // "main". A name of slashes alone comes back empty.
  size_t lead = out.find_first_not_of("\\/");
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

// Tries the endings once each in list order, matching case: "a.asc.msg" becomes "a", but
// "a.msg.asc" only "a.msg".
std::string strip_endings(std::string s) {
  for (std::string_view end : {".msg", ".asc", ".ans"}) {
    while (s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0)
      s.resize(s.size() - end.size());
  }
  return s;
}

// The folder of the shown screen joined with the name, when that is a file
// inside one of the screen folders: an include never reaches other files.
std::optional<fs::path> beside_screen(const Config& settings, const fs::path& folder,
                                      std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  // ".." parts must be folded before the folder test below, or a path that starts inside a screen
  // folder and climbs out of it would be judged by its beginning.
  fs::path joined = (folder / std::string(rest)).lexically_normal();
  bool inside = false;
  for (const auto& f : screen_folders(settings))
    inside = inside || path_is_within(joined, f);
  if (!inside) return std::nullopt;
  // Only the last part of the path goes in as the name to match without regard to case; the parent
  // is passed as written.
  return find_file_nocase(joined.parent_path(), joined.filename().string());
}

}  // namespace

bool is_include_code(std::string_view code) {
  // Eight characters are enough for "INCLUDE:", the longest of the three prefixes.
  const std::string upper = ascii_upper(code.substr(0, 8));
  return starts_with(upper, "INCLUDE:") || starts_with(upper, "MENU:") || starts_with(upper, "TYPE:");
}

AtCodeAction include_code_action(const Config& settings, uint16_t cols, std::string_view code,
                                 const std::optional<fs::path>& folder) {
  const std::string upper = ascii_upper(code);
  std::optional<fs::path> hit;
  // A menu name is tried under "menu/" first, then as written: "MENU:main" looks for "menu/main"
  // and then "main". Endings are not stripped, and the folder of the shown screen is not searched.
  if (starts_with(upper, "MENU:")) {
    std::string rest = include_rest(code.substr(5));
    hit = find_screen(settings, "menu/" + rest, cols);
    if (!hit) hit = find_screen(settings, rest, cols);
  } else {
    // Expects a code that is_include_code accepts, so there is a colon. ASCII upper-casing keeps
    // the length, so a position in `upper` is also valid in `code`.
    size_t colon = upper.find(':');
    std::string rest = include_rest(code.substr(colon + 1));
    // find_screen takes a name without extension, so "TYPE:news.asc" is first looked up as "news".
    // The name as written comes next, and last a file of that very name beside the shown screen.
    hit = find_screen(settings, strip_endings(rest), cols);
    if (!hit) hit = find_screen(settings, rest, cols);
    if (!hit && folder) hit = beside_screen(settings, *folder, rest);
  }
  if (hit) return AtCodeAction{AtCodeAction::Include, {}, *hit};
  // A screen that is not found is still a code, one that shows nothing; it does not become "no
  // code".
  return AtCodeAction{AtCodeAction::Nothing, {}, {}};
}

namespace {

// Expects upper case and compares the whole code, so a command with a suffix such as "CLS-L10" is
// not a command here. "HOT:" is the exception and takes whatever follows it.
std::optional<AtCodeAction::Kind> inline_command(std::string_view u) {
  using K = AtCodeAction::Kind;
  if (u == "CLS" || u == "CLEAR") return K::ClearScreen;
  if (u == "MORE" || u == "PAUSE") return K::Pause;
  if (u == "POFF" || u == "NOPAUSE") return K::PagingOff;
  if (u == "PON") return K::PagingOn;
  if (u == "SYSONLY") return K::SysopOnly;
  // These words are recognised but have no effect, which keeps them from being looked up as value
  // codes.
  for (std::string_view w : {"HOT", "QON", "QOFF", "RIP", "NORIP", "CENTER", "NOSTOP", "HOT:OFF",
                             "WORDWRAP", "TRUNCATE", "CLEAR_HOT"})
    if (u == w) return K::Nothing;
  if (starts_with(u, "HOT:")) return K::Nothing;
  return std::nullopt;
}

bool pipe_modifier_char(char c) { return is_letter(c) || is_code_digit(c) || c == '#' || c == '.' || c == '>'; }

}  // namespace

std::pair<std::string, std::string> split_at_code_suffix(std::string_view code) {
  // Starts at 1 so that the name is never empty. The first separator whose whole remainder fits
  // wins: "BBS-C39" splits into "BBS" and "-C39", while in "LAST-CALL" the "A" after "-C" rules
  // the split out.
  for (size_t i = 1; i + 1 < code.size(); ++i) {
    if (code[i] != '-' && code[i] != '|') continue;
    char a = code[i + 1];
    if (a != 'C' && a != 'L' && a != 'R' && a != 'c' && a != 'l' && a != 'r') continue;
    bool rest_ok = true;
    for (size_t k = i + 2; k < code.size() && rest_ok; ++k)
      rest_ok = is_code_digit(code[k]) || code[k] == '#' || code[k] == '.';
    if (rest_ok) return {std::string(code.substr(0, i)), std::string(code.substr(i))};
  }
  return {std::string(code), std::string()};
}

std::string pad_at_value(std::string_view value, std::string_view suffix, size_t token_width) {
  if (suffix.empty()) return std::string(value);
  char align = suffix.size() > 1 ? suffix[1] : '\0';
  if (align >= 'a' && align <= 'z') align = char(align - 32);
  std::string_view width_text = suffix.size() > 2 ? suffix.substr(2) : std::string_view();
  size_t width = token_width;
  std::string_view digits = width_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most 18 digits are read, which keeps `v` from overflowing 64 bits. Longer numbers and forms
  // such as "###" leave the token's width in force.
  if (!digits.empty() && digits.size() <= 18) {
    bool all = true;
    size_t v = 0;
    for (char c : digits) {
      all = all && is_code_digit(c);
      v = v * 10 + size_t(c - '0');
    }
    // Wider than any screen is a slip, and cut: it would send the caller
    // that many characters.
    if (all) width = std::min(v, kMaxPadWidth);
  }
  // Width 0, as in "-L0", means no shaping; fit would cut the value to nothing.
  if (width == 0) return std::string(value);
  return fit(value, width, align);
}

std::string group_thousands(std::string_view text) {
  std::string_view digits = text;
  bool neg = !digits.empty() && digits.front() == '-';
  if (neg) digits.remove_prefix(1);
  if (digits.empty()) return std::string(text);
  for (char c : digits)
    if (!is_code_digit(c)) return std::string(text);
  std::string out = neg ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: with "1234567" that
    // is before the 2 (six left) and before the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

// A value code: name, optional ":argument", optional modifier.
struct ValueCode {
  std::string name;  // upper case
  // Empty both when there is no colon and when nothing follows it.
  std::string arg;   // upper case
  // Keeps its leading separator, as pad_at_value expects, and stays empty when `pipe_modifier` is
  // set.
  std::string suffix;
  // The text after the bar, without the bar and in the case it was written.
  std::optional<std::string> pipe_modifier;
};

ValueCode parse_value_code(std::string_view code) {
  ValueCode v;
  std::string name_part;
  // The pipe form is tried first, from the last bar. If what follows holds any character a
  // modifier cannot have, the whole code goes to the dash form instead.
  size_t bar = code.rfind('|');
  if (bar != std::string_view::npos && bar + 1 < code.size()) {
    std::string_view mod = code.substr(bar + 1);
    bool ok = true;
    for (char c : mod) ok = ok && pipe_modifier_char(c);
    if (ok) {
      name_part = std::string(code.substr(0, bar));
      v.pipe_modifier = std::string(mod);
    }
  }
  if (!v.pipe_modifier) std::tie(name_part, v.suffix) = split_at_code_suffix(code);

  v.name = name_part;
  // The suffix is already off here, so "NAME:ARG-L10" gives NAME, ARG and "-L10". Only the first
  // colon splits; later ones stay in the argument.
  if (size_t colon = name_part.find(':'); colon != std::string::npos) {
    v.name = name_part.substr(0, colon);
    v.arg = name_part.substr(colon + 1);
  }
  v.name = ascii_upper(v.name);
  v.arg = ascii_upper(v.arg);
  return v;
}

// Must turn away the same codes that classify_at_code settles before it parses a value, or the
// values read beforehand would not match the codes later shown.
bool is_value_code(std::string_view code) {
  const std::string upper = ascii_upper(code);
  if (starts_with(upper, "INCLUDE:") || starts_with(upper, "MENU:") || starts_with(upper, "TYPE:"))
    return false;
  if (starts_with(upper, "EXEC:") || starts_with(upper, "EXEC_XTRN:") || starts_with(upper, "JS:"))
    return false;
  if (!code.empty() && code.front() == '~') return false;
  return !inline_command(upper);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> at_code_name_arg(std::string_view code) {
  if (!is_value_code(code)) return std::nullopt;
  ValueCode v = parse_value_code(code);
  return std::make_pair(std::move(v.name), std::move(v.arg));
}

std::vector<AtCodeKey> stored_at_codes_in(std::string_view text, const StoredAtCodes& stored) {
  std::vector<AtCodeKey> out;
  // Every "@" may open a code, as the display tries each in turn.
  for (size_t i = text.find('@'); i != std::string_view::npos; i = text.find('@', i + 1)) {
    // The closing "@" has to be among the 120 bytes after the opening one and on the same line.
    const size_t limit = std::min(text.size(), i + 1 + 120);
    size_t j = i + 1;
    while (j < limit && text[j] != '\r' && text[j] != '\n' && text[j] != '@') ++j;
    // Skips "@@" and unclosed codes. The search goes on from the next "@", so a closing one is
    // also tried as an opener: "a@b@NAME@" yields both "b" and "NAME".
    if (j >= limit || text[j] != '@' || j == i + 1) continue;
    // The bytes are CP437 as the screen holds them, while the code parser works on UTF-8.
    auto code = at_code_name_arg(cp437_to_utf8(text.substr(i + 1, j - i - 1)));
    if (!code || !stored.holds(code->first, code->second)) continue;
    // Suffixes are not part of the key, so "@X@" and "@X-L5@" ask for one value.
    if (std::find(out.begin(), out.end(), *code) == out.end()) out.push_back(std::move(*code));
  }
  return out;
}

std::optional<AtCodeAction> classify_at_code(const ScreenCaller& caller, std::string_view code,
                                             size_t token_width,
                                             const std::optional<fs::path>& folder,
                                             const AtCodeDbValues* db_values) {
  const std::string upper = ascii_upper(code);

  if (is_include_code(code)) return include_code_action(caller.settings(), caller.term().cols, code, folder);
  // Programs and scripts are never started from screen text.
  if (starts_with(upper, "EXEC:") || starts_with(upper, "EXEC_XTRN:") || starts_with(upper, "JS:"))
    return AtCodeAction{AtCodeAction::Nothing, {}, {}};
  if (!code.empty() && code.front() == '~') {
    std::string_view rest = code.substr(1);
    // Literal text runs to the next "~", or to the end when there is none, and is never padded.
    return AtCodeAction{AtCodeAction::Text, std::string(rest.substr(0, rest.find('~'))), {}};
  }
  if (auto kind = inline_command(upper)) return AtCodeAction{*kind, {}, {}};

  const ValueCode parsed = parse_value_code(code);
  const std::string& name = parsed.name;
  const std::string& arg = parsed.arg;
  const std::string& suffix = parsed.suffix;
  const std::optional<std::string>& pipe_modifier = parsed.pipe_modifier;

  std::optional<std::string> value;
  const StoredAtCodes* stored = caller.stored_at_codes();
  // A code the database layer holds does not fall back to the built-in codes, even when its value
  // is missing or empty in `db_values`.
  if (stored && stored->holds(name, arg)) {
    if (db_values) {
      auto found = db_values->find({name, arg});
      if (found != db_values->end()) value = found->second;
    }
  } else {
    value = expand_argument_at_code(caller, name, arg);
    // The argument is dropped here, so a code whose argument form is unknown can still show the
    // value of its plain name.
    if (!value) value = expand_at_code(caller, name);
  }
  if (!value) value = caller.feature_at_code(name, arg);
  if (!value) return std::nullopt;

  if (!pipe_modifier) return AtCodeAction{AtCodeAction::Text, pad_at_value(*value, suffix, token_width), {}};

  std::string mod = ascii_upper(*pipe_modifier);
  std::string v = *value;
  // Grouping has to come before padding, since group_thousands leaves text with spaces unchanged.
  // With "TR10", 1234567 becomes "1,234,567", and the remaining "R10" adds one space in front.
  if (mod.find('T') != std::string::npos) {
    v = group_thousands(v);
    // The letter must go, or pad_at_value could take it for the alignment. A lone "T" leaves
    // nothing, and so no padding.
    mod = remove_all(mod, 'T');
  }
  if (mod.find('U') != std::string::npos) {
    v = unicode_upper(v);
    mod = remove_all(mod, 'U');
  }
  // The "-" only fills the separator's place, which pad_at_value skips.
  if (!mod.empty()) v = pad_at_value(v, "-" + mod, token_width);
  return AtCodeAction{AtCodeAction::Text, v, {}};
}

}  // namespace kestrove
