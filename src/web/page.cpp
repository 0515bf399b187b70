/*
 * Builds the shared HTML of the web pages and checks the texts that go into them or come back from
 * them. A page is opened with the style sheet and navigation, given its body as finished HTML, and
 * closed. One escaping routine, escape_text_into, serves all the html_escape variants and differs
 * only in its sink and in how control characters are treated. The rest encodes URLs, fills area
 * lists, turns screen names into paths below a folder, lists screen files and reads numbers
 * leniently.
 */
#include "web/page.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "textkit/utf8.hpp"
#include "config/theme.hpp"
#include "server/server.hpp"

namespace kestrove {

namespace {

constexpr std::string_view kStyle = R"(
:root{--bg:#14110f;--panel:#1e1916;--fg:#ece4da;--muted:#a8998a;--line:#3a302a;--accent:#e0a63a;--red:#c0483e}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,sans-serif;padding:0 16px 48px}
header{max-width:1100px;margin:0 auto;padding:24px 0 12px;border-bottom:3px solid var(--red);display:flex;flex-wrap:wrap;gap:24px;align-items:baseline}
header h1{font-size:28px;color:var(--accent);margin:0}
header nav a{color:var(--fg);text-decoration:none;margin-right:14px}
header nav a:hover{color:var(--accent)}
main{max-width:1100px;margin:20px auto}
section{background:var(--panel);border:1px solid var(--line);border-radius:6px;padding:16px 20px;margin-bottom:20px;overflow-x:auto}
h2{font-size:20px;color:var(--accent);margin:0 0 10px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:5px 10px 5px 0;border-bottom:1px solid var(--line);vertical-align:top}
th{color:var(--muted);font-weight:600;font-size:13px;text-transform:uppercase;letter-spacing:.05em}
input,select,button{font:inherit;background:#2a231f;color:var(--fg);border:1px solid var(--line);border-radius:4px;padding:5px 8px}
button{cursor:pointer;background:var(--red);border-color:var(--red);color:#fff}
button.alt{background:transparent;color:var(--accent);border-color:var(--accent)}
form.inline{display:inline}
.muted{color:var(--muted)}
.ok{color:#7fd17f}
.bad{color:#ff7b6b}
pre.ansi{background:#000;padding:8px;font:15px/1.15 "IBM Plex Mono","DejaVu Sans Mono",Consolas,monospace;display:inline-block;margin:0}
code{background:#2a231f;padding:1px 5px;border-radius:3px}
main a,main a:visited{color:var(--accent)}
textarea{font:15px/1.4 "DejaVu Sans Mono",Consolas,monospace;background:#2a231f;color:var(--fg);border:1px solid var(--line);border-radius:4px;padding:5px 8px;max-width:100%}
)";

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order is fixed. The names do
// not depend on the system's locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Ranges are spelled out because isalnum would follow the locale. "~" is not among the kept
// characters and gets encoded.
bool url_keep(unsigned char c, bool slash) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || (slash && c == '/');
}

// "a b/c" becomes "a%20b/c" with `slash` and "a%20b%2Fc" without. The loop variable must be
// unsigned: a negative char would index outside `hex`.
std::string url_encode_with(std::string_view bytes, bool slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (url_keep(c, slash)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The current area is left out, so the list offers only the others. `code` and `name` read the
// fields, which lets message and file areas share this.
template <class List, class Code, class Name>
std::string area_options(std::string_view current, const List& list, Code code, Name name) {
  std::string out;
  for (const auto& a : list) {
    if (codes_equal(code(a), current)) continue;
    std::string c = html_escape(code(a));
    out += fmt::format("<option value=\"{}\">{} ({})</option>", c, html_escape(name(a)), c);
  }
  return out;
}

}  // namespace

std::string_view web_style_sheet() { return kStyle; }

// An estimate for reserve() only; a page that outgrows it still comes out right. The name counts
// twice because it stands in both the title and the heading.
size_t web_page_frame_size(const Config& config, std::string_view title) {
  // The escaped texts are at most six times as long.
  return 1024 + kStyle.size() + kSysopNav.size() + 6 * (title.size() + 2 * config.main.bbs.name.size());
}

// Leaves <main> open: the caller appends its body and then calls web_page_close. The title is
// escaped here, so it must be passed as plain text.
void web_page_open(std::string& out, const Config& config, std::string_view title, bool sysop_bar) {
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>";
  const std::string name = html_escape(config.main.bbs.name);
  html_escape_append(out, title);
  out += " - ";
  out += name;
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><header><h1>";
  out += name;
  out += "</h1>";
  out += sysop_bar ? kSysopNav : kPublicNav;
  out += "</header><main>";
}

void web_page_close(std::string& out) { out += "</main></body></html>"; }

// `body` goes in as it is, so whoever builds it must have escaped the texts in it.
std::string web_page_frame(const Config& config, std::string_view title, bool sysop_bar,
                           std::string_view body) {
  std::string out;
  out.reserve(body.size() + web_page_frame_size(config, title));
  web_page_open(out, config, title, sysop_bar);
  out += body;
  web_page_close(out);
  return out;
}

std::string web_page_frame(const Server& server, std::string_view title, bool sysop_bar,
                           std::string_view body) {
  // The local keeps this snapshot of the settings alive while the page is built from it.
  auto config = server.settings.get();
  return web_page_frame(*config, title, sysop_bar, body);
}

namespace {

// Where the escaping writes: a string it grows (plain runs appended whole),
// or room made beforehand (every byte stored as it is read: the texts of a
// page's rows are short, and a copy call for each run cost more).
struct StringSink {
  static constexpr bool kByByte = false;
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view v) { out.append(v); }
};
// Writes without any bounds check. The caller must have made room for kHtmlEscapeGrowth bytes for
// each byte of text.
struct RoomSink {
  static constexpr bool kByByte = true;
  char* at;
  void put(char c) { *at++ = c; }
  void put(std::string_view v) {
    std::memcpy(at, v.data(), v.size());
    at += v.size();
  }
};

// The apostrophe is not replaced, so an attribute that holds escaped text must be written in
// double quotes.
template <class Sink>
void escape_into(Sink& out, char c) {
  switch (c) {
    case '&': out.put("&amp;"); break;
    case '<': out.put("&lt;"); break;
    case '>': out.put("&gt;"); break;
    case '"': out.put("&quot;"); break;
    default: out.put(c);
  }
}

// The length of the whole UTF-8 sequence at text[i] (lead and continuation
// bytes), or 0.
size_t utf8_whole_at(std::string_view text, size_t i) {
  const int n = textkit::utf8_sequence_length(uint8_t(text[i]));
  // A sequence cut off by the end of the text counts as broken, which also keeps the loop below
  // from reading past it.
  if (n < 2 || i + size_t(n) > text.size()) return 0;
  for (size_t k = 1; k < size_t(n); ++k)
    if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return 0;
  return size_t(n);
}

// Bytes that are copied as they are: printable ASCII but the four.
constexpr auto kPlain = [] {
  // Built at compile time. Control characters, DEL and all bytes from 0x80 stay false and take the
  // slower path in escape_text_into.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[size_t(c)] = c != '&' && c != '<' && c != '>' && c != '"';
  return t;
}();

// Text with the entities and without control characters (a CR LF is a line
// end and stays); with `as_references`, the C0 controls but TAB, LF and
// Ctrl-A, and DEL, are written as character references instead of dropped.
// At most kHtmlEscapeGrowth bytes a byte.
template <class Sink>
void escape_text_into(Sink& out, std::string_view text, bool as_references) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPlain[uint8_t(text[i])]) {
      if constexpr (Sink::kByByte) {
        out.put(text[i]);
        continue;
      }
      size_t end = i + 1;
      while (end < text.size() && kPlain[uint8_t(text[end])]) ++end;
      out.put(text.substr(i, end - i));
      // Stops on the last byte of the run, since the loop's own ++i steps past it.
      i = end - 1;
      continue;
    }
    const auto b = uint8_t(text[i]);
    if (b < 0x80) {
      // A CR counts as a line end only with an LF right behind it; a lone CR is treated like the
      // other control characters.
      const bool line_end = b == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      if ((b < 0x20 && b != '\t' && b != '\n' && !line_end) || b == 0x7F) {
        if (as_references && b == 0x01) {
          out.put(char(b));
        } else if (as_references) {
          // The longest reference is that of DEL, "&#127;", at 6 bytes, so 8 are enough. to_chars
          // writes no terminating NUL, hence the explicit length.
          char ref[8] = "&#";
          char* end = std::to_chars(ref + 2, ref + sizeof ref, unsigned(b)).ptr;
          *end++ = ';';
          out.put(std::string_view(ref, size_t(end - ref)));
        }
        continue;
      }
      escape_into(out, char(b));
      continue;
    }
    const size_t n = utf8_whole_at(text, i);
    if (n == 0) {
      if (b > 0x9F) out.put(char(b));  // not UTF-8: kept, unless a C1 byte
      continue;
    }
    // C2 80 to C2 9F are the C1 controls in UTF-8 and are dropped; C2 A0, the no-break space,
    // stays. Reading text[i + 1] is in range because n is at least 2 here.
    if (!(b == 0xC2 && uint8_t(text[i + 1]) <= 0x9F)) out.put(text.substr(i, n));
    // The whole sequence is passed over whether it was kept or dropped, so its continuation bytes
    // are never judged on their own.
    i += n - 1;
  }
}

std::string escape_text(std::string_view text, bool as_references) {
  std::string out;
  out.reserve(text.size());
  StringSink sink{out};
  escape_text_into(sink, text, as_references);
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) { return escape_text(text, false); }

void html_escape_append(std::string& out, std::string_view text) {
  StringSink sink{out};
  escape_text_into(sink, text, false);
}

// Returns the place just after the last byte written, where the next text can go. No terminating
// NUL is added.
char* html_escape_to(char* out, std::string_view text) {
  RoomSink sink{out};
  escape_text_into(sink, text, false);
  return sink.at;
}

// For text that will be sent back from a form: an ESC becomes "&#27;" here, where html_escape
// would drop it and the edit would lose it.
std::string html_escape_for_editing(std::string_view text) { return escape_text(text, true); }

std::string web_fmt_time(int64_t unix_secs) {
  // Checked before the cast, which could otherwise change the value where time_t is narrower than
  // 64 bits.
  if (unix_secs < int64_t(std::numeric_limits<time_t>::min()) ||
      unix_secs > int64_t(std::numeric_limits<time_t>::max()))
    return "";
  time_t t = time_t(unix_secs);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return "";
  // Guards the two name tables against an index outside them.
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
  // Gives local time without the year, such as "Tue 5 Mar 09:07".
  return fmt::format("{} {} {} {:02}:{:02}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour,
                     tm.tm_min);
}

// Keeps "/" readable, as in a path; url_encode_component encodes it too, for a value that must
// stay within one path segment.
std::string url_encode(std::string_view bytes) { return url_encode_with(bytes, true); }
std::string url_encode_component(std::string_view bytes) { return url_encode_with(bytes, false); }

std::string msg_area_options(std::string_view current, const Config& config) {
  std::string out;
  for (const auto& g : config.groups)
    out += area_options(
        current, g.area, [](const Area& a) -> const std::string& { return a.code; },
        [](const Area& a) -> const std::string& { return a.name; });
  return out;
}

std::string file_area_options(std::string_view current, const Config& config) {
  return area_options(
      current, config.file_areas, [](const FileArea& a) -> const std::string& { return a.code; },
      [](const FileArea& a) -> const std::string& { return a.name; });
}

// No problems give an empty string, so a page can add the result without asking first.
std::string not_saved_html(const std::vector<std::string>& problems) {
  if (problems.empty()) return "";
  std::string out = "<section><h2>Not saved</h2><p class=\"bad\">Fix these first:</p><ul>";
  for (const auto& p : problems) out += "<li class=\"bad\">" + html_escape(p) + "</li>";
  out += "</ul></section>";
  return out;
}

// Any word other than "theme" and "mine" means the text folder, and so does "theme" when no theme
// folder is found.
std::filesystem::path screen_folder_for(std::string_view word, const Config& config) {
  if (word == "theme") {
    if (auto t = theme_folder(config)) return *t;
    return text_dir(config);
  }
  if (word == "mine") return screens_dir(config);
  return text_dir(config);
}

// Checks a name to be joined to a folder and returns it without its leading slashes, otherwise
// unchanged. A ".." part is refused anywhere, a "." only as the first part: "./a" fails while
// "a/./b" passes. A name of slashes alone gives an empty string, not a refusal.
std::optional<std::string> screen_path_join(std::string_view name) {
  if (name.empty()) return std::nullopt;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const std::string_view rest = name;
  if (!rest.empty() && rest.front() == '\\') return std::nullopt;  // a root
  bool first = true;
  size_t pos = 0;
  // "<=" lets the part after a trailing separator be looked at too. The last round sets `pos` past
  // the size, which ends the loop.
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (first && part == ".") return std::nullopt;
    // A drive or share prefix ("C:", "\\server") never names a file below
    // the folder.
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return std::string(rest);
}

// Stricter than screen_path_join, which it calls first, and it rebuilds the name: "menu\main.ans"
// becomes "menu/main.ans" and "a//b" becomes "a/b".
std::optional<std::string> screen_name_plain(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  // A NUL would cut the name short at the system; no control byte names a
  // screen.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  if (!screen_path_join(name)) return std::nullopt;
  // Parts at "/" and "\": each an ordinary name. The stored name uses "/"
  // alone, as the folder's own separator here.
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) {
      if (out.empty()) return std::nullopt;  // a root ("\x.ans")
      continue;
    }
    // The leading dot covers ".", ".." and hidden files alike, in line with screen_files_under,
    // which does not list them.
    if (part.front() == '.' || part.find(':') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives a button only for the six known extensions, in either case, and an empty string otherwise.
// `dir_word` goes into the link unescaped, so pass only plain words like those screen_folder_for
// takes.
std::string screen_edit_button(std::string_view dir_word, std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  if (ext.size() != 3) return "";
  static constexpr std::string_view kKnown[] = {"ans", "asc", "msg", "pcb", "pip", "txt"};
  bool known = false;
  for (auto k : kKnown) known = known || ext == k;
  if (!known) return "";
  return fmt::format("<a href=\"/admin/screens/edit?dir={}&amp;name={}\"><button class=\"alt\">Edit</button></a> ",
                     dir_word, url_encode(file_name));
}

// Appends paths relative to `base`, which stays the same through the recursion while `folder`
// descends. Only a failure to open `folder` itself is returned.
std::error_code screen_files_under(const std::filesystem::path& folder, const std::filesystem::path& base,
                                   std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string fname = p.filename().string();
    if (!fname.empty() && fname.front() == '.') continue;
    std::error_code tec;
    // Linked folders are not entered, so a link pointing back up the tree cannot make the
    // recursion endless.
    if (it->is_directory(tec) && !it->is_symlink(tec)) {
      std::vector<std::string> sub;
      (void)screen_files_under(p, base, sub);  // a sub-folder's error is passed over
      out.insert(out.end(), sub.begin(), sub.end());
      continue;
    }
    // Worked out from the path text alone, without asking the disk. A path that would lead out of
    // `base` is left out.
    fs::path rel = p.lexically_relative(base);
    const std::string r = rel.generic_string();
    if (rel.empty() || r == ".." || r.rfind("../", 0) == 0) continue;
    std::string text = r;
    for (char& c : text)
      if (c == '\\') c = '/';
    out.push_back(std::move(text));
  }
  return {};
}

// Reads a decimal or "0x" number with blanks around it. Text that is no number gives 0, so a
// caller cannot tell it from a real 0.
int64_t parse_int_text(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    for (char c : text.substr(2)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // Tested before multiplying, so `v` never passes INT64_MAX: 0x7FFFFFFFFFFFFFFF is still
      // read, 0x8000000000000000 gives 0. For "0x1F" the steps are 1, then 1 * 16 + 15 = 31.
      if (d < 0 || v > (uint64_t(INT64_MAX) - uint64_t(d)) / 16) return 0;
      v = v * 16 + uint64_t(d);
    }
    return int64_t(v);
  }
  return parse_signed(text).value_or(0);
}

}  // namespace kestrove
