// The minefield as callers meet it: the door entry, the menu of levels and
// the daily board, the fastest-times tables, the opening rule and clock that
// both ways of playing share, and what a win stores.
#include <fmt/format.h>

#include <exception>

#include "base/clock.hpp"
#include "base/scope_exit.hpp"
#include "base/error.hpp"
#include "db/call.hpp"
#include "db/games.hpp"
#include "games/mines.hpp"
#include "games/mines_internal.hpp"
#include "games/mod.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace mines {

uint64_t random_seed() { return game_random_u64(); }

// The clock runs from timer_start, which open_square sets, so looking at the board or flagging
// before the first opening costs no time.
int64_t elapsed_ms(const Play& p, const Term& t) {
  if (!p.timer_start) return 0;
  const auto d = t.waits().now() - *p.timer_start;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The steps must keep their order: the shafts go down around the chosen square, the clock starts,
// a daily try is claimed, and only then is the square opened. A daily board arrives with its
// shafts placed and skips the first step.
awaitable<MinesOpenResult> open_square(Session& s, Play& p, uint64_t index) {
  MinesBoard& b = p.game.board;
  if (!b.placed) mines_place_shafts(b, p.state, index);
  if (!p.timer_start) {
    // Set before the database call, so the wait for the claim counts towards the time, and a later
    // opening finds the clock running and skips this block.
    p.timer_start = s.term.waits().now();
    if (p.game.claim_day) {
      const int64_t day = *p.game.claim_day;
      // Emptied before the call, so one play asks for the claim only once.
      p.game.claim_day.reset();
      const int64_t user = s.user.id;
      const bool claimed = co_await db_call(mines_daily_claim, s.db, user, day);
      // Used meanwhile on another node: this play is not scored.
      if (!claimed) {
        // The key cleared below belongs to this play's own copy of the game. The flag is what
        // carries the refusal back to after_play, through the MinesPlayEnd.
        p.claim_refused = true;
        p.game.board_key.reset();
      }
    }
  }
  // Opening a number that is already open means opening around it.
  if (b.opened[index]) co_return mines_chord(b, index);
  co_return mines_open(b, index);
}

}  // namespace mines

using namespace mines;

namespace {

constexpr std::string_view kGameName = "Vidaradevo Zarozadiz";

struct Level {
  char key;
  const char* title;
  const char* board_key;
  uint64_t width, height, shafts;
};
// Keep the rows in the order of their keys: the menus find a level by k - '1', so key 3 must be at
// index 2.
constexpr Level kLevels[] = {
    {'1', "Beginner", "beginner", 9, 9, 10},
    {'2', "Intermediate", "intermediate", 16, 16, 40},
    {'3', "Expert", "expert", 30, 16, 99},
};

// Each day has a table of its own, so times on different daily boards are never ranked together.
std::string daily_key(int64_t day) { return fmt::format("daily-{}", day); }

awaitable<void> fastest_times_menu(Session& s) {
  Term& t = s.term;
  // The key letters stand out of the question's words.
  const std::string question = fmt::format("\r\n{p}Which table: \001h\001y" "1{p}-\001h\001y" "3{p}, "
                                           "\001h\001yD{p}aily or \001h\001yQ{p}uit: {i}",
                                           fmt::arg("p", term_style(t, Style::Prompt)),
                                           fmt::arg("i", term_style(t, Style::Input)));
  co_await term_print(t, question);
  const char32_t k = co_await term_get_key_from(t, "123DQ", U'Q');
  if (k == U'Q') co_return;
  std::string title;
  std::string key;
  if (k == U'D') {
    title = "Daily board";
    key = daily_key(today_yyyymmdd());
  } else {
    const Level& l = kLevels[k - U'1'];
    title = l.title;
    key = l.board_key;
  }
  term_cls(t);
  const std::optional<int64_t> none;
  co_await mines_show_scores(s, title, key, none);
  co_await term_print(t, "\r\n");
  co_await term_pause(t);
}

}  // namespace

// Prints up to ten times from one table. When new_score holds the id of a row just stored, that
// row is highlighted and a closing line says whether it made the list.
awaitable<void> mines_show_scores(Session& s, std::string title, std::string board_key,
                                  std::optional<int64_t> new_score) {
  Term& t = s.term;
  const int64_t limit = 10;
  const std::vector<MinesScore> rows = co_await db_call(mines_top_times, s.db, board_key, limit);
  std::string out = fmt::format("\r\n\001n\001h\001y{} \001n\001y- fastest times, {}\001n\r\n\r\n",
                                kGameName, title);
  bool made_it = false;
  if (rows.empty()) out += "\001n\001w  No times yet. Yours could be the first.\r\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const MinesScore& r = rows[i];
    // Compared by row id, not by time, so another player's equal time is not marked as the new
    // one.
    const bool mine = new_score && *new_score == r.id;
    made_it = made_it || mine;
    out += fmt::format("\001h\001y{:4}. {}{} {:>10}  \001n\001c{}\r\n", i + 1,
                       mine ? "\001h\001g" : "\001n\001w", fit_left(r.alias, 25),
                       format_ms(r.ms), score_date(r.time));
  }
  if (new_score)
    out += made_it ? fmt::format("\r\n{}You made the table.\r\n", term_style(t, Style::Success))
                   : "\r\n\001n\001wA good clear, but not fast enough for the top ten this time.\r\n";
  co_await term_print(t, out);
}

