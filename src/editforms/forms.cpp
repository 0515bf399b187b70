/*
 * Lets a sysop edit configuration documents held as TOML trees, through forms and lists that are
 * described by FieldSpec and TableListSpec records. edit_table_fields shows one table as a form
 * and edit_table_list shows an array of tables; each opens the other, so nested settings are
 * reached by recursion along a growing KeyPath. make_form_field turns a TOML item into a form
 * field and write_field_value turns the edited field back, so the two must agree for each setting
 * kind. The editors share the ConfigDocs and change it in place, and they rebuild their rows from
 * it on each turn of their loops. New tables are filled in by new_table_dialog before they join a
 * list.
 */
#include "editforms/forms.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "rules/users/userrules.hpp"

namespace kestrove {

namespace te = tomledit;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kFormHint = "~Enter~ Edit  ~Y~/~N~ Yes/No  ~*~ Show passwords  ~Esc~ Back";

// Changes just the ASCII letters, so the bytes of UTF-8 characters beyond them pass through
// untouched. For example 'c' (99) becomes 'C' (67).
std::string ascii_upper_text(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

// Works on a copy, so the caller's path still names the parent afterwards.
te::KeyPath with_key(const te::KeyPath& p, std::string_view key) {
  te::KeyPath out = p;
  out.key(std::string(key));
  return out;
}

te::KeyPath with_index(const te::KeyPath& p, size_t i) {
  te::KeyPath out = p;
  out.index(i);
  return out;
}

// The documents are only read here; the path walkers take a table that they
// change only when asked to create.
te::Table& root_of(const ConfigDocs& docs, size_t document) {
  return const_cast<te::Table&>(docs.documents.at(document).document.root());
}

// Places the children of `parent` in file order, each followed at once by its own descendants.
// Records (A, no parent), (B, parent A), (C, no parent) give index and depth pairs (0,0), (1,1),
// (2,0). Codes are compared exactly, so the caller must bring them to one case first. `placed` is
// shared by the whole recursion: it ends loops of parents and keeps a section from appearing twice
// when two records have the same code.
void walk_sections(const std::vector<std::pair<std::string, std::string>>& records, std::string_view parent,
                   unsigned depth, std::vector<std::pair<size_t, unsigned>>& out, std::vector<bool>& placed) {
  // Limits the recursion for long chains of parents. Sections below this depth stay unplaced here,
  // and door_section_tree adds them at the end.
  if (depth >= 32) return;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].second != parent || records[i].first.empty() || placed[i]) continue;
    placed[i] = true;
    out.emplace_back(i, depth);
    walk_sections(records, records[i].first, depth + 1, out, placed);
  }
}

// The error a failed form or list carries, thrown on.
[[noreturn]] void rethrow(const std::optional<Error>& e) {
  // A failure that carries no error still has to leave by a throw, as the function is marked
  // noreturn.
  if (e) throw *e;
  throw Error("the settings form failed");
}

// Gives null both for a missing item and for one that is not a plain value, such as a table, so
// callers need a single test.
const te::PlainValue* plain(const te::Item* item) { return item ? item->as_value() : nullptr; }

// The default_text as a value: "v = " and the text read as TOML.
std::optional<te::Item> default_value(std::string_view text) {
  // No text means no default, which differs from a default that is an empty TOML string.
  if (text.empty()) return std::nullopt;
  try {
    te::Document d = te::Document::parse("v = " + std::string(text) + "\n");
    // The item is returned as a copy, because the parsed document ends with this block.
    if (const te::Item* v = d.root().get("v")) return *v;
  } catch (const std::exception&) {
    // A default that does not read gives none: the kind's empty text shows.
  }
  return std::nullopt;
}

// The setting's `sub` selects the alphabet: 1 for exemptions, 2 for restrictions. Any other number
// gives a field without letters.
std::vector<std::pair<char, std::string>> flag_letters(uint8_t sub) {
  if (sub == 1) return exemption_letter_names();
  if (sub == 2) return restriction_letter_names();
  return {};
}

