// Who's online, the last callers, node messages and the auto-message.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/access.hpp"
#include "builtins/builtins.hpp"
#include "builtins/internal.hpp"
#include "db/call.hpp"
#include "db/callers.hpp"
#include "db/log.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

using namespace builtins;

namespace {

bool is_sysop(const Session& s) { return s.user.level >= kSysopLevel; }

// With no server the list is empty. The loop in send_node_message relies on that: its body uses
// *s.server unchecked and is never entered then.
NodeList occupied_nodes(Session& s) {
  if (!s.server) return {};
  return online_nodes(*s.server);
}

}  // namespace

// ---- Who's online ----------------------------------------------------------------

awaitable<void> show_whos_online(Session& s) {
  Term& t = s.term;
  const std::string heading = "\r\n" + term_styled_line(t, Style::Heading, "Node  User                  Doing");
  co_await term_print(t, heading);
  const bool sysop = is_sysop(s);
  // The slots are read once, before the first row, while the sysop's state text is read anew for
  // each row and so may be newer than the slot beside it.
  const NodeList slots = occupied_nodes(s);
  // In node order, like the lines: one walk along it for all of them.
  auto next = slots.begin();
  const uint16_t nodes = s.settings->main.bbs.nodes;
  // The counter is wider than the node number on purpose. With nodes at 65535 a uint16_t would
  // wrap to 0 after the last row and the loop would never end.
  for (uint32_t n = 1; n <= nodes; ++n) {
    const uint16_t node = uint16_t(n);
    std::string suffix;
    if (sysop && s.server) {
      const std::string state = node_state_text(*s.server, node);
      if (!state.empty()) suffix = fmt::format(" \001n\001r({})", state);
    }
    while (next != slots.end() && next->node < node) ++next;
    // Null stands for a free node. With slots for nodes 2 and 5, the walk moves on to 5 when n is
    // 3, gives null for 3 and 4, and matches at 5. It needs the slots in ascending order, as a
    // slot once passed is not looked at again.
    const NodeSlot* slot = next != slots.end() && next->node == node ? &*next : nullptr;
    // Quiet callers are hidden from everyone but the sysop.
    if (slot && slot->quiet && !sysop) slot = nullptr;
    std::string line;
    // A quiet caller hidden above also ends up here, so other callers see the same row as for a
    // free node.
    if (!slot) {
      line = fmt::format("\001h\001y{:4}  \001n\001k\001hwaiting for a caller{}\001n", node, suffix);
    } else if (slot->user <= 0) {
      // The node is taken, but there is no user number yet and so no alias to show.
      line = fmt::format("\001h\001y{:4}  \001n\001wsomeone is logging on{}\001n", node, suffix);
    } else {
      line = fmt::format("\001h\001y{:4}  \001w{}  \001n\001c{} \001k\001hvia {}{}\001n", node,
                         pad_shown(slot->alias, 20), slot->doing, slot->via, suffix);
    }
    co_await term_print_line(t, line);
  }
}

// ---- Last callers ----------------------------------------------------------------

awaitable<void> show_last_callers(Session& s) {
  Term& t = s.term;
  const std::string heading = "\r\n" + term_styled_line(t, Style::Heading, "Last callers");
  co_await term_print(t, heading);
  const std::vector<RecentCall> calls = co_await db_call(recent_callers, s.db, 15);
  for (const RecentCall& c : calls) {
    // The time comes last because its width varies: %-d writes the day without padding, as in "Mon
    // 3 Feb 09:05", and no column follows for it to shift.
    co_await term_print_line(
        t, fmt::format("  \001h{} \001n\001y{} \001w{} \001h\001k{}\001n", pad_cut_shown(c.alias, 20),
                       pad_cut_shown(c.location, 24), pad_shown(c.conn, 8),
                       format_local_time(c.time, "%a %-d %b %H:%M")));
    if (t.abort) break;
  }
  t.abort = false;
  co_await term_pause(t);
}

// ---- Node messages ---------------------------------------------------------------

