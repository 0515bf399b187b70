// The menu editor's operations on its documents: reading doors.toml as door
// menus, the small edits of it, what opens a menu, the tree of all menus
// and the texts of a save. None of them shows anything.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "server/server.hpp"
#include "editforms/forms.hpp"
#include "shell/menus.hpp"
#include "term/ui.hpp"
#include "tomledit/helpers.hpp"
#include "tomledit/record.hpp"

using tomledit::ArrayOfTables;
using tomledit::Item;

using tomledit::PlainValue;
using tomledit::Table;

namespace kestrove {

namespace {

// Read access to the door menus. Null when doors.toml is not among the documents or has no
// `section` tables; unlike door_sections_array() it creates nothing.
const ArrayOfTables* sections_of(const ConfigDocs& docs) {
  if (docs.documents.size() <= kDoorsDoc) return nullptr;
  return docs.documents[kDoorsDoc].document.root().get_array_of_tables("section");
}

const ArrayOfTables* doors_of(const Table& section) { return section.get_array_of_tables("door"); }

// A missing key and a value that isn't a string both read as empty.
std::string string_value(const Table& t, std::string_view key) {
  const PlainValue* v = t.get_value(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

std::string lower_key(std::string_view code) { return ascii_lower(code); }

// Who opens each command menu, gathered in one pass over both documents:
// the key is the target's code in lower case.
struct OpenersIndex {
  std::map<std::string, std::vector<std::string>> openers;

  // Goes through the command menus' items first, then the door menus' builtin doors. Openers are
  // therefore listed with command menus ahead of door menus, each group in document order.
  explicit OpenersIndex(const MenuEditor& ed) {
    std::vector<Menu> menus;
    try {
      menus = menus_from_doc(ed.menus);
    } catch (const std::exception&) {
      // A document that no longer loads counts its door entries only; the save's check names the fault.
      menus.clear();
    }
    for (const Menu& m : menus) {
      // Kept per menu, so a menu with two items that open the same target is listed once for it.
      std::set<std::string> seen;
      for (const MenuItem& item : m.item) {
        const MenuActionParse p = parse_menu_action(item.action);
        if (!p || p.action->kind != MenuAction::Kind::OpenMenu) continue;
        // A menu that opens itself doesn't count as an opener, so one reached only that way still
        // shows as not linked.
        if (codes_equal(p.action->text, m.code)) continue;
        const std::string target = lower_key(p.action->text);
        if (!seen.insert(target).second) continue;
        openers[target].push_back(m.code);
      }
    }
    if (const ArrayOfTables* sections = sections_of(ed.configs)) {
      for (const Table& section : *sections) {
        const ArrayOfTables* doors = doors_of(section);
        if (!doors) continue;
        std::set<std::string> seen;
        for (const Table& door : *doors) {
          const std::optional<std::string> code = door_opens_menu(door);
          if (!code) continue;
          const std::string target = lower_key(*code);
          if (!seen.insert(target).second) continue;
          // The prefix tells a door menu, given by its name, from a command menu, given by its
          // code.
          openers[target].push_back("door menu " + toml_field_text(section, "name"));
        }
      }
    }
  }

  // The code is trimmed and lowered to match the keys. A menu that nothing opens gives an empty
  // list.
  std::vector<std::string> of(std::string_view code) const {
    auto it = openers.find(lower_key(trimmed(code)));
    return it == openers.end() ? std::vector<std::string>() : it->second;
  }
};

}  // namespace

bool menu_editor_changed(const MenuEditor& ed) {
  if (menu_doc_changed(ed.menus)) return true;
  // Looks at every settings document, not doors.toml alone.
  return std::any_of(ed.configs.documents.begin(), ed.configs.documents.end(),
                     [](const ConfigDoc& d) { return d.changed(); });
}

// ---- doors.toml -------------------------------------------------------------------

std::optional<size_t> door_section_index(const ConfigDocs& docs, std::string_view code) {
  const ArrayOfTables* sections = sections_of(docs);
  if (!sections) return std::nullopt;
  // The first match wins, so if two sections share a code the later one is not found by it.
  for (size_t i = 0; i < sections->size(); ++i)
    if (codes_equal(toml_field_text((*sections)[i], "code"), code)) return i;
  return std::nullopt;
}

// One entry per section in document order, so a position in the result is also the section's
// index; door_menu_entries() relies on that.
std::vector<SectionInfo> door_section_infos(const ConfigDocs& docs) {
  std::vector<SectionInfo> out;
  if (const ArrayOfTables* sections = sections_of(docs))
    for (const Table& t : *sections)
      out.push_back(SectionInfo{toml_field_text(t, "code"), toml_field_text(t, "name"),
                                trimmed(toml_field_text(t, "parent"))});
  return out;
}

std::string door_section_name(const ConfigDocs& docs, std::string_view code) {
  const ArrayOfTables* sections = sections_of(docs);
  // An index can be found only when `sections` is not null, so the dereference holds. An unknown
  // code is returned as it stands, to give the screen something to show.
  if (const auto i = door_section_index(docs, code)) return toml_field_text((*sections)[*i], "name");
  return std::string(code);
}

// Returns copies: changing them doesn't change the document. For edits, use door_section_doors().
// An index past the end gives an empty list.
std::vector<Table> door_section_door_tables(const ConfigDocs& docs, size_t section) {
  const ArrayOfTables* sections = sections_of(docs);
  if (!sections || section >= sections->size()) return {};
  const ArrayOfTables* doors = doors_of((*sections)[section]);
  if (!doors) return {};
  return std::vector<Table>(doors->begin(), doors->end());
}

ArrayOfTables* door_sections_array(ConfigDocs& docs) {
  if (docs.documents.size() <= kDoorsDoc) return nullptr;
  Table& root = docs.documents[kDoorsDoc].document.root();
  // The array is made only when the key is absent; an item already there is left in place,
  // whatever its shape.
  if (Item* item = root.get("section")) return item->as_array_of_tables();
  return tomledit::toml_array_at_path(root, tomledit::KeyPath().key("section"), true);
}

// The section index is not checked here, so callers should make sure it exists first, as
// add_menu_door() does.
ArrayOfTables* door_section_doors(ConfigDocs& docs, size_t section) {
  if (docs.documents.size() <= kDoorsDoc) return nullptr;
  Table& root = docs.documents[kDoorsDoc].document.root();
  return tomledit::toml_array_at_path(root, tomledit::KeyPath().key("section").index(section).key("door"), true);
}

// Lists what a door menu shows: child menus placed before it in the file, then its own doors, then
// child menus placed after it. With sections A, M, B, where A and B have M as parent and M has two
// doors, the result for M is A, door 0, door 1, B. An unknown code gives an empty list.
std::vector<DoorMenuEntry> door_menu_entries(const ConfigDocs& docs, std::string_view code) {
  std::vector<DoorMenuEntry> out;
  const std::optional<size_t> self = door_section_index(docs, code);
  if (!self) return out;
  const std::vector<SectionInfo> infos = door_section_infos(docs);
  std::vector<DoorMenuEntry> before, after;
  for (size_t i = 0; i < infos.size(); ++i) {
    const SectionInfo& s = infos[i];
    // A section that names itself as parent is not listed inside itself.
    if (!codes_equal(s.parent, code) || codes_equal(s.code, code)) continue;
    DoorMenuEntry e{DoorMenuEntry::Kind::SubMenu, s.code, 0};
    (i < *self ? before : after).push_back(std::move(e));
  }
  out = std::move(before);
  const ArrayOfTables* doors = doors_of((*sections_of(docs))[*self]);
  const size_t n = doors ? doors->size() : 0;
  // A door entry carries its index within the section and no code; a submenu entry carries its
  // code and index 0.
  for (size_t i = 0; i < n; ++i) out.push_back(DoorMenuEntry{DoorMenuEntry::Kind::DoorItem, {}, i});
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// Gives the target only when the kind is "builtin" and the builtin text starts with "menu:".
// "menu: MAIN" gives "MAIN"; a bare "menu:" gives an empty code, not nullopt.
std::optional<std::string> door_opens_menu(const Table& door) {
  const std::string builtin = trimmed(toml_field_text(door, "builtin"));
  if (builtin.size() < 5 || !builtin.starts_with("menu:")) return std::nullopt;
  if (toml_field_text(door, "kind") != "builtin") return std::nullopt;
  return trimmed(std::string_view(builtin).substr(5));
}

// Adds a section right after index `after`, or at the end when none is given. False means there
// was no array to add to.
bool door_section_add(ConfigDocs& docs, std::string_view code, std::string_view name, std::string_view parent,
                      std::optional<size_t> after) {
  ArrayOfTables* sections = door_sections_array(docs);
  if (!sections) return false;
  Table t;
  t.insert(tomledit::Key("code"), Item(PlainValue(std::string(code))));
  t.insert(tomledit::Key("name"), Item(PlainValue(std::string(name))));
  // A top-level section gets no `parent` key at all, not an empty one.
  if (!parent.empty()) t.insert(tomledit::Key("parent"), Item(PlainValue(std::string(parent))));
  tomledit::Document& doc = docs.documents[kDoorsDoc].document;
  // A blank line above it, unless it starts an empty file.
  if (!sections->empty() || !trim_unicode_space(doc.render()).empty()) t.decor().prefix = doc.newline();
  // With `after` 0 the new section becomes index 1. The last index is allowed too and comes to the
  // same as appending; anything beyond it appends.
  if (after && *after + 1 <= sections->size()) sections->insert(*after + 1, std::move(t));
  else sections->push_back(std::move(t));
  tomledit::toml_number_tables(doc);
  return true;
}

// Puts a door that opens a command menu into a door section and returns the code chosen for it.
// Returns nullopt when the section doesn't exist or its doors can't be reached.
std::optional<std::string> add_menu_door(ConfigDocs& docs, const MenusDoc& menus, size_t section,
                                         std::string_view menu_code) {
  const ArrayOfTables* sections = sections_of(docs);
  if (!sections || section >= sections->size()) return std::nullopt;
  std::string base = "MENU_" + ascii_upper(menu_code);
  // Cut before any number is added, so the digits that make the code unique are not lost.
  if (base.size() > 26) base.resize(26);
  // Codes are gathered from all sections, not just the target one, and compared in lower case.
  std::set<std::string> taken;
  for (const Table& s : *sections)
    if (const ArrayOfTables* doors = doors_of(s))
      for (const Table& d : *doors) taken.insert(lower_key(toml_field_text(d, "code")));
  std::string candidate = base;
  // For menu "files" the first try is MENU_FILES, then MENU_FILES2, MENU_FILES3 and so on until
  // one is free.
  for (int n = 2; taken.count(lower_key(candidate)); ++n) candidate = base + std::to_string(n);
  // The door is named by the menu's title; a missing or blank title leaves the menu's code as the
  // name.
  std::string name(menu_code);
  if (const auto m = menu_doc_has_menu(menus, menu_code)) {
    if (const Table* t = menu_doc_menu_table(menus, *m)) {
      const std::string title = string_value(*t, "title");
      if (!trim_unicode_space(title).empty()) name = title;
    }
  }
  ArrayOfTables* doors = door_section_doors(docs, section);
  if (!doors) return std::nullopt;
  Table door;
  door.insert(tomledit::Key("code"), Item(PlainValue(candidate)));
  door.insert(tomledit::Key("name"), Item(PlainValue(name)));
  door.insert(tomledit::Key("kind"), Item(PlainValue("builtin")));
  door.insert(tomledit::Key("builtin"), Item(PlainValue("menu:" + std::string(menu_code))));
  tomledit::Document& doc = docs.documents[kDoorsDoc].document;
  door.decor().prefix = doc.newline();
  doors->push_back(std::move(door));
  tomledit::toml_number_tables(doc);
  return candidate;
}

// Climbs from `code` through its parents looking for `other`. A section counts as within itself,
// because the comparison comes before the first climb.
bool section_is_within(const ConfigDocs& docs, std::string_view code, std::string_view other) {
  const ArrayOfTables* sections = sections_of(docs);
  std::string current(code);
  // The limit ends the climb when parents form a ring. If A and B name each other as parent and
  // `other` is neither, the result is false after 40 steps.
  for (int step = 0; step < 40; ++step) {
    if (codes_equal(current, other)) return true;
    const std::optional<size_t> i = door_section_index(docs, current);
    // Also returns when there are no sections at all, so `sections` is not null below.
    if (!i) return false;
    const std::string parent = trimmed(toml_field_text((*sections)[*i], "parent"));
    if (parent.empty()) return false;
    current = parent;
  }
  return false;
}

// Pairs of section index and depth, the other way round from door_sections_in_tree_order(), which
// puts the depth first.
std::vector<std::pair<size_t, unsigned>> menuedit_section_tree(const ConfigDocs& docs) {
  if (docs.documents.size() <= kDoorsDoc) return {};
  return door_section_tree(docs.documents[kDoorsDoc].document);
}

std::vector<DoorSection> edited_door_sections(const MenuEditor& ed) {
  if (ed.configs.documents.size() <= kDoorsDoc) return {};
  // Parsed from the rendered document, so the result includes edits that haven't been saved.
  const std::string text = ed.configs.documents[kDoorsDoc].document.render();
  // A value outside its range keeps its default, as in the load.
  tomledit::RefusedValueNotes refused;
  try {
    return parse_doors_toml(text).section;
  } catch (const std::exception&) {
    // Only the pickers and descriptions read these; the save's check names what is wrong.
    return {};
  }
}

// The walk yields pointers; the result holds copies, so it can outlive `sections`.
std::vector<std::pair<unsigned, DoorSection>> door_sections_in_tree_order(const std::vector<DoorSection>& sections) {
  std::vector<std::pair<unsigned, const DoorSection*>> walked;
  door_section_walk(sections, "", 0, walked);
  std::vector<std::pair<unsigned, DoorSection>> out;
  for (const auto& [depth, s] : walked)
    if (depth <= 32) out.emplace_back(depth, *s);
  return out;
}

// ---- Command menus ----------------------------------------------------------------

std::vector<std::string> menu_opened_from(const MenuEditor& ed, std::string_view code) {
  // Builds the whole index for one question. Code that asks about many menus should keep one
  // OpenersIndex, as build_menu_tree() does.
  return OpenersIndex(ed).of(code);
}

void menu_doc_swap_menus(MenusDoc& d, size_t a, size_t b) {
  ArrayOfTables* menus = d.document.root().get_array_of_tables("menu");
  if (!menus || a == b || a >= menus->size() || b >= menus->size()) return;
  // The second move below counts on a < b.
  if (a > b) std::swap(a, b);
  // Two moves make the swap. For A B C D with a = 0 and b = 2, the first gives B C A D; C has slid
  // down to b - 1 = 1, and moving it to 0 gives C B A D.
  menus->move(a, b);
  menus->move(b - 1, a);
  tomledit::toml_number_tables(d.document);
}

// Points door entries from an old menu code to a new one and returns how many it changed. Items on
// command menus are not touched here.
size_t relink_door_menu_entries(MenuEditor& ed, std::string_view old_code, std::string_view new_code) {
  if (ed.configs.documents.size() <= kDoorsDoc) return 0;
  ArrayOfTables* sections = ed.configs.documents[kDoorsDoc].document.root().get_array_of_tables("section");
  if (!sections) return 0;
  size_t changed = 0;
  for (Table& section : *sections) {
    ArrayOfTables* doors = section.get_array_of_tables("door");
    if (!doors) continue;
    for (Table& door : *doors) {
      const std::optional<std::string> opens = door_opens_menu(door);
      if (!opens || !codes_equal(*opens, old_code)) continue;
      // Only the value is replaced, so comments and spacing around the key stay.
      tomledit::toml_set_keep_decor(door, "builtin", PlainValue("menu:" + std::string(new_code)));
      ++changed;
    }
  }
  return changed;
}

std::optional<TreeRow> tree_row_at(const MenuTree& t, size_t i) {
  if (i >= t.rows.size()) return std::nullopt;
  return t.rows[i];
}

// Builds the list of door menus followed by command menus. `rows` and `lines` must grow together:
// rows[i] tells what lines[i] stands for, and tree_row_at() looks it up by that position.
MenuTree build_menu_tree(const MenuEditor& ed) {
  MenuTree tree;
  const OpenersIndex openers(ed);
  const ArrayOfTables* sections = sections_of(ed.configs);
  for (const auto& [index, depth] : menuedit_section_tree(ed.configs)) {
    const Table& t = (*sections)[index];
    const std::string code = toml_field_text(t, "code");
    std::string indent(size_t(depth) * 2, ' ');
    // The name gives up the two columns that each level of indent takes: 40 at the top, 34 at
    // depth 3, 10 at depth 15. From 16 on it stays at 8, since depth is unsigned and the
    // subtraction would otherwise reach zero and wrap.
    const size_t width = depth < 16 ? size_t(40 - 2 * depth) : 8;
    std::string label = fmt::format("Doors {}{}{}", indent, depth > 0 ? "» " : "",
                                    clip_to_width(toml_field_text(t, "name"), width));
    std::string note = fmt::format("{} entries", door_menu_entries(ed.configs, code).size());
    const PlainValue* hidden = t.get_value("hidden");
    // A hidden top-level menu gets the hidden note alone.
    if (hidden && hidden->as_boolean().value_or(false)) note += "  hidden: used on menus";
    else if (depth == 0) note += "  top level";
    tree.rows.push_back(TreeRow{TreeRow::Kind::DoorMenu, 0, code, depth});
    tree.lines.emplace_back(std::move(label), std::move(note));
  }
  // Taken from the running configuration, not from the documents being edited.
  const std::string main_menu = current_config(*ed.server)->main.bbs.main_menu;
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  for (size_t i = 0; i < codes.size(); ++i) {
    const Table* t = menu_doc_menu_table(ed.menus, i);
    const std::string title = t ? string_value(*t, "title") : std::string();
    const ArrayOfTables* items = t ? t->get_array_of_tables("item") : nullptr;
    std::string label =
        fmt::format("Menu  {} {}", pad_right(clip_to_width(codes[i], 12), 12), clip_to_width(title, 27));
    std::string note = fmt::format("{} items", items ? items->size() : 0);
    // The main menu is tested first, so it isn't marked as not linked when no other menu opens it.
    if (!main_menu.empty() && codes_equal(main_menu, codes[i])) note += "  (main menu)";
    else if (openers.of(codes[i]).empty()) note += "  not linked";
    tree.rows.push_back(TreeRow{TreeRow::Kind::CommandMenu, i, {}, 0});
    tree.lines.emplace_back(std::move(label), std::move(note));
  }
  tree.footer = "~Enter~ Open ~Ins~ Add ~Del~ Remove ~L~ink ~P~review ~M~ain ~C~opy ~R~ename ~B~uilt-in ";
  // The star shows that there are changes not yet saved.
  tree.footer += menu_editor_changed(ed) ? "~S~ave*" : "~S~ave";
  return tree;
}

// ---- Items ------------------------------------------------------------------------

bool menu_uses_hotkeys(const MenusDoc& d, size_t menu) {
  const Table* t = menu_doc_menu_table(d, menu);
  // Hotkeys count as on unless the menu says false: a missing menu, a missing key and a value that
  // isn't a boolean all give true.
  if (!t) return true;
  const PlainValue* v = t->get_value("hotkeys");
  return v ? v->as_boolean().value_or(true) : true;
}

std::pair<std::string, std::string> menu_item_row(const MenuItem& item) {
  std::string label = pad_right(item.key, 6) + " " + clip_to_width(item.description, 30);
  std::string detail = item.action;
  if (!item.access.empty()) detail += "  [" + item.access + "]";
  if (item.hidden) detail += "  (hidden)";
  return {std::move(label), std::move(detail)};
}

// Suggests a description for a new item. Actions that name a menu, door menu or door take the
// target's own title or name from the edited documents; if the target isn't found the result is
// empty, not the general text. Other actions, and ones that don't parse, fall back to the action
// table.
std::string default_item_description(std::string_view action, const MenuEditor& ed) {
  const MenuActionParse p = parse_menu_action(action);
  if (p) {
    const MenuAction& a = *p.action;
    switch (a.kind) {
      case MenuAction::Kind::OpenMenu: {
        const auto m = menu_doc_has_menu(ed.menus, a.text);
        const Table* t = m ? menu_doc_menu_table(ed.menus, *m) : nullptr;
        return t ? string_value(*t, "title") : std::string();
      }
      case MenuAction::Kind::Back: return "Back";
      case MenuAction::Kind::Logoff: return "Log off";
      case MenuAction::Kind::OpenSection: {
        for (const DoorSection& s : edited_door_sections(ed))
          if (codes_equal(s.code, a.text)) return s.name;
        return {};
      }
      case MenuAction::Kind::RunDoor: {
        for (const DoorSection& s : edited_door_sections(ed))
          for (const Door& d : s.door)
            if (codes_equal(d.code, a.text)) return d.name;
        return {};
      }
      default: break;
    }
  }
  // The part before the first colon, or the whole action when it has none: "menu:FILES" gives
  // "menu".
  const std::string_view keyword = action.substr(0, action.find(':'));
  for (const MenuActionRow& row : menu_action_table())
    if (row.name == keyword) return std::string(row.description);
  return {};
}

std::optional<size_t> menu_add_item_before_back(MenusDoc& d, size_t menu, const MenuItem& item) {
  const Table* t = menu_doc_menu_table(d, menu);
  if (!t && menu >= menu_doc_menus(d).size()) return std::nullopt;
  const ArrayOfTables* items = t ? t->get_array_of_tables("item") : nullptr;
  const size_t n = items ? items->size() : 0;
  size_t at = n;
  // Only the last item is looked at. With five items ending in "back" the new one goes to index 4
  // and "back" stays last; with any other ending it goes to index 5.
  if (n > 0 && toml_field_text((*items)[n - 1], "action") == "back") at = n - 1;
  return menu_doc_put_item(d, menu, at, item);
}

// ---- Saving -----------------------------------------------------------------------

std::string not_saved_text(const std::vector<std::string>& problems) {
  std::string text = "Not saved. Fix these first:\n";
  // At most 12 problems are listed: 15 give 12 lines and "... and 3 more".
  const size_t shown = std::min<size_t>(problems.size(), 12);
  for (size_t i = 0; i < shown; ++i) text += "\n- " + problems[i];
  if (problems.size() > 12) text += fmt::format("\n... and {} more", problems.size() - 12);
  return text;
}

std::string reload_failure_text(const std::optional<std::string>& failure) {
  // Empty when the reload worked, so the result can be appended without a test.
  if (!failure) return {};
  return "\nThe running BBS could not reload its settings: " + *failure;
}

// Lists the menus that no other menu and no door opens. The main menu is left out, as it needs no
// opener.
std::vector<std::string> unreachable_menus(const MenuEditor& ed, std::string_view main_menu) {
  const OpenersIndex openers(ed);
  std::vector<std::string> out;
  for (const std::string& code : menu_doc_menus(ed.menus))
    if (!codes_equal(code, main_menu) && openers.of(code).empty()) out.push_back(code);
  return out;
}

std::string unreachable_notice(const std::vector<std::string>& codes) {
  // No text at all when every menu can be reached; otherwise it begins with a blank line to set it
  // off from the message before it.
  if (codes.empty()) return {};
  return fmt::format("\n\nNothing opens {} yet, so callers can't reach {}. Press L on it to put it on a menu.",
                     fmt::join(codes, ", "), codes.size() == 1 ? "it" : "them");
}

}  // namespace kestrove
