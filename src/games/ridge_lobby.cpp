// The Vuzaz Odar lobby: games against the computer, the challenge and its
// answer between two nodes (through the match rows alone), and the
// standings.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "base/clock.hpp"
#include "base/scope_exit.hpp"
#include "db/call.hpp"
#include "games/mod.hpp"
#include "games/ridge_game.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

// Indexed by level - 1: the lobby's keys 1 to 3 give levels 1 to 3, so level 2 reads "medium".
constexpr const char* kLevelNames[3] = {"easy", "medium", "hard"};

awaitable<void> draw_lobby(Term& t) {
  term_cls(t);
  std::string text = fmt::format("\001n\001h\001y{}\001n\r\n\r\n", kRidgeTitle);
  text += "\001n\001wTwo guns, one ridge between them. Each turn you set the angle and the\r\n"
          "charge, allow for the wind, and fire. Every shell digs a crater. The first gun\r\n"
          "knocked out of action loses.\r\n\r\n";
  const std::pair<char, const char*> items[] = {
      {'1', "Play the computer, easy"}, {'2', "Play the computer, medium"},
      {'3', "Play the computer, hard"}, {'C', "Challenge a caller on another node"},
      {'S', "Standings"},              {'Q', "Quit"},
  };
  for (const auto& [key, label] : items) text += fmt::format("  \001h\001y{}\001n\001r) \001h\001w{}\r\n", key, label);
  text += fmt::format("\r\n{}Which: {}", term_style(t, Style::Prompt), term_style(t, Style::Input));
  co_await term_print(t, text);
}

awaitable<void> show_standings(Session& s) {
  Term& t = s.term;
  term_cls(t);
  std::string text = fmt::format("\001n\001h\001y{} \001n\001y- standings\001n\r\n\r\n", kRidgeTitle);
  text += "\001n\001c     Gunner                     vs callers W-L    vs computer W-L\r\n";
  const int64_t limit = 15;
  const std::vector<RidgeStanding> rows = co_await db_call(ridge_standings, s.db, limit);
  if (rows.empty()) text += "\001n\001w  No games played yet.\r\n";
  // The number shown is the row's position in the result, so two gunners with equal records still
  // get different numbers.
  for (size_t i = 0; i < rows.size(); ++i) {
    const RidgeStanding& r = rows[i];
    text += fmt::format("\001h\001y{:3}. \001n\001w{} \001h\001w{:>8}-{:<8}      {:>6}-{:<6}\r\n", i + 1,
                        fit_left(r.alias, 25), r.caller_won, r.caller_lost, r.cpu_won, r.cpu_lost);
  }
  co_await term_print(t, text + "\r\n");
  co_await term_pause(t);
}

// `level` must be 1 to 3, as it picks the name from kLevelNames. The caller has side 0 and the
// computer side 1, and the result is written down here once ridge_play() has returned.
awaitable<void> play_computer(Session& s, uint8_t level) {
  // The match and the computer gunner get separate random draws, so the gunner's state is not
  // derived from the match seed.
  const uint64_t seed = game_random_u64();
  const uint64_t cpu_state = game_random_u64();
  RidgeOpponent opp;
  opp.cpu = ridge_cpu_new(level, cpu_state);
  RidgeNames names{s.user.alias, fmt::format("Computer ({})", kLevelNames[level - 1])};
  const RidgePlayResult r = co_await ridge_play(s, names, 0, seed, opp);
  // A game the caller left is not recorded, neither as a win nor as a loss.
  if (r == RidgePlayResult::Left) co_return;
  const std::optional<int64_t> none;
  const int64_t user = s.user.id;
  const std::string alias = s.user.alias;
  const std::string kind = "cpu";
  const bool won = r == RidgePlayResult::Won;
  co_await db_call(ridge_record_result, s.db, none, user, alias, kind, won);
}

