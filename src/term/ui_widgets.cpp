// The scrolling list, the line editor and the four dialogs of the editor
// screens.
#include <algorithm>

#include "term/ui.hpp"
#include "term/ui_internal.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove {

using namespace ui_detail;

namespace {

constexpr std::string_view kEmptyList = "(none)";
constexpr std::string_view kEmptyEditableList = "(none: press Insert to add)";

struct ListLayout {
  int box_col = 0;
  int box_row = 0;
  int box_width = 0;
  int box_height = 0;
  // The row just above the first item: the top border, or the header row if there is one. Item i
  // is drawn at item_top + 1 + i.
  int item_top = 0;
  int item_rows = 1;
  int label_width = 0;
  int value_width = 0;
};

// Works out the box from the longest texts and then fits it to the canvas. With 80 columns, labels
// of 10, values of 12 and a short title, inner is 10 + 30 + 4 = 44 and the box 46 wide, which
// leaves a label column of 10 and a value column of 30.
ListLayout list_layout(const Canvas& c, std::string_view title, const std::vector<ListRow>& rows,
                       int pref_col, int pref_row, const ListOptions& o) {
  const int W = c.cols, H = c.rows;
  const int n = int(rows.size());
  const int h = o.header.empty() ? 0 : 1;
  int L = 0, V = 0;
  bool has_value = false;
  for (const ListRow& r : rows) {
    L = std::max(L, int(char_count(r.label)));
    if (r.value) {
      has_value = true;
      V = std::max(V, int(char_count(*r.value)));
    }
  }
  int inner = L + 2;
  // The value column is planned at 30 characters or more, but gets no room when every value is
  // empty.
  if (has_value && V > 0) inner = std::min(W - 2, L + std::max(V, 30) + 4);
  int needed = std::max(inner, int(char_count(title)) + 6);
  if (n == 0)
    needed = std::max(needed,
                      int((o.editable ? kEmptyEditableList : kEmptyList).size()) + 2);
  ListLayout g;
  g.box_width = std::min(W, std::max(needed, int(char_count(o.header)) + 2) + 2);
  // At most H - 4 rows are used for header and items. On 25 rows, 30 items without a header show
  // 21 at a time in a box of 23, placed at row 1, so the first and last canvas rows stay free.
  int shown = n + h == 0 ? 1 : std::min(n + h, std::max(H - 4, 1));
  g.item_rows = shown > h ? shown - h : 1;
  g.box_height = g.item_rows + h + 2;
  // A box that would run over the right edge is moved left, and the row below is limited likewise.
  g.box_col = std::max(0, std::min(W - g.box_width, pref_col));
  int row = std::max(pref_row, 1);
  row = std::min(row, std::max(H - shown - 3, 0));
  g.box_row = std::max(row, 1);
  g.item_top = g.box_row + h;
  g.label_width = g.box_width < 4 ? 0 : std::min(g.box_width - 4, L);
  g.value_width = std::max(g.box_width - g.label_width - 6, 0);
  return g;
}

// Needs a pos already put in range by list_view_clamp: the selected row is read without a check,
// and selected - top is unsigned.
void draw_list(UiScreen& s, std::string_view title, const std::vector<ListRow>& rows,
               const ListLayout& g, const ListPos& pos, const ListOptions& o) {
  Canvas& c = s.canvas;
  namespace col = ui_colours;
  const size_t n = rows.size();
  canvas_draw_box(c, g.box_col, g.box_row, g.box_width, g.box_height, title, col::box_frame,
                  col::box_title, col::box_inside);
  if (!o.header.empty())
    canvas_put_text(c, g.box_col + 2, g.box_row + 1,
                    clip_to_width(o.header, size_t(std::max(g.box_width - 4, 0))),
                    col::list_header);
  if (n == 0)
    canvas_put_text(c, g.box_col + 2, g.item_top + 1, o.editable ? kEmptyEditableList : kEmptyList,
                    col::list_heading);
  const std::string bar(size_t(std::max(g.box_width - 2, 0)), ' ');
  for (int i = 0; i < g.item_rows && pos.top + size_t(i) < n; ++i) {
    const size_t k = pos.top + size_t(i);
    const ListRow& r = rows[k];
    const int y = g.item_top + 1 + i;
    CellAttr label_attr = col::list_label, value_attr = col::list_value;
    if (k == pos.selected) label_attr = value_attr = col::list_current;
    else if (r.heading) label_attr = value_attr = col::list_heading;
    // The blank bar is painted first, so the row's colour fills the whole width between the
    // borders and not just the text.
    canvas_put_text(c, g.box_col + 1, y, bar, label_attr);
    // A row without a value may use the full inner width for its label. Otherwise the label is
    // padded to its column so that the values line up.
    if (!r.value) {
      canvas_put_text(c, g.box_col + 2, y,
                      clip_to_width(r.label, size_t(std::max(g.box_width - 4, 0))), label_attr);
    } else {
      canvas_put_padded(c, g.box_col + 2, y, r.label, g.label_width, label_attr);
      if (g.value_width > 0)
        canvas_put_text(c, g.box_col + g.label_width + 4, y,
                        clip_to_width(*r.value, size_t(g.value_width)), value_attr);
    }
  }
  if (pos.top > 0) canvas_put_text(c, g.box_col + g.box_width - 3, g.box_row, "^", col::list_header);
  if (pos.top + size_t(g.item_rows) < n)
    canvas_put_text(c, g.box_col + g.box_width - 3, g.item_top + g.item_rows + 1, "v",
                    col::list_header);
  // The selected row's own help comes first, then the caller's hint, then the standard key list.
  if (n > 0 && !rows[pos.selected].help.empty()) canvas_draw_hint(c, rows[pos.selected].help);
  else if (!o.hint.empty()) canvas_draw_hint(c, o.hint);
  else canvas_draw_hint(c, list_hint_text(o.editable, o.movable));
  const int offset = int(std::min<size_t>(size_t(g.item_rows - 1), pos.selected - pos.top));
  c.cursor = CellPos{g.box_col + 1, g.item_top + 1 + offset};
}

}  // namespace

