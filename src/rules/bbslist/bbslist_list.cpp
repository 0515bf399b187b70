/*
 * Converts table rows to entries and back, and builds the list that is shown. Loading reads every
 * row, drops those without a name, sorts so that the preferred row of a duplicate comes first,
 * keeps the first of each, and sorts again by name. The first sort therefore decides who wins, the
 * second only the display order.
 */
#include "rules/bbslist/bbslist_list.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/unicase.hpp"

namespace kestrove {

StoredEntry read_bbslist_row(const BbsListRow& row) {
  StoredEntry s;
  try {
    s.entry = entry_from_json(row.entry);
  } catch (const Error& e) {
    // A row without an entry: left out of the list, replaced by the next
    // message for its name. The sysop learns which row and why.
    spdlog::warn("bbslist: the stored entry of {} does not read: {}", row.name, e.joined());
    s.entry = Entry{};
  }
  s.created_by = row.created_by;
  s.created_at = row.created_at;
  s.created_on = row.created_on;
  s.updated_on = row.updated_on;
  s.local = row.local;
  return s;
}

void store_bbslist_entry(const Db& db, const StoredEntry& e) {
  BbsListRow row;
  row.entry = entry_to_json(e.entry);
  row.created_by = e.created_by;
  row.created_at = e.created_at;
  row.created_on = e.created_on;
  row.updated_on = e.updated_on;
  row.local = e.local;
  store_bbslist_row(db, e.entry.name, row);
}

std::optional<StoredEntry> find_bbslist_entry(const Db& db, std::string_view name) {
  auto row = find_bbslist_row(db, name);
  if (!row) return std::nullopt;
  return read_bbslist_row(*row);
}

// Lower-cases, then drops one trailing " bbs" and one leading "the ": "The Cave BBS" becomes "the
// cave", then "cave". "The BBS" ends as "the", too short for the second cut.
std::string bbslist_name_key(std::string_view name) {
  std::string k = unicode_lower(trim_unicode_space(name));
  if (k.size() >= 4 && k.compare(k.size() - 4, 4, " bbs") == 0) k.resize(k.size() - 4);
  if (k.size() >= 4 && k.compare(0, 4, "the ") == 0) k.erase(0, 4);
  return std::string(trim_unicode_space(k));
}

std::string bbslist_host_key(const Service& first) {
  // Port 0 is resolved first, so a telnet service with port 0 and one with port 23 at the same
  // address give the same key.
  unsigned port = first.port != 0 ? first.port : default_port(first.protocol);
  return unicode_lower(first.address) + ":" + std::to_string(port);
}

std::vector<StoredEntry> sort_and_dedup_bbs_list(std::vector<StoredEntry> rows) {
  std::erase_if(rows, [](const StoredEntry& s) { return s.entry.name.empty(); });
  std::stable_sort(rows.begin(), rows.end(), [](const StoredEntry& a, const StoredEntry& b) {
    if (a.local != b.local) return a.local;
    if (a.updated_on != b.updated_on) return a.updated_on > b.updated_on;
    return a.entry.name < b.entry.name;
  });
  std::set<std::pair<std::string, std::string>> names;
  std::set<std::string> hosts;
  std::vector<std::pair<std::string, StoredEntry>> kept;
  kept.reserve(rows.size());
  for (auto& s : rows) {
    // The poster is part of the key: two posters may each list a system of the same name, as long
    // as their first services differ.
    auto nk = std::make_pair(bbslist_name_key(s.entry.name), unicode_lower(s.created_by));
    if (names.count(nk)) continue;
    std::optional<std::string> hk;
    if (!s.entry.services.empty()) {
      hk = bbslist_host_key(s.entry.services.front());
      if (hosts.count(*hk)) continue;
    }
    // Keys are recorded only for rows that are kept, so a row dropped for its host does not block
    // a later one by name.
    names.insert(std::move(nk));
    if (hk) hosts.insert(*hk);
    std::string sort_key = unicode_lower(s.entry.name);
    kept.emplace_back(std::move(sort_key), std::move(s));
  }
  // Being stable, this keeps the local or newer row first among equal lower-cased names.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredEntry> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

std::vector<StoredEntry> load_bbs_list(const Db& db) {
  std::vector<BbsListRow> raw = all_bbslist_rows(db);
  std::vector<StoredEntry> rows;
  rows.reserve(raw.size());
  for (const auto& r : raw) rows.push_back(read_bbslist_row(r));
  return sort_and_dedup_bbs_list(std::move(rows));
}

}  // namespace kestrove

