// Door menus: the list of one door section (its doors and the door menus
// inside it), adding to it, one entry, removing a door menu, and the door
// made for a command-menu item. The section is found by its code again at
// every pass, since nested screens move, rename and remove sections.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "tomledit/helpers.hpp"

using boost::asio::awaitable;
using tomledit::ArrayOfTables;
using tomledit::PlainValue;
using tomledit::Table;

namespace kestrove {

using namespace menuedit_detail;

namespace {

// Shown as the single row when the section has no entries. It has no entry behind it, so Enter on
// it is handled like Insert.
constexpr std::string_view kEmptyRow = "(empty: press Insert to add a door or a sub-menu)";

tomledit::Document& doors_doc(MenuEditor& ed) { return ed.configs.documents[kDoorsDoc].document; }

// Gives null when doors.toml has no list of section tables or when i is past its end. Callers
// fetch the pointer after their dialogs have closed instead of holding it across them.
Table* section_table(MenuEditor& ed, size_t i) {
  ArrayOfTables* sections = doors_doc(ed).root().get_array_of_tables("section");
  return sections && i < sections->size() ? &(*sections)[i] : nullptr;
}

// For a door, e.position is an index into doors, so both must come from the same reading of the
// section. A sub-menu has no table in doors and is named through its code instead.
ListRow entry_row(MenuEditor& ed, const DoorMenuEntry& e, const std::vector<Table>& doors) {
  if (e.kind == DoorMenuEntry::Kind::SubMenu)
    return row_of(clip_to_width(door_section_name(ed.configs, e.code), 40) + " \u00bb", "door menu inside this one");
  const Table& door = doors[e.position];
  std::string note;
  // A door that opens a command menu is described by that menu and its kind is not looked at. For
  // other doors a missing kind counts as dos, so a door without the key reads "dos door".
  if (const auto menu = door_opens_menu(door)) {
    note = fmt::format("opens menu {}", *menu);
  } else {
    const std::string kind = toml_field_text(door, "kind");
    note = fmt::format("{} door", kind.empty() ? std::string("dos") : kind);
  }
  return row_of(clip_to_width(toml_field_text(door, "name"), 44), std::move(note));
}

// Moves a door one place in its section; the new position.
size_t move_door(MenuEditor& ed, size_t section, size_t door, bool up) {
  // Whenever the move can't be done, the old position comes back, so the caller can select the
  // result without checking. With three doors, door 0 moved up stays 0, and door 2 moved down
  // stays 2 because 2 + 1 reaches the size.
  ArrayOfTables* doors = door_section_doors(ed.configs, section);
  if (!doors || door >= doors->size()) return door;
  if (up && door == 0) return door;
  if (!up && door + 1 >= doors->size()) return door;
  const size_t to = up ? door - 1 : door + 1;
  doors->move(door, to);
  // Run once the new order is in place, as it is after each door pushed onto a section in this
  // file.
  tomledit::toml_number_tables(doors_doc(ed));
  return to;
}

// A door taken from another section into this one.
awaitable<void> move_door_here(MenuEditor& ed, size_t here) {
  const std::vector<SectionInfo> infos = door_section_infos(ed.configs);
  std::vector<std::string> rows;
  // Runs parallel to rows: the row picked gives the section and door it came from. If this is
  // section 1, section 0 has two doors and section 2 has one, the pairs are (0,0), (0,1), (2,0),
  // and picking row 2 means door 0 of section 2.
  std::vector<std::pair<size_t, size_t>> where;
  for (size_t s = 0; s < infos.size(); ++s) {
    if (s == here) continue;
    const std::vector<Table> doors = door_section_door_tables(ed.configs, s);
    for (size_t d = 0; d < doors.size(); ++d) {
      rows.push_back(pad_right(clip_to_width(toml_field_text(doors[d], "name"), 40), 40) + " in " + infos[s].name);
      where.emplace_back(s, d);
    }
  }
  if (rows.empty()) {
    co_await notice(ed, "There are no doors in other door menus.");
    co_return;
  }
  const std::optional<size_t> c = co_await pick(ed, "Move which door here", rows, 0);
  if (!c) co_return;
  const auto [from_section, from_door] = where[*c];
  ArrayOfTables* from = door_section_doors(ed.configs, from_section);
  if (!from || from_door >= from->size()) co_return;
  // Copied out before the erase, since afterwards from_door would refer to the next door or to
  // none.
  Table moved = (*from)[from_door];
  from->erase(from_door);
  ArrayOfTables* to = door_section_doors(ed.configs, here);
  if (!to) co_return;
  to->push_back(std::move(moved));
  tomledit::toml_number_tables(doors_doc(ed));
}

// The door is stored before its form opens, because door_form addresses it by section and
// position. Leaving that form with Esc therefore keeps the door, while cancelling the first dialog
// adds nothing.
awaitable<void> add_new_door(MenuEditor& ed, size_t here) {
  std::optional<Table> door = co_await ask_new_door(ed, here);
  if (!door) co_return;
  ArrayOfTables* doors = door_section_doors(ed.configs, here);
  if (!doors) co_return;
  // Puts a line break in front of the new table, in the newline style the document reports, so it
  // is set apart from the text before it.
  door->decor().prefix = doors_doc(ed).newline();
  doors->push_back(std::move(*door));
  const size_t at = doors->size() - 1;
  tomledit::toml_number_tables(doors_doc(ed));
  co_await notice(ed, "Now fill in how the door runs (Command, Folder or Host). Esc when done.");
  std::string title = "New door";
  co_await door_form(ed, here, at, std::move(title));
}

// Code and name are both asked before anything is written, so cancelling either prompt leaves the
// document as it was. The new section is tied to this one by holding its code as parent, not by
// being stored inside it.
awaitable<void> add_sub_menu(MenuEditor& ed, size_t here) {
  std::string title = "New door menu", empty;
  const std::optional<std::string> code = co_await prompt_door_menu_code(ed, std::move(title), std::move(empty));
  if (!code) co_return;
  const std::optional<std::string> name = co_await ask_text(ed, "New door menu", "Name:", "", 60);
  if (!name) co_return;
  // Looked up after the prompts; the parent code is read from the section as it is now.
  const Table* t = section_table(ed, here);
  if (!t) co_return;
  const std::string parent = toml_field_text(*t, "code");
  door_section_add(ed.configs, *code, trimmed(*name), parent, here);
  co_await edit_door_menu(ed, *code);
}

awaitable<void> add_command_menu_entry(MenuEditor& ed, size_t here) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  std::vector<std::string> rows;
  // One row per menu in the order of codes, then one extra row for a new menu. With three menus,
  // picks 0 to 2 are existing ones and pick 3, equal to codes.size(), goes on to the prompts
  // below.
  for (size_t i = 0; i < codes.size(); ++i) {
    const Table* t = menu_doc_menu_table(ed.menus, i);
    rows.push_back(pad_right(codes[i], 14) + " " + (t ? toml_field_text(*t, "title") : std::string()));
  }
  rows.push_back("(a new menu ...)");
  const std::optional<size_t> c = co_await pick(ed, "Which menu", rows, 0);
  if (!c) co_return;
  if (*c < codes.size()) {
    add_menu_door(ed.configs, ed.menus, here, codes[*c]);
    co_return;
  }
  std::string title = "New menu", empty;
  const std::optional<std::string> code = co_await prompt_menu_code(ed, std::move(title), std::move(empty));
  if (!code) co_return;
  const std::optional<std::string> menu_title = co_await ask_text(ed, "New menu", "Title:", "", 60);
  if (!menu_title) co_return;
  MenuDocResult<size_t> added = menu_doc_add_menu(ed.menus, *code, *menu_title);
  if (!added) {
    co_await notice(ed, added.error);
    co_return;
  }
  // A new menu starts with a way out, so it isn't empty when its item list opens. The notice in
  // the item screen's add_item relies on Q Back being there.
  const MenuItem back{"Q", "Back", "back", "", false};
  menu_doc_put_item(ed.menus, *added.value, std::nullopt, back);
  // The entry is added to the door menu before the item editor opens, so it is there however the
  // user leaves that editor.
  add_menu_door(ed.configs, ed.menus, here, *code);
  co_await edit_menu_items(ed, *added.value);
}

}  // namespace

