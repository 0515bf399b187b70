// Bulletins: the logon bulletins each caller is shown once per version, the
// bulletin menu, and the names and stamps their `seen` rows are kept under.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/blocking.hpp"
#include "builtins/builtins.hpp"
#include "builtins/internal.hpp"
#include "db/call.hpp"
#include "db/readptrs.hpp"
#include "base/text.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/fsutil.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

using namespace builtins;

namespace {

bool is_logon_bulletin_name(std::string_view name) {
  const std::string lower = ascii_lower(lossy_utf8(name));
  if (!lower.starts_with("bulletin")) return false;
  return lower.ends_with(".ans") || lower.ends_with(".msg") || lower.ends_with(".asc");
}

// A regular file, links followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entry names of a folder; none when it cannot be read.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The file read whole when it is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const fs::path& file) {
  if (!is_regular(file)) return std::nullopt;
  auto text = read_whole_file(file);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  return text;
}

// The menu's files listed in a bullseye.cfg (its first line is a title).
std::vector<fs::path> bullseye_entries(const Config& c, std::string_view text) {
  const fs::path screens = screens_dir(c);
  const fs::path texts = text_dir(c);
  std::vector<fs::path> entries;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool last = end == text.size();
    start = end + 1;
    if (first) {
      first = false;
    } else {
      line = trim_unicode_space(line);
      if (!line.empty()) {
        // A DOS path ("C:\BBS\TEXT\BULL1.ANS"): only its file name counts.
        const size_t cut = line.find_last_of("/\\");
        const std::string name(cut == std::string_view::npos ? line : line.substr(cut + 1));
        if (auto in_screens = find_file_nocase(screens, name)) {
          entries.push_back(*in_screens);
        } else if (auto in_text = find_file_nocase(texts, name)) {
          entries.push_back(*in_text);
        } else {
          entries.push_back(texts / name);
        }
      }
    }
    if (last) break;
  }
  return entries;
}

// The regular files of a "bulletins" folder, by name in byte order.
std::vector<fs::path> bulletins_folder(const fs::path& folder) {
  std::vector<std::string> names = folder_entries(folder);
  std::sort(names.begin(), names.end());
  std::vector<fs::path> files;
  for (const std::string& n : names)
    if (is_regular(folder / n)) files.push_back(folder / n);
  return files;
}

std::string display_name(const fs::path& p) { return lossy_utf8(p.stem().string()); }

}  // namespace

std::vector<fs::path> list_bulletin_files(const Config& c) {
  std::vector<fs::path> list;
  for (const fs::path& folder : {screens_dir(c), text_dir(c)}) {
    for (const std::string& name : folder_entries(folder)) {
      if (!is_logon_bulletin_name(name)) continue;
      const fs::path path = folder / name;
      // Plain files only: a link (to a folder, or to a file outside the
      // screens) is not a bulletin, nor something the manager renames.
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) continue;
      // The screens folder's copy hides a same-named one in the text folder.
      const bool hidden =
          std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return p.filename().string() == name; });
      if (!hidden) list.push_back(path);
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const fs::path& a, const fs::path& b) {
    const std::string an = lossy_utf8(a.filename().string());
    const std::string bn = lossy_utf8(b.filename().string());
    const uint32_t a_num = file_name_number(an);
    const uint32_t b_num = file_name_number(bn);
    if (a_num != b_num) return a_num < b_num;
    return an < bn;
  });
  return list;
}

uint32_t file_name_number(std::string_view name) {
  // The stem ends at the last dot, not the first: the bulletin manager's
  // renumbering writes the number just before the extension
  // (bulletin.old.ans becomes bulletin.old2.ans), and the order must read it.
  const std::string_view stem = name.substr(0, name.rfind('.'));
  const size_t digit = stem.find_first_of("0123456789");
  if (digit == std::string_view::npos) return 1;
  const auto v = parse_digits(stem.substr(digit));
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return 1;
  return uint32_t(*v);
}

std::string bulletin_seen_item(std::string_view name) { return "bulletin:" + std::string(name); }