// Runs the list until a key ends it and reports that key as an action on the selected row. It does
// not change the rows: the caller inserts, deletes or moves and then calls again, with pos
// carrying the place over. The layout is worked out once and rows, pos and options are held by
// reference, so they must stay alive, and rows unchanged, until it returns. The list is left on
// the canvas.
awaitable<ListAction> ui_list_select(UiScreen& s, std::string title,
                                     const std::vector<ListRow>& rows, int pref_col, int pref_row,
                                     ListPos& pos, const ListOptions& options) {
  const ListLayout g = list_layout(s.canvas, title, rows, pref_col, pref_row, options);
  // The place where ui_pick opens its box, a little right of and below this one's corner.
  s.next_box = CellPos{g.box_col + 3, g.box_row + 1};
  s.last_list = ListGeometry{g.box_col, g.item_top, g.box_width, g.item_rows, g.label_width};
  const size_t n = rows.size();
  const size_t page = size_t(std::max(g.item_rows, 1));
  auto end_with = [&](ListAction::Kind kind, char32_t key = 0) {
    s.canvas.cursor.reset();
    return ListAction{kind, pos.selected, key};
  };
  for (;;) {
    // Needed on each round, because pos comes from the caller and a letter jump can select a row
    // outside the window.
    list_view_clamp(pos, n, page);
    draw_list(s, title, rows, g, pos, options);
    Key k = co_await ui_read_key(s);
    s.canvas.cursor.reset();
    // Movement keys are used up here, so the switch below sees only the others.
    if (list_view_key(pos, k, n, page)) continue;
    using A = ListAction::Kind;
    switch (k.kind) {
      case KeyKind::Enter:
        if (n > 0) co_return end_with(A::Select);
        break;
      case KeyKind::Esc: co_return end_with(A::Back);
      case KeyKind::Insert:
        if (options.editable) co_return end_with(A::Insert);
        break;
      case KeyKind::Delete:
      case KeyKind::Backspace:
        if (options.editable && n > 0) co_return end_with(A::Delete);
        break;
      case KeyKind::Char: {
        // In a movable list with rows, + and - are taken before extra_keys is looked at. The index
        // reported is the row's place before the move.
        if (options.movable && n > 0 && k.ch == U'+') co_return end_with(A::MoveDown);
        if (options.movable && n > 0 && k.ch == U'-') co_return end_with(A::MoveUp);
        // Letters in extra_keys must be capitals, since the typed one is capitalised before the
        // lookup and is also reported that way. A key found there does not jump.
        char32_t c = upper_ascii(k.ch);
        if (holds_char(options.extra_keys, c)) co_return end_with(A::Key, c);
        if (options.letter_jump && n > 0) {
          std::vector<std::string_view> labels;
          labels.reserve(n);
          for (const ListRow& r : rows) labels.emplace_back(r.label);
          if (auto i = list_jump(labels, pos.selected, c)) pos.selected = *i;
        }
        break;
      }
      default: break;  // ignored: the list is drawn again
    }
  }
}

