// The packets behind the callers' offline mail: what goes into a QWK packet
// under which conference numbers and the pointers it moves, and the replies
// of an uploaded REP into their areas.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <charconv>

#include "base/error.hpp"
#include "qwknet/qwknet.hpp"
#include "rules/access.hpp"
#include "rules/msgs/msgbase.hpp"
#include "server/server.hpp"
#include "db/log.hpp"
#include "db/msgs.hpp"
#include "db/readptrs.hpp"
#include "db/users.hpp"

namespace kestrove {

namespace {
// Passed to msgs_after as the row limit of one area; private mail is fetched by another call and
// doesn't go through it.
constexpr int64_t kPerArea = 2000;

// Runs a database step of the packet code and turns its failure into a store error that carries
// the original exception, so a caller of the packet functions has one error type to handle.
template <class F>
auto as_store_error(F&& f) {
  try {
    return f();
  } catch (const qwk::QwkError&) {
    // A QwkError already has its own kind, so it goes on unwrapped.
    throw;
  } catch (const std::exception&) {
    throw qwk::QwkError::store(std::current_exception());
  }
}
}  // namespace

// The stored text has to be one whole unsigned decimal: "+250" gives 250 and "0" stays 0, while
// "250x", or "4294967296" which overflows 32 bits, falls back to 5000.
uint32_t qwk_packet_limit(const Db& db, int64_t user_id) {
  std::optional<std::string> v;
  try {
    v = kv_get(db, "qwk_max:" + std::to_string(user_id));
  } catch (const std::exception& e) {
    spdlog::warn("qwk: the packet limit of user {} could not be read: {}", user_id, e.what());
    return 5000;  // an unreadable limit counts as never set
  }
  if (!v) return 5000;
  std::string_view t = *v;
  // std::from_chars accepts no plus sign, so one is removed first.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 5000;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 5000;
  return n;
}

PointerMap offline_start_pointers(const Config& config, const Db& db, const User& user) {
  PointerMap out;
  for (const Group& g : config.groups)
    for (const Area& a : g.area) {
      const bool in_scan = get_scan(db, user.id, a.code, a.default_scan);
      const int64_t p = in_scan ? get_lastread(db, user.id, a.code) : area_counts(db, a.code).second;
      out[a.code] = uint32_t(std::max<int64_t>(p, 0));
    }
  const auto mail = mail_for_user(db, user.id, false);
  uint32_t mp = 0;
  bool unread = false;
  for (const Msg& m : mail)
    if (!m.read) {
      // One below the first unread mail, because conference_messages takes the numbers above the
      // pointer. With 4 read, 7 unread and 9 read the pointer is 6, and both 7 and 9 are packed.
      mp = uint32_t(m.num) - 1;
      unread = true;
      break;
    }
  // With nothing unread the pointer rests on the last mail, which relies on the list being in
  // ascending number order. An empty mailbox leaves it at 0.
  if (!unread && !mail.empty()) mp = uint32_t(mail.back().num);
  out["mail"] = mp;
  return out;
}

std::vector<qwk::QwkConference> qwk_conferences(const Config& config, const Db& db, std::string_view alias) {
  // A failed lookup passes on: the conferences of a level-0 caller would
  // refuse the caller's replies to the others as unknown.
  std::optional<User> u;
  try {
    u = user_by_alias(db, alias);
  } catch (const std::exception& e) {
    throw to_error(e).with(fmt::format("qwk: user {} could not be read", alias));
  }
  const User user = u ? *u : user_default();
  const AccessCtx ctx = access_ctx_outside(user, "qwk");
  std::vector<qwk::QwkConference> out;
  uint32_t n = 0;
  for (size_t gi = 0; gi < config.groups.size(); ++gi) {
    const Group& g = config.groups[gi];
    if (user.level < g.level) {
      // The areas of a closed group still use up their numbers, so a conference number means the
      // same area for callers of different levels. After a closed first group of 3 areas the next
      // group starts at 4.
      n += uint32_t(g.area.size());
      continue;
    }
    for (const Area& a : g.area) {
      ++n;
      // Conference numbers are 16 bits wide; 65536 would wrap to 0 in the cast below, which is the
      // number of private mail.
      if (n > 65535) return out;
      if (can_read_area(config.groups, ctx, gi, a)) out.push_back({a.code, a.name, uint16_t(n)});
    }
  }
  return out;
}

namespace {

std::vector<qwk::QwkMessage> conference_messages(const Db& db, const std::optional<User>& user,
                                                 const std::string& code, uint32_t pointer) {
  std::vector<Msg> rows;
  if (code == "mail") {
    if (!user) return {};
    for (Msg& m : mail_for_user(db, user->id, false))
      if (uint32_t(m.num) > pointer) rows.push_back(std::move(m));
  } else {
    rows = msgs_after(db, code, pointer, kPerArea);
  }
  std::vector<qwk::QwkMessage> out;
  for (const Msg& m : rows) out.push_back(qwk_msg_from_local(m));
  return out;
}

}  // namespace

OfflinePacket build_offline_packet(const Config& config, const Db& db, const qwk::OfflinePacketInfo& info,
                                   const PointerMap& start, std::optional<uint64_t> limit,
                                   const qwk::QwkTime& now) {
  const auto conferences = as_store_error([&] { return qwk_conferences(config, db, info.user_name); });
  const auto user = as_store_error([&] { return user_by_alias(db, info.user_name); });
  // Private mail is conference 0 and comes first, so a low limit is spent on it before the
  // conferences.
  std::vector<std::pair<uint16_t, std::string>> work{{0, "mail"}};
  for (const auto& c : conferences) work.emplace_back(c.number, c.code);
  OfflinePacket out;
  // An area that gets nothing into the packet keeps its start pointer.
  out.pointers = start;
  std::vector<qwk::QwkMessage> packed;
  bool full = false;
  for (const auto& [number, code] : work) {
    if (full) break;
    const auto it = start.find(code);
    const uint32_t from = it == start.end() ? 0 : it->second;
    auto messages = as_store_error([&] { return conference_messages(db, user, code, from); });
    for (auto& m : messages) {
      // Tested before a message is added, so one that doesn't fit leaves its area's pointer at the
      // last packed message and can go into a later packet. A limit of 0 packs nothing.
      if (limit && packed.size() >= *limit) {
        full = true;
        break;
      }
      m.conference = number;
      uint32_t& p = out.pointers[code];
      p = std::max(p, m.number);
      packed.push_back(std::move(m));
    }
  }
  out.bytes = qwk::qwk_write_packet(info, conferences, packed, now);
  out.packed = packed.size();
  return out;
}

RepImportReport import_offline_rep(Server& server, uint16_t node, const Config& config, std::string_view qwk_id,
                                   std::string_view alias, std::string_view bytes) {
  const Db& db = server.db;
  qwk::QwkRep rep = qwk::rep_read(bytes, qwk_id);
  // Rebuilds the numbering the packet was written with, which matches as long as the configured
  // areas keep their order. An area the caller may not read isn't listed, so a reply to it is
  // refused below.
  const auto conferences = as_store_error([&] { return qwk_conferences(config, db, alias); });
  RepImportReport r;
  for (qwk::QwkMessage& m : rep.messages) {
    std::string area;
    if (m.conference == 0) {
      area = "mail";
    } else {
      for (const auto& c : conferences)
        if (c.number == m.conference) {
          area = c.code;
          break;
        }
      if (area.empty()) {
        r.warnings.push_back("unknown conference " + std::to_string(m.conference));
        ++r.refused;
        continue;
      }
    }
    // The sender is the alias passed in, whatever name the uploaded bytes give; the route, the
    // network address and the number they carry are dropped too.
    m.from = std::string(alias);
    m.via.reset();
    m.sender_net_addr.reset();
    m.number = 0;
    try {
      switch (store_network_msg(config, db, area, m, OfflineReply{std::string(alias), &server, node})) {
        case qwk::StoreOutcome::Stored: ++r.posted; break;
        case qwk::StoreOutcome::Duplicate: ++r.duplicates; break;
        case qwk::StoreOutcome::Refused: ++r.refused; break;
      }
    } catch (const std::exception& e) {
      // A reply that fails to store becomes a warning, and the loop goes on with the rest.
      r.warnings.push_back(to_error(e).joined());
    }
  }
  return r;
}

}  // namespace kestrove
