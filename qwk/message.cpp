/*
 * Turns runs of 128-byte blocks into QwkMessage values and back, together with the HEADERS.DAT
 * sections that go with them. Reading walks the blocks once; the byte offset of a message's header
 * block is the key that finds its section, and fields are settled in layers: header block, then
 * the header lines at the top of the text, with section keys taking precedence for the names,
 * subject and ids. Writing runs the other way: the section comes first, because its offset is the
 * current size of the output, then the text is built and padded, and the header block last,
 * because it holds the block count. The character set is decided once per message and fixes both
 * the encoding and the line separator, so both sides must agree on it through the section's Utf8
 * key. To load just the sections that are needed, take the message offsets first, parse
 * HEADERS.DAT with them, then read.
 */
#include "qwk/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qwk/utf8.hpp"
#include "textkit/cp437.hpp"

namespace qwk {

// ---- Character sets -------------------------------------------------------

namespace {

// Line feeds and tabs count as controls here, and so do U+007F and the C1 range U+0080 to U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

char32_t cp437_decode_byte(uint8_t b) { return b < 0x80 ? b : textkit::cp437_char(b); }

// Gives nullopt when CP437 has no such character; the encoders in this file then write '?'.
std::optional<uint8_t> cp437_encode_char(char32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  return textkit::cp437_high_byte(c);
}

namespace {
// The choice is made for the whole piece: valid UTF-8 is kept as it is, otherwise all its bytes
// are read as CP437. The bytes C3 A9 stay "é", while a lone 82 is not valid UTF-8 and becomes "é"
// through the table.
void text_decode_append(std::string& out, std::string_view bytes) {
  if (utf8_valid(bytes)) {
    out.append(bytes);
    return;
  }
  for (char b : bytes) utf8_append(out, cp437_decode_byte(static_cast<uint8_t>(b)));
}
}  // namespace

std::string qwk_text_decode(std::string_view bytes) {
  std::string out;
  text_decode_append(out, bytes);
  return out;
}

std::string qwk_encode_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the same in both sets and are copied whole; after a run the position stands
    // on a character that needs the table, and utf8_next moves past it.
    size_t run = ascii_prefix(text.substr(pos));
    out.append(text.substr(pos, run));
    pos += run;
    if (pos >= text.size()) break;
    auto b = cp437_encode_char(utf8_next(text, pos));
    out += static_cast<char>(b ? *b : '?');
  }
  return out;
}

