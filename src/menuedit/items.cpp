// The items of one command menu: the list, adding an item (key first, then
// what it opens, then its description) and the form of one item.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "rules/settings/configsave.hpp"
#include "shell/menus.hpp"

using boost::asio::awaitable;
using tomledit::ArrayOfTables;
using tomledit::Table;

namespace kestrove {

using namespace menuedit_detail;

namespace {

// Gives copies in file order, so changing them does not touch the document. A missing menu gives
// an empty list, and so does one whose items are not stored as an array of tables, which is why
// as_tables runs before the list is edited.
std::vector<MenuItem> items_of(const MenusDoc& d, size_t n) {
  std::vector<MenuItem> out;
  const Table* menu = menu_doc_menu_table(d, n);
  const ArrayOfTables* items = menu ? menu->get_array_of_tables("item") : nullptr;
  if (items)
    for (const Table& t : *items) out.push_back(menu_item_from_table(t));
  return out;
}

// The key passed in should already be trimmed, since trimming is done here on the stored keys
// alone. The except position lets an item keep its own key while being edited; a new item passes
// none and is compared with all of them.
bool key_taken(const std::vector<MenuItem>& items, std::string_view key, std::optional<size_t> except) {
  for (size_t i = 0; i < items.size(); ++i)
    if ((!except || *except != i) && codes_equal(trimmed(items[i].key), key)) return true;
  return false;
}

// Turns menus or items written inline into tables before they are edited.
void as_tables(MenusDoc& d, size_t n) {
  if (n >= menu_doc_menus(d).size()) return;
  // The number is in range but no table comes back, so the menus are in another form. They are
  // converted first and the table fetched anew, because the item check below needs it.
  if (!menu_doc_menu_table(d, n)) menu_doc_menu_array(d);
  const Table* menu = menu_doc_menu_table(d, n);
  // An item key found as a plain value means the items are written inline, and these are turned
  // into an array of tables.
  if (menu && menu->get_value("item")) menu_doc_item_array(d, n);
}

// Searches sections in order and gives section and door position of the first match. The pair is
// valid just until doors or sections are moved or removed.
std::optional<std::pair<size_t, size_t>> find_door_table(const ConfigDocs& docs, std::string_view code) {
  const std::vector<SectionInfo> infos = door_section_infos(docs);
  for (size_t s = 0; s < infos.size(); ++s) {
    const std::vector<Table> doors = door_section_door_tables(docs, s);
    for (size_t d = 0; d < doors.size(); ++d)
      if (codes_equal(toml_field_text(doors[d], "code"), code)) return std::make_pair(s, d);
  }
  return std::nullopt;
}

// Gives the access check the shape that the checked text field in edit_menu_item takes.
std::optional<std::string> access_check(std::string_view text) { return check_access_string(text); }

// When the item's action leads to an existing menu, door section or door, the user chooses between
// opening that target and changing the item. An action that doesn't parse, one of another kind, or
// one whose target can't be found goes straight to the item form, where it can be corrected.
awaitable<void> open_item(MenuEditor& ed, size_t n, size_t i) {
  const Table* t = menu_doc_item(ed.menus, n, i);
  if (!t) co_return;
  const MenuItem item = menu_item_from_table(*t);
  const MenuActionParse p = parse_menu_action(item.action);
  const std::string title = fmt::format("Item {}", item.key);
  const std::string change = "Change this item (key, description, action ...)";
  if (p && p.action->kind == MenuAction::Kind::OpenMenu) {
    // The lookup gives a position, which is what edit_menu_items works with. Door sections below
    // are passed on by code instead.
    if (const auto m = menu_doc_has_menu(ed.menus, p.action->text)) {
      const size_t target = *m;
      const std::vector<std::string> choices{fmt::format("Open {} (edit what is on it)", p.action->text), change};
      const std::optional<size_t> c = co_await pick(ed, title, choices, 0);
      if (!c) co_return;
      if (*c == 0) co_await edit_menu_items(ed, target);
      else co_await edit_menu_item(ed, n, i);
      co_return;
    }
  } else if (p && p.action->kind == MenuAction::Kind::OpenSection) {
    if (door_section_index(ed.configs, p.action->text)) {
      const std::string code = p.action->text;
      const std::vector<std::string> choices{fmt::format("Open {} (edit what is on it)", code), change};
      const std::optional<size_t> c = co_await pick(ed, title, choices, 0);
      if (!c) co_return;
      if (*c == 0) co_await edit_door_menu(ed, code);
      else co_await edit_menu_item(ed, n, i);
      co_return;
    }
  } else if (p && p.action->kind == MenuAction::Kind::RunDoor) {
    if (const auto where = find_door_table(ed.configs, p.action->text)) {
      const auto [s, d] = *where;
      const std::vector<std::string> choices{
          fmt::format("Change the door {} (how it runs, host, access ...)", p.action->text), change};
      const std::optional<size_t> c = co_await pick(ed, title, choices, 0);
      if (!c) co_return;
      if (*c == 0) {
        // Read after the choice, for the title alone; the form itself finds the door by its two
        // positions.
        const std::vector<Table> doors = door_section_door_tables(ed.configs, s);
        std::string form_title = fmt::format("Door {}", d < doors.size() ? toml_field_text(doors[d], "code") : "");
        co_await door_form(ed, s, d, std::move(form_title));
      } else {
        co_await edit_menu_item(ed, n, i);
      }
      co_return;
    }
  }
  co_await edit_menu_item(ed, n, i);
}

// Ins on the item list; the position of the new item, or none.
awaitable<std::optional<size_t>> add_item(MenuEditor& ed, size_t n, size_t selected) {
  // With hot keys a single key press picks an item, so the key is limited to one character instead
  // of eight.
  const bool hot = menu_uses_hotkeys(ed.menus, n);
  const std::optional<std::string> typed = co_await ask_text(ed, "New item", "Key:", "", hot ? 1 : 8);
  if (!typed) co_return std::nullopt;
  const std::string key = trimmed(*typed);
  if (key.empty()) co_return std::nullopt;
  const std::vector<MenuItem> items = items_of(ed.menus, n);
  // Checked before the remaining questions, so a clash is reported at once and not after the
  // action and description have been filled in.
  if (key_taken(items, key, std::nullopt)) {
    const std::string said = fmt::format("Key {} is already used in this menu.", key);
    co_await problem(ed, said);
    co_return std::nullopt;
  }
  const std::vector<std::string> kinds{"A new door: set one up now (rlogin, telnet, DOS, native ...)",
                                       "A door that is already set up",
                                       "A sub-menu (a new menu, or one you already have)",
                                       "A door menu (a door section and everything in it)",
                                       "Something else (any BBS command)"};
  const std::string kinds_title = fmt::format("Key {} opens", key);
  const std::optional<size_t> kind = co_await pick(ed, kinds_title, kinds, 0);
  if (!kind) co_return std::nullopt;
  PickedAction picked;
  if (*kind == 0) {
    const std::optional<std::string> door = co_await new_door_for_item(ed);
    if (!door) co_return std::nullopt;
    picked.action = "door:" + *door;
  } else {
    // Names the kind of action the picker should start with. It stays unset for the last choice,
    // which leaves the picker open to any command.
    std::optional<std::string> start;
    if (*kind == 1) start = "door";
    else if (*kind == 2) start = "menu";
    else if (*kind == 3) start = "doorsection";
    std::string current;
    std::optional<PickedAction> got = co_await pick_item_action(ed, std::move(current), std::move(start));
    if (!got) co_return std::nullopt;
    picked = std::move(*got);
  }
  // The description offered depends on the action, so it is asked last. Nothing has been put in
  // the menu up to here, and cancelling adds no item, though a door or menu made on the way stays.
  const std::string offered = default_item_description(picked.action, ed);
  const std::optional<std::string> description = co_await ask_text(ed, "New item", "Description:", offered, 60);
  if (!description) co_return std::nullopt;
  // Read again because the screens opened since the key was typed can change the menus.
  const std::vector<MenuItem> now = items_of(ed.menus, n);
  // The new item goes right after the selected one, capped at the end of the list. With five items
  // and row 1 selected it lands at 2; with row 4 selected it would land at 5, past the last.
  size_t at = now.empty() ? 0 : std::min(selected + 1, now.size());
  // Keeps a closing Back item last. In a list of five that ends in one, position 5 becomes 4, so
  // the new item goes in just before it.
  if (!now.empty() && at == now.size() && now.back().action == "back") at = now.size() - 1;
  const MenuItem item{key, *description, picked.action, "", false};
  const std::optional<size_t> put = menu_doc_put_item(ed.menus, n, at, item);
  // The item is stored before the new menu's own list opens, so it is kept however long the user
  // stays there and whatever is done in it.
  if (picked.new_menu) {
    const std::vector<std::string> codes = menu_doc_menus(ed.menus);
    const std::string code = *picked.new_menu < codes.size() ? codes[*picked.new_menu] : std::string();
    const std::string said = fmt::format("Now add what goes on {} (Q Back is already there). Esc comes back here.", code);
    co_await notice(ed, said);
    co_await edit_menu_items(ed, *picked.new_menu);
  }
  co_return put;
}

}  // namespace

// The inline forms are converted first, since the list below is built from item tables. Sub-menus
// open through a nested call with their own position and saved canvas, and each pass reads the
// items again to pick up what those screens changed.
awaitable<void> edit_menu_items(MenuEditor& ed, size_t n) {
  as_tables(ed.menus, n);
  // The picture below this screen, put back before each redraw and on leaving, so that a shorter
  // list doesn't show the remains of a longer one.
  const std::vector<CanvasCell> under = canvas_snapshot(screen(ed).canvas);
  ListPos pos;
  ListOptions o;
  o.editable = true;
  o.movable = true;
  o.hint = "~Enter~ Edit (or open a sub-menu)  ~Ins~ Add  ~Del~ Remove  ~+~/~-~ Move  ~Esc~ Back";
  for (;;) {
    const std::vector<MenuItem> items = items_of(ed.menus, n);
    std::vector<ListRow> rows;
    for (const MenuItem& item : items) {
      auto [label, detail] = menu_item_row(item);
      rows.push_back(row_of(std::move(label), std::move(detail)));
    }
    canvas_restore(screen(ed).canvas, under);
    const std::vector<std::string> codes = menu_doc_menus(ed.menus);
    std::string title = fmt::format("Items of {}", n < codes.size() ? codes[n] : std::string());
    const ListAction a = co_await ui_list_select(screen(ed), std::move(title), rows, 2, 2, pos, o);
    using K = ListAction::Kind;
    switch (a.kind) {
      case K::Back: canvas_restore(screen(ed).canvas, under); co_return;
      // The move gives the item's resulting position, so the highlight stays on the item and
      // repeated presses carry it further.
      case K::MoveUp: pos.selected = menu_doc_move_item(ed.menus, n, a.index, MoveDirection::Up); break;
      case K::MoveDown: pos.selected = menu_doc_move_item(ed.menus, n, a.index, MoveDirection::Down); break;
      case K::Delete: {
        // In an empty menu there is no item behind the index, and the question below reads the
        // item's key.
        if (a.index >= items.size()) break;
        const std::string question = fmt::format("Remove item {}?", clip_to_width(items[a.index].key, 10));
        const bool yes = co_await confirm(ed, question);
        if (yes) menu_doc_remove_item(ed.menus, n, a.index);
        break;
      }
      case K::Insert: {
        const std::optional<size_t> at = co_await add_item(ed, n, a.index);
        // After a cancelled addition there is no position and the highlight stays where it was.
        if (at) pos.selected = *at;
        break;
      }
      case K::Select: co_await open_item(ed, n, a.index); break;
      default: break;
    }
  }
}

// Each accepted change is written to the document at once, so Esc merely leaves and undoes
// nothing. The item is read anew on each pass, which means a refused value is dropped and the
// stored one shown again. The field position lives outside the loop, so the cursor stays on the
// field being edited.
awaitable<void> edit_menu_item(MenuEditor& ed, size_t n, size_t i) {
  ListPos pos;
  for (;;) {
    const Table* t = menu_doc_item(ed.menus, n, i);
    // The item may no longer exist at this position, in which case there is nothing left to edit.
    if (!t) co_return;
    MenuItem item = menu_item_from_table(*t);
    const bool hot = menu_uses_hotkeys(ed.menus, n);
    // The order of these fields matters: the changes below are told apart by index, with 0 the
    // key, 1 the description, 2 the action, 3 the access and 4 hidden. Inserting a field means
    // renumbering those tests.
    std::vector<Field> fields;
    fields.push_back(text_field("Key", item.key, hot ? 1 : 8,
                                hot ? "One key (the menu uses hot keys)" : "A key word of up to 8 characters"));
    fields.push_back(text_field("Description", item.description, 60, "Shown on the drawn menu"));
    fields.push_back(action_field("Action", item.action, "Enter picks what the item does"));
    fields.push_back(text_field_checked("Access", item.access, 250, access_check,
                                        "Who sees and may use this item (empty = everyone)"));
    fields.push_back(yes_no_field("Hidden", item.hidden, "Yes: works but isn't drawn on the menu"));
    std::string title = fmt::format("Item {}", item.key);
    std::string extra;
    std::string hint = "~Enter~ Edit  ~Y~/~N~ Yes/No  ~Esc~ Back";
    const FormResult r = co_await ui_edit_fields(screen(ed), std::move(title), fields, std::move(extra),
                                                 std::move(hint), CellPos{4, 3}, pos);
    using K = FormResult::Kind;
    // The form hands a failure back as a result; it is thrown on here to reach the caller of this
    // coroutine.
    if (r.kind == K::Failed) throw *r.error;
    if (r.kind == K::Done) co_return;
    if (r.kind == K::Changed) {
      const std::string& value = fields[r.index].value;
      if (r.index == 0) {
        const std::string key = trimmed(value);
        if (key.empty()) {
          co_await problem(ed, "An item needs a key.");
          continue;
        }
        // The item's own position is left out of the comparison, otherwise changing "q" to "Q"
        // could be refused as a clash with itself.
        if (key_taken(items_of(ed.menus, n), key, i)) {
          co_await problem(ed, "That key is already used in this menu.");
          continue;
        }
        item.key = key;
      } else if (r.index == 1) {
        item.description = value;
      } else if (r.index == 3) {
        item.access = trimmed(value);
      } else if (r.index == 4) {
        // Any text other than "Yes" counts as not hidden.
        item.hidden = value == "Yes";
      }
      // The whole item is written back, with the changed field on top of the values read at the
      // start of this pass.
      menu_doc_set_item(ed.menus, n, i, item);
      continue;
    }
    // The action is chosen from the picker and not typed, so it arrives as an activation instead
    // of a change. Cancelling the picker leaves the item untouched.
    if (r.kind == K::Activated && r.index == 2) {
      std::string current = item.action;
      std::optional<std::string> start;
      const std::optional<PickedAction> picked = co_await pick_item_action(ed, std::move(current), std::move(start));
      if (!picked) continue;
      item.action = picked->action;
      menu_doc_set_item(ed.menus, n, i, item);
    }
  }
}

}  // namespace kestrove
