// Lookups over the loaded ftn.toml: which link takes an echo area or a
// netmail, which addresses are ours, whether a name is the sysop's, a few
// working values derived from the settings, and the check the file must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ftn/address.hpp"
#include "ftn/bso.hpp"
#include "ftn/settings.hpp"

namespace ftn {

// Whole-tag wildcard match ("*" any run, "?" one character), ASCII case
// ignored.
bool area_pattern_matches(std::string_view pattern, std::string_view tag);

// The optional results point into the given configuration; null is none.
const LinkConfig* best_link_for_tag(const FtnConfig& cfg, std::string_view tag);
const LinkConfig* ftn_find_link(const FtnConfig& cfg, const FtnAddress& a);
const LinkConfig* netmail_route(const FtnConfig& cfg, const FtnAddress& dest);
const NetworkConfig* network_for_zone(const FtnConfig& cfg, std::uint16_t zone);

std::optional<FtnAddress> own_address_in_network(const FtnConfig& cfg, std::string_view name);
std::vector<FtnAddress> own_addresses(const FtnConfig& cfg);
bool is_own_address(const FtnConfig& cfg, const FtnAddress& a);
bool is_sysop_name(const FtnConfig& cfg, std::string_view name);
// A copy whose domain is the network's name in lower case (none when empty).
FtnAddress with_network_domain(const FtnAddress& a, std::string_view network_name);

std::filesystem::path ftn_bad_dir(const FtnConfig& cfg);
Bso bso_for_config(const FtnConfig& cfg);
std::uint64_t connect_timeout_secs(const FtnConfig& cfg);

// The check after loading; fails with a Config error naming the first
// problem.
void ftn_config_check(const FtnConfig& cfg);

}  // namespace ftn