// The list elements of a value: an array's elements, or "key = value" for
// the plain entries of an inline table or a table of its own.
std::vector<std::string> list_elements(const te::Item* item) {
  // A missing item and a single value such as a number both give an empty list. The "key = value"
  // form made here is the one write_field_value splits again for a command table.
  std::vector<std::string> out;
  if (!item) return out;
  if (const te::PlainValue* v = item->as_value()) {
    if (const te::Array* a = v->as_array()) {
      for (const te::PlainValue& e : *a) out.push_back(ctrl_a_to_text(value_text(e)));
    } else if (const te::InlineTable* t = v->as_inline_table()) {
      for (const te::InlineEntry& e : t->entries())
        out.push_back(ctrl_a_to_text(e.key.name() + " = " + value_text(e.value)));
    }
  } else if (const te::Table* t = item->as_table()) {
    // Entries that are tables or lists of tables themselves have no one-line form and are left
    // out.
    for (const te::TableEntry& e : t->entries())
      if (const te::PlainValue* pv = e.item.as_value())
        out.push_back(ctrl_a_to_text(e.key.name() + " = " + value_text(*pv)));
  }
  return out;
}

}  // namespace

// Takes the text before the first run of two blanks, so "MAIN  Main games" gives "MAIN" and single
// blanks stay inside a piece. Without such a run, find returns npos and substr keeps the whole
// row.
std::string row_first_piece(std::string_view row) {
  size_t cut = row.find("  ");
  return std::string(trim_unicode_space(row.substr(0, cut)));
}

// Gives the order in which the section list is shown, as pairs of position in the file's array and
// depth. Each section appears exactly once, so the result has as many entries as the array.
std::vector<std::pair<size_t, unsigned>> door_section_tree(const te::Document& doors) {
  std::vector<std::pair<size_t, unsigned>> out;
  const te::ArrayOfTables* sections = doors.root().get_array_of_tables("section");
  if (!sections) return out;
  std::vector<std::pair<std::string, std::string>> records;
  // Codes and parents are both upper-cased so that the exact comparison in walk_sections ignores
  // ASCII case. A parent of blanks alone is trimmed to the empty text, which marks a top-level
  // section.
  for (const te::Table& t : *sections)
    records.emplace_back(ascii_upper_text(te::toml_value_text(t, "code")),
                         ascii_upper_text(trim_unicode_space(te::toml_value_text(t, "parent"))));
  std::vector<bool> placed(records.size(), false);
  walk_sections(records, "", 0, out, placed);
  // Sections the walk did not reach still need a row to be edited or removed: those with an empty
  // code, with a parent that does not exist, or in a loop of parents. They follow at depth 0.
  for (size_t i = 0; i < records.size(); ++i)
    if (!placed[i]) out.emplace_back(i, 0u);
  return out;
}

// Tells whether another table already has this code. How far the search reaches depends on the
// list: areas and doors are compared across their outer tables, other lists just within the array
// at `list_path`.
bool config_code_in_use(const TableListSpec& spec, std::string_view value, const ConfigDocs& docs,
                        const te::KeyPath& list_path) {
  auto any_in = [&](const te::ArrayOfTables* a, std::string_view key) {
    if (!a) return false;
    for (const te::Table& t : *a)
      if (same_code(te::toml_value_text(t, key), value)) return true;
    return false;
  };
  // Message area codes across every group, door codes across every section.
  if ((spec.document == docidx::areas && spec.key == "area") || (spec.document == docidx::doors && spec.key == "door")) {
    // `list_path` names the array of one group or section, so the search starts from the outer
    // array instead. A door code used in one section is therefore refused in another.
    const bool areas = spec.document == docidx::areas;
    const te::ArrayOfTables* outer = root_of(docs, spec.document).get_array_of_tables(areas ? "group" : "section");
    if (!outer) return false;
    for (const te::Table& t : *outer)
      if (any_in(t.get_array_of_tables(spec.key), "code")) return true;
    return false;
  }
  // A list without a unique key accepts repeated values.
  if (spec.unique_key.empty()) return false;
  // The path is walked without creating, so asking about a list that does not exist yet leaves the
  // document as it was; any_in answers false for the null it gets.
  return any_in(te::toml_array_at_path(root_of(docs, spec.document), list_path, false), spec.unique_key);
}

