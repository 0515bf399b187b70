// ZMODEM test helpers: decoding what our side wrote into headers and
// subpackets (as the other side would read them), and building frames for a
// scripted other side.
#pragma once

#include <optional>
#include <vector>

#include "xfer/xymodem.hpp"
#include "xfer/zmodem.hpp"
#include "harness.hpp"

namespace xfer::test {

// One thing read off the wire: a header, or a subpacket of the frame before it.
struct ZEvent {
  bool is_header = true;
  HeaderKind kind = HeaderKind::Bad;
  bool hex = false;
  std::uint8_t type = 0;      // the header's type, or the type of the frame a subpacket is in
  std::uint32_t value = 0;
  std::uint8_t end = 0;       // subpacket end letter
  Bytes data;                 // subpacket data
  bool crc_ok = true;
};

// Scans for ZPAD, decodes the header behind it and, for frame types that carry data, reads
// subpackets until one ends the frame. A header or subpacket cut off at the end of the buffer
// gives no event, so the buffer can be parsed again once it has grown.
inline std::vector<ZEvent> parse_events(const Bytes& b) {
  std::vector<ZEvent> out;
  std::size_t i = 0;
  const std::size_t n = b.size();
  // Reads one logical byte at k and moves k past it. Raw flow-control bytes are passed over, and
  // false means the buffer ended first.
  auto esc = [&](std::size_t& k, std::uint8_t& v, bool& is_end) -> bool {
    while (k < n && (b[k] == XON || b[k] == XOFF || b[k] == 0x91 || b[k] == 0x93)) ++k;
    if (k >= n) return false;
    if (b[k] != ZDLE) {
      v = b[k++];
      is_end = false;
      return true;
    }
    if (k + 1 >= n) return false;
    std::uint8_t c = b[k + 1];
    k += 2;
    is_end = c >= ZCRCE && c <= ZCRCW;
    // An escaped byte has bit 6 flipped, so ZDLE 0x58 gives back 0x18. An end letter is kept as it
    // is, because the CRC covers it in that form.
    v = c == ZRUB0 ? 0x7F : c == ZRUB1 ? 0xFF : is_end ? c : static_cast<std::uint8_t>(c ^ 0x40);
    return true;
  };
  while (i < n) {
    if (!(b[i] == ZPAD)) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < n && b[k] == ZPAD) ++k;
    if (k + 1 >= n || b[k] != ZDLE) {
      i = k;
      continue;
    }
    std::uint8_t kind = b[k + 1];
    k += 2;
    ZEvent h;
    std::array<std::uint8_t, 9> raw{};
    if (kind == ZHEX) {
      // Fourteen hex digits make seven bytes: the type, four value bytes and a CRC-16.
      if (k + 14 > n) break;
      auto hv = [](std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      for (int j = 0; j < 7; ++j) raw[j] = static_cast<std::uint8_t>(hv(b[k + 2 * j]) << 4 | hv(b[k + 2 * j + 1]));
      k += 14;
      h.hex = true;
      h.kind = HeaderKind::Crc16;
      h.crc_ok = crc16_xmodem(std::span(raw.data(), 5)) == ((raw[5] << 8) | raw[6]);
      while (k < n && (b[k] == 0x0D || b[k] == 0x8A || b[k] == 0x0A || b[k] == XON)) ++k;
    } else if (kind == ZBIN || kind == ZBIN32) {
      // Five header bytes come first in both kinds, then four CRC bytes or two.
      std::size_t cnt = kind == ZBIN32 ? 9 : 7;
      bool ok = true;
      for (std::size_t j = 0; j < cnt && ok; ++j) {
        bool e;
        ok = esc(k, raw[j], e);
      }
      if (!ok) break;
      h.kind = kind == ZBIN32 ? HeaderKind::Crc32 : HeaderKind::Crc16;
    } else {
      i = k;
      continue;
    }
    h.type = raw[0];
    // The value is sent low byte first, so raw[4] is the top byte, where flags_value puts its
    // flags.
    h.value = raw[1] | raw[2] << 8 | raw[3] << 16 | static_cast<std::uint32_t>(raw[4]) << 24;
    out.push_back(h);
    i = k;
    if (h.type == ZDATA || h.type == ZFILE || h.type == ZSINIT || h.type == ZCOMMAND) {
      for (;;) {
        ZEvent sp;
        sp.is_header = false;
        sp.type = h.type;
        sp.kind = h.kind;
        bool done = false, complete = false;
        // q runs ahead while i stays at the subpacket's start; i moves on only once the CRC has
        // been read too.
        std::size_t q = i;
        while (!done) {
          std::uint8_t v;
          bool e;
          if (!esc(q, v, e)) break;
          if (e) {
            sp.end = v;
            std::size_t cn = h.kind == HeaderKind::Crc32 ? 4 : 2;
            Bytes crc;
            bool ok = true;
            for (std::size_t j = 0; j < cn && ok; ++j) {
              std::uint8_t cv;
              bool ce;
              ok = esc(q, cv, ce);
              if (ok) crc.push_back(cv);
            }
            if (!ok) break;
            if (h.kind == HeaderKind::Crc32) {
              std::uint32_t c = crc32_update(crc32_update(0, sp.data), std::span(&sp.end, 1));
              // The 32-bit CRC arrives low byte first, the 16-bit one below high byte first. Both
              // cover the data and then the end letter.
              sp.crc_ok = c == (crc[0] | crc[1] << 8 | crc[2] << 16 | static_cast<std::uint32_t>(crc[3]) << 24);
            } else {
              std::uint16_t c = crc16_xmodem(std::span(&sp.end, 1), crc16_xmodem(sp.data));
              sp.crc_ok = c == ((crc[0] << 8) | crc[1]);
            }
            if (q < n && b[q] == XON) ++q;
            done = complete = true;
          } else {
            sp.data.push_back(v);
          }
        }
        if (!complete) return out;
        i = q;
        out.push_back(sp);
        // After ZCRCG or ZCRCQ another subpacket of the same frame follows; these two letters
        // close the frame.
        if (sp.end == ZCRCE || sp.end == ZCRCW) break;
      }
    }
  }
  return out;
}

inline std::vector<ZEvent> headers_only(const std::vector<ZEvent>& ev) {
  std::vector<ZEvent> out;
  for (const auto& e : ev)
    if (e.is_header) out.push_back(e);
  return out;
}

// A scripted other side: reacts to each new event in what our side wrote.
struct ZScript {
  // Count of events already handed to react. Each write parses the whole output again, and this
  // keeps old events from being answered twice.
  std::size_t seen = 0;
  std::function<void(SimStream&, const ZEvent&)> react;
  void attach(SimStream& s) {
    // The handler holds this object's address, so the script must stay in place for as long as the
    // stream can be written to.
    s.on_write = [this](SimStream& st, const Bytes&) {
      auto ev = parse_events(st.all_written());
      for (; seen < ev.size(); ++seen) react(st, ev[seen]);
    };
  }
};

inline Bytes hex(std::uint8_t type, std::uint32_t value = 0) { return build_hex_header(type, value); }
inline std::uint32_t flags_value(std::uint8_t zf0) { return static_cast<std::uint32_t>(zf0) << 24; }

// The header value equals flags_value(1). The text may hold a NUL between name and size; the
// closing NUL is added here.
inline Bytes file_frame(const std::string& info_text, bool crc32 = true) {
  Bytes f = build_binary_header(ZFILE, 0x01000000u, crc32, false);
  Bytes info(info_text.begin(), info_text.end());
  info.push_back(0);
  build_subpacket(f, info, ZCRCW, crc32, false);
  return f;
}

// The last pair should end in ZCRCE or ZCRCW, or a reader goes on looking for subpackets in
// whatever follows.
inline Bytes data_frame(std::uint32_t pos, const std::vector<std::pair<Bytes, std::uint8_t>>& subs,
                        bool crc32 = true) {
  Bytes f = build_binary_header(ZDATA, pos, crc32, false);
  for (const auto& [d, end] : subs) build_subpacket(f, d, end, crc32, false);
  return f;
}

}  // namespace xfer::test
