/*
 * Copies users, messages, private mail, file lists, read pointers and bulletin marks from a
 * Synchronet folder into this system's database. Small parsers turn user.tab, ini sections and SMB
 * headers into plain records, and one step function per kind of data maps these to local rows and
 * adds lines to a shared report. The users step runs first, even when no users are to be added,
 * because it builds the map from source user numbers to local ids that the message, pointer, mail
 * and bulletin steps look up. A trial run does the same work on a copy of the database.
 */
#include "roda/import.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/unicase.hpp"
#include "builtins/builtins.hpp"
#include "db/passwords.hpp"
#include "db/userimport.hpp"
#include "db/files.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"
#include "rules/files/fileareas.hpp"
#include "rules/users/userrules.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// A signed decimal with one optional sign; none for anything else or an
// overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The value is built up below zero because INT64_MIN has no positive counterpart:
  // "-9223372036854775808" is accepted, while the same digits without the minus are refused after
  // the loop.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests whether v * 10 - d would fall below INT64_MIN before the multiplication can overflow.
    // The division rounds toward zero, which for a negative bound is the exact limit.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

// An unsigned decimal with an optional "+", at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so v can't wrap. With max 65535, a v of 6553 may still take a 5
    // (65530 / 10 = 6553) but not a 6 (65529 / 10 = 6552).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Drops whatever isn't an ASCII letter: "a1-B" gives "aB", or "AB" with upper.
std::string letters(std::string_view s, bool upper) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      out.push_back(upper && c >= 'a' ? static_cast<char>(c - 32) : c);
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. For 1970-01-01 itself the year
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0. The
// date must be checked beforehand.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year; the term 153 / 5 reproduces the month lengths, so March starts at
  // 0 and April at 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Has no overflow check: the callers pass at most four characters that all_digits has accepted.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYYmmdd" and optionally "THHMMSS" at the start of s, as UTC seconds.
std::optional<int64_t> read_basic_time(std::string_view s, bool with_time) {
  // The length must match exactly, so a caller cuts off a zone suffix before the call.
  if (s.size() != (with_time ? 15u : 8u)) return std::nullopt;
  if (!all_digits(s.substr(0, 8))) return std::nullopt;
  const int y = digits_value(s.substr(0, 4)), mo = digits_value(s.substr(4, 2)), d = digits_value(s.substr(6, 2));
  static const int dim[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > dim[mo - 1]) return std::nullopt;
  // February 29 passes the table above and is refused here outside leap years: 2000 has one, 1900
  // doesn't.
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return std::nullopt;
  int64_t t = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400;
  if (with_time) {
    if (s[8] != 'T' || !all_digits(s.substr(9, 6))) return std::nullopt;
    const int h = digits_value(s.substr(9, 2)), mi = digits_value(s.substr(11, 2)), se = digits_value(s.substr(13, 2));
    // A second of 60 is allowed for leap seconds and counts as the first second of the next
    // minute.
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    t += h * 3600 + mi * 60 + se;
  }
  return t;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- Options and counts -------------------------------------------------------------

std::pair<RodaImportOptions, std::string> parse_roda_options(const std::vector<std::string>& words) {
  RodaImportOptions o;
  std::optional<std::string> folder;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--users") o.users = true;
    else if (w == "--messages") o.messages = true;
    else if (w == "--mail") o.mail = true;
    else if (w == "--files") o.files = true;
    else if (w == "--bulletins-seen") o.bulletins_seen = true;
    else if (w == "--dry-run" || w == "-n") o.dry_run = true;
    else if (w == "--roda-data") {
      if (i + 1 >= words.size()) throw Error::usage(std::string(kRodaUsage));
      o.roda_data = fs::path(words[++i]);
    } else if (w == "-d" || w == "--dir") {
      // Steps over the option's value so that it isn't taken for the folder; the value isn't used
      // here.
      ++i;
    } else if (!w.empty() && w[0] == '-') {
      throw Error::usage(fmt::format("unknown option {}\n{}", w, kRodaUsage));
    } else {
      // If several plain words are given, the last one is the folder.
      folder = w;
    }
  }
  if (!folder) throw Error::usage(std::string(kRodaUsage));
  // Choosing no kind of data means all four. --bulletins-seen and --dry-run don't count as a
  // choice, so either can be given with just the folder.
  if (!o.users && !o.messages && !o.mail && !o.files) o.users = o.messages = o.mail = o.files = true;
  return {o, *folder};
}

// Keeps the text of the first error as the sample that skip_summary shows; later errors are just
// counted.
void note_damaged(SkipCounts& s, const std::exception& e) {
  if (s.damaged == 0) s.reason = to_error(e).joined();
  ++s.damaged;
}

// Text to append to a report line, starting with its own separator: 2 deleted and 1 vote give ";
// skipped 2 deleted, 1 votes". With nothing skipped it is empty, so the line ends cleanly.
std::string skip_summary(const SkipCounts& s) {
  std::vector<std::string> parts;
  if (s.deleted) parts.push_back(fmt::format("{} deleted", s.deleted));
  if (s.votes) parts.push_back(fmt::format("{} votes", s.votes));
  if (s.compressed) parts.push_back(fmt::format("{} compressed (not read)", s.compressed));
  if (s.damaged) parts.push_back(fmt::format("{} damaged ({})", s.damaged, s.reason));
  if (parts.empty()) return {};
  return "; skipped " + join(parts, ", ");
}

// ---- Users ----------------------------------------------------------------------

int64_t parse_roda_time(std::string_view text) {
  text = trim(text);
  if (text.empty() || text == "0") return 0;
  // Eight hex digits are Unix seconds, such as "5F5E1000" for 1600000000. A leading "19" or "20"
  // marks a calendar date such as "20240115", which is left to the forms below.
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), is_hex) && text.substr(0, 2) != "19" &&
      text.substr(0, 2) != "20") {
    uint64_t v = 0;
    // Setting bit 0x20 turns an upper-case letter into lower case, so one subtraction serves both.
    for (char c : text) v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return static_cast<int64_t>(v);
  }
  if (text.back() == 'Z') return read_basic_time(text.substr(0, text.size() - 1), true).value_or(0);
  if (text.size() == 20 && (text[15] == '+' || text[15] == '-') && all_digits(text.substr(16, 4))) {
    if (auto t = read_basic_time(text.substr(0, 15), true)) {
      const int hh = digits_value(text.substr(16, 2)), mm = digits_value(text.substr(18, 2));
      const int64_t off = (hh * 60 + mm) * 60;
      // The local time is moved to UTC, so the sign is reversed: "20240115T120000-0500" becomes
      // 17:00 UTC.
      return text[15] == '+' ? *t - off : *t + off;
    }
  }
  // A time or date without a zone is taken as UTC.
  if (auto t = read_basic_time(text, true)) return *t;
  if (auto t = read_basic_time(text, false)) return *t;
  // Text in no known form gives 0, the same as an empty field, which roda_local_user treats as no
  // time for the creation date.
  return 0;
}