// Asks for the keys in add_keys one after another and returns the filled table. It never touches
// the documents: cancelling any question gives an empty result and loses just the answers so far.
// Inserting the table is left to edit_table_list.
awaitable<std::optional<te::Table>> new_table_dialog(UiScreen& s, const TableListSpec& spec, const ConfigCodes& codes,
                                                     const ConfigDocs& docs, const te::KeyPath& list_path) {
  const std::string title = "New " + ascii_lower(list_item_noun(spec.title));
  te::Table table;
  for (std::string_view key : spec.add_keys) {
    // Kind, limits and label come from the field's FieldSpec; a key in add_keys without one is
    // passed over.
    auto found = std::find_if(spec.fields.begin(), spec.fields.end(), [&](const FieldSpec& f) { return f.key == key; });
    if (found == spec.fields.end()) continue;
    const FieldSpec& f = *found;
    const std::string label(f.label);
    if (f.kind.tag == SettingTag::Choice) {
      std::vector<std::string> words(f.kind.words.begin(), f.kind.words.end());
      std::optional<size_t> picked = co_await ui_pick(s, label, words, 0);
      if (!picked) co_return std::nullopt;
      table.insert(te::Key(std::string(key)), te::Item(te::PlainValue(words[*picked])));
      continue;
    }
    if (f.kind.tag == SettingTag::Reference) {
      std::vector<std::string> options;
      // An empty option would stand for no reference, which a new entry may not have, so it is not
      // offered here.
      for (std::string& o : reference_options(codes, f.kind.sub))
        if (!o.empty()) options.push_back(std::move(o));
      // With nothing to refer to, the question could not be answered, so the dialog ends and says
      // what has to be set up first.
      if (options.empty()) {
        std::string text = fmt::format("Set up the {} first.", ascii_lower(label));
        co_await ui_message_box(s, text, false);
        co_return std::nullopt;
      }
      std::optional<size_t> picked = co_await ui_pick(s, label, options, 0);
      if (!picked) co_return std::nullopt;
      table.insert(te::Key(std::string(key)), te::Item(te::PlainValue(options[*picked])));
      continue;
    }
    // Built without a value, just to learn the limits that the full form would use for this
    // setting, so that both accept the same text.
    const Field shape = make_form_field(f, nullptr, nullptr, codes);
    // This length holds for kinds that are neither Text nor Secret, such as a number.
    size_t max_len = 20;
    FieldCheck check = nullptr;
    bool upper = false, hidden = false;
    std::optional<std::string> allowed;
    if (const auto* t = shape.kind.get<FieldKind::Text>()) {
      max_len = t->max_len;
      check = t->check;
      upper = t->upper;
    } else if (const auto* p = shape.kind.get<FieldKind::Secret>()) {
      max_len = p->max_len;
      hidden = true;
    }
    const bool number = f.kind.tag == SettingTag::Number;
    // The minus sign is allowed for ranges that go below zero. A misplaced one, as in "5-3", gets
    // past this filter and is left to parse_field_integer.
    if (number) allowed = "0123456789-";
    const std::string prompt = label + ":";
    std::string start;
    for (;;) {
      std::optional<std::string> typed = co_await ui_prompt_text(s, title, prompt, start, max_len, allowed, upper, hidden);
      if (!typed) co_return std::nullopt;
      const std::string answer(trim_unicode_space(*typed));
      // A blank answer counts as cancelling the whole dialog, the same as leaving the prompt.
      if (answer.empty()) co_return std::nullopt;
      // Kept as typed, so that after a refused answer the prompt opens with the same text to
      // correct.
      start = *typed;
      if (check) {
        if (std::optional<std::string> problem = check(answer)) {
          co_await ui_message_box(s, *problem, true);
          continue;
        }
      }
      std::optional<int64_t> n;
      if (number) {
        n = parse_field_integer(answer);
        // Both ends of the range are allowed: with a = 1 and b = 10, the answers 1 and 10 pass
        // while 0 and 11 bring the message and the prompt again.
        if (!n || *n < f.kind.a || *n > f.kind.b) {
          std::string problem = fmt::format("Enter a number from {} to {}.", f.kind.a, f.kind.b);
          co_await ui_message_box(s, problem, true);
          continue;
        }
      }
      // Tested last, on an answer that already has the right form.
      if (key == spec.unique_key && config_code_in_use(spec, answer, docs, list_path)) {
        std::string problem = fmt::format("{} {} is already used.", label, answer);
        co_await ui_message_box(s, problem, true);
        continue;
      }
      // `n` is set just for number settings, which go into the file as TOML integers; other
      // answers are stored as trimmed strings.
      if (n) table.insert(te::Key(std::string(key)), te::Item(te::PlainValue(*n)));
      else table.insert(te::Key(std::string(key)), te::Item(te::PlainValue(answer)));
      break;
    }
  }
  co_return table;
}

