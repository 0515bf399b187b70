// The message base behind the FidoNet tosser and scanner: echo tags to
// areas, imported messages to stored ones and back, netmail recipients, and
// the toss and scan runs with their one-line summaries.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "db/msgs.hpp"
#include "ftn/settings.hpp"
#include "ftn/toss.hpp"

namespace kestrove {

// CR LF to LF, then any CR left to LF.
std::string normalize_line_ends(std::string_view text);

// A stored message made of an imported one (number 0: the insert gives it).
Msg local_msg_from_ftn(const ftn::FtnMessage& m, std::string_view area, std::string_view network);

// The tag as an area code: ASCII letters upper-cased; digits, '-', '.' and
// '_' kept; anything else '_'.
std::string code_from_tag(std::string_view tag);

// Writes NAME in the BBS folder whole: a dated copy of the old file into the
// data folder's config-backup, the new text to NAME.new, renamed over it.
void save_settings_file(const Config& config, const std::string& name, const std::string& text);

struct AddedArea {
  std::string tag;
  std::string code;
  std::string network;
};

class MsgBaseStore final : public ftn::NetMsgStore {
 public:
  MsgBaseStore(const Config& config, Db db, const ftn::FtnConfig& ftn)
      : config_(config), db_(std::move(db)), ftn_(ftn) {}

  std::optional<ftn::EchoAreaRef> area_by_tag(std::string_view tag) override;
  std::optional<ftn::EchoAreaRef> add_area(std::string_view tag, const ftn::FtnAddress& from) override;
  bool is_duplicate(const ftn::EchoAreaRef& area, std::string_view key) override;
  bool is_duplicate_netmail(std::string_view key) override;
  void store_echomail(const ftn::EchoAreaRef& area, const ftn::FtnMessage& msg) override;
  void store_netmail(const ftn::FtnMessage& msg) override;
  // Echomail is written a packet at a time, in one batch.
  void end_packet() override;
  std::vector<ftn::OutboundMessage> collect_unexported() override;
  void mark_exported(std::int64_t id) override;
  // The packet's messages in one transaction.
  void mark_exported_all(const std::vector<std::int64_t>& ids) override;

  std::vector<std::string> log_lines;
  std::vector<AddedArea> added_areas;

 private:
  struct Found {
    std::string code;
    std::uint64_t index;
    std::string network;
  };
  std::optional<Found> find_area_by_tag(std::string_view tag) const;

  std::vector<Msg> pending_;
  // The area (ASCII lower case) and Message-ID of each message in pending_:
  // the packet's own duplicates are found without a pass over the packet.
  std::unordered_set<std::string> pending_keys_;
  const Config& config_;
  Db db_;
  const ftn::FtnConfig& ftn_;
};

struct TossSummary {
  std::string text;
  std::vector<std::string> new_tags;
};

// One toss into the message base; the store's lines go to the activity log
// (also when the toss failed). Throws Error "toss: ..." on failure.
TossSummary netglue_ftn_toss(const Config& config, const Db& db, const ftn::FtnConfig& ftn);

// One scan of the message base into the outbound: "scanned N echomail, M
// netmail out". Throws Error "scan: ..." on failure.
std::string netglue_ftn_scan(const Config& config, const Db& db, const ftn::FtnConfig& ftn);

struct Server;

// The toss the scheduler runs for "ftn-toss" and after "ftn-poll": into the
// current settings' areas, its lines and summary in the activity log, and a
// settings reload when areas were added. Blocking; throws Error on failure.
void run_ftn_toss_job(Server& s, const ftn::FtnConfig& cfg);

}  // namespace kestrove
