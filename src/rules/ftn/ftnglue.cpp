/*
 * Joins the FidoNet library's tosser and scanner to the local message base. In a toss, echomail is
 * converted, held in memory and imported as one batch when the packet ends, while netmail is
 * posted at once to the user it is for. In a scan, local messages not yet exported become outbound
 * ones and are marked afterwards. Each run has its own MsgBaseStore over settings that stay fixed,
 * so areas added by a toss live in the store's list until the settings are reloaded.
 */
#include "rules/ftn/ftnglue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "db/msgbatch.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/users.hpp"
#include "server/server.hpp"
#include "ftn/error.hpp"
#include "ftn/links.hpp"
#include "ftn/message.hpp"
#include "ftn/scan.hpp"
#include "ftn/text.hpp"

namespace kestrove {

namespace {

// Folds ASCII letters only; the netmail recipient test uses it for names as well as tags.
bool same_tag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ftn::text::ascii_lower(a[i]) != ftn::text::ascii_lower(b[i])) return false;
  return true;
}

// The first kludge with the keyword wins and later ones are ignored; nullopt means that none has
// it.
std::optional<std::string> first_kludge(const ftn::FtnMessage& m, std::string_view keyword) {
  for (const auto& k : m.kludges)
    if (auto v = ftn::kludge_value(k, keyword)) return v;
  return std::nullopt;
}

// Quotes and backslashes are escaped, so the values A"B and C give ["A\"B", "C"]; an empty list
// gives [].
std::string quoted_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s + "]";
}

}  // namespace

// "a\r\nb\rc" becomes "a\nb\nc": a CR writes the LF and skips one LF right after it, so a pair
// does not count twice. The result is never longer than the input, which makes the reserve enough.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Msg local_msg_from_ftn(const ftn::FtnMessage& m, std::string_view area, std::string_view network) {
  Msg out;
  out.area = std::string(area);
  out.from_name = m.from;
  out.to_name = m.to;
  out.subject = m.subject;
  // The one TZUTC rule of the FidoNet library (four digits HHMM), so the
  // age test of the toss and the stored zone never disagree.
  if (auto tz = first_kludge(m, "TZUTC")) out.tz = static_cast<int32_t>(ftn::tzutc_offset(*tz) / 60);
  // The zone has to be set before this, since the date in the message is local time. With tz at
  // -300 minutes, 12:00 becomes 12:00 plus 18000 seconds, stored as 17:00 UTC. A date that cannot
  // be parsed is replaced by the time of import.
  if (auto d = ftn::ftn_parse_date(m.date)) {
    out.date = ftn::date_time_as_utc_seconds(*d) - std::int64_t(out.tz) * 60;
  } else {
    out.date = now_unix();
  }
  // Stored bodies use CR LF. Going through plain LF first turns "a\rb" and "a\r\nb" alike into
  // "a\r\nb"; the extra fortieth in the reserve leaves room for the added CRs.
  const std::string lf = normalize_line_ends(m.text);
  out.body.reserve(lf.size() + lf.size() / 40);
  for (char c : lf) {
    if (c == '\n') out.body += '\r';
    out.body += c;
  }
  out.msgid = first_kludge(m, "MSGID").value_or("");
  out.reply_msgid = first_kludge(m, "REPLY").value_or("");
  // collect_unexported sends only messages whose origin is "local", so this value is what keeps
  // imported mail from going out again.
  out.origin = "ftn:" + std::string(network);
  out.from_net = ftn::format_ftn_address(m.orig);
  // Holds the kludges and routing lines in full, in this key order. dump() throws on strings that
  // are not valid UTF-8, so they have to be in UTF-8 by this point.
  nlohmann::ordered_json extra;
  extra["kludges"] = m.kludges;
  extra["path"] = ftn::format_net_node_lines("PATH:", m.path);
  extra["seen_by"] = ftn::format_net_node_lines("SEEN-BY:", m.seen_by);
  out.extra = extra.dump();
  return out;
}

