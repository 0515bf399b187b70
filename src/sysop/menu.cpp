// The sysop menu and its small keys: log, who's online, hang-up, a line to
// all nodes, the network run, operator doors.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "db/log.hpp"
#include "server/server.hpp"
#include "rules/access.hpp"
#include "session/doors.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "shell/shell.hpp"
#include "sysop/internal.hpp"
#include "sysop/sysop.hpp"
#include "term/display.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace sysop {

// Runs the sysop menu: a loop that draws the menu, reads one key and awaits the matching tool
// before drawing again. The small tools live here, while larger ones such as spying, mail and
// events are called from the same switch. The way in is the "sysop" action, which tests the
// caller's level before it starts the loop. Since each pass clears the screen, a tool that leaves
// text to be read has to pause before it returns. Tools that act on other callers do so through
// the server's node list and message calls, not through the other sessions.
std::string hours_minutes(int64_t minutes) {
  return fmt::format("{}:{:02}", minutes / 60, minutes % 60);
}

}  // namespace sysop

namespace {


constexpr std::string_view kMenuHeading = "Sysop menu";
// Each key letter is picked out in its own colour.
constexpr std::string_view kMenuKeys =
    "\001h\001yU\001n Edit a user          \001h\001yL\001n Recent log\r\n"
    "\001h\001yW\001n Who's online         \001h\001yK\001n Hang up a node\r\n"
    "\001h\001yB\001n Message to all nodes \001h\001yN\001n Network: poll, toss and send now\r\n"
    "\001h\001yV\001n Approve held messages \001h\001yO\001n Operator programs\r\n"
    "\001h\001yS\001n Spy on a node        \001h\001yC\001n Node control: lock, down, up\r\n"
    "\001h\001yI\001n Quiet mode on/off    \001h\001yP\001n Inactive users\r\n"
    "\001h\001yF\001n Find in all message areas \001h\001yM\001n Bulk mail\r\n"
    "\001h\001yT\001n Statistics           \001h\001yE\001n Timed events (run one now)\r\n"
    "\001h\001yQ\001n Quit\r\n"
    "\r\n"
    "The web admin page has the rest (screens, doors, settings).\r\n";

// Printed after the built-in menu and after a custom screen alike. Its letters must stay in step
// with the key list and the switch in sysop_menu.
constexpr std::string_view kPrompt =
    "\r\n\001n\001h\001y\xE2\x96\xA0 \001wSysop \001y\xE2\x96\xA0 \001n\001c"
    "[U,L,W,K,B,N,V,O,S,C,I,P,F,M,T,E,Q]: \001h\001w";

// Goes through the shell's own "who" action and does not pause, so that hang_up_node can put its
// question straight below the list.
awaitable<void> whos_online(Session& s) { co_await shell_run_action(s, "who"); }

awaitable<void> recent_log_screen(Session& s) {
  Term& t = s.term;
  const std::vector<LogEntry> rows = co_await db_call(recent_log, s.db, uint64_t(40));
  // Walks the rows from the back, so the last one returned is printed first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The row's text is shown as text: a name a stranger typed, stored
    // raw by an older version, must not drive the sysop's terminal.
    co_await term_print(t, fmt::format("\001n\001c{} \001h\001y{:>2} \001n",
                                       format_local_time(it->time, "%d %b %H:%M"), it->node));
    // The size limit is the largest there is, so the text is not cut, and it goes out in a call of
    // its own, apart from the coloured prefix.
    co_await term_print(t, outside_text(it->text, std::numeric_limits<size_t>::max()));
    co_await term_print(t, "\r\n");
    if (t.abort) break;
  }
  // Breaking off the list sets this flag; it is cleared so that the pause and the menu after it
  // start without it.
  t.abort = false;
  co_await term_pause(t);
}

// A node number typed as up to 3 digits; none for an empty line.
awaitable<std::optional<uint16_t>> ask_node(Session& s, std::string_view prompt) {
  co_await term_print(s.term, prompt);
  const std::string line = co_await term_get_line(s.term, "", 3, LineOpts{LineOpts::digits});
  if (line.empty()) co_return std::nullopt;
  // Leading zeros do no harm: "007" gives 7. Three digits make 999 the largest result, which fits
  // the 16-bit node number.
  uint32_t n = 0;
  for (char c : line)
    if (c >= '0' && c <= '9') n = n * 10 + uint32_t(c - '0');
  co_return uint16_t(n);
}

// Looks at the node list as it is at this moment; the caller may leave straight after, so a true
// answer is no promise for later steps.
bool node_occupied(Server& server, uint16_t node) {
  const auto slots = online_nodes(server);
  return std::any_of(slots.begin(), slots.end(), [&](const NodeSlot& n) { return n.node == node; });
}

awaitable<void> hang_up_node(Session& s) {
  co_await whos_online(s);
  const std::string prompt = term_prompt(s.term, "Hang up which node: ");
  auto node = co_await ask_node(s, prompt);
  // An empty line, the sysop's own node, node 0 and a vacant node all fall through to the pause
  // with nothing done.
  if (node && *node != s.node && *node != 0 && node_occupied(*s.server, *node)) {
    // The list is fetched afresh because node_occupied keeps no slot. An entry may have no hang-up
    // flag, hence the test before the store.
    const auto slots = online_nodes(*s.server);
    for (const NodeSlot& n : slots)
      if (n.node == *node && n.hangup) n.hangup->store(true);
    // The text is for another caller's terminal, so it uses the standard style and not the styles
    // of the sysop's own terminal.
    node_send(*s.server, *node, fmt::format("{}The sysop has ended your call.", standard_style(Style::Refusal)));
    const std::string done = term_styled_line(s.term, Style::Success, "Done. They go at their next key press.");
    co_await term_print(s.term, done);
  }
  co_await term_pause(s.term);
}

