// Bringing an existing Synchronet BBS in: its users, messages, e-mail, file
// lists, last-read pointers and bulletin views, matched by code to the
// areas configured here. Synchronet's files are only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "db/handle.hpp"
#include "db/records.hpp"
#include "roda/ini.hpp"
#include "roda/smb.hpp"

namespace kestrove {

inline constexpr std::string_view kRodaUsage =
    "kestrove import-roda RODA_DIR [-d FOLDER] [--users] [--messages] [--mail] [--files] "
    "[--bulletins-seen] [--dry-run] [--roda-data DIR]";

struct RodaImportOptions {
  std::optional<std::filesystem::path> roda_data;
  bool users = false;
  bool messages = false;
  bool mail = false;
  bool files = false;
  bool bulletins_seen = false;
  bool dry_run = false;
};

// The words after "import-roda": the options and the Synchronet folder.
std::pair<RodaImportOptions, std::string> parse_roda_options(const std::vector<std::string>& words);

struct SkipCounts {
  std::string reason;
  uint64_t deleted = 0;
  uint64_t votes = 0;
  uint64_t compressed = 0;
  uint64_t damaged = 0;
};
void note_damaged(SkipCounts& s, const std::exception& e);
std::string skip_summary(const SkipCounts& s);

// ---- Users --------------------------------------------------------------------

struct RodaUser {
  int64_t number = 0;
  std::string alias, full_name, note1, email, location, birth, gender, note2;
  uint32_t misc = 0;
  std::string editor, protocol, cur_sub, cur_dir;
  int64_t last_on = 0, first_on = 0, calls = 0, posts = 0, upload_bytes = 0, uploads = 0,
          download_bytes = 0, downloads = 0;
  std::string password;
  uint8_t level = 0;
  std::array<std::string, 4> flags;
  std::string exempt, restrict;
  int64_t credits = 0;
  int64_t expire = 0;
};

std::vector<RodaUser> parse_user_tab(std::string_view text);
std::vector<RodaUser> read_user_tab(const std::filesystem::path& file);
int64_t parse_roda_time(std::string_view text);
std::string parse_roda_birth(std::string_view text);
std::string roda_user_note(const RodaUser& u);
bool roda_user_deleted(const RodaUser& u);
// The local record made of a Synchronet user (id 0).
User roda_local_user(const RodaUser& r, const Config& c, int64_t now);

// ---- Messages -------------------------------------------------------------------

using RodaUserMap = std::map<int64_t, int64_t>;

// Synchronet's line ends made CR LF (the end-of-file marks taken off); in a
// namespace of its own beside the FidoNet glue's LF form.
namespace roda {
std::string normalize_line_ends(std::string_view text);
}
std::vector<std::pair<uint16_t, uint16_t>> parse_net_nodes(const std::vector<std::string>& texts);
std::optional<int64_t> roda_user_from_field(const RodaUserMap& users, const SmbHeader& h, uint16_t type);
// A Synchronet message as a local row (Msg with the columns the import writes).
Msg roda_msg_from_header(const RodaUserMap& users, const SmbHeader& h, std::string_view area,
                         std::string_view ftn_network, std::string_view qwk_hub);

// ---- Pointers and bulletins -----------------------------------------------------------

struct RodaPointer {
  std::string code;
  int64_t ptr = 0;
  int64_t last = 0;
  bool newscan = true;
};
std::vector<RodaPointer> read_subs_pointers(const std::vector<IniSection>& ini);

struct BulletinViews {
  std::string name;
  std::vector<std::pair<int64_t, int64_t>> views;  // (user number, view time)
};
std::vector<BulletinViews> read_bulletin_views(const std::vector<IniSection>& ini);

// ---- The run --------------------------------------------------------------------

std::vector<std::string> import_roda(const std::string& folder, const RodaImportOptions& opts,
                                     const Config& c, const Db& db);
// The command: words from "import-roda" on; prints the report to `out`.
void import_roda_command(const std::vector<std::string>& words, const Config& c, const Db& db,
                         std::ostream& out);

}  // namespace kestrove