awaitable<void> edit_table_fields(UiScreen& s, ConfigDocs& docs, te::KeyPath path, std::string title,
                                  std::span<const FieldSpec> fields, std::span<const TableListSpec* const> children,
                                  size_t document) {
  // The screen below the form is kept so that each turn of the loop draws on a clean background
  // and Done can put it back.
  const std::vector<CanvasCell> grid = canvas_snapshot(s.canvas);
  std::optional<te::Table> defaults;
  // Built-in defaults are looked up just for a top-level table of the main document, that is, a
  // path of one key step. In other places a missing setting falls back to its default_text.
  if (document == docidx::main && path.size() == 1 && path.steps()[0].kind == te::KeyPath::Step::Kind::Key) {
    te::Table all = defaults_document();
    if (const te::Table* t = all.get_table(path.steps()[0].key)) defaults = *t;
  }
  const CellPos at = s.next_box;
  ListPos pos;
  for (;;) {
    canvas_restore(s.canvas, grid);
    // Codes, table and fields are read afresh on each turn, because a changed field or a nested
    // list may have altered the document.
    const ConfigCodes codes = collect_config_codes(docs);
    te::Table& root = docs.documents.at(document).document.root();
    // Nothing is created for merely looking: a missing table gives a null pointer and the form
    // shows defaults.
    const te::Table* table = te::toml_table_at_path(root, path, false);
    std::vector<Field> form;
    form.reserve(fields.size() + children.size());
    for (const FieldSpec& f : fields) {
      const te::Item* item = table ? table->get(f.key) : nullptr;
      const te::Item* fallback = defaults ? defaults->get(f.key) : nullptr;
      form.push_back(make_form_field(f, item, fallback, codes));
    }
    // The nested lists follow the fields in the form, so a form index maps to a list by
    // subtracting the number of fields. With 6 fields and 2 lists, index 7 is children[1].
    for (const TableListSpec* child : children) {
      const te::ArrayOfTables* a = table ? table->get_array_of_tables(child->key) : nullptr;
      std::string count = fmt::format("{} \u00bb", a ? a->size() : 0);
      form.push_back(action_field(child->title, count, "Enter opens the list"));
    }
    std::string hint(kFormHint);
    std::string no_keys;
    FormResult r = co_await ui_edit_fields(s, title, form, no_keys, hint, at, pos);
    switch (r.kind) {
      case FormResult::Kind::Changed:
        if (r.index < fields.size()) {
          // The first change creates the table if it was missing. Null means that the path cannot
          // be made, and the change is then dropped; the next turn shows the stored value again.
          if (te::Table* target = te::toml_table_at_path(root, path, true)) {
            write_field_value(*target, fields[r.index], form[r.index]);
            if (fields[r.index].restart) docs.restart_labels.emplace_back(fields[r.index].label);
          }
        }
        break;
      case FormResult::Kind::Activated:
        if (r.index >= fields.size() && r.index - fields.size() < children.size()) {
          const TableListSpec& child = *children[r.index - fields.size()];
          co_await edit_table_list(s, docs, path, child);
        }
        break;
      case FormResult::Kind::Done: canvas_restore(s.canvas, grid); co_return;
      case FormResult::Kind::Failed: rethrow(r.error);
      default: break;
    }
  }
}