// Takes eight digits in year, month, day order, or month/day/year with slashes: "3/7/85" becomes
// "1985-03-07". In the slash form a wrong number of parts, a part that isn't a number, or a month
// or day out of range gives an empty text.
std::string parse_roda_birth(std::string_view text) {
  if (text.size() == 8 && all_digits(text))
    return fmt::format("{}-{}-{}", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t c = text.find('/', start);
    parts.push_back(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() != 3) return {};
  auto m = parse_unsigned(parts[0], UINT32_MAX), d = parse_unsigned(parts[1], UINT32_MAX),
       y = parse_unsigned(parts[2], UINT32_MAX);
  if (!m || !d || !y) return {};
  uint64_t year = *y;
  // Two-digit years split at 31: 30 becomes 2030 and 31 becomes 1931.
  if (year < 100) year += year < 31 ? 2000 : 1900;
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, *m, *d);
}

// Reads one user per line from tab-separated columns at fixed positions. Lines may be shorter than
// the full set: a missing column reads as empty text and, for counters, as 0.
std::vector<RodaUser> parse_user_tab(std::string_view text) {
  std::vector<RodaUser> out;
  int64_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted for skipped lines as well, because the number may stand in for a missing user number
    // below.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> cols;
    size_t s = 0;
    for (;;) {
      size_t t = line.find('\t', s);
      cols.push_back(trim(line.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s)));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    // A line without an alias yields no user.
    if (cols.size() < 2 || cols[1].empty()) continue;
    auto col = [&](size_t i) -> std::string_view { return i < cols.size() ? cols[i] : std::string_view(); };
    auto num = [&](size_t i) { return parse_i64(col(i)).value_or(0); };
    RodaUser u;
    auto n = parse_i64(col(0));
    // A number that is missing, unreadable or below 1 is replaced by the line's position in the
    // file.
    u.number = n && *n >= 1 ? *n : line_no;
    u.alias = col(1);
    u.full_name = col(2);
    u.note1 = col(4);
    u.email = col(7);
    u.location = col(9);
    u.birth = parse_roda_birth(col(12));
    u.gender = letters(col(13), false);
    u.note2 = col(14);
    {
      std::string_view m = col(16);
      if (!m.empty() && m[0] == '+') m.remove_prefix(1);
      uint64_t v = 0;
      bool ok = !m.empty();
      for (char c : m) {
        // Above 0x0FFFFFFF another hex digit would no longer fit 32 bits, so "100000000" is
        // refused at its ninth digit. A field that fails gives 0, as if no bits were set.
        if (!is_hex(c) || v > 0x0FFFFFFFu) {
          ok = false;
          break;
        }
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      u.misc = ok && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
    }
    u.editor = col(21);
    u.protocol = col(24);
    u.cur_sub = col(25);
    u.cur_dir = col(26);
    u.last_on = parse_roda_time(col(30));
    u.first_on = parse_roda_time(col(31));
    u.calls = num(32);
    u.posts = num(37);
    u.upload_bytes = num(42);
    u.uploads = num(43);
    u.download_bytes = num(44);
    u.downloads = num(45);
    u.password = col(47);
    {
      auto l = parse_i64(col(49));
      u.level = user_level(l ? *l : 0);
    }
    // Four consecutive columns, 50 to 53, hold one flag set each.
    for (int i = 0; i < 4; ++i) u.flags[i] = letters(col(50 + i), true);
    u.exempt = letters(col(54), true);
    u.restrict = letters(col(55), true);
    u.credits = num(56);
    u.expire = parse_roda_time(col(60));
    out.push_back(std::move(u));
  }
  return out;
}

// A file that can't be read throws with its path and the system's reason, since without it there
// are no users to go on with.
std::vector<RodaUser> read_user_tab(const fs::path& file) {
  std::string bytes;
  if (int err = read_file_into(file, bytes); err != 0)
    throw Error(fmt::format("{}: {}", file.string(), system_error_text(err)));
  return parse_user_tab(bytes);
}

std::string roda_user_note(const RodaUser& u) {
  std::vector<std::string> parts;
  if (!u.note1.empty()) parts.push_back(u.note1);
  if (!u.note2.empty()) parts.push_back(u.note2);
  return join(parts, "; ");
}

// Either of the two bits is enough to count the user as deleted.
bool roda_user_deleted(const RodaUser& u) { return (u.misc & (0x01 | 0x40)) != 0; }

