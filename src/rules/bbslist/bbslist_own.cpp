/*
 * Builds this system's own list entry from the configuration and counts its totals. Explicit list
 * settings come first, with the general BBS settings, the server listeners and the exchange area
 * filling the gaps. An entry that others could not use, for want of a name, a service or a
 * callable address, throws an Error instead of being returned half filled. The totals are a
 * separate step because they need the database, and a count that fails there does not stop the
 * entry.
 */
#include "rules/bbslist/bbslist_own.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "db/counts.hpp"
#include "db/users.hpp"
#include "spdlog/spdlog.h"

namespace kestrove {

namespace {

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

uint16_t listen_port(std::string_view listen, std::string_view protocol) {
  // Searching from the right steps over the colons inside an IPv6 address such as "[::]:22".
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return default_port(protocol);
  std::string_view t = trim_unicode_space(listen.substr(colon + 1));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto n = parse_digits(t);
  if (!n || *n == 0 || *n > 65535) return default_port(protocol);
  return static_cast<uint16_t>(*n);
}

std::string first_online_of(std::string_view setting) {
  std::string t(trim_unicode_space(setting));
  if (t.empty()) return "";
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y-%m-%d", &tm);
  // strptime stops at the first character it cannot use, so the end must be reached: "2026-01-31x"
  // is refused.
  if (end == nullptr || *end != '\0') {
    throw Error("expected a year, a month and a day joined by \"-\"")
        .with("[bbslist] first_online \"" + t + "\" is not a date like 2026-01-31");
  }
  // The reader takes any day from 1 to 31; the month has to have it.
  const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  // "2026-02-30" passes strptime and is stopped here, while "2024-02-29" is a real day and goes
  // through.
  if (!day.ok()) {
    throw Error("that month has no such day")
        .with("[bbslist] first_online \"" + t + "\" is not a date like 2026-01-31");
  }
  return fmt::format("{:04}-{:02}-{:02}T00:00:00.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// The first area whose code matches in any letter case, or null. The pointer refers into cfg and
// must not outlive it.
const Area* find_list_area(const Config& cfg, std::string_view code) {
  for (const auto& g : cfg.groups)
    for (const auto& a : g.area)
      if (ascii_iequals(a.code, code)) return &a;
  return nullptr;
}

// Checks the form only, without looking anything up: an IPv6 address, or labels joined by dots.
// "bbs.example.org" passes; "localhost" has no dot, and "example.org." ends in an empty label, so
// both fail.
bool is_callable_address(std::string_view text) {
  if (!text.empty() && text.size() < 64) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  }
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Leaves the totals at zero; the caller adds them from own_bbslist_totals.
Entry own_bbslist_entry(const Config& cfg) {
  const Bbs& bbs = cfg.main.bbs;
  const BbsList& bl = cfg.main.bbslist;
  Entry e;
  e.name = clean_text(blank(bl.name) ? bbs.name : bl.name, 25);
  if (e.name.empty()) throw Error("the BBS has no name ([bbs] name)");

  for (const auto& s : bl.services) {
    Service out;
    out.protocol = ascii_lower(clean_text(s.protocol, 15));
    // A service without a protocol is skipped, so a setting made up of such items still ends in
    // the listener fallback below.
    if (out.protocol.empty()) continue;
    out.address = clean_text(blank(s.address) ? bbs.hostname : s.address, 35);
    out.port = s.port != 0 ? s.port : default_port(s.protocol);
    out.description = clean_text(s.description, 15);
    e.services.push_back(std::move(out));
  }
  // The listeners count only when the settings gave no service at all; the two sources are never
  // mixed.
  if (e.services.empty()) {
    const std::pair<const char*, const std::string*> listeners[] = {
        {"telnet", &cfg.main.servers.telnet},
        {"ssh", &cfg.main.servers.ssh},
        {"rlogin", &cfg.main.servers.rlogin}};
    for (const auto& [proto, listen] : listeners) {
      if (blank(*listen)) continue;
      e.services.push_back({proto, clean_text(bbs.hostname, 35), listen_port(*listen, proto), ""});
    }
  }
  // Cutting comes before the address check, so a bad address beyond the twentieth service does not
  // refuse the entry.
  if (e.services.size() > 20) e.services.resize(20);
  if (e.services.empty())
    throw Error(
        "no services to list: switch on telnet, ssh or rlogin in [servers], or set [bbslist] services");
  for (const auto& s : e.services)
    if (!is_callable_address(s.address))
      throw Error("\"" + s.address +
                  "\" is not an address other people can call: set [bbs] hostname to the BBS's "
                  "public host name (or [bbslist] services)");

  for (const auto& n : bl.networks) {
    Network out{clean_text(n.name, 15), clean_text(n.address, 25)};
    if (out.name.empty()) continue;
    if (e.networks.size() < 10) e.networks.push_back(std::move(out));
  }
  if (e.networks.empty()) {
    // Without configured networks, the exchange area's hub names one, with this system's QWK id as
    // the address. An unknown area or one without a hub leaves the list empty.
    const Area* area = find_list_area(cfg, trim_unicode_space(bl.area));
    if (area && !area->qwk_hub.empty()) {
      std::string name = ascii_iequals(area->qwk_hub, "vert") ? "DOVE-Net" : clean_text(area->qwk_hub, 15);
      e.networks.push_back({name, clean_text(bbs.qwk_id, 25)});
    }
  }
  e.first_online = first_online_of(bl.first_online);
  e.software = clean_text(blank(bl.software) ? "Kestrove" : bl.software, 15);
  e.location = clean_text(bbs.location, 30);
  e.web_site = clean_text(bl.web_site, 40);
  e.sysops = {{clean_text(bbs.sysop, 25), clean_text(bl.email, 40)}};
  e.nodes = bbs.nodes;
  e.terminal_types = {"TTY", "ANSI"};
  for (const auto& line : bl.description) {
    std::string c = clean_text(line, 50);
    // Blank lines are passed over before the count, so the limit of five applies to lines with
    // text.
    if (c.empty()) continue;
    if (e.description.size() < 5) e.description.push_back(std::move(c));
  }
  return e;
}

namespace {

// The entry carries a number for each total: one that cannot be read is 0
// there, and the log says which and why.
uint64_t entry_count(const Db& db, const char* what, int64_t (*count)(const Db&)) {
  try {
    int64_t v = count(db);
    // A negative count would become a huge unsigned number, so it is stored as 0.
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  } catch (const Error& e) {
    spdlog::warn("bbslist: counting {} for the own entry: {}", what, e.what());
    return 0;
  }
}

}  // namespace

// Areas, file areas and doors are counted from the configuration, and users, messages and files
// from the database. Storage is not counted and stays 0.
Totals own_bbslist_totals(const Config& cfg, const Db& db) {
  Totals t;
  t.users = entry_count(db, "users", count_users);
  for (const auto& g : cfg.groups) t.subs += g.area.size();
  t.dirs = cfg.file_areas.size();
  for (const auto& s : cfg.door_sections) t.doors += s.door.size();
  t.msgs = entry_count(db, "messages", count_live_msgs);
  t.files = entry_count(db, "files", count_file_records);
  return t;
}

}  // namespace kestrove
