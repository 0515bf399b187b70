// The two ways of playing a minefield board: full screen with a cursor and
// a running clock on an ANSI terminal, line by line with typed squares on
// any other.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "games/mines.hpp"
#include "games/mines_internal.hpp"
#include "games/mod.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

using namespace mines;

namespace {

constexpr std::string_view kMinesTitle = "Vidaradevo Zarozadiz";

// The top left corner of the frame, in screen positions counted from 1.
struct Origin {
  uint16_t col = 1;
  uint16_t row = 1;
};

// Centres the frame on 80 columns. It is 2 * width + 3 wide, so a board 30 wide starts at column 9
// and ends at 71. A board 16 high starts at row 3 and ends at 20, clear of the message row at 22.
// The width must stay below 39.
Origin origin_of(const MinesBoard& b) {
  return {static_cast<uint16_t>(39 - b.width), static_cast<uint16_t>(b.height < 10 ? 5 : 3)};
}

std::string square_text(const MinesBoard& b, uint64_t index, bool cursor, bool reveal) {
  const auto [colour, ch] = mines_square_glyph(b, index, reveal, false);
  std::string out = "\001n" + colour;
  // The cursor is left out of a revealed board, where play has ended.
  if (cursor && !reveal) out += "\0014";
  out += utf8_encode(ch);
  return out;
}

// Clears the screen and draws everything but the status and message rows. A caller must write
// those afterwards, as the play loop does by setting shown to -1.
awaitable<void> mines_draw_board(Session& s, const MinesGame& g, uint64_t cx, uint64_t cy,
                                 Origin o, bool reveal) {
  Term& t = s.term;
  const MinesBoard& b = g.board;
  term_cls(t);
  term_goto(t, 1, 1);
  co_await term_print(t, fmt::format("\001n\001h\001y{}\001n\001y  {}  \001n\001w({} x {}, {} shafts)",
                                     kMinesTitle, g.title, b.width, b.height, b.shaft_count));
  std::string edge;
  // One space after the left edge, then two columns for each square: 19 for a board 9 wide.
  for (uint64_t i = 0; i < 2 * b.width + 1; ++i) edge += "\u2500";
  term_goto(t, o.col, o.row);
  co_await term_print(t, "\001n\001y\u250c" + edge + "\u2510");
  for (uint64_t y = 0; y < b.height; ++y) {
    std::string row = "\001n\001y\u2502 ";
    for (uint64_t x = 0; x < b.width; ++x) {
      const bool cursor = x == cx && y == cy;
      row += square_text(b, x + y * b.width, cursor, reveal);
      // The reset comes before the gap, so the cursor's highlight covers one column and not two.
      row += cursor && !reveal ? "\001n " : " ";
    }
    row += "\001n\001y\u2502";
    term_goto(t, o.col, static_cast<uint16_t>(o.row + 1 + y));
    co_await term_print(t, row);
  }
  term_goto(t, o.col, static_cast<uint16_t>(o.row + b.height + 1));
  co_await term_print(t, "\001n\001y\u2514" + edge + "\u2518");
  term_goto(t, 1, 23);
  co_await term_print(t,
                      "\001n\001cArrows\001n\001w/\001chjkl\001w move  \001cSpace\001w open  "
                      "\001c" "F\001w flag  \001cSpace\001w on a number clears around it  \001cQ\001w quit");
}

// Redraws one square in place. The offsets repeat the layout of mines_draw_board, an edge and a
// space before the first square, so the two must change together: with the frame at column 30,
// square 0 is at 32 and square 1 at 34.
awaitable<void> mines_draw_square(Session& s, const MinesGame& g, Origin o, uint64_t x,
                                  uint64_t y, bool cursor, bool reveal) {
  term_goto(s.term, static_cast<uint16_t>(o.col + 2 + 2 * x), static_cast<uint16_t>(o.row + 1 + y));
  co_await term_print(s.term, square_text(g.board, x + y * g.board.width, cursor, reveal) + "\001n");
}

awaitable<void> mines_status_line(Session& s, const MinesGame& g, int64_t elapsed) {
  Term& t = s.term;
  // Signed, because a player may set more flags than there are shafts and the number then goes
  // below zero.
  const int64_t left =
      static_cast<int64_t>(g.board.shaft_count) - static_cast<int64_t>(mines_flags_placed(g.board));
  term_goto(t, 1, 2);
  co_await term_print(t, fmt::format("\001n\001wShafts left: \001h\001w{:<4}\001n\001w Time: \001h\001w{:<6}",
                                     left, elapsed / 1000));
  if (t.ansi) term_buffer_append(t, "\x1b[K");
}

// The message row: a line in a style (plain by default) over what it held.
awaitable<void> mines_message_line(Session& s, std::string_view text, Style style = Style::Plain) {
  Term& t = s.term;
  term_goto(t, 1, 22);
  const std::string line = std::string(term_style(t, style)) + std::string(text);
  co_await term_print(t, line);
  // Erases what is left of a longer message; with an empty text this blanks the row.
  if (t.ansi) term_buffer_append(t, "\x1b[K");
}

// At least 1 ms, so a board cleared by its very first opening is not stored with a time of zero.
int64_t win_time(const Play& p, const Term& t) { return std::max<int64_t>(1, elapsed_ms(p, t)); }

}  // namespace

