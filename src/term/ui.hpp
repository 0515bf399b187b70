// The widgets of the sysop's full-screen editors. An editor opens a screen
// (ui_begin), draws into an off-screen canvas through the widgets below, and
// waits for keys through ui_read_key, which first sends only the cells that
// changed. While a screen is open the terminal shows no node messages and
// does not page; ui_end (or the screen's destructor, on an error path) gives
// both back.
//
// The asynchronous widgets fail only with the terminal's Error kinds (hang-up,
// idle, out of time, write failure). The form and list editors report such a
// failure in their result instead, carrying the error for the caller to pass
// up after ui_end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "term/term.hpp"

namespace kestrove {

// ---- Canvas ----

// One character cell: a character and its colours.
struct CanvasCell {
  char32_t ch = U' ';
  CellAttr attr;
  bool operator==(const CanvasCell&) const = default;
};

// What the shown copy holds for a cell whose look on the terminal is unknown;
// no real character has this value.
inline constexpr char32_t kUnseen = 0xFFFFFFFF;

struct CellPos {
  int col = 0;
  int row = 0;
  bool operator==(const CellPos&) const = default;
};

struct Canvas {
  std::optional<CellPos> cursor;   // where the terminal cursor is left after a paint
  std::vector<CanvasCell> cells;   // what the screen should show, row by row
  std::vector<CanvasCell> shown;   // what the terminal is believed to show
  int cols = 0;
  int rows = 0;

  CanvasCell& at(int col, int row) { return cells[size_t(row) * size_t(cols) + size_t(col)]; }
  const CanvasCell& at(int col, int row) const {
    return cells[size_t(row) * size_t(cols) + size_t(col)];
  }
};

// Cells to write at one place, left to right.
struct CanvasSpan {
  int col = 0;
  int row = 0;
  std::vector<CanvasCell> cells;
};

// The fixed colours of the editor screens.
namespace ui_colours {
inline constexpr CellAttr title{1, 0, 7, 4};
inline constexpr CellAttr backdrop{0, 0, 4, 0};
inline constexpr CellAttr hint{0, 0, 0, 6};
inline constexpr CellAttr hint_key{1, 0, 7, 6};
inline constexpr CellAttr box_frame{1, 0, 6, 4};
inline constexpr CellAttr box_title{1, 0, 3, 4};
inline constexpr CellAttr box_inside{0, 0, 7, 4};
inline constexpr CellAttr list_header{1, 0, 3, 4};  // also the scroll marks
inline constexpr CellAttr list_label{0, 0, 7, 4};
inline constexpr CellAttr list_value{1, 0, 7, 4};   // also message text and prompt labels
inline constexpr CellAttr list_heading{0, 0, 6, 4}; // also the empty-list text
inline constexpr CellAttr list_current{0, 0, 0, 6};
inline constexpr CellAttr problem{1, 0, 7, 1};
inline constexpr CellAttr line_edit{1, 0, 7, 0};
}  // namespace ui_colours

// Spaces in white on black everywhere; every shown cell unseen; no cursor.
Canvas canvas_new(int cols, int rows);
// Writes the characters of UTF-8 `text` from (x, y) rightwards, one cell
// each, never wrapping; control characters and the CP437 pictures of the
// control codes are stored as "?". Gives the number of cells written.
int canvas_put_text(Canvas& c, int x, int y, std::string_view text, CellAttr attr);
// The first `width` characters of `text`, padded with spaces to `width`.
void canvas_put_padded(Canvas& c, int x, int y, std::string_view text, int width, CellAttr attr);
// A double-line frame with its inside cleared and an optional title.
void canvas_draw_box(Canvas& c, int x, int y, int w, int h, std::string_view title,
                     CellAttr frame_attr, CellAttr title_attr, CellAttr inside_attr);
// The editor screen's frame: title row, backdrop, empty hint row.
void canvas_draw_frame(Canvas& c, std::string_view title);
// The hint row, key names between tildes shown highlighted.
void canvas_draw_hint(Canvas& c, std::string_view text);
std::vector<CanvasCell> canvas_snapshot(const Canvas& c);
// Puts a snapshot back when it has as many cells as the canvas; else drops it.
void canvas_restore(Canvas& c, std::vector<CanvasCell> copy);
// The runs of cells that differ from what is shown (gaps of up to four
// unchanged cells bridged, the bottom-right cell never included), marked as
// shown.
std::vector<CanvasSpan> canvas_changed_spans(Canvas& c);
// Every shown cell unseen: the next paint sends the whole canvas.
void canvas_mark_unseen(Canvas& c);

// A text of at most `width` characters; a longer one ends in "»".
std::string clip_to_width(std::string_view text, size_t width);
// Lines of at most `width` characters, broken at spaces and line feeds.
std::vector<std::string> wrap_text(std::string_view text, size_t width);

// ---- Line editor model ----

enum class LineEditOutcome : uint8_t { Continue, Accept, Cancel };

struct LineEdit {
  std::u32string chars;
  size_t cursor = 0;
  size_t max_len = 1;
  std::optional<std::u32string> allowed;  // when set, only these may be typed
  size_t scroll = 0;                      // first character shown
  bool insert = true;                     // false: overtype
  bool upper = false;                     // a-z typed as A-Z
};

LineEdit line_edit_new(std::string_view text, size_t max_len);
LineEditOutcome line_edit_key(LineEdit& e, const Key& key);
// The visible part of the text in a window `width` wide (at least 2) and the
// cursor's column in it; moves `scroll` so the cursor is inside.
std::pair<std::u32string, size_t> line_edit_view(LineEdit& e, size_t width);
std::string line_edit_text(const LineEdit& e);

// ---- Scrolling list ----

struct ListRow {
  std::string label;
  std::string help;                  // replaces the hint while this row is current
  std::optional<std::string> value;  // the right column
  bool heading = false;              // drawn dimmed when not current
};

struct ListOptions {
  std::string extra_keys;  // characters that end the list with Key (upper case)
  std::string hint;        // empty: the default hint
  std::string header;      // a line above the rows
  bool editable = false;   // Insert, Delete and Backspace end the list
  bool movable = false;    // "+" and "-" end the list
  bool letter_jump = false;
};

// The caller's position in a list, kept between calls.
struct ListPos {
  size_t selected = 0;
  size_t top = 0;
  bool operator==(const ListPos&) const = default;
};

struct ListAction {
  enum class Kind : uint8_t { Select, Back, Insert, Delete, MoveUp, MoveDown, Key };
  Kind kind = Kind::Back;
  size_t index = 0;   // the current row when the key came
  char32_t key = 0;   // for Key, upper-cased
  bool operator==(const ListAction&) const = default;
};

// Brings the position into range for `count` rows and a page of `page` rows.
void list_view_clamp(ListPos& pos, size_t count, size_t page);
// Acts on a moving key; false for any other key.
bool list_view_key(ListPos& pos, const Key& key, size_t count, size_t page);
// The next item after `cursor` (wrapping, the current one last) whose text,
// after leading white space, starts with `typed` (letters in either case).
std::optional<size_t> list_jump(std::span<const std::string_view> items, size_t cursor,
                                char32_t typed);
std::string list_hint_text(bool can_add_remove, bool can_move);

// ---- Editor screen ----

// Where the scrolling list drawn last put its rows: item i of its window is
// on row item_top + 1 + i.
struct ListGeometry {
  int box_col = 0;
  int item_top = 0;
  int box_width = 0;
  int item_rows = 1;
  int label_width = 0;
  bool operator==(const ListGeometry&) const = default;
};

// An open editor screen. It uses its terminal exclusively until ui_end; if it
// is destroyed without ui_end (an error path) it still gives the terminal its
// node messages and paging back.
struct UiScreen {
  UiScreen(Term& t, std::string title_text);
  UiScreen(UiScreen&& o) noexcept;
  UiScreen& operator=(UiScreen&&) = delete;
  UiScreen(const UiScreen&) = delete;
  ~UiScreen();