// Builds the local row for a source user without touching the database. It starts from
// user_default, so what isn't set here keeps the local default. The password isn't part of the
// row; users_step passes its hash separately.
User roda_local_user(const RodaUser& r, const Config& c, int64_t now) {
  User u = user_default();
  u.alias = r.alias;
  u.real_name = r.full_name;
  u.location = r.location;
  u.email = r.email;
  u.level = r.level;
  // A source user without a first-logon time counts as created at the time of the import.
  u.created = r.first_on > 0 ? r.first_on : now;
  u.last_on = r.last_on;
  u.first_on = r.first_on;
  u.calls = r.calls;
  u.calls_today = u.minutes_today = u.today = 0;
  u.minutes_per_day = c.main.bbs.new_user_minutes;
  u.posts = r.posts;
  u.uploads = r.uploads;
  u.downloads = r.downloads;
  u.deleted = roda_user_deleted(r);
  // The tests run in order and the first bit set wins: with both 0x20000 and 0x8000 set the result
  // is "auto". With none of the three set it is "cp437".
  u.charset = (r.misc & 0x20000) ? "auto" : (r.misc & 0x20000000) ? "utf8" : (r.misc & 0x8000) ? "ascii" : "cp437";
  // The source bit means the opposite of the local field, so a cleared bit turns hotkeys on.
  u.hotkeys = (r.misc & 0x40000) == 0;
  u.pause = (r.misc & 0x10) != 0;
  u.expert = (r.misc & 0x80) != 0;
  u.cur_area.clear();
  for (const auto& g : c.groups) {
    for (const auto& a : g.area)
      if (ascii_iequals(a.code, r.cur_sub)) {
        // Takes the configuration's spelling of the code, since the match ignores ASCII case. A
        // source area that isn't configured here leaves the field empty.
        u.cur_area = a.code;
        break;
      }
    // The inner break leaves just one group's areas; this ends the search through the groups.
    if (!u.cur_area.empty()) break;
  }
  u.cur_door_section.clear();
  u.cur_file_area.clear();
  for (const auto& fa : c.file_areas)
    if (ascii_iequals(fa.code, r.cur_dir)) {
      u.cur_file_area = fa.code;
      break;
    }
  // Protocols other than "X" and "Y", and an empty setting, become "Z".
  u.protocol = (r.protocol == "X" || r.protocol == "Y") ? r.protocol : "Z";
  // The source editor's name isn't carried over; naming one at all selects the full-screen editor.
  u.editor = r.editor.empty() ? "line" : "full";
  u.flags = r.flags;
  u.exempt = r.exempt;
  u.restrict = r.restrict;
  u.credits = r.credits;
  u.upload_bytes = r.upload_bytes;
  u.download_bytes = r.download_bytes;
  u.birth = r.birth;
  u.gender = r.gender;
  u.expire = r.expire;
  u.note = roda_user_note(r);
  return u;
}

// ---- Messages -------------------------------------------------------------------

std::string roda::normalize_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\x1a')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r') {
      // A CR LF pair is consumed as one line end. Thus "a\rb\nc\r\n" comes out with three CR LF
      // ends, and text already in that form stays the same.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

// The byte length of a Unicode white-space character at s[i], 0 for none.
size_t space_at(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  size_t p = i;
  const char32_t cp = utf8_next(s, p);
  return is_unicode_space(cp) ? p - i : 0;
}

}  // namespace

// Reads lists of net/node words in which a net holds until the next one is named: "103/705 104
// 200/5" gives (103,705), (103,104) and (200,5). The net is kept from one text to the next, so the
// order of the texts matters.
std::vector<std::pair<uint16_t, uint16_t>> parse_net_nodes(const std::vector<std::string>& texts) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  uint16_t net = 0;
  auto word_done = [&](std::string_view w) {
    std::string_view node = w;
    if (auto slash = w.find('/'); slash != std::string_view::npos) {
      if (auto n = parse_unsigned(w.substr(0, slash), 65535)) net = static_cast<uint16_t>(*n);
      node = w.substr(slash + 1);
    }
    // A point suffix is dropped, so "705.1" counts as node 705.
    if (auto dot = node.find('.'); dot != std::string_view::npos) node = node.substr(0, dot);
    auto n = parse_unsigned(node, 65535);
    // A word without a readable node adds no pair, though a net named in front of its slash has
    // already taken effect.
    if (!n) return;
    out.emplace_back(net, static_cast<uint16_t>(*n));
  };
  for (const auto& t : texts) {
    size_t i = 0, start = 0;
    while (i < t.size()) {
      size_t n = space_at(t, i);
      if (n == 0) {
        i += 1;
        continue;
      }
      if (i > start) word_done(std::string_view(t).substr(start, i - start));
      i += n;
      start = i;
    }
    // The last word has no white space after it and is closed here.
    if (t.size() > start) word_done(std::string_view(t).substr(start));
  }
  return out;
}

namespace {

// If the field occurs more than once the last one counts; a missing field gives an empty text.
std::string last_text(const SmbHeader& h, uint16_t type, bool u) {
  const SmbField* f = smb_last_field(h, type);
  return f ? smb_text(f->data, f->data.size(), u) : std::string();
}

// The type counts as set when one of its two bytes isn't zero, so a missing or short field is the
// same as type 0.
bool net_type_set(const SmbHeader& h, uint16_t type) {
  const SmbField* f = smb_last_field(h, type);
  return f && f->data.size() >= 2 && (static_cast<unsigned char>(f->data[0]) | static_cast<unsigned char>(f->data[1])) != 0;
}

// Read low byte first. A field that is missing or shorter than two bytes gives 0, which
// roda_msg_from_header takes as a local message.
uint16_t net_type(const SmbHeader& h, uint16_t type) {
  const SmbField* f = smb_last_field(h, type);
  if (!f || f->data.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(f->data[0]) |
                               (static_cast<unsigned char>(f->data[1]) << 8));
}

}  // namespace

