// FidoNet packets: the 58-byte header (read in the type 2, 2+ and 2.2 forms,
// written as 2+), the packed messages and the closing zero word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"
#include "ftn/message.hpp"

namespace ftn {

enum class PacketFormat : std::uint8_t { Type2 = 0, Type2Plus = 1, Type22 = 2 };

struct PacketHeader {
  FtnAddress orig;
  FtnAddress dest;
  LocalDateTime date;
  std::uint16_t product_code = 0;
  std::uint8_t revision_major = 0;
  std::uint8_t revision_minor = 0;
  std::string password;  // at most 8 characters
  PacketFormat format = PacketFormat::Type2Plus;

  bool operator==(const PacketHeader&) const = default;
};

struct FtnPacket {
  PacketHeader header;
  std::vector<FtnMessage> messages;
};

inline constexpr std::size_t kPacketHeaderSize = 58;
// Packet files larger than this are refused before they are read: they would
// only be hostile, and reading one whole could take all memory.
inline constexpr std::uintmax_t kMaxPacketFileSize = 64ull * 1024 * 1024;

FtnPacket ftn_read_packet(const std::filesystem::path& path);
FtnPacket parse_packet(std::string_view bytes);
PacketHeader parse_packet_header(std::string_view bytes);

// Equal to the first 8 characters of the expected password, ASCII case
// ignored.
bool packet_password_matches(const PacketHeader& header, std::string_view expected);
// A header for a new outbound packet, dated now.
PacketHeader new_packet_header(const FtnAddress& orig, const FtnAddress& dest,
                               std::string_view password);
// The 58-byte type 2+ header.
std::string packet_header_bytes(const PacketHeader& header);
std::string write_packed_message(const PacketHeader& header, const FtnMessage& msg);
// The same, appended to out.
void append_packed_message(std::string& out, const PacketHeader& header, const FtnMessage& msg);
std::string ftn_write_packet(const FtnPacket& packet);
// Writes the packet to the path in one write, replacing the file.
void ftn_write_packet_file(const std::filesystem::path& path, const FtnPacket& packet);

// Appends the encoded text, cut to limit - 1 bytes, and a NUL.
void write_packet_string(std::string& buf, FtnCharset cs, std::string_view text, std::size_t limit);
// The bytes of a NUL-ended field at pos, moving pos on.
std::string_view read_packet_cstring(std::string_view data, std::size_t& pos, std::size_t limit);

}  // namespace ftn
