// Fuzz target of the SMB header reader. The input is split into the three
// files of a base: a u16 length of the index, a u16 length of the header
// file, those two, and the text data as the rest. Every index record is
// read and its fields turned into texts; a damaged entry is an Error, any
// other outcome (a crash, an over-read under the sanitizers) a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "roda/smb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t sid_len = static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8);
  const size_t shd_len = static_cast<unsigned char>(in[2]) | (static_cast<unsigned char>(in[3]) << 8);
  size_t pos = 4;
  kestrove::SmbBase b;
  b.path = "fuzz";
  b.sid = in.substr(pos, sid_len);
  pos = std::min(in.size(), pos + sid_len);
  b.shd = in.substr(pos, shd_len);
  pos = std::min(in.size(), pos + shd_len);
  b.sdt = in.substr(pos);
  b.file_base = b.shd.size() > 30 && (static_cast<unsigned char>(b.shd[30]) & 0x08) != 0;
  for (size_t i = 0; i < kestrove::smb_index_count(b); ++i) {
    try {
      const kestrove::SmbHeader h =
          kestrove::read_smb_header(b, kestrove::smb_index_record(b, i), kestrove::smb_index_size(b));
      (void)kestrove::smb_is_utf8(h);
      (void)kestrove::smb_field_text(h, 0x60, 0x61);
      (void)kestrove::smb_net_address(h, 0x02, 0x03);
      (void)kestrove::smb_field_texts(h, 0xA2, true);
    } catch (const kestrove::Error&) {
      // a damaged entry: what the import counts
    }
  }
  return 0;
}
