/*
 * Turns the body of one list message into an entry, or into nothing when it is not usable. The
 * body is split into lines up to the tear line; a JSON block between its two markers is tried
 * first, and the key-colon-value lines serve when no block gives an object. Both readers clean and
 * cap what they take, dropping bad values instead of failing. The finished entry then has to carry
 * the message's own name and at least one service.
 */
#include "rules/bbslist/bbslist_message.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Trimmed, an optional "+", then digits only, within 64 bits.
std::optional<uint64_t> plain_number(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_digits(t);
}

uint64_t number_or_zero(std::string_view text) { return plain_number(text).value_or(0); }

uint16_t port_number(std::string_view text) {
  uint64_t n = number_or_zero(text);
  // Out of range gives 0 instead of wrapping: 65559 cast directly would come out as 23.
  return n < 65536 ? static_cast<uint16_t>(n) : 0;
}

// Reads month/day/two-digit year: "07/04/94" gives 1994-07-04T00:00:00.000Z, and years 00 to 69
// fall in 2000 to 2069. Pieces that are not numbers are skipped, and exactly three numbers must
// remain; a four-digit year gives an empty date.
std::string birth_date(std::string_view value) {
  std::vector<uint64_t> nums;
  size_t start = 0;
  for (;;) {
    size_t slash = value.find('/', start);
    std::string_view piece =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto n = plain_number(piece); n && *n <= 4294967295u) nums.push_back(*n);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (nums.size() != 3) return "";
  uint64_t m = nums[0], d = nums[1], y = nums[2];
  if (m < 1 || m > 12 || d < 1 || d > 31 || y > 99) return "";
  uint64_t year = y >= 70 ? 1900 + y : 2000 + y;
  return fmt::format("{:04}-{:02}-{:02}T00:00:00.000Z", year, m, d);
}

// The keys handled in from_text all fit 4 to 8 characters of a-z and "-"; a new key outside that
// shape would be skipped until this check is widened.
bool valid_key(std::string_view k) {
  if (k.size() < 4 || k.size() > 8) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// Line order matters: port and rate lines change the latest service, an address line the latest
// network, and an e-mail line the first sysop. Of a repeated single-value key, the last line
// counts.
Entry from_text(std::string_view key_name, const std::vector<std::string>& lines) {
  Entry e;
  e.name = clean_text(key_name, 31);
  for (const auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = ascii_lower(trim_unicode_space(std::string_view(line).substr(0, colon)));
    std::string_view value = std::string_view(line).substr(colon + 1);
    if (!valid_key(key)) continue;
    if (key == "software") e.software = clean_text(value, 15);
    else if (key == "location") e.location = clean_text(value, 30);
    else if (key == "web-site") e.web_site = clean_text(value, 60);
    else if (key == "birth") e.first_online = birth_date(value);
    else if (key == "sysop") {
      if (e.sysops.size() < 5) e.sysops.push_back({clean_text(value, 25), ""});
    } else if (key == "e-mail") {
      if (!e.sysops.empty()) e.sysops.front().email = clean_text(value, 60);
    } else if (key == "telnet") {
      if (e.services.size() < 20) e.services.push_back({"telnet", clean_text(value, 60), 23, ""});
    } else if (key == "number") {
      if (e.services.size() < 20) e.services.push_back({"modem", clean_text(value, 60), 0, ""});
    } else if (key == "port") {
      if (!e.services.empty()) e.services.back().port = port_number(value);
    } else if (key == "maxrate") {
      // For a service other than a modem the rate is read as its port. A modem's rate is ignored,
      // since the entry has no field for it.
      if (!e.services.empty() && e.services.back().protocol != "modem")
        e.services.back().port = port_number(value);
    } else if (key == "minrate") {
      if (!e.services.empty() && plain_number(value) == 65535u) {
        Service& s = e.services.back();
        s.protocol = "telnet";
        size_t sep = s.address.find("://");
        if (sep != std::string::npos) {
          std::string addr = s.address;
          s.protocol = clean_text(std::string_view(addr).substr(0, sep), 15);
          s.address = clean_text(std::string_view(addr).substr(sep + 3), 60);
        }
        s.port = default_port(s.protocol);
      }
    } else if (key == "network") {
      if (e.networks.size() < 10) e.networks.push_back({clean_text(value, 15), ""});
    } else if (key == "address") {
      if (!e.networks.empty()) e.networks.back().address = clean_text(value, 25);
    } else if (key == "terminal") {
      if (e.terminal_types.size() < 5) e.terminal_types.push_back(clean_text(value, 15));
    } else if (key == "nodes") {
      e.nodes = static_cast<uint32_t>(std::min<uint64_t>(number_or_zero(value), 9999));
    } else if (key == "users") e.totals.users = number_or_zero(value);
    else if (key == "subs") e.totals.subs = number_or_zero(value);
    else if (key == "dirs") e.totals.dirs = number_or_zero(value);
    else if (key == "xtrns") e.totals.doors = number_or_zero(value);
    else if (key == "msgs") e.totals.msgs = number_or_zero(value);
    else if (key == "files") e.totals.files = number_or_zero(value);
    else if (key == "megs") {
      uint64_t n = number_or_zero(value);
      // Megabytes become bytes, so 3 gives 3145728. From 17592186044416 on the product would
      // overflow, and the largest value is stored instead.
      e.totals.storage = n > kU64Max / 1048576 ? kU64Max : n * 1048576;
    } else if (key == "desc") {
      if (e.description.size() < 10) e.description.push_back(clean_text(value, 250));
    }
  }
  // Blank items go only now, after all lines: a port line below a blank telnet line lands on that
  // blank service and leaves with it, instead of altering the service before.
  std::erase_if(e.sysops, [](const Sysop& s) { return s.name.empty(); });
  std::erase_if(e.services, [](const Service& s) { return s.address.empty(); });
  std::erase_if(e.networks, [](const Network& n) { return n.name.empty(); });
  return e;
}

template <class F>
void first_elements(const json& obj, const char* key, size_t n, F&& each) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  size_t k = 0;
  for (const auto& el : *it) {
    // The limit counts elements looked at, not accepted: with a limit of 5, a sixth sysop is not
    // read even if the first five had no name.
    if (k++ >= n) break;
    each(el);
  }
}

