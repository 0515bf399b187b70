// QWK messages: the 128-byte header block and body blocks of a message file
// (MESSAGES.DAT, or a REP's .MSG file), the HEADERS.DAT sections that extend
// them, the character sets, and the writer every outgoing message goes
// through. Reading never fails: bad fields give defaults, bad text gives
// U+FFFD or its CP437 characters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qwk/tz.hpp"

namespace qwk {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderPairs = std::vector<HeaderPair>;

// One message; every text is UTF-8.
struct QwkMessage {
  std::string to;
  std::string from;
  std::string subject;
  // HEADERS.DAT keys and body control lines not interpreted, in the order met.
  HeaderPairs extra;
  std::string body;  // lines joined by LF
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> via;
  std::optional<std::string> sender_net_addr;
  std::optional<std::string> to_net_addr;
  std::optional<std::string> reply_to;
  std::optional<std::string> tags;
  QwkTime written;  // 1970-01-01 00:00:00 UTC at offset 0 until set
  std::optional<uint16_t> zone;
  uint32_t number = 0;
  uint32_t reply_number = 0;
  uint16_t conference = 0;  // 0 carries e-mail and netmail
  bool is_private = false;  // "private" in the message layout
  bool read = false;
  bool utf8 = false;

  // Removes every `extra` pair whose key equals name ignoring ASCII case.
  void remove_extra(std::string_view name);
  // The value of the first such pair.
  std::optional<std::string> extra_value(std::string_view name) const;

  bool operator==(const QwkMessage&) const = default;
};

// The parsed HEADERS.DAT of one packet: header-block offset -> its pairs.
using HeadersDat = std::map<uint64_t, HeaderPairs>;

// ---- Character sets and text helpers -------------------------------------

// ASCII bytes as they are; otherwise valid UTF-8 as UTF-8; otherwise every
// byte as its CP437 character.
std::string qwk_text_decode(std::string_view bytes);
// The character of a CP437 byte (0x00-0x7F unchanged).
char32_t cp437_decode_byte(uint8_t b);
// The CP437 byte of a character, or none.
std::optional<uint8_t> cp437_encode_char(char32_t c);
// Text as CP437 bytes; characters CP437 lacks become '?'.
std::string qwk_encode_text(std::string_view text);
// Drops U+0000-U+001F and U+007F-U+009F (tabs and line ends included).
std::string strip_control_chars(std::string_view text);
// The first n characters (whole characters).
std::string truncate_chars(std::string_view text, size_t n);

// ---- Fields of the header block ------------------------------------------

// Leading decimal digits of the trimmed field; 0 when none or over 2^32-1.
uint32_t qwk_parse_number(std::string_view field);
// A 25-byte name field: UTF-8 (with replacement) or qwk_text_decode, then
// trailing blanks and NULs removed.
std::string qwk_decode_name(std::string_view field, bool utf8);
// A name as exactly 25 bytes: control characters dropped, never a split
// character, blank-padded.
std::string qwk_encode_name(std::string_view text, bool utf8);
// Removes the first pair whose key equals name ignoring ASCII case and gives
// its value.
std::optional<std::string> take_header_key(HeaderPairs& list, std::string_view name);
// True when one '/'-separated piece of the route, trimmed, equals id
// ignoring ASCII case.
bool qwk_path_contains(std::string_view path, std::string_view id);

// ---- Reading -------------------------------------------------------------

// Every message of a whole message file, in file order. rep: the file is a
// REP's, whose number field carries the conference. netmail_hub: the REP is
// one this system wrote for that hub, so e-mail in its NETMAIL form gets
// its recipient and address back (the hub's id, '/' and the address line's
// part) and is written again byte for byte.
std::vector<QwkMessage> qwk_read_message(std::string_view bytes, const HeadersDat* headers,
                                         bool rep,
                                         std::optional<std::string_view> netmail_hub = std::nullopt);
// The same, taking the sections out of a map the caller no longer needs.
std::vector<QwkMessage> qwk_read_message(std::string_view bytes, HeadersDat&& headers, bool rep,
                                         std::optional<std::string_view> netmail_hub = std::nullopt);

// The offsets at which qwk_read_message finds header blocks, in order.
std::vector<uint64_t> qwk_message_offsets(std::string_view bytes);

// ---- HEADERS.DAT ---------------------------------------------------------

HeadersDat qwk_parse_headers_dat(std::string_view bytes);
// The same, keeping only the sections of the given offsets (a packet's
// header blocks): sections no message can use are never stored.
HeadersDat qwk_parse_headers_dat(std::string_view bytes, const std::vector<uint64_t>& wanted);
// Appends one message's section, keyed by its header block's offset.
void write_headers_section(const QwkMessage& msg, uint64_t offset, bool utf8, std::string& buffer);

// ---- Writing -------------------------------------------------------------

struct QwkWriteOptions {
  std::optional<std::string> tagline;        // tear line and tagline close every message
  std::optional<std::string> software_name;  // the name in the tagline line
  bool rep = false;            // the number field carries the conference
  bool qwke = false;           // long-field lines for fields too long for the block
  bool utf8 = false;           // UTF-8 allowed (only together with headers_dat)
  bool headers_dat = false;    // write the message's HEADERS.DAT section
  bool control_lines = false;  // write the "@" control lines
  bool network = false;        // net tag '*'; with rep, the NETMAIL form of addresses
};

inline constexpr std::string_view kDefaultSoftwareName = "Kestrove";

// Appends the message's header block and body blocks (and, when asked, its
// section to *headers_dat); gives the number of blocks appended.
uint32_t qwk_write_message(const QwkMessage& msg, const QwkWriteOptions& options,
                           std::string& messages, std::string* headers_dat);

// "<" 8 hex digits of the UTC seconds mod 2^32 "." number "." lower-case area
// "@" host ">".
std::string qwk_make_message_id(const QwkTime& when, uint32_t number, std::string_view area,
                                std::string_view host);
// The body closed by a tear line (unless it has one) and the tagline line.
std::string qwk_add_tagline(std::string_view body, std::string_view name,
                            std::string_view tagline);

}  // namespace qwk