  Canvas canvas;
  std::string title;
  Term* term;
  CellPos next_box{2, 2};
  ListGeometry last_list;
  std::optional<Receiver<std::string>> messages;  // held while open
  bool paging = true;                             // the terminal's, held while open
  bool show_secrets = false;
  bool open = true;

  // Gives node messages and paging back to the terminal (once).
  void give_back();
};

// Opens an editor screen; none (after a refusal text) when the terminal has
// no ANSI or is smaller than 80 x 24.
boost::asio::awaitable<std::optional<UiScreen>> ui_begin(Term& t, std::string title);
// Sends the canvas's changes, places the cursor, flushes and reads a key.
// Ctrl-L repaints everything and is never returned.
boost::asio::awaitable<Key> ui_read_key(UiScreen& s);
// Writes the canvas's changes and the cursor into the terminal's output
// (the painting step of ui_read_key, without the flush).
void ui_send_changes(UiScreen& s);
// Clears the terminal, gives node messages and paging back and flushes.
boost::asio::awaitable<void> ui_end(UiScreen& s);

// ---- Widgets ----

boost::asio::awaitable<ListAction> ui_list_select(UiScreen& s, std::string title,
                                                  const std::vector<ListRow>& rows, int pref_col,
                                                  int pref_row, ListPos& pos,
                                                  const ListOptions& options);

// Edits one line in place; the text on Enter, none on Esc or Ctrl-C.
boost::asio::awaitable<std::optional<std::string>> ui_edit_line(
    UiScreen& s, int col, int row, int width, std::string initial, size_t max_len,
    std::optional<std::string> allowed, bool upper, bool hidden);

boost::asio::awaitable<void> ui_message_box(UiScreen& s, std::string text, bool problem);
boost::asio::awaitable<std::optional<std::string>> ui_prompt_text(
    UiScreen& s, std::string title, std::string label, std::string initial, size_t max_len,
    std::optional<std::string> allowed, bool upper, bool hidden);
boost::asio::awaitable<std::optional<size_t>> ui_pick(UiScreen& s, std::string title,
                                                      std::vector<std::string> choices,
                                                      size_t initial);
boost::asio::awaitable<bool> ui_confirm(UiScreen& s, std::string question);

// ---- Form fields ----

// A check on a typed text (already stripped of surrounding white space):
// none when it is fine, else the message to show. Holds no state.
using FieldCheck = std::optional<std::string> (*)(std::string_view text);

struct FieldKind {
  struct Text {
    bool upper = false;
    size_t max_len = 80;
    FieldCheck check = nullptr;
  };
  struct Secret {
    size_t max_len = 80;
  };
  // A whole number from min to max.
  struct Integer {
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
  };
  struct Number {};
  struct YesNo {};
  struct Choice {
    std::vector<std::string> options;
  };
  struct Flags {
    std::vector<std::pair<char, std::string>> names;  // letter and what it means
  };
  // The field's `options`, edited with the list editor.
  struct List {
    size_t max_len = 80;
    FieldCheck check = nullptr;
  };
  struct Action {};
  struct ReadOnly {};