// The code is taken by value because this coroutine keeps it across its waits and replaces it
// after a rename. Sub-menus open through a nested call of this same function, each with its own
// code, list position and saved canvas.
awaitable<void> edit_door_menu(MenuEditor& ed, std::string code) {
  // Taken once on entry and put back before each drawing and on the way out, so that nested
  // screens and longer earlier lists leave nothing behind.
  const std::vector<CanvasCell> under = canvas_snapshot(screen(ed).canvas);
  ListPos pos;
  ListOptions o;
  o.editable = true;
  o.movable = true;
  o.extra_keys = "E";
  o.hint = "~Enter~ Open/edit  ~Ins~ Add  ~Del~ Remove  ~+~/~-~ Move  ~E~ Settings  ~Esc~ Back";
  for (;;) {
    const std::optional<size_t> here = door_section_index(ed.configs, code);
    // The section is gone, for instance removed in a nested screen. Breaking out instead of
    // returning lets the canvas be restored below the loop.
    if (!here) break;
    std::string title = "Door menu: " + clip_to_width(door_section_name(ed.configs, code), 60);
    // The entries and the door tables are read in the same pass because an entry's position
    // indexes doors. Both are copies, so changes go through door_section_doors, not through them.
    const std::vector<DoorMenuEntry> entries = door_menu_entries(ed.configs, code);
    const std::vector<Table> doors = door_section_door_tables(ed.configs, *here);
    std::vector<ListRow> rows;
    for (const DoorMenuEntry& e : entries) rows.push_back(entry_row(ed, e, doors));
    if (rows.empty()) rows.push_back(row_of(std::string(kEmptyRow)));
    canvas_restore(screen(ed).canvas, under);
    const ListAction a = co_await ui_list_select(screen(ed), std::move(title), rows, 2, 2, pos, o);
    using K = ListAction::Kind;
    // Null on the placeholder row. The door branches below test e, or are reached after the null
    // case of Select went to adding, so they can use it directly.
    const DoorMenuEntry* e = a.index < entries.size() ? &entries[a.index] : nullptr;
    const bool sub = e && e->kind == DoorMenuEntry::Kind::SubMenu;
    if (a.kind == K::Back) break;
    if (a.kind == K::Insert || (a.kind == K::Select && !e)) {
      co_await add_to_door_menu(ed, code);
    } else if (a.kind == K::Select && sub) {
      co_await edit_door_menu(ed, e->code);
    } else if (a.kind == K::Select) {
      co_await edit_door_entry(ed, *here, e->position);
    } else if (a.kind == K::Delete && sub) {
      co_await remove_door_menu(ed, e->code);
    } else if (a.kind == K::Delete && e) {
      const Table& door = doors[e->position];
      const std::optional<std::string> menu = door_opens_menu(door);
      const std::string question = clip_to_width(
          menu ? fmt::format("Remove the entry for menu {}? (The menu itself stays.)", *menu)
               : fmt::format("Delete the door {} and its settings?", toml_field_text(door, "name")),
          70);
      const bool yes = co_await confirm(ed, question);
      // Fetched after the question has been answered, and the position is checked against the
      // current size before erasing.
      ArrayOfTables* list = door_section_doors(ed.configs, *here);
      if (yes && list && e->position < list->size()) list->erase(e->position);
    } else if ((a.kind == K::MoveUp || a.kind == K::MoveDown) && sub) {
      co_await notice(ed, "Door menus inside this one are listed before or after its doors: move them in the list of "
                          "all menus (+ and -).");
    } else if ((a.kind == K::MoveUp || a.kind == K::MoveDown) && e) {
      // A door's position in the section is not its row, since sub-menus share the list. If one
      // sub-menu is listed first, door 0 sits on row 1. The entries are read again and the row
      // holding the new position is selected, so the highlight follows the door.
      const size_t to = move_door(ed, *here, e->position, a.kind == K::MoveUp);
      const std::vector<DoorMenuEntry> now = door_menu_entries(ed.configs, code);
      for (size_t k = 0; k < now.size(); ++k)
        if (now[k].kind == DoorMenuEntry::Kind::DoorItem && now[k].position == to) pos.selected = k;
    } else if (a.kind == K::Key && a.key == U'E') {
      std::string form_title = fmt::format("Door menu {}", code);
      co_await door_menu_settings_form(ed, *here, std::move(form_title));
      // The form edits the document directly, so a rename shows up by comparing the stored code
      // with the one held here. An empty or unchanged code needs no further work.
      const Table* t = section_table(ed, *here);
      const std::string new_code = t ? toml_field_text(*t, "code") : std::string();
      if (new_code.empty() || new_code == code) continue;
      // The door menus inside follow the rename.
      if (ArrayOfTables* sections = door_sections_array(ed.configs))
        for (Table& s : *sections)
          if (codes_equal(trimmed(toml_field_text(s, "parent")), code))
            tomledit::toml_set_keep_decor(s, "parent", PlainValue(new_code));
      // Must come after the parents are updated, since that loop matches on the old code. The next
      // pass looks the section up by the new one and would not find it under the old.
      code = new_code;
    }
  }
  canvas_restore(screen(ed).canvas, under);
}