// Offers a game to a caller on another node and waits for the reply. The invitation is a match
// row: this side creates it as "invited", then keeps reading it back, while answer() on the other
// node moves it to "playing" or "declined". The loop acts on whatever state it reads, so both
// sides must use the same state words.
awaitable<void> challenge(Session& s) {
  Term& t = s.term;
  // Held for the whole challenge: `others` points into it.
  const NodeList on = s.server ? online_nodes(*s.server) : NodeList();
  std::vector<const NodeSlot*> others;
  for (const NodeSlot& n : on)
    if (n.node != s.node && n.user > 0) others.push_back(&n);
  co_await term_print(t, "\r\n\r\n");
  // Without a server the list is empty too, so this return also ensures that *s.server below is
  // reached only when there is one.
  if (others.empty()) {
    const std::string nobody = term_styled_line(t, Style::Notice, "No one else is on just now.");
    co_await term_print(t, nobody);
    co_await term_pause(t);
    co_return;
  }
  std::string list = "\001n\001cWho is on:\r\n";
  for (size_t i = 0; i < others.size(); ++i)
    list += fmt::format("  \001h\001y{}\001n\001r) \001h\001w{} \001n\001w(node {}, {})\r\n", i + 1,
                        fit_left(others[i]->alias, 25), others[i]->node, others[i]->doing);
  list += fmt::format("\r\n{0}Challenge which, or \001h\001yQ{0}uit: {1}", term_style(t, Style::Prompt),
                      term_style(t, Style::Input));
  co_await term_print(t, list);
  const std::optional<uint64_t> pick = co_await term_get_number(t, others.size(), std::nullopt);
  if (!pick) co_return;
  // The list is numbered from 1, so pick 1 is others[0].
  const NodeSlot& to = *others[*pick - 1];
  // The shift clears the top bit, so the seed fits the signed column type without turning
  // negative: all 64 bits set becomes the largest int64_t. artillery_play_match() can then cast it
  // back to the same value on both nodes.
  const int64_t seed = static_cast<int64_t>(game_random_u64() >> 1);
  const RidgeSide from_side{s.user.alias, s.user.id, s.node};
  const RidgeSide to_side{to.alias, to.user, to.node};
  const int64_t id = co_await db_call(ridge_create_invitation, s.db, from_side, to_side, seed);
  node_send(*s.server, to.node,
            fmt::format("\001h\001y{0} on node {1} challenges you to {2}. Open {2} from the doors menu within "
                        "two minutes to accept.",
                        s.user.alias, s.node, kRidgeTitle));
  co_await db_log_async(s.db, s.node, fmt::format("{} challenged {} to {}", s.user.alias, to.alias, kRidgeTitle));
  co_await term_print(t, fmt::format("\r\n\001n\001wWaiting for \001h\001w{}\001n\001w to accept (two minutes). "
                                     "\001h\001yQ\001n\001w calls it off.\r\n",
                                     to.alias));
  // Stays fixed for the whole wait, since the age of the challenge is measured from it, whatever
  // keys are pressed.
  const auto began = t.waits().now();
  auto idle = t.waits().now();
  for (;;) {
    // Without a key the pass still goes on to the row below, which is how an answer is noticed.
    const std::optional<Key> k = co_await game_wait_key(s, idle, 500);
    if (k && (*k == Key::character(U'Q') || *k == Key::character(U'q') || *k == Key::of(KeyKind::Esc) ||
              *k == Key::ctrl('C'))) {
      const std::string from = "invited";
      const std::string into = "cancelled";
      const bool cancelled = co_await db_call(ridge_set_state, s.db, id, from, into);
      // If the change did not take, the row had already left "invited". The pass then goes on to
      // load it, so pressing Q just after the other caller accepted still leads into the match.
      if (cancelled) co_return;
    }
    const int side = 0;
    co_await db_call(ridge_heartbeat, s.db, id, side);
    const std::optional<RidgeMatch> m = co_await db_call(ridge_load_match, s.db, id);
    // With the row gone there is nothing left to wait for.
    if (!m) co_return;
    if (m->state == "playing") {
      // The challenger plays side 0; answer() starts the same match as side 1.
      co_await artillery_play_match(s, *m, 0);
      co_return;
    }
    if (m->state == "invited") {
      // Whole seconds: the challenge stands until 121 have gone by.
      if (std::chrono::duration_cast<std::chrono::seconds>(t.waits().now() - began) > 120s) {
        const std::string from = "invited";
        const std::string into = "cancelled";
        const bool lapsed = co_await db_call(ridge_set_state, s.db, id, from, into);
        // The other caller may have answered after the row was loaded above. Only a change that
        // took ends the challenge; otherwise the next pass reads the new state and follows it.
        if (lapsed) {
          const std::string lapsed_line = term_styled_line(t, Style::Notice, "No answer. The challenge has lapsed.");
          co_await term_print(t, lapsed_line);
          co_await term_pause(t);
          co_return;
        }
      }
      continue;
    }
    if (m->state == "declined") {
      const std::string declined = term_styled_line(t, Style::Notice, m->p1_alias + " said no this time.");
      co_await term_print(t, declined);
      co_await term_pause(t);
    }
    // Reached for "declined" and for any state other than "playing" or "invited"; the caller goes
    // back to the lobby.
    co_return;
  }
}