// Line breaks go too, so this suits one-line texts and would join the lines of a body.
std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (!is_control(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Counts characters, not bytes, so a multi-byte character is not cut in half; a text shorter than
// n comes back whole.
std::string truncate_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

// ---- QwkMessage ------------------------------------------------------------

void QwkMessage::remove_extra(std::string_view name) {
  std::erase_if(extra, [&](const HeaderPair& p) { return ascii_iequals(p.first, name); });
}

// The first pair with the name wins, compared without regard to ASCII case; remove_extra drops all
// of them.
std::optional<std::string> QwkMessage::extra_value(std::string_view name) const {
  for (const auto& [k, v] : extra)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

// Takes out the first match and leaves the rest in order. A repeated key therefore stays in the
// list, and in read_one it ends up among the message's extra pairs.
std::optional<std::string> take_header_key(HeaderPairs& list, std::string_view name) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (ascii_iequals(it->first, name)) {
      std::string value = std::move(it->second);
      list.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

// ---- Header block fields ---------------------------------------------------

uint32_t qwk_parse_number(std::string_view field) {
  // The digits are a view into this string, so it has to live until the loop is done.
  std::string text = utf8_lossy(field);
  std::string_view digits = leading_digits(trim(text));
  if (digits.empty()) return 0;
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow. 4294967295 is accepted,
    // 4294967296 gives 0, the same as a field without digits.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}

std::string qwk_decode_name(std::string_view field, bool utf8) {
  std::string text = utf8 ? utf8_lossy(field) : qwk_text_decode(field);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Fills exactly 25 bytes with whole characters, padded with blanks. With 24 ASCII letters followed
// by "é", UTF-8 would need 24 + 2 = 26 bytes, so the "é" is left out and one blank takes its
// place; in CP437 it is one byte and fits.
std::string qwk_encode_name(std::string_view text, bool utf8) {
  constexpr size_t kWidth = 25;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (is_control(c)) continue;
    std::string bytes;
    if (utf8) {
      // A character read as U+FFFD is written as the three bytes of U+FFFD itself, whatever bytes
      // stood in the source.
      bytes = c == kReplacement ? std::string("\xEF\xBF\xBD") : std::string(text.substr(start, pos - start));
    } else {
      auto b = cp437_encode_char(c);
      bytes = static_cast<char>(b ? *b : '?');
    }
    // Stops at the first character that does not fit rather than skipping it, so a shorter one
    // behind it cannot move up into its place.
    if (out.size() + bytes.size() > kWidth) break;
    out += bytes;
  }
  out.resize(kWidth, ' ');
  return out;
}

// Compares whole parts between slashes, trimmed and without regard to ASCII case: "HUB/NODE"
// contains "node" but not "NOD".
bool qwk_path_contains(std::string_view path, std::string_view id) {
  std::string_view rest = trim(path);
  while (true) {
    size_t slash = rest.find('/');
    if (ascii_iequals(trim(rest.substr(0, slash)), id)) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// ---- Reading a message file ------------------------------------------------

namespace {

// The unit of the message file: a header block is one of these, and the text after it is padded to
// a multiple of it.
constexpr size_t kBlock = 128;
// Uninterpreted keys kept per message (and per HEADERS.DAT section). Real
// messages carry a handful; the cap keeps a packet built of nothing but key
// lines from costing many times its size in memory.
constexpr size_t kMaxExtraPairs = 1000;
// The keys a section may hold besides those (Utf8 to Conference).
constexpr size_t kKnownKeys = 11;
// Ends a line in CP437 messages; UTF-8 messages use a line feed instead.
constexpr char kCp437Separator = '\xE3';

// The whole value must be a number, with one leading '+' allowed: "65535" passes, "65536" and
// "12a" give nullopt, and read_one then keeps the conference of the header block.
std::optional<uint16_t> parse_conference(std::string_view value) {
  std::string_view v = trim(value);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || leading_digits(v).size() != v.size()) return std::nullopt;
  uint32_t n = 0;
  for (char c : v) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

// The date and time of the header block, at the offset the @TZ lines left.
QwkTime fallback_time(std::string_view block, int64_t offset_seconds) {
  auto two = [&](size_t at) {
    // Keeps the low four bits of both bytes, so a digit gives its value and a blank (0x20) gives
    // 0: " 5" reads as 5. Other bytes can give up to 15 a place, which is why the results are
    // checked below.
    return static_cast<uint32_t>((static_cast<uint8_t>(block[at]) & 0x0F) * 10 +
                                 (static_cast<uint8_t>(block[at + 1]) & 0x0F));
  };
  CivilTime c;
  // The block holds the date as MM-DD-YY from offset 8 and the time as HH:MM from offset 16. Month
  // or day 0 is raised to 1, and a two-digit year below 70 is taken as 20xx: 69 is 2069, 70 is
  // 1970.
  uint32_t month = two(8), day = two(11), yy = two(14);
  if (month > 12 || day > 31) return QwkTime{};
  c.month = std::max(month, 1u);
  c.day = std::max(day, 1u);
  c.year = static_cast<int32_t>(yy < 70 ? 2000 + yy : 1900 + yy);
  c.hour = std::min(two(16), 23u);
  c.minute = std::min(two(19), 59u);
  // Catches days the month does not have, such as 31 February; these give a default QwkTime, while
  // an offset out of range merely counts as zero.
  if (!c.valid()) return QwkTime{};
  if (offset_seconds < -kMaxOffsetSeconds || offset_seconds > kMaxOffsetSeconds) offset_seconds = 0;
  return fixed_offset_local(c, static_cast<int32_t>(offset_seconds)).value_or(QwkTime{});
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Either '@', at least one key character and a colon, or one of the three plain names in any case.
// "@user name: x" is not a header line, since a blank is no key character, and neither is "@: x".
bool is_header_line(std::string_view line) {
  if (!line.empty() && line[0] == '@') {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    return std::all_of(line.begin() + 1, line.begin() + static_cast<ptrdiff_t>(colon), is_key_char);
  }
  return ascii_istarts_with(line, "to:") || ascii_istarts_with(line, "from:") ||
         ascii_istarts_with(line, "subject:");
}

std::string up_to_space(std::string_view v) { return std::string(v.substr(0, v.find(' '))); }

// The address line of the NETMAIL form: the recipient, '@' and the address
// after the hub's part. With the recipient known from HEADERS.DAT the line
// must begin with it; without, the recipient is the text before the first
// '@' (writing the two again gives the same line either way).
std::optional<std::pair<std::string, std::string>> netmail_address_line(std::string_view line,
                                                                        const std::string* known_to) {
  if (known_to) {
    if (line.size() <= known_to->size() || !line.starts_with(*known_to) || line[known_to->size()] != '@')
      return std::nullopt;
    return std::pair{*known_to, std::string(line.substr(known_to->size() + 1))};
  }
  // Without a known recipient a line such as "@MSGID: <a@b>" would otherwise be split at an '@'
  // and taken for the address.
  if (is_header_line(line)) return std::nullopt;
  size_t at = line.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, at)), std::string(line.substr(at + 1))};
}

// Reads the message in [p, e), which must hold at least its header block. The section comes by
// value because its known keys are taken out one after another and the remainder is kept as the
// extra pairs.
QwkMessage read_one(std::string_view file, size_t p, size_t e, HeaderPairs section, bool rep,
                    std::optional<std::string_view> netmail_hub) {
  std::string_view block = file.substr(p, kBlock);
  QwkMessage m;

  // Has to come first: the flag decides how the names of the block are decoded and which separator
  // splits the text.
  auto utf8_value = take_header_key(section, "Utf8");
  m.utf8 = utf8_value && ascii_iequals(*utf8_value, "true");

  switch (block[0]) {
    case '*': m.is_private = m.read = true; break;
    case '+': m.is_private = true; break;
    case '-': case '`': m.read = true; break;
    default: break;
  }

  uint32_t n = qwk_parse_number(block.substr(1, 7));
  // In a reply packet the number field carries the conference. In a hub's packet the conference is
  // in bytes 123 and 124, low byte first: 2C 01 is 300.
  if (rep) {
    m.conference = static_cast<uint16_t>(n & 0xFFFF);
  } else {
    m.number = n;
    m.conference = static_cast<uint16_t>(static_cast<uint8_t>(block[123]) |
                                         (static_cast<uint8_t>(block[124]) << 8));
  }
  // The key is removed even when its value cannot be read, so it does not turn up among the extra
  // pairs.
  if (auto c = take_header_key(section, "Conference"))
    if (auto num = parse_conference(*c)) m.conference = *num;

  m.to = qwk_decode_name(block.substr(21, 25), m.utf8);
  m.from = qwk_decode_name(block.substr(46, 25), m.utf8);
  m.subject = qwk_decode_name(block.substr(71, 25), m.utf8);
  m.reply_number = qwk_parse_number(block.substr(108, 8));

  std::optional<QwkTime> when;
  if (auto ww = take_header_key(section, "WhenWritten")) {
    when = when_written_parse(*ww);
    if (auto code = when_written_zone(*ww)) m.zone = code;
  }
  // E-mail this system wrote for the hub in the NETMAIL form: the header
  // block names NETMAIL and the text's first line (after a long From: line)
  // holds the recipient and the address.
  const bool netmail_form = netmail_hub && rep && m.conference == 0 && block[127] == '*' && m.to == "NETMAIL";
  // The form is recognised from the recipient in the header block, so this must stay ahead of the
  // To key, which overwrites m.to. The pending flag falls at the first line that could be the
  // address; netmail_form itself is needed again after the body.
  bool netmail_pending = netmail_form;
  // HEADERS.DAT keys hold the whole names; the long-field lines of the text
  // hold at most 128 characters, so they give way to the keys.
  auto to_key = take_header_key(section, "To");
  const bool had_to = to_key.has_value();
  if (to_key) m.to = std::move(*to_key);
  auto sender = take_header_key(section, "Sender");
  bool had_sender = sender.has_value();
  if (sender) m.from = std::move(*sender);
  auto subject_key = take_header_key(section, "Subject");
  const bool had_subject = subject_key.has_value();
  if (subject_key) m.subject = std::move(*subject_key);
  if (auto v = take_header_key(section, "ToNetAddr")) m.to_net_addr = std::move(*v);
  if (auto v = take_header_key(section, "SenderNetAddr")) m.sender_net_addr = std::move(*v);
  if (auto v = take_header_key(section, "Message-ID")) m.message_id = std::move(*v);
  if (auto v = take_header_key(section, "In-Reply-To")) m.in_reply_to = std::move(*v);
  if (auto v = take_header_key(section, "Tags")) m.tags = std::move(*v);
  // Must follow the last take_header_key, or known keys would be kept twice and written out again
  // as extras.
  m.extra = std::move(section);

  // Body lines.
  const char sep = m.utf8 ? '\n' : kCp437Separator;
  std::string_view text = file.substr(p + kBlock, e - p - kBlock);
  // The last piece loses its padding, and is dropped when nothing is left.
  const size_t last_sep = text.rfind(sep);
  std::string_view last = last_sep == std::string_view::npos ? text : text.substr(last_sep + 1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);

  int64_t fallback_offset = 0;
  // While this is true, blank lines and header lines are swallowed. The first other line starts
  // the body and closes the zone; later lines add a line feed before themselves, so the lines
  // "Hi", "" and "Bye" give "Hi\n\nBye" with no line feed at the end.
  bool zone_open = true;
  std::string body;
  body.reserve(text.size());
  // Lines are taken one at a time rather than gathered first, so a body of
  // nothing but separators costs no more than its own size.
  auto handle = [&](std::string_view piece) {
    if (!zone_open) {
      body += '\n';
      if (m.utf8)
        utf8_lossy_append(body, piece);
      else
        text_decode_append(body, piece);
      return;
    }
    std::string line = m.utf8 ? utf8_lossy(piece) : qwk_text_decode(piece);
    {
      if (trim(line).empty()) return;
      // The writer puts a long From: line ahead of the address line, so that line alone leaves the
      // flag standing. The next line that is not blank clears it, whether or not it turns out to
      // be an address.
      if (netmail_pending && !(is_header_line(line) && ascii_istarts_with(line, "from:"))) {
        netmail_pending = false;
        if (auto addr = netmail_address_line(line, had_to ? &m.to : nullptr)) {
          m.to = std::move(addr->first);
          // Puts back the hub's part that the writer cut off: with hub "HUB", the line "Ann@NODE"
          // gives the address "HUB/NODE".
          if (!m.to_net_addr) m.to_net_addr = fmt::format("{}/{}", *netmail_hub, addr->second);
          return;
        }
      }
      if (is_header_line(line)) {
        size_t colon = line.find(':');
        std::string key(trim(std::string_view(line).substr(0, colon)));
        std::string value(trim(std::string_view(line).substr(colon + 1)));
        // Upper case is just for the comparison; an unknown key is kept in extra as it was
        // written, with its '@'.
        std::string upper = ascii_upper(key);
        if (upper == "TO") {
          if (!had_to) m.to = std::move(value);
        } else if (upper == "FROM") {
          if (!had_sender) m.from = std::move(value);
        } else if (upper == "SUBJECT") {
          if (!had_subject) m.subject = std::move(value);
        } else if (upper == "@VIA") {
          m.via = std::move(value);
        } else if (upper == "@MSGID") {
          // An id from HEADERS.DAT stays; otherwise the first line wins, cut at the first blank.
          if (!m.message_id) m.message_id = up_to_space(value);
        } else if (upper == "@REPLY") {
          if (!m.in_reply_to) m.in_reply_to = up_to_space(value);
        } else if (upper == "@TZ") {
          if (auto code = parse_tz_code(value)) {
            // The zone replaces one taken from WhenWritten, but the offset matters just for the
            // header block's time: a code of -300 minutes gives -18000 seconds. A later line that
            // cannot be parsed sets the offset back to 0 and leaves the zone.
            m.zone = code;
            fallback_offset = static_cast<int64_t>(tz_code_minutes(*code)) * 60;
          } else {
            fallback_offset = 0;
          }
        } else if (upper == "@REPLYTO") {
          m.reply_to = std::move(value);
        } else if (m.extra.size() < kMaxExtraPairs) {
          m.extra.emplace_back(std::move(key), std::move(value));
        }
        return;
      }
      zone_open = false;
    }
    body += line;
  };
  if (last_sep != std::string_view::npos) {
    size_t start = 0;
    while (true) {
      // A separator is known to exist at last_sep, so the search cannot fail before the loop ends
      // there.
      size_t at = text.find(sep, start);
      handle(text.substr(start, at - start));
      if (at == last_sep) break;
      start = at + 1;
    }
  }
  if (!last.empty()) handle(last);
  m.body = std::move(body);
  // NETMAIL without an address line: a long recipient went into a To: line,
  // and the address had no part after the hub's.
  if (netmail_form && !m.to_net_addr) m.to_net_addr = std::string(*netmail_hub);
  // Comes after the text because an @TZ line may have set the offset; WhenWritten, when it could
  // be parsed, makes the block's date and offset irrelevant.
  m.written = when ? *when : fallback_time(block, fallback_offset);
  return m;
}

// Walks the file block by block and calls section_of with the offset of each message's header
// block, in ascending order. The first block is the file's own and is skipped; a file without a
// second block gives no messages.
template <class SectionOf>
std::vector<QwkMessage> read_all(std::string_view bytes, bool rep, std::optional<std::string_view> netmail_hub,
                                 SectionOf&& section_of) {
  std::vector<QwkMessage> out;
  if (bytes.size() < 2 * kBlock) return out;
  size_t p = kBlock;
  // p moves in whole blocks and stays within the size, so the unsigned subtraction cannot wrap; a
  // partial block at the end is ignored.
  while (bytes.size() - p >= kBlock) {
    uint32_t blocks = qwk_parse_number(bytes.substr(p + 116, 6));
    // The count includes the header block, so 0 or 1 means no text. Such a block is stepped over
    // and the search goes on with the next one.
    if (blocks <= 1) {
      p += kBlock;
      continue;
    }
    size_t left = (bytes.size() - p) / kBlock;
    // A count beyond the end is cut to the whole blocks left: 5 claimed with 3 left ends the
    // message at p + 384. With 1 left it is read with an empty text.
    size_t e = p + kBlock * std::min<size_t>(blocks, left);
    out.push_back(read_one(bytes, p, e, section_of(p), rep, netmail_hub));
    p = e;
  }
  return out;
}

}  // namespace

// Copies the sections, so the caller's map stays intact and can be used for another read.
std::vector<QwkMessage> qwk_read_message(std::string_view bytes, const HeadersDat* headers,
                                         bool rep, std::optional<std::string_view> netmail_hub) {
  return read_all(bytes, rep, netmail_hub, [&](size_t p) {
    if (headers) {
      auto it = headers->find(p);
      if (it != headers->end()) return it->second;
    }
    return HeaderPairs{};
  });
}

std::vector<QwkMessage> qwk_read_message(std::string_view bytes, HeadersDat&& headers, bool rep,
                                         std::optional<std::string_view> netmail_hub) {
  // Offsets only grow, so each section is taken at most once.
  return read_all(bytes, rep, netmail_hub, [&](size_t p) {
    // Moves the section out of the map, which spares a copy; afterwards the map lacks the sections
    // that were used.
    auto node = headers.extract(p);
    return node ? std::move(node.mapped()) : HeaderPairs{};
  });
}

// The same walk as read_all without decoding. Its skipping and cutting must stay in step with that
// function, or the offsets no longer match the sections asked for while reading.
std::vector<uint64_t> qwk_message_offsets(std::string_view bytes) {
  std::vector<uint64_t> out;
  if (bytes.size() < 2 * kBlock) return out;
  size_t p = kBlock;
  while (bytes.size() - p >= kBlock) {
    uint32_t blocks = qwk_parse_number(bytes.substr(p + 116, 6));
    if (blocks <= 1) {
      p += kBlock;
      continue;
    }
    out.push_back(p);
    p += kBlock * std::min<size_t>(blocks, (bytes.size() - p) / kBlock);
  }
  return out;
}

// ---- HEADERS.DAT -------------------------------------------------------------

namespace {

// The name between the brackets is the offset in hexadecimal: "[80]" is 128, the first place a
// message can start. Any other character makes the name unusable, and the section's lines are then
// ignored.
std::optional<uint64_t> parse_section_name(std::string_view line) {
  std::string text = utf8_lossy(line);
  std::string_view v = trim(text);
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  v = trim(v);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tested before the shift by one hex digit, which would otherwise push the top bits out and
    // give a wrong offset.
    if (n > (UINT64_MAX >> 4)) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

// With wanted null all sections are kept; otherwise it must be sorted, since it is searched by
// halves. Sections outside it are passed over without storing their pairs.
HeadersDat parse_headers(std::string_view bytes, const std::vector<uint64_t>* wanted) {
  HeadersDat map;
  HeaderPairs* current = nullptr;
  bool last_dropped = false;  // continuations of a dropped pair go with it
  size_t start = 0;
  // The bound includes the size, so the end of the input is handled as a last line; a missing
  // final line feed then ends the loop below.
  while (start <= bytes.size()) {
    size_t lf = bytes.find('\n', start);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (lf == std::string_view::npos) break;
      // An empty line does not close a section; just the next '[' line does.
      continue;
    }
    if (line[0] == '[') {
      current = nullptr;
      last_dropped = false;
      if (auto offset = parse_section_name(line)) {
        // A section that appears twice adds to the same list, and since take_header_key takes the
        // first match, the earlier value wins.
        if (!wanted || std::binary_search(wanted->begin(), wanted->end(), *offset))
          current = &map[*offset];
      }
    } else if (!current) {
      // outside any usable section
    } else if (line[0] == ' ' || line[0] == '\t') {
      // A continuation joins the value before it with a line feed and keeps its leading blank, the
      // form one_line_value lets through on writing.
      if (!current->empty() && !last_dropped) {
        std::string& value = current->back().second;
        value += '\n';
        value += qwk_text_decode(line);
      }
    } else {
      // The first ':' or '=' splits the line, so a value may hold more of either. A line with
      // neither is ignored.
      size_t sep = line.find_first_of(":=");
      // The limit is 1000 + 11 = 1011 pairs, so the known keys have room beside a full set of
      // extras.
      if (sep != std::string_view::npos && current->size() >= kMaxExtraPairs + kKnownKeys) {
        last_dropped = true;
      } else if (sep != std::string_view::npos) {
        last_dropped = false;
        std::string key_text = utf8_lossy(line.substr(0, sep));
        std::string value_text = qwk_text_decode(line.substr(sep + 1));
        current->emplace_back(std::string(trim(key_text)), std::string(trim(value_text)));
      }
    }
    if (lf == std::string_view::npos) break;
  }
  return map;
}

// A value on one line of HEADERS.DAT: a line feed followed by a blank or a
// tab stays (it reads back as the same continuation); any other line feed
// would start a line of its own (a forged key or section) and becomes a
// blank.
std::string one_line_value(std::string value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\n') continue;
    // "a\n b" is left alone, "a\nb" becomes "a b", and a line feed at the very end becomes a
    // blank.
    bool continues = i + 1 < value.size() && (value[i + 1] == ' ' || value[i + 1] == '\t');
    if (!continues) value[i] = ' ';
  }
  return value;
}

}  // namespace

HeadersDat qwk_parse_headers_dat(std::string_view bytes) { return parse_headers(bytes, nullptr); }

HeadersDat qwk_parse_headers_dat(std::string_view bytes, const std::vector<uint64_t>& wanted) {
  // A sorted copy, so the caller may pass the offsets in any order and with duplicates.
  std::vector<uint64_t> sorted = wanted;
  std::sort(sorted.begin(), sorted.end());
  return parse_headers(bytes, &sorted);
}

// The offset must be where the message's header block will start in the message file; the reader
// finds the section by that number alone.
void write_headers_section(const QwkMessage& m, uint64_t offset, bool utf8, std::string& out) {
  auto key_line = [&](std::string_view key, std::string_view value) {
    out += one_line_value(std::string(key));
    out += ": ";
    out += one_line_value(utf8 ? std::string(value) : qwk_encode_text(value));
    out += '\n';
  };
  // Hexadecimal without a prefix, as parse_section_name expects: 128 is written as [80].
  out += fmt::format("[{:x}]\n", offset);
  out += utf8 ? "Utf8 = true\n" : "Utf8 = false\n";
  if (m.message_id) key_line("Message-ID", *m.message_id);
  if (m.in_reply_to) key_line("In-Reply-To", *m.in_reply_to);
  key_line("WhenWritten", " " + when_written_format(m.written, tz_code_for_time(m.written, m.zone)));
  key_line("Sender", m.from);
  if (m.sender_net_addr) key_line("SenderNetAddr", *m.sender_net_addr);
  key_line("Subject", m.subject);
  key_line("To", m.to);
  if (m.to_net_addr && m.conference == 0) key_line("ToNetAddr", *m.to_net_addr);
  if (m.tags) key_line("Tags", *m.tags);
  // These follow the named fields, so on reading a pair that repeats one of them loses to the
  // first. Utf8 and Conference are left out because this function writes its own; an old Utf8
  // value could contradict the encoding used now.
  for (const auto& [k, v] : m.extra)
    if (!ascii_iequals(k, "utf8") && !ascii_iequals(k, "conference")) key_line(k, v);
  out += fmt::format("Conference: {}\n\n", m.conference);
}

// ---- Writing a message -----------------------------------------------------------

namespace {

// True when the text holds a character above U+007F that CP437 lacks.
bool needs_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!cp437_encode_char(utf8_next(text, pos))) return true;
  }
  return false;
}

// The line must be exactly "---" or start with "--- "; "----" does not count. A CR at the line's
// end would spoil the first test, so qwk_write_message removes CRs beforehand.
bool has_tear_line(std::string_view body) {
  size_t start = 0;
  while (true) {
    size_t lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (line == "---" || line.starts_with("--- ")) return true;
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
}

std::string tagline_line(std::string_view name, std::string_view tagline) {
  return " \u25A0 " + truncate_chars(name, 10) + " \u25A0 " + truncate_chars(tagline, 127);
}

// Collects the text of one message in the character set fixed at construction, which also sets the
// separator, so lines and body cannot end up mixed.
class TextBuilder {
 public:
  explicit TextBuilder(bool utf8) : utf8_(utf8), sep_(utf8 ? '\n' : kCp437Separator) {}

  std::string encode(std::string_view text) const {
    return utf8_ ? std::string(text) : qwk_encode_text(text);
  }

  // One line at the top of the text. A line end inside it (or, in CP437, a
  // byte that is the separator) would split it on reading, so it becomes a
  // blank or '*'.
  void line(std::string_view text) {
    // The text is encoded before it is checked, because in CP437 the separator byte appears only
    // after encoding.
    for (char b : encode(text)) {
      if (b == '\r' || b == '\n') b = ' ';
      else if (!utf8_ && b == kCp437Separator) b = '*';
      out_ += b;
    }
    out_ += sep_;
  }

  // The body without CRs; in CP437 each LF becomes the separator and a pi
  // (the one character that encodes to the separator byte) becomes '*'.
  void body(std::string_view body) {
    out_.reserve(out_.size() + body.size() + 256);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t start = pos;
      while (pos < body.size()) {
        auto b = static_cast<uint8_t>(body[pos]);
        if (b >= 0x80 || b == '\r' || b == '\n') break;
        ++pos;
      }
      out_.append(body.substr(start, pos - start));
      if (pos >= body.size()) break;
      char c = body[pos];
      if (c == '\r') {
        ++pos;
      } else if (c == '\n') {
        out_ += sep_;
        ++pos;
      } else if (utf8_) {
        size_t at = pos;
        utf8_next(body, pos);
        out_.append(body.substr(at, pos - at));
      } else {
        auto b = cp437_encode_char(utf8_next(body, pos));
        char e = static_cast<char>(b ? *b : '?');
        out_ += e == kCp437Separator ? '*' : e;
      }
    }
  }

  // Adds nothing after a body that already ends its line, or after header lines with an empty
  // body. With nothing written at all it adds one separator, so the text is never empty.
  void end_line() {
    if (out_.empty() || out_.back() != sep_) out_ += sep_;
  }

  std::string& text() { return out_; }

 private:
  bool utf8_;
  char sep_;
  std::string out_;
};

}  // namespace

// Appends one message to messages, and its section to headers_dat when asked, and returns the
// number of blocks written, header block included. For read_all to find it, messages must already
// hold the file's first block and be a multiple of 128 bytes long.
uint32_t qwk_write_message(const QwkMessage& m, const QwkWriteOptions& o, std::string& messages,
                           std::string* headers_dat) {
  // UTF-8 needs HEADERS.DAT, since the Utf8 key there is what tells the reader the character set
  // and separator. Without it the text goes out as CP437, with '?' for what that lacks.
  const bool utf8 = o.utf8 && o.headers_dat &&
                    (m.utf8 || needs_utf8(m.to) || needs_utf8(m.from) || needs_utf8(m.subject) ||
                     needs_utf8(m.body));

  // Must run before anything is appended to messages, whose size is at this point the offset of
  // the new header block.
  if (o.headers_dat && headers_dat) write_headers_section(m, messages.size(), utf8, *headers_dat);

  TextBuilder t(utf8);
  // This line has to precede the address line below: while waiting for the address, the reader
  // lets just a From: line pass. The length is in bytes, matching the 25-byte field.
  if (o.qwke && m.from.size() > 25) t.line("From: " + truncate_chars(m.from, 128));

  const bool addressed = m.conference == 0 && m.to_net_addr.has_value();
  std::string recipient = m.to;
  if (addressed) {
    const std::string& addr = *m.to_net_addr;
    if (o.rep && o.network) {
      size_t slash = addr.find('/');
      // For m.to "Ann" and the address "HUB/NODE" the header block names NETMAIL and the first
      // text line is "Ann@NODE"; the hub's part is dropped and read_one adds it again. Outside a
      // network reply packet the field holds "Ann@HUB/NODE".
      if (slash != std::string::npos) {
        recipient = "NETMAIL";
        t.line(m.to + "@" + addr.substr(slash + 1));
      }
    } else {
      recipient = m.to + "@" + addr;
    }
  }
  if (o.qwke) {
    if (recipient.size() > 25) {
      t.line("To: " + truncate_chars(recipient, 128));
      // The full name is now in the To: line. E-mail with an address needs NETMAIL in the block to
      // be recognised; otherwise the field takes as much of the name as fits.
      recipient = addressed ? std::string("NETMAIL") : m.to;
    }
    if (m.subject.size() > 25) t.line("Subject: " + truncate_chars(m.subject, 128));
  }

  if (o.control_lines) {
    if (m.via) t.line("@VIA: " + *m.via);
    if (m.message_id) t.line("@MSGID: " + *m.message_id);
    if (m.in_reply_to) t.line("@REPLY: " + up_to_space(*m.in_reply_to));
    uint16_t code = tz_code_for_time(m.written, m.zone);
    if (code != 0) t.line(fmt::format("@TZ: {:04x}", code));
    if (m.reply_to) t.line("@REPLYTO: " + *m.reply_to);
  }

  t.body(m.body);
  t.end_line();

  if (o.tagline && !o.tagline->empty()) {
    std::string body_no_cr;
    for (char c : m.body)
      if (c != '\r') body_no_cr += c;
    // A tear line already in the body is used as it is, so the message does not get a second one.
    if (!has_tear_line(body_no_cr)) t.line("---");
    t.line(tagline_line(o.software_name ? std::string_view(*o.software_name) : kDefaultSoftwareName,
                        *o.tagline));
  }

  std::string& text = t.text();
  // Rounds up to whole blocks: 300 bytes become (300 + 127) / 128 = 3 blocks, 384 bytes. Because
  // end_line leaves at least one byte, the total count is 2 or more, which read_all requires of a
  // message.
  text.resize((text.size() + kBlock - 1) / kBlock * kBlock, ' ');
  const size_t body_blocks = text.size() / kBlock;

  std::string block;
  block.reserve(kBlock);
  // The fields below must add up to one block, as the reader uses fixed offsets: 1 + 7 + 13 + 3 *
  // 25 + 12 + 8 + 6 + 1 + 2 + 2 + 1 = 128. A field that grew would shift all those after it.
  block += m.is_private ? (m.read ? '*' : '+') : (m.read ? '-' : ' ');
  // The remainder is at most 8388607, seven digits, so the number cannot overrun its field; a
  // conference has at most five.
  block += fmt::format("{:<7}", o.rep ? m.conference : m.number % 8388608u);
  CivilTime local = m.written.local();
  // Date and time follow each other without a blank, 13 characters in all. Adding 100 before the
  // second remainder keeps the year at two digits even when it is negative: -1 gives 99.
  block += fmt::format("{:02}-{:02}-{:02}{:02}:{:02}", local.month, local.day,
                       ((local.year % 100) + 100) % 100, local.hour, local.minute);
  block += qwk_encode_name(recipient, utf8);
  block += qwk_encode_name(m.from, utf8);
  block += qwk_encode_name(m.subject, utf8);
  block.append(12, ' ');
  block += fmt::format("{:<8}", m.reply_number % 8388608u);
  block += fmt::format("{:<6}", std::to_string(body_blocks + 1).substr(0, 6));
  block += '\xE1';
  block += static_cast<char>(m.conference & 0xFF);
  block += static_cast<char>(m.conference >> 8);
  block += "  ";
  // The flag read_one checks, along with conference 0 and the name NETMAIL, to recognise the
  // address form.
  block += o.network ? '*' : ' ';

  messages += block;
  messages += text;
  return static_cast<uint32_t>(std::min<size_t>(body_blocks + 1, UINT32_MAX));
}

// The same time, number, area and host give the same id. The time is its low 32 bits as eight hex
// digits, so 0 seconds, number 5, area "General" and host "h" give <00000000.5.general@h>.
std::string qwk_make_message_id(const QwkTime& when, uint32_t number, std::string_view area,
                                std::string_view host) {
  return fmt::format("<{:08X}.{}.{}@{}>", static_cast<uint32_t>(static_cast<uint64_t>(when.seconds)),
                     number, unicode_lower(area), host);
}

// Line feeds at the end are cut first so that the tagline follows the text directly: "Hi\n\n" with
// name "X" and tagline "Bye" gives "Hi\n---\n ■ X ■ Bye", without a final line feed.
std::string qwk_add_tagline(std::string_view body, std::string_view name,
                            std::string_view tagline) {
  std::string_view kept = body;
  while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  std::string out(kept);
  if (!has_tear_line(body)) out += "\n---";
  out += '\n';
  out += tagline_line(name, tagline);
  return out;
}

}  // namespace qwk
