// The scanner: new local echomail and netmail packed for the links that carry
// them, into the BSO outbound, marked exported only once their packet is on
// disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ftn/address.hpp"
#include "ftn/message.hpp"
#include "ftn/settings.hpp"
#include "ftn/toss.hpp"

namespace ftn {

struct ScanReport {
  std::vector<std::filesystem::path> files;
  std::vector<std::int64_t> unrouted;
  std::vector<FtnAddress> busy;
  std::uint64_t echomail = 0;
  std::uint64_t netmail = 0;
};

ScanReport ftn_scan(const FtnConfig& cfg, NetMsgStore& store);

// The message as it goes out from `sender` over `link`, with MSGID serial.
FtnMessage ftn_outbound_message(const FtnConfig& cfg, const OutboundMessage& m, const FtnAddress& sender,
                                const LinkConfig& link, std::uint32_t serial);

}  // namespace ftn