awaitable<void> edit_table_list(UiScreen& s, ConfigDocs& docs, te::KeyPath parent, const TableListSpec& spec) {
  const te::KeyPath list_path = with_key(parent, spec.key);
  // The tree view is chosen by the address of the spec, so a copy of kDoorSectionList would be
  // shown as a flat list.
  const bool tree = &spec == &kDoorSectionList;
  const std::vector<CanvasCell> grid = canvas_snapshot(s.canvas);
  const CellPos at = s.next_box;
  const std::string noun = list_item_noun(spec.title);
  ListPos pos;
  ListOptions o;
  o.editable = true;
  o.movable = true;
  for (;;) {
    canvas_restore(s.canvas, grid);
    te::Document& doc = docs.documents.at(spec.document).document;
    // Null when the list does not exist yet; it then shows no rows, and Insert creates it.
    te::ArrayOfTables* array = te::toml_array_at_path(doc.root(), list_path, false);
    std::vector<std::string> rows;
    if (array)
      for (const te::Table& t : *array) rows.push_back(spec.row_text(t));
    // `rows` follows the file while `order` follows the screen. In a flat list the two agree, with
    // depth 0 throughout.
    std::vector<std::pair<size_t, unsigned>> order;
    if (tree) order = door_section_tree(doc);
    else
      for (size_t i = 0; i < rows.size(); ++i) order.emplace_back(i, 0u);
    std::vector<ListRow> shown;
    for (const auto& [index, depth] : order) {
      std::string label;
      // Each level adds two blanks, so a section at depth 2 gets four blanks and then the mark.
      for (unsigned d = 0; d < depth; ++d) label += "  ";
      if (depth > 0) label += "\u00bb ";
      label += index < rows.size() ? rows[index] : std::string();
      shown.push_back(ListRow{std::move(label), "", std::nullopt, false});
    }
    const std::string title(spec.title);
    const ListAction a = co_await ui_list_select(s, title, shown, at.col, at.row, pos, o);
    const size_t row = a.index;
    // `row` is a place on the screen and `index` a place in the file. If the file holds C (child
    // of A) and then A, the tree shows A first, so row 0 gives index 1. An empty list gives index
    // 0, which the cases guard against before using it.
    const size_t index = row < order.size() ? order[row].first : 0;
    switch (a.kind) {
      case ListAction::Kind::Back: canvas_restore(s.canvas, grid); co_return;
      case ListAction::Kind::Select: {
        if (row >= order.size()) break;
        const te::KeyPath path = with_index(list_path, index);
        std::string form_title = noun + " " + row_first_piece(rows[index]);
        co_await edit_table_fields(s, docs, path, form_title, spec.fields, spec.children, spec.document);
        break;
      }
      case ListAction::Kind::Insert: {
        const ConfigCodes codes = collect_config_codes(docs);
        std::optional<te::Table> fresh = co_await new_table_dialog(s, spec, codes, docs, list_path);
        if (!fresh) break;
        // The new table goes right after the selected one in the file, or first when the list is
        // empty.
        const size_t at_index = rows.empty() ? 0 : index + 1;
        te::Document& d = docs.documents.at(spec.document).document;
        // This time the path is walked with creation on. Null then means that the key is taken by
        // something of another type, which is left alone.
        te::ArrayOfTables* target = te::toml_array_at_path(d.root(), list_path, true);
        if (!target) {
          std::string text = fmt::format("{} holds something other than a list of tables; nothing was added.",
                                         spec.key);
          co_await ui_message_box(s, text, true);
          break;
        }
        const size_t placed = std::min(at_index, target->size());
        target->insert(placed, std::move(*fresh));
        pos.selected = placed;
        // `placed` counts in file order, so in the tree the row to select has to be searched for
        // in the new order.
        if (tree) {
          const auto now = door_section_tree(d);
          for (size_t k = 0; k < now.size(); ++k)
            if (now[k].first == placed) pos.selected = k;
        }
        // The dialog asked just for the keys in add_keys; the full form opens at once for the
        // remaining settings.
        const te::KeyPath path = with_index(list_path, placed);
        std::string form_title = "New " + ascii_lower(noun);
        co_await edit_table_fields(s, docs, path, form_title, spec.fields, spec.children, spec.document);
        break;
      }
      case ListAction::Kind::Delete: {
        if (!array || row >= order.size()) break;
        std::string question =
            fmt::format("Remove {}?", clip_to_width(trim_unicode_space(rows[index]), 40));
        const bool yes = co_await ui_confirm(s, question);
        if (!yes) break;
        // Removing a section leaves its subsections in the array. Unless another section has the
        // same code, they lose their parent and door_section_tree shows them at depth 0.
        te::ArrayOfTables* target = te::toml_array_at_path(doc.root(), list_path, false);
        if (target && index < target->size()) target->erase(index);
        break;
      }
      case ListAction::Kind::MoveUp:
      case ListAction::Kind::MoveDown: {
        if (!array || row >= order.size()) break;
        const bool down = a.kind == ListAction::Kind::MoveDown;
        if (!tree) {
          // The first row cannot go up nor the last one down; such a move leaves the document
          // unchanged.
          if (down && index + 1 < array->size()) {
            array->move(index, index + 1);
            pos.selected = index + 1;
          } else if (!down && index > 0) {
            array->move(index, index - 1);
            pos.selected = index - 1;
          } else {
            break;
          }
          te::toml_number_tables(doc);
          break;
        }
        // In the tree a section trades places with the nearest sibling.
        const unsigned depth = order[row].second;
        // Deeper rows on the way belong to a sibling's subtree or the section's own and are passed
        // over; a shallower row ends the search. With depths 0, 1, 2, 1, 0, row 1 moving down
        // skips row 2 and finds row 3, while row 3 meets depth 0 and stays.
        std::optional<size_t> other;
        if (down) {
          for (size_t k = row + 1; k < order.size() && order[k].second >= depth && !other; ++k)
            if (order[k].second == depth) other = k;
        } else {
          // The test compares k before lowering it, so the first row looked at is row - 1, and
          // from row 0 the loop ends before the unsigned index could be used after wrapping.
          for (size_t k = row; k-- > 0 && order[k].second >= depth && !other;)
            if (order[k].second == depth) other = k;
        }
        if (!other) break;
        const size_t ia = index, ib = order[*other].first;
        const size_t lo = std::min(ia, ib), hi = std::max(ia, ib);
        // Both tables are copied before either is erased. The higher place is erased first so that
        // the lower index stays right, then they are filled from the lower up. Swapping 1 and 3 in
        // A, B, C, D goes through A, C and A, D, C to A, D, C, B. Subsections need no move, since
        // the tree finds them by their parent's code.
        te::Table high = (*array)[hi];
        te::Table low = (*array)[lo];
        array->erase(hi);
        array->erase(lo);
        array->insert(lo, std::move(high));
        array->insert(hi, std::move(low));
        te::toml_number_tables(doc);
        const auto now = door_section_tree(doc);
        // The moved section now stands where its sibling was, at `ib` in the file, so the
        // selection follows it to the row of that index.
        for (size_t k = 0; k < now.size(); ++k)
          if (now[k].first == ib) pos.selected = k;
        break;
      }
      default: break;
    }
  }
}

