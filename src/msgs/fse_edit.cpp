// The full-screen editor's screen and keys: the header rows, the hint row,
// the status row, the key loop, the command menu, the colour prompt, the
// help screen and the quote window.
#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "msgs/fse.hpp"
#include "msgs/msgs.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "base/bodyfilter.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

constexpr std::string_view kDash = "\xE2\x94\x80";
constexpr std::string_view kTooLong = "The message is as long as it can be.";
constexpr std::string_view kTooMany = "The message has as many lines as it can.";

// help() draws these from the top of the text window and tests its row index against the literal
// 15, so the array size and that test have to change together. A window with fewer than 15 rows
// shows only the first ones.
constexpr std::string_view kHelp[15] = {
    "\001h\001wFull-screen editor keys",
    "",
    "\001h\001yArrows\001n  move           \001h\001yHome End\001n  start / end of line",
    "\001h\001yPgUp PgDn\001n  a page        \001h\001yCtrl-Left/Right\001n  a word (if your terminal sends them)",
    "\001h\001yCtrl-E X S D\001n  up, down, left, right (for terminals without arrow keys)",
    "\001h\001yEnter\001n  new paragraph  \001h\001yBackspace Delete\001n  join lines at the ends",
    "\001h\001yInsert\001n or \001h\001yCtrl-V\001n  insert / overtype  \001h\001yCtrl-Y\001n  delete the line",
    "\001h\001yTab\001n  to the next tab stop   \001h\001yCtrl-L\001n  redraw the screen",
    "\001h\001yCtrl-A\001n  colour code (then K R G Y B M C W, H bright, 0-7 background, N normal)",
    "\001h\001yCtrl-Q\001n  quote lines from the message you are replying to",
    "",
    "\001h\001yCtrl-Z\001n or \001h\001y/S\001n on a line by itself: save    \001h\001y/A\001n abort   \001h\001y/Q\001n quote",
    "\001h\001yEsc\001n  menu: Save, Abort, Quote, Help, Continue      \001h\001yCtrl-C\001n  abort",
    "",
    "Text wraps by itself; press Enter only to end a paragraph.",
};

// A header field as one line: Ctrl-A bytes go (the letter after stays), and
// so do the other control characters, which would move the cursor or break
// the row; then cut to n characters.
std::string header_field(std::string_view text, size_t n) {
  std::string out;
  // count rises only for characters that are kept, so dropped control characters use up nothing of
  // n: Ctrl-A followed by "hBob" with n = 3 gives "hBo".
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    const char32_t c = utf8_next(text, pos);
    // The test is on the decoded character, not on bytes, so the range 0x7F to 0x9F cannot hit the
    // continuation bytes of a longer UTF-8 character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    utf8_append(out, c);
    ++count;
  }
  return out;
}

// The coded text with at most n visible characters.
std::string cut_visible(std::string_view text, size_t n) {
  std::string out;
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    // A Ctrl-A and the character after it are copied as one uncounted unit; a Ctrl-A at the very
    // end is copied alone.
    if (c == 1) {
      if (pos < text.size()) utf8_next(text, pos);
      out.append(text.substr(at, pos - at));
      continue;
    }
    // Skips instead of stopping, so colour codes behind the cut still get through and the text
    // ends in the colour it would have had. With n = 2, Ctrl-A h "ABC" Ctrl-A n keeps "AB" and
    // both codes.
    if (count >= n) continue;
    out.append(text.substr(at, pos - at));
    ++count;
  }
  return out;
}

// n counts characters, not bytes: kDash is several bytes long, so the result's size() is not its
// width on the screen.
std::string dashes(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDash;
  return out;
}

// One editing run. run() loops: it takes up a new screen size, paints, waits for a key and hands
// it to an operation of `text` or to one of the prompts here. Operations change only the text and
// its cursor; paint() then lays out the rows again and shows them through `view`, which remembers
// what is on the screen. Whatever prints without going through the view's own functions must
// therefore mark the cursor, and any text rows it overwrites, as unknown.
struct Editor {
  Term& t;
  FseHeader header;
  const Msg* quoted;
  FseOptions options;
  FseView view;
  FseText text;

  // A status row text in a style (the row's painting ends the colour).
  std::string in_style(Style s, std::string_view words) const {
    return std::string(term_style(t, s)) + std::string(words);
  }

