// The turns of a Vuzaz Odar match: aiming, the computer's aim, waiting for a
// caller on another node through the match rows, the animated shot and
// every ending.
#include "games/ridge_game.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include "base/charset.hpp"
#include "db/call.hpp"
#include "games/mod.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace kestrove {

namespace {

// Runs a match turn by turn: each pass gets a TurnEnd from the caller's keys, the match rows or
// the computer, and either ends the match or fires the shot and steps the wind. Game holds the
// state that the coroutines share. In a match between nodes only the moves travel through the
// database; each node replays them on its own field, so both must apply the same shots and wind
// steps in the same order. Heartbeats and outcome checks run between short key waits, and
// ridge_finish_match records an ending.
constexpr auto kTimeToFire = 120s;
// How old the other side's heartbeat may grow before it counts as gone. No beats are sent while a
// shot is animated, so this has to stay well above the length of an animation.
constexpr int64_t kGoneMs = 45000;
// Longer than the 120 seconds a caller has to fire, so the side that holds the turn normally ends
// it by its own clock first, with 21 seconds to spare.
constexpr auto kWaitLimit = 141s;

struct Fire {
  int32_t angle;
  int32_t charge;
};
struct GiveUp {};
struct RanOut {};
// An ending that no shot on this node brought about: read from the match row, the row being gone,
// or the waiting side's own ruling. `won` is from this caller's point of view.
struct Elsewhere {
  bool won;
  std::string message;
};
using TurnEnd = std::variant<Fire, GiveUp, RanOut, Elsewhere>;

// Lives in the frame of ridge_play and refers to the session and its terminal, which must outlast
// the match. Angles and charges are kept for each side, so a turn starts from that side's last
// aim.
struct Game {
  Game(Session& session, RidgeNames n, int own_side, uint64_t seed)
      : s(session), t(session.term), names(std::move(n)), own(own_side), f(ridge_terrain_new(seed)) {}
  Session& s;
  Term& t;
  RidgeNames names;
  int own;
  RidgeField f;
  RidgeAngles angles{45, 45};
  std::array<int32_t, 2> charges{50, 50};
  // Against the computer `cpu` must be set, since computer_aim reads it unchecked. When `match` is
  // set the opponent is on another node and the computer is not asked to aim.
  std::optional<RidgeCpu> cpu;
  std::optional<RidgeMatch> match;
  // The own turn.
  TimerSource::time_point turn_start{};
  // The idle clock that game_wait_key reads and moves. It is shared by the aim loop and its
  // prompts, so opening a prompt does not restart it by itself.
  TimerSource::time_point last_key{};
  TimerSource::time_point last_beat{};
  // True only in a match between nodes; against the computer a turn has no time limit.
  bool deadline = false;