  using Variant = std::variant<Text, Secret, Integer, Number, YesNo, Choice, Flags, List, Action,
                               ReadOnly>;
  Variant v;

  FieldKind() = default;
  template <class K>
    requires std::is_constructible_v<Variant, K&&> && (!std::is_same_v<std::decay_t<K>, FieldKind>)
  FieldKind(K&& k) : v(std::forward<K>(k)) {}  // NOLINT: kinds convert implicitly

  template <class K>
  bool is() const { return std::holds_alternative<K>(v); }
  template <class K>
  const K* get() const { return std::get_if<K>(&v); }
};

struct Field {
  std::string label;
  std::string value;               // every kind keeps its value as text
  std::vector<std::string> options;  // the entries of a List field
  std::string help;                // shown in the hint row while selected
  FieldKind kind;
};

Field form_field_new(std::string_view label, std::string_view value, FieldKind kind,
                     std::string_view help);
Field form_field_owned(std::string_view label, std::string&& value, FieldKind kind,
                       std::string_view help);
Field number_field(std::string_view label, int64_t number, int64_t min, int64_t max,
                   std::string_view help);
Field text_field(std::string_view label, std::string_view value, size_t max_len,
                 std::string_view help);
Field text_field_checked(std::string_view label, std::string_view value, size_t max_len,
                         FieldCheck check, std::string_view help);
Field yes_no_field(std::string_view label, bool flag, std::string_view help);
Field action_field(std::string_view label, std::string_view value, std::string_view help);

// The value read as a signed 64-bit number; 0 when it is not one.
int64_t field_int_value(const Field& f);
std::string_view yes_no_text(bool flag);
// The switched-on letters of first..last, in order.
std::string flags_to_text(char first, char last, const std::vector<bool>& switched_on);
std::vector<bool> flags_from_text(char first, char last, std::string_view value);

// One row per field: label, help, the value as shown (secrets masked unless
// `show_secrets`), ReadOnly rows dimmed.
std::vector<ListRow> field_rows(const std::vector<Field>& fields, bool show_secrets);
std::vector<ListRow> flag_rows(char first, char last, const std::vector<bool>& switched_on,
                               const std::vector<std::pair<char, std::string>>& letters);
std::vector<std::string> pick_option_labels(const std::vector<std::string>& options);
std::vector<std::string> list_item_labels(const std::vector<std::string>& items);

// ---- List and form editors ----

struct ListEditResult {
  bool failed = false;   // the terminal failed; `error` says how
  bool changed = false;  // at least one operation was applied
  std::optional<Error> error;
};

// Edits a list of texts in place (edit, add, remove, move).
boost::asio::awaitable<ListEditResult> ui_edit_list(UiScreen& s, std::string title,
                                                    std::vector<std::string>& items,
                                                    size_t max_len, FieldCheck check);

struct FormResult {
  enum class Kind : uint8_t { Changed, Done, Activated, Key, Failed };
  Kind kind = Kind::Done;
  size_t index = 0;
  char32_t key = 0;           // for Key, upper-cased
  std::optional<Error> error;  // for Failed
};

// One step of a form: returns after one change, Esc, Enter on an action, one
// of the caller's keys, or a terminal failure.
boost::asio::awaitable<FormResult> ui_edit_fields(UiScreen& s, std::string title,
                                                  std::vector<Field>& fields,
                                                  std::string extra_keys, std::string hint,
                                                  CellPos position, ListPos& list_pos);

}  // namespace kestrove