// Runs one board with a cursor. Each turn refreshes the clock if its second has changed, waits
// briefly for a key, then moves, flags, quits or opens. Only a win returns a filled result;
// leaving and falling into a shaft both return the default one.
awaitable<MinesPlayEnd> mines_play_screen(Session& s, MinesGame game) {
  Term& t = s.term;
  Play p;
  p.game = std::move(game);
  // A reference into the play, so what open_square changes through p is seen here at once.
  MinesBoard& b = p.game.board;
  const Origin o = origin_of(b);
  uint64_t cx = b.width / 2;
  uint64_t cy = b.height / 2;
  // The daily board comes with squares already open, so the cursor starts on the first of them;
  // any other board keeps it in the middle.
  for (uint64_t i = 0; i < b.width * b.height; ++i)
    if (b.opened[i]) {
      cx = i % b.width;
      cy = i / b.width;
      break;
    }
  TimerSource::time_point idle_ref = t.waits().now();
  p.state = random_seed();
  co_await mines_draw_board(s, p.game, cx, cy, o, false);
  co_await mines_status_line(s, p.game, 0);
  if (b.placed) co_await mines_message_line(s, "\001h\001wToday's board starts with a clear patch opened for you.");
  // No real time equals -1, so the status line is drawn on the next turn. Setting it again later
  // forces a redraw, for instance after a flag changes the count.
  int64_t shown = -1;
  for (;;) {
    const int64_t secs = elapsed_ms(p, t) / 1000;
    if (secs != shown) {
      shown = secs;
      const int64_t el = elapsed_ms(p, t);
      co_await mines_status_line(s, p.game, el);
    }
    term_goto(t, 80, 24);
    // Returns empty after a quarter of a second without a key, which lets the clock move on while
    // the player thinks.
    const std::optional<Key> key = co_await game_wait_key(s, idle_ref, 250);
    if (!key) continue;
    const uint64_t px = cx;
    const uint64_t py = cy;
    const Key k = *key;
    const char32_t c = k.kind == KeyKind::Char ? k.ch : 0;
    bool open = false;
    // Single steps wrap round: up from row 0 goes to the last row, and right from the last column
    // goes to column 0.
    if (k.kind == KeyKind::Up || c == U'8' || c == U'K' || c == U'k') cy = cy == 0 ? b.height - 1 : cy - 1;
    else if (k.kind == KeyKind::Down || c == U'2' || c == U'J' || c == U'j') cy = cy + 1 == b.height ? 0 : cy + 1;
    else if (k.kind == KeyKind::Left || c == U'4' || c == U'H' || c == U'h') cx = cx == 0 ? b.width - 1 : cx - 1;
    else if (k.kind == KeyKind::Right || c == U'6' || c == U'L' || c == U'l') cx = cx + 1 == b.width ? 0 : cx + 1;
    else if (k.kind == KeyKind::Home) cx = 0;
    else if (k.kind == KeyKind::End) cx = b.width - 1;
    else if (k.kind == KeyKind::PgUp) cy = 0;
    else if (k.kind == KeyKind::PgDn) cy = b.height - 1;
    else if (k.kind == KeyKind::Enter || c == U' ') open = true;
    else if (c == U'F' || c == U'f' || c == U'M' || c == U'm') {
      // False on an opened square, which cannot be flagged, so there is nothing to redraw.
      if (mines_toggle_flag(b, cx + cy * b.width)) {
        co_await mines_draw_square(s, p.game, o, cx, cy, true, false);
        shown = -1;
      }
    } else if (c == U'Q' || c == U'q' || k.kind == KeyKind::Esc || k == Key::ctrl('C')) {
      // Before the first opening no clock runs and no daily try is used up, so leaving needs no
      // question.
      if (!p.timer_start) co_return MinesPlayEnd{};
      co_await mines_message_line(s, "\001h\001yLeave this board? \001n\001w(Y/N) ");
      const char32_t yn = co_await term_get_key_from(t, "YN", U'N');
      if (yn == U'Y') co_return MinesPlayEnd{};
      co_await mines_message_line(s, "");
    } else if (c == U'R' || c == U'r' || k == Key::ctrl('L')) {
      co_await mines_draw_board(s, p.game, cx, cy, o, false);
      shown = -1;
    }
    if (open) {
      const uint64_t index = cx + cy * b.width;
      const MinesOpenResult r = co_await open_square(s, p, index);
      // Also reached when a number does not have its matching flags; only a flagged square gets an
      // explanation.
      if (r.kind == MinesOpenResult::Kind::Nothing) {
        if (b.flagged[index])
          co_await mines_message_line(s, "\001n\001wThat square is flagged. Press \001h\001c" "F\001n\001w to take the flag off first.");
      } else if (r.kind == MinesOpenResult::Kind::Opened) {
        if (mines_is_won(b)) {
          // Flags every shaft before the last drawing, so a won board shows them as found rather
          // than as bare shafts.
          mines_flag_all_shafts(b);
          // Taken before the board is drawn and the pause begins, so neither adds to the stored
          // time.
          const int64_t ms = win_time(p, t);
          co_await mines_draw_board(s, p.game, cx, cy, o, true);
          co_await mines_status_line(s, p.game, ms);
          const std::string cleared = fmt::format("Cleared in {}.", format_ms(ms));
          co_await mines_message_line(s, cleared, Style::Success);
          term_goto(t, 1, 24);
          co_await term_pause(t);
          co_return MinesPlayEnd{MinesPlayEnd::Kind::Won, ms, p.claim_refused};
        }
        // One opening can clear a wide patch, so the whole board is drawn again; this also wipes
        // an old message.
        co_await mines_draw_board(s, p.game, cx, cy, o, false);
        shown = -1;
      } else {
        co_await mines_draw_board(s, p.game, cx, cy, o, true);
        const int64_t el = elapsed_ms(p, t);
        co_await mines_status_line(s, p.game, el);
        co_await mines_message_line(s, "\001h\001rYou opened a shaft. \001n\001wThe board is shown; flags marked X were wrong.");
        term_goto(t, 1, 24);
        co_await term_pause(t);
        co_return MinesPlayEnd{};
      }
      continue;
    }
    // A move alters just two squares, the one left and the one reached, so only those are sent.
    if (px != cx || py != cy) {
      co_await mines_draw_square(s, p.game, o, px, py, false, false);
      co_await mines_draw_square(s, p.game, o, cx, cy, true, false);
    }
  }
}