// Puts a pending invitation to the caller and carries out the reply. The lobby has already seen
// the invitation, but it is read again here, and if it has gone in the meantime nothing is shown.
awaitable<void> answer(Session& s) {
  Term& t = s.term;
  const int64_t user = s.user.id;
  const int64_t node = s.node;
  const std::optional<RidgeMatch> inv = co_await db_call(ridge_pending_invitation, s.db, user, node);
  if (!inv) co_return;
  co_await term_print(t, fmt::format("\r\n\r\n\001n\001h\001w{}\001n\001w on node {} challenges you to a game.\r\n",
                                     inv->p0_alias, inv->p0_node));
  const bool yes = co_await term_yes_no(t, "Accept", true);
  const int64_t id = inv->id;
  const std::string from = "invited";
  if (!yes) {
    const std::string into = "declined";
    co_await db_call(ridge_set_state, s.db, id, from, into);
    co_return;
  }
  const int side = 1;
  // Side 1 gives its sign of life before the state becomes "playing", because the challenger
  // starts the match as soon as it reads that state.
  co_await db_call(ridge_heartbeat, s.db, id, side);
  const std::string into = "playing";
  const bool accepted = co_await db_call(ridge_set_state, s.db, id, from, into);
  // The challenger can call it off, or the challenge can lapse, while the question is still on the
  // screen. The change from "invited" then fails and no match is started.
  if (!accepted) {
    const std::string off = term_styled_line(t, Style::Notice, "That challenge has been called off.");
    co_await term_print(t, off);
    co_await term_pause(t);
    co_return;
  }
  co_await db_log_async(s.db, s.node,
                        fmt::format("{} accepted a {} challenge from {}", s.user.alias, kRidgeTitle, inv->p0_alias));
  // Read again because `inv` dates from before the heartbeat and the change of state; it serves
  // only as the fallback when the row can't be loaded.
  const std::optional<RidgeMatch> fresh = co_await db_call(ridge_load_match, s.db, id);
  const RidgeMatch m = fresh ? *fresh : *inv;
  co_await artillery_play_match(s, m, 1);
}

}  // namespace

// Both nodes take the names and the seed from the match row, so they start from the same values
// and differ only in `side`.
awaitable<void> artillery_play_match(Session& s, RidgeMatch match, int side) {
  RidgeOpponent opp;
  opp.match = match;
  RidgeNames names{match.p0_alias, match.p1_alias};
  const uint64_t seed = static_cast<uint64_t>(match.seed);
  // A coroutine can't co_await inside a catch handler, so the error is kept here and the database
  // work is done after the handler has ended.
  std::exception_ptr failed;
  try {
    co_await ridge_play(s, names, side, seed, opp);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // With side 0 failing, the winner is 1 and the reason is p0's alias followed by "left".
  const int winner = 1 - side;
  const std::string reason = fmt::format("{} left", side == 0 ? match.p0_alias : match.p1_alias);
  // The other side wins; a match already over stays as it is.
  auto job = [db = s.db, match, winner, reason] {
    try {
      ridge_finish_match(db, match, winner, reason);
    } catch (const std::exception& e) {
      // The game's own error is the one that goes on; this one is logged.
      spdlog::warn("ridge: match {} could not be finished ({}): {}", match.id, reason, e.what());
    }
  };
  co_await db_call(std::move(job));
  std::rethrow_exception(failed);
}

// The outer loop draws the menu; the inner one alternates between looking for an invitation and
// waiting for a key, until something has written over the screen.
awaitable<void> artillery_lobby(Session& s) {
  Term& t = s.term;
  auto idle = t.waits().now();
  for (;;) {
    co_await draw_lobby(t);
    bool redraw = false;
    while (!redraw) {
      const int64_t user = s.user.id;
      const int64_t node = s.node;
      // Looked up before every wait, so a challenge turns up while the caller sits at the menu
      // without pressing anything.
      const std::optional<RidgeMatch> inv = co_await db_call(ridge_pending_invitation, s.db, user, node);
      if (inv) {
        co_await answer(s);
        // Leaves the inner loop, so the menu is drawn again over what answer() printed.
        break;
      }
      const std::optional<Key> k = co_await game_wait_key(s, idle, 1000);
      // No key came: go round again to look for an invitation.
      if (!k) continue;
      if (*k == Key::of(KeyKind::Esc) || *k == Key::ctrl('C')) co_return;
      if (k->kind != KeyKind::Char) continue;
      char32_t c = k->ch;
      // Folds a to z into capitals, so the cases below need one form; other characters pass
      // unchanged.
      if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
      switch (c) {
        case U'Q': co_return;
        case U'1':
        case U'2':
        // The digit's distance from '0' is the level: '3' gives 3. The break leaves only the
        // switch, so `redraw` is what ends the inner loop.
        case U'3': co_await play_computer(s, static_cast<uint8_t>(c - U'0')); redraw = true; break;
        case U'S': co_await show_standings(s); redraw = true; break;
        case U'C': co_await challenge(s); redraw = true; break;
        default: break;
      }
    }
  }
}

// The game's tables come with the database schema (src/db/db.cpp), so
// there is nothing to make here.
awaitable<void> artillery_entry(Session& s) {
  Term& t = s.term;
  // Checked before the terminal is held, so a refused caller's settings are not touched.
  if (!t.ansi) {
    const std::string refusal = term_styled_line(t, Style::Refusal, "Vuzaz Odar needs an ANSI terminal.");
    co_await term_print(t, refusal);
    co_await term_pause(t);
    co_return;
  }
  HeldTerminal held(t);
  // Restores the terminal on a normal return and when an error passes through. It is declared
  // after `held`, so it runs before `held` is destroyed.
  const ScopeExit put_back([&held] { held.restore(); });
  co_await artillery_lobby(s);
}

}  // namespace kestrove