// An empty line cancels. There is no pause at the end, as nothing is printed here that the sysop
// would need to read.
awaitable<void> message_all_nodes(Session& s) {
  const std::string prompt = term_prompt(s.term, "Message to everyone: ");
  co_await term_print(s.term, prompt);
  const std::string line = co_await term_get_line(s.term, "", 70, LineOpts{});
  if (line.empty()) co_return;
  // Takes the nodes online once the line has been typed, so callers who arrived during the typing
  // get it too. The sysop's own node is left out.
  for (const NodeSlot& n : online_nodes(*s.server))
    if (n.node != s.node)
      node_send(*s.server, n.node, fmt::format("{}Sysop: \001w{}", standard_style(Style::Notice), line));
}

// Puts two requests in the server's event queue and returns without waiting for either, which is
// why the sysop is told that the run was asked for and not that it is done.
awaitable<void> network_run(Session& s) {
  s.server->events.send("ftn-poll");
  s.server->events.send("qwk-exchange");
  const std::string asked = term_styled_line(s.term, Style::Success, "Asked for a network run. The log shows the result.");
  co_await term_print(s.term, asked);
  co_await term_pause(s.term);
}

awaitable<void> operator_doors(Session& s) {
  std::string code = "OPERATOR";
  const bool found = co_await open_door_section(s, code);
  // False stands for a missing section as well as one not open to this caller, and both get the
  // same notice. After true there is no pause, since the section has already had its turn on the
  // screen.
  if (found) co_return;
  const std::string none =
      term_styled_line(s.term, Style::Notice, "There is no Operator door section (code OPERATOR) in doors.toml.");
  co_await term_print(s.term, none);
  co_await term_pause(s.term);
}

// U and P belong to the user editor, which registers its tools for them.
// U: the full-screen editor when the terminal can show it (ANSI, 80 x 24
// at least), else the line-mode record screen.
awaitable<void> user_editor_key(Session& s) {
  if (const UserTools* tools = session_registry(s).user_tools()) {
    const Term& t = s.term;
    // All three conditions must hold: a 132 x 23 ANSI terminal gets the record screen because it
    // is one row short.
    const bool full_screen = t.ansi && t.cols >= 80 && t.rows >= 24;
    co_await (full_screen ? tools->editor : tools->record_screen)(s);
    co_return;
  }
  const std::string absent = term_styled_line(s.term, Style::Notice, "The user editor is not part of this build.");
  co_await term_print(s.term, absent);
  co_await term_pause(s.term);
}

awaitable<void> inactive_users_key(Session& s) {
  // The tools are found through the registry, so this menu also works when none were registered;
  // the key then shows a notice instead of failing.
  if (const UserTools* tools = session_registry(s).user_tools()) {
    co_await tools->inactive_users(s);
    co_return;
  }
  const std::string absent = term_styled_line(s.term, Style::Notice, "The inactive-user list is not part of this build.");
  co_await term_print(s.term, absent);
  co_await term_pause(s.term);
}

awaitable<bool> sysop_action(ActionCall& c) {
  // Below the sysop level the menu does not exist, as for any unknown text.
  if (c.s.user.level < kSysopLevel) {
    co_await show_unknown_command(c.s, c.action);
    co_return true;
  }
  // The level test above is the one guard on this path. sysop_menu makes no such test itself, so a
  // new caller of it must do its own first.
  co_await sysop_menu(c.s);
  co_return true;
}

}  // namespace

awaitable<void> sysop_menu(Session& s) {
  Term& t = s.term;
  for (;;) {
    session_check_put_off(s);
    // Set on each pass, because a tool that has just returned may have put its own text there.
    node_set_doing(*s.server, s.node, "in the sysop menu");
    term_cls(t);
    std::string screen = "menu/sysop";
    // False means that no screen was shown, and the built-in heading and key list take its place.
    const bool shown = co_await show_screen(s, screen);
    if (!shown) {
      const std::string menu = fmt::format("{}{}{}\r\n\r\n{}", term_style(t, Style::Heading), kMenuHeading,
                                           term_style(t, Style::Plain), kMenuKeys);
      co_await term_print(t, menu);
    }
    co_await term_print(t, kPrompt);
    // A letter added here without a case below would reach the default branch and close the menu.
    const char32_t key = co_await term_get_key_from(t, "ULWKBNVOSCIPFMTEQ", U'Q');
    std::string echo;
    utf8_append(echo, key);
    echo += "\r\n";
    co_await term_print(t, echo);
    switch (key) {
      case U'U': co_await user_editor_key(s); break;
      case U'L': co_await recent_log_screen(s); break;
      case U'W':
        co_await whos_online(s);
        // The list itself does not wait for a key, and the next pass would wipe it at once.
        co_await term_pause(t);
        break;
      case U'K': co_await hang_up_node(s); break;
      case U'B': co_await message_all_nodes(s); break;
      case U'N': co_await network_run(s); break;
      case U'V': co_await sysop_held_messages(s); break;
      case U'O': co_await operator_doors(s); break;
      case U'S': co_await spy_screen(s); break;
      case U'C': co_await node_control(s); break;
      case U'I': co_await quiet_mode_toggle(s); break;
      case U'P': co_await inactive_users_key(s); break;
      case U'F': co_await sysop_find_messages(s); break;
      case U'M': co_await sysop_bulk_mail(s); break;
      case U'T': co_await sysop_statistics(s); break;
      case U'E': co_await sysop_timed_events(s); break;
      default: co_return;  // Q
    }
  }
}

// Ties the action keyword to the level test in sysop_action, not to sysop_menu directly.
void register_sysop(Registry& r) { r.add_action("sysop", sysop_action); }

}  // namespace kestrove
