// The BSO (BinkleyTerm-style) outbound: the folder and file names of an
// address, packets and bundles added for a link, the files a session sends,
// the clean-up after it, and the busy flags that keep two workers apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"
#include "ftn/error.hpp"
#include "ftn/packet.hpp"
#include "ftn/settings.hpp"

namespace ftn {

struct Bso {
  std::filesystem::path outbound;
  // A busy flag older than this is stale and may be replaced.
  std::chrono::seconds stale_after{43200};
  // The zone whose files live in the outbound folder itself.
  std::uint16_t default_zone = 1;
};

enum class AfterSend : std::uint8_t { Delete = 0, Truncate = 1, Keep = 2 };

struct OutboundFile {
  std::filesystem::path path;
  std::string name;  // offered under this name
  std::optional<std::filesystem::path> flow_file;
  AfterSend after_send = AfterSend::Delete;

  bool operator==(const OutboundFile&) const = default;
};

struct FlowLine {
  std::optional<char> directive;
  std::string path;

  bool operator==(const FlowLine&) const = default;
};

// "out", "cut", ... and "flo", "clo", ...
std::string_view packet_extension(Flavour f) noexcept;
std::string_view flow_extension(Flavour f) noexcept;

std::filesystem::path bso_link_dir(const Bso& bso, const FtnAddress& a);
std::filesystem::path bso_base_path(const Bso& bso, const FtnAddress& a);
std::filesystem::path bso_path(const Bso& bso, const FtnAddress& a, std::string_view extension);

// Takes the address's busy flag (exclusive creation, a stale flag replaced)
// and returns its path; the caller deletes it when done. Busy when another
// worker holds it.
std::filesystem::path bso_busy_flag(const Bso& bso, const FtnAddress& a);

// Adds the packet's messages to the link's packet file, or writes it as a
// new packet listed with "^" when the file would pass the limit. A failed
// append leaves the packet file as it was.
std::filesystem::path bso_add_packet(const Bso& bso, const FtnAddress& link, Flavour flavour,
                                     const FtnPacket& packet, std::uint64_t limit);
// Adds the packet to the link's bundle of the day, listed with "#".
std::filesystem::path bso_add_bundle(const Bso& bso, const FtnAddress& ours,
                                     const FtnAddress& link, Flavour flavour,
                                     const FtnPacket& packet, std::uint64_t limit);
// The same with the packet's bytes as they are.
std::filesystem::path bso_add_bundle(const Bso& bso, const FtnAddress& ours,
                                     const FtnAddress& link, Flavour flavour,
                                     std::string_view packet_bytes, std::uint64_t limit);

// Packets written one after another and made durable together, so that a
// run writing many pays for the disk once. Each staged packet is written
// under a temporary name beside its place, its writeback started; commit()
// then syncs them back to back, moves each to its name, lists the fresh ones
// in their flow files and syncs each folder and flow file once. Until then
// no mailer sees them; what is not committed is removed when the batch goes.
class BsoBatch {
 public:
  explicit BsoBatch(const Bso& bso) : bso_(bso) {}
  ~BsoBatch();
  BsoBatch(const BsoBatch&) = delete;
  BsoBatch& operator=(const BsoBatch&) = delete;

  // One packet (the header, the packed messages and the end word) for the
  // link, placed as bso_add_packet places it: appended to the link's packet
  // file when that exists and stays within the limit (done and synced at
  // once), else as the link's packet file when there is none, else as a
  // fresh packet listed with "^". Returns the entry the packet went into.
  std::size_t add_packet(const FtnAddress& link, Flavour flavour, const PacketHeader& header,
                         std::string_view packed_messages, std::uint64_t limit);
  // A file already written in its place (a bundle) that commit() syncs.
  std::size_t add_written(const std::filesystem::path& file);

  struct Committed {
    // Per entry: its path once it is on disk under its name and listed,
    // none when it is not.
    std::vector<std::optional<std::filesystem::path>> paths;
    // What stopped the commit; the entries with a path are safe all the same.
    std::optional<FtnError> error;
  };
  // Makes what was added durable; call once.
  Committed commit();

 private:
  struct Entry {
    std::filesystem::path temp;    // empty when written in place
    std::filesystem::path target;
    FtnAddress link;
    Flavour flavour = Flavour::Normal;
    bool fresh = false;            // listed with "^" once in place
  };
  void write_temp(Entry& e, const PacketHeader& header, std::string_view packed);
  void drop_temps() noexcept;
  const Bso& bso_;
  std::vector<Entry> entries_;
};

// Lists the file in the flavour's flow file once.
void bso_attach(const Bso& bso, const FtnAddress& a, Flavour flavour, char directive,
                const std::filesystem::path& file);

// The files pending for the address, in sending order.
std::vector<OutboundFile> bso_outbound_files(const Bso& bso, const FtnAddress& a);
// Deletes or truncates what the remote confirmed and rewrites the flow files
// without their dead lines.
void bso_after_session(const Bso& bso, const FtnAddress& a, const std::vector<OutboundFile>& sent);
// True when mail that is not on hold waits for the address.
bool bso_has_mail(const Bso& bso, const FtnAddress& a);

FlowLine parse_flow_line(std::string_view line);
bool flow_line_pending(std::string_view line, const std::set<std::string>& sent);
// A path as the text written into flow files.
std::string bso_path_text(const std::filesystem::path& p);

// The host and port to call the link at; none without a host.
std::optional<std::string> link_binkp_address(const LinkConfig& link);

}  // namespace ftn
