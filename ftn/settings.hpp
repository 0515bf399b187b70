// The FidoNet settings file ftn.toml: its records, their defaults and their
// reader. The checks that tie the records together are in links.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace ftn {

// The BSO flavour of a link's mail; it picks the outbound file names.
enum class Flavour : std::uint8_t { Normal = 0, Crash = 1, Direct = 2, Hold = 3, Immediate = 4 };
// How packets for a link travel: plain, or in ZIP bundles.
enum class Archive : std::uint8_t { None = 0, Zip = 1 };

// The words of ftn.toml, lower case only.
std::optional<Flavour> flavour_from_name(std::string_view name);
std::string_view flavour_name(Flavour f) noexcept;
std::optional<Archive> archive_from_name(std::string_view name);
std::string_view archive_name(Archive a) noexcept;

struct NetworkConfig {
  std::string name;
  FtnAddress address;
  std::vector<FtnAddress> akas;
  std::vector<std::uint16_t> zones;
  std::optional<std::string> origin;

  bool operator==(const NetworkConfig&) const = default;
};

struct LinkConfig {
  std::string network;
  FtnAddress address;
  std::optional<std::string> host;
  std::optional<std::string> session_password;
  std::optional<std::string> packet_password;
  Archive archive = Archive::None;
  Flavour flavour = Flavour::Normal;
  std::vector<std::string> areas;
  bool poll = true;
  bool route_netmail = true;
  bool allow_plain = true;
  bool auto_add_areas = false;

  bool operator==(const LinkConfig&) const = default;
};

struct FtnConfig {
  std::string system_name;
  std::string sysop;
  std::string location;
  std::string nodelist_flags = "CM,IBN";
  std::filesystem::path inbound;
  std::filesystem::path secure_inbound;
  std::filesystem::path outbound;
  std::filesystem::path temp;
  std::optional<std::filesystem::path> bad_dir;
  std::optional<std::filesystem::path> bad_area_file;
  std::string origin;
  std::string listen = "0.0.0.0:24554";
  std::uint64_t poll_interval_mins = 60;
  std::uint64_t packet_size_kb = 250;
  std::uint64_t bundle_size_kb = 250;
  std::uint64_t timeout_secs = 300;
  // What a caller without a session password may send: its largest file and
  // its whole session, in KiB (0: no limit). Such a caller is anybody who
  // reaches the port, so the limits keep a stranger from filling the disk.
  std::uint64_t non_secure_file_limit_kb = 10 * 1024;
  std::uint64_t non_secure_session_limit_kb = 50 * 1024;
  // A file is refused (for a later session) when receiving it would leave
  // less than this many MiB free where the inbound or the partial files are.
  std::uint64_t inbound_free_floor_mb = 100;
  bool allow_plain_auth = true;
  bool offer_cram_md5 = true;
  bool secure_echomail = false;
  std::optional<std::uint16_t> default_zone;
  std::uint32_t max_message_age_days = 60;
  std::vector<std::string> sysop_aliases = {"Sysop"};
  std::vector<NetworkConfig> network;
  std::vector<LinkConfig> link;

  bool operator==(const FtnConfig&) const = default;
};

// Reads the text of ftn.toml. A syntax error or a problem of a value is a
// tomledit::DocumentError whose text is the located message (line, column,
// the line, carets and the problem). The relations between entries are left
// to ftn_config_check.
FtnConfig ftn_config_parse(std::string_view text);
// Reads an already parsed document; `source` is its text, for the located
// message of a problem.
FtnConfig ftn_config_deserialize(const toml::table& doc, std::string_view source);

// A problem of loading ftn.toml: its what() is the whole text, "ftn.toml: "
// and the problem, or "reading " / "creating " with the path and the
// system's message.
class FtnSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads ftn.toml from the BBS folder: none when the file is absent;
// otherwise reads it, joins its relative folders and files to the BBS folder,
// creates inbound, secure_inbound, outbound and temp, and runs the check.
std::optional<FtnConfig> check_ftn_config(const std::filesystem::path& bbs_folder);

// A path of the settings: "/" and "\" both separate parts; one starting with
// "/" or a drive letter and ":" is kept, any other joined to the base.
std::filesystem::path resolve_settings_path(const std::filesystem::path& base,
                                            const std::filesystem::path& written);

}  // namespace ftn