// An entry that opens a command menu offers two ways: the items of that menu, or the entry itself.
// Choosing the entry falls through to the same form that a plain door gets at once.
awaitable<void> edit_door_entry(MenuEditor& ed, size_t section, size_t door) {
  const std::vector<Table> doors = door_section_door_tables(ed.configs, section);
  if (door >= doors.size()) co_return;
  const Table entry = doors[door];
  if (const std::optional<std::string> menu = door_opens_menu(entry)) {
    const std::string menu_code = *menu;
    const std::vector<std::string> choices{fmt::format("Open menu {} (edit its items)", menu_code),
                                           "Change this entry (name, access ...)"};
    const std::string title = toml_field_text(entry, "name");
    const std::optional<size_t> c = co_await pick(ed, title, choices, 0);
    if (!c) co_return;
    if (*c == 0) {
      // The entry names its menu by code, and nothing forces that menu to exist, so a missing one
      // is reported instead of opened.
      if (const auto m = menu_doc_has_menu(ed.menus, menu_code)) {
        const size_t target = *m;
        co_await edit_menu_items(ed, target);
      } else {
        const std::string said = fmt::format("There is no menu {}.", menu_code);
        co_await notice(ed, said);
      }
      co_return;
    }
  }
  std::string title = fmt::format("Door {}", toml_field_text(entry, "code"));
  co_await door_form(ed, section, door, std::move(title));
}

