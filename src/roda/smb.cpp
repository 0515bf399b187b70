/*
 * Loads the .shd, .sid and .sdt bytes of a message or file base and decodes them from memory. A
 * caller opens the base, walks the index by position and hands each record to the header reader,
 * which follows its offset into .shd and from there into .sdt. Extra fields stay as raw bytes in
 * the header, and the text helpers decode them later as UTF-8 or CP437. A header or text that lies
 * outside its file throws an Error.
 */
#include "roda/smb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

// A little-endian number at `off`; bytes past the end read as 0, so a
// value never comes from outside its buffer.
uint64_t le(std::string_view b, uint64_t off, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    uint64_t at = off + static_cast<uint64_t>(i);
    if (at < off || at >= b.size()) break;
    v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at])) << (8 * i);
  }
  return v;
}
uint16_t le16(std::string_view b, uint64_t off) { return static_cast<uint16_t>(le(b, off, 2)); }
uint32_t le32(std::string_view b, uint64_t off) { return static_cast<uint32_t>(le(b, off, 4)); }

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so the leap day
// falls last, and each 400-year era has 146097 days. For 1970-01-01 the year becomes 1969, era 4
// and year of era 369, which gives 584388 + 135080 - 719468 = 0.
int64_t civil_days(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m indexes the table, so it must already be known to be 1 to 12.
unsigned days_in_month(unsigned y, unsigned m) {
  static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return k[m - 1];
}


}  // namespace

bool smb_base_exists(const fs::path& base) {
  std::error_code ec;
  fs::path shd = base, sid = base;
  shd += ".shd";
  sid += ".sid";
  return fs::is_regular_file(shd, ec) && fs::is_regular_file(sid, ec);
}

std::string read_smb_file(const fs::path& base, std::string_view ext, bool required) {
  fs::path p = base;
  p += std::string(ext);
  std::string out;
  int err = read_file_into(p, out);
  if (err == 0) return out;
  // Only an absent file may be passed over; one that exists but cannot be read throws even when
  // optional.
  if (!required && err == ENOENT) return {};
  throw Error(fmt::format("{}: {}", p.string(), system_error_text(err)));
}

SmbBase open_smb_base(const fs::path& base) {
  SmbBase b;
  b.path = base;
  b.shd = read_smb_file(base, ".shd", true);
  b.sid = read_smb_file(base, ".sid", true);
  b.sdt = read_smb_file(base, ".sdt", false);
  // 32 bytes are the least that hold the flag word at offset 30, which decides the size of the
  // index records.
  if (b.shd.size() < 32 || std::memcmp(b.shd.data(), "SMB\x1a", 4) != 0)
    throw Error(fmt::format("{}.shd is not a Synchronet message base", base.string()));
  b.file_base = (le16(b.shd, 30) & 0x0008) != 0;
  return b;
}

size_t smb_index_size(const SmbBase& b) { return b.file_base ? kSmbFileIndexSize : kSmbMsgIndexSize; }
size_t smb_index_count(const SmbBase& b) { return b.sid.size() / smb_index_size(b); }
std::string_view smb_index_record(const SmbBase& b, size_t i) {
  const size_t n = smb_index_size(b);
  return std::string_view(b.sid).substr(i * n, n);
}

// Values from -1000 to 1000 are plain minutes. Otherwise the low 12 bits hold the minutes, 0x4000
// or 0x1000 makes them negative, and 0x8000 then adds an hour: 0x412C gives -300 and 0xC12C gives
// -240.
int32_t smb_zone_minutes(uint16_t word) {
  const int16_t s = static_cast<int16_t>(word);
  if (s >= -1000 && s <= 1000) return s;
  int32_t mins = word & 0x0FFF;
  if (word & (0x4000 | 0x1000)) mins = -mins;
  if (word & 0x8000) mins += 60;
  return mins;
}

