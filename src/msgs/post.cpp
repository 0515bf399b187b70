// The posting rules: who may post, moderation, building a new local message
// with its Message-ID and reply links, and storing it with the notices and
// the export signal that follow.
#include <fmt/format.h>

#include <ctime>

#include "base/charset.hpp"
#include "base/clock.hpp"
#include "msgs/msgs.hpp"
#include "msgs/internal.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"

namespace kestrove {

int32_t local_utc_offset_minutes() {
  const std::time_t now = static_cast<std::time_t>(now_unix());
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

bool area_is_networked(const Area& a) { return !a.ftn_network.empty() || !a.qwk_hub.empty(); }

bool area_signals_export(const Area& a) {
  return (!a.ftn_network.empty() && !a.ftn_tag.empty()) || !a.qwk_hub.empty();
}

std::optional<std::string> post_rights_error(const AccessCtx& ctx, const Area& a) {
  static const User nobody;
  const User& u = ctx.user ? *ctx.user : nobody;
  if (u.level < a.post_level || !access_allows(a.post_access, ctx))
    return std::string("You can't post in this area.");
  if (user_is_restricted(u, U'P')) return std::string("Posting is switched off for your account.");
  if (user_is_restricted(u, U'N') && area_is_networked(a))
    return std::string("You can't post in networked areas.");
  return std::nullopt;
}

std::optional<std::string> post_rights_error(const Session& s, const Area& a) {
  return post_rights_error(session_access_ctx(s), a);
}

bool post_needs_approval(const User& poster, const Area& a) {
  if (trim_unicode_space(a.moderated).empty() || poster.level >= kSysopLevel) return false;
  return access_allows(a.moderated, access_ctx_outside(poster, "local"));
}

Msg new_local_message(Server& server, const User& poster, const Area& a, std::string_view to_name,
                      std::string_view subject, std::string_view body, const Msg* answered) {
  Msg m;
  m.tz = local_utc_offset_minutes();
  const Db& db = server.db;
  if (auto to = user_by_alias(db, to_name)) m.to_user = to->id;
  m.date = now_unix();
  const int64_t number = area_counts(db, a.code).second + 1;
  m.msgid = make_msgid(current_config(server)->main.bbs.qwk_id, a.code, number);
  m.area = a.code;
  m.from_name = poster.alias;
  m.from_user = poster.id;
  m.to_name = std::string(to_name);
  m.subject = std::string(subject);
  m.body = std::string(body);
  m.origin = "local";
  if (answered) {
    m.reply_to = answered->num;
    m.reply_msgid = answered->msgid;
  }
  return m;
}

Msg post_message(Server& server, uint16_t node, const Area& a, const Msg& m) {
  const Db& db = server.db;
  // The Message-ID is checked and advanced under the insert's lock: two
  // posts built in one second (or after the newest were deleted) would
  // otherwise share one, and the networks drop the second as a duplicate.
  Msg stored = post_msg(db, m, [](std::string_view id) { return next_msgid(id); });
  User author = user_default();
  if (auto u = user_by_id(db, stored.from_user)) author = std::move(*u);
  if (stored.from_user > 0 && post_needs_approval(author, a)) {
    hold_msg(db, stored.id);
    stored.deleted = true;
    db_log(db, node, fmt::format("{} posted in {} (held for approval)", stored.from_name, a.code));
    for (const NodeSlot& slot : online_nodes(server)) {
      if (slot.user <= 0) continue;
      auto u = user_by_id(db, slot.user);
      if (u && u->level >= kSysopLevel)
        node_send(server, slot.node,
                  fmt::format("\001h\001y{} posted in {}; it waits for your approval (sysop menu V).",
                              stored.from_name, a.name));
    }
    return stored;
  }
  db_log(db, node, fmt::format("{} posted in {}", stored.from_name, a.code));
  if (area_signals_export(a)) server.events.send("export");
  if (stored.to_user > 0 && stored.to_user != stored.from_user)
    user_send(server, stored.to_user,
              fmt::format("\001n\001h\001y{} left you a message in {}.", stored.from_name, a.name));
  return stored;
}

}  // namespace kestrove
