// The list editor and the form editor, built from the list, the line editor
// and the dialogs.
#include <fmt/format.h>

#include <algorithm>

#include "term/ui.hpp"
#include "term/ui_internal.hpp"

namespace asio = boost::asio;
using asio::awaitable;

namespace kestrove {

using namespace ui_detail;

namespace {

constexpr std::string_view kListEditHint =
    "~Enter~ Edit  ~Ins~ Add  ~Del~ Remove  ~+~/~-~ Move  ~Esc~ Done";
constexpr std::string_view kFlagsHint =
    "~Space~/~Enter~ On/off  ~A~-~Z~ On/off that letter  ~Esc~ Done";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The rows carry no help and no value, so the list's own hint stays in place and there is no right
// column.
std::vector<ListRow> label_rows(const std::vector<std::string>& labels) {
  std::vector<ListRow> rows;
  rows.reserve(labels.size());
  for (const auto& l : labels) rows.push_back(ListRow{l, {}, std::nullopt, false});
  return rows;
}

// The list editor's work; terminal failures leave as exceptions.
awaitable<bool> edit_list_steps(UiScreen& s, const std::string& title,
                                std::vector<std::string>& items, size_t max_len,
                                FieldCheck check, bool& changed) {
  std::vector<CanvasCell> saved = canvas_snapshot(s.canvas);
  // Read once, before the loop, so each round draws the list at the same place.
  const CellPos at = s.next_box;
  ListPos pos;
  ListOptions o;
  o.hint = kListEditHint;
  o.editable = true;
  o.movable = true;
  for (;;) {
    // Drawn afresh over what lay beneath: a list that lost its longest or
    // its last item leaves no piece of its old box behind.
    canvas_restore(s.canvas, saved);
    // Built again in each round, because the last action may have changed the items. The vector
    // must live until ui_list_select has finished, since that takes it by reference.
    const std::vector<ListRow> rows = label_rows(list_item_labels(items));
    ListAction a = co_await ui_list_select(s, title, rows, at.col, at.row, pos, o);
    const size_t i = a.index;
    using A = ListAction::Kind;
    switch (a.kind) {
      case A::Select:
      case A::Insert: {
        // Adding and editing share one prompt loop and differ in the starting text and in how the
        // result is stored. Editing relies on the index naming an existing item.
        const bool add = a.kind == A::Insert;
        std::string start = add ? std::string() : items[i];
        for (;;) {
          std::optional<std::string> typed = co_await ui_prompt_text(
              s, title, add ? "Add:" : "Edit:", start, max_len, std::nullopt, false, false);
          // Leaving the prompt drops the typed text and goes back to the list with the items as
          // they were.
          if (!typed) break;
          // Stripped before the check, as FieldCheck expects, and stored in that form as well.
          std::string t = strip(*typed);
          if (check) {
            if (std::optional<std::string> problem = check(t)) {
              co_await ui_message_box(s, *problem, true);
              // The rejected text becomes the next starting text, so the user can correct it
              // instead of typing it all again.
              start = std::move(t);
              continue;
            }
          }
          // An edited item may become empty if the check allows it, whereas an empty text under
          // Insert adds nothing.
          if (!add) {
            items[i] = std::move(t);
            changed = true;
          } else if (!t.empty()) {
            // The new item goes behind the current one: with the second of three items current (i
            // = 1) it lands at index 2. An empty list has no current item, so index 0 is used, and
            // the upper bound keeps the iterator valid.
            size_t at_index = items.empty() ? 0 : std::min(i + 1, items.size());
            items.insert(items.begin() + std::ptrdiff_t(at_index), std::move(t));
            pos.selected = at_index;
            changed = true;
          }
          break;
        }
        break;
      }
      case A::Delete: {
        // Clipped so that a long item can't stretch the question; the item itself is untouched.
        std::string question = "Remove " + clip_to_width(items[i], 40) + "?";
        bool yes = co_await ui_confirm(s, std::move(question));
        if (yes) {
          items.erase(items.begin() + std::ptrdiff_t(i));
          changed = true;
        }
        break;
      }
      case A::MoveUp:
        if (i > 0) {
          std::swap(items[i], items[i - 1]);
          // The selection follows the moved item, so pressing the key again carries the same item
          // further.
          pos.selected = i - 1;
        }
        changed = true;
        break;
      case A::MoveDown:
        // Written as i + 1 < size, because size - 1 would wrap round to a huge number for an empty
        // list.
        if (i + 1 < items.size()) {
          std::swap(items[i], items[i + 1]);
          pos.selected = i + 1;
        }
        changed = true;
        break;
      case A::Back:
        // Takes the list's box off the canvas. The snapshot can be moved here because the loop
        // ends with this return.
        canvas_restore(s.canvas, std::move(saved));
        co_return true;
      // No extra keys are set in the options, so this case only completes the switch.
      case A::Key: break;
    }
  }
}

// Leaves error empty; a Failed result gets its error from the code that builds it.
FormResult form_result(FormResult::Kind kind, size_t index, char32_t key = 0) {
  FormResult r;
  r.kind = kind;
  r.index = index;
  r.key = key;
  return r;
}

// The flags list of a Flags field; a result when the value changed.
awaitable<std::optional<FormResult>> edit_flags(UiScreen& s, Field& f, size_t index) {
  // The reference points into the field's own kind, which stays unchanged while the list is open.
  // The caller has already made sure that the kind is Flags, so get() isn't null here.
  const auto& letters = f.kind.get<FieldKind::Flags>()->names;
  std::vector<bool> on = flags_from_text('A', 'Z', f.value);
  std::vector<CanvasCell> saved = canvas_snapshot(s.canvas);
  const CellPos at = s.next_box;
  ListPos pos;
  ListOptions o;
  // The space is listed with the letters so that the list hands it back as a Key action; it then
  // acts like Enter.
  o.extra_keys = std::string(kLetters) + " ";
  o.hint = kFlagsHint;
  for (;;) {
    const std::vector<ListRow> rows = flag_rows('A', 'Z', on, letters);
    ListAction a = co_await ui_list_select(s, f.label, rows, at.col, at.row, pos, o);
    if (a.kind == ListAction::Kind::Select ||
        (a.kind == ListAction::Kind::Key && a.key == U' ')) {
      // The row index serves directly as the flag index, which needs flag_rows to give one row per
      // letter in the order A to Z.
      on[a.index] = !on[a.index];
    } else if (a.kind == ListAction::Kind::Key && a.key >= U'A' && a.key <= U'Z') {
      // "C" gives index 2. The selection moves to that row, so the user sees the flag that was
      // switched.
      size_t letter = size_t(a.key - U'A');
      on[letter] = !on[letter];
      pos.selected = letter;
    } else if (a.kind == ListAction::Kind::Back) {
      canvas_restore(s.canvas, std::move(saved));
      // The text is rebuilt in letter order, so a value stored as "CA" comes back as "AC" and
      // counts as changed even if no flag was switched.
      std::string value = flags_to_text('A', 'Z', on);
      // No result means that the form goes on; two switches of the same flag that cancel out end
      // here.
      if (value == f.value) co_return std::nullopt;
      f.value = std::move(value);
      co_return form_result(FormResult::Kind::Changed, index);
    }
  }
}

// Enter on a field: edits it by its kind; a result when the form must end.
awaitable<std::optional<FormResult>> edit_field(UiScreen& s, std::vector<Field>& fields,
                                                size_t i, const ListPos& list_pos) {
  Field& f = fields[i];
  using Kind = FormResult::Kind;
  const auto changed = form_result(Kind::Changed, i);

  // The value column of the selected row, never narrower than 4.
  const ListGeometry& g = s.last_list;
  // Column, row and width are worked out before any dialog opens, because s.last_list describes
  // only the list drawn last and another list would replace it.
  const int col = g.box_col + g.label_width + 4;
  // The test keeps the unsigned subtraction from wrapping when the selection lies above the top
  // row.
  const size_t offset = list_pos.selected >= list_pos.top ? list_pos.selected - list_pos.top : 0;
  // The offset is held within the visible rows. With item_top 5, ten rows, top 3 and selected 7
  // the offset is 4 and the row is 10.
  const int row = g.item_top + int(std::min<size_t>(size_t(std::max(g.item_rows - 1, 0)), offset)) + 1;
  int width = std::max(g.box_width - g.label_width - 6, 0);
  if (width < 5) width = 4;

  // get() is null for every kind but the one held, so exactly one branch of this chain can apply,
  // and ReadOnly falls through to the end.
  if (const auto* k = f.kind.get<FieldKind::Text>()) {
    std::string start = f.value;
    for (;;) {
      std::optional<std::string> typed = co_await ui_edit_line(s, col, row, width, start,
                                                               k->max_len, std::nullopt,
                                                               k->upper, false);
      if (!typed) co_return std::nullopt;
      // The check sees the stripped text, but the text as typed is what gets stored, with its
      // outer spaces. Only a text of nothing but white space is stored as empty.
      std::string stripped = strip(*typed);
      if (k->check) {
        if (std::optional<std::string> problem = k->check(stripped)) {
          co_await ui_message_box(s, *problem, true);
          start = std::move(*typed);
          continue;
        }
      }
      std::string value = stripped.empty() ? std::string() : std::move(*typed);
      if (value == f.value) co_return std::nullopt;
      f.value = std::move(value);
      co_return changed;
    }
  }
  if (const auto* k = f.kind.get<FieldKind::Secret>()) {
    std::optional<std::string> typed =
        co_await ui_edit_line(s, col, row, width, f.value, k->max_len, std::nullopt, false, true);
    // A secret is compared and stored exactly as typed, without stripping, since a space may be
    // part of it.
    if (!typed || *typed == f.value) co_return std::nullopt;
    f.value = std::move(*typed);
    co_return changed;
  }
  if (const auto* k = f.kind.get<FieldKind::Integer>()) {
    const int64_t min = k->min, max = k->max;
    std::string start = f.value;
    for (;;) {
      // Made anew in each round because the call below moves it away. The set limits single
      // characters only; "1-2" can still be typed, so the parse has the final say. The 20
      // characters allowed are just enough for the smallest 64-bit number, which has 19 digits and
      // a minus sign.
      std::optional<std::string> digits = std::string("-0123456789");
      std::optional<std::string> typed =
          co_await ui_edit_line(s, col, row, width, start, 20, std::move(digits), false, false);
      if (!typed) co_return std::nullopt;
      std::optional<int64_t> n = parse_field_integer(*typed);
      if (!n || *n < min || *n > max) {
        std::string problem = fmt::format("Enter a number from {} to {}.", min, max);
        co_await ui_message_box(s, std::move(problem), true);
        start = std::move(*typed);
        continue;
      }
      // Written back from the number, so the field holds its plain decimal form however it was
      // typed.
      std::string value = std::to_string(*n);
      if (value == f.value) co_return std::nullopt;
      f.value = std::move(value);
      co_return changed;
    }
  }
  if (f.kind.is<FieldKind::Number>()) {
    std::string start = f.value;
    for (;;) {
      std::optional<std::string> chars = std::string("-0123456789.eE");
      std::optional<std::string> typed =
          co_await ui_edit_line(s, col, row, width, start, 24, std::move(chars), false, false);
      if (!typed) co_return std::nullopt;
      std::optional<double> x = parse_field_decimal(*typed);
      if (!x) {
        co_await ui_message_box(s, "Enter a number, such as 1 or 0.5.", true);
        start = std::move(*typed);
        continue;
      }
      // The typed text is compared, not the number's new text, because decimal_text may write the
      // same number differently. Enter on an untouched value thus changes nothing.
      if (strip(*typed) == f.value) co_return std::nullopt;
      f.value = decimal_text(*x);
      co_return changed;
    }
  }
  if (f.kind.is<FieldKind::YesNo>()) {
    // Any value other than "Yes", an empty one included, turns into "Yes".
    f.value = f.value == "Yes" ? "No" : "Yes";
    co_return changed;
  }
  if (const auto* k = f.kind.get<FieldKind::Choice>()) {
    const std::vector<std::string>& options = k->options;
    size_t start = 0;
    // A value that isn't among the options starts the pick at the first one.
    auto it = std::find(options.begin(), options.end(), f.value);
    if (it != options.end()) start = size_t(it - options.begin());
    // The labels are only for display. The picked index is used on options, so both must keep the
    // same order and length.
    std::vector<std::string> labels = pick_option_labels(options);
    std::optional<size_t> picked = co_await ui_pick(s, f.label, std::move(labels), start);
    if (!picked || options[*picked] == f.value) co_return std::nullopt;
    f.value = options[*picked];
    co_return changed;
  }
  if (f.kind.is<FieldKind::Flags>()) {
    std::optional<FormResult> r = co_await edit_flags(s, f, i);
    co_return r;
  }
  if (const auto* k = f.kind.get<FieldKind::List>()) {
    // The editor changes its list in place, so it works on a copy: when the terminal fails midway,
    // the field keeps its old entries.
    std::vector<std::string> copy = f.options;
    ListEditResult r = co_await ui_edit_list(s, f.label, copy, k->max_len, k->check);
    if (r.failed) {
      FormResult failed = form_result(Kind::Failed, i);
      failed.error = std::move(r.error);
      co_return failed;
    }
    if (!r.changed) co_return std::nullopt;
    f.options = std::move(copy);
    co_return changed;
  }
  // The action isn't carried out here. The form ends and the caller acts on the index.
  if (f.kind.is<FieldKind::Action>()) co_return form_result(Kind::Activated, i);
  co_return std::nullopt;  // Info: shown only
}

awaitable<FormResult> form_steps(UiScreen& s, const std::string& title, std::vector<Field>& fields,
                                 const std::string& extra_keys, const std::string& hint,
                                 CellPos position, ListPos& list_pos) {
  ListOptions o;
  // These keys are added so that the list hands them back, while extra_keys stays separate so that
  // the caller's own keys can be told apart below.
  o.extra_keys = extra_keys + "*YN";
  o.hint = hint;
  // Taken once per call: whatever the canvas holds at that moment counts as background. It is
  // copied back in each round, so it must not be moved from.
  const std::vector<CanvasCell> beneath = canvas_snapshot(s.canvas);
  for (;;) {
    // A value that got shorter (or a secret hidden again) narrows the box:
    // it is drawn over what lay beneath, not over its old self.
    canvas_restore(s.canvas, beneath);
    const std::vector<ListRow> rows = field_rows(fields, s.show_secrets);
    ListAction a =
        co_await ui_list_select(s, title, rows, position.col, position.row, list_pos, o);
    const size_t i = a.index;
    switch (a.kind) {
      case ListAction::Kind::Back: co_return form_result(FormResult::Kind::Done, i);
      case ListAction::Kind::Select: {
        std::optional<FormResult> r = co_await edit_field(s, fields, i, list_pos);
        // Without a result the loop draws the form again. The position belongs to the caller, so
        // the same row stays selected in this and later calls.
        if (r) co_return std::move(*r);
        break;
      }
      case ListAction::Kind::Key: {
        // The caller's keys come first, so a caller may take "*", Y or N.
        if (holds_char(extra_keys, a.key)) co_return form_result(FormResult::Kind::Key, i, a.key);
        if (a.key == U'*') {
          // Kept on the screen object, so the choice lasts beyond this form until the key is
          // pressed again.
          s.show_secrets = !s.show_secrets;
          break;
        }
        // The index test covers a form without fields. Unlike Enter, which toggles, the letters
        // set a fixed value, so "Y" on a field that is already "Yes" gives no result.
        if (i < fields.size() && fields[i].kind.is<FieldKind::YesNo>() &&
            (a.key == U'Y' || a.key == U'N')) {
          std::string value(yes_no_text(a.key == U'Y'));
          if (value != fields[i].value) {
            fields[i].value = std::move(value);
            co_return form_result(FormResult::Kind::Changed, i);
          }
        }
        break;
      }
      default: break;  // the form's list offers no other action
    }
  }
}

}  // namespace

awaitable<ListEditResult> ui_edit_list(UiScreen& s, std::string title,
                                       std::vector<std::string>& items, size_t max_len,
                                       FieldCheck check) {
  ListEditResult result;
  try {
    // changed is passed by reference and the items are edited in place, so operations finished
    // before a failure stay in the list and are still reported.
    co_await edit_list_steps(s, title, items, max_len, check, result.changed);
  } catch (const Error& e) {
    // Only errors that end the call become a result; any other goes on to the caller as an
    // exception.
    if (!e.ends_call()) throw;
    result.failed = true;
    result.error = e;
  }
  co_return result;
}

awaitable<FormResult> ui_edit_fields(UiScreen& s, std::string title, std::vector<Field>& fields,
                                     std::string extra_keys, std::string hint, CellPos position,
                                     ListPos& list_pos) {
  FormResult result;
  try {
    result = co_await form_steps(s, title, fields, extra_keys, hint, position, list_pos);
  } catch (const Error& e) {
    if (!e.ends_call()) throw;
    result = FormResult{};
    result.kind = FormResult::Kind::Failed;
    // No action came back from the list, so the caller's position tells which row was current when
    // the terminal failed.
    result.index = list_pos.selected;
    result.error = e;
  }
  co_return result;
}

}  // namespace kestrove
