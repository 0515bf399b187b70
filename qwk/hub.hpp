// One exchange with a QWK hub and its parts: the per-hub work files, the
// choice of local messages for the reply packet (REP) with the marks that
// say they were sent, the import of the hub's packet, and the run that
// strings them together over the FTP client. The message base is reached
// only through QwkStore; the exchange logs nothing, its notes are the
// report's warnings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qwk/message.hpp"
#include "qwk/net.hpp"

namespace qwk {

enum class StoreOutcome { Stored, Duplicate, Refused };

// The message base as the exchange sees it. Its operations block (database
// statements) and throw QwkError of the Store kind; the exchange calls them
// only inside run_blocking.
class QwkStore {
 public:
  virtual ~QwkStore() = default;
  // The area's local messages this hub has not had yet, by ascending number.
  virtual std::vector<QwkMessage> unexported_local(const std::string& hub_id, const std::string& area) = 0;
  // Every message of the area numbered up to up_to counts as sent to this hub.
  virtual void mark_exported_upto(const std::string& hub_id, const std::string& area, uint32_t up_to) = 0;
  // One message of the hub's packet into a local area.
  virtual StoreOutcome store_network_msg(const std::string& area, const QwkMessage& msg,
                                         const std::string& hub_id) = 0;
  // Runs blocking work (the store, the work files) off the network threads;
  // the default runs it in place.
  virtual boost::asio::awaitable<void> run_blocking(std::function<void()> job);
};

// ---- Work files -----------------------------------------------------------------

// Writes the bytes to the name with its extension replaced by "tmp", then
// renames that over the target. Io error on failure.
void write_work_file(const std::filesystem::path& path, std::string_view bytes);
// Renames the file to its path, ".", the Unix seconds and ".bad"; gives
// that name (also when the rename failed).
std::string set_aside_work_file(const std::filesystem::path& path);
// ID.qwk, ID.qw0 ... ID.qw9 in the packet's folder.
std::vector<std::filesystem::path> packet_file_names(const HubWorkPaths& paths);
// The first of those that does not exist; ID.qw9 when all do.
std::filesystem::path downloaded_packet_name(const HubWorkPaths& paths);

// Keeps two exchanges with one hub from overlapping, in this process or
// another: an exclusive lock on the file "ID.lck" in the hub work folder,
// held while the object lives. Io error when another exchange holds it.
class HubLock {
 public:
  explicit HubLock(const HubWorkPaths& paths, std::string_view hub_id);
  ~HubLock();
  HubLock(const HubLock&) = delete;
  HubLock& operator=(const HubLock&) = delete;

 private:
  int fd_ = -1;
};

// ---- Export and import ---------------------------------------------------------------

struct ExportMark {
  std::string area;
  uint32_t up_to = 0;
  bool operator==(const ExportMark&) const = default;
};

struct RepBatch {
  std::vector<QwkMessage> messages;
  std::vector<ExportMark> marks;
};

struct PacketImport {
  std::vector<std::string> store_errors;
  uint64_t imported = 0;
  uint64_t dupes = 0;
  uint64_t rejected = 0;
  uint64_t own_messages = 0;
  uint64_t unmapped = 0;
};

// The local messages for the hub's REP: e-mail addressed to the hub, then
// each mapped conference in file order; and the marks to set once the REP
// is written.
RepBatch build_rep_messages(QwkStore& store, const NodeConfig& node, const HubConfig& hub);
// The hub's packet into the local areas. Throws the packet reader's error.
PacketImport import_hub_packet(QwkStore& store, const NodeConfig& node, const HubConfig& hub,
                               std::string_view bytes);

// ---- The exchange ----------------------------------------------------------------------

struct HubRunReport {
  std::vector<std::string> store_errors;
  uint64_t imported = 0;
  uint64_t dupes = 0;
  uint64_t rejected = 0;
  uint64_t own_messages = 0;
  uint64_t unmapped = 0;
  std::vector<std::string> warnings;
  uint64_t exported = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  bool uploaded = false;
  bool downloaded = false;

  // "QWK ID: sent N messages, received N (imported N, dupes N), warnings [..]"
  static std::string summary_line(std::string_view hub_id, const HubRunReport& report);
};

// The warnings as a list of quoted, escaped texts: ["a", "b\"c"].
std::string quoted_list(const std::vector<std::string>& texts);

// Imports one packet file of the work folder into the report: empty files
// are removed, imported ones removed (a failure to remove is an Io error),
// unreadable ones set aside with a note. Blocking.
void import_packet_file(QwkStore& store, const NodeConfig& node, const HubConfig& hub,
                        const std::filesystem::path& path, std::string_view bytes, HubRunReport& report);

// One run with the hub: leftovers, the REP, upload, download, import.
boost::asio::awaitable<HubRunReport> qwk_hub_exchange(std::shared_ptr<QwkStore> store, NodeConfig node,
                                                      HubConfig hub);

// The error's text ("FTP: timed out").
std::string qwk_error_text(const QwkError& e);

}  // namespace qwk
