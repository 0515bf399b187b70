// The message base side of QWK: every message that arrives by QWK (a hub's
// packet, a caller's REP) enters through store_network_msg, and local
// messages go out as QWK messages; the store behind a hub exchange.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/qwk.hpp"
#include "db/records.hpp"
#include "qwk/hub.hpp"
#include "qwk/message.hpp"
#include "qwk/net.hpp"

namespace kestrove {

struct Server;

struct OfflineReply {
  std::string alias;  // the uploading caller
  Server* server = nullptr;  // never null: the notices and the log line go through it
  uint16_t node = 0;         // the caller's node, for the activity log
};
struct Hub {
  std::string hub_id;
};
using NetMsgSource = std::variant<OfflineReply, Hub>;

// One QWK message into a local area ("mail" is the mail area). A caller's
// reply is posted or mailed by the rules' one entry point the terminal uses
// too: posting rights, the mail letters (M, E, S), the code filter,
// moderation (a held reply counts as stored), the log line and the notices.
// Throws the database's Error.
qwk::StoreOutcome store_network_msg(const Config& config, const Db& db, std::string_view area,
                                    const qwk::QwkMessage& msg, const NetMsgSource& source);

// A stored local message as a QWK message (conference 0).
qwk::QwkMessage qwk_msg_from_local(const Msg& m);

// The message base behind a hub exchange; each hub keeps its own sent marks.
// One store serves one exchange (the hub job makes a new one each run): it
// remembers what each collection handed out so the marking covers exactly
// those messages and not one that came alive in between.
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
  // Per hub and area (both upper case), what the last collection handed
  // out; the next collection of the same area replaces it, so a marking
  // never goes by ids older than the collection before it.
  std::mutex handed_mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<QwkHanded>> handed_;
};

}  // namespace kestrove
