// Loading the settings of a BBS folder, the folder accessors and the checks
// across the loaded files.
#include "config/config.hpp"

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "tomledit/record.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// Unicode white space as the settings checks trim it.
bool white_at(std::string_view s, size_t i, size_t* len) {
  // Gives the length in bytes of the white space character at i through len, which is left alone
  // when there is none. The cast matters: where char is signed, a byte such as 0xC2 would be
  // negative and match none of the tests below.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return *len = 1, true;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return *len = 2, true;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return *len = 3, true;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return *len = 3, true;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return *len = 3, true;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return *len = 3, true;
  return false;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim_white(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && white_at(s, 0, &len)) s.remove_prefix(len);
  // From the end: step back over whole characters.
  while (!s.empty()) {
    // Continuation bytes look like 10xxxxxx, so the step back ends at a first byte. For "a" and
    // U+00A0 (61 C2 A0) it goes from A0 to C2, finds a length of 2 that reaches the end, and
    // leaves "a".
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (white_at(s, start, &len) && start + len == s.size())
      s.remove_suffix(len);
    else
      break;
  }
  return s;
}

}  // namespace

// An empty result is passed on unchecked; text that is there must be UTF-8, or an Error is thrown.
std::optional<std::string> read_settings_file(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = tomledit::read_settings_bytes(file.c_str());
  } catch (const tomledit::SettingsFileError& e) {
    throw Error(e.what());
  }
  if (text && !tomledit::is_utf8(*text)) throw Error(std::string(tomledit::kNotUtf8));
  return text;
}

namespace {

// The folder made canonical; a missing one or a file fails with "BBS folder ".
fs::path bbs_home(const fs::path& folder) {
  std::error_code ec;
  fs::path home = fs::canonical(folder, ec);
  // is_directory can fail by itself and set ec; the last test keeps that reason, and only a plain
  // "no" becomes not_a_directory.
  if (!ec && !fs::is_directory(home, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw Error(system_error_text(ec.value())).with("BBS folder " + folder.string());
  return home;
}

}  // namespace

// Either file is enough. A path that can't be looked at counts as absent, since the ec form of
// exists reports an error as false.
bool holds_a_bbs(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "kestrove.toml", ec) || fs::exists(folder / "data" / "kestrove.db", ec);
}

void require_a_bbs(const fs::path& folder) {
  // Called for its error alone: a missing folder is reported as such and not as a folder without a
  // BBS.
  bbs_home(folder);
  if (!holds_a_bbs(folder))
    throw Error("no BBS here: use -d FOLDER or KESTROVE_HOME (" + folder.string() +
                " has neither kestrove.toml nor data/kestrove.db)");
}

Config load_config(const fs::path& folder) {
  Config c;
  c.home = bbs_home(folder);
  auto load = [&](const char* name, auto parse) {
    fs::path file = c.home / name;
    // One collection for each file, set up before the parse, so that a refused value is reported
    // under the right file name.
    tomledit::RefusedValueNotes refusals;
    auto loaded = load_settings_file(file, file.string(), parse);
    for (const tomledit::RefusedValue& r : refusals.values()) c.refused.push_back(refused_value_text(name, r));
    return loaded;
  };
  if (auto m = load("kestrove.toml", parse_main_toml))
    c.main = std::move(*m);
  else
    c.main = default_config();
  if (auto a = load("areas.toml", parse_areas_toml)) c.groups = std::move(a->group);
  if (auto f = load("files.toml", parse_files_toml)) c.file_areas = std::move(f->area);
  if (auto d = load("doors.toml", parse_doors_toml)) c.door_sections = std::move(d->section);
  // Comes last, since it looks at the areas, doors and main settings together; a problem throws
  // and no Config is returned.
  validate_config(c);
  return c;
}

// With a default_value of 5 the text ends "(not used: the default 5 holds)"; an empty one gives
// "(not used: its default holds)".
std::string refused_value_text(std::string_view file, const tomledit::RefusedValue& r) {
  return fmt::format("{}:{}: {} is {}, but it takes {} (not used: {})", file, r.line, r.keys, r.found, r.allowed,
                     r.default_value.empty() ? std::string("its default holds")
                                             : "the default " + r.default_value + " holds");
}

// ---- Paths --------------------------------------------------------------------

bool is_absolute_setting_path(std::string_view t) {
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  // A letter and a colon are enough, so "C:data" counts as absolute though no slash follows;
  // "1:data" does not.
  return t.size() >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

// An absolute text ignores base, an empty one gives base itself, and a relative one is joined to
// it: "data\qnet" under /bbs becomes /bbs/data/qnet.
fs::path resolve_path_under(const fs::path& base, std::string_view text) {
  if (text.empty()) return base;
  // A drive-letter path is kept as written (here it simply names nothing).
  if (text.size() >= 2 && text[1] == ':' && is_absolute_setting_path(text)) return fs::path(std::string(text));
  std::string p(text);
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  if (p[0] == '/') return fs::path(p);
  return base / p;
}

fs::path resolve_bbs_path(const Config& c, std::string_view text) { return resolve_path_under(c.home, text); }

// These accessors work the path out on each call and need c.home to be set. A relative setting
// lies under the home, an absolute one stands by itself and an empty one names the home.
fs::path screens_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.screens); }
fs::path text_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.text); }
fs::path data_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.data); }
fs::path files_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.files); }
fs::path nodes_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.nodes); }
fs::path xtrn_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.xtrn); }
fs::path menus_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.menus); }
fs::path logs_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.logs); }
fs::path temp_dir(const Config& c) { return resolve_bbs_path(c, c.main.paths.temp); }