std::string bulletin_stamp_for(int64_t secs, int64_t nanos) {
  // 100 ns intervals since 1601-01-01 UTC, as a Windows file time.
  constexpr int64_t kEpochOffset = 116444736000000000;
  int64_t n = 0;
  const int64_t hundreds = nanos / 100;
  if (__builtin_mul_overflow(secs, int64_t(10000000), &n) || __builtin_add_overflow(n, hundreds, &n) ||
      __builtin_add_overflow(n, kEpochOffset, &n))
    n = secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return fmt::format("SystemTime {{ intervals: {} }}", n);
}

std::string bulletin_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  return bulletin_stamp_for(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
}

std::vector<fs::path> bullseye_list(const Config& c) {
  for (const fs::path& folder : {screens_dir(c), text_dir(c)}) {
    const auto cfg = find_file_nocase(folder, "bullseye.cfg");
    if (!cfg) continue;
    if (auto text = read_utf8_file(*cfg)) return bullseye_entries(c, *text);
  }
  for (const fs::path& folder : {screens_dir(c), text_dir(c)}) {
    std::vector<fs::path> files = bulletins_folder(find_folder_nocase(folder, "bulletins"));
    if (!files.empty()) return files;
  }
  return {};
}

awaitable<void> show_bulletins(Session& s, bool logon) {
  Term& t = s.term;
  // The folders are listed, and the files looked at, on the blocking pool.
  struct Found {
    std::vector<fs::path> logon;      // list_bulletin_files
    std::vector<std::string> stamps;  // of each, at logon
    std::vector<fs::path> menu;       // bullseye_list
  };
  auto look = [settings = s.settings, logon] {
    Found f;
    f.logon = list_bulletin_files(*settings);
    if (logon)
      for (const fs::path& p : f.logon) f.stamps.push_back(bulletin_stamp(p));
    f.menu = bullseye_list(*settings);
    return f;
  };
  Found found = co_await run_blocking(std::move(look));
  if (logon) {
    const std::vector<fs::path>& paths = found.logon;
    std::vector<std::string> items;
    for (const fs::path& path : paths) items.push_back(bulletin_seen_item(lossy_utf8(path.filename().string())));
    // What the caller has seen, for all bulletins in one trip.
    auto read_seen = [db = s.db, user_id = s.user.id, items] {
      std::vector<std::optional<std::string>> out;
      for (const std::string& item : items) out.push_back(get_seen(db, user_id, item));
      return out;
    };
    const std::vector<std::optional<std::string>> seen = co_await db_call(std::move(read_seen));
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& stamp = found.stamps[i];
      if (seen[i] && *seen[i] == stamp) continue;
      term_cls(t);
      co_await show_sysop_file(s, paths[i], "bulletins");
      co_await term_pause(t);
      // Stored only once the caller has had the bulletin on screen.
      co_await db_call(set_seen, s.db, s.user.id, items[i], stamp);
    }
  }
  std::vector<fs::path> menu = std::move(found.menu);
  // Without a bulletin menu, a caller who asks for the bulletins gets the
  // logon bulletins to read again; at logon they have just been shown.
  const bool logon_bulletins = menu.empty() && !logon;
  if (logon_bulletins) menu = std::move(found.logon);
  if (menu.empty()) {
    if (!logon) {
      const std::string none = term_styled_line(t, Style::Notice, "There are no bulletins.");
      co_await term_print(t, none);
      co_await term_pause(t);
    }
    co_return;
  }
  for (;;) {
    term_cls(t);
    // The "bullseye" screen describes the bulletin menu, not these.
    bool shown = false;
    if (!logon_bulletins) shown = co_await show_screen(s, "bullseye");
    if (!shown) {
      std::string list = term_styled_line(t, Style::Heading, "Bulletins") + "\r\n";
      for (size_t i = 0; i < menu.size(); ++i)
        list += fmt::format("\001h\001y{:2} \001n{}\r\n", i + 1, display_name(menu[i]));
      co_await term_print(t, list);
    }
    const std::string ask = fmt::format("\001n\001g\r\nEnter number of bulletin or [\001h\001wQ\001n\001guit]: {}",
                                        term_style(t, Style::Input));
    co_await term_print(t, ask);
    const std::optional<uint64_t> n = co_await term_get_number(t, menu.size(), std::nullopt);
    if (!n) co_return;
    term_cls(t);
    co_await show_sysop_file(s, menu[*n - 1], "bulletins");
    co_await term_pause(t);
  }
}

}  // namespace kestrove
