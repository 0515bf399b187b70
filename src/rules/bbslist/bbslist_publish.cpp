/*
 * Posts this BBS's own list entry as a message when it is due, and runs the job that posts and
 * then imports. bbslist_publish builds the entry and takes a fingerprint of it together with the
 * sender, then compares that with the stored record of the last post to let bbslist_due decide.
 * Only an entry that is to go out gets its totals counted and its body written. The record is
 * replaced last, after the post, so a post that throws leaves the old record in place.
 */
#include "rules/bbslist/bbslist_publish.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "rules/bbslist/bbslist_import.hpp"
#include "rules/bbslist/bbslist_own.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"

namespace kestrove {

namespace {

using nlohmann::json;

constexpr const char* kPublishedKey = "bbslist:published";

// Held from reading the record of the last post to writing the new one, so
// the command and the scheduler never both find the entry due and post it
// twice.
std::mutex& publish_mutex() {
  static std::mutex m;
  return m;
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Minutes east of UTC as they stood at that moment, daylight saving included: 7200 seconds east
// gives 120, and places west of UTC give negative numbers.
int32_t utc_offset_minutes(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

void line(std::string& out, std::string_view label, std::string_view value) {
  // The colon counts towards the 15 columns, so "Name:" is followed by ten spaces and values line
  // up in column 16.
  std::string l = std::string(label) + ":";
  while (l.size() < 15) l += ' ';
  out += l;
  out += value;
  out += "\r\n";
}

// "1994-03-07" and "1994-03-07T12:00" both give "03/07/94". Anything that does not start with a
// full date gives an empty string, and the caller then leaves the Birth line out.
std::string birth_line(const std::string& first_online) {
  if (first_online.size() < 10) return "";
  std::string head = first_online.substr(0, 10);
  // The cut at ten bytes can fall inside a multi-byte character.
  if (!utf8_valid(head)) return "";
  std::tm tm{};
  const char* end = strptime(head.c_str(), "%Y-%m-%d", &tm);
  // strptime stops at the first character it cannot use, so the end is checked too: "1994-3-7xx"
  // is refused for its tail.
  if (end == nullptr || *end != '\0') return "";
  char buf[16];
  std::strftime(buf, sizeof buf, "%m/%d/%y", &tm);
  return buf;
}

// Empty optional fields and a port of 0 are left out instead of being written as blanks. The
// library keeps object keys sorted, so the order of these assignments does not affect the output.
json exchange_json(const Entry& e) {
  json o = json::object();
  o["description"] = e.description;
  if (!e.first_online.empty()) o["first_online"] = e.first_online;
  o["location"] = e.location;
  o["name"] = e.name;
  json nets = json::array();
  for (const auto& n : e.networks) nets.push_back({{"address", n.address}, {"name", n.name}});
  o["network"] = nets;
  json svcs = json::array();
  for (const auto& s : e.services) {
    json j = json::object();
    j["address"] = s.address;
    if (!s.description.empty()) j["description"] = s.description;
    if (s.port != 0) j["port"] = s.port;
    j["protocol"] = s.protocol;
    svcs.push_back(j);
  }
  o["service"] = svcs;
  o["software"] = e.software;
  json sysops = json::array();
  for (const auto& s : e.sysops) {
    json j = json::object();
    if (!s.email.empty()) j["email"] = s.email;
    j["name"] = s.name;
    sysops.push_back(j);
  }
  o["sysop"] = sysops;
  o["terminal"] = {{"nodes", e.nodes}, {"types", e.terminal_types}};
  const Totals& t = e.totals;
  o["total"] = {{"dirs", t.dirs},   {"doors", t.doors}, {"files", t.files}, {"msgs", t.msgs},
                {"storage", t.storage}, {"subs", t.subs}, {"users", t.users}};
  if (!e.web_site.empty()) o["web_site"] = e.web_site;
  return o;
}

}  // namespace

std::string bbslist_sender(const Config& cfg) {
  const std::string& p = cfg.main.bbslist.posted_by;
  // A posted_by of nothing but white space counts as unset. The result may still be empty, which
  // bbslist_publish refuses.
  return clean_text(trim_unicode_space(p).empty() ? cfg.main.bbs.sysop : p, 25);
}

std::string bbslist_fingerprint(const std::string& sender, const Entry& e) {
  // The sender is part of the digest, so a new poster name alone makes the entry count as changed.
  return md5_hex(sender + "\n" + entry_to_json(e));
}

bool bbslist_due(int64_t now, int64_t last, bool changed, uint32_t republish_days) {
  // Saturating: a stored time far in the past or future never wraps.
  const __int128 age = static_cast<__int128>(now) - last;
  // A change posted 80000 seconds after the last post waits; at 86400 it goes out. A last post in
  // the future gives a negative age, which is not due either way.
  if (changed) return age >= 86400;
  return republish_days != 0 && age >= static_cast<__int128>(republish_days) * 86400;
}

std::string bbslist_message_body(const Entry& e) {
  std::string b;
  line(b, "Name", e.name);
  if (std::string birth = birth_line(e.first_online); !birth.empty()) line(b, "Birth", birth);
  if (!e.software.empty()) line(b, "Software", e.software);
  for (size_t i = 0; i < e.sysops.size(); ++i) {
    line(b, "Sysop", e.sysops[i].name);
    // Only the first sysop's address gets a line here; the JSON block carries the address of each
    // sysop who has one.
    if (i == 0 && !e.sysops[i].email.empty()) line(b, "e-mail", e.sysops[i].email);
  }
  if (!e.web_site.empty()) line(b, "Web-site", e.web_site);
  if (!e.location.empty()) line(b, "Location", e.location);
  for (const auto& s : e.services) {
    // Services of other protocols appear only in the JSON block.
    if (ascii_lower(s.protocol) != "telnet") continue;
    line(b, "Telnet", s.address);
    if (s.port != 23 && s.port != 0) line(b, "Port", std::to_string(s.port));
  }
  for (const auto& n : e.networks) {
    line(b, "Network", n.name);
    line(b, "Address", n.address);
  }
  for (const auto& t : e.terminal_types) line(b, "Terminal", t);
  const auto num = [&](const char* label, uint64_t v) {
    if (v != 0) line(b, label, std::to_string(v));
  };
  num("Nodes", e.nodes);
  num("Msgs", e.totals.msgs);
  num("Files", e.totals.files);
  num("Users", e.totals.users);
  num("Subs", e.totals.subs);
  num("Dirs", e.totals.dirs);
  num("Xtrns", e.totals.doors);
  for (const auto& d : e.description) line(b, "Desc", d);
  b += "\r\n";
  b += "json-begin\r\n";
  std::string js = exchange_json(e).dump(2, ' ', true, json::error_handler_t::replace);
  for (char c : js) {
    if (c == '\n') b += "\r\n";
    else b += c;
  }
  b += "\r\njson-end\r\n";
  b += "--- Kestrove " KESTROVE_VERSION " bbslist\r\n";
  return b;
}

std::optional<std::string> bbslist_publish(const Config& cfg, const Db& db, bool force) {
  const BbsList& bl = cfg.main.bbslist;
  if (!force && !bl.publish) return std::nullopt;
  const std::string area = bbslist_area(cfg);
  Entry e = own_bbslist_entry(cfg);
  std::string sender = bbslist_sender(cfg);
  // Taken before the totals are filled in; otherwise each new message or user would make the entry
  // look changed.
  const std::string fingerprint = bbslist_fingerprint(sender, e);

  std::lock_guard lock(publish_mutex());
  const int64_t now = now_unix();
  int64_t last = 0;
  std::string stored;
  // The record is the Unix time, a space and the fingerprint. With no record, or one without a
  // space, the stored fingerprint stays empty and the time 0, so the entry counts as changed and
  // long overdue.
  if (auto v = kv_get(db, kPublishedKey)) {
    size_t sp = v->find(' ');
    if (sp != std::string::npos) {
      last = parse_signed(v->substr(0, sp)).value_or(0);
      stored = v->substr(sp + 1);
    }
  }
  if (!force && !bbslist_due(now, last, stored != fingerprint, bl.republish_days)) return std::nullopt;
  e.totals = own_bbslist_totals(cfg, db);
  sender = bbslist_sender(cfg);
  if (sender.empty()) throw Error("no name to post under: set [bbs] sysop or [bbslist] posted_by");

  Msg m;
  m.area = area;
  m.from_name = sender;
  m.to_name = "SBL";
  m.subject = e.name;
  m.date = now;
  m.tz = utc_offset_minutes(now);
  m.body = bbslist_message_body(e);
  m.msgid = "<bbslist." + std::to_string(now) + "@" + ascii_lower(cfg.main.bbs.qwk_id) + ">";
  m.origin = "local";
  Msg posted = post_msg(db, m);
  kv_set(db, kPublishedKey, std::to_string(now) + " " + fingerprint);
  return "BBS list: posted this BBS's entry (" + e.name + ") to " + area + " as message " +
         std::to_string(posted.num);
}

// Posting comes first, and an exception from it ends the job before the import starts.
std::string bbslist_job(const Config& cfg, const Db& db) {
  auto posted = bbslist_publish(cfg, db, false);
  ImportSummary sum = bbslist_import(cfg, db);
  return posted ? *posted + "; " + sum.text() : sum.text();
}

}  // namespace kestrove