// Missing keys and wrong types become empty text or 0. The name comes from the block itself, so
// parse_bbslist_message must compare it with the message's.
Entry from_json(const json& o) {
  Entry e;
  e.name = json_text_field(o, "name", 31);
  e.software = json_text_field(o, "software", 15);
  e.location = json_text_field(o, "location", 30);
  e.web_site = json_text_field(o, "web_site", 60);
  e.first_online = json_text_field(o, "first_online", 28);
  first_elements(o, "sysop", 5, [&](const json& el) {
    Sysop s{json_text_field(el, "name", 25), json_text_field(el, "email", 60)};
    if (!s.name.empty()) e.sysops.push_back(std::move(s));
  });
  first_elements(o, "service", 20, [&](const json& el) {
    Service s;
    s.protocol = json_text_field(el, "protocol", 15);
    s.address = json_text_field(el, "address", 60);
    uint64_t port = json_count_field(el, "port");
    s.port = port < 65536 ? static_cast<uint16_t>(port) : 0;
    s.description = json_text_field(el, "description", 15);
    if (!s.protocol.empty() && !s.address.empty()) e.services.push_back(std::move(s));
  });
  if (auto t = o.find("terminal"); t != o.end() && t->is_object()) {
    e.nodes = static_cast<uint32_t>(std::min<uint64_t>(json_count_field(*t, "nodes"), 9999));
    first_elements(*t, "types", 5, [&](const json& el) {
      if (!el.is_string()) return;
      std::string s = clean_text(el.get_ref<const std::string&>(), 15);
      if (!s.empty()) e.terminal_types.push_back(std::move(s));
    });
  }
  first_elements(o, "network", 10, [&](const json& el) {
    Network n{json_text_field(el, "name", 15), json_text_field(el, "address", 25)};
    if (!n.name.empty()) e.networks.push_back(std::move(n));
  });
  first_elements(o, "description", 10, [&](const json& el) {
    // Empty strings are kept here so that gaps between paragraphs survive; those at the end are
    // removed afterwards.
    if (el.is_string()) e.description.push_back(clean_text(el.get_ref<const std::string&>(), 250));
  });
  while (!e.description.empty() && e.description.back().empty()) e.description.pop_back();
  if (auto t = o.find("total"); t != o.end() && t->is_object()) {
    e.totals.users = json_count_field(*t, "users");
    e.totals.subs = json_count_field(*t, "subs");
    e.totals.dirs = json_count_field(*t, "dirs");
    e.totals.doors = json_count_field(*t, "doors");
    e.totals.msgs = json_count_field(*t, "msgs");
    e.totals.files = json_count_field(*t, "files");
    // Taken as given, unlike the megs line of the text form, which is multiplied up to bytes.
    e.totals.storage = json_count_field(*t, "storage");
  }
  return e;
}