// The field holds the source user number as decimal text, and the map turns it into the local id.
// No value covers a missing field, text that isn't a number and a user without a local row.
std::optional<int64_t> roda_user_from_field(const RodaUserMap& users, const SmbHeader& h, uint16_t type) {
  const SmbField* f = smb_last_field(h, type);
  if (!f) return std::nullopt;
  const std::string t = smb_text(f->data, f->data.size(), smb_is_utf8(h));
  auto n = parse_i64(trim(t));
  if (!n) return std::nullopt;
  auto it = users.find(*n);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

Msg roda_msg_from_header(const RodaUserMap& users, const SmbHeader& h, std::string_view area,
                         std::string_view ftn_network, std::string_view qwk_hub) {
  // Decided once per header and used for its texts and body, so these are decoded in the same
  // charset.
  const bool u = smb_is_utf8(h);
  Msg m;
  m.area = std::string(area);
  m.num = h.number;
  const uint16_t from_type = net_type(h, 0x02);
  if (from_type == 0) {
    m.origin = "local";
  } else {
    m.from_net = smb_net_address(h, 0x02, 0x03);
    if (from_type == 2) {
      m.origin = "ftn:" + std::string(ftn_network.empty() ? "fidonet" : ftn_network);
    } else if (from_type == 4) {
      // Without a configured hub the name is taken from the sender's address up to the first
      // slash: "HUB/NODE" gives "qwk:HUB", and an address without a slash is used whole.
      m.origin = "qwk:" + (qwk_hub.empty() ? m.from_net.substr(0, m.from_net.find('/')) : std::string(qwk_hub));
    } else {
      m.origin = "net";
    }
  }
  if (net_type_set(h, 0x32)) m.to_net = smb_net_address(h, 0x32, 0x33);
  // Just local senders are looked up, because the number in a message from a network belongs to
  // another system. A sender without a row here becomes 0 and keeps the name.
  if (m.origin == "local") m.from_user = roda_user_from_field(users, h, 0x04).value_or(0);
  m.from_name = last_text(h, 0x00, u);
  m.to_name = last_text(h, 0x30, u);
  m.subject = last_text(h, 0x60, u);
  m.date = h.written;
  m.tz = h.zone;
  if (h.body) m.body = roda::normalize_line_ends(smb_text(*h.body, h.body->size(), u));
  if (h.tail) {
    std::string tail = roda::normalize_line_ends(smb_text(*h.tail, h.tail->size(), u));
    if (!tail.empty()) {
      // The tail starts on a line of its own: a line end is added unless the body is empty or
      // already ends with one.
      if (!m.body.empty() && !(m.body.size() >= 2 && m.body.compare(m.body.size() - 2, 2, "\r\n") == 0))
        m.body += "\r\n";
      m.body += tail;
    }
  }
  m.reply_to = h.replies_to;
  m.msgid = smb_field_text(h, 0xA4, 0xB1);
  m.reply_msgid = smb_field_text(h, 0xA5, 0xB2);
  m.private_ = (h.attr & kSmbPrivate) != 0;
  // Starts as unread; mail_step sets the flag afterwards from the header's attributes.
  m.read = false;

  nlohmann::json kludges = nlohmann::json::array();
  const std::pair<uint16_t, const char*> named[] = {{0xA4, "MSGID"}, {0xA5, "REPLY"}, {0xA6, "PID"}, {0xA8, "TID"}};
  for (const auto& [type, name] : named)
    for (const auto& t : smb_field_texts(h, type, u)) kludges.push_back(fmt::format("{}: {}", name, t));
  for (const auto& t : smb_field_texts(h, 0xA0, u)) kludges.push_back(t);
  auto pairs = [](const std::vector<std::pair<uint16_t, uint16_t>>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& [net, node] : v) a.push_back(nlohmann::json::array({net, node}));
    return a;
  };
  nlohmann::json seen = pairs(parse_net_nodes(smb_field_texts(h, 0xA2, u)));
  nlohmann::json path = pairs(parse_net_nodes(smb_field_texts(h, 0xA3, u)));
  // Control lines and net/node lists are stored as JSON; a message with none of them leaves extra
  // untouched.
  if (!kludges.empty() || !seen.empty() || !path.empty()) {
    nlohmann::ordered_json x;
    x["kludges"] = kludges;
    x["path"] = path;
    x["seen_by"] = seen;
    // The replace handler puts a substitute character for bytes that aren't valid UTF-8; the
    // default handler would throw and end the import.
    m.extra = x.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return m;
}

// ---- Pointers and bulletins -----------------------------------------------------------

std::vector<RodaPointer> read_subs_pointers(const std::vector<IniSection>& ini) {
  std::vector<RodaPointer> out;
  for (const auto& s : ini) {
    if (s.name.empty()) continue;
    RodaPointer p;
    p.code = ascii_lower(s.name);
    p.ptr = parse_ini_number(ini_section_value(s, "ptr").value_or(""));
    p.last = parse_ini_number(ini_section_value(s, "last").value_or(""));
    auto cfg = ini_section_value(s, "cfg");
    // A missing or empty cfg means the area is in the new scan; otherwise bit 0 decides, so 3 is
    // in and 2 is out.
    p.newscan = !cfg || cfg->empty() || (parse_ini_number(*cfg) & 1) != 0;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<BulletinViews> read_bulletin_views(const std::vector<IniSection>& ini) {
  std::vector<BulletinViews> out;
  for (const auto& s : ini) {
    if (s.name.empty()) continue;
    BulletinViews b;
    b.name = s.name;
    for (const auto& [k, v] : s.entries) {
      auto user = parse_i64(trim(k));
      auto when = parse_i64(trim(v));
      // An entry is dropped unless its key is a positive user number and its value a number.
      if (user && *user > 0 && when) b.views.emplace_back(*user, *when);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// ---- The run --------------------------------------------------------------------

namespace {

// Shared state of one import. The four references are borrowed from import_roda's arguments, so a
// Run must not outlive that call. users_step fills user_map from source number to local id; the
// steps append to report in the order they run.
struct Run {
  const std::string& folder;
  const RodaImportOptions& opts;
  const Config& c;
  const Db& db;
  RodaPaths paths;
  RodaUserMap user_map;
  std::vector<std::string> report;
};

// The error code keeps the check from throwing; a path that can't be examined counts as no
// directory.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Backslashes are turned into slashes first. A path that starts with a slash or has a drive letter
// is used as it is; another one is relative to the base, so "../data" under ctrl means the folder
// beside it.
fs::path setting_path(const fs::path& base, std::string value) {
  for (char& ch : value)
    if (ch == '\\') ch = '/';
  if (!value.empty() && value[0] == '/') return fs::path(value);
  if (value.size() >= 2 && value[1] == ':') return fs::path(value);
  return base / value;
}

// The passwords of the users to be added, hashed side by side on the
// password pool (each hash takes a good part of a second on purpose) before
// any row is written, so every row goes in with its hash. hashes[i] is set
// for each i in `which`.
void hash_roda_passwords(const std::vector<RodaUser>& users, const std::vector<size_t>& which,
                         std::vector<std::string>& hashes) {
  // The shared counter hands each position in `which` to one worker. The indices in `which` must
  // differ and `hashes` must already have its full size, so that workers write to separate
  // elements and need no lock there.
  std::atomic<size_t> next{0};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto work = [&] {
    for (size_t k = next++; k < which.size(); k = next++) {
      try {
        hashes[which[k]] = hash_password(users[which[k]].password);
      } catch (...) {
        std::lock_guard<std::mutex> lk(failed_lock);
        // The first failure is kept and the workers carry on; an exception that left a thread's
        // function would end the program.
        if (!failed) failed = std::current_exception();
      }
    }
  };
  // No more workers than passwords, and at most 8. The calling thread is one of them, so 3
  // passwords on 8 cores start 2 extra threads.
  const size_t n = std::min<size_t>(which.size(), std::clamp(usable_cores(), 1u, 8u));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  // Read after the joins, when no worker can write it any more. Throwing here stops users_step
  // before it has added a row.
  if (failed) std::rethrow_exception(failed);
}

// Matches source users to local ones by alias and, with --users, adds the missing ones and copies
// some of their settings. Without --users it still fills user_map for those already here, which
// lets messages and mail find their owners in a separate run. Without a user.tab the map stays
// empty.
void users_step(Run& r) {
  const fs::path tab = r.paths.data / "user" / "user.tab";
  if (!is_file(tab)) {
    r.report.push_back(fmt::format("Users: no {} (Synchronet 3.20 or later is needed)", tab.string()));
    return;
  }
  const auto users = read_user_tab(tab);
  const bool add = r.opts.users;
  int64_t added = 0, here = 0, deleted_there = 0, no_password = 0, settings = 0, active = 0;
  std::vector<std::string> details;
  std::vector<std::string> hashes(users.size());
  if (add) {
    std::vector<size_t> to_hash;
    // An empty password gets no hash, and a user already here keeps the existing row, so neither
    // is worth the time of hashing.
    for (size_t i = 0; i < users.size(); ++i)
      if (!users[i].password.empty() && !user_by_alias(r.db, users[i].alias)) to_hash.push_back(i);
    hash_roda_passwords(users, to_hash, hashes);
  }
  const int64_t now = now_unix();
  for (size_t i = 0; i < users.size(); ++i) {
    const RodaUser& ru = users[i];
    if (!roda_user_deleted(ru)) ++active;
    // Looked up again for each user, so a second line with the same alias finds the row added for
    // the first and maps to the same id.
    if (auto found = user_by_alias(r.db, ru.alias)) {
      r.user_map[ru.number] = found->id;
      ++here;
      if (add && found->id != ru.number)
        details.push_back(fmt::format("  #{} {} was already here as #{}; left as it is", ru.number, ru.alias, found->id));
      continue;
    }
    if (!add) continue;
    // The source number is kept as the local id when no row has it; otherwise no id is requested
    // and the difference goes into the details.
    const bool free = !user_by_id(r.db, ru.number);
    User u = roda_local_user(ru, r.c, now);
    const std::optional<int64_t> fixed = free ? std::optional<int64_t>(ru.number) : std::nullopt;
    // Synchronet keeps passwords in upper case: they match in any case.
    const int64_t id = import_user_with_password(r.db, fixed, u, ImportedPassword{hashes[i], true});
    if (id != ru.number)
      details.push_back(fmt::format("  #{} {} is #{} here (#{} was taken)", ru.number, ru.alias, id, ru.number));
    if (ru.password.empty()) ++no_password;
    if (roda_user_deleted(ru)) ++deleted_there;
    r.user_map[ru.number] = id;
    ++added;
  }
  if (!add) return;
  std::vector<std::string> unread;
  // Goes through the whole map, so users who were already here get their missing settings as well.
  for (const auto& [number, id] : r.user_map) {
    std::vector<IniSection> ini;
    // The number is padded to four digits: user 7 has "0007.ini".
    const fs::path file = r.paths.data / "user" / fmt::format("{:04}.ini", number);
    try {
      ini = read_ini_file(file);
    } catch (const Error& e) {
      // A user without a settings file has nothing to copy; one that can't be read is reported.
      std::error_code ec;
      // symlink_status doesn't follow links, so a link to a missing target is reported as
      // unreadable and not passed over as absent.
      if (fs::exists(fs::symlink_status(file, ec))) unread.push_back("  not read: " + e.joined());
      continue;
    }
    const std::tuple<const char*, const char*, const char*> keys[] = {
        {"doorparty", "password", "doorparty_password:{}"},
        {"doorhub", "password", "doorhub_password:{}"},
        {"avatar", "data", "avatar:{}"}};
    for (const auto& [section, key, kv_key] : keys) {
      auto v = ini_value(ini, section, key);
      if (!v) continue;
      const std::string value(trim(*v));
      if (value.empty()) continue;
      const std::string k = fmt::format(fmt::runtime(kv_key), id);
      // A value already stored here wins, so a repeated import doesn't overwrite what was changed
      // since.
      if (kv_get(r.db, k)) continue;
      kv_set(r.db, k, value);
      ++settings;
    }
  }
  r.report.push_back(fmt::format("User settings: {} DoorParty/Door Hub passwords and avatars copied", settings));
  for (auto& u : unread) r.report.push_back(std::move(u));
  r.report.push_back(fmt::format(
      "Users: {} in Synchronet ({} active), {} added ({} of them deleted there), {} already here, {} without a password",
      users.size(), active, added, deleted_there, here, no_password));
  for (auto& d : details) r.report.push_back(std::move(d));
}

// The file's modification time in Unix seconds; none when it cannot be read.
std::optional<int64_t> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
}

// Carries over who has seen which logon bulletin, so users aren't shown the same ones again. It
// needs user_map, and the bulletin files must already be in place here. With --bulletins-seen the
// source's records are not consulted and the mapped users get a mark for each bulletin.
void bulletins_step(Run& r) {
  const auto files = list_bulletin_files(r.c);
  if (files.empty()) {
    r.report.push_back(
        "Bulletins: no logon bulletins here yet (copy Synchronet's text/bulletin*.ans into screens/ first to carry "
        "over who has seen them)");
    return;
  }
  std::vector<BulletinViews> views;
  std::optional<std::string> views_unread;
  const fs::path views_file = r.paths.data / "bulletin_views.ini";
  try {
    views = read_bulletin_views(read_ini_file(views_file));
  } catch (const Error& e) {
    // No record of views leaves nothing to carry over; one that can't be read is reported.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(views_file, ec))) views_unread = e.joined();
  }
  std::vector<fs::path> text_files;
  {
    std::error_code ec;
    fs::directory_iterator it(r.paths.text, ec);
    // A missing or unreadable text folder leaves the list empty; the bulletins are then judged by
    // the local file's time.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) text_files.push_back(it->path());
  }
  // Several source numbers can map to one local id, and the set keeps that user from being marked
  // and counted twice.
  std::set<int64_t> user_set;
  for (const auto& [n, id] : r.user_map) user_set.insert(id);
  int64_t marks = 0, matched = 0;
  std::vector<std::string> notes;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const std::string item = bulletin_seen_item(lossy_utf8(name));
    const std::string stamp = bulletin_stamp(file);
    if (r.opts.bulletins_seen) {
      for (int64_t id : user_set)
        if (set_seen_if_changed(r.db, id, item, stamp)) ++marks;
      continue;
    }
    const BulletinViews* section = nullptr;
    for (const auto& v : views)
      if (ascii_iequals(v.name, name)) {
        section = &v;
        break;
      }
    if (!section) {
      notes.push_back(fmt::format("{} (no record in Synchronet)", name));
      continue;
    }
    const fs::path* copy = nullptr;
    for (const auto& t : text_files)
      if (ascii_iequals(t.filename().string(), name)) {
        copy = &t;
        break;
      }
    // A view counts if it is no older than this file's modification time. The local file is used
    // when the source folder has none of that name.
    fs::path threshold_file = file;
    const bool from_here = copy == nullptr;
    if (copy) {
      auto mine = read_whole_file(file);
      auto theirs = read_whole_file(*copy);
      if ((mine && theirs && *mine == *theirs) || (!mine && !theirs)) {
        // With equal contents the source file's time is the better measure, as the local copy may
        // carry the date of the copying. A view at 1500 counts against a source file from 1000,
        // even if the copy dates from 2000.
        threshold_file = *copy;
      } else {
        notes.push_back(fmt::format("{} (differs from Synchronet's file)", name));
        continue;
      }
    }
    auto threshold = mtime_of(threshold_file);
    if (!threshold || *threshold < 0) continue;
    bool any = false;
    for (const auto& [number, when] : section->views) {
      // An older view was of an earlier text under the same name.
      if (when < *threshold) continue;
      // Set before the user is looked up: a recent view by someone without a row here still shows
      // that the file was current there.
      any = true;
      auto it = r.user_map.find(number);
      if (it == r.user_map.end()) continue;
      if (set_seen_if_changed(r.db, it->second, item, stamp)) ++marks;
    }
    // With just the local time to go by and no view after it, the local text may be newer than
    // what users saw, so it counts as not matched.
    if (from_here && !any) {
      notes.push_back(fmt::format("{} (newer here than anyone's mark in Synchronet)", name));
      continue;
    }
    ++matched;
  }
  if (r.opts.bulletins_seen) {
    r.report.push_back(fmt::format("Bulletins: all {} logon bulletins marked as seen for {} users ({} marks added)",
                                   files.size(), user_set.size(), marks));
    return;
  }
  r.report.push_back(fmt::format("Bulletins: {} of {} logon bulletins matched Synchronet's, {} seen marks added",
                                 matched, files.size(), marks));
  if (views_unread) r.report.push_back("  not read: " + *views_unread);
  if (!notes.empty()) {
    r.report.push_back("  Not matched, so shown to everyone again: " + join(notes, ", "));
    r.report.push_back("  (run again with --users --bulletins-seen to mark every bulletin as seen for these users)");
  }
}

// Goes through the configured areas, finds the source base with the same code in lower case and
// hands its readable messages to import_msgs as one batch per area. Damaged, deleted, vote and
// compressed entries are counted and left out.
void messages_step(Run& r) {
  const auto map = roda_area_map(r.paths, RodaAreaKind::SubBoards);
  std::set<std::string> matched;
  std::vector<std::string> lines;
  int64_t total = 0, added = 0, here = 0;
  for (const auto& g : r.c.groups)
    for (const auto& a : g.area) {
      const std::string code = unicode_lower(a.code);
      auto it = map.find(code);
      if (it == map.end()) continue;
      // Noted before the base is looked for, so a code that is configured here isn't listed as
      // left over below.
      matched.insert(code);
      if (!smb_base_exists(it->second)) continue;
      const SmbBase base = open_smb_base(it->second);
      const size_t n = smb_index_count(base);
      SkipCounts skips;
      std::vector<Msg> msgs;
      for (size_t i = 0; i < n; ++i) {
        SmbHeader h;
        try {
          h = read_smb_header(base, smb_index_record(base, i), smb_index_size(base));
        } catch (const Error& e) {
          // A damaged entry costs just itself; the loop goes on with the next index record.
          note_damaged(skips, e);
          continue;
        }
        // The tests run in this order, so an entry that fits several reasons is counted once,
        // under the first.
        if (h.attr & kSmbDeleted) ++skips.deleted;
        else if (h.attr & kSmbVoteMask) ++skips.votes;
        else if (h.compressed) ++skips.compressed;
        else msgs.push_back(roda_msg_from_header(r.user_map, h, a.code, a.ftn_network, a.qwk_hub));
      }
      const ImportCounts counts = import_msgs(r.db, msgs);
      // Counts index records, so entries that were skipped are part of the total.
      total += static_cast<int64_t>(n);
      added += counts.added;
      here += counts.duplicates;
      if (n >= 1) {
        const std::string renum =
            counts.renumbered ? fmt::format(", {} renumbered (number in use)", counts.renumbered) : std::string();
        lines.push_back(fmt::format("  {:<24} {:5} in base, {:5} added, {:5} already here{}{}", a.code, n,
                                    counts.added, counts.duplicates, renum, skip_summary(skips)));
      }
    }
  std::vector<std::string> left;
  for (const auto& [code, path] : map) {
    // What remains are source areas without a counterpart here; those with no base or no entries
    // aren't worth a line.
    if (matched.count(code) || !smb_base_exists(path)) continue;
    try {
      const SmbBase base = open_smb_base(path);
      if (size_t n = smb_index_count(base); n >= 1) left.push_back(fmt::format("{} ({})", code, n));
    } catch (const Error& e) {
      // Listed with why: its messages are left behind too.
      left.push_back(fmt::format("{} (will not open: {})", code, e.joined()));
    }
  }
  r.report.push_back(
      fmt::format("Messages: {} in the matching Synchronet areas, {} added, {} already here", total, added, here));
  for (auto& l : lines) r.report.push_back(std::move(l));
  if (!left.empty()) {
    std::sort(left.begin(), left.end());
    r.report.push_back("  Not copied, no area here with that code: " + join(left, ", "));
  }
}

// Reads the per-user pointer files of the mapped users, matches their sections to configured areas
// and stores the result in one import_lastread call. import_roda runs it after messages_step, when
// the messages the pointers refer to are in place.
void lastread_step(Run& r) {
  const fs::path folder = r.paths.data / "user";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  // Directory order isn't defined, so sorting makes repeated runs work through the files in the
  // same order.
  std::sort(entries.begin(), entries.end());
  std::vector<ReadPointer> ptrs;
  int64_t users_read = 0;
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "subs") continue;
    // The file is named after the source user number, and leading zeros are fine: "0007.subs"
    // belongs to user 7.
    auto number = parse_i64(std::string_view(name).substr(0, dot));
    if (!number) continue;
    auto user = r.user_map.find(*number);
    if (user == r.user_map.end()) continue;
    std::string bytes;
    // Unlike a missing folder, a file that is there but can't be read ends the import with an
    // error.
    if (int err = read_file_into(p, bytes); err != 0)
      throw Error(fmt::format("{}: {}", p.string(), system_error_text(err)));
    ++users_read;
    for (const auto& ptr : read_subs_pointers(parse_ini(lossy_utf8(bytes)))) {
      const Area* area = nullptr;
      for (const auto& g : r.c.groups) {
        for (const auto& a : g.area)
          if (ascii_iequals(a.code, ptr.code)) {
            area = &a;
            break;
          }
        if (area) break;
      }
      // Sections for areas that aren't configured here are dropped.
      if (!area) continue;
      ptrs.push_back(ReadPointer{area->code, user->second, ptr.ptr, ptr.newscan});
    }
  }
  if (r.user_map.empty()) {
    r.report.push_back("Last-read pointers: none of the users are here yet (copy them with --users)");
    return;
  }
  const int64_t changes = import_lastread(r.db, ptrs);
  r.report.push_back(fmt::format("Last-read pointers and new-scan settings: {} areas for {} users ({} changes)",
                                 ptrs.size(), users_read, changes));
}

// Copies private mail whose recipient has a row here, and local senders' mail to a network
// address. The rest is counted in not_copied and shown in the report line.
void mail_step(Run& r) {
  const fs::path path = r.paths.data / "mail";
  if (!smb_base_exists(path)) {
    r.report.push_back("Mail: no mail base");
    return;
  }
  const SmbBase base = open_smb_base(path);
  const size_t n = smb_index_count(base);
  SkipCounts skips;
  std::vector<Msg> kept;
  int64_t not_copied = 0;
  for (size_t i = 0; i < n; ++i) {
    SmbHeader h;
    try {
      h = read_smb_header(base, smb_index_record(base, i), smb_index_size(base));
    } catch (const Error& e) {
      note_damaged(skips, e);
      continue;
    }
    if (h.attr & kSmbDeleted) {
      ++skips.deleted;
      continue;
    }
    if (h.attr & kSmbVoteMask) {
      ++skips.votes;
      continue;
    }
    if (h.compressed) {
      ++skips.compressed;
      continue;
    }
    Msg m = roda_msg_from_header(r.user_map, h, "MAIL", "netmail", "");
    std::optional<int64_t> to = roda_user_from_field(r.user_map, h, 0x34);
    // When the recipient field is missing or names nobody known here, the number in the index
    // record is tried.
    if (!to && h.index_to != 0)
      if (auto it = r.user_map.find(h.index_to); it != r.user_map.end()) to = it->second;
    // No sender network but a recipient address means mail going out to a network, which has no
    // local recipient. Mail that came in from a network takes the other branch.
    if (!net_type_set(h, 0x02) && !m.to_net.empty()) {
      m.to_user = 0;
    } else {
      // The message is for a local user, so an address left in the header is cleared before the
      // recipient is set.
      m.to_net.clear();
      if (!to) {
        ++not_copied;
        continue;
      }
      m.to_user = *to;
    }
    // The number and the reply link refer to positions in the source mail base, so both are
    // cleared and no link can point to an unrelated message here.
    m.num = 0;
    m.private_ = true;
    m.read = (h.attr & kSmbRead) != 0;
    m.reply_to = 0;
    kept.push_back(std::move(m));
  }
  const ImportCounts counts = import_msgs(r.db, kept);
  const std::string users_note = not_copied > 0 ? fmt::format(", {} for users not copied over", not_copied) : "";
  r.report.push_back(fmt::format("Mail: {} in base, {} added, {} already here{}{}", n, counts.added,
                                 counts.duplicates, users_note, skip_summary(skips)));
}

// A name that stays inside its folder: one plain file name.
bool plain_file_name(std::string_view name) {
  // These two have no slash but still lead out of a plain file name, so the character test below
  // wouldn't catch them.
  if (name == "." || name == "..") return false;
  for (char ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\' || u < 32 || u == 127) return false;
  }
  return true;
}

// Copies the file lists, not the files: each entry becomes a row with size, description, uploader
// and date, and an entry whose file isn't in the local folder yet is counted as missing in the
// report.
void files_step(Run& r) {
  const auto map = roda_area_map(r.paths, RodaAreaKind::FileDirs);
  std::vector<std::string> lines;
  int64_t total = 0, added_all = 0, here_all = 0;
  for (const auto& fa : r.c.file_areas) {
    auto it = map.find(unicode_lower(fa.code));
    if (it == map.end() || !smb_base_exists(it->second)) continue;
    const SmbBase base = open_smb_base(it->second);
    const fs::path folder = file_area_folder(r.c, fa);
    SkipCounts skips;
    int64_t added = 0, here = 0, missing = 0;
    const size_t n = smb_index_count(base);
    for (size_t i = 0; i < n; ++i) {
      SmbHeader h;
      try {
        h = read_smb_header(base, smb_index_record(base, i), smb_index_size(base));
      } catch (const Error& e) {
        note_damaged(skips, e);
        continue;
      }
      if (h.attr & kSmbDeleted) {
        ++skips.deleted;
        continue;
      }
      const bool u = smb_is_utf8(h);
      std::string name = last_text(h, 0x60, u);
      // The header's own file name stands in when the text field is absent or empty.
      if (name.empty()) name = h.file_name;
      if (name.empty()) {
        note_damaged(skips, Error(fmt::format("file entry {} has no name", h.number)));
        continue;
      }
      // The name is joined to the area's folder further down, so one with a path separator or
      // control character is counted as damaged.
      if (!plain_file_name(name)) {
        note_damaged(skips, Error(fmt::format("file entry {} has a name that isn't a plain file name", h.number)));
        continue;
      }
      FileRec f;
      f.area = fa.code;
      f.name = name;
      uint64_t size = h.file_size;
      // A field of at least 8 bytes replaces the size from the header.
      if (const SmbField* sf = smb_last_field(h, 0x67); sf && sf->data.size() >= 8) {
        size = 0;
        // The bytes are stored low byte first, so the loop starts at the highest: 00 10 followed
        // by six zero bytes is 0x1000, or 4096.
        for (int b = 7; b >= 0; --b) size = (size << 8) | static_cast<unsigned char>(sf->data[static_cast<size_t>(b)]);
      }
      // The row holds a signed size, so larger values stop at INT64_MAX instead of turning
      // negative.
      f.size = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
      std::string desc = h.body ? roda::normalize_line_ends(smb_text(*h.body, h.body->size(), u)) : std::string();
      if (!trim(desc).empty()) {
        std::string lf;
        for (size_t k = 0; k < desc.size(); ++k) {
          // normalize_line_ends has left CR LF as the line end; dropping the CR stores the
          // description with plain LF.
          if (desc[k] == '\r' && k + 1 < desc.size() && desc[k + 1] == '\n') continue;
          lf.push_back(desc[k]);
        }
        while (!lf.empty() && is_ws(lf.back())) lf.pop_back();
        desc = std::move(lf);
      } else {
        // A body that is empty or just white space gives way to the one-line text of field 0x61.
        desc = std::string(trim(last_text(h, 0x61, u)));
      }
      f.description = desc;
      f.uploader = last_text(h, 0x00, u);
      // The time the file was imported there is preferred; without one the header's written time
      // is used.
      f.date = h.imported > 0 ? h.imported : h.written;
      f.downloads = h.download_count;
      if (import_file(r.db, f)) ++added;
      else ++here;
      // Checked for entries already here as well, so a repeated run shows what still has to be
      // copied.
      if (!is_file(folder / name)) ++missing;
    }
    total += static_cast<int64_t>(n);
    added_all += added;
    here_all += here;
    const std::string note =
        missing ? fmt::format(", {} not in {} yet (copy the files there)", missing, folder.string()) : std::string();
    lines.push_back(fmt::format("  {:<24} {:5} in list, {:5} added, {:5} already here{}{}", fa.code, n, added, here,
                                note, skip_summary(skips)));
  }
  r.report.push_back(fmt::format("Files: {} in the matching Synchronet file areas, {} added, {} already here", total,
                                 added_all, here_all));
  for (auto& l : lines) r.report.push_back(std::move(l));
}

}  // namespace

// Finds the source folders, then runs the chosen steps in a fixed order: users first for the id
// map, messages before the read pointers. An error thrown by a step ends the run without a log
// entry or a report, and rows written before it are not taken back here.
std::vector<std::string> import_roda(const std::string& folder, const RodaImportOptions& opts, const Config& c,
                                     const Db& db) {
  Run r{folder, opts, c, db, {}, {}, {}};
  const fs::path root(folder);
  r.paths.ctrl = root / "ctrl";
  if (!is_file(r.paths.ctrl / "main.ini"))
    throw Error(fmt::format("{} has no ctrl/main.ini (give the Synchronet folder, e.g. /roda)", folder));
  const auto main_ini = read_ini_file(r.paths.ctrl / "main.ini");
  if (opts.roda_data) {
    // A folder given on the command line is used as it is; the check below decides whether it
    // holds data.
    r.paths.data = *opts.roda_data;
  } else {
    auto v = ini_value(main_ini, "dir", "data");
    fs::path p = v ? setting_path(r.paths.ctrl, *v) : fs::path();
    // The configured folder counts just if it exists, so a source tree copied from elsewhere falls
    // back to its own "data" folder.
    r.paths.data = v && is_dir(p) ? p : root / "data";
  }
  {
    auto v = ini_value(main_ini, "dir", "text");
    fs::path p = v ? setting_path(r.paths.ctrl, *v) : fs::path();
    r.paths.text = v && is_dir(p) ? p : root / "text";
  }
  // One of the two folders is enough, as a source may have messages without users or the other way
  // round.
  if (!is_dir(r.paths.data / "user") && !is_dir(r.paths.data / "subs"))
    throw Error(fmt::format("no Synchronet data folder at {} (give it with --roda-data DIR)", r.paths.data.string()));
  r.report.push_back(fmt::format("Synchronet data: {}", r.paths.data.string()));
  users_step(r);
  // Bulletin marks go with the users option and have no choice of their own.
  if (opts.users) bulletins_step(r);
  if (opts.messages) {
    messages_step(r);
    lastread_step(r);
  }
  if (opts.mail) mail_step(r);
  if (opts.files) files_step(r);
  db_log(db, 0, fmt::format("imported from Synchronet at {}", folder));
  return std::move(r.report);
}

void import_roda_command(const std::vector<std::string>& words, const Config& c, const Db& db, std::ostream& out) {
  std::vector<std::string> rest;
  // The first word is the command itself and isn't an option.
  if (!words.empty()) rest.assign(words.begin() + 1, words.end());
  const auto [opts, folder] = parse_roda_options(rest);
  std::vector<std::string> report;
  if (!opts.dry_run) {
    report = import_roda(folder, opts, c, db);
  } else {
    const fs::path tmp = temp_dir(c);
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) throw Error(fmt::format("{}: {}", tmp.string(), ec.message()));
    const fs::path trial = tmp / fmt::format("import-trial-{}.db", ::getpid());
    // Clears a trial file that a process with the same id may have left behind.
    fs::remove(trial, ec);
    db_vacuum_into(db, trial);
    auto remove_trial = [&] {
      std::error_code rec;
      // SQLite keeps its write-ahead log and shared memory in files beside the database, so these
      // are removed with it.
      for (const char* tail : {"", "-wal", "-shm"}) {
        fs::path p = trial;
        p += tail;
        fs::remove(p, rec);
      }
    };
    try {
      Db copy = db_open(trial);
      try {
        // Runs the real import on the copy, so the report shows true counts and the number
        // conflicts that would occur.
        report = import_roda(folder, opts, c, copy);
      } catch (...) {
        // Lets go of the copy's handle before the outer handler deletes its files. On success the
        // handle ends with the try block, ahead of the removal below.
        copy = Db();
        throw;
      }
    } catch (...) {
      remove_trial();
      throw;
    }
    remove_trial();
    report.push_back("Trial run: nothing was changed.");
  }
  // The report is written after the import has returned, so a failed run prints none of it.
  for (const auto& line : report) out << line << '\n';
  out.flush();
}

}  // namespace kestrove
