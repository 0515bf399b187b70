#include "ftn/message.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "ftn/clock.hpp"
#include "ftn/error.hpp"
#include "ftn/text.hpp"
#include "textkit/cp437.hpp"

namespace ftn {

// ===========================================================================
// Character sets

namespace {

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

FtnCharset parse_charset_name(std::string_view value) {
  auto words = text::split_ws(value);
  if (words.empty()) return FtnCharset::Cp437;
  const std::string w = text::ascii_upper(words.front());
  if (w == "UTF8" || w == "UTF-8") return FtnCharset::Utf8;
  if (w == "LATIN1" || w == "LATIN-1" || w == "ISO-8859-1" || w == "CP1252") return FtnCharset::Latin1;
  if (w == "ASCII") return FtnCharset::Ascii;
  return FtnCharset::Cp437;
}

std::string_view charset_chrs_text(FtnCharset cs) noexcept {
  static constexpr std::array<std::string_view, 4> kTexts = {"CP437 2", "UTF-8 4", "LATIN-1 2",
                                                              "ASCII 1"};
  return kTexts[static_cast<std::size_t>(cs) & 3];
}

std::string cp437_decode(std::string_view bytes) {
  if (all_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      textkit::utf8_append(out, textkit::cp437_char(b));
    }
  }
  return out;
}

std::optional<std::uint8_t> cp437_encode_char(char32_t c) noexcept {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  // Three look-alikes that have a byte of their own.
  switch (c) {
    case 0x03B2: return 0xE1;  // Greek small beta, drawn as sharp s
    case 0x03D5: return 0xED;  // Greek phi symbol
    case 0x2205: return 0xED;  // empty set
    default: return textkit::cp437_high_byte(c);
  }
}

std::string cp437_encode(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const char32_t cp = textkit::utf8_next(s, i);
    auto b = cp437_encode_char(cp);
    out.push_back(b ? static_cast<char>(*b) : '?');
  }
  return out;
}

std::string latin1_encode(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = textkit::utf8_next(s, i);
    out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  }
  return out;
}

bool fits_cp437(std::string_view s) {
  if (all_ascii(s)) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!cp437_encode_char(textkit::utf8_next(s, i))) return false;
  }
  return true;
}

std::string decode_text(std::string_view bytes, FtnCharset cs) {
  switch (cs) {
    case FtnCharset::Utf8:
      return text::utf8_lossy(bytes);
    case FtnCharset::Latin1: {
      if (all_ascii(bytes)) return std::string(bytes);
      std::string out;
      out.reserve(bytes.size() * 2);
      for (char c : bytes) textkit::utf8_append(out, static_cast<unsigned char>(c));
      return out;
    }
    case FtnCharset::Cp437:
    case FtnCharset::Ascii:
      break;
  }
  return cp437_decode(bytes);
}

std::string encode_text(std::string_view s, FtnCharset cs) {
  switch (cs) {
    case FtnCharset::Utf8:
      return std::string(s);
    case FtnCharset::Latin1:
      return latin1_encode(s);
    case FtnCharset::Cp437:
    case FtnCharset::Ascii:
      break;
  }
  return cp437_encode(s);
}