awaitable<std::optional<std::string>> ui_edit_line(UiScreen& s, int col, int row, int width,
                                                   std::string initial, size_t max_len,
                                                   std::optional<std::string> allowed, bool upper,
                                                   bool hidden) {
  Canvas& c = s.canvas;
  // The field is cut at the canvas's right edge but is at least 2 wide. At column 70 of 80 a width
  // of 30 becomes 10.
  const int fw = std::max(std::min(std::max(c.cols - col, 0), width), 2);
  LineEdit e = line_edit_new(initial, max_len);
  // Set after the initial text is in place, so neither the allowed set nor upper is applied to
  // that text, only to what is typed.
  if (allowed) e.allowed = to_u32(*allowed);
  e.upper = upper;
  bool shown = !hidden;
  std::vector<CanvasCell> saved = canvas_snapshot(c);
  canvas_draw_hint(c, hidden ? "~Enter~ Accept  ~Esc~ Cancel  ~Tab~ Show/hide  ~Ctrl-U~ Clear  "
                               "~Ins~ Insert/overtype"
                             : "~Enter~ Accept  ~Esc~ Cancel  ~Ctrl-U~ Clear  ~Ctrl-K~ Cut to "
                               "end  ~Ins~ Insert/overtype");
  for (;;) {
    // One column less than the field, so a blank is left after the text at the right edge.
    auto [visible, cursor_col] = line_edit_view(e, size_t(fw - 1));
    std::string text;
    // A hidden text is drawn with one dot for each visible character, which keeps the cursor
    // column right in both forms.
    if (shown) text = to_utf8(visible);
    else
      for (size_t i = 0; i < visible.size(); ++i) text += "∙";
    canvas_put_padded(c, col, row, text, fw, ui_colours::line_edit);
    c.cursor = CellPos{col + int(cursor_col), row};
    Key k = co_await ui_read_key(s);
    // Tab is handled before the editor sees it, and only for hidden fields. In others
    // line_edit_key ignores it.
    if (k.kind == KeyKind::Tab && hidden) {
      shown = !shown;
      continue;
    }
    LineEditOutcome out = line_edit_key(e, k);
    if (out == LineEditOutcome::Continue) continue;
    c.cursor.reset();
    // Brings back both the hint and what was under the field. It runs once, as both ways on from
    // here return.
    canvas_restore(c, std::move(saved));
    // An accepted empty line is an empty string, while cancelling gives no value, so the caller
    // can tell them apart.
    if (out == LineEditOutcome::Accept) co_return line_edit_text(e);
    co_return std::nullopt;
  }
}

awaitable<void> ui_message_box(UiScreen& s, std::string text, bool problem) {
  Canvas& c = s.canvas;
  const int W = c.cols, H = c.rows;
  // Leaves 8 columns around the text on canvases of 8 to 79 columns and otherwise wraps at 72.
  const size_t wrap_width = (W >= 8 && W <= 79) ? size_t(W - 8) : 72;
  std::vector<std::string> lines = wrap_text(text, wrap_width);
  int longest = 0;
  for (const auto& l : lines) longest = std::max(longest, int(char_count(l)));
  const int nlines = int(lines.size());
  int bw = (nlines == 0 || longest <= 20) ? 24 : longest + 4;
  bw = std::min(bw, W);
  const int bc = (W - bw) / 2;
  // At most H - 4 lines are shown, 21 on a canvas of 25 rows, and lines after those are not drawn.
  // An empty text still gets one blank row.
  const int shown = nlines == 0 ? 1 : std::min(nlines, std::max(H - 4, 1));
  const int bh = shown + 2;
  // Centres the box but keeps it above the last row. For 3 lines on 25 rows, (25 - 3 - 2) / 2 puts
  // it at row 10.
  int br = std::min(std::max(H - shown - 3, 0), std::max(std::max(H - nlines - 2, 0) / 2, 1));
  br = std::max(br, 1);

  std::vector<CanvasCell> saved = canvas_snapshot(c);
  namespace col = ui_colours;
  if (problem) canvas_draw_box(c, bc, br, bw, bh, "Problem", col::problem, col::problem, col::problem);
  else canvas_draw_box(c, bc, br, bw, bh, "", col::box_frame, col::box_title, col::box_inside);
  for (int k = 0; k < shown && k < nlines; ++k)
    canvas_put_text(c, bc + 2, br + 1 + k, lines[size_t(k)], problem ? col::problem : col::list_value);
  canvas_draw_hint(c, "Press a key");
  // Whichever key comes back closes the box. Ctrl-L does not, because ui_read_key repaints on it
  // and goes on waiting.
  co_await ui_read_key(s);
  canvas_restore(c, std::move(saved));
}