// The index counts all configured areas, those without a tag too, and runs on through added_areas:
// with five configured, the first added one is 5. It holds for the whole run because the settings
// stay fixed and the list only grows at its end. Configured areas are found first.
std::optional<MsgBaseStore::Found> MsgBaseStore::find_area_by_tag(std::string_view tag) const {
  std::uint64_t index = 0;
  for (const auto& g : config_.groups) {
    for (const auto& a : g.area) {
      // An area with an empty tag is a local one and must not match, not even an empty tag asked
      // for.
      if (!a.ftn_tag.empty() && same_tag(a.ftn_tag, tag)) return Found{a.code, index, a.ftn_network};
      ++index;
    }
  }
  for (const auto& a : added_areas) {
    if (same_tag(a.tag, tag)) return Found{a.code, index, a.network};
    ++index;
  }
  return std::nullopt;
}

std::optional<ftn::EchoAreaRef> MsgBaseStore::area_by_tag(std::string_view tag) {
  auto f = find_area_by_tag(tag);
  if (!f) return std::nullopt;
  // Carries the tag as the caller wrote it; the other methods look the area up again from it,
  // ignoring case.
  return ftn::EchoAreaRef{std::string(tag), f->index};
}

namespace {
// The key of a message of the packet in MsgBaseStore::pending_keys_.
std::string pending_key(std::string_view area, std::string_view msgid) {
  // The area is folded but the Message-ID is kept byte for byte. The NUL between them keeps area
  // "ab" with id "c" apart from area "a" with id "bc".
  std::string k;
  k.reserve(area.size() + 1 + msgid.size());
  for (char c : area) k += ftn::text::ascii_lower(c);
  k += '\0';
  k += msgid;
  return k;
}
}  // namespace

bool MsgBaseStore::is_duplicate(const ftn::EchoAreaRef& area, std::string_view key) {
  auto f = find_area_by_tag(area.tag);
  if (!f) return false;
  // Messages of the current packet are not in the base until end_packet, so the waiting ones are
  // asked first. The key has to be the same text as the MSGID value that local_msg_from_ftn
  // stores, or neither test can match.
  if (pending_keys_.count(pending_key(f->code, key))) return true;
  try {
    return msgid_exists(db_, f->code, key);
  } catch (const std::exception& e) {
    // Taken as new: the store that follows meets the same base.
    spdlog::warn("toss: the duplicate check in {} could not be made: {}", f->code, e.what());
    return false;
  }
}

// No waiting set is needed here: store_netmail posts each message at once, so earlier ones of the
// same packet are already in the base.
bool MsgBaseStore::is_duplicate_netmail(std::string_view key) {
  try {
    return msgid_exists(db_, "MAIL", key);
  } catch (const std::exception& e) {
    // Taken as new: the store that follows meets the same base.
    spdlog::warn("toss: the duplicate check of a netmail could not be made: {}", e.what());
    return false;
  }
}

// Nothing reaches the database before end_packet. A message whose tag has no area is dropped.
void MsgBaseStore::store_echomail(const ftn::EchoAreaRef& area, const ftn::FtnMessage& msg) {
  auto f = find_area_by_tag(area.tag);
  if (!f) return;
  pending_.push_back(local_msg_from_ftn(msg, f->code, f->network));
  // Read back from pending_ so that the key has the stored area code and Message-ID; the two
  // containers must grow together.
  pending_keys_.insert(pending_key(pending_.back().area, pending_.back().msgid));
}

void MsgBaseStore::end_packet() {
  if (pending_.empty()) return;
  std::vector<Msg> batch;
  // Emptied before the import is tried, so that a failed batch is not carried into the next packet
  // and its keys do not make the retried messages look like duplicates.
  batch.swap(pending_);
  pending_keys_.clear();
  try {
    import_msgs(db_, batch);
  } catch (const std::exception& e) {
    // Nothing of the batch is kept: the packet stays in the inbound and the
    // next toss tries it again.
    std::string line = fmt::format("import into {}: {}", batch.front().area, e.what());
    log_lines.push_back(line);
    // netglue_ftn_toss catches FtnError alone; another type would skip the writing of log_lines
    // and the "toss: " text.
    throw ftn::FtnError(ftn::FtnErrorKind::Store, line);
  }
}