  // Ctrl-Q is advertised only when there is a message to quote; the key itself still works without
  // one and then gets an explanation from quote().
  std::string editor_hint() const {
    std::string h = "\001h\001yCtrl-Z\001n\001c Save \001h\001yEsc\001n\001c Menu ";
    if (quoted) h += "\001h\001yCtrl-Q\001n\001c Quote ";
    h += "\001h\001yCtrl-Y\001n\001c Delete line ";
    return h;
  }

  // Fills screen row 3. quote() puts its own key list here and has to call this again with
  // editor_hint() on each way out after that.
  void draw_hint_row(std::string_view hint) {
    goto_cached(view, t, 1, 3);
    std::string row = "\001n\001h\001c\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\001n\001c\xE2\x94\x80\xE2\x94\x80 ";
    row += hint;
    // A hint too wide with the long lead-in gets a shorter one, which saves a few columns before
    // anything has to be cut.
    if (visible_width(row) > view.width) row = "\001n\001h\001c\xE2\x94\x94\xE2\x94\x80 " + std::string(hint);
    const long vw = long(visible_width(row));
    // Worked out in long because the hint can be wider than the window, and an unsigned difference
    // would wrap to a huge count. For width 79 and a row of 60 visible characters, h is 18: 14
    // dashes in the first colour and 4 in the second.
    const size_t h = size_t(std::max(0L, long(view.width) - (vw + 1)));
    row += "\001n\001b";
    if (h >= 4) row += dashes(h - 4);
    row += "\001h\001k" + dashes(std::min<size_t>(h, 4));
    // Never past the last column, where the terminal would wrap into the
    // text window.
    if (t.cols > 0) row = cut_visible(row, size_t(t.cols) - 1);
    print_now(row);
    print_now("\001n");
    // Removes what is left of a longer hint drawn here before.
    if (t.ansi) term_buffer_append(t, "\x1b[K");
    // print_now moved the cursor without telling the view, so the remembered position no longer
    // holds.
    view.cursor_known = false;
  }

