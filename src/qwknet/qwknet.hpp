// Offline mail on the message base for callers: the offline packets and
// the caller's menu. Every message that arrives by QWK (a hub's packet, a
// caller's REP) enters through store_network_msg (rules/qwk/qwkstore.hpp); the
// hub job is rules/qwk/qwkhub.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "qwk/hub.hpp"
#include "qwk/message.hpp"
#include "qwk/net.hpp"
#include "qwk/packet.hpp"
#include "rules/qwk/qwkhub.hpp"
#include "rules/qwk/qwkstore.hpp"

namespace kestrove {

class Registry;
struct Server;
struct Session;
void register_qwknet(Registry& r);

// ---- Offline packets for callers ------------------------------------------------------

// Area code -> message number; "mail" holds the private-mail pointer.
using PointerMap = std::map<std::string, uint32_t>;

struct OfflinePacket {
  std::string bytes;
  uint64_t packed = 0;
  PointerMap pointers;  // what the caller has seen once the packet is down
};

struct RepImportReport {
  std::vector<std::string> warnings;
  uint64_t posted = 0;
  uint64_t duplicates = 0;
  uint64_t refused = 0;
};

// "qwk_max:ID": the most messages in one packet; 5000 when unset or unreadable.
uint32_t qwk_packet_limit(const Db& db, int64_t user_id);
// Every area of areas.toml (the last-read pointer in the new-scan set, the
// highest number outside it) and "mail". Database errors are thrown.
PointerMap offline_start_pointers(const Config& config, const Db& db, const User& user);
// The areas the caller may read, numbered by their place in areas.toml
// from 1 (gaps where the caller may not read); an alias no user has gets
// what level 0 reads. A failure to read the user passes on.
std::vector<qwk::QwkConference> qwk_conferences(const Config& config, const Db& db, std::string_view alias);
// The packet: private mail, then the conferences in order, at most `limit`
// messages (none: no limit), at most 2000 per area. QwkError on failure.
OfflinePacket build_offline_packet(const Config& config, const Db& db, const qwk::OfflinePacketInfo& info,
                                   const PointerMap& start, std::optional<uint64_t> limit,
                                   const qwk::QwkTime& now);
// A caller's REP: each reply into the area of its conference. QwkError when
// the bytes are no REP of this system.
RepImportReport import_offline_rep(Server& server, uint16_t node, const Config& config, std::string_view qwk_id,
                                   std::string_view alias, std::string_view bytes);

// The offline mail menu (action "qwk").
boost::asio::awaitable<void> qwk_offline_menu(Session& s);

}  // namespace kestrove