void MsgBaseStore::store_netmail(const ftn::FtnMessage& msg) {
  Msg m = local_msg_from_ftn(msg, "MAIL", "netmail");
  m.private_ = true;
  // The alias is tried first. A deleted user counts as not found, so a name that also stands for
  // the sysop can still reach the sysop's account.
  std::optional<User> to;
  try {
    if (auto u = user_by_alias(db_, msg.to); u && !u->deleted) to = u;
    if (!to) {
      const std::string_view name = ftn::text::trim(msg.to);
      const std::string_view bbs_sysop = ftn::text::trim(config_.main.bbs.sysop);
      if (same_tag(name, "sysop") || same_tag(name, bbs_sysop) || ftn::is_sysop_name(ftn_, name))
        to = find_sysop_user(db_, config_.main.bbs.sysop);
    }
  } catch (const std::exception& e) {
    spdlog::warn("toss: the recipient {} of a netmail could not be looked up: {}", msg.to, e.what());
    to.reset();
  }
  // An unknown recipient is logged without a throw, so one such letter does not stop the toss. A
  // failed post below does throw.
  if (!to) {
    log_lines.push_back(
        fmt::format("netmail for unknown user {} from {}", msg.to, ftn::format_ftn_address(msg.orig)));
    return;
  }
  m.to_user = to->id;
  try {
    post_msg(db_, m);
  } catch (const std::exception& e) {
    throw ftn::FtnError(ftn::FtnErrorKind::Store, fmt::format("netmail to {}: {}", msg.to, e.what()));
  }
}

