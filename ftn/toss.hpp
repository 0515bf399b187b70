// The tosser: the packets and bundles of the two inbound folders handed to
// the message base message by message, with the password, security, age and
// duplicate rules of a leaf node; files that cannot be used go to the bad
// folder. The message base is reached through NetMsgStore only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftn/address.hpp"
#include "ftn/message.hpp"
#include "ftn/settings.hpp"

namespace ftn {

// The tosser's handle for a local echo area; passed back to the store as is.
struct EchoAreaRef {
  std::string tag;          // the tag as the tosser asked for it
  std::uint64_t index = 0;  // the area's position in the settings
};

// A local message for the scanner to send.
struct OutboundMessage {
  std::string from, to, subject, body;
  std::optional<std::string> tag;          // echomail; none for netmail
  std::optional<std::string> reply_msgid;
  std::optional<std::string> origin_line;
  std::optional<FtnAddress> dest;          // netmail
  std::int64_t date_unix = 0;
  std::int32_t offset_secs = 0;            // east of UTC
  std::int64_t id = 0;
  bool plain_body = false;                 // no tear and origin line
};

// The message base as the tosser and scanner see it. The store calls throw
// FtnError (kind Store) when a message could not be stored: the tosser then
// keeps the packet, and the next toss retries it.
class NetMsgStore {
 public:
  virtual ~NetMsgStore() = default;
  virtual std::optional<EchoAreaRef> area_by_tag(std::string_view tag) = 0;
  virtual std::optional<EchoAreaRef> add_area(std::string_view tag, const FtnAddress& from) = 0;
  virtual bool is_duplicate(const EchoAreaRef& area, std::string_view key) = 0;
  // A netmail with this key was stored already (a retried packet).
  virtual bool is_duplicate_netmail(std::string_view key) = 0;
  virtual void store_echomail(const EchoAreaRef& area, const FtnMessage& msg) = 0;
  virtual void store_netmail(const FtnMessage& msg) = 0;
  // The packet's messages are all handed over: a store that gathers them
  // writes them now, and throws like store_echomail when it cannot.
  virtual void end_packet() {}
  virtual std::vector<OutboundMessage> collect_unexported() = 0;
  virtual void mark_exported(std::int64_t id) = 0;
  // The messages of one packet just written, all at once (a store can mark
  // them in one transaction).
  virtual void mark_exported_all(const std::vector<std::int64_t>& ids) {
    for (auto id : ids) mark_exported(id);
  }
};

struct TossReport {
  std::vector<std::string> bad_areas;
  std::vector<std::string> new_areas;
  std::vector<std::pair<std::filesystem::path, std::string>> bad_files;
  std::uint64_t bundles = 0;
  std::uint64_t packets = 0;
  std::uint64_t echomail = 0;
  std::uint64_t netmail = 0;
  std::uint64_t dupes = 0;
  std::uint64_t too_old = 0;
  std::uint64_t dropped = 0;
};

// An exclusive lock on a file for one run, also across processes (a toss
// from the command line beside the running server). Busy "another {what}
// is running" when held elsewhere.
class RunLock {
 public:
  RunLock(const std::filesystem::path& file, std::string_view what);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int fd_ = -1;
};

// One run over secure_inbound, then inbound. Only one toss runs at a time
// on the folders, also across processes: a second one fails with Busy.
TossReport ftn_toss(const FtnConfig& cfg, NetMsgStore& store);

// One packet file; false when it was moved to the bad folder. `secure`: it
// came from secure_inbound.
bool toss_packet(const FtnConfig& cfg, NetMsgStore& store, const std::filesystem::path& path,
                 bool secure, TossReport& report);

// Moves the file to the bad folder as NAME.bad (or a free variant).
void toss_to_bad(const FtnConfig& cfg, const std::filesystem::path& path, std::string_view reason,
                 TossReport& report);

// The duplicate key of a message: its MSGID value, else "NOMSGID " and a
// hash of its texts (which is then added as its MSGID line).
std::string toss_duplicate_key(FtnMessage& msg);

}  // namespace ftn
