#include "ftn/links.hpp"

#include <fmt/format.h>

#include "ftn/error.hpp"
#include "ftn/text.hpp"

namespace ftn {
namespace {

std::u32string upper_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = textkit::utf8_next(s, i);
    if (c >= 'a' && c <= 'z') c -= 32;
    out.push_back(c);
  }
  return out;
}

std::size_t specificity(std::string_view pattern) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char32_t c = textkit::utf8_next(pattern, i);
    if (c != '*' && c != '?') ++n;
  }
  return n;
}

bool same_numbers(const FtnAddress& a, const FtnAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

}  // namespace

bool area_pattern_matches(std::string_view pattern_text, std::string_view tag_text) {
  const std::u32string p = upper_code_points(pattern_text);
  const std::u32string t = upper_code_points(tag_text);
  std::size_t ti = 0, pi = 0;
  std::optional<std::size_t> star;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++ti;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi;
      star_t = ti;
      ++pi;
    } else if (star) {
      ++star_t;
      ti = star_t;
      pi = *star + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

const LinkConfig* best_link_for_tag(const FtnConfig& cfg, std::string_view tag) {
  const LinkConfig* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& link : cfg.link) {
    bool matched = false;
    std::size_t score = 0;
    for (const auto& pat : link.areas) {
      if (!area_pattern_matches(pat, tag)) continue;
      score = matched ? std::max(score, specificity(pat)) : specificity(pat);
      matched = true;
    }
    if (!matched) continue;
    if (!best || score > best_score) {
      best = &link;
      best_score = score;
    }
  }
  return best;
}

const LinkConfig* ftn_find_link(const FtnConfig& cfg, const FtnAddress& a) {
  for (const auto& link : cfg.link) {
    if (ftn_address_matches(link.address, a)) return &link;
  }
  return nullptr;
}

const NetworkConfig* network_for_zone(const FtnConfig& cfg, std::uint16_t zone) {
  for (const auto& n : cfg.network) {
    for (auto z : n.zones) {
      if (z == zone) return &n;
    }
  }
  for (const auto& n : cfg.network) {
    if (n.address.zone == zone) return &n;
  }
  return nullptr;
}

const LinkConfig* netmail_route(const FtnConfig& cfg, const FtnAddress& dest) {
  for (const auto& link : cfg.link) {
    const FtnAddress& la = link.address;
    if (la.zone != dest.zone || la.net != dest.net || la.node != dest.node || la.point != 0) continue;
    FtnAddress probe = dest;
    probe.point = 0;
    if (ftn_address_matches(la, probe)) return &link;
  }
  const NetworkConfig* net = network_for_zone(cfg, dest.zone);
  if (!net) return nullptr;
  for (const auto& link : cfg.link) {
    if (link.route_netmail && text::iequals(link.network, net->name)) return &link;
  }
  return nullptr;
}

FtnAddress with_network_domain(const FtnAddress& a, std::string_view network_name) {
  FtnAddress c = a;
  if (network_name.empty()) {
    c.domain.reset();
  } else {
    c.domain = text::ascii_lower(network_name);
  }
  return c;
}

std::optional<FtnAddress> own_address_in_network(const FtnConfig& cfg, std::string_view name) {
  for (const auto& n : cfg.network) {
    if (text::iequals(n.name, name)) return with_network_domain(n.address, n.name);
  }
  return std::nullopt;
}

std::vector<FtnAddress> own_addresses(const FtnConfig& cfg) {
  std::vector<FtnAddress> out;
  for (const auto& n : cfg.network) {
    out.push_back(with_network_domain(n.address, n.name));
    for (const auto& aka : n.akas) out.push_back(with_network_domain(aka, n.name));
  }
  return out;
}

bool is_own_address(const FtnConfig& cfg, const FtnAddress& a) {
  for (const auto& own : own_addresses(cfg)) {
    if (same_numbers(own, a) && ftn_address_matches(own, a)) return true;
  }
  return false;
}

bool is_sysop_name(const FtnConfig& cfg, std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n.empty()) return false;
  if (text::iequals(n, text::trim(cfg.sysop))) return true;
  for (const auto& alias : cfg.sysop_aliases) {
    if (text::iequals(n, text::trim(alias))) return true;
  }
  return false;
}

std::filesystem::path ftn_bad_dir(const FtnConfig& cfg) {
  if (cfg.bad_dir) return *cfg.bad_dir;
  return cfg.temp / "bad";
}

Bso bso_for_config(const FtnConfig& cfg) {
  Bso b;
  b.outbound = cfg.outbound;
  b.stale_after = std::chrono::seconds(43200);
  if (cfg.default_zone) {
    b.default_zone = *cfg.default_zone;
  } else if (!cfg.network.empty()) {
    b.default_zone = cfg.network.front().address.zone;
  } else {
    b.default_zone = 1;
  }
  return b;
}

std::uint64_t connect_timeout_secs(const FtnConfig& cfg) {
  return std::max<std::uint64_t>(cfg.timeout_secs, 5);
}

void ftn_config_check(const FtnConfig& cfg) {
  auto fail = [](std::string t) { return FtnError(FtnErrorKind::Config, std::move(t)); };
  if (cfg.network.empty()) throw fail("no [[network]] configured");
  for (const auto& link : cfg.link) {
    bool known = false;
    for (const auto& n : cfg.network) known = known || text::iequals(link.network, n.name);
    if (!known) {
      throw fail(fmt::format("link {} names unknown network {}", format_ftn_address(link.address),
                             link.network));
    }
    if (link.packet_password && link.packet_password->size() > 8) {
      throw fail(fmt::format("link {}: packet password longer than 8",
                             format_ftn_address(link.address)));
    }
  }
}

}  // namespace ftn