// Builds the board as plain text, with column numbers written downwards in two rows: column 12 has
// 1 above 2. Columns below 10 leave the upper row blank.
std::string mines_board_text(const MinesGame& g, int64_t elapsed_ms, bool reveal) {
  const MinesBoard& b = g.board;
  const int64_t left =
      static_cast<int64_t>(b.shaft_count) - static_cast<int64_t>(mines_flags_placed(b));
  std::string out = fmt::format("\r\n{} - {}   Shafts left: {}   Time: {}s\r\n\r\n", kMinesTitle,
                                g.title, left, elapsed_ms / 1000);
  std::string tens = "    ";
  std::string units = "    ";
  for (uint64_t n = 1; n <= b.width; ++n) {
    tens += n < 10 ? ' ' : static_cast<char>('0' + (n / 10) % 10);
    tens += ' ';
    units += static_cast<char>('0' + n % 10);
    units += ' ';
  }
  out += fmt::format("{}\r\n{}\r\n", tens, units);
  for (uint64_t y = 0; y < b.height; ++y) {
    // One letter for each row, the same letters mines_parse_square reads, so a board may have at
    // most 26 rows.
    out += fmt::format(" {}  ", static_cast<char>('A' + y));
    for (uint64_t x = 0; x < b.width; ++x) {
      char32_t ch = mines_square_glyph(b, x + y * b.width, reveal, true).second;
      // Opened ground with no number would be an invisible blank here, so it becomes a dash.
      if (ch == U' ') ch = U'-';
      out += utf8_encode(ch);
      out += ' ';
    }
    out += "\r\n";
  }
  return out;
}

