/*
 * Turns INI text into ordered sections of key and value strings, then uses them to map lower-cased
 * area codes to base paths on disk. Reading a file feeds its bytes through the parser, and the
 * lookups scan the result from the top, so the first match wins. The area map comes from the
 * settings file in the ctrl folder when there is one, and otherwise from the base files found in
 * the store folder. Nothing here keeps state between calls.
 */
#include "roda/ini.hpp"

#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/unicase.hpp"
#include "roda/smb.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

std::string_view trim_ini(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A path from a setting joined to `base` (an absolute one, with "/" or a
// drive letter, stands alone); "\" separates parts like "/".
fs::path join_setting(const fs::path& base, std::string value) {
  for (char& c : value)
    if (c == '\\') c = '/';
  if (!value.empty() && value[0] == '/') return fs::path(value);
  if (value.size() >= 2 && value[1] == ':') return fs::path(value);
  return base / value;
}

}  // namespace

// Lines that are neither a header nor contain "=" are dropped, so malformed text never raises an
// error. Repeated sections and keys are all kept in file order.
std::vector<IniSection> parse_ini(std::string_view text) {
  std::vector<IniSection> out;
  bool open = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping one past the end after the last line ends the loop, whose condition also admits pos
    // equal to the size.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_ini(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back({std::string(trim_ini(line.substr(1, line.size() - 2))), {}});
      open = true;
      continue;
    }
    // Splitting at the first "=" leaves later ones in the value: "a=b=c" gives key "a" and value
    // "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Entries before the first header go into a section with an empty name.
    if (!open) {
      out.push_back({"", {}});
      open = true;
    }
    out.back().entries.emplace_back(std::string(trim_ini(line.substr(0, eq))),
                                    std::string(trim_ini(line.substr(eq + 1))));
  }
  return out;
}

std::vector<IniSection> read_ini_file(const fs::path& file) {
  std::string bytes;
  if (int err = read_file_into(file, bytes); err != 0)
    throw Error(fmt::format("{}: {}", file.string(), system_error_text(err)));
  return parse_ini(lossy_utf8(bytes));
}

std::optional<std::string> ini_section_value(const IniSection& s, std::string_view key) {
  for (const auto& [k, v] : s.entries)
    if (ascii_iequals(k, key)) return v;
  return std::nullopt;
}

// Only the first section with this name is searched; a key found only in a later duplicate gives
// nullopt.
std::optional<std::string> ini_value(const std::vector<IniSection>& ini, std::string_view section,
                                     std::string_view key) {
  for (const auto& s : ini)
    if (ascii_iequals(s.name, section)) return ini_section_value(s, key);
  return std::nullopt;
}

// Takes decimal or 0x hexadecimal with an optional sign after any prefix. Empty text, a stray
// character or overflow gives 0, so callers cannot tell these from a real 0.
int64_t parse_ini_number(std::string_view text) {
  text = trim_ini(text);
  bool neg = false;
  std::string_view digits = text;
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Accumulated as a negative number so that the lowest value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580
    // in base 10, a digit 8 reaches INT64_MIN exactly, while 9 returns 0.
    if (v < (INT64_MIN + d) / base) return 0;
    v = v * base - d;
  }
  if (neg) return v;
  // INT64_MIN has no positive counterpart, so it is valid only with a minus sign.
  if (v == INT64_MIN) return 0;
  return -v;
}

std::map<std::string, fs::path> roda_area_map(const RodaPaths& p, RodaAreaKind kind) {
  const bool subs = kind == RodaAreaKind::SubBoards;
  const std::string file = subs ? "msgs.ini" : "file.ini";
  const std::string group_word = subs ? "grp" : "lib";
  const std::string area_word = subs ? "sub" : "dir";
  const fs::path store = p.data / (subs ? "subs" : "dirs");
  std::map<std::string, fs::path> out;
  std::error_code ec;
  const fs::path settings = p.ctrl / file;
  if (fs::is_regular_file(settings, ec)) {
    auto ini = read_ini_file(settings);
    // Prefixes are gathered in a pass of their own, so a group may stand after the areas that use
    // it.
    std::map<std::string, std::string> prefixes;
    for (const auto& s : ini) {
      if (s.name.size() > group_word.size() && s.name.compare(0, group_word.size(), group_word) == 0 &&
          s.name[group_word.size()] == ':')
        prefixes[ascii_lower(s.name.substr(group_word.size() + 1))] =
            ini_section_value(s, "code_prefix").value_or("");
    }
    for (const auto& s : ini) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t c = s.name.find(':', start);
        parts.push_back(s.name.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
      }
      // With code_prefix "LOC_" on [grp:Main], the section [sub:Main:Chat] gives the code
      // "loc_chat".
      if (parts.size() != 3 || !ascii_iequals(parts[0], area_word)) continue;
      std::string prefix;
      if (auto it = prefixes.find(ascii_lower(parts[1])); it != prefixes.end()) prefix = it->second;
      const std::string code = unicode_lower(prefix + parts[2]);
      const std::string dir = ini_section_value(s, "data_dir").value_or("");
      fs::path base = (dir.empty() ? store : join_setting(p.ctrl, dir)) / code;
      // When no base exists at the configured place, the default store is used, without checking
      // that one exists there either.
      if (!smb_base_exists(base)) base = store / code;
      out[code] = base;
    }
    return out;
  }
  // Without a settings file, each "shd" file in the store names an area by its stem; an unreadable
  // folder gives an empty map.
  fs::directory_iterator it(store, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "shd") continue;
    const std::string stem = name.substr(0, dot);
    if (stem.find('.') != std::string::npos) continue;
    out[unicode_lower(stem)] = it->path().parent_path() / stem;
  }
  return out;
}

}  // namespace kestrove
