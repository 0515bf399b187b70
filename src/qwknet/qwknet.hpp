// QWK networking and offline mail on the message base: every message that
// arrives by QWK (a hub's packet, a caller's REP) enters through
// store_network_msg; the hub job runs one exchange for the command line and
// the scheduler; the offline packets and the caller's menu live beside them.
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
#include "db/db.hpp"
#include "qwk/hub.hpp"
#include "qwk/message.hpp"
#include "qwk/net.hpp"
#include "qwk/packet.hpp"

namespace kestrove {

class Registry;
struct Session;
void register_qwknet(Registry& r);

// ---- Storing what arrives ---------------------------------------------------

struct OfflineReply {
  std::string alias;  // the uploading caller
};
struct FromHub {
  std::string hub_id;
};
using NetMsgSource = std::variant<OfflineReply, FromHub>;

// One QWK message into a local area ("mail" is the mail area). A caller's
// reply passes the rules a reply typed at the terminal passes: posting
// rights, the mail letters (M, E, S), the code filter and moderation (a
// held reply counts as stored). Throws the database's Error.
qwk::StoreOutcome store_network_msg(const Config& config, const Db& db, std::string_view area,
                                    const qwk::QwkMessage& msg, const NetMsgSource& source);

// A stored local message as a QWK message (conference 0).
qwk::QwkMessage qwk_msg_from_local(const Msg& m);

// The message base behind a hub exchange; each hub keeps its own sent marks.
class MsgBaseQwkStore final : public qwk::QwkStore {
 public:
  MsgBaseQwkStore(std::shared_ptr<const Config> config, Db db) : config_(std::move(config)), db_(std::move(db)) {}
  std::vector<qwk::QwkMessage> unexported_local(const std::string& hub_id, const std::string& area) override;
  void mark_exported_upto(const std::string& hub_id, const std::string& area, uint32_t up_to) override;
  qwk::StoreOutcome store_network_msg(const std::string& area, const qwk::QwkMessage& msg,
                                      const std::string& hub_id) override;
  boost::asio::awaitable<void> run_blocking(std::function<void()> job) override;

 private:
  std::shared_ptr<const Config> config_;
  Db db_;
};

// ---- The hub job ------------------------------------------------------------------

// The hub asked for (ignoring ASCII case) and one exchange with it: the
// summary line, or an Error ("no hub X in qwk.toml", "hub X is switched off
// in qwk.toml (enabled = false)", or the exchange's QWK error text).
boost::asio::awaitable<std::string> run_qwk_hub(std::shared_ptr<const Config> config, Db db,
                                                std::shared_ptr<const qwk::QwkConfig> qwk, std::string hub);

}  // namespace kestrove

namespace kestrove {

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
// from 1 (gaps where the caller may not read).
std::vector<qwk::QwkConference> qwk_conferences(const Config& config, const Db& db, std::string_view alias);
// The packet: private mail, then the conferences in order, at most `limit`
// messages (none: no limit), at most 2000 per area. QwkError on failure.
OfflinePacket build_offline_packet(const Config& config, const Db& db, const qwk::QwkPacketInfo& info,
                                   const PointerMap& start, std::optional<uint64_t> limit,
                                   const qwk::QwkTime& now);
// A caller's REP: each reply into the area of its conference. QwkError when
// the bytes are no REP of this system.
RepImportReport import_offline_rep(const Config& config, const Db& db, std::string_view qwk_id,
                                   std::string_view alias, std::string_view bytes);

// The offline mail menu (action "qwk").
boost::asio::awaitable<void> qwk_offline_menu(Session& s);

}  // namespace kestrove