awaitable<void> send_node_message(Session& s) {
  Term& t = s.term;
  // Tested before anything is shown, so a restricted caller gets the refusal and not the node
  // list.
  if (session_is_restricted(s, U'C')) {
    const std::string refused = term_styled_line(t, Style::Refusal, "Chat is switched off for your account.");
    co_await term_print(t, refused);
    co_return;
  }
  co_await show_whos_online(s);
  const std::string ask_node = fmt::format("{0}Send a message to node number (or \001hA{0} for all): {1}",
                                           term_style(t, Style::Prompt), term_style(t, Style::Input));
  co_await term_print(t, ask_node);
  // Upper case is asked for so that a typed "a" meets the test for "A" below.
  const std::string to = co_await term_get_line(t, "", 3, LineOpts::upper);
  if (to.empty()) co_return;
  const std::string ask_message = term_prompt(t, "Message: ");
  co_await term_print(t, ask_message);
  const std::string typed = co_await term_get_line(t, "", 70, LineOpts{});
  // The text is shown on other callers' screens: no control codes in it.
  const std::string message(trim_unicode_space(strip_control_codes(typed)));
  // Tested after the cleaning, so a line of nothing but spaces counts as empty and sends nothing.
  if (message.empty()) co_return;
  const std::string text = fmt::format("\001n\001h\001cMessage from \001w{}\001c on node {}: \001y{}",
                                       s.user.alias, s.node, message);
  const std::string sent_line = term_styled_line(t, Style::Success, "Sent.");
  if (to == "A") {
    for (const NodeSlot& slot : occupied_nodes(s))
      if (slot.node != s.node) node_send(*s.server, slot.node, text);
    co_await term_print(t, sent_line);
    co_return;
  }
  const std::optional<uint64_t> node = parse_unsigned(to);
  if (!node) co_return;
  bool sent = false;
  // The bounds are tested before the cast, which would otherwise turn 65537 into node 1. Node 0
  // and a session without a server leave sent false and get the refusal.
  if (*node >= 1 && *node <= 0xFFFF && s.server) sent = node_send(*s.server, uint16_t(*node), text);
  const std::string said = sent ? sent_line : term_styled_line(t, Style::Refusal, "No one is on that node.");
  co_await term_print(t, said);
}

// ---- Auto-message ----------------------------------------------------------------

awaitable<void> show_automsg(Session& s) {
  Term& t = s.term;
  const std::optional<AutoMsg> m = co_await db_call(latest_automsg, s.db);
  // With no message stored there is no output and no pause, so automsg_menu goes straight on to
  // its question.
  if (!m) co_return;
  // Rows may come from elsewhere than this menu (an import, a script).
  const std::string shown = fmt::format("\r\n{}Auto-message from \001w{}\001y, {}:{}\r\n{}\r\n",
                                        term_style(t, Style::Notice), strip_control_codes(m->alias),
                                        format_local_time(m->time, "%d %b %Y"), term_style(t, Style::Plain),
                                        strip_control_codes(m->text));
  co_await term_print(t, shown);
  co_await term_pause(t);
}

awaitable<void> automsg_menu(Session& s) {
  Term& t = s.term;
  co_await show_automsg(s);
  // The restriction comes after the message has been shown: such a caller may read it but is not
  // asked to write one.
  if (session_is_restricted(s, U'W')) co_return;
  const bool write = co_await term_yes_no(t, "Write a new auto-message", false);
  if (!write) co_return;
  const std::string how = fmt::format("{}Up to three lines. Blank line to finish.{}\r\n", term_style(t, Style::Prompt),
                                      term_style(t, Style::Plain));
  co_await term_print(t, how);
  std::vector<std::string> lines;
  // Lines are only gathered here and saved together after the loop, so a blank first line leaves
  // the stored message as it was.
  while (lines.size() < 3) {
    co_await term_print(t, term_style(t, Style::Input));
    const std::string typed = co_await term_get_line(t, "", 76, LineOpts{});
    // Every caller sees these lines: no control codes in them.
    std::string line(trim_unicode_space(strip_control_codes(typed)));
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) co_return;
  std::string text;
  // The break goes between lines and not after the last, since show_automsg adds its own: "a" and
  // "b" are saved as "a\r\nb".
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  co_await db_call(add_automsg, s.db, s.user.alias, text);
  const std::string saved = term_styled_line(t, Style::Success, "Saved.");
  co_await term_print(t, saved);
}

}  // namespace kestrove
