/*
 * Feeds the BBS list table from the messages of one exchange area and keeps this system's own row
 * in it. The import walks the area in batches from a stored pointer, lets one_message decide what
 * each list message does to the table, and counts the outcomes. Stale rows are pruned after that,
 * and the local row is rewritten last. The table and the stored pointer carry all state between
 * runs, so an interrupted run resumes after its last finished batch.
 */
#include "rules/bbslist/bbslist_import.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "rules/bbslist/bbslist_list.hpp"
#include "rules/bbslist/bbslist_message.hpp"
#include "rules/bbslist/bbslist_own.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"

namespace kestrove {

namespace {

enum class Outcome { New, Updated, Removed, Ignored };

bool same_poster(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_iequals(a, b);
}

// A row belongs to whoever created it: an update or removal has to come from the same poster and
// place, and a local row is never changed from here.
Outcome one_message(const Db& db, const Msg& m, bool remove, int64_t now) {
  // Cutting to 31 instead of 30 lets the next check see an overlong name: 35 characters become 31
  // and are refused, not shortened into some other system's name.
  std::string name = clean_text(m.subject, 31);
  if (name.empty() || utf8_length(name) > 30) return Outcome::Ignored;
  std::string poster = clean_text(m.from_name, 25);
  std::string place = clean_text(m.from_net, 60);
  // A date in the future is held at now; stored as sent, it would make the poster's later,
  // correctly dated messages look old and be ignored.
  const int64_t held = std::clamp<int64_t>(m.date, 0, now);
  auto existing = find_bbslist_entry(db, name);
  if (existing) {
    if (existing->local) return Outcome::Ignored;
    if (!same_poster(poster, existing->created_by) || !same_poster(place, existing->created_at))
      return Outcome::Ignored;
    if (m.date < existing->updated_on) return Outcome::Ignored;
    // Removal is settled before the body is parsed, so it needs no valid entry in the message.
    if (remove) {
      delete_bbslist_row(db, name);
      return Outcome::Removed;
    }
    auto read = parse_bbslist_message(name, m.body);
    if (!read) return Outcome::Ignored;
    StoredEntry row = *existing;
    // The stored spelling of the name stays, even when the message writes it in other letter case.
    std::string kept_name = existing->entry.name;
    row.entry = std::move(*read);
    row.entry.name = kept_name;
    row.updated_on = held;
    // An unreadable old row has no name of its own; the column's is used.
    if (row.entry.name.empty()) {
      auto raw = find_bbslist_row(db, name);
      row.entry.name = raw ? raw->name : name;
    }
    store_bbslist_entry(db, row);
    return Outcome::Updated;
  }
  if (remove || poster.empty()) return Outcome::Ignored;
  // The cap stops new rows only; updates and removals were handled above and still work on a full
  // table.
  if (count_bbslist_rows(db) >= kMaxListRows) return Outcome::Ignored;
  auto read = parse_bbslist_message(name, m.body);
  if (!read) return Outcome::Ignored;
  StoredEntry row;
  row.entry = std::move(*read);
  row.created_by = poster;
  row.created_at = place;
  row.created_on = held;
  row.updated_on = held;
  store_bbslist_entry(db, row);
  return Outcome::New;
}

}  // namespace

std::string ImportSummary::text() const {
  return fmt::format("BBS list: {} new, {} updated, {} removed, {} ignored, {} dropped as inactive",
                     new_, updated, removed, ignored, dropped);
}

std::string bbslist_area(const Config& cfg) {
  const BbsList& bl = cfg.main.bbslist;
  if (!bl.enabled) throw Error("the BBS list is switched off ([bbslist] enabled = false in kestrove.toml)");
  std::string code(trim_unicode_space(bl.area));
  if (code.empty()) throw Error("[bbslist] area is not set: give the code of the SYNCDATA area in areas.toml");
  const Area* a = find_list_area(cfg, code);
  if (!a) throw Error("[bbslist] area " + code + ": there is no such area in areas.toml");
  // Gives the code as the area itself spells it, which can differ in case from the setting.
  return a->code;
}

ImportSummary bbslist_import(const Config& cfg, const Db& db) {
  const std::string area = bbslist_area(cfg);
  const int64_t now = now_unix();
  const std::string key = "bbslist:ptr:" + ascii_upper(area);
  int64_t ptr = 0;
  if (auto v = kv_get(db, key)) ptr = parse_signed(*v).value_or(0);
  auto [live, highest] = area_counts(db, area);
  (void)live;
  // A pointer beyond the area's highest number, say 500 where the highest is 40, would hide new
  // messages, so reading restarts from the beginning.
  if (highest < ptr) ptr = 0;

  ImportSummary sum;
  for (;;) {
    std::vector<Msg> batch = msgs_after(db, area, ptr, kImportBatchSize);
    if (batch.empty()) break;
    for (const auto& m : batch) {
      // The pointer moves before the filter below; otherwise a batch of unrelated messages would
      // be fetched again without end.
      ptr = m.num;
      std::string_view to = trim_unicode_space(m.to_name);
      bool post = ascii_iequals(to, "SBL");
      bool remove = ascii_iequals(to, "SBL-REMOVE");
      if ((!post && !remove) || m.origin == "local") continue;
      ++sum.total;
      switch (one_message(db, m, remove, now)) {
        case Outcome::New: ++sum.new_; break;
        case Outcome::Updated: ++sum.updated; break;
        case Outcome::Removed: ++sum.removed; break;
        case Outcome::Ignored: ++sum.ignored; break;
      }
    }
    kv_set(db, key, std::to_string(ptr));
  }
  const uint32_t days = cfg.main.bbslist.max_age_days;
  if (days != 0) {
    sum.dropped = static_cast<uint64_t>(delete_stale_bbslist_rows(db, now - int64_t(days) * 86400));
  }
  refresh_local_entry(cfg, db);
  return sum;
}

void refresh_local_entry(const Config& cfg, const Db& db) {
  ensure_bbslist_table(db);
  std::optional<Entry> own;
  if (cfg.main.bbslist.enabled) {
    try {
      own = own_bbslist_entry(cfg);
    } catch (const Error& e) {
      // An entry that cannot be built is not listed; publishing reports why
      // in its own line, so here it is only a debug record.
      spdlog::debug("bbslist: the BBS's own entry is not listed: {}", e.joined());
      own.reset();
    }
  }
  // With the list off or the entry not buildable, no local row may stay behind.
  if (!own) {
    delete_local_bbslist_rows(db, std::nullopt);
    return;
  }
  // The totals must be in place before the comparison with the stored entry below.
  own->totals = own_bbslist_totals(cfg, db);
  auto found = find_bbslist_entry(db, own->name);
  // A row of that name from another poster lends no dates to the local one.
  if (found && !found->local) found.reset();
  delete_local_bbslist_rows(db, std::string_view(own->name));
  const int64_t now = now_unix();
  StoredEntry row;
  row.entry = *own;
  if (found) {
    row.created_on = found->created_on;
    // The date moves only when the content does: one more user gives now, an identical entry keeps
    // its old date.
    row.updated_on = found->entry == *own ? found->updated_on : now;
  } else {
    row.created_on = now;
    row.updated_on = now;
  }
  const BbsList& bl = cfg.main.bbslist;
  row.created_by = clean_text(trim_unicode_space(bl.posted_by).empty() ? cfg.main.bbs.sysop : bl.posted_by, 25);
  row.created_at = clean_text(cfg.main.bbs.qwk_id, 60);
  row.local = true;
  store_bbslist_entry(db, row);
}

}  // namespace kestrove