SmbHeader read_smb_header(const SmbBase& b, std::string_view record, size_t record_size) {
  record = record.substr(0, std::min(record.size(), record_size));
  SmbHeader h;
  const uint64_t hoff = le32(record, 8);
  const uint32_t index_num = le32(record, 12);
  h.index_to = le16(record, 0);
  const std::string_view shd = b.shd;
  // The offset is tested before the subtraction, which would otherwise wrap. The fixed part takes
  // 70 bytes, so its reads below stay inside the file.
  if (hoff > shd.size() || shd.size() - hoff < 70 || std::memcmp(shd.data() + hoff, "SHD\x1a", 4) != 0)
    throw Error(fmt::format("message {}: no header at offset {}", index_num, hoff));
  const std::string_view hd = shd.substr(hoff);  // the header up to the end of the file
  const uint64_t usable = std::min<uint64_t>(le16(hd, 8), hd.size());
  h.attr = le16(hd, 10);
  h.auxattr = le32(hd, 12);
  const uint16_t year = le16(hd, 18);
  const uint32_t wtime = le32(hd, 20);
  h.zone = smb_zone_minutes(le16(hd, 24));
  h.imported = le32(hd, 26);
  h.number = le32(hd, 32);
  h.replies_to = le32(hd, 36);
  h.download_count = le32(hd, 56);
  const uint64_t data_off = le32(hd, 64);
  const uint64_t count = le16(hd, 68);

  h.written = h.imported;
  if (year == 0) {
    if (wtime != 0) h.written = wtime;
  } else {
    const unsigned sec = wtime & 0x3F, min = (wtime >> 6) & 0x3F, hour = (wtime >> 12) & 0x1F,
                   day = (wtime >> 17) & 0x1F, mon = (wtime >> 22) & 0x0F;
    if (mon >= 1 && mon <= 12 && day >= 1 && day <= days_in_month(year, mon) && hour < 24 && min < 60) {
      // The fields are local time, so the zone is taken off to reach UTC: 12:00 at -300 minutes
      // becomes 17:00.
      h.written = civil_days(year, mon, day) * 86400 + hour * 3600 + min * 60 +
                  std::min(sec, 59u) - static_cast<int64_t>(h.zone) * 60;
    }
  }

  if (b.file_base) {
    h.file_size = static_cast<uint64_t>(le32(record, 0)) | (static_cast<uint64_t>(le16(record, 4)) << 32);
    if (record.size() > 20) {
      std::string_view nm = record.substr(20, 65);
      h.file_name = smb_text(nm, nm.size(), false);
    }
  }

  const uint64_t list_end = 70 + count * 10;
  if (list_end + 4 <= usable) {
    uint64_t pos = list_end;
    // Each field is a type, a length and its bytes. A last field that claims too much keeps the
    // bytes that are there, and pos grows by at least 4 each round, so zero lengths cannot stall
    // the loop.
    while (pos + 4 <= usable) {
      SmbField f;
      f.type = le16(hd, pos);
      const uint64_t len = le16(hd, pos + 2);
      const uint64_t start = pos + 4;
      f.data = std::string(hd.substr(start, std::min<uint64_t>(len, usable - start)));
      h.fields.push_back(std::move(f));
      pos = start + len;
    }
  }

  const std::string_view sdt = b.sdt;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = 70 + i * 10;
    const uint16_t type = le16(hd, e);
    if (type != 0 && type != 2) continue;
    const uint64_t start = data_off + le32(hd, e + 2);
    const uint64_t len = le32(hd, e + 6);
    if (start + len > sdt.size())
      throw Error(fmt::format("message {}: text is past the end of {}.sdt", h.number, b.path.string()));
    std::optional<std::string>& dest = type == 0 ? h.body : h.tail;
    // A nonzero leading word marks the block as compressed, which is noted but not unpacked. Other
    // blocks of one type are joined in order, and an empty one still makes the text present.
    if (len >= 2 && le16(sdt, start) != 0) {
      h.compressed = true;
      continue;
    }
    if (!dest) dest.emplace();
    if (len > 2) dest->append(sdt.substr(start + 2, len - 2));
  }
  return h;
}

// The text ends at max_len or the first NUL. Valid UTF-8 is kept whatever the flag says; the flag
// only chooses between CP437 and a lossy repair for the rest.
std::string smb_text(std::string_view bytes, size_t max_len, bool utf8) {
  bytes = bytes.substr(0, std::min(max_len, bytes.size()));
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  if (utf8_valid(bytes)) return std::string(bytes);
  if (!utf8) {
    std::string out;
    cp437_push_utf8(bytes, out);
    return out;
  }
  return lossy_utf8(bytes);
}

// The last of several fields of one type wins. The pointer goes into h.fields, so h must stay
// alive and unchanged.
const SmbField* smb_last_field(const SmbHeader& h, uint16_t type) {
  for (auto it = h.fields.rbegin(); it != h.fields.rend(); ++it)
    if (it->type == type) return &*it;
  return nullptr;
}

bool smb_is_utf8(const SmbHeader& h) {
  if (h.auxattr & 0x2000) return true;
  const SmbField* f = smb_last_field(h, 0xA9);
  if (!f) return false;
  std::string t = smb_text(f->data, f->data.size(), true);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return t.size() >= 3 && t.compare(0, 3, "UTF") == 0;
}

std::string smb_field_text(const SmbHeader& h, uint16_t type_a, uint16_t type_b) {
  const bool u = smb_is_utf8(h);
  if (const SmbField* a = smb_last_field(h, type_a)) {
    std::string t = smb_text(a->data, a->data.size(), u);
    if (!t.empty()) return t;
  }
  if (const SmbField* bf = smb_last_field(h, type_b)) return smb_text(bf->data, bf->data.size(), u);
  return {};
}

std::vector<std::string> smb_field_texts(const SmbHeader& h, uint16_t type, bool utf8) {
  std::vector<std::string> out;
  for (const auto& f : h.fields)
    if (f.type == type) out.push_back(smb_text(f.data, f.data.size(), utf8));
  return out;
}

// Type 2 holds four 16-bit words: 1, 154, 10, 0 prints as 1:154/10, and a last word of 5 would add
// ".5". Other types, or fewer than 8 bytes, are read as text.
std::string smb_net_address(const SmbHeader& h, uint16_t net_type, uint16_t addr_type) {
  const SmbField* addr = smb_last_field(h, addr_type);
  if (!addr) return {};
  const SmbField* nt = smb_last_field(h, net_type);
  if (nt && nt->data.size() >= 2 && le16(nt->data, 0) == 2 && addr->data.size() >= 8) {
    const auto zone = le16(addr->data, 0), net = le16(addr->data, 2), node = le16(addr->data, 4),
               point = le16(addr->data, 6);
    if (point == 0) return fmt::format("{}:{}/{}", zone, net, node);
    return fmt::format("{}:{}/{}.{}", zone, net, node, point);
  }
  return smb_text(addr->data, addr->data.size(), true);
}

}  // namespace kestrove
