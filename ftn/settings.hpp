// The FidoNet settings file ftn.toml: its records, their defaults and their
// reader. The checks that tie the records together are in links.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"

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

}  // namespace ftn
