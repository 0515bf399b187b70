/*
 * Finds, parses, lists and switches themes. A configured or given name is checked by
 * valid_theme_name before it becomes part of a path, then matched to a folder without regard to
 * letter case. The text found there, or the built-in text, goes through read_theme_file, which
 * turns names of colours and styles into index maps and Ctrl-A codes. Loading throws on a bad
 * theme, while listing logs it and goes on. Switching first writes the missing built-in files,
 * then edits the settings file.
 */
#include "config/theme.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/assets.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/safewrite.hpp"
#include "base/text.hpp"
#include "config/settings_edit.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// A name's place here is its colour number. The names must stay lower case, since colour_from_name
// lowers only the text it is given.
constexpr std::array<std::string_view, 8> kColourNames = {"black", "red",     "green", "yellow",
                                                          "blue",  "magenta", "cyan",  "white"};
// The order is also the sorting order of list_themes, through builtin_theme_from_name.
constexpr std::array<std::string_view, 5> kBuiltinThemes = {"kestrove", "tarnawilla", "outback", "amber", "green"};
constexpr std::string_view kThemesPrefix = "themes/";

// Length of the Unicode white space character at s[i], or 0.
size_t unicode_space_at(std::string_view s, size_t i) {
  // Reads past the end give 0, which matches none of the byte patterns below, so a sequence cut
  // short at the end of the text counts as no white space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    size_t n = unicode_space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: find the last character that is not white space.
  size_t end = 0;
  // The scan runs forward because white space here can be up to three bytes long and is recognised
  // from its first byte. `end` moves only past characters that are not white space: for "a b " it
  // becomes 1, then 3, and the result is "a b". A text of nothing but white space leaves the first
  // loop empty and gives an empty view.
  for (size_t i = 0; i < s.size();) {
    size_t n = unicode_space_at(s, i);
    if (n) {
      i += n;
    } else {
      // Step over one UTF-8 character.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string colour_list() {
  std::string out;
  for (auto n : kColourNames) out += (out.empty() ? "" : " ") + std::string(n);
  return out;
}

// Writes only the entries the table names, so the other colours keep what `map` held before. Names
// are matched without regard to case, so "Red" and "red" are two keys for one colour; the map runs
// in key order and "red", coming later, wins. The first unknown name on either side throws, and
// the message lists the known colours.
void map_colours(std::string_view theme, const char* table, const std::map<std::string, std::string>& entries,
                 std::array<uint8_t, 8>& map) {
  for (const auto& [from, to] : entries) {
    auto bad = [&](const std::string& text) {
      return Error(fmt::format("themes/{}/theme.toml [{}]: {} isn't a colour ({})", theme, table, text, colour_list()));
    };
    auto f = colour_from_name(from);
    if (!f) throw bad(from);
    auto t = colour_from_name(to);
    if (!t) throw bad(to);
    map[*f] = *t;
  }
}

// Style names must match exactly, unlike colour names. A theme's codes replace the house codes of
// that style and are not added to them, and a style the table leaves out keeps the codes already
// in `styles`.
void map_styles(std::string_view theme, const std::map<std::string, std::string>& entries, TermStyles& styles) {
  for (const auto& [name, letters] : entries) {
    auto style = style_from_name(name);
    if (!style) {
      std::string known;
      for (size_t i = 0; i < kStyleCount; ++i) known += (i ? " " : "") + std::string(style_name(Style(i)));
      throw Error(fmt::format("themes/{}/theme.toml [styles]: {} isn't a style ({})", theme, name, known));
    }
    auto codes = style_codes_from_letters(letters);
    if (!codes)
      throw Error(fmt::format("themes/{}/theme.toml [styles] {}: \"{}\" isn't a list of colour codes "
                              "(K R G Y B M C W, 0-7, H, I, N)",
                              theme, name, letters));
    styles.codes[static_cast<size_t>(*style)] = *codes;
  }
}

}  // namespace

// Leaves no room for a slash, a dot or a space, so a name that passes is a single path component
// and cannot be "..". The callers rely on this when they join it to the themes folder.
bool valid_theme_name(std::string_view name) {
  if (name.empty() || name.size() > 30) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<uint8_t> colour_from_name(std::string_view text) {
  std::string_view t = trim_unicode(text);
  for (size_t i = 0; i < kColourNames.size(); ++i) {
    std::string_view n = kColourNames[i];
    // The sizes are compared first because std::equal takes its length from the first range alone
    // and would read past a shorter name.
    if (t.size() == n.size() && std::equal(t.begin(), t.end(), n.begin(), [](char a, char b) {
          return ascii_lower(a) == b;
        }))
      return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// The pair is made to be compared: built-ins order by their index, and names sharing 255 fall back
// to the text. The match is exact in letter case.
std::pair<uint8_t, std::string> builtin_theme_from_name(std::string_view name) {
  for (size_t i = 0; i < kBuiltinThemes.size(); ++i)
    if (kBuiltinThemes[i] == name) return {static_cast<uint8_t>(i), std::string(name)};
  return {255, std::string(name)};
}

std::optional<std::string_view> builtin_theme_text(std::string_view name) {
  if (!valid_theme_name(name)) return std::nullopt;
  const AssetFile* f = find_asset(std::string(kThemesPrefix) + std::string(name) + "/theme.toml");
  if (!f) return std::nullopt;
  return f->bytes;
}

// Parser errors get the file's path put in front here; the mapping functions build it into their
// own messages. `name` is used for the theme's name and in errors and is not checked again.
Theme read_theme_file(std::string_view name, std::string_view text) {
  ThemeFile file = with_context(fmt::format("themes/{}/theme.toml", name), [&] { return parse_theme_toml(text); });
  Theme t;
  t.name = std::string(name);
  map_colours(name, "foreground", file.foreground, t.palette.fg_map);
  map_colours(name, "background", file.background, t.palette.bg_map);
  // The palette is switched on as soon as one entry of either map differs from its own index.
  // Foreground red = "blue" sets fg_map[1] to 4, which is enough.
  for (uint8_t i = 0; i < 8; ++i)
    if (t.palette.fg_map[i] != i || t.palette.bg_map[i] != i) t.palette.active = true;
  // A title of only white space counts as missing and the theme's name stands in; any other title
  // is kept as written, untrimmed.
  t.title = trim_unicode(file.title).empty() ? std::string(name) : file.title;
  t.description = file.description;
  t.recolour_screens = file.recolour_screens;
  map_styles(name, file.styles, t.styles);
  return t;
}

fs::path theme_dir(const fs::path& folder, std::string_view name) {
  return find_folder_nocase(folder / "themes", name);
}

namespace {

// The built-in theme a name means, letter case aside.
std::optional<std::string_view> builtin_name(std::string_view name) {
  for (std::string_view b : kBuiltinThemes)
    if (ascii_iequals(b, name)) return b;
  return std::nullopt;
}

// The theme.toml of a theme folder; the exact path when no name matches, so
// that reading it tells a missing file from one that does not read.
fs::path theme_file(const fs::path& dir) {
  return find_file_nocase(dir, "theme.toml").value_or(dir / "theme.toml");
}

}  // namespace

// A theme folder's own file comes first, even for a built-in name, so edits to it count. Only a
// missing file leads on to the built-in text: one that is there but does not read or parse throws
// instead of quietly giving the built-in look.
Theme load_theme(const Config& config) {
  std::string name(trim_unicode(config.main.bbs.theme));
  if (name.empty()) return Theme{};
  if (!valid_theme_name(name)) throw Error(fmt::format("[bbs] theme {}: a theme name is letters, digits, - and _", name));
  const fs::path dir = theme_dir(config.home, name);
  const fs::path file = theme_file(dir);
  // A missing file falls back to the built-in text; any other failure to
  // read one is reported, not hidden.
  std::optional<std::string> text = with_context("reading " + file.string(), [&] { return read_settings_file(file); });
  // The folder's spelling becomes the theme's name, not the one in the settings: "AMBER" with a
  // folder amber loads as amber.
  if (text) return read_theme_file(dir.filename().string(), *text);
  if (auto b = builtin_name(name))
    if (auto builtin = builtin_theme_text(*b)) return read_theme_file(*b, *builtin);
  throw Error(fmt::format("[bbs] theme is {}, but there is no themes/{}/theme.toml", name, name));
}

std::optional<fs::path> theme_folder(const Config& config) {
  std::string name(trim_unicode(config.main.bbs.theme));
  // An empty name fails this check too, so having no theme ends here.
  if (!valid_theme_name(name)) return std::nullopt;
  const fs::path theme = theme_dir(config.home, name);
  const fs::path screens = find_folder_nocase(theme, "screens");
  if (!is_dir(theme) || !is_dir(screens)) return std::nullopt;
  return screens;
}

// Files are written one by one and nothing is taken back, so a failure part way leaves the earlier
// ones in place. A later call carries on with those still missing.
std::vector<std::string> ensure_builtin_theme(const fs::path& folder) {
  if (!is_dir(folder)) throw Error(system_error_text(ENOENT));
  std::vector<std::string> written;
  for (const AssetFile& f : asset_files()) {
    if (f.path.substr(0, kThemesPrefix.size()) != kThemesPrefix) continue;
    if (write_new_file(folder / std::string(f.path), f.bytes)) written.emplace_back(f.path);
  }
  return written;
}

std::vector<Theme> list_themes(const fs::path& folder) {
  std::vector<Theme> out;
  std::error_code ec;
  // The error_code forms keep a folder that cannot be listed from throwing. An error while
  // stepping ends the loop, and the themes found so far stay in the list.
  for (fs::directory_iterator it(folder / "themes", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Stray files such as notes.txt drop out here because of the dot, without a warning.
    if (!valid_theme_name(name)) continue;
    try {
      // Found as `theme use` and the loading find it, letter case aside.
      auto text = read_settings_file(theme_file(it->path()));
      if (!text) continue;
      out.push_back(read_theme_file(name, *text));
    } catch (const std::exception& e) {
      // Left out of the list; the sysop learns which and why.
      spdlog::warn("themes: {} left out of the list: {}", it->path().string(), to_error(e).joined());
    }
  }
  // A missing themes folder is an ordinary state and gets no warning.
  if (ec && ec != std::errc::no_such_file_or_directory)
    spdlog::warn("themes: listing {}: {}; only the built-in themes are listed", (folder / "themes").string(),
                 ec.message());
  // Runs after the folder scan so that a theme found there takes the place of the built-in of the
  // same name. A built-in whose folder copy was left out for an error is listed from its built-in
  // text.
  for (std::string_view b : kBuiltinThemes) {
    if (std::any_of(out.begin(), out.end(), [&](const Theme& t) { return t.name == b; })) continue;
    if (auto text = builtin_theme_text(b)) out.push_back(read_theme_file(b, *text));
  }
  std::stable_sort(out.begin(), out.end(), [](const Theme& a, const Theme& b) {
    return builtin_theme_from_name(a.name) < builtin_theme_from_name(b.name);
  });
  return out;
}

std::string theme_use(const fs::path& folder, std::string_view name) {
  if (!valid_theme_name(name)) throw Error("a theme name is letters, digits, - and _");
  // Must come before the lookup: in a folder without theme files, a built-in name could not be
  // found otherwise.
  ensure_builtin_theme(folder);
  const fs::path dir = theme_dir(folder, name);
  if (!is_file(theme_file(dir))) throw Error(fmt::format("there is no theme {} (themes/{}/theme.toml)", name, name));
  // The folder's own spelling goes into the file.
  const std::string used = dir.filename().string();
  // Reached only once the theme's file is known to exist, so a wrong name leaves the settings
  // untouched. The file's contents are not parsed here.
  edit_main_settings(folder, [&](tomledit::Document& doc) {
    tomledit::toml_set_keep_decor(settings_section(doc, "bbs"), "theme", tomledit::PlainValue(used));
  });
  return used;
}

}  // namespace kestrove
