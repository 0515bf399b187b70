#include "web/address.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>

#include "session/accept.hpp"

namespace kestrove {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim_ws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// IPv4 first, then IPv6 (no zone index); mapped IPv6 addresses as IPv4.
std::optional<ip::address> parse_ip(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  std::string s(text);
  auto v4 = ip::make_address_v4(s, ec);
  if (!ec) return ip::address(v4);
  auto v6 = ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return plain_address(ip::address(v6));
}

bool entry_matches(std::string_view entry, const ip::address& addr) {
  entry = trim_ws(entry);
  std::optional<uint32_t> prefix;
  size_t slash = entry.find('/');
  std::string_view host = entry;
  if (slash != std::string_view::npos) {
    host = trim_ws(entry.substr(0, slash));
    std::string_view bits = trim_ws(entry.substr(slash + 1));
    if (!bits.empty() && bits.front() == '+') bits.remove_prefix(1);
    if (bits.empty()) return false;
    uint64_t v = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
      if (v > 0xffffffffu) return false;
    }
    prefix = uint32_t(v);
  }
  auto net = parse_ip(host);
  if (!net || net->is_v4() != addr.is_v4()) return false;
  if (!prefix) return *net == addr;
  std::vector<unsigned char> a, b;
  if (addr.is_v4()) {
    auto x = addr.to_v4().to_bytes(), y = net->to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = addr.to_v6().to_bytes(), y = net->to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (*prefix > a.size() * 8) return false;
  size_t whole = *prefix / 8, rest = *prefix % 8;
  for (size_t i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  if (rest) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  return true;
}

bool trusted(const std::vector<std::string>& list, const ip::address& addr) {
  for (const auto& e : list)
    if (entry_matches(e, addr)) return true;
  return false;
}

// Four parts of 0 to 255 without leading zeros: the text inet_ntop would
// write for it, so nothing to parse and write again.
bool canonical_dotted_quad(std::string_view t) {
  size_t i = 0;
  for (int part = 1;; ++part) {
    const size_t start = i;
    unsigned v = 0;
    while (i < t.size() && i - start < 3 && t[i] >= '0' && t[i] <= '9') v = v * 10 + unsigned(t[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && t[start] == '0')) return false;
    if (part == 4) return i == t.size();
    if (i == t.size() || t[i] != '.') return false;
    ++i;
  }
}

}  // namespace

std::string ip_canonical(std::string_view text) {
  if (canonical_dotted_quad(text)) return std::string(text);
  std::string_view t = text;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  auto a = parse_ip(t);
  if (!a) return std::string(text);
  if (a->is_v4()) {
    // As inet_ntop writes it, without its trip through printf: every
    // request asks for its peer's address more than once.
    const auto bytes = a->to_v4().to_bytes();
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) out += '.';
      out += std::to_string(unsigned(bytes[i]));
    }
    return out;
  }
  return a->to_string();
}

bool trusted_proxy_match(const std::vector<std::string>& list, std::string_view text) {
  if (list.empty()) return false;
  auto a = parse_ip(text);
  return a && trusted(list, *a);
}

std::string client_address(const std::vector<std::string>& list, const SocketAddr& peer,
                           const HttpHeaders& headers) {
  const std::string peer_ip = ip_canonical(peer.ip);
  auto peer_addr = parse_ip(peer_ip);
  if (list.empty() || !peer_addr || !trusted(list, *peer_addr)) return peer_ip;
  auto lines = headers.all("x-forwarded-for");
  if (!lines.empty()) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::string_view v = http_plain_ascii(*line) ? *line : std::string_view();
      // Entries right to left; a line that is not plain counts as empty.
      for (;;) {
        size_t comma = v.rfind(',');
        std::string_view entry = trim_ws(comma == std::string_view::npos ? v : v.substr(comma + 1));
        auto a = parse_ip(entry);
        if (!a) return peer_ip;
        if (!trusted(list, *a)) return a->to_string();
        if (comma == std::string_view::npos) break;
        v = v.substr(0, comma);
      }
    }
    return peer_ip;
  }
  if (auto real = headers.get("x-real-ip"); real && http_plain_ascii(*real))
    if (auto a = parse_ip(trim_ws(*real))) return a->to_string();
  return peer_ip;
}

}  // namespace kestrove
