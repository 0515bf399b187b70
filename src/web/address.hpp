// Whose request is it: the client address behind the reverse proxies the
// sysop trusts, for the lock-out, the filter lists and the activity log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace kestrove {

// An IPv4-mapped IPv6 address as IPv4; other addresses in their usual text
// form (dotted quad, compressed IPv6); text that is no address unchanged.
std::string ip_canonical(std::string_view ip);
// True when an entry of `[servers] trusted_proxies` (an address, or
// address/prefix-bits) holds the IP; entries that do not parse are skipped.
bool trusted_proxy_match(const std::vector<std::string>& list, std::string_view ip);
// The client's IP: the peer's, unless the peer is a trusted proxy; then the
// first X-Forwarded-For entry from the right that is not itself a trusted
// proxy (any entry that is no address leaves the peer's), or, without any
// X-Forwarded-For line, a valid X-Real-IP.
std::string client_address(const std::vector<std::string>& trusted, const SocketAddr& peer,
                           const HttpHeaders& headers);

}  // namespace kestrove