awaitable<void> add_to_door_menu(MenuEditor& ed, std::string code) {
  const std::optional<size_t> here = door_section_index(ed.configs, code);
  if (!here) co_return;
  const std::string title = "Add to " + clip_to_width(door_section_name(ed.configs, code), 60);
  const std::vector<std::string> choices{"A new door (set it up here)", "A door that is in another door menu (move it here)",
                                         "A new door menu inside this one (a sub-menu)",
                                         "A menu of commands (opens a menu from the Menu lines)"};
  const std::optional<size_t> c = co_await pick(ed, title, choices, 0);
  if (!c) co_return;
  const size_t at = *here;
  // The case numbers follow the order of choices above, with the fourth, the menu of commands, as
  // the default. A change to that order has to be made here too.
  switch (*c) {
    case 0: co_await add_new_door(ed, at); break;
    case 1: co_await move_door_here(ed, at); break;
    case 2: co_await add_sub_menu(ed, at); break;
    default: co_await add_command_menu_entry(ed, at); break;
  }
}

awaitable<void> remove_door_menu(MenuEditor& ed, std::string code) {
  const std::string name = door_section_name(ed.configs, code);
  // A menu with entries is refused: its doors would go with the section, and its sub-menus would
  // be left naming a parent that no longer exists.
  if (!door_menu_entries(ed.configs, code).empty()) {
    const std::string said =
        fmt::format("{} still has entries: remove them or move them to another door menu first.", name);
    co_await problem(ed, said);
    co_return;
  }
  const std::string question = clip_to_width(fmt::format("Remove the door menu {}?", name), 70);
  const bool yes = co_await confirm(ed, question);
  if (!yes) co_return;
  // The position is looked up after the confirmation, since the erase goes by index and a stale
  // one would take out another section.
  const std::optional<size_t> i = door_section_index(ed.configs, code);
  ArrayOfTables* sections = door_sections_array(ed.configs);
  if (i && sections && *i < sections->size()) sections->erase(*i);
}

// Gives the code of the new door, which the caller puts behind "door:" as the item's action, or
// none when the dialog is cancelled. Doors made this way are gathered in the MENUDOORS section,
// which is created on first use and stays even if the dialog is then cancelled.
awaitable<std::optional<std::string>> new_door_for_item(MenuEditor& ed) {
  std::optional<size_t> holder = door_section_index(ed.configs, "MENUDOORS");
  if (!holder) {
    if (!door_section_add(ed.configs, "MENUDOORS", "Doors used on menus", "", std::nullopt)) {
      co_await problem(ed, "doors.toml: section isn't a list of [[section]] tables.");
      co_return std::nullopt;
    }
    holder = door_section_index(ed.configs, "MENUDOORS");
    // Set just when the section is created here, so a later change to hidden in an existing
    // section is left alone.
    if (Table* t = holder ? section_table(ed, *holder) : nullptr) tomledit::toml_set_keep_decor(*t, "hidden", PlainValue(true));
  }
  if (!holder) co_return std::nullopt;
  const size_t here = *holder;
  std::optional<Table> door = co_await ask_new_door(ed, here);
  if (!door) co_return std::nullopt;
  // Read before the table is moved into the list, after which door no longer holds its contents.
  const std::string code = toml_field_text(*door, "code");
  ArrayOfTables* doors = door_section_doors(ed.configs, here);
  if (!doors) co_return std::nullopt;
  door->decor().prefix = doors_doc(ed).newline();
  doors->push_back(std::move(*door));
  const size_t at = doors->size() - 1;
  tomledit::toml_number_tables(doors_doc(ed));
  co_await notice(ed, "Now fill in how the door runs (Command, Folder, or Host:port for rlogin/telnet). Esc when done.");
  std::string title = "New door";
  co_await door_form(ed, here, at, std::move(title));
  co_return code;
}

}  // namespace kestrove