// ---- Form fields ------------------------------------------------------------------

Field make_form_field(const FieldSpec& spec, const te::Item* item, const te::Item* fallback,
                      const ConfigCodes& codes) {
  const SettingKind& k = spec.kind;
  // An item of type none counts as absent, so that the next source in line is used.
  if (item && item->is_none()) item = nullptr;
  if (fallback && fallback->is_none()) fallback = nullptr;
  std::optional<te::Item> own_default;
  // The value comes from the table itself, else from the built-in defaults, else from
  // default_text. `own_default` is declared outside the block because `value` may point into it
  // until the end.
  const te::Item* value = item ? item : fallback;
  if (!value) {
    own_default = default_value(spec.default_text);
    if (own_default) value = &*own_default;
  }
  std::string text;
  const te::PlainValue* pv = plain(value);
  if (k.tag == SettingTag::YesNo) {
    // Just a real TOML true shows as Yes; a missing value or one of another type shows as No.
    text = (pv && pv->as_boolean() == std::optional<bool>(true)) ? "Yes" : "No";
  } else {
    if (pv) text = value_text(*pv);
    else if (k.tag == SettingTag::Number) text = "0";
    else if (k.tag == SettingTag::Decimal) text = "0.0";
    // Control codes are shown in a typeable form; write_field_value applies text_to_ctrl_a on the
    // way back.
    text = ctrl_a_to_text(text);
  }
  // `a` has two uses: the greatest length for text kinds and the lowest value for numbers. A
  // length of zero or less is raised to 1.
  const size_t longest = k.a > 0 ? size_t(k.a) : 1;
  FieldKind kind = FieldKind::ReadOnly{};
  switch (k.tag) {
    case SettingTag::Text: kind = FieldKind::Text{false, longest, nullptr}; break;
    case SettingTag::Code: kind = FieldKind::Text{true, longest, nullptr}; break;
    case SettingTag::Password: kind = FieldKind::Secret{longest}; break;
    case SettingTag::Number: kind = FieldKind::Integer{k.a, k.b}; break;
    case SettingTag::Decimal: kind = FieldKind::Number{}; break;
    case SettingTag::YesNo: kind = FieldKind::YesNo{}; break;
    case SettingTag::Choice: {
      FieldKind::Choice c;
      for (std::string_view w : k.words) c.options.emplace_back(w);
      kind = std::move(c);
      break;
    }
    case SettingTag::AccessString: kind = FieldKind::Text{false, 250, check_access_input}; break;
    case SettingTag::Time: kind = FieldKind::Text{false, 5, check_time}; break;
    case SettingTag::Address: kind = FieldKind::Text{false, 40, parse_fido_address_input}; break;
    case SettingTag::TextList: kind = FieldKind::List{250, nullptr}; break;
    case SettingTag::ZoneList: kind = FieldKind::List{12, check_whole_number}; break;
    case SettingTag::AddressList: kind = FieldKind::List{40, parse_fido_address_input}; break;
    case SettingTag::CommandTable: kind = FieldKind::List{250, check_command_entry}; break;
    case SettingTag::OptionalText: kind = FieldKind::Text{false, longest, nullptr}; break;
    // Edited as text rather than as an integer, because blank has a meaning of its own:
    // write_field_value then removes the key.
    case SettingTag::OptionalNumber: kind = FieldKind::Text{false, 12, check_optional_whole_number}; break;
    case SettingTag::FlagLetters: kind = FieldKind::Flags{flag_letters(k.sub)}; break;
    case SettingTag::Reference: {
      FieldKind::Choice c;
      c.options = reference_options(codes, k.sub);
      // A stored reference whose target no longer exists is added to the choices, so that the form
      // can still show it.
      if (!text.empty() && std::find(c.options.begin(), c.options.end(), text) == c.options.end())
        c.options.push_back(text);
      kind = std::move(c);
      break;
    }
  }
  std::string label(spec.label);
  if (spec.restart) label += " *";
  Field f = form_field_owned(label, std::move(text), std::move(kind), spec.help);
  // Set for each kind, but single values have no elements, so it is filled just for arrays and
  // tables.
  f.options = list_elements(value);
  return f;
}