// Based on xtrn_dir and not on the home, so changing paths.xtrn moves the doors that have a
// relative dir.
fs::path door_dir(const Config& c, const Door& door) { return resolve_path_under(xtrn_dir(c), door.dir); }

// ---- Lookups and checks ---------------------------------------------------------

bool codes_equal(std::string_view a, std::string_view b) {
  // Equal lengths first, so b[i] below stays in range. Only a to z are folded: "gen" equals "GEN",
  // while bytes outside ASCII must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The pointer goes into c and is good only while c and its groups stay unchanged; null when no
// code matches.
const Area* find_area(const Config& c, std::string_view code) {
  for (const auto& g : c.groups)
    for (const auto& a : g.area)
      if (codes_equal(a.code, code)) return &a;
  return nullptr;
}

// Gives the spelling of the settings, so "gen" becomes "GEN" if the area is written that way; an
// unknown code comes back as given.
std::string configured_area_code(const Config& c, std::string_view code) {
  const Area* a = find_area(c, code);
  return a ? a->code : std::string(code);
}

// Takes the first match over all sections, so it relies on config_problem refusing a door code
// used twice, also across sections.
const Door* find_door(const Config& c, std::string_view code) {
  for (const auto& s : c.door_sections)
    for (const auto& d : s.door)
      if (codes_equal(d.code, code)) return &d;
  return nullptr;
}

namespace {

const DoorSection* find_section(const std::vector<DoorSection>& sections, std::string_view code) {
  for (const auto& s : sections)
    if (codes_equal(s.code, code)) return &s;
  return nullptr;
}

// Gives the first problem found, section by section: naming itself as parent, then an unknown
// parent, then a loop. A section without a parent is a top one and passes.
std::optional<std::string> section_problem(const std::vector<DoorSection>& sections) {
  for (const auto& s : sections) {
    std::string_view parent = trim_white(s.parent);
    if (parent.empty()) continue;
    if (codes_equal(parent, s.code)) return fmt::format("doors.toml: section {} names itself as its parent", s.code);
    if (!find_section(sections, parent))
      return fmt::format("doors.toml: section {} names parent {}, which isn't a section", s.code, parent);
    // Walk up the parents; coming back to a section already walked is a loop.
    std::vector<const DoorSection*> walk{find_section(sections, s.code)};
    bool loop = false;
    for (;;) {
      std::string_view up = trim_white(walk.back()->parent);
      if (up.empty()) break;
      const DoorSection* next = find_section(sections, up);
      // An unknown parent further up is no loop; it is left to the turn of the section that names
      // it.
      if (!next) break;
      // A code already walked is not pushed again, so the walk ends after at most as many steps as
      // there are sections.
      bool seen = false;
      for (const auto* w : walk)
        if (codes_equal(w->code, next->code)) seen = true;
      if (seen) {
        loop = true;
        break;
      }
      walk.push_back(next);
    }
    if (loop) {
      std::string chain;
      // Goes from the last parent down to the section itself: for A under B, B under C and C under
      // A the text is "C > B > A".
      for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
        if (!chain.empty()) chain += " > ";
        chain += (*it)->code;
      }
      return fmt::format("doors.toml: section {} is in a loop of parents ({})", s.code, chain);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A text as a quoted literal: double quotes around it, a quote or backslash
// inside escaped, control characters as backslash escapes, so that a kind
// with a stray byte shows what is really there.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t ch = utf8_next(text, pos);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The C1 controls (U+0080 to U+009F) are controls too.
        if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f)) out += fmt::format("\\u{{{:x}}}", unsigned(ch));
        else out += text.substr(start, pos - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Gathers the problems of all questions, numbered from 1. One question can add more than one, such
// as a blank prompt and an unknown kind.
std::vector<std::string> check_newuser_questions(const std::vector<Question>& questions) {
  std::vector<std::string> out;
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    size_t n = i + 1;
    if (trim_white(q.prompt).empty()) out.push_back(fmt::format("kestrove.toml: new-user question {} has no prompt", n));
    if (q.kind != "text" && q.kind != "yesno" && q.kind != "choice")
      out.push_back(fmt::format("kestrove.toml: new-user question {}: kind must be text, yesno or choice (not {})", n,
                                quoted_literal(q.kind)));
    // Blank choices don't count: "Yes" and " " make one real choice and are refused.
    if (q.kind == "choice") {
      size_t real = 0;
      for (const auto& ch : q.choices)
        if (!trim_white(ch).empty()) ++real;
      if (real < 2)
        out.push_back(fmt::format("kestrove.toml: new-user question {} is a choice but has fewer than two choices", n));
    }
    // Checked for text questions alone; 1 and 500 pass, 0 and 501 don't.
    if (q.kind == "text" && (q.max_len < 1 || q.max_len > 500))
      out.push_back(fmt::format("kestrove.toml: new-user question {}: max_len goes from 1 to 500", n));
  }
  return out;
}

std::optional<std::string> first_question_problem(const std::vector<Question>& questions) {
  auto all = check_newuser_questions(questions);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> config_problem(const Config& c) {
  // Holds the codes in upper case, so "gen" and "GEN" clash here just as the lookups would take
  // them for the same code.
  std::set<std::string> seen;
  for (const auto& g : c.groups)
    for (const auto& a : g.area)
      if (!seen.insert(ascii_upper(a.code)).second)
        return fmt::format("areas.toml: area code {} is used twice", a.code);
  // Areas and doors are looked up apart, so an area and a door may share a code.
  seen.clear();
  for (const auto& s : c.door_sections)
    for (const auto& d : s.door)
      if (!seen.insert(ascii_upper(d.code)).second)
        return fmt::format("doors.toml: door code {} is used twice", d.code);
  if (auto p = section_problem(c.door_sections)) return p;
  return first_question_problem(c.main.newuser_question);
}

// Names the first problem alone; a second one shows only when the first is put right.
void validate_config(const Config& c) {
  if (auto p = config_problem(c)) throw Error(*p);
}

}  // namespace kestrove
