// The plain-value models beneath the widgets: the one-line editor, the list
// cursor, and the form fields with their conversions. Nothing here waits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/charset.hpp"
#include "term/ui.hpp"
#include "term/ui_internal.hpp"

namespace kestrove {

using namespace ui_detail;

// ---- Line editor ----

LineEdit line_edit_new(std::string_view text, size_t max_len) {
  LineEdit e;
  // A limit of 0 is raised to 1, so the editor has room for at least one character.
  e.max_len = std::max<size_t>(max_len, 1);
  e.chars = to_u32(text);
  if (e.chars.size() > e.max_len) e.chars.resize(e.max_len);
  e.cursor = e.chars.size();
  return e;
}

namespace {

// The character is capitalised before it is looked up in the allowed set. With upper on and "ABC"
// allowed, a typed b therefore passes and is stored as B. A refused character leaves text and
// cursor alone.
void type_char(LineEdit& e, char32_t c) {
  if (e.upper) c = upper_ascii(c);
  if (c < 0x20) return;
  if (e.allowed && e.allowed->find(c) == std::u32string::npos) return;
  // At the end of the text there is nothing to type over, so overtype mode falls through to the
  // insertion below and is then bound by max_len.
  if (!e.insert && e.cursor < e.chars.size()) {
    // Overtype keeps the length, so it works at the limit too.
    e.chars[e.cursor++] = c;
    return;
  }
  if (e.chars.size() >= e.max_len) return;
  e.chars.insert(e.chars.begin() + std::ptrdiff_t(e.cursor), c);
  ++e.cursor;
}

void delete_at_cursor(LineEdit& e) {
  if (e.cursor < e.chars.size()) e.chars.erase(e.cursor, 1);
}

}  // namespace

// Applies one key to the text or the cursor. Enter, Esc and Ctrl-C change nothing in the editor
// and only report how it ended, so the caller still has to fetch the text with line_edit_text.
// Each case reads n, the length on entry, before it changes the text.
LineEditOutcome line_edit_key(LineEdit& e, const Key& key) {
  const size_t n = e.chars.size();
  switch (key.kind) {
    case KeyKind::Char: type_char(e, key.ch); break;
    case KeyKind::Enter: return LineEditOutcome::Accept;
    case KeyKind::Esc: return LineEditOutcome::Cancel;
    case KeyKind::Backspace:
      if (e.cursor > 0) {
        --e.cursor;
        e.chars.erase(e.cursor, 1);
      }
      break;
    case KeyKind::Delete: delete_at_cursor(e); break;
    case KeyKind::Left:
      if (e.cursor > 0) --e.cursor;
      break;
    case KeyKind::Right:
      if (e.cursor < n) ++e.cursor;
      break;
    case KeyKind::Home: e.cursor = 0; break;
    case KeyKind::End: e.cursor = n; break;
    // Skips the blanks to the left, then the word before them, to land on that word's first
    // character. In "ab cd " with the cursor at 6, i goes to 5 over the blank and then to 3, the
    // c.
    case KeyKind::CtrlLeft: {
      size_t i = std::min(e.cursor, n);
      while (i > 0 && e.chars[i - 1] == U' ') --i;
      while (i > 0 && e.chars[i - 1] != U' ') --i;
      e.cursor = i;
      break;
    }
    // Skips the rest of the word, then the blanks after it, to land on the next word or at the
    // end. In "ab cd" from 0, i goes to 2 and then to 3.
    case KeyKind::CtrlRight: {
      size_t i = std::min(e.cursor, n);
      while (i < n && e.chars[i] != U' ') ++i;
      while (i < n && e.chars[i] == U' ') ++i;
      e.cursor = i;
      break;
    }
    case KeyKind::Insert: e.insert = !e.insert; break;
    case KeyKind::Ctrl:
      switch (key.ch) {
        case U'A': e.cursor = 0; break;
        case U'E': e.cursor = n; break;
        case U'C': return LineEditOutcome::Cancel;
        case U'D': delete_at_cursor(e); break;
        case U'K':
          // The test lets resize only shorten the text, since growing it would append null
          // characters.
          if (e.cursor < n) e.chars.resize(e.cursor);
          break;
        case U'U':
        case U'X':
        case U'Y':
          e.chars.clear();
          e.cursor = 0;
          break;
        case U'V': e.insert = !e.insert; break;
        default: break;
      }
      break;
    default: break;  // Tab, Up, Down, PgUp, PgDn
  }
  return LineEditOutcome::Continue;
}

// Returns the part of the text that fits the width and the cursor's column within it. The scroll
// offset is kept in the editor, so the window moves only when the cursor leaves it. With width 10,
// scroll 0 and the cursor at 10, scroll becomes 1 and the cursor is shown in column 9. The cursor
// may stand one past the last character, so the visible part can be shorter than the width or
// empty.
std::pair<std::u32string, size_t> line_edit_view(LineEdit& e, size_t width) {
  const size_t w = std::max<size_t>(width, 2);
  e.cursor = std::min(e.cursor, e.chars.size());
  if (e.cursor < e.scroll) e.scroll = e.cursor;
  else if (e.cursor >= e.scroll + w) e.scroll = e.cursor - w + 1;
  std::u32string visible =
      e.scroll < e.chars.size() ? e.chars.substr(e.scroll, w) : std::u32string();
  return {std::move(visible), e.cursor - e.scroll};
}

std::string line_edit_text(const LineEdit& e) { return to_utf8(e.chars); }

// ---- List cursor ----

void list_view_clamp(ListPos& pos, size_t count, size_t page) {
  if (count == 0) {
    pos = ListPos{};
    return;
  }
  const size_t p = std::max<size_t>(page, 1);
  // The selection is settled first because the top row is worked out from it. With 20 items, a
  // page of 5, selected 12 and top 3, top becomes 8 and rows 8 to 12 show.
  pos.selected = std::min(pos.selected, count - 1);
  pos.top = std::min(pos.selected, pos.top);
  if (pos.selected >= pos.top + p) pos.top = pos.selected - p + 1;
  // Pulls the window back when the list has shrunk, so that no blank rows follow the last item.
  // With 6 items and a page of 5, top is at most 1. The selected row stays in view.
  pos.top = std::min(pos.top, count > p ? count - p : 0);
}

// Returns true when the key was a movement key, even on an empty list, so the caller need not look
// at it further. Other keys leave pos untouched. Up and Down wrap round the ends, while PgUp and
// PgDn stop there.
bool list_view_key(ListPos& pos, const Key& key, size_t count, size_t page) {
  const bool moving = key.kind == KeyKind::Up || key.kind == KeyKind::Down ||
                      key.kind == KeyKind::Home || key.kind == KeyKind::End ||
                      key.kind == KeyKind::PgUp || key.kind == KeyKind::PgDn;
  if (!moving) return false;
  if (count == 0) {
    pos = ListPos{};
    return true;
  }
  const size_t p = std::max<size_t>(page, 1);
  size_t& cur = pos.selected;
  cur = std::min(cur, count - 1);
  switch (key.kind) {
    case KeyKind::Up: cur = cur == 0 ? count - 1 : cur - 1; break;
    case KeyKind::Down: cur = cur + 1 >= count ? 0 : cur + 1; break;
    case KeyKind::Home: cur = 0; break;
    case KeyKind::End: cur = count - 1; break;
    // The comparison comes before the subtraction because these numbers are unsigned and would
    // wrap below zero.
    case KeyKind::PgUp: cur = cur > p ? cur - p : 0; break;
    case KeyKind::PgDn: cur = std::min(cur + p, count - 1); break;
    default: break;
  }
  list_view_clamp(pos, count, page);
  return true;
}

// Finds the next item whose first non-blank character matches, ignoring case for ASCII letters
// only. The search starts after the cursor and tries the cursor's own item last. In "Ant", "Bee",
// "Ape", typing a at 0 gives 2, and typing it again at 2 gives 0.
std::optional<size_t> list_jump(std::span<const std::string_view> items, size_t cursor,
                                char32_t typed) {
  const size_t n = items.size();
  if (n == 0) return std::nullopt;
  const char32_t want = upper_ascii(typed);
  for (size_t d = 1; d <= n; ++d) {
    size_t i = (cursor + d) % n;
    std::string_view t = items[i];
    size_t pos = 0;
    while (pos < t.size()) {
      char32_t c = utf8_next(t, pos);
      if (is_white(c)) continue;
      if (upper_ascii(c) == want) return i;
      break;
    }
  }
  return std::nullopt;
}

std::string list_hint_text(bool can_add_remove, bool can_move) {
  std::string h = "~Enter~ Select  ~Esc~ Back";
  if (can_add_remove) h += "  ~Ins~ Add  ~Del~ Remove";
  if (can_move) h += "  ~+~/~-~ Move";
  return h;
}

// ---- Form fields ----

Field form_field_new(std::string_view label, std::string_view value, FieldKind kind,
                     std::string_view help) {
  return Field{std::string(label), std::string(value), {}, std::string(help), std::move(kind)};
}

Field form_field_owned(std::string_view label, std::string&& value, FieldKind kind,
                       std::string_view help) {
  return Field{std::string(label), std::move(value), {}, std::string(help), std::move(kind)};
}

// The number is kept as decimal text, with its limits beside it in the kind. It is not checked
// against them here.
Field number_field(std::string_view label, int64_t number, int64_t min, int64_t max,
                   std::string_view help) {
  return form_field_owned(label, std::to_string(number), FieldKind::Integer{min, max}, help);
}

Field text_field(std::string_view label, std::string_view value, size_t max_len,
                 std::string_view help) {
  return form_field_new(label, value, FieldKind::Text{false, max_len, nullptr}, help);
}

Field text_field_checked(std::string_view label, std::string_view value, size_t max_len,
                         FieldCheck check, std::string_view help) {
  return form_field_new(label, value, FieldKind::Text{false, max_len, check}, help);
}

Field yes_no_field(std::string_view label, bool flag, std::string_view help) {
  return form_field_new(label, yes_no_text(flag), FieldKind::YesNo{}, help);
}

Field action_field(std::string_view label, std::string_view value, std::string_view help) {
  return form_field_new(label, value, FieldKind::Action{}, help);
}

// Text that does not parse counts as 0, so the result cannot tell it from a real zero. The field's
// limits are not applied.
int64_t field_int_value(const Field& f) { return parse_field_integer(f.value).value_or(0); }

std::string_view yes_no_text(bool flag) { return flag ? "Yes" : "No"; }

// Entry 0 of the vector stands for the first letter, and letters past its end count as off. For A
// to D with {true, false, true} the result is "AC". The loop counts in int, so it also ends when
// last is the highest char value.
std::string flags_to_text(char first, char last, const std::vector<bool>& switched_on) {
  std::string out;
  for (int c = first; c <= last; ++c) {
    size_t i = size_t(c - first);
    if (i < switched_on.size() && switched_on[i]) out += char(c);
  }
  return out;
}

// The reverse of flags_to_text. Repeated letters do no harm and characters outside the range are
// skipped: A to D with "cax" gives {true, false, true, false}. Letters are capitalised before the
// range test, so the range itself must not be of lower-case letters. If last is before first, the
// vector is empty and nothing passes that test.
std::vector<bool> flags_from_text(char first, char last, std::string_view value) {
  std::vector<bool> on(last >= first ? size_t(last - first + 1) : 0, false);
  for (char c : value) {
    char u = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    if (u >= first && u <= last) on[size_t(u - first)] = true;
  }
  return on;
}

namespace {

std::string masked(std::string_view value) {
  if (value.empty()) return "(none)";
  // Shorter and longer values are drawn as 4 and 12 dots, so 2 characters give 4 dots and 20 give
  // 12.
  size_t n = std::clamp<size_t>(char_count(value), 4, 12);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "∙";
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    out += lines[i];
  }
  return out;
}

}  // namespace