namespace mines {

// Stores a time only for a win that has a table key and whose daily claim was not refused. A
// repeat of the daily board carries no key, so it ends here too.
awaitable<void> after_play(Session& s, const MinesGame& game, MinesPlayEnd end) {
  if (end.kind != MinesPlayEnd::Kind::Won || !game.board_key || end.claim_refused) co_return;
  const std::string key = *game.board_key;
  const int64_t user = s.user.id;
  const std::string alias = s.user.alias;
  const int64_t ms = end.ms;
  // The id that comes back lets mines_show_scores pick out the new row.
  const int64_t id = co_await db_call(mines_add_score, s.db, key, user, alias, ms);
  co_await db_log_async(s.db, s.node,
                        fmt::format("{} cleared {} ({}) in {}", alias, kGameName, game.title,
                                    format_ms(ms)));
  term_cls(s.term);
  const std::optional<int64_t> fresh = id;
  co_await mines_show_scores(s, game.title, key, fresh);
  co_await term_print(s.term, "\r\n");
  co_await term_pause(s.term);
}

}  // namespace mines

// Each pass of the loop shows the menu, builds a fresh game, plays it and hands the result to
// after_play. Quitting a board or finishing it leads back to the menu; only Q here leaves.
awaitable<void> play_mines(Session& s) {
  Term& t = s.term;
  for (;;) {
    term_cls(t);
    // Read once for each pass, so that the check for an earlier try, the claim, the table key and
    // the board agree even if midnight passes at the menu.
    const int64_t day = today_yyyymmdd();
    std::string menu = fmt::format("\001n\001h\001y{}\001n\r\n\r\n", kGameName);
    menu += "\001n\001wSomewhere under this ground are old mine shafts. Open every safe square\r\n"
            "without falling in. A number tells you how many shafts touch that square.\r\n\r\n";
    for (const Level& l : kLevels)
      menu += fmt::format("  \001h\001y{}\001n\001r) \001h\001w{:<13}\001n\001w{} x {}, {} shafts\r\n",
                          l.key, l.title, l.width, l.height, l.shafts);
    menu += fmt::format("  \001h\001yD\001n\001r) \001h\001w{:<13}\001n\001wthe same board for "
                        "everyone today, one scored try\r\n",
                        "Daily board");
    menu += "  \001h\001yT\001n\001r) \001h\001wFastest times\r\n"
            "  \001h\001yQ\001n\001r) \001h\001wQuit\r\n\r\n";
    menu += fmt::format("{}Which: {}", term_style(t, Style::Prompt), term_style(t, Style::Input));
    co_await term_print(t, menu);
    const char32_t k = co_await term_get_key_from(t, "123DTQ", std::nullopt);
    co_await term_print(t, fmt::format("{}\r\n", static_cast<char>(k)));
    if (k == U'Q') co_return;
    if (k == U'T') {
      co_await fastest_times_menu(s);
      continue;
    }
    MinesGame game;
    if (k == U'D') {
      const int64_t user = s.user.id;
      const bool played = co_await db_call(mines_daily_played, s.db, user, day);
      // After an earlier try, claim_day and board_key both stay empty, which is what makes the
      // replay unscored.
      if (played) {
        const std::string again = fmt::format("\r\n{}You have had your scored try at today's board. "
                                              "You can play it again,\r\nbut the time will not go in the "
                                              "table.{}\r\n",
                                              term_style(t, Style::Notice), term_style(t, Style::Plain));
        co_await term_print(t, again);
        co_await term_pause(t);
      } else {
        // Only noted here; open_square records the claim at the first opening. A player who backs
        // out before that keeps the day's try.
        game.claim_day = day;
        game.board_key = daily_key(day);
      }
      game.board = mines_daily_board(day);
      game.title = "Daily board";
    } else {
      const Level& l = kLevels[k - U'1'];
      game.board = mines_board_new(l.width, l.height, l.shafts);
      game.title = l.title;
      game.board_key = l.board_key;
    }
    // Before play: the board's table, then a key to start.
    const std::string table = game.board_key.value_or(daily_key(day));
    const std::optional<int64_t> none;
    co_await mines_show_scores(s, game.title, table, none);
    const std::string ready = fmt::format("\r\n{0}Press a key to start, or \001h\001yQ{0} to go back. {1}",
                                          term_style(t, Style::Prompt), term_style(t, Style::Input));
    co_await term_print(t, ready);
    const Key start = co_await term_get_key(t);
    if (start == Key::of(KeyKind::Esc) || start == Key::character(U'Q') ||
        start == Key::character(U'q'))
      continue;
    MinesPlayEnd end;
    // Both ways of playing take the game by value, so the one passed to after_play below still has
    // its original key and title.
    if (t.ansi) end = co_await mines_play_screen(s, game);
    else end = co_await mines_play_lines(s, game);
    co_await after_play(s, game, end);
  }
}

// The game's tables come with the database schema (src/db/db.cpp), so
// there is nothing to make here.
awaitable<void> mines_entry(Session& s) {
  HeldTerminal held(s.term);
  // Declared after held, so it is destroyed first and restores the terminal while held still
  // exists, whether play returns or throws.
  const ScopeExit put_back([&held] { held.restore(); });
  co_await play_mines(s);
}

}  // namespace kestrove
