// FidoNet addresses: zone:net/node[.point][@domain], their text form and the
// domain rule by which two addresses are the same.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ftn {

struct FtnAddress {
  std::uint16_t zone = 0;
  std::uint16_t net = 0;
  std::uint16_t node = 0;
  std::uint16_t point = 0;
  // Lower case when it comes from parsing; none when not given.
  std::optional<std::string> domain;

  bool operator==(const FtnAddress&) const = default;
};

// Parses zone:net/node[.point][@domain]. With a default, a missing zone, net
// or domain is taken from it; without one, zone and net must be written.
// Fails with a BadAddress error carrying the text exactly as given.
FtnAddress parse_ftn_address(std::string_view text,
                             const std::optional<FtnAddress>& fallback = std::nullopt);

// zone:net/node, then ".point" when the point is not 0, then "@domain".
std::string format_ftn_address(const FtnAddress& a);

// The debugging form: the type's name and its five fields.
std::string ftn_address_debug(const FtnAddress& a);

// The domain rule: equal zone, net, node and point, and either address has
// no domain or both domains are equal up to ASCII letter case.
bool ftn_address_matches(const FtnAddress& a, const FtnAddress& b);

// A copy with point 0.
FtnAddress without_point(const FtnAddress& a);

// Lets test frameworks print addresses readably.
std::ostream& operator<<(std::ostream& os, const FtnAddress& a);

}  // namespace ftn

template <>
struct fmt::formatter<ftn::FtnAddress> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ftn::FtnAddress& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ftn::format_ftn_address(a), ctx);
  }
};
