// QWK and REP packets: the ZIP archives around the message files. Writing
// builds a whole archive in memory (deflate level 6, fixed times, so the same
// input always gives the same bytes); reading takes a whole archive in memory
// and never unpacks more than 256 MiB of file data, whatever the archive
// claims. Failures are thrown as QwkError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qwk/message.hpp"
#include "qwk/net.hpp"

namespace qwk {

// One named file of a packet.
struct QwkFile {
  std::string name;
  std::string content;
  bool operator==(const QwkFile&) const = default;
};

// The packet's BBS and receiver.
struct OfflinePacketInfo {
  // The id is held in upper case.
  OfflinePacketInfo(std::string_view bbs_id, std::string bbs_name, std::string user_name);

  std::string bbs_id;
  std::string bbs_name;
  std::string location;
  std::string phone;
  std::string sysop;
  std::string user_name;
  std::string software = "Kestrove";
  std::string version;  // this build's version unless changed
  std::optional<QwkFile> welcome;
  std::optional<QwkFile> news;
  std::optional<QwkFile> goodbye;
  bool qwke = true;  // HEADERS.DAT, long conference names, QWKE messages
  bool utf8 = true;  // UTF-8 messages allowed (only with qwke)
};

// One entry of the caller's conference list.
struct QwkConference {
  std::string code;  // the local area code; not written into the packet
  std::string name;
  uint16_t number = 0;
};

// One index record: the 1-based 128-byte block of MESSAGES.DAT where a
// message's header block starts (block 1 is the packet's own block).
struct NdxEntry {
  uint16_t conference = 0;
  uint32_t block = 0;
  bool operator==(const NdxEntry&) const = default;
};

// ---- Writing ----------------------------------------------------------------

// A packet for a caller's offline mail.
std::string qwk_write_packet(const OfflinePacketInfo& info, const std::vector<QwkConference>& conferences,
                             const std::vector<QwkMessage>& messages, const QwkTime& created);
// The REP for a hub, with the hub's switches.
std::string rep_for_hub(const HubConfig& hub, const std::vector<QwkMessage>& messages);
// A REP: "ID.MSG" and, with headers_dat, HEADERS.DAT.
std::string rep_write(std::string_view bbs_id, const std::vector<QwkMessage>& messages,
                      bool headers_dat, bool qwke, bool utf8);

struct BuiltMessages {
  std::string messages;  // the message file, first block included
  std::string headers;   // HEADERS.DAT
  std::vector<NdxEntry> index;  // one per message, in message order
};
BuiltMessages qwk_build_messages(std::string_view first_block, const std::vector<QwkMessage>& messages,
                                 const QwkWriteOptions& options);

// Five bytes per entry: the block as a Microsoft binary format single, then
// the low byte of the conference.
std::string ndx_encode(const std::vector<NdxEntry>& entries);
// A ZIP archive holding the files in list order.
std::string zip_write_files(const std::vector<QwkFile>& files);

// ---- Reading -----------------------------------------------------------------

// The most file data one packet may yield.
inline constexpr uint64_t kMaxPacketBytes = 268435456;

// CONTROL.DAT as read.
struct QwkControl {
  std::string bbs_name;
  std::string city;
  std::string phone;
  std::string sysop;
  std::string bbs_id;
  std::string created;
  std::string user_name;
  std::vector<std::pair<uint16_t, std::string>> conferences;
  std::optional<std::string> welcome;
  std::optional<std::string> news;
  std::optional<std::string> goodbye;
  bool operator==(const QwkControl&) const = default;
};

struct QwkPacket {
  std::vector<QwkMessage> messages;  // MESSAGES.DAT in file order
  std::optional<QwkControl> control;
  std::optional<std::string> door_id;
  std::map<std::string, std::vector<NdxEntry>> indexes;  // by upper-case name
  std::map<std::string, std::string> other_files;        // by upper-case name
};

struct QwkRep {
  std::string bbs_id;  // the id in the REP's first block, as written
  std::vector<QwkMessage> messages;
};

QwkPacket qwk_read_packet(std::string_view bytes);
// A REP as a ZIP archive or as a bare message file. With an expected id, the
// archive must hold "ID.MSG" and its first block must name that id.
QwkRep rep_read(std::string_view bytes, std::optional<std::string_view> expected_id = std::nullopt);
// A REP this system wrote for the hub (rep_for_hub), read so that writing
// its messages again gives the same bytes: e-mail comes back from its
// NETMAIL form with the recipient and the address it had.
QwkRep hub_rep_read(std::string_view bytes, std::string_view hub_id);

// Upper-case base name -> content, folders skipped, at most `limit` bytes of
// file data in all ("packet too large" past it).
std::map<std::string, std::string> zip_read_files(std::string_view bytes,
                                                  uint64_t limit = kMaxPacketBytes);
// The same for the entries `wanted` takes (by that name) alone: the others
// are never unpacked. Past `limit`, `too_large` is the bad-packet error's text.
std::map<std::string, std::string> zip_read_some(std::string_view bytes,
                                                 const std::function<bool(const std::string&)>& wanted,
                                                 uint64_t limit, std::string_view too_large);
// What a reply packet may unpack to: its message file and HEADERS.DAT. A
// caller's replies fill a small fraction of it; a zip bomb stops there.
inline constexpr uint64_t kMaxRepBytes = 16u << 20;
// The text after the last '/' or '\'.
std::string zip_entry_basename(std::string_view name);
QwkControl control_dat_parse(std::string_view bytes);
std::vector<NdxEntry> ndx_decode(std::string_view bytes);

}  // namespace qwk