  // Painting never pages (the frame turned paging off), so printing into the
  // buffer needs no wait; term_print only flushes on a page pause.
  void print_now(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
      const char32_t c = utf8_next(s, pos);
      // A Ctrl-A takes the next character as its code, and neither is printed. One with nothing
      // after it is dropped.
      if (c == 1) {
        if (pos >= s.size()) break;
        term_ctrl_a(t, cp437_code_byte(utf8_next(s, pos)));
        continue;
      }
      term_put_char(t, c);
    }
  }

  // Draws the three header rows only. The text and status rows stay empty until the next paint(),
  // which sends them in full because the cache was emptied here.
  void redraw_all() {
    // Back to normal colour before the clear, so the cleared screen does not take on the colour
    // last in use.
    print_now("\001n");
    term_emit_colour(t);
    term_cls(t);
    invalidate_all(view);
    const std::string to = header_field(header.to, 30);
    // The label in front of the subject takes 9 columns, so at width 79 a subject of 69 characters
    // ends in column 78. The test keeps the unsigned subtraction from wrapping on a narrow screen,
    // and likewise for the area.
    const size_t subj_n = view.width > 10 ? view.width - 10 : 0;
    const std::string subject = header_field(header.subject, subj_n);
    const std::string area = view.width > 43 ? header_field(header.area, view.width - 43) : std::string();
    std::string row1 = "\001n\001h\001c\xE2\x94\x8C\xE2\x94\x80 \001bTo\001n\001b: \001h\001c" + to;
    if (!area.empty()) {
      const size_t vw = visible_width(row1);
      // Pads by visible width, since colour codes add bytes but no columns. A name of 5 characters
      // makes the row 12 wide, so 24 spaces follow and the area label starts in column 37.
      if (vw < 36) row1 += std::string(36 - vw, ' ');
      row1 += "\001n\001bArea\001n\001b: \001h\001w" + area;
    }
    goto_cached(view, t, 1, 1);
    print_now(row1);
    goto_cached(view, t, 1, 2);
    print_now("\001n\001h\001c\xE2\x94\x82  \001bSubj\001n\001b: \001h\001c" + subject);
    draw_hint_row(editor_hint());
  }

  // "Line" counts screen rows, not the lines ended with Enter, and "Col" is the place within that
  // row. Both are stored from 0 and shown from 1.
  std::string status_line(const std::vector<FseRow>& rows, const FseCursorPlace& place) const {
    return fmt::format("\001n\001b\001h[ \001cLine \001w{}\001c/\001w{} \001b\xE2\x94\x82\001c Col \001w{:<2} "
                       "\001b\xE2\x94\x82 \001c{} \001b]  \001n\001cEsc\001b for the menu",
                       place.row + 1, rows.size(), place.offset + 1,
                       text.insert ? "Insert" : "\001yOvertype");
  }

  // One row less than the window, so a row of the old page stays in sight: 19 for a height of 20.
  // It is never 0, so the paging keys move even in a tiny window.
  size_t page() const { return view.height > 1 ? view.height - 1 : 1; }

  // Whether the next key is already here and is a character to type.
  bool typeahead_is_text() const {
    if (t.input.empty()) return false;
    // Looks at the first waiting byte without taking it. Bytes from 0x80 up count as text; control
    // bytes and 0x7F do not, so the screen is painted before such a key is handled.
    const uint8_t b = t.input.front();
    return (b >= 0x20 && b != 0x7F);
  }

  // Runs before each key. Below 8 rows the old view is kept, as too little would remain for text.
  // The cursor needs no adjusting, because it is held as line and column of the text and not as a
  // screen position.
  void adopt_size() {
    term_apply_window_size(t);
    if ((t.cols != view.screen_cols || t.rows != view.screen_rows) && t.rows >= 8) {
      // Making a new view would lose a message that has not been painted yet.
      const std::string message = view.message;
      view = FseView::make(t.cols, t.rows);
      view.message = message;
      text.width = view.width;
      redraw_all();
    }
  }

  // Brings the window and status row up to date from the text as it is now.
  void paint() {
    const auto rows = layout_rows(text);
    const auto place = cursor_row(rows, text.line, text.col);
    size_t top = view.top;
    // Moves the window only as far as needed to hold the cursor's row: with height 20 and top 0,
    // cursor row 20 gives top 1.
    if (place.row < top) top = place.row;
    else if (place.row >= top + view.height) top = place.row + 1 - view.height;
    // The scroll comes before the row loop, so rows that only moved can be matched with what the
    // view remembers instead of being sent again. It needs the old view.top for the distance,
    // which is why that is set afterwards.
    scroll_window(view, t, long(top) - long(view.top));
    view.top = top;
    for (size_t k = 0; k < view.height; ++k) {
      const size_t r = top + k;
      if (r < rows.size()) paint_text_row(view, t, k, text_row_cells(text.lines[rows[r].line], rows[r], view.width));
      else paint_text_row(view, t, k, FseCells{});
    }
    // A message takes the place of the status line for one paint and is then gone.
    paint_status_row(view, t, view.message.empty() ? status_line(rows, place) : view.message);
    view.message.clear();
    if (view.height > 0)
      goto_cached(view, t, uint16_t(place.offset + 1), uint16_t(view.first_row + place.row - top));
  }

  // Only y or Y confirms; Enter, Esc and all other keys count as no.
  awaitable<bool> confirm_abort() {
    const std::string_view prompt = "\001n\001h\001yAbort this message? \001w(y/N) ";
    const Key k = co_await prompt_key(view, t, prompt);
    co_return k.kind == KeyKind::Char && (k.ch == U'y' || k.ch == U'Y');
  }

  awaitable<void> help() {
    for (size_t k = 0; k < view.height; ++k) {
      // These rows are printed past the cache, so each entry is dropped; otherwise the next paint
      // could take a row for unchanged and leave help text standing.
      view.rows_cache[k].reset();
      goto_cached(view, t, 1, uint16_t(view.first_row + k));
      std::string line = "\001n";
      // Rows below the last help line are still visited, to clear the message text out of them.
      if (k < 15) line += "\001n" + std::string(kHelp[k]);
      if (t.cols > 0) line = cut_visible(line, size_t(t.cols) - 1);
      print_now(line);
      if (t.ansi) term_buffer_append(t, "\x1b[K");
      view.cursor_known = false;
    }
    view.cursor_known = false;
    const Key k = co_await prompt_key(view, t, in_style(Style::Notice, "[Hit a key]"));
    (void)k;  // any key goes back to the text
  }

  // Takes one key and puts its code in at the cursor. A key that is not a colour letter leaves the
  // text as it was.
  awaitable<void> colour_prompt() {
    if (!options.colours_allowed) {
      view.message = in_style(Style::Refusal, "Colour codes are switched off for your account.");
      co_return;
    }
    const std::string_view prompt =
        "\001n\001cColour: \001h\001yK R G Y B M C W\001n\001c, \001h\001yH\001n\001c bright, \001h\001y0-7\001n\001c "
        "background, \001h\001yN\001n\001c normal: ";
    const Key k = co_await prompt_key(view, t, prompt);
    if (k.kind != KeyKind::Char) co_return;
    char32_t c = k.ch;
    if (c >= U'a' && c <= U'z') c -= 32;
    // The range test has to come before the cast: U+014B cut down to a char would be 0x4B, the
    // letter K.
    if (c < 128 && std::string_view("KRGYBMCW01234567HIN").find(char(c)) != std::string_view::npos)
      text.insert_colour_code(c);
  }

  // Lets the caller mark lines of the quoted message and inserts them with a prefix. It draws over
  // the text window through the same row cache as paint(), so the next paint() restores the text
  // without a full redraw.
  awaitable<void> quote() {
    if (!quoted) {
      view.message = options.quoting_off ? in_style(Style::Refusal, "Quoting is switched off for your account.")
                                         : in_style(Style::Notice, "There is nothing to quote here.");
      co_return;
    }
    std::string initials;
    {
      // Takes the first character of each of the first two words, in the case they have: "first
      // second third" gives "fs".
      std::string_view name = quoted->from_name;
      size_t pos = 0;
      int words = 0;
      bool in_word = false;
      while (pos < name.size() && words < 2) {
        const size_t at = pos;
        const char32_t c = utf8_next(name, pos);
        if (is_unicode_space(c)) {
          in_word = false;
        } else if (!in_word) {
          in_word = true;
          ++words;
          initials.append(name.substr(at, pos - at));
        }
      }
    }
    // Two initials make a prefix of 5 columns, so at width 79 the wrap is 73 and a quoted row ends
    // in column 78. Narrow screens still get 20.
    const size_t wrap = std::max<long>(long(view.width) - 6, 20);
    // What is quoted becomes text of the new message: nothing of it may
    // drive a terminal, neither this editor's nor a later reader's.
    const std::vector<std::string> lines = wrap_message_lines(filter_body_for_caller(quoted->body, false), wrap);
    // From here on there is at least one line, which the `lines.size() - 1` in the key loop relies
    // on.
    if (lines.empty()) {
      draw_hint_row(editor_hint());
      co_return;
    }
    // Runs parallel to `lines`; `cur` is the line the keys act on and `first` the one in the
    // window's top row.
    std::vector<bool> marks(lines.size(), false);
    size_t cur = 0, first = 0;
    bool insert = false;
    draw_hint_row("\001h\001yQuote\001n\001c: \001h\001ySpace\001n\001c mark \001h\001yA\001n\001cll \001h\001yN\001n\001cone "
                  "\001h\001yEnter\001n\001c insert \001h\001yEsc\001n\001c cancel ");
    const size_t pg = page();
    for (bool open = true; open;) {
      if (cur < first) first = cur;
      else if (view.height > 0 && cur >= first + view.height) first = cur + 1 - view.height;
      for (size_t k = 0; k < view.height; ++k) {
        const size_t i = first + k;
        if (i < lines.size()) paint_text_row(view, t, k, quote_row_cells(lines[i], marks[i], i == cur, view.width));
        else paint_text_row(view, t, k, FseCells{});
      }
      const size_t marked = size_t(std::count(marks.begin(), marks.end(), true));
      paint_status_row(view, t,
                       fmt::format("\001n\001b\001h[ \001cQuoting \001w{}\001c/\001w{} \001b\xE2\x94\x82 \001w{}\001c marked "
                                   "\001b]  \001n\001cEnter with none marked takes this line",
                                   cur + 1, lines.size(), marked));
      if (view.height > 0) goto_cached(view, t, 1, uint16_t(view.first_row + cur - first));
      // Painting only fills the buffer, so it has to be sent before waiting for the key.
      co_await term_flush(t);
      const Key k = co_await term_get_key(t);
      const size_t last = lines.size() - 1;
      switch (k.kind) {
        case KeyKind::Char:
          if (k.ch == U' ') {
            // Marking steps down, so repeated presses mark a run of lines. On the last line there
            // is nowhere to go and a second press takes the mark off again.
            marks[cur] = !marks[cur];
            cur = std::min(cur + 1, last);
          } else if (k.ch == U'a' || k.ch == U'A') {
            std::fill(marks.begin(), marks.end(), true);
          } else if (k.ch == U'n' || k.ch == U'N') {
            std::fill(marks.begin(), marks.end(), false);
          } else if (k.ch == U'q' || k.ch == U'Q') {
            open = false;
          }
          break;
        case KeyKind::Esc: open = false; break;
        case KeyKind::Up: cur = cur > 0 ? cur - 1 : 0; break;
        case KeyKind::Down: cur = std::min(cur + 1, last); break;
        case KeyKind::Home: cur = 0; break;
        case KeyKind::End: cur = last; break;
        case KeyKind::PgUp: cur = cur > pg ? cur - pg : 0; break;
        case KeyKind::PgDn: cur = std::min(cur + pg, last); break;
        // Enter and Ctrl-Z are the two ways out that insert; the others close the window and leave
        // the text alone.
        case KeyKind::Enter: insert = true; open = false; break;
        case KeyKind::Ctrl:
          if (k.ch == 'C' || k.ch == 'Q') open = false;
          else if (k.ch == 'E') cur = cur > 0 ? cur - 1 : 0;
          else if (k.ch == 'X') cur = std::min(cur + 1, last);
          else if (k.ch == 'Z') insert = true, open = false;
          break;
        default: break;
      }
    }
    if (insert) {
      if (std::find(marks.begin(), marks.end(), true) == marks.end()) marks[cur] = true;
      std::vector<std::string> out;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!marks[i]) continue;
        // Blank lines go in empty, without the initials, so the paragraphs of the quote stay
        // apart.
        if (trim_unicode_space(lines[i]).empty()) out.emplace_back();
        else out.push_back(" " + initials + "> " + lines[i]);
      }
      // An empty line closes the quote and keeps it apart from the line the cursor is on: two
      // marked lines insert three.
      out.emplace_back();
      text.insert_lines(out);
    }
    draw_hint_row(editor_hint());
  }

  // The end of a run: the outer optional is empty while editing goes on,
  // the inner one holds the body (empty for an abort). Every await below
  // goes into a named local first: g++ 12 frees the temporaries of a
  // co_await inside a condition or a co_return twice.
  using Outcome = std::optional<std::optional<std::string>>;

  // Save: the text, or none when the caller confirms giving up a blank one.
  awaitable<Outcome> save() {
    std::optional<std::string> body = text.result_text();
    if (body) {
      Outcome saved{std::in_place, std::move(body)};
      co_return saved;
    }
    // A blank text has no body to save, so this asks the abort question; a no leaves the outcome
    // empty and editing goes on.
    Outcome given_up = co_await abort();
    co_return given_up;
  }

  awaitable<Outcome> abort() {
    const bool confirmed = co_await confirm_abort();
    Outcome out;
    if (confirmed) out.emplace();  // ends the run with no body
    co_return out;
  }

  // Shared by the slash commands and the menu. Quote and Help leave the outcome empty, so the run
  // continues after them.
  awaitable<Outcome> run_command(FseCommand c) {
    Outcome out;
    switch (c) {
      case FseCommand::Save: out = co_await save(); break;
      case FseCommand::Abort: out = co_await abort(); break;
      case FseCommand::Quote: co_await quote(); break;
      case FseCommand::Help: co_await help(); break;
      case FseCommand::None: break;
    }
    co_return out;
  }

  awaitable<Outcome> menu() {
    const std::string_view prompt =
        "\001n\001h\001wMenu\001n\001c: \001h\001yS\001n\001cave  \001h\001yA\001n\001cbort  \001h\001yQ\001n\001cuote  "
        "\001h\001yH\001n\001celp  \001h\001yC\001n\001continue: ";
    const Key k = co_await prompt_key(view, t, prompt);
    // C and any key without a command stay at None, which returns to the text.
    FseCommand c = FseCommand::None;
    if (k.kind == KeyKind::Ctrl && k.ch == 'Z') {
      c = FseCommand::Save;
    } else if (k.kind == KeyKind::Char) {
      char32_t ch = k.ch;
      if (ch >= U'a' && ch <= U'z') ch -= 32;
      if (ch == U'S') c = FseCommand::Save;
      else if (ch == U'A') c = FseCommand::Abort;
      else if (ch == U'Q') c = FseCommand::Quote;
      else if (ch == U'H' || ch == U'?') c = FseCommand::Help;
    }
    Outcome out = co_await run_command(c);
    co_return out;
  }

  awaitable<std::optional<std::string>> run() {
    // The view comes first, because the text takes its wrap width from it.
    view = FseView::make(t.cols, t.rows);
    text = FseText::make(view.width);
    redraw_all();
    if (quoted)
      view.message = "\001n\001h\001yCtrl-Q\001n\001c quotes the message you are replying to.  \001h\001yEsc\001n\001c for the menu";
    for (;;) {
      adopt_size();
      // A paste or any run of typed characters already waiting is painted
      // once, when it has been taken in: a pasted flood would otherwise lay
      // out and paint the whole text once per character. Before any other
      // key (a prompt, a move) the screen is brought up to date.
      if (!typeahead_is_text()) paint();
      const Key k = co_await term_get_key(t);
      // Starts empty for each key; only a save or a confirmed abort fills it.
      Outcome done;
      switch (k.kind) {
        case KeyKind::Char:
          if (!text.insert_char(k.ch)) view.message = in_style(Style::Refusal, kTooLong);
          break;
        case KeyKind::Enter: {
          // Asked before the line is split: a command line is emptied and acted on, and Enter then
          // adds no new line.
          const FseCommand c = text.line_command();
          if (c != FseCommand::None) done = co_await run_command(c);
          else if (!text.split_line()) view.message = in_style(Style::Refusal, kTooMany);
          break;
        }
        case KeyKind::Backspace: text.backspace(); break;
        case KeyKind::Delete: text.delete_forward(); break;
        case KeyKind::Tab: text.insert_tab(); break;
        case KeyKind::Esc: done = co_await menu(); break;
        case KeyKind::Up: text.move_rows(-1); break;
        case KeyKind::Down: text.move_rows(1); break;
        case KeyKind::Left: text.cursor_left(); break;
        case KeyKind::Right: text.cursor_right(); break;
        case KeyKind::Home: text.row_home(); break;
        case KeyKind::End: text.row_end(); break;
        case KeyKind::PgUp: text.move_rows(-long(page())); break;
        case KeyKind::PgDn: text.move_rows(long(page())); break;
        case KeyKind::Insert: text.toggle_insert(); break;
        case KeyKind::CtrlLeft: text.word_left(); break;
        case KeyKind::CtrlRight: text.word_right(); break;
        case KeyKind::Ctrl:
          switch (k.ch) {
            case 'E': text.move_rows(-1); break;
            case 'X': text.move_rows(1); break;
            case 'S': text.cursor_left(); break;
            case 'D': text.cursor_right(); break;
            case 'V': text.toggle_insert(); break;
            case 'A': co_await colour_prompt(); break;
            case 'C': done = co_await abort(); break;
            case 'L': redraw_all(); break;
            case 'Q': co_await quote(); break;
            case 'Y': text.delete_row(); break;
            case 'Z': done = co_await save(); break;
            default: break;
          }
          break;
      }
      if (done) {
        // The inner optional goes to the caller as it is: a body for a save, none for an abort.
        std::optional<std::string> body = std::move(*done);
        co_return body;
      }
    }
  }
};

}  // namespace

// The terminal and the quoted message are used in place for the whole run, so both must outlive
// it; the header is copied into the editor.
awaitable<std::optional<std::string>> full_screen_edit_on(Term& t, const FseHeader& header,
                                                          const Msg* quoted, FseOptions options) {
  Editor e{t, header, quoted, options, {}, {}};
  std::optional<std::string> body = co_await e.run();
  co_return body;
}

awaitable<std::optional<std::string>> full_screen_edit(Session& s, const FseHeader& header,
                                                       const std::optional<Msg>& answered) {
  FseOptions options;
  options.colours_allowed = !session_is_restricted(s, U'A');
  // Set only when there is a message to answer, so quote() can tell "switched off" from "nothing
  // to quote".
  options.quoting_off = answered.has_value() && session_is_restricted(s, U'J');
  // Points into `answered`, which has to stay alive until the editor returns.
  const Msg* quoted = answered && !options.quoting_off ? &*answered : nullptr;
  std::optional<std::string> body = co_await full_screen_edit_on(s.term, header, quoted, options);
  co_return body;
}

}  // namespace kestrove