// Makes one row for each field in the same order, so a row's index is also its field's index. A
// list field shows its options, not its value text.
std::vector<ListRow> field_rows(const std::vector<Field>& fields, bool show_secrets) {
  std::vector<ListRow> rows;
  rows.reserve(fields.size());
  for (const Field& f : fields) {
    ListRow r;
    r.label = f.label;
    r.help = f.help;
    r.heading = f.kind.is<FieldKind::ReadOnly>();
    if (f.kind.is<FieldKind::Secret>() && !show_secrets) r.value = masked(f.value);
    else if (f.kind.is<FieldKind::List>()) r.value = joined_lines(f.options);
    else r.value = f.value;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Row i belongs to switched_on[i], and letters past the vector's end show as off. The first entry
// in letters that matches gives the name; without one the row shows just the letter. No value is
// set, so draw_list gives the label the full width.
std::vector<ListRow> flag_rows(char first, char last, const std::vector<bool>& switched_on,
                               const std::vector<std::pair<char, std::string>>& letters) {
  std::vector<ListRow> rows;
  for (int c = first; c <= last; ++c) {
    size_t i = size_t(c - first);
    bool on = i < switched_on.size() && switched_on[i];
    std::string name;
    for (const auto& [letter, text] : letters) {
      if (letter == char(c)) {
        name = text;
        break;
      }
    }
    ListRow r;
    r.label = "[";
    r.label += on ? "√" : " ";
    r.label += "] ";
    r.label += char(c);
    r.label += "  ";
    r.label += name;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The order is kept, so the index of a picked label is also the index of the option.
std::vector<std::string> pick_option_labels(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(o.empty() ? "(none)" : o);
  return out;
}

std::vector<std::string> list_item_labels(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& o : items) out.push_back(o.empty() ? " " : o);
  return out;
}

}  // namespace kestrove