namespace {

// normalize_line_ends in place: the text only shrinks.
void normalize_line_ends_in_place(std::string& text) {
  // Text without a CR is left untouched. The write position never passes the read position, so no
  // unread byte is overwritten: "a\r\nb" writes LF at 1, then b at 2, and is cut to 3.
  std::size_t out = text.find('\r');
  if (out == std::string::npos) return;
  for (std::size_t i = out; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

// Moves the strings out of the row, so callers must read what they need, such as origin and
// to_net, before the call.
ftn::OutboundMessage outbound_from_row(ExportRow&& m) {
  ftn::OutboundMessage o;
  o.from = std::move(m.from_name);
  o.to = std::move(m.to_name);
  o.subject = std::move(m.subject);
  o.body = std::move(m.body);
  normalize_line_ends_in_place(o.body);
  if (!m.reply_msgid.empty()) o.reply_msgid = std::move(m.reply_msgid);
  // A date no calendar holds would make a nonsense date text: it goes out as
  // the start of 1970 (with the message's offset).
  o.date_unix = ftn::utc_seconds_in_range(m.date) ? m.date : 0;
  // Minutes to seconds, in 64 bits so that the product cannot overflow: 330 gives 19800. An offset
  // of a full day or more, such as 1440, becomes 0.
  const std::int64_t off = std::int64_t(m.tz) * 60;
  o.offset_secs = off > -86400 && off < 86400 ? static_cast<std::int32_t>(off) : 0;
  o.id = m.id;
  return o;
}

// Hands each unexported row of the area to fn, which adds to out. A failed
// read is logged and the area gives none (the next scan offers them again).
void each_row_to_export(const Db& db, std::string_view area, std::vector<ftn::OutboundMessage>& out,
                        const std::function<void(ExportRow&&)>& fn) {
  // Marks where this area's messages begin, so a read that fails halfway removes only those and
  // keeps the areas collected before.
  const std::size_t before = out.size();
  try {
    for_each_unexported_row(db, area, "ftn", fn);
  } catch (const std::exception&) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    spdlog::warn("scan: the messages of {} could not be read: {}", area, current_exception_error().joined());
  }
}

}  // namespace

// Echo areas come first, with a tag on each message, then netmail, with a destination instead.
std::vector<ftn::OutboundMessage> MsgBaseStore::collect_unexported() {
  std::vector<ftn::OutboundMessage> out;
  for (const auto& g : config_.groups) {
    for (const auto& a : g.area) {
      if (a.ftn_tag.empty()) continue;
      const std::string_view origin = ftn::text::trim(a.origin_line);
      each_row_to_export(db_, a.code, out, [&](ExportRow&& m) {
        // Imported mail is never sent on, whatever its flag says.
        if (m.origin != "local") return;
        ftn::OutboundMessage& o = out.emplace_back(outbound_from_row(std::move(m)));
        o.tag = a.ftn_tag;
        if (!origin.empty()) o.origin_line = std::string(origin);
        o.plain_body = !a.add_tagline;
      });
    }
  }
  each_row_to_export(db_, "MAIL", out, [&](ExportRow&& m) {
    // The colon is required before parsing, as in 2:280/464; mail for local users or other kinds
    // of address is passed over and stays unexported.
    if (m.origin != "local" || m.to_net.find(':') == std::string::npos) return;
    std::optional<ftn::FtnAddress> dest;
    try {
      dest = ftn::parse_ftn_address(m.to_net);
    } catch (const ftn::FtnError&) {
      return;  // not a FidoNet address: not for this network
    }
    // dest was parsed above because the row is emptied here.
    ftn::OutboundMessage& o = out.emplace_back(outbound_from_row(std::move(m)));
    o.dest = std::move(dest);
  });
  return out;
}

// A failed mark is logged and not passed on: the packet is out, and the
// messages are offered again by the next scan.
void MsgBaseStore::mark_exported(std::int64_t id) {
  try {
    // The qualifier is needed: inside the class the method of the same name hides the free
    // function.
    kestrove::mark_exported(db_, id, "ftn");
  } catch (const std::exception&) {
    spdlog::warn("scan: message {} is in the outbound but could not be marked sent: {}", id,
                 current_exception_error().joined());
  }
}

void MsgBaseStore::mark_exported_all(const std::vector<std::int64_t>& ids) {
  try {
    kestrove::mark_exported(db_, ids, "ftn");
  } catch (const std::exception&) {
    spdlog::warn("scan: {} messages are in the outbound but could not be marked sent: {}", ids.size(),
                 current_exception_error().joined());
  }
}

std::string netglue_ftn_scan(const Config& config, const Db& db, const ftn::FtnConfig& ftn) {
  MsgBaseStore store(config, db, ftn);
  // FtnError is turned into Error with "scan: " in front; other exceptions pass unchanged.
  try {
    const ftn::ScanReport r = ftn::ftn_scan(ftn, store);
    return fmt::format("scanned {} echomail, {} netmail out", r.echomail, r.netmail);
  } catch (const ftn::FtnError& e) {
    throw Error(std::string("scan: ") + e.what());
  }
}

TossSummary netglue_ftn_toss(const Config& config, const Db& db, const ftn::FtnConfig& ftn) {
  MsgBaseStore store(config, db, ftn);
  std::optional<ftn::TossReport> report;
  // A failure is held back until the store's lines are in the activity log, then thrown. Past that
  // throw, report is sure to hold a value.
  std::optional<std::string> failed;
  try {
    report = ftn::ftn_toss(ftn, store);
  } catch (const ftn::FtnError& e) {
    failed = e.what();
  }
  for (const auto& l : store.log_lines) db_log(db, 0, l);
  TossSummary s;
  for (const auto& a : store.added_areas) s.new_tags.push_back(a.tag);
  if (failed) throw Error("toss: " + *failed);
  s.text = fmt::format("tossed {} echomail, {} netmail, {} dupes, {} too old, bad areas {}", report->echomail,
                       report->netmail, report->dupes, report->too_old, quoted_list(report->bad_areas));
  if (!s.new_tags.empty()) s.text += ", new areas " + quoted_list(s.new_tags);
  return s;
}

void run_ftn_toss_job(Server& s, const ftn::FtnConfig& cfg) {
  // Kept in a local for the whole run, since the store has only a reference to the settings.
  const auto snapshot = s.settings.get();
  const TossSummary summary = netglue_ftn_toss(*snapshot, s.db, cfg);
  db_log(s.db, 0, summary.text);
  if (summary.new_tags.empty()) return;
  // The mail is already stored, so a failed reload is logged and not thrown. Until a reload
  // succeeds, the next toss finds the new tags in areas.toml and takes over their codes.
  try {
    reload_config(s);
  } catch (const std::exception&) {
    db_log(s.db, 0, "new echo areas were added, but the settings could not be reloaded: " +
                        current_exception_error().joined());
  }
}

}  // namespace kestrove