// Writes one edited field into `table`, choosing the TOML type by the setting's kind. It is the
// counterpart of make_form_field, and a new kind that is not plain text needs a case in both.
void write_field_value(te::Table& table, const FieldSpec& spec, const Field& field) {
  const SettingKind& k = spec.kind;
  const std::string key(spec.key);
  // Blanks at the ends are kept for Text, where they may be part of the setting, and trimmed for
  // the other kinds.
  const std::string text =
      text_to_ctrl_a(k.tag == SettingTag::Text ? std::string_view(field.value) : trim_unicode_space(field.value));
  auto set = [&](te::PlainValue v) { te::toml_set_keep_decor(table, key, std::move(v)); };
  switch (k.tag) {
    // Text that does not read as a number is stored as 0, the same value make_form_field shows for
    // a number with no value.
    case SettingTag::Number: set(te::PlainValue(parse_field_integer(text).value_or(0))); return;
    case SettingTag::Decimal: set(te::PlainValue(parse_field_decimal(text).value_or(0.0))); return;
    case SettingTag::YesNo: set(te::PlainValue(field.value == "Yes")); return;
    case SettingTag::TextList:
    case SettingTag::AddressList: {
      te::Array a;
      // The elements live in `options`; `value` plays no part for list kinds.
      for (const std::string& e : field.options) a.push_back(te::PlainValue(text_to_ctrl_a(e)));
      set(te::PlainValue(std::move(a)));
      return;
    }
    case SettingTag::ZoneList: {
      te::Array a;
      for (const std::string& e : field.options)
        if (auto n = parse_field_integer(e)) a.push_back(te::PlainValue(*n));
      set(te::PlainValue(std::move(a)));
      return;
    }
    case SettingTag::CommandTable: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const std::string& e : field.options) {
        // Splits at the first equals sign, so "X = a=b" gives the key "X" and the value "a=b". An
        // entry without one is skipped.
        size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        pairs.emplace_back(std::string(trim_unicode_space(e.substr(0, eq))), text_to_ctrl_a(trim_unicode_space(e.substr(eq + 1))));
      }
      // A command table may stand in the file as a table of its own or inline. The first form is
      // emptied and refilled in place; otherwise, also when the key is missing, an inline table is
      // written.
      if (te::Item* old = table.get(key); old && old->is_table()) {
        te::Table* sub = old->as_table();
        sub->clear();
        for (auto& [name, value] : pairs) sub->insert(te::Key(name), te::Item(te::PlainValue(value)));
        return;
      }
      te::InlineTable t;
      for (auto& [name, value] : pairs) t.insert(te::Key(name), te::PlainValue(value));
      set(te::PlainValue(std::move(t)));
      return;
    }
    case SettingTag::OptionalText:
      // Blank removes the key instead of storing an empty string, so the default applies when the
      // form is next built.
      if (text.empty()) table.remove(key);
      else set(te::PlainValue(text));
      return;
    case SettingTag::OptionalNumber:
      if (auto n = parse_field_integer(text)) set(te::PlainValue(*n));
      else table.remove(key);
      return;
    case SettingTag::Reference:
      // An empty reference is written just over an existing key; a table that never had the key
      // does not gain an empty one.
      if (!text.empty() || table.get(key)) set(te::PlainValue(text));
      return;
    // The remaining kinds, such as codes, choices, times and flag letters, are stored as strings.
    default: set(te::PlainValue(text)); return;
  }
}

}  // namespace kestrove
