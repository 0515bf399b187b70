/*
 * Converts FidoNet packets between raw bytes and the header and message structures. Reading checks
 * the fixed header, then walks the packed messages until a zero type word or the end of the data;
 * malformed input throws a BadPacket error. Writing goes the other way and yields a type 2+
 * header, the messages and a closing zero word. The header matters to the messages in both
 * directions: it supplies zones when reading, and the addresses of echomail when writing, so it
 * must be settled before any message is packed.
 */
#include "ftn/packet.hpp"

#include <algorithm>
#include <limits>

#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/text.hpp"

namespace ftn {
namespace {

// Low byte first: bytes 34 12 (hex) give 0x1234. The casts keep bytes from 0x80 up from
// sign-extending. Nothing is bounds-checked, so the caller must know that at + 1 is inside b.
std::uint16_t word(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint8_t byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}

void put_word(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Overwrites in place, where put_word appends; out must already reach past at + 1.
void set_word(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

// Appends the bytes with every NUL left out (a NUL would end the field).
void append_without_nuls(std::string& out, std::string_view bytes) {
  while (true) {
    const auto nul = bytes.find('\0');
    out.append(bytes.substr(0, nul));
    if (nul == std::string_view::npos) return;
    bytes.remove_prefix(nul + 1);
  }
}

FtnError bad(std::string text) { return FtnError(FtnErrorKind::BadPacket, std::move(text)); }

// A fixed text field up to its first NUL.
std::string_view field_text(std::string_view b, std::size_t at, std::size_t width) {
  // A field that fills its whole width has no NUL; find then gives npos and the full width is
  // kept.
  std::string_view f = b.substr(at, width);
  return f.substr(0, f.find('\0'));
}

std::optional<std::string> domain_field(std::string_view b, std::size_t at) {
  std::string d = text::ascii_lower(text::trim(text::utf8_lossy(field_text(b, at, 8))));
  if (d.empty()) return std::nullopt;
  return d;
}

}  // namespace

PacketHeader parse_packet_header(std::string_view b) {
  // This one check covers every fixed offset read below, the last being the word at 52.
  if (b.size() < kPacketHeaderSize) throw bad("short header");
  const std::uint16_t type = word(b, 18);
  if (type != 2) throw bad(fmt::format("not a type 2 packet (type {})", type));

  PacketHeader h;
  h.password = std::string(text::trim(text::utf8_lossy(field_text(b, 26, 8))));

  // In this form offsets 4 and 6 hold the points, where the other forms keep year and month, so
  // the date is taken from the clock.
  if (word(b, 16) == 2) {
    h.format = PacketFormat::Type22;
    h.orig = FtnAddress{word(b, 34), word(b, 20), word(b, 0), word(b, 4), domain_field(b, 38)};
    h.dest = FtnAddress{word(b, 36), word(b, 22), word(b, 2), word(b, 6), domain_field(b, 46)};
    h.product_code = byte_at(b, 24);
    h.revision_major = byte_at(b, 25);
    h.revision_minor = 0;
    h.date = local_date_time_now();
    return h;
  }

  // Type 2+ is recognised by a word at 44 whose byte-swapped copy stands at 40. 0x0001 and 0x0100
  // agree after the swap and have bit 0 set; two zero words also agree, but with bit 0 clear the
  // header is read as plain type 2.
  const std::uint16_t cw = word(b, 44);
  const std::uint16_t cw_copy = word(b, 40);
  const std::uint16_t swapped = static_cast<std::uint16_t>((cw_copy >> 8) | (cw_copy << 8));
  std::uint16_t ozone, dzone, onet, opoint = 0, dpoint = 0;
  if (cw == swapped && (cw & 1)) {
    h.format = PacketFormat::Type2Plus;
    ozone = word(b, 46) ? word(b, 46) : word(b, 34);
    dzone = word(b, 48) ? word(b, 48) : word(b, 36);
    onet = word(b, 20);
    opoint = word(b, 50);
    dpoint = word(b, 52);
    // A point sender may have 0xFFFF as its net, with the real net at 38; packet_header_bytes
    // writes it that way.
    if (onet == 0xFFFF && opoint != 0) onet = word(b, 38);
  } else {
    h.format = PacketFormat::Type2;
    ozone = word(b, 34);
    dzone = word(b, 36);
    onet = word(b, 20);
  }
  // A zone given for one side only serves for both; if neither is given, both stay 0.
  const std::uint16_t oz = ozone == 0 ? dzone : ozone;
  const std::uint16_t dz = dzone == 0 ? ozone : dzone;
  h.orig = FtnAddress{oz, onet, word(b, 0), opoint, std::nullopt};
  h.dest = FtnAddress{dz, word(b, 22), word(b, 2), dpoint, std::nullopt};
  h.product_code = static_cast<std::uint16_t>(byte_at(b, 42) * 256 + byte_at(b, 24));
  h.revision_major = byte_at(b, 25);
  h.revision_minor = byte_at(b, 43);

  const std::uint16_t year = word(b, 4), month = word(b, 6), day = word(b, 8);
  const std::uint16_t hour = word(b, 10), minute = word(b, 12), second = word(b, 14);
  // Months are stored from 0, so March is 2. The ranges are checked on the full words, before the
  // casts to one byte could cut them. An impossible date doesn't reject the packet; the current
  // time replaces it.
  if (month < 12 && day < 32 && is_valid_date(year, month + 1, day) && hour < 24 && minute < 60 &&
      second < 60) {
    h.date = LocalDateTime{year,
                           static_cast<std::uint8_t>(month + 1),
                           static_cast<std::uint8_t>(day),
                           static_cast<std::uint8_t>(hour),
                           static_cast<std::uint8_t>(minute),
                           static_cast<std::uint8_t>(second)};
  } else {
    h.date = local_date_time_now();
  }
  return h;
}

std::string_view read_packet_cstring(std::string_view data, std::size_t& pos, std::size_t limit) {
  // A pos beyond the end counts as no bytes left, so the subtraction can't wrap.
  const std::size_t avail = pos <= data.size() ? data.size() - pos : 0;
  const std::string_view window = data.substr(std::min(pos, data.size()), std::min(avail, limit));
  const std::size_t nul = window.find('\0');
  // A limit of 20 selects the fixed-width date field: pos moves on by 20 wherever the NUL stands,
  // and a full field needs no NUL. With other limits the NUL must lie within the limit, and pos
  // stops just after it.
  if (limit == 20) {
    if (nul == std::string_view::npos && window.size() < limit) throw bad("unterminated string");
    pos += limit;
    return window.substr(0, nul);
  }
  if (nul == std::string_view::npos) throw bad("unterminated string");
  pos += nul + 1;
  return window.substr(0, nul);
}

FtnPacket parse_packet(std::string_view b) {
  FtnPacket pkt;
  pkt.header = parse_packet_header(b);
  // Too short to hold even a closing word after the header, so it counts as a packet without
  // messages.
  if (b.size() < 60) return pkt;
  const PacketHeader& h = pkt.header;
  std::size_t pos = kPacketHeaderSize;
  while (b.size() - pos >= 2) {
    const std::uint16_t type = word(b, pos);
    if (type == 0) break;
    if (type != 2) throw bad(fmt::format("bad message type {} at offset {}", type, pos));
    // 34 is the 14 bytes of type, addresses, attributes and cost plus the 20-byte date.
    if (b.size() - pos < 34) throw bad("truncated message header");

    FtnMessage m;
    // Packed messages carry only net and node, so the zones come from the packet header. Both
    // addresses must be set before parse_message_body, which corrects them.
    m.orig = FtnAddress{h.orig.zone, word(b, pos + 6), word(b, pos + 2), 0, std::nullopt};
    m.dest = FtnAddress{h.dest.zone, word(b, pos + 8), word(b, pos + 4), 0, std::nullopt};
    m.attr = word(b, pos + 10);
    m.cost = word(b, pos + 12);
    std::size_t p = pos + 14;
    m.date = std::string(text::trim_end(text::utf8_lossy(read_packet_cstring(b, p, 20))));
    const std::string_view to = read_packet_cstring(b, p, 1024);
    const std::string_view from = read_packet_cstring(b, p, 1024);
    const std::string_view subject = read_packet_cstring(b, p, 1024);
    const std::string_view body =
        read_packet_cstring(b, p, std::numeric_limits<std::size_t>::max());

    // The body comes last in the packet but is parsed first, because it determines the charset for
    // the names and subject.
    const FtnCharset cs = parse_message_body(m, body);
    m.to = decode_text(to, cs);
    m.from = decode_text(from, cs);
    m.subject = decode_text(subject, cs);
    if (!m.orig.domain && h.orig.domain) m.orig.domain = h.orig.domain;
    pkt.messages.push_back(std::move(m));
    pos = p;
  }
  return pkt;
}

FtnPacket ftn_read_packet(const std::filesystem::path& path) {
  return parse_packet(fileio::read_file(path, kMaxPacketFileSize));
}

bool packet_password_matches(const PacketHeader& header, std::string_view expected) {
  std::size_t i = 0;
  // Counts characters, not bytes, and ignores the rest: "longsecret" is compared as "longsecr".
  for (int n = 0; n < 8 && i < expected.size(); ++n) textkit::utf8_next(expected, i);
  return text::iequals(header.password, expected.substr(0, i));
}

PacketHeader new_packet_header(const FtnAddress& orig, const FtnAddress& dest,
                               std::string_view password) {
  PacketHeader h;
  h.orig = orig;
  h.dest = dest;
  h.date = local_date_time_now();
  std::size_t i = 0;
  // The same cut as in packet_password_matches, so both sides shorten a long password alike.
  for (int n = 0; n < 8 && i < password.size(); ++n) textkit::utf8_next(password, i);
  h.password = std::string(password.substr(0, i));
  h.product_code = 0x00FE;
  h.revision_major = 0;
  h.revision_minor = 1;
  h.format = PacketFormat::Type2Plus;
  return h;
}

std::string packet_header_bytes(const PacketHeader& h) {
  // The zero fill also pads a password shorter than 8 bytes.
  std::string out(kPacketHeaderSize, '\0');
  set_word(out, 0, h.orig.node);
  set_word(out, 2, h.dest.node);
  set_word(out, 4, static_cast<std::uint16_t>(h.date.year));
  set_word(out, 6, static_cast<std::uint16_t>(h.date.month - 1));
  set_word(out, 8, h.date.day);
  set_word(out, 10, h.date.hour);
  set_word(out, 12, h.date.minute);
  set_word(out, 14, h.date.second);
  set_word(out, 16, 0);
  set_word(out, 18, 2);
  // For point 5 of net 5020 this stores 0xFFFF here, 5020 at 38 and 5 at 50, which
  // parse_packet_header puts together again.
  set_word(out, 20, h.orig.point != 0 ? 0xFFFF : h.orig.net);
  set_word(out, 22, h.dest.net);
  out[24] = static_cast<char>(h.product_code & 0xFF);
  out[25] = static_cast<char>(h.revision_major);
  const std::size_t pw = std::min<std::size_t>(h.password.size(), 8);
  std::copy_n(h.password.data(), pw, out.begin() + 26);
  set_word(out, 34, h.orig.zone);
  set_word(out, 36, h.dest.zone);
  set_word(out, 38, h.orig.point != 0 ? h.orig.net : 0);
  // Must remain the byte swap of the word at 44, or parse_packet_header takes the header for plain
  // type 2 and drops the points.
  set_word(out, 40, 0x0100);
  out[42] = static_cast<char>(h.product_code >> 8);
  out[43] = static_cast<char>(h.revision_minor);
  set_word(out, 44, 0x0001);
  set_word(out, 46, h.orig.zone);
  set_word(out, 48, h.dest.zone);
  set_word(out, 50, h.orig.point);
  set_word(out, 52, h.dest.point);
  return out;
}

void write_packet_string(std::string& buf, FtnCharset cs, std::string_view t, std::size_t limit) {
  // Encoded before cutting, since the limit counts bytes as they stand in the packet.
  std::string enc = encode_text(t, cs);
  const std::size_t max = limit > 0 ? limit - 1 : 0;
  if (enc.size() > max) {
    std::size_t n = max;
    // For UTF-8 the cut moves back to the start of a character. With limit 36, a two-byte
    // character at bytes 34 and 35 makes n go from 35 to 34, and the whole character is dropped.
    if (cs == FtnCharset::Utf8) {
      while (n > 0 && (static_cast<unsigned char>(enc[n]) & 0xC0) == 0x80) --n;
    }
    enc.resize(n);
  }
  append_without_nuls(buf, enc);
  buf.push_back('\0');
}

namespace {

// A generous guess of a message's packed size, so a whole packet is built in
// one buffer without growing it again and again.
std::size_t packed_size_guess(const FtnMessage& m) {
  std::size_t n = 512 + m.text.size() + m.from.size() + m.to.size() + m.subject.size();
  for (const auto& k : m.kludges) n += k.size() + 2;
  for (const auto& v : m.via) n += v.size() + 6;
  // 12 is the longest entry with its space, "65535/65535 ".
  n += (m.seen_by.size() + m.path.size()) * 12;
  return n;
}

}  // namespace

void append_packed_message(std::string& out, const PacketHeader& h, const FtnMessage& m) {
  const FtnCharset cs = message_needs_utf8(m) ? FtnCharset::Utf8 : FtnCharset::Cp437;
  put_word(out, 2);
  const bool netmail = !m.area.has_value();
  // Netmail keeps its own addresses; echomail carries those of the packet header, from one link to
  // the next.
  const FtnAddress& o = netmail ? m.orig : h.orig;
  const FtnAddress& d = netmail ? m.dest : h.dest;
  put_word(out, o.node);
  put_word(out, d.node);
  put_word(out, o.net);
  put_word(out, d.net);
  put_word(out, m.attr & 0xFA13);
  put_word(out, m.cost);
  // At most 19 bytes, so at least one NUL follows; the padding always brings the field to the 20
  // bytes the reader steps over.
  const std::string_view date = std::string_view(m.date).substr(0, 19);
  out.append(date);
  out.append(20 - date.size(), '\0');
  write_packet_string(out, cs, m.to, 36);
  write_packet_string(out, cs, m.from, 36);
  write_packet_string(out, cs, m.subject, 72);
  // The body goes straight in; a NUL inside it would end it early, so any
  // is taken out again in place.
  const std::size_t body_at = out.size();
  append_message_body(out, m, cs);
  // The search starts at body_at because the bytes before it contain NULs that belong there: field
  // ends, padding and any messages packed earlier.
  if (out.find('\0', body_at) != std::string::npos) {
    out.erase(std::remove(out.begin() + static_cast<std::ptrdiff_t>(body_at), out.end(), '\0'), out.end());
  }
  out.push_back('\0');
}

std::string write_packed_message(const PacketHeader& h, const FtnMessage& m) {
  std::string out;
  out.reserve(m.text.size() + 512);
  append_packed_message(out, h, m);
  return out;
}

std::string ftn_write_packet(const FtnPacket& packet) {
  std::size_t guess = kPacketHeaderSize + 2;
  for (const auto& m : packet.messages) guess += packed_size_guess(m);
  std::string out;
  out.reserve(guess);
  out.append(packet_header_bytes(packet.header));
  for (const auto& m : packet.messages) append_packed_message(out, packet.header, m);
  // The zero word at which parse_packet stops.
  out.append(2, '\0');
  return out;
}

void ftn_write_packet_file(const std::filesystem::path& path, const FtnPacket& packet) {
  // The packet is built completely before replace_file is called, so an error while packing leaves
  // an existing file untouched.
  fileio::replace_file(path, ftn_write_packet(packet));
}

}  // namespace ftn
