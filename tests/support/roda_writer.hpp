// Builds small Synchronet folders for the import tests, written from the
// formats as documented: INI settings, the tab-separated user file, and SMB
// message and file bases (.shd headers, .sid index, .sdt text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrove::testing {

// Appends the low `width` bytes of `v`, lowest first: 0x1234 with width 2 adds 0x34, then 0x12.
// Higher bytes are dropped silently, and `width` may not exceed 8, since a shift by 64 bits is
// undefined.
inline void put_le(std::string& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites bytes in place, first growing the string with zeros when the value would reach past
// its end.
inline void set_le(std::string& b, size_t off, uint64_t v, int width) {
  if (b.size() < off + static_cast<size_t>(width)) b.resize(off + static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::string u16_bytes(uint16_t v) {
  std::string b;
  put_le(b, v, 2);
  return b;
}
inline std::string fido_addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  std::string b;
  put_le(b, zone, 2);
  put_le(b, net, 2);
  put_le(b, node, 2);
  put_le(b, point, 2);
  return b;
}
// The packed written time.
inline uint32_t smb_pack_time(unsigned day, unsigned month, unsigned hour, unsigned min, unsigned sec) {
  // Seconds start at bit 0, minutes at 6, hours at 12, the day at 17 and the month at 22. Day 2,
  // month 3, 04:05:06 gives 6 + 320 + 16384 + 262144 + 12582912 = 12861766. Nothing is masked, so
  // an out-of-range part spills into the next. The year travels separately in the message's
  // `year`.
  return sec | (min << 6) | (hour << 12) | (day << 17) | (month << 22);
}

struct SmbDataField {
  uint16_t type = 0;       // 0 body, 2 tail
  std::string data;        // written after the translation word
  uint16_t xlat = 0;       // the translation word (0 plain)
};

// One message or file entry for build_smb(). The adders return the object itself so calls can be
// chained, and the order of calls is the order on disk.
struct SmbMsgSpec {
  uint32_t number = 0;
  uint16_t attr = 0;
  uint32_t auxattr = 0;
  uint16_t year = 0;
  uint32_t wtime = 0;
  uint16_t zone = 0;
  uint32_t imported = 1'600'000'000;
  uint32_t replies_to = 0;
  uint32_t downloads = 0;
  // Used only in the index of a message base; it is written as given, not derived from `fields`.
  uint16_t index_to = 0;
  std::vector<std::pair<uint16_t, std::string>> fields{};
  std::vector<SmbDataField> data{};
  // file base index
  std::string file_name{};
  uint64_t file_size = 0;

  SmbMsgSpec& field(uint16_t t, std::string d) {
    fields.emplace_back(t, std::move(d));
    return *this;
  }
  SmbMsgSpec& body(std::string t) {
    data.push_back({0, std::move(t), 0});
    return *this;
  }
  SmbMsgSpec& tail(std::string t) {
    data.push_back({2, std::move(t), 0});
    return *this;
  }
};

struct SmbBytes {
  std::string shd, sid, sdt;
};

// Lays out the three files in step: each message appends its text to sdt, its header to shd and
// one fixed-size record to sid.
inline SmbBytes build_smb(const std::vector<SmbMsgSpec>& msgs, bool file_base) {
  SmbBytes out;
  out.shd = "SMB\x1a";
  out.shd.resize(32, '\0');
  set_le(out.shd, 30, file_base ? 0x0008 : 0, 2);
  for (const auto& m : msgs) {
    // Both offsets are taken before this message's bytes are appended, so they point at its start.
    // The first header lands at 32, just after the base header.
    const size_t hoff = out.shd.size();
    const size_t data_off = out.sdt.size();
    std::string h = "SHD\x1a";
    h.resize(70, '\0');
    std::string list, fields;
    // Starts again at 0 for each message, because the offsets in the list count from the message's
    // own `data_off`.
    size_t rel = 0;
    for (const auto& d : m.data) {
      std::string payload;
      put_le(payload, d.xlat, 2);
      payload += d.data;
      put_le(list, d.type, 2);
      put_le(list, rel, 4);
      // The length includes the two-byte translation word, so the text "hi" is recorded as 4
      // bytes.
      put_le(list, payload.size(), 4);
      out.sdt += payload;
      rel += payload.size();
    }
    for (const auto& [t, d] : m.fields) {
      put_le(fields, t, 2);
      put_le(fields, d.size(), 2);
      fields += d;
    }
    // Whole header length: 70 fixed bytes, 10 for each data entry, and 4 plus the data for each
    // field. One body and one 5-byte field give 70 + 10 + 9 = 89. It is stored in two bytes, so
    // the total must stay below 65536.
    set_le(h, 8, 70 + list.size() + fields.size(), 2);
    set_le(h, 10, m.attr, 2);
    set_le(h, 12, m.auxattr, 4);
    set_le(h, 18, m.year, 2);
    set_le(h, 20, m.wtime, 4);
    set_le(h, 24, m.zone, 2);
    set_le(h, 26, m.imported, 4);
    set_le(h, 32, m.number, 4);
    set_le(h, 36, m.replies_to, 4);
    set_le(h, 56, m.downloads, 4);
    set_le(h, 64, data_off, 4);
    set_le(h, 68, m.data.size(), 2);
    out.shd += h + list + fields;
    std::string rec;
    if (file_base) {
      rec.resize(128, '\0');
      set_le(rec, 0, m.file_size & 0xFFFFFFFFu, 4);
      // Bits 32 to 47 of the size; a file of 0x140000000 bytes stores 0x40000000 above and 1 here.
      set_le(rec, 4, (m.file_size >> 32) & 0xFFFF, 2);
      // A name longer than 64 bytes is cut; a shorter one stays padded with zeros.
      for (size_t i = 0; i < m.file_name.size() && i < 64; ++i) rec[20 + i] = m.file_name[i];
    } else {
      rec.resize(20, '\0');
      set_le(rec, 0, m.index_to, 2);
    }
    // The header offset and number sit at the same places in both kinds of record.
    set_le(rec, 8, hoff, 4);
    set_le(rec, 12, m.number, 4);
    out.sid += rec;
  }
  return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// With `with_sdt` false no text file is written, though the headers still carry their text
// offsets.
inline void write_smb(const std::filesystem::path& base, const std::vector<SmbMsgSpec>& msgs,
                      bool file_base = false, bool with_sdt = true) {
  const SmbBytes b = build_smb(msgs, file_base);
  auto with = [&](const char* ext) {
    auto p = base;
    // Appends to the name instead of replacing an extension, so "a.b" becomes "a.b.shd".
    p += ext;
    return p;
  };
  write_bytes(with(".shd"), b.shd);
  write_bytes(with(".sid"), b.sid);
  if (with_sdt) write_bytes(with(".sdt"), b.sdt);
}

// One user.tab line from the columns given (the others empty).
inline std::string user_tab_line(const std::map<int, std::string>& cols) {
  std::string line;
  // Columns 0 to 60 make 61 values and 60 tabs; keys outside that range are ignored.
  for (int i = 0; i <= 60; ++i) {
    if (i) line += '\t';
    if (auto it = cols.find(i); it != cols.end()) line += it->second;
  }
  return line + "\n";
}

}  // namespace kestrove::testing
