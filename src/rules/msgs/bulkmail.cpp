/*
 * Selects the users an access string admits, stores one private mail for each of them with a log
 * line, and finds the name to show for an area code. A caller takes the list from
 * bulkmail_recipients and hands it to send_bulkmail with the same access text. The second step
 * does not select again: the text there only words the log line, so the two must match for the log
 * to be true.
 */
#include "rules/msgs/bulkmail.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "rules/msgs/msgbase.hpp"
#include "rules/users/guest.hpp"
#include "db/log.hpp"
#include "db/users.hpp"

namespace kestrove {

std::variant<std::vector<User>, std::string> bulkmail_recipients(const Db& db,
                                                                 std::string_view access_text,
                                                                 int64_t sender_id) {
  const std::string_view text = trim_unicode_space(access_text);
  // Stays empty for a blank string, and an empty tree lets everyone through the last test of the
  // loop.
  std::optional<AccessExpr> expr;
  if (!text.empty()) {
    AccessParseResult parsed = access_parse(text);
    if (!parsed) return fmt::format("That access string doesn't work: {}", parsed.error);
    expr = std::move(parsed.expr);
  }
  std::vector<User> kept;
  for (User& u : list_all_users(db)) {
    if (u.deleted) continue;
    if (is_guest(u)) continue;
    if (u.id == sender_id) continue;
    if (expr && !access_eval(*expr, access_ctx_outside(u, "telnet"))) continue;
    kept.push_back(std::move(u));
  }
  return kept;
}

int64_t send_bulkmail(Server& server, uint16_t node, const User& sender,
                      const std::vector<User>& recipients, std::string_view access_text,
                      std::string_view subject, std::string_view body) {
  const std::string subj(subject);
  const std::string text(body);
  std::vector<std::pair<std::string, int64_t>> to;
  to.reserve(recipients.size());
  for (const User& u : recipients) to.emplace_back(u.alias, u.id);
  send_local_mails(server, sender, to, subj, text);
  const std::string_view trimmed = trim_unicode_space(access_text);
  // A blank string with 12 recipients is logged as "to 12 all users".
  const std::string audience =
      trimmed.empty() ? std::string("all users") : fmt::format("users meeting {}", trimmed);
  db_log(server.db, node,
         fmt::format("{} sent bulk mail \"{}\" to {} {}", sender.alias, subject, recipients.size(),
                     audience));
  return int64_t(recipients.size());
}

std::string area_display_name(const Config& config, std::string_view code) {
  // Tested before the configured areas, so an area coded MAIL would not show its own name.
  if (ascii_iequals(code, "mail")) return "Private mail";
  for (const Group& g : config.groups)
    for (const Area& a : g.area)
      if (ascii_iequals(a.code, code)) return a.name;
  return std::string(code);
}

}  // namespace kestrove