awaitable<std::optional<std::string>> ui_prompt_text(UiScreen& s, std::string title,
                                                     std::string label, std::string initial,
                                                     size_t max_len,
                                                     std::optional<std::string> allowed,
                                                     bool upper, bool hidden) {
  Canvas& c = s.canvas;
  const int W = c.cols, H = c.rows;
  const int label_len = int(char_count(label));
  // The wanted field width, from 10 up to W - 10. Capping max_len first keeps a huge limit from
  // turning negative as int64_t, and the inner max keeps the upper bound from falling below 10,
  // which std::clamp requires.
  const int m = int(std::clamp<int64_t>(int64_t(std::min<size_t>(max_len, 1u << 20)), 10,
                                        std::max<int64_t>(W - 10, 10)));
  // The inner width holds label, field and 3 columns of spacing. With 80 columns, a label of 5,
  // max_len 20 and a short title, d is 28, the box 30 wide at column 25 and the field 20. A long
  // title widens the field too.
  int d = std::min(W - 4, label_len + m + 3);
  d = std::max(d, int(char_count(title)) + 6);
  const int bw = std::min(W, d + 2);
  const int bc = std::min(std::max((W - d - 2) / 2, 0), W - bw);
  const int br = std::max(std::min(H - 4, H / 2 - 2), 1);
  int fw = d - label_len - 3;
  if (fw < 5) fw = 4;

  // ui_edit_line takes its own snapshot after the box is drawn, so its restore leaves the box
  // standing. This one takes the box away.
  std::vector<CanvasCell> saved = canvas_snapshot(c);
  namespace col = ui_colours;
  canvas_draw_box(c, bc, br, bw, 3, title, col::box_frame, col::box_title, col::box_inside);
  canvas_put_text(c, bc + 2, br + 1, label, col::list_value);
  std::optional<std::string> result = co_await ui_edit_line(
      s, bc + label_len + 3, br + 1, fw, std::move(initial), max_len, std::move(allowed), upper,
      hidden);
  canvas_restore(c, std::move(saved));
  co_return result;
}

awaitable<std::optional<size_t>> ui_pick(UiScreen& s, std::string title,
                                         std::vector<std::string> choices, size_t initial) {
  std::vector<CanvasCell> saved = canvas_snapshot(s.canvas);
  std::vector<ListRow> rows;
  rows.reserve(choices.size());
  for (auto& ch : choices) rows.push_back(ListRow{std::move(ch), {}, std::nullopt, false});
  // An initial index past the end is brought back to the last choice by ui_list_select.
  ListPos pos{initial, 0};
  ListOptions o;
  o.hint = "~Enter~ Pick  ~Esc~ Cancel  ~letter~ Jump";
  o.letter_jump = true;
  // Taken before the call, because ui_list_select sets next_box anew for its own box.
  const CellPos at = s.next_box;
  ListAction a = co_await ui_list_select(s, std::move(title), rows, at.col, at.row, pos, o);
  canvas_restore(s.canvas, std::move(saved));
  if (a.kind == ListAction::Kind::Select) co_return a.index;
  co_return std::nullopt;
}

awaitable<bool> ui_confirm(UiScreen& s, std::string question) {
  std::vector<CanvasCell> saved = canvas_snapshot(s.canvas);
  const std::vector<ListRow> rows{ListRow{"Yes", {}, std::nullopt, false},
                                  ListRow{"No", {}, std::nullopt, false}};
  // The list starts on No, so pressing Enter straight away does not confirm.
  ListPos pos{1, 0};
  ListOptions o;
  o.extra_keys = "YN";
  o.hint = "~Y~es  ~N~o  ~Enter~ Pick  ~Esc~ No";
  const int W = s.canvas.cols, H = s.canvas.rows;
  // The question becomes the box title, which takes 6 more columns and 2 for the borders. A
  // question of 20 characters gives a box of 28, centred at column 26 of 80.
  const int pref_col = std::max((W - (int(char_count(question)) + 8)) / 2, 0);
  const int pref_row = H / 2 - 2;
  ListAction a = co_await ui_list_select(s, std::move(question), rows, pref_col, pref_row, pos, o);
  canvas_restore(s.canvas, std::move(saved));
  // Only Y, or Enter on the first row, counts as yes. Esc and N both give false.
  bool yes = (a.kind == ListAction::Kind::Key && a.key == U'Y') ||
             (a.kind == ListAction::Kind::Select && a.index == 0);
  co_return yes;
}

}  // namespace kestrove
