// The editor screen: opening and closing it on the caller's terminal, and
// painting the canvas's changes before every key wait.
#include <fmt/format.h>

#include <algorithm>

#include "term/styled.hpp"
#include "term/ui.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove {

namespace {

constexpr int kMaxCanvasCols = 200;
constexpr int kMaxCanvasRows = 100;

// Sends white on black whatever the terminal showed before.
void reset_colour(Term& t, CellAttr assumed_sent) {
  t.attr = CellAttr::normal();
  t.sent_attr = assumed_sent;
  term_emit_colour(t);
}

}  // namespace

UiScreen::UiScreen(Term& t, std::string title_text)
    : canvas(canvas_new(std::min<int>(t.cols, kMaxCanvasCols), std::min<int>(t.rows, kMaxCanvasRows))),
      title(std::move(title_text)),
      term(&t) {
  // Node messages wait in their channel and no page pause interrupts the
  // screen until it closes.
  messages = std::move(t.messages);
  t.messages.reset();
  paging = t.paging;
  t.paging = false;
}

UiScreen::UiScreen(UiScreen&& o) noexcept
    : canvas(std::move(o.canvas)),
      title(std::move(o.title)),
      term(o.term),
      next_box(o.next_box),
      last_list(o.last_list),
      messages(std::move(o.messages)),
      paging(o.paging),
      show_secrets(o.show_secrets),
      open(o.open) {
  o.messages.reset();
  o.open = false;
}

UiScreen::~UiScreen() { give_back(); }

void UiScreen::give_back() {
  if (!open) return;
  open = false;
  // A receiver the terminal got meanwhile is closed in favour of the held one.
  term->messages = std::move(messages);
  messages.reset();
  term->paging = paging;
}

awaitable<std::optional<UiScreen>> ui_begin(Term& t, std::string title) {
  if (!t.ansi) {
    co_await term_print(t, "\r\n" + term_styled_line(t, Style::Notice, "This program needs an ANSI terminal."));
    co_await term_flush(t);
    co_return std::nullopt;
  }
  if (t.cols < 80 || t.rows < 24) {
    std::string refusal = "\r\n" + term_styled_line(t, Style::Notice,
                                                     fmt::format("This program needs a screen of at least "
                                                                 "80 x 24 (yours is {} x {}).",
                                                                 t.cols, t.rows));
    co_await term_print(t, refusal);
    co_await term_flush(t);
    co_return std::nullopt;
  }
  std::optional<UiScreen> s;
  s.emplace(t, std::move(title));
  reset_colour(t, CellAttr{0, 0, 0, 0});
  term_cls(t);
  canvas_draw_frame(s->canvas, s->title);
  co_return std::move(s);
}

void ui_send_changes(UiScreen& s) {
  Term& t = *s.term;
  for (const CanvasSpan& span : canvas_changed_spans(s.canvas)) {
    term_goto(t, uint16_t(span.col + 1), uint16_t(span.row + 1));
    // The canvas holds no control characters, so each character goes
    // straight to the character writer (term_print would do the same).
    for (const CanvasCell& cell : span.cells) {
      t.attr = cell.attr;
      term_put_char(t, cell.ch);
    }
  }
  if (s.canvas.cursor)
    term_goto(t, uint16_t(s.canvas.cursor->col + 1), uint16_t(s.canvas.cursor->row + 1));
  else
    term_goto(t, uint16_t(s.canvas.cols), uint16_t(s.canvas.rows));
}

awaitable<Key> ui_read_key(UiScreen& s) {
  Term& t = *s.term;
  for (;;) {
    ui_send_changes(s);
    co_await term_flush(t);
    Key k = co_await term_get_key(t);
    if (k != Key::ctrl('L')) co_return k;
    t.attr = CellAttr::normal();
    term_emit_colour(t);
    term_cls(t);
    canvas_mark_unseen(s.canvas);
  }
}

awaitable<void> ui_end(UiScreen& s) {
  Term& t = *s.term;
  reset_colour(t, CellAttr::unknown());
  term_cls(t);
  s.give_back();
  co_await term_flush(t);
}

}  // namespace kestrove
