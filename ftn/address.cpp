#include "ftn/address.hpp"

#include <ostream>

#include "ftn/error.hpp"
#include "ftn/text.hpp"

namespace ftn {
namespace {

std::optional<std::uint16_t> read_number(std::string_view piece) {
  return text::parse_decimal<std::uint16_t>(text::trim(piece));
}

}  // namespace

FtnAddress parse_ftn_address(std::string_view given, const std::optional<FtnAddress>& fallback) {
  auto fail = [&]() { return FtnError(FtnErrorKind::BadAddress, std::string(given)); };
  std::string_view s = text::trim(given);

  std::optional<std::string> domain;
  if (auto at = s.find('@'); at != std::string_view::npos) {
    std::string d = text::ascii_lower(text::trim(s.substr(at + 1)));
    if (!d.empty()) domain = std::move(d);
    s = s.substr(0, at);
  }

  std::optional<std::string_view> zone_piece, net_piece;
  if (auto c = s.find(':'); c != std::string_view::npos) {
    zone_piece = s.substr(0, c);
    s = s.substr(c + 1);
  }
  if (auto sl = s.find('/'); sl != std::string_view::npos) {
    net_piece = s.substr(0, sl);
    s = s.substr(sl + 1);
  }
  std::string_view node_piece = s;
  std::optional<std::string_view> point_piece;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    node_piece = s.substr(0, dot);
    point_piece = s.substr(dot + 1);
  }

  FtnAddress a;
  if (zone_piece) {
    auto v = read_number(*zone_piece);
    if (!v) throw fail();
    a.zone = *v;
  }
  if (net_piece) {
    auto v = read_number(*net_piece);
    if (!v) throw fail();
    a.net = *v;
  }
  {
    auto v = read_number(node_piece);
    if (!v) throw fail();
    a.node = *v;
  }
  if (point_piece && !point_piece->empty()) {
    auto v = read_number(*point_piece);
    if (!v) throw fail();
    a.point = *v;
  }
  if (!zone_piece) {
    if (!fallback) throw fail();
    a.zone = fallback->zone;
  }
  if (!net_piece) {
    if (!fallback) throw fail();
    a.net = fallback->net;
  }
  if (domain) {
    a.domain = std::move(domain);
  } else if (fallback) {
    a.domain = fallback->domain;
  }
  return a;
}

std::string format_ftn_address(const FtnAddress& a) {
  std::string s = fmt::format("{}:{}/{}", a.zone, a.net, a.node);
  if (a.point != 0) s += fmt::format(".{}", a.point);
  if (a.domain) {
    s += '@';
    s += *a.domain;
  }
  return s;
}

std::string ftn_address_debug(const FtnAddress& a) {
  return fmt::format("FtnAddress {{ zone: {}, net: {}, node: {}, point: {}, domain: {} }}", a.zone,
                     a.net, a.node, a.point,
                     a.domain ? fmt::format("Some(\"{}\")", *a.domain) : std::string("None"));
}

bool ftn_address_matches(const FtnAddress& a, const FtnAddress& b) {
  if (a.zone != b.zone || a.net != b.net || a.node != b.node || a.point != b.point) return false;
  if (!a.domain || !b.domain) return true;
  return text::iequals(*a.domain, *b.domain);
}

FtnAddress without_point(const FtnAddress& a) {
  FtnAddress c = a;
  c.point = 0;
  return c;
}

std::ostream& operator<<(std::ostream& os, const FtnAddress& a) {
  return os << format_ftn_address(a);
}

}  // namespace ftn
