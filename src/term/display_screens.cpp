// Screen files: finding a screen by name and preparing its bytes.
#include <random>

#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/folder_cache.hpp"
#include "base/fsutil.hpp"
#include "base/offloop.hpp"
#include "term/term.hpp"
#include "config/theme.hpp"

namespace fs = std::filesystem;

namespace kestrove {

namespace {

// The dot belongs to the compared ending, so a name that merely ends in the letters of an
// extension does not count.
bool has_screen_extension(std::string_view file_name) {
  for (auto ext : SCREEN_EXTENSIONS) {
    std::string tail = "." + std::string(ext);
    if (ascii_iends_with(file_name, tail)) return true;
  }
  return false;
}

// A name that could leave the folder it is looked up in.
bool escapes_folder(std::string_view name) {
  // An absolute name must be refused here: joining it to a folder with the path operator would
  // replace the folder.
  if (name.empty() || name.front() == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    // Compares whole components, so "a/../b" is refused while "a..b" passes.
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// One generator per thread, seeded on the thread's first use, so callers need no lock.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::optional<fs::path> random_pick(const fs::path& parent, std::string_view pattern) {
  std::vector<fs::path> candidates;
  const auto listing = folder_listing(parent);
  for (const auto& n : listing->files.names()) {
    fs::path entry = parent / n;
    if (screen_pattern_matches(entry, pattern)) candidates.push_back(std::move(entry));
  }
  // Must come before the distribution is made: with no candidates, size() - 1 would wrap to a huge
  // index.
  if (candidates.empty()) return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  return candidates[pick(thread_random())];
}

std::string_view last_component(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The order is the search order. find_screen treats the last entry, the text folder, differently
// from those before it, so it has to stay last.
std::vector<fs::path> screen_folders(const Config& settings) {
  std::vector<fs::path> folders{screens_dir(settings)};
  if (auto theme = theme_folder(settings)) folders.push_back(*theme);
  folders.push_back(text_dir(settings));
  return folders;
}

// Matches the name without its extension, ignoring ASCII case. The first star stands for any run
// of characters, even none; a further star is compared literally. A pattern without a star matches
// nothing.
bool screen_pattern_matches(const fs::path& entry, std::string_view pattern) {
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;
  std::string file = entry.filename().string();
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view stem = std::string_view(file).substr(0, dot);
  std::string_view ext = std::string_view(file).substr(dot + 1);
  bool known = false;
  for (auto e : SCREEN_EXTENSIONS) known = known || ascii_iequals(ext, e);
  if (!known) return false;
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return false;
  std::string_view head = pattern.substr(0, star);
  std::string_view tail = pattern.substr(star + 1);
  // Keeps head and tail from sharing characters: "ab*ba" needs at least four, so "aba" does not
  // match.
  if (stem.size() < head.size() + tail.size()) return false;
  if (!ascii_iequals(stem.substr(0, head.size()), head)) return false;
  if (!ascii_iends_with(stem, tail)) return false;
  // 40-column variants are never picked at random.
  for (size_t i = 0; i + 6 <= stem.size(); ++i)
    if (ascii_iequals(stem.substr(i, 6), ".40col")) return false;
  return true;
}

std::optional<fs::path> find_screen_in_folder(const fs::path& folder, std::string_view name,
                                              uint16_t cols) {
  check_off_loop("looking for the screen " + std::string(name));
  if (escapes_folder(name)) return std::nullopt;
  fs::path joined = folder / std::string(name);
  // The name may carry a subfolder, so the folder to list is the joined path's parent rather than
  // `folder` itself.
  fs::path parent = joined.parent_path();
  std::string file = joined.filename().string();
  if (parent.empty() || file.empty()) return std::nullopt;

  // Wildcards work in the last component; a star in a folder part is taken literally.
  if (file.find('*') != std::string::npos) return random_pick(parent, file);
  // A name that brings its own extension is looked up as given, without the 40-column variant or
  // other extensions.
  if (has_screen_extension(file)) return find_file_nocase(parent, file);

  const auto listing = folder_listing(parent);
  // Narrow terminals get the ".40col" variant first in every extension, then fall through to the
  // ordinary files. Within each pass the order of SCREEN_EXTENSIONS decides.
  if (cols < 80) {
    for (auto ext : SCREEN_EXTENSIONS)
      if (auto hit = listing->files.find(file + ".40col." + std::string(ext))) return hit;
  }
  for (auto ext : SCREEN_EXTENSIONS)
    if (auto hit = listing->files.find(file + "." + std::string(ext))) return hit;
  return std::nullopt;
}

std::optional<fs::path> find_screen(const Config& settings, std::string_view name, uint16_t cols) {
  while (name.substr(0, 3) == "../") name.remove_prefix(3);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // The folders are tried only after leading "../" and "/" are gone; a ".." further in is still
  // refused by find_screen_in_folder.
  auto folders = screen_folders(settings);
  std::string_view file = last_component(name);
  // Each folder but the last is asked for the full name and then, if the name has a folder part,
  // for the bare file. A hit in an earlier folder therefore beats a fuller match in a later one.
  for (size_t i = 0; i + 1 < folders.size(); ++i) {
    if (auto hit = find_screen_in_folder(folders[i], name, cols)) return hit;
    if (file.size() != name.size())
      if (auto hit = find_screen_in_folder(folders[i], file, cols)) return hit;
  }
  // The text folder is asked for the full name alone, without the bare-file fallback.
  return find_screen_in_folder(folders.back(), name, cols);
}

std::optional<fs::path> find_screen(const ScreenCaller& caller, std::string_view name) {
  return find_screen(caller.settings(), name, caller.term().cols);
}

// Searches every folder with the name as given. The width of 80 keeps the 40-column variants out.
std::optional<fs::path> find_screen_in_folders(const Config& settings, std::string_view name) {
  for (const auto& folder : screen_folders(settings))
    if (auto hit = find_screen_in_folder(folder, name, 80)) return hit;
  return std::nullopt;
}

std::string decode_screen_bytes(std::string_view bytes) {
  // Everything from the end-of-file mark on is cut, including a SAUCE record after it, so a caller
  // that wants the record must read it from the raw bytes.
  if (size_t eof = bytes.find('\x1A'); eof != std::string_view::npos) bytes = bytes.substr(0, eof);
  std::string text;
  bool bom = bytes.substr(0, 3) == "\xEF\xBB\xBF";
  bool high = false;
  for (char c : bytes) {
    if (uint8_t(c) >= 0x80) {
      high = true;
      break;
    }
  }
  // A byte order mark means UTF-8 and is dropped. Without one, text with high bytes is taken as
  // UTF-8 if it is valid as such; otherwise the bytes stay as they are, as CP437.
  if (bom) {
    text = encode_cp437(bytes.substr(3));
  } else if (high && utf8_valid(bytes)) {
    text = encode_cp437(bytes);
  } else {
    text = std::string(bytes);
  }

  std::string out;
  out.reserve(text.size() + 64);
  size_t from = 0;
  // Gives each bare line feed a carriage return and leaves existing pairs alone. `from` stays on
  // the line feed, so the next append copies it: "a\nb" becomes "a\r\nb".
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    out.append(text, from, lf - from);
    out += "\r";
    from = lf;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace kestrove