// Plays the same rules as the screen version through open_square, but prints the whole board
// before each typed line. The clock therefore shows only when a line is asked for, though it keeps
// running in between.
awaitable<MinesPlayEnd> mines_play_lines(Session& s, MinesGame game) {
  Term& t = s.term;
  Play p;
  p.game = std::move(game);
  MinesBoard& b = p.game.board;
  p.state = random_seed();
  for (;;) {
    const int64_t el = elapsed_ms(p, t);
    co_await term_print(t, mines_board_text(p.game, el, false));
    co_await term_print(t, "\r\nSquare to open (C12 = row C, column 12), F C12 to flag, ? help, Q quit: ");
    const std::string raw = co_await term_get_line(t, "", 12, LineOpts{});
    const std::string_view line = trim_unicode_space(raw);
    if (line.empty()) continue;
    if (line == "Q" || line == "q") {
      if (!p.timer_start) co_return MinesPlayEnd{};
      const bool leave = co_await term_yes_no(t, "Leave this board", false);
      if (leave) co_return MinesPlayEnd{};
      continue;
    }
    if (line == "?") {
      co_await term_print(t,
                          "\r\nOpen a square by typing its row letter and column number, such as C12.\r\n"
                          "Put a flag on a square you think hides a shaft with F C12 (again to take it off).\r\n"
                          "Opening a number that already has that many flags around it opens the rest of its\r\n"
                          "neighbours. '.' is unopened ground, '-' is open ground with no shafts nearby.\r\n");
      co_await term_pause(t);
      continue;
    }
    bool flag = false;
    std::string_view square = line;
    // The part before the first space counts as a command only if it is a flag or open letter. "F
    // C12" flags C12, while "C 12" is passed on whole and the parser skips the space.
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view head = line.substr(0, space);
      if (head == "F" || head == "f" || head == "M" || head == "m") {
        flag = true;
        square = line.substr(space + 1);
      } else if (head == "O" || head == "o") {
        square = line.substr(space + 1);
      }
    }
    const std::optional<uint64_t> index = mines_parse_square(b, square);
    if (!index) {
      co_await term_print(t, "That is not a square on this board.\r\n");
      continue;
    }
    if (flag) {
      // An opened square refuses the flag without a word; the board printed on the next turn shows
      // the result.
      mines_toggle_flag(b, *index);
      continue;
    }
    const uint64_t at = *index;
    const MinesOpenResult r = co_await open_square(s, p, at);
    if (r.kind == MinesOpenResult::Kind::Nothing) {
      if (b.flagged[at]) co_await term_print(t, "That square is flagged; F it again to take the flag off.\r\n");
    } else if (r.kind == MinesOpenResult::Kind::Opened) {
      if (mines_is_won(b)) {
        mines_flag_all_shafts(b);
        // Read before anything is printed, so slow output does not lengthen the time.
        const int64_t ms = win_time(p, t);
        co_await term_print(t, mines_board_text(p.game, ms, true));
        co_await term_print(t, fmt::format("\r\nCleared in {}.\r\n", format_ms(ms)));
        co_await term_pause(t);
        co_return MinesPlayEnd{MinesPlayEnd::Kind::Won, ms, p.claim_refused};
      }
    } else {
      const int64_t now_el = elapsed_ms(p, t);
      co_await term_print(t, mines_board_text(p.game, now_el, true));
      co_await term_print(t, "\r\nYou opened a shaft. Flags marked X were wrong.\r\n");
      co_await term_pause(t);
      co_return MinesPlayEnd{};
    }
  }
}

}  // namespace kestrove
