// Fuzz target for the packet reader: any bytes either parse or give a
// BadPacket error; what parses writes out to a packet that parses again with
// as many messages; and after that first round (which may drop what type 2+
// cannot say, such as 2.2 domains) writing and reading again is stable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ftn/error.hpp"
#include "ftn/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ftn::FtnPacket packet;
  try {
    packet = ftn::parse_packet(bytes);
  } catch (const ftn::FtnError& e) {
    if (e.kind() != ftn::FtnErrorKind::BadPacket) std::abort();
    return 0;
  }
  const std::string written = ftn::ftn_write_packet(packet);
  try {
    const ftn::FtnPacket again = ftn::parse_packet(written);
    if (again.messages.size() != packet.messages.size()) std::abort();
    const std::string second = ftn::ftn_write_packet(again);
    if (ftn::ftn_write_packet(ftn::parse_packet(second)) != second) {
      std::fprintf(stderr, "writing what was read back changed the packet\n");
      std::abort();
    }
  } catch (const ftn::FtnError& e) {
    std::fprintf(stderr, "a packet we wrote does not read: %s\n", e.what());
    std::abort();
  }
  return 0;
}