  TimerSource::time_point now() const { return t.waits().now(); }
  std::string coloured_name(int side) const {
    return std::string(ridge_side_colour(side)) + names[static_cast<size_t>(side)];
  }
};

bool is_quit(const Key& k) {
  return k == Key::character(U'Q') || k == Key::character(U'q') || k == Key::of(KeyKind::Esc) ||
         k == Key::ctrl('C');
}

// Whole seconds are cut, so 0.9 seconds spent still shows 120, and 0 comes only after the full 120
// seconds.
int64_t seconds_left(const Game& g) {
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(g.now() - g.turn_start).count();
  return std::max<int64_t>(0, 120 - spent);
}

// Rests the cursor in the bottom right corner, away from whatever was drawn last.
awaitable<void> park(Term& t) {
  term_goto(t, 80, 24);
  co_return;
}

// What keeps a match between nodes honest while the caller holds the turn,
// run between key waits (in the prompts too, so a caller who stops at one
// is neither judged gone nor given more than the time to fire): the
// countdown, the heartbeat once a second and a look at the match row.
awaitable<std::optional<TurnEnd>> own_turn_chores(Game& g) {
  if (g.deadline && seconds_left(g) == 0) co_return TurnEnd{RanOut{}};
  // The key loops come here about four times a second or more, so this gate spares the database.
  // The time is noted before the calls, which makes a slow call count towards the next second.
  if (g.match && g.now() - g.last_beat >= 1s) {
    g.last_beat = g.now();
    const int64_t id = g.match->id;
    const int side = g.own;
    co_await db_call(ridge_heartbeat, g.s.db, id, side);
    // An outcome here means the match ended while this caller was still aiming, for example
    // because the other side gave up.
    const std::optional<RidgeOutcome> out = co_await db_call(ridge_match_outcome, g.s.db, id, side);
    if (out) co_return TurnEnd{Elsewhere{out->won, out->message}};
  }
  co_return std::nullopt;
}

// Chores for the waiting side's prompt: its heartbeat and the sysop's end
// of the call.
awaitable<void> waiting_chores(Game& g) {
  if (!g.match || g.now() - g.last_beat < 1s) co_return;
  g.last_beat = g.now();
  const int64_t id = g.match->id;
  const int side = g.own;
  co_await db_call(ridge_heartbeat, g.s.db, id, side);
}

// Y or N (Enter counts as N) with the chores going on; an end of the turn
// found meanwhile comes back instead. The waiting side has no idle limit, at
// the prompt as in the wait itself: it is the other caller's turn.
awaitable<std::variant<bool, TurnEnd>> ask_yes_no(Game& g, bool own_turn) {
  for (;;) {
    std::optional<Key> k;
    if (own_turn) {
      std::optional<TurnEnd> end = co_await own_turn_chores(g);
      if (end) co_return std::move(*end);
      // The wait is short so that the chores run again within a quarter of a second even when no
      // key comes.
      k = co_await game_wait_key(g.s, g.last_key, 250);
    } else {
      co_await waiting_chores(g);
      // game_wait_key makes this check for the side whose turn it is; the plain key read below
      // does not, so it is made here.
      if (g.s.put_off && g.s.put_off->load()) throw Error::disconnected("put off by the sysop");
      k = co_await term_get_key_timeout(g.t, 250);
    }
    if (!k) continue;
    if (*k == Key::of(KeyKind::Enter) || *k == Key::character(U'n') || *k == Key::character(U'N'))
      co_return false;
    if (*k == Key::character(U'y') || *k == Key::character(U'Y')) co_return true;
  }
}

// Up to three digits, typed on the aim row, with the chores going on.
awaitable<std::variant<std::string, TurnEnd>> ask_number(Game& g) {
  std::string typed;
  for (;;) {
    std::optional<TurnEnd> end = co_await own_turn_chores(g);
    if (end) co_return std::move(*end);
    const std::optional<Key> k = co_await game_wait_key(g.s, g.last_key, 250);
    if (!k) continue;
    if (k->kind == KeyKind::Enter) co_return typed;
    // An empty text makes whole_number return nothing, so Esc leaves the old value in place, as
    // does Enter with nothing typed.
    if (k->kind == KeyKind::Esc) co_return std::string();
    if ((k->kind == KeyKind::Backspace || k->kind == KeyKind::Delete) && !typed.empty()) {
      typed.pop_back();
      // Steps back, blanks the digit and steps back again, so the screen keeps matching `typed`.
      co_await term_print(g.t, "\b \b");
    } else if (k->kind == KeyKind::Char && k->ch >= U'0' && k->ch <= U'9' && typed.size() < 3) {
      typed += static_cast<char>(k->ch);
      co_await term_print(g.t, std::string(1, static_cast<char>(k->ch)));
    }
  }
}

// At most three digits, so the value ends at 999 and cannot overflow. The range is the caller's
// concern: aim cuts 999 to 90 for an angle and to 100 for a charge.
std::optional<int32_t> whole_number(const std::string& text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

constexpr std::string_view kAimHelp =
    "\001n\001cUp\001w/\001cDn\001w angle  \001cLeft\001w/\001cRight\001w charge  \001cPgUp\001w/\001cPgDn\001w "
    "+/-10  \001cA\001w/\001cC\001w type  \001cEnter\001w fire  \001cQ\001w quit";

// Loops until the turn ends: refresh the aim row, run the chores, wait briefly for a key, apply it
// and clamp. Each pass leaves angle and charge in range, so the values fired on a later pass need
// no further check.
awaitable<TurnEnd> aim(Game& g) {
  Term& t = g.t;
  g.turn_start = g.now();
  g.last_key = g.now();
  // Set back past the one-second gate, so the first chores send a heartbeat and look at the match
  // at once.
  g.last_beat = g.now() - 5s;
  g.deadline = g.match.has_value();
  co_await ridge_show_line(t, kAimHelp, 24);
  // What row 23 shows now. The row is sent again only when a number changes, and a reset forces it
  // after a prompt or a redraw has replaced it.
  std::optional<std::array<int64_t, 3>> shown;
  const size_t me = static_cast<size_t>(g.own);
  for (;;) {
    // Stays 0 without a deadline, so an idle turn against the computer does not redraw the row
    // every second.
    const int64_t left = g.deadline ? seconds_left(g) : 0;
    const std::array<int64_t, 3> now_shown{g.angles[me], g.charges[me], left};
    if (shown != now_shown) {
      const std::string time = g.deadline ? fmt::format("   \001n\001w{}s left", left) : std::string();
      co_await ridge_show_line(t,
                               fmt::format("{}\001n\001w, your shot.   Angle \001h\001y{:>2}\001n\001w   "
                                           "Charge \001h\001y{:>3}{}",
                                           g.coloured_name(g.own), g.angles[me], g.charges[me], time),
                               23);
      co_await park(t);
      shown = now_shown;
    }
    std::optional<TurnEnd> end = co_await own_turn_chores(g);
    if (end) co_return std::move(*end);
    const std::optional<Key> key = co_await game_wait_key(g.s, g.last_key, 250);
    if (!key) continue;
    const Key k = *key;
    const int32_t angle_before = g.angles[me];
    const int32_t charge_before = g.charges[me];
    int32_t& angle = g.angles[me];
    int32_t& charge = g.charges[me];
    // Zero for keys that are not characters, so the letter tests below cannot match them.
    const char32_t c = k.kind == KeyKind::Char ? k.ch : 0;
    if (k.kind == KeyKind::Up) ++angle;
    else if (k.kind == KeyKind::Down) --angle;
    else if (k.kind == KeyKind::Home) angle += 10;
    else if (k.kind == KeyKind::End) angle -= 10;
    else if (k.kind == KeyKind::Right || c == U'+' || c == U'=') ++charge;
    else if (k.kind == KeyKind::Left || c == U'-') --charge;
    else if (k.kind == KeyKind::PgUp) charge += 10;
    else if (k.kind == KeyKind::PgDn) charge -= 10;
    else if (c == U'A' || c == U'a' || c == U'C' || c == U'c' || c == U'P' || c == U'p') {
      const bool typing_angle = c == U'A' || c == U'a';
      const std::string label = fmt::format("{}{}{}", term_style(t, Style::Prompt),
                                            typing_angle ? "Angle (0-90): " : "Charge (1-100): ",
                                            term_style(t, Style::Input));
      co_await ridge_show_line(t, label, 23);
      std::variant<std::string, TurnEnd> typed = co_await ask_number(g);
      if (auto* e = std::get_if<TurnEnd>(&typed)) co_return std::move(*e);
      if (const auto v = whole_number(std::get<std::string>(typed))) (typing_angle ? angle : charge) = *v;
      shown.reset();
    } else if (c == U' ' || c == U'F' || c == U'f' || k.kind == KeyKind::Enter) {
      co_return TurnEnd{Fire{angle, charge}};
    } else if (is_quit(k)) {
      const std::string question = fmt::format("\001h\001y{}", g.match ? "Give up this game? (Y/N) "
                                                                         : "Leave this game? (Y/N) ");
      co_await ridge_show_line(t, question, 22);
      std::variant<bool, TurnEnd> yes = co_await ask_yes_no(g, true);
      if (auto* e = std::get_if<TurnEnd>(&yes)) co_return std::move(*e);
      if (std::get<bool>(yes)) co_return TurnEnd{GiveUp{}};
      co_await ridge_show_line(t, "", 22);
    } else if (k == Key::ctrl('L')) {
      co_await ridge_redraw(t, g.names, g.f, g.angles);
      shown.reset();
      co_await ridge_show_line(t, kAimHelp, 24);
    }
    angle = std::clamp(angle, 0, 90);
    charge = std::clamp(charge, 1, 100);
    if (angle != angle_before || charge != charge_before) co_await ridge_draw_barrel(t, g.f, g.angles, g.own);
  }
}

// Polls the match rows, with up to 400 ms of key wait per pass, until the other side's move or an
// ending turns up. If neither comes, this side rules on the other's absence or lateness itself.
awaitable<TurnEnd> wait_for_remote(Game& g) {
  Term& t = g.t;
  const int other = 1 - g.own;
  const auto began = g.now();
  g.last_key = g.now();
  g.last_beat = g.now() - 5s;
  const std::string waiting = fmt::format("\001n\001wWaiting for {}\001n\001w to fire ...", g.coloured_name(other));
  co_await ridge_show_line(t, waiting, 23);
  co_await ridge_show_line(t, "\001n\001cQ\001w gives up the game", 24);
  const int64_t id = g.match->id;
  const int side = g.own;
  for (;;) {
    co_await park(t);
    const std::optional<Key> k = co_await term_get_key_timeout(t, 400);
    if (k && is_quit(*k)) {
      co_await ridge_show_line(t, "\001h\001yGive up this game? (Y/N) ", 23);
      std::variant<bool, TurnEnd> yes = co_await ask_yes_no(g, false);
      // Asked with own_turn false, ask_yes_no returns only a bool, so this get cannot fail.
      if (std::get<bool>(yes)) co_return TurnEnd{GiveUp{}};
      co_await ridge_show_line(t, waiting, 23);
    }
    if (g.s.put_off && g.s.put_off->load()) throw Error::disconnected("put off by the sysop");
    co_await db_call(ridge_heartbeat, g.s.db, id, side);
    // Beats go out on each pass here; noting the time keeps the prompt's own chores from repeating
    // one straight away.
    g.last_beat = g.now();
    const uint32_t turn = g.f.turn;
    const std::optional<std::pair<int32_t, int32_t>> move = co_await db_call(ridge_get_move, g.s.db, id, turn);
    // The move is looked for before the outcome. A knock-out shot is stored before its ending, so
    // this order lets the caller see that shot played instead of just the result. Asking by turn
    // number keeps older moves out.
    if (move) co_return TurnEnd{Fire{move->first, move->second}};
    const std::optional<RidgeOutcome> out = co_await db_call(ridge_match_outcome, g.s.db, id, side);
    if (out) co_return TurnEnd{Elsewhere{out->won, out->message}};
    const std::optional<RidgeMatch> row = co_await db_call(ridge_load_match, g.s.db, id);
    if (!row) co_return TurnEnd{Elsewhere{true, "The game has gone."}};
    const int64_t beat = other == 0 ? row->beat0 : row->beat1;
    std::string reason;
    // With a last beat 46 seconds old the other side has left. A side that still beats but has not
    // fired within the wait limit has run out of time.
    if (now_millis() - beat > kGoneMs) reason = fmt::format("{} has left the game", g.names[size_t(other)]);
    else if (g.now() - began >= kWaitLimit) reason = fmt::format("{} ran out of time", g.names[size_t(other)]);
    if (reason.empty()) continue;
    const RidgeMatch loaded = *row;
    const int winner = g.own;
    // Both sides may try to end the match at the same moment, so the win is claimed only if this
    // call made the change.
    const bool changed = co_await db_call(ridge_finish_match, g.s.db, loaded, winner, reason);
    if (changed) co_return TurnEnd{Elsewhere{true, reason + "."}};
    // The other side ended it first: the next pass reads its ending.
  }
}

// Picks the shot first, then swings the barrel to it in at most 12 steps, so a large change takes
// no longer than a small one.
awaitable<Fire> computer_aim(Game& g, int side) {
  Term& t = g.t;
  co_await ridge_show_line(t, fmt::format("{}\001n\001w is taking aim ...", g.coloured_name(side)), 23);
  co_await ridge_show_line(t, "", 24);
  const auto [target, charge] = ridge_cpu_aim(*g.cpu, g.f, side);
  const int32_t current = g.angles[size_t(side)];
  const int32_t steps = std::min(std::abs(target - current), 12);
  for (int32_t k = 1; k <= steps; ++k) {
    // Multiplying before dividing makes the last step land on the target: from 45 to 62 the first
    // of 12 steps gives 46 and the last 62. With no change there are no steps, and so no division
    // by zero.
    g.angles[size_t(side)] = current + k * (target - current) / steps;
    co_await ridge_draw_barrel(t, g.f, g.angles, side);
    co_await term_flush(t);
    co_await t.waits().sleep_for(40ms);
  }
  g.angles[size_t(side)] = target;
  g.charges[size_t(side)] = charge;
  co_await ridge_draw_barrel(t, g.f, g.angles, side);
  co_await t.waits().sleep_for(400ms);
  co_return Fire{target, charge};
}

// Floors instead of truncating, so -0.3 becomes cell -1, outside the field, and not cell 0. NaN
// gives 0 and large values stop at the limits, as casting them would be undefined.
int32_t sat_floor(double v) {
  if (!(v == v)) return 0;
  const double f = std::floor(v);
  if (f >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(f);
}

// Fires and resolves one shot; gives the winner when a gun is knocked out.
awaitable<std::optional<int>> fire(Game& g, int side, Fire shot_aim) {
  Term& t = g.t;
  // Only the caller's own move is stored, and before the animation, so the other node can start
  // its replay without waiting for this one to end. A remote move came from the rows already.
  if (side == g.own && g.match) {
    const int64_t id = g.match->id;
    const uint32_t turn = g.f.turn;
    const int own = g.own;
    const int32_t angle = shot_aim.angle;
    const int32_t charge = shot_aim.charge;
    co_await db_call(ridge_put_move, g.s.db, id, turn, own, angle, charge);
  }
  g.angles[size_t(side)] = shot_aim.angle;
  g.charges[size_t(side)] = shot_aim.charge;
  co_await ridge_draw_barrel(t, g.f, g.angles, side);
  co_await ridge_show_line(t,
                           fmt::format("{}\001n\001w fires: angle \001h\001w{}\001n\001w, charge \001h\001w{}\001n\001w.",
                                       g.coloured_name(side), shot_aim.angle, shot_aim.charge),
                           22);
  co_await ridge_show_line(t, "", 23);
  co_await ridge_show_line(t, "", 24);
  // The whole flight is worked out here; the loop below only shows it, so drawing and pauses have
  // no effect on the result.
  const RidgeShot shot = ridge_trace_shot(g.f, side, shot_aim.angle, shot_aim.charge);
  std::optional<std::pair<int32_t, int32_t>> drawn;  // the cell the shell is shown in
  std::optional<std::pair<int32_t, int32_t>> last;   // the cell of the last point
  for (const auto& [px, py] : shot.path) {
    // Two height units make one screen row, counted down from the top: height 12.5 gives 17 - 6 =
    // row 11. The shell stays in a cell for many points, so repeats are skipped and the pause is
    // taken once per visible cell.
    const std::pair<int32_t, int32_t> cell{sat_floor(px), 17 - sat_floor(py * 0.5)};
    if (last == cell) continue;
    last = cell;
    if (drawn) co_await ridge_draw_cell(t, g.f, g.angles, drawn->first, drawn->second);
    drawn.reset();
    // A shell above the top is not drawn and costs no pause, but it is followed and shows again
    // when it comes down. Cell 0, 0 sits at screen column 2, row 3.
    if (cell.first >= 0 && cell.first <= 77 && cell.second >= 0 && cell.second <= 17) {
      term_goto(t, static_cast<uint16_t>(cell.first + 2), static_cast<uint16_t>(cell.second + 3));
      co_await term_print(t, "\001h\001w*");
      co_await park(t);
      co_await term_flush(t);
      co_await t.waits().sleep_for(14ms);
      drawn = cell;
    }
  }
  if (drawn) co_await ridge_draw_cell(t, g.f, g.angles, drawn->first, drawn->second);
  if (shot.outcome != RidgeShot::Outcome::Off) {
    const std::pair<double, std::string_view> frames[] = {
        {1.0, "\001h\001w"}, {2.0, "\001h\001y"}, {3.0, "\001h\001r"}, {3.5, "\001n\001r"}};
    // Four filled discs, each painted over the last, growing to 3.5, the radius of the crater that
    // ridge_apply_hit digs.
    for (const auto& [radius, colour] : frames) {
      const std::string glyph = std::string(colour) + utf8_encode(radius < 3.0 ? U'\u2593' : U'\u2592');
      for (int r = 0; r <= 17; ++r)
        for (int x = 0; x <= 77; ++x) {
          const double dx = (x + 0.5) - shot.end.first;
          // Measures from the middle of the screen row, which spans two height units: row 11
          // covers 12 to 14, so its middle is 13.
          const double dy = ((17 - r) * 2 + 1) - shot.end.second;
          if (std::sqrt(dx * dx + dy * dy) > radius) continue;
          term_goto(t, static_cast<uint16_t>(x + 2), static_cast<uint16_t>(r + 3));
          co_await term_print(t, glyph);
        }
      co_await park(t);
      co_await term_flush(t);
      co_await t.waits().sleep_for(80ms);
    }
  }
  // The gunner judges its miss by the ridge the shell met, so the field is copied before the
  // crater changes it.
  const RidgeField before = g.f;
  const std::pair<int32_t, int32_t> damage = ridge_apply_hit(g.f, shot);
  if (g.cpu && side != g.own) ridge_cpu_adjust(*g.cpu, before, side, shot_aim.angle, shot_aim.charge, shot);
  co_await ridge_draw_field(t, g.f, g.angles);
  co_await ridge_draw_status(t, g.names, g.f);
  co_await ridge_show_line(t, ridge_shot_report(g.f, g.names, side, shot, damage), 22);
  co_await term_flush(t);
  // If both guns are out, the side that did not fire wins.
  if (g.f.guns[0].health <= 0) co_return g.f.guns[1].health > 0 ? 1 : 1 - side;
  if (g.f.guns[1].health <= 0) co_return 0;
  co_return std::nullopt;
}

awaitable<void> end_pause(Term& t) {
  term_goto(t, 1, 24);
  co_await term_print(t, "\001n");
  if (t.ansi) term_buffer_append(t, "\x1b[K");
  co_await term_pause(t);
}

}  // namespace

// Plays until an ending and returns it from the caller's side. Leaving a game against the computer
// gives Left and records nothing; giving up or running out of time in a match between nodes is a
// loss.
awaitable<RidgePlayResult> ridge_play(Session& s, RidgeNames names, int own_side, uint64_t seed,
                                      RidgeOpponent opponent) {
  Game g(s, std::move(names), own_side, seed);
  g.cpu = std::move(opponent.cpu);
  g.match = std::move(opponent.match);
  Term& t = s.term;
  co_await ridge_redraw(t, g.names, g.f, g.angles);
  for (;;) {
    // Side 0 fires on even turns. Both nodes count the same turns, so they agree on whose shot it
    // is without asking each other.
    const int side = static_cast<int>(g.f.turn % 2);
    co_await ridge_draw_status(t, g.names, g.f);
    // (Each await into a named local: g++ 12 frees a temporary of an
    // awaited expression twice when the await throws.)
    TurnEnd end;
    if (side == g.own) {
      TurnEnd mine = co_await aim(g);
      end = std::move(mine);
    } else if (g.match) {
      TurnEnd theirs = co_await wait_for_remote(g);
      end = std::move(theirs);
    } else {
      const Fire computer = co_await computer_aim(g, side);
      end = computer;
    }
    if (std::holds_alternative<GiveUp>(end) || std::holds_alternative<RanOut>(end)) {
      if (!g.match) co_return RidgePlayResult::Left;
      const bool gave_up = std::holds_alternative<GiveUp>(end);
      const std::string reason = g.names[size_t(g.own)] + (gave_up ? " gave up" : " ran out of time");
      const RidgeMatch m = *g.match;
      const int winner = 1 - g.own;
      // Stored before the messages and the pause, so the waiting node can read the ending while
      // this caller is still looking at the screen.
      co_await db_call(ridge_finish_match, s.db, m, winner, reason);
      co_await ridge_show_line(t,
                               fmt::format("\001h\001r{} \001n\001w{}\001n\001w wins.",
                                           gave_up ? "You gave up this game." : "You ran out of time to fire.",
                                           g.coloured_name(winner)),
                               22);
      co_await ridge_show_line(t, "", 23);
      co_await end_pause(t);
      co_return RidgePlayResult::Lost;
    }
    // Nothing is written here: the match row already holds this ending, or the row is gone.
    if (const auto* e = std::get_if<Elsewhere>(&end)) {
      const std::string line = e->won ? fmt::format("\001h\001g{} You win.", e->message)
                                      : fmt::format("\001h\001r{} You lose this one.", e->message);
      co_await ridge_show_line(t, line, 22);
      co_await ridge_show_line(t, "", 23);
      co_await end_pause(t);
      co_return e->won ? RidgePlayResult::Won : RidgePlayResult::Lost;
    }
    // The other endings have returned above, so only a shot is left.
    const Fire shot_aim = std::get<Fire>(end);
    const std::optional<int> winner = co_await fire(g, side, shot_aim);
    if (winner) {
      if (g.match) {
        const RidgeMatch m = *g.match;
        const int w = *winner;
        const std::string reason = "knocked out";
        // Each node works out the same winner from the same shot and reports it, so the ending
        // does not depend on which one finishes its animation first.
        co_await db_call(ridge_finish_match, s.db, m, w, reason);
      }
      const int loser = 1 - *winner;
      co_await ridge_show_line(t,
                               fmt::format("{}\001n\001w's gun is out of action. {}", g.coloured_name(loser),
                                           *winner == g.own ? "\001h\001gYou win." : "\001h\001rYou lose."),
                               23);
      term_goto(t, 1, 24);
      co_await term_pause(t);
      co_return *winner == g.own ? RidgePlayResult::Won : RidgePlayResult::Lost;
    }
    co_await t.waits().sleep_for(900ms);
    // Moves on to the next turn and wind. It must run exactly once after each shot, or the nodes
    // would disagree on the shooter, the wind and the number under which moves are stored.
    ridge_wind_step(g.f);
  }
}

}  // namespace kestrove