// The deepest nesting of the text's containers (outside strings): a block
// far deeper than any entry is refused before the parser builds it.
size_t nesting_depth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets behind it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Counts the new level before comparing: "[[1],[2]]" gives 2.
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The fields read here nest three deep at most (the object, its service list, one service), so 64
// leaves ample room for unknown keys.
constexpr size_t kMaxJsonDepth = 64;

bool ascii_trimmed_iequals(std::string_view line, std::string_view word) {
  return ascii_iequals(trim_unicode_space(line), word);
}

}  // namespace

std::string json_text_field(const json& v, const char* key, size_t limit) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end()) return "";
  if (it->is_string()) return clean_text(it->get_ref<const std::string&>(), limit);
  // Asked before the signed case, because is_number_integer is also true for unsigned numbers and
  // a value above the int64_t range would turn negative there.
  if (it->is_number_unsigned()) return clean_text(std::to_string(it->get<uint64_t>()), limit);
  if (it->is_number_integer()) return clean_text(std::to_string(it->get<int64_t>()), limit);
  if (it->is_number_float()) return clean_text(fmt::format("{}", it->get<double>()), limit);
  return "";
}

// Brings any JSON number or numeric string into range: -5 gives 0, 2.9 gives 2, "12" gives 12.
uint64_t json_count_field(const json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > 0)) return 0;  // negative, zero or NaN
    // This is 2 to the 64th; converting a double that large to uint64_t is undefined, so it is
    // caught before the cast.
    if (d >= 18446744073709551616.0) return kU64Max;
    return static_cast<uint64_t>(std::trunc(d));
  }
  if (it->is_string()) return plain_number(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<Entry> parse_bbslist_message(std::string_view name, std::string_view body) {
  if (body.size() > kMaxListBody) return std::nullopt;
  const std::string key_name = clean_text(name, 31);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = body.find('\n', start);
    std::string line(body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "---" || line.rfind("--- ", 0) == 0) break;  // the tear line ends the reading
    lines.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::optional<size_t> begin, end;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A later marker replaces an earlier one, so the last begin and the last end count.
    if (ascii_trimmed_iequals(lines[i], "json-begin")) begin = i;
    if (ascii_trimmed_iequals(lines[i], "json-end")) end = i;
  }
  std::optional<Entry> built;
  // At least one line must lie between the markers: begin 3 and end 4 hold no block.
  if (begin && end && *begin + 1 < *end) {
    std::string joined;
    for (size_t i = *begin + 1; i < *end; ++i) {
      // Lines are joined with a space because JSON allows no raw line break inside a string; a
      // string wrapped by the mailer still parses.
      if (!joined.empty() || i > *begin + 1) joined += ' ';
      joined += lines[i];
    }
    if (nesting_depth(joined) <= kMaxJsonDepth) {
      // With exceptions off, malformed text yields a discarded value and the reading falls back to
      // the text lines.
      json v = json::parse(joined, nullptr, false);
      if (!v.is_discarded() && v.is_object()) built = from_json(v);
    }
  }
  if (!built) {
    std::vector<std::string> text_lines = lines;
    // Block lines also contain colons, so the text reader gets only what stands above the begin
    // marker.
    if (begin) text_lines.resize(*begin);
    built = from_text(key_name, text_lines);
  }
  const Entry& e = *built;
  if (e.name.empty() || utf8_length(e.name) > 30) return std::nullopt;
  // Matters for a JSON block, whose name may differ; the text reader takes its name from the
  // message. A block refused here is not retried as text.
  if (e.name.size() != key_name.size() || !ascii_iequals(e.name, key_name)) return std::nullopt;
  if (e.services.empty()) return std::nullopt;
  return built;
}

}  // namespace kestrove