// ===========================================================================
// Dates

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool all_ascii_letters(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

bool is_valid_date(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t max = kDays[month - 1];
  if (month == 2 && is_leap(year)) max = 29;
  return day <= max;
}

LocalDateTime local_date_time_from_unix(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalDateTime d;
  d.year = tm.tm_year + 1900;
  d.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  d.day = static_cast<std::uint8_t>(tm.tm_mday);
  d.hour = static_cast<std::uint8_t>(tm.tm_hour);
  d.minute = static_cast<std::uint8_t>(tm.tm_min);
  // A leap second shows as :60; the date texts have no room for it.
  d.second = static_cast<std::uint8_t>(std::min(tm.tm_sec, 59));
  return d;
}

LocalDateTime local_date_time_now() { return local_date_time_from_unix(ftn_now_unix()); }

std::int64_t date_time_as_utc_seconds(const LocalDateTime& t) noexcept {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

bool utc_seconds_in_range(std::int64_t secs) noexcept {
  static const std::int64_t first = days_from_civil(-262144, 1, 1) * 86400;
  static const std::int64_t last = days_from_civil(262143, 12, 31) * 86400 + 86399;
  return secs >= first && secs <= last;
}

LocalDateTime date_time_from_utc_seconds(std::int64_t secs) noexcept {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date of a day count (Howard Hinnant's algorithm).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  LocalDateTime t;
  t.year = static_cast<std::int32_t>(y);
  t.month = static_cast<std::uint8_t>(m);
  t.day = static_cast<std::uint8_t>(d);
  t.hour = static_cast<std::uint8_t>(rem / 3600);
  t.minute = static_cast<std::uint8_t>(rem % 3600 / 60);
  t.second = static_cast<std::uint8_t>(rem % 60);
  return t;
}

unsigned weekday_of(const LocalDateTime& t) noexcept {
  const std::int64_t days = days_from_civil(t.year, t.month, t.day);
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

std::optional<LocalDateTime> ftn_parse_date(std::string_view s) {
  auto words = text::split_ws(s);
  if (!words.empty() && all_ascii_letters(words.front())) words.erase(words.begin());
  if (words.size() < 4) return std::nullopt;

  auto day = text::parse_decimal<std::uint32_t>(words[0]);
  if (!day) return std::nullopt;
  if (words[1].size() != 3) return std::nullopt;
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text::iequals(words[1], kMonths[i])) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0) return std::nullopt;
  auto year = text::parse_decimal<std::int32_t>(words[2]);
  if (!year) return std::nullopt;
  std::int64_t y = *year;
  if (y < 80) {
    y += 2000;
  } else if (y < 100) {
    y += 1900;
  }
  if (!is_valid_date(y, month, *day)) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view t = words[3];
  while (true) {
    auto c = t.find(':');
    parts.push_back(t.substr(0, c));
    if (c == std::string_view::npos) break;
    t = t.substr(c + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  auto hour = text::parse_decimal<std::uint32_t>(parts[0]);
  auto minute = text::parse_decimal<std::uint32_t>(parts[1]);
  if (!hour || !minute) return std::nullopt;
  std::uint32_t second = 0;
  if (parts.size() >= 3) {
    auto s3 = text::parse_decimal<std::uint32_t>(parts[2]);
    second = s3 ? std::min<std::uint32_t>(*s3, 59) : 0;
  }
  if (*hour > 23 || *minute > 59) return std::nullopt;

  LocalDateTime d;
  d.year = static_cast<std::int32_t>(y);
  d.month = static_cast<std::uint8_t>(month);
  d.day = static_cast<std::uint8_t>(*day);
  d.hour = static_cast<std::uint8_t>(*hour);
  d.minute = static_cast<std::uint8_t>(*minute);
  d.second = static_cast<std::uint8_t>(second);
  return d;
}

std::string ftn_format_date(const LocalDateTime& t) {
  const int yy = ((t.year % 100) + 100) % 100;
  return fmt::format("{:02} {} {:02}  {:02}:{:02}:{:02}", t.day % 100,
                     kMonths[(t.month + 11) % 12], yy, t.hour % 100, t.minute % 100,
                     t.second % 100);
}

std::int64_t tzutc_offset(std::string_view value) {
  std::string_view v = text::trim(value);
  int sign = 1;
  if (!v.empty() && v.front() == '-') {
    sign = -1;
    v.remove_prefix(1);
  } else {
    while (!v.empty() && v.front() == '+') v.remove_prefix(1);
  }
  if (v.size() != 4) return 0;
  for (char c : v) {
    if (!text::is_digit(c)) return 0;
  }
  const int hh = (v[0] - '0') * 10 + (v[1] - '0');
  const int mm = (v[2] - '0') * 10 + (v[3] - '0');
  return sign * (hh * 3600 + mm * 60);
}

// ===========================================================================
// Messages

std::optional<std::string> kludge_value(std::string_view line, std::string_view keyword) {
  if (!text::istarts_with(line, keyword)) return std::nullopt;
  std::string_view rest = line.substr(keyword.size());
  if (rest.empty()) return std::string();
  if (rest.front() == ' ') return std::string(text::trim_start(rest.substr(1)));
  if (rest.front() == ':') return std::string(text::trim_start(rest.substr(1)));
  return std::nullopt;
}

namespace {

bool carries(std::string_view line, std::string_view keyword) {
  if (!text::istarts_with(line, keyword)) return false;
  return line.size() == keyword.size() || line[keyword.size()] == ' ' ||
         line[keyword.size()] == ':';
}

std::vector<std::string_view> split_body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(body.substr(start, i - start));
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

std::optional<std::uint16_t> read_point(std::string_view v) {
  return text::parse_decimal<std::uint16_t>(text::trim(v));
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string zone_net_node(const FtnAddress& a) {
  return fmt::format("{}:{}/{}", a.zone, a.net, a.node);
}

}  // namespace

FtnCharset parse_message_body(FtnMessage& msg, std::string_view body) {
  const auto lines = split_body_lines(body);

  FtnCharset cs = FtnCharset::Cp437;
  for (std::string_view line : lines) {
    if (line.empty() || line.front() != '\x01') continue;
    const std::string s = text::utf8_lossy(line.substr(1));
    auto v = kludge_value(s, "CHRS");
    if (!v) v = kludge_value(s, "CHARSET");
    if (v) cs = parse_charset_name(*v);
  }

  bool text_started = false;
  std::vector<std::string> text_lines;
  std::optional<std::string> intl;
  std::optional<std::uint16_t> orig_point, dest_point;
  for (std::string_view line : lines) {
    if (line.empty() || line.front() != '\x01') {
      std::string t = decode_text(line, cs);
      if (!msg.area && !text_started && t.starts_with("AREA:")) {
        msg.area = std::string(text::trim(std::string_view(t).substr(5)));
      } else if (t.starts_with("SEEN-BY:")) {
        parse_net_node_list(std::string_view(t).substr(8), msg.seen_by);
      } else {
        text_lines.push_back(std::move(t));
        text_started = true;
      }
      continue;
    }
    std::string s = decode_text(line.substr(1), cs);
    if (auto v = kludge_value(s, "PATH")) {
      parse_net_node_list(*v, msg.path);
    } else if (s.starts_with("Via ")) {
      msg.via.emplace_back(text::trim(std::string_view(s).substr(3)));
    } else if (auto v2 = kludge_value(s, "INTL")) {
      intl = std::move(*v2);
    } else if (auto v3 = kludge_value(s, "FMPT")) {
      orig_point = read_point(*v3);
    } else if (auto v4 = kludge_value(s, "TOPT")) {
      dest_point = read_point(*v4);
    } else if (carries(s, "CHRS") || carries(s, "CHARSET")) {
      // The charset was taken above.
    } else {
      msg.kludges.push_back(std::move(s));
    }
  }

  while (!text_lines.empty() && blank(text_lines.back())) text_lines.pop_back();
  std::size_t total = 0;
  for (const auto& l : text_lines) total += l.size() + 1;
  msg.text.clear();
  msg.text.reserve(total);
  for (std::size_t i = 0; i < text_lines.size(); ++i) {
    if (i) msg.text.push_back('\n');
    msg.text += text_lines[i];
  }

  if (intl) {
    auto words = text::split_ws(*intl);
    if (words.size() >= 2) {
      auto take = [](std::string_view w, FtnAddress& into) {
        try {
          FtnAddress a = parse_ftn_address(w);
          into.zone = a.zone;
          into.net = a.net;
          into.node = a.node;
        } catch (const FtnError&) {
          // A word that is no address leaves the packet header's address in place.
        }
      };
      take(words[0], msg.dest);
      take(words[1], msg.orig);
    }
  }
  if (orig_point) msg.orig.point = *orig_point;
  if (dest_point) msg.dest.point = *dest_point;

  if (msg.area) {
    if (auto a = origin_line_address(msg.text)) {
      msg.orig = std::move(*a);
    } else {
      for (const auto& k : msg.kludges) {
        auto v = kludge_value(k, "MSGID");
        if (!v) continue;
        auto words = text::split_ws(*v);
        if (!words.empty()) {
          try {
            msg.orig = parse_ftn_address(words.front());
          } catch (const FtnError&) {
            // A MSGID without an address leaves the packet header's origin in place.
          }
        }
        break;
      }
    }
  }
  msg.charset = cs;
  return cs;
}

void push_encoded_line(std::string& buf, FtnCharset cs, std::string_view line) {
  if (cs == FtnCharset::Utf8 || all_ascii(line)) {
    buf.append(line);
  } else {
    buf += encode_text(line, cs);
  }
  buf.push_back('\r');
}

namespace {

// Appends the control line (Ctrl-A, then the line) encoded, and one CR.
void push_kludge_line(std::string& buf, FtnCharset cs, std::string_view line) {
  buf.push_back('\x01');
  push_encoded_line(buf, cs, line);
}

// The SEEN-BY or PATH lines of the nodes, each at most 79 characters, as
// format_net_node_lines makes them, straight into the body.
void push_net_node_lines(std::string& buf, FtnCharset cs, std::string_view prefix,
                         const std::vector<NetNode>& nodes) {
  if (nodes.empty()) return;
  std::string line(prefix);
  bool has_entry = false;
  char token[16];
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NetNode& e = nodes[i];
    const bool full = i == 0 || nodes[i - 1].net != e.net;
    const auto end = full ? fmt::format_to(token, "{}/{}", e.net, e.node) : fmt::format_to(token, "{}", e.node);
    const std::string_view t(token, static_cast<std::size_t>(end - token));
    if (!has_entry || line.size() + 1 + t.size() <= 79) {
      line += ' ';
      line += t;
    } else {
      push_encoded_line(buf, cs, line);
      line.assign(prefix);
      line += ' ';
      line += fmt::format("{}/{}", e.net, e.node);
    }
    has_entry = true;
  }
  push_encoded_line(buf, cs, line);
}

}  // namespace

void append_message_body(std::string& buf, const FtnMessage& msg, FtnCharset cs) {
  if (!msg.area) {
    push_encoded_line(buf, cs, "\x01INTL " + zone_net_node(msg.dest) + " " + zone_net_node(msg.orig));
    if (msg.orig.point != 0) push_encoded_line(buf, cs, fmt::format("\x01" "FMPT {}", msg.orig.point));
    if (msg.dest.point != 0) push_encoded_line(buf, cs, fmt::format("\x01" "TOPT {}", msg.dest.point));
  } else {
    buf.append("AREA:");
    push_encoded_line(buf, cs, *msg.area);
  }

  const std::string_view chrs = charset_chrs_text(cs);
  bool chrs_written = false;
  for (const auto& k : msg.kludges) {
    if (carries(k, "CHRS") || carries(k, "CHARSET")) continue;
    push_kludge_line(buf, cs, k);
    if (!chrs_written && carries(k, "MSGID")) {
      buf.append("\x01" "CHRS: ");
      push_encoded_line(buf, cs, chrs);
      chrs_written = true;
    }
  }
  if (!chrs_written) {
    buf.append("\x01" "CHRS: ");
    push_encoded_line(buf, cs, chrs);
  }

  std::string_view t = msg.text;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  while (true) {
    auto nl = t.find('\n');
    std::string_view piece = t.substr(0, nl);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    push_encoded_line(buf, cs, piece);
    if (nl == std::string_view::npos) break;
    t = t.substr(nl + 1);
  }

  if (msg.area) {
    push_net_node_lines(buf, cs, "SEEN-BY:", msg.seen_by);
    push_net_node_lines(buf, cs, "\x01PATH:", msg.path);
  }
  for (const auto& v : msg.via) {
    buf.append("\x01Via ");
    push_encoded_line(buf, cs, v);
  }
}

std::string build_message_body(const FtnMessage& msg, FtnCharset cs) {
  std::string buf;
  buf.reserve(msg.text.size() + 256);
  append_message_body(buf, msg, cs);
  return buf;
}

std::optional<FtnAddress> origin_line_address(std::string_view t) {
  while (true) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(" * Origin:")) {
      auto open = line.rfind('(');
      if (open == std::string_view::npos) return std::nullopt;
      auto close = line.find(')', open + 1);
      if (close == std::string_view::npos) return std::nullopt;
      auto words = text::split_ws(line.substr(open + 1, close - open - 1));
      if (words.empty()) return std::nullopt;
      try {
        return parse_ftn_address(words.back());
      } catch (const FtnError&) {
        return std::nullopt;  // an origin line without an address names none; the caller asks the MSGID
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    t = t.substr(nl + 1);
  }
}

bool message_needs_utf8(const FtnMessage& msg) {
  if (!fits_cp437(msg.from) || !fits_cp437(msg.to) || !fits_cp437(msg.subject) ||
      !fits_cp437(msg.text)) {
    return true;
  }
  for (const auto& k : msg.kludges) {
    if (!fits_cp437(k)) return true;
  }
  return false;
}

std::optional<std::string> kludge(const FtnMessage& msg, std::string_view keyword) {
  for (const auto& k : msg.kludges) {
    if (auto v = kludge_value(k, keyword)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> msgid(const FtnMessage& msg) { return kludge(msg, "MSGID"); }
std::optional<std::string> reply(const FtnMessage& msg) { return kludge(msg, "REPLY"); }

void add_seen_by(FtnMessage& msg, const std::vector<NetNode>& nodes) {
  msg.seen_by.insert(msg.seen_by.end(), nodes.begin(), nodes.end());
  std::stable_sort(msg.seen_by.begin(), msg.seen_by.end());
  msg.seen_by.erase(std::unique(msg.seen_by.begin(), msg.seen_by.end()), msg.seen_by.end());
}

void add_path(FtnMessage& msg, NetNode node) {
  if (!msg.path.empty() && msg.path.back() == node) return;
  msg.path.push_back(node);
}

void parse_net_node_list(std::string_view words, std::vector<NetNode>& list) {
  std::uint16_t net = list.empty() ? 0 : list.back().net;
  for (std::string_view w : text::split_ws(words)) {
    w = w.substr(0, w.find('.'));
    if (auto slash = w.find('/'); slash != std::string_view::npos) {
      auto n = text::parse_decimal<std::uint16_t>(w.substr(0, slash));
      auto d = text::parse_decimal<std::uint16_t>(w.substr(slash + 1));
      if (!n || !d) continue;
      net = *n;
      list.push_back({*n, *d});
    } else {
      auto d = text::parse_decimal<std::uint16_t>(w);
      if (!d) continue;
      list.push_back({net, *d});
    }
  }
}

std::vector<std::string> format_net_node_lines(std::string_view prefix,
                                               const std::vector<NetNode>& nodes) {
  std::vector<std::string> lines;
  if (nodes.empty()) return lines;
  std::string line(prefix);
  bool has_entry = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NetNode& e = nodes[i];
    const std::string full = fmt::format("{}/{}", e.net, e.node);
    const std::string token =
        (i == 0 || nodes[i - 1].net != e.net) ? full : fmt::format("{}", e.node);
    if (!has_entry || line.size() + 1 + token.size() <= 79) {
      line += ' ';
      line += token;
    } else {
      lines.push_back(std::move(line));
      line = std::string(prefix);
      line += ' ';
      line += full;
    }
    has_entry = true;
  }
  lines.push_back(std::move(line));
  return lines;
}

bool message_too_old(std::uint32_t max_age_days, const FtnMessage& msg, std::int64_t now_unix) {
  if (max_age_days == 0) return false;
  auto d = ftn_parse_date(msg.date);
  if (!d) return false;
  std::int64_t offset = 0;
  if (auto v = kludge(msg, "TZUTC")) offset = tzutc_offset(*v);
  const std::int64_t msg_utc = date_time_as_utc_seconds(*d) - offset;
  return now_unix - msg_utc > static_cast<std::int64_t>(max_age_days) * 86400;
}

}  // namespace ftn
