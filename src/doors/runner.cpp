// The door runner: the admission checks, the price, the ANSI rule and the
// single-node claim, the node's door bookkeeping, the hand-over by kind and
// the end steps that every way out of a door goes through.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "db/call.hpp"
#include "db/doors.hpp"
#include "doors/doors.hpp"
#include "doors/dos.hpp"
#include "doors/remote.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove::doors {

namespace {

// The pause holds the text until the caller has had time to read it: the door list clears the
// screen at the head of its loop and would wipe a refusal at once.
awaitable<void> say_then_pause(Session& s, std::string text) {
  co_await term_print(s.term, text);
  co_await term_pause(s.term);
}

// Rlogin and telnet share remote_door. A kind without a case of its own falls to the throw at the
// end, which run_door catches and reports as a door that couldn't start.
awaitable<void> hand_over(Session& s, const Door& door) {
  switch (door.kind) {
    case DoorKind::Builtin: co_await run_builtin_door(s, door.builtin); co_return;
    case DoorKind::Native: co_await run_native_door(s, door); co_return;
    case DoorKind::Dos: co_await run_dos_door(s, door); co_return;
    case DoorKind::Rlogin:
    case DoorKind::Telnet: co_await remote_door(s, door); co_return;
    case DoorKind::Bbslink: co_await run_bbslink_door(s, door); co_return;
    case DoorKind::Doorhub: co_await run_doorhub_door(s, door); co_return;
    default: break;
  }
  throw Error(fmt::format("{} doors are not available on this system", door_kind_name(door.kind)));
}

}  // namespace

awaitable<void> run_door(Session& s, Door door) {
  // 1: the door list offers only doors that pass these; every other way in
  // is refused without a word.
  if (!door_visible(s, door)) co_return;
  if (session_is_restricted(s, U'X')) {
    co_await say_then_pause(s, term_styled_line(s.term, Style::Refusal, "Doors are switched off for your account."));
    co_return;
  }
  // A cost below 1 is free, and callers at sysop level or with exemption X skip the price. The
  // balance is compared before the question, so a caller who cannot pay is not asked.
  if (door.cost >= 1 && s.settings->main.credits.enabled && s.user.level < kSysopLevel &&
      !session_has_exemption(s, U'X')) {
    const std::string too_few = term_styled_line(
        s.term, Style::Refusal, fmt::format("{} costs {} credits and you have {}.", door.name, door.cost, s.user.credits));
    if (s.user.credits < door.cost) {
      co_await say_then_pause(s, too_few);
      co_return;
    }
    if (!co_await term_yes_no(s.term, fmt::format("{} costs {} credits. Go ahead", door.name, door.cost), true))
      co_return;
    // The session's balance is a copy that may be out of date, so the stored one decides. On
    // success the copy takes over the returned balance.
    std::optional<int64_t> left = co_await db_call(take_door_credits, s.db, s.user.id, door.cost);
    if (!left) {
      // Spent elsewhere meanwhile: the stored balance no longer covers it.
      co_await say_then_pause(s, too_few);
      co_return;
    }
    s.user.credits = *left;
  }
  if (door.ansi_only && !s.term.ansi) {
    co_await say_then_pause(s, term_styled_line(s.term, Style::Refusal, "This door needs an ANSI terminal."));
    co_return;
  }
  Server* srv = s.server.get();
  if (door.single_node && srv) {
    const std::string key = ascii_upper(door.code);
    // Looking up and storing share one call, since another session could claim the door between
    // two. If node 3 holds the door, node 5 gets false, while node 3 itself passes.
    const bool claimed = srv->door_nodes.with([&](auto& m) {
      auto it = m.find(key);
      if (it != m.end() && it->second != s.node) return false;
      m[key] = s.node;
      return true;
    });
    if (!claimed) {
      co_await say_then_pause(s, term_styled_line(s.term, Style::Notice, "Another caller is in that door. Try again soon."));
      co_return;
    }
  }
  session_set_activity(s, "playing " + door.name);
  if (srv) srv->node_doors.with([&](auto& m) { m[s.node] = door.code; });
  co_await db_log_async(s.db, s.node, fmt::format("{} ran {}", s.user.alias, door.name));
  co_await term_print(s.term, term_style(s.term, Style::Plain));
  co_await term_flush(s.term);

  // C++ forbids co_await inside a catch handler, so the error is kept here and dealt with after
  // the clean-up, which runs for good and failed ends alike.
  std::optional<Error> failed;
  try {
    co_await hand_over(s, door);
  } catch (const std::exception& e) {
    failed = to_error(e);
  }

  if (srv) {
    srv->node_doors.with([&](auto& m) { m.erase(s.node); });
    srv->door_nodes.with([&](auto& m) {
      // Claims are released by node rather than by door code. The loop goes on from what erase
      // returns, because the erased iterator is no longer valid.
      for (auto it = m.begin(); it != m.end();) it = it->second == s.node ? m.erase(it) : std::next(it);
    });
  }
  // Whatever the door left on the caller's screen, the next colour goes out
  // in full.
  s.term.sent_attr = CellAttr::unknown();
  co_await term_print(s.term, term_style(s.term, Style::Plain));
  s.term.lines = 0;
  // An error that ends the call goes up only after the node's entries are gone; thrown earlier, it
  // would leave a single-node door claimed by a caller who has left.
  if (failed && failed->ends_call()) throw *failed;
  if (failed) {
    spdlog::warn("node {}: door {}: {}", s.node, door.code, failed->joined());
    co_await db_log_async(s.db, s.node, fmt::format("door {} failed: {}", door.code, failed->joined()));
    co_await say_then_pause(s, "\r\n" + term_styled_line(s.term, Style::Refusal, "That door couldn't start: " + failed->outermost()));
  }
  // A door may return normally although the line has dropped, so this is tested apart from the
  // door's own error.
  if (s.term.hung_up) throw Error::disconnected("hung up in a door");
}

}  // namespace kestrove::doors
