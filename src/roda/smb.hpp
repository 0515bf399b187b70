// A reader of Synchronet's SMB message and file bases: the header file
// (.shd), the index (.sid) and the text data (.sdt) of one base, read whole
// and decoded from those buffers. It only reads; it never locks a base.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct SmbBase {
  std::filesystem::path path;  // without extension
  std::string shd, sid, sdt;   // the three files' bytes (sdt empty when missing)
  bool file_base = false;
};

struct SmbField {
  uint16_t type = 0;
  std::string data;
};

struct SmbHeader {
  uint32_t number = 0;
  uint16_t attr = 0;
  uint32_t auxattr = 0;
  uint32_t replies_to = 0;
  uint32_t download_count = 0;
  uint16_t index_to = 0;
  int64_t written = 0;
  int64_t imported = 0;
  int32_t zone = 0;
  std::string file_name;
  uint64_t file_size = 0;
  std::vector<SmbField> fields;
  std::optional<std::string> body;
  std::optional<std::string> tail;
  bool compressed = false;
};

inline constexpr size_t kSmbMsgIndexSize = 20;
inline constexpr size_t kSmbFileIndexSize = 128;

// Message attributes the import looks at.
inline constexpr uint16_t kSmbPrivate = 0x0001;
inline constexpr uint16_t kSmbRead = 0x0002;
inline constexpr uint16_t kSmbDeleted = 0x0010;
inline constexpr uint16_t kSmbVoteMask = 0x0800 | 0x1000;

bool smb_base_exists(const std::filesystem::path& base);
// The bytes of base + ext; a missing file that is not required gives none.
// Other failures: "{path}: {system error}".
std::string read_smb_file(const std::filesystem::path& base, std::string_view ext, bool required);
SmbBase open_smb_base(const std::filesystem::path& base);
// The size of one index record of the base.
size_t smb_index_size(const SmbBase& b);
// Whole index records of the base.
size_t smb_index_count(const SmbBase& b);
// One index record (of `record_size` bytes, fewer read as zeros) into a
// header. Every offset and length is summed in 64 bits and checked against
// its buffer. Failures are the entry's damage reason.
SmbHeader read_smb_header(const SmbBase& b, std::string_view record, size_t record_size);
// The index record at position i (i < smb_index_count).
std::string_view smb_index_record(const SmbBase& b, size_t i);

// The packed time-zone word as minutes east of UTC.
int32_t smb_zone_minutes(uint16_t word);

std::string smb_text(std::string_view bytes, size_t max_len, bool utf8);
bool smb_is_utf8(const SmbHeader& h);
const SmbField* smb_last_field(const SmbHeader& h, uint16_t type);
std::string smb_field_text(const SmbHeader& h, uint16_t type_a, uint16_t type_b);
std::vector<std::string> smb_field_texts(const SmbHeader& h, uint16_t type, bool utf8);
std::string smb_net_address(const SmbHeader& h, uint16_t net_type, uint16_t addr_type);

}  // namespace kestrove
