// The sysop's menu editor: a full-screen door over the command menus of
// menus.toml, the door menus ([[section]] tables) of doors.toml and
// [bbs] main_menu. Everything is edited in memory as comment-keeping
// documents; nothing reaches the disk until the sysop saves, and a save
// checks every file together, writes the changed ones with dated backups
// and has the running system reload its settings.
//
// A command menu is addressed by its index among the [[menu]] tables, a
// door menu by its section code (its index is looked up again each time,
// since other screens move and remove sections). Codes compare with ASCII
// letters taken without case.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/configdocs.hpp"
#include "rules/settings/menusdoc.hpp"

namespace kestrove {

class Registry;
struct Server;
struct Session;
struct UiScreen;

// A selected row and the first visible row of a list.
struct RowPos {
  size_t selected = 0;
  size_t top = 0;
  bool operator==(const RowPos&) const = default;
};

// ---- The editing state ------------------------------------------------------------

// List positions that survive redraws, sub-screens and previews.
struct EditorPositions {
  // Set by the settings form's preview: the tree opens that form again
  // when it comes back.
  std::optional<size_t> reopen_menu;
  RowPos tree;  // the tree's rows
  RowPos form;  // the menu settings form's fields, one pair for all menus
};

// One run of the editor, shared by all its screens.
struct MenuEditor {
  MenusDoc menus;
  ConfigDocs configs;  // the six settings documents; doors.toml is entry 3
  std::shared_ptr<Server> server;
  uint16_t node = 0;
  UiScreen* screen = nullptr;
  EditorPositions positions;
};

inline constexpr size_t kMainDoc = docidx::main;
inline constexpr size_t kDoorsDoc = docidx::doors;

// The editor has edits that are not saved: a document renders unlike the
// text it was read or last saved with.
bool menu_editor_changed(const MenuEditor& ed);

// ---- The tree ---------------------------------------------------------------------

struct TreeRow {
  enum class Kind : uint8_t { CommandMenu, DoorMenu };
  Kind kind = Kind::CommandMenu;
  size_t menu_index = 0;  // CommandMenu
  std::string code;       // DoorMenu: the section code
  unsigned depth = 0;     // DoorMenu: 0 = top level
};

struct MenuTree {
  std::vector<TreeRow> rows;
  std::vector<std::pair<std::string, std::string>> lines;  // label and note
  std::string footer;
};

struct TreeOutcome {
  bool preview = false;  // false: quit
  std::string code;      // the menu to preview
};

MenuTree build_menu_tree(const MenuEditor& ed);
std::optional<TreeRow> tree_row_at(const MenuTree& t, size_t i);
// What opens a command menu: codes of command menus with an item that opens
// it, then "door menu NAME" for each door section with an entry for it.
std::vector<std::string> menu_opened_from(const MenuEditor& ed, std::string_view code);
// Exchanges [[menu]] tables a and b, the file following the new order.
void menu_doc_swap_menus(MenusDoc& d, size_t a, size_t b);
// Door entries builtin = "menu:OLD" re-pointed to the new code; their number.
size_t relink_door_menu_entries(MenuEditor& ed, std::string_view old_code, std::string_view new_code);

// ---- doors.toml as door menus -----------------------------------------------------

struct SectionInfo {
  std::string code;    // as written
  std::string name;    // as written
  std::string parent;  // trimmed
};

struct DoorMenuEntry {
  enum class Kind : uint8_t { SubMenu, DoorItem };
  Kind kind = Kind::DoorItem;
  std::string code;     // SubMenu: the section's code
  size_t position = 0;  // DoorItem: the door's index in the section
};

std::optional<size_t> door_section_index(const ConfigDocs& docs, std::string_view code);
std::vector<SectionInfo> door_section_infos(const ConfigDocs& docs);
std::string door_section_name(const ConfigDocs& docs, std::string_view code);
std::vector<tomledit::Table> door_section_door_tables(const ConfigDocs& docs, size_t section);
// The section's [[section.door]] array, made when missing; none when there
// is no such section.
tomledit::ArrayOfTables* door_section_doors(ConfigDocs& docs, size_t section);
// The [[section]] array, made when missing; none when `section` holds
// something else (the file is then left as it is).
tomledit::ArrayOfTables* door_sections_array(ConfigDocs& docs);
std::vector<DoorMenuEntry> door_menu_entries(const ConfigDocs& docs, std::string_view code);
// The menu code of a menu door (kind exactly "builtin", builtin "menu:CODE").
std::optional<std::string> door_opens_menu(const tomledit::Table& door);
// Appends a section (after `after` when given); false when the section key
// is not a list of tables.
bool door_section_add(ConfigDocs& docs, std::string_view code, std::string_view name, std::string_view parent,
                      std::optional<size_t> after);
// A builtin door "menu:CODE" named after the menu, coded MENU_CODE (made
// unique); its code, or none when there is no such section.
std::optional<std::string> add_menu_door(ConfigDocs& docs, const MenusDoc& menus, size_t section,
                                         std::string_view menu_code);
// Whether section `code` is `other` or lies inside it (at most 40 steps).
bool section_is_within(const ConfigDocs& docs, std::string_view code, std::string_view other);
// The [[section]] tables in tree order as (index, depth): children under
// their parent, unreachable sections after the tree at depth 0.
std::vector<std::pair<size_t, unsigned>> menuedit_section_tree(const ConfigDocs& docs);

// The door sections as edited so far, read back through the settings reader;
// empty when the document does not read as a doors file.
std::vector<DoorSection> edited_door_sections(const MenuEditor& ed);
std::vector<std::pair<unsigned, DoorSection>> door_sections_in_tree_order(const std::vector<DoorSection>& sections);

// ---- Items ------------------------------------------------------------------------

// Whether a menu uses hot keys (a missing or non-boolean hotkeys counts yes).
bool menu_uses_hotkeys(const MenusDoc& d, size_t menu);
// The list row of an item: label and detail.
std::pair<std::string, std::string> menu_item_row(const MenuItem& item);
std::string default_item_description(std::string_view action, const MenuEditor& ed);
// Puts an item at the end of a menu, before a closing "back" item; the
// position used, or none when there is no such menu.
std::optional<size_t> menu_add_item_before_back(MenusDoc& d, size_t menu, const MenuItem& item);

// ---- Saving -----------------------------------------------------------------------

// "Not saved. Fix these first:" and the first 12 problems.
std::string not_saved_text(const std::vector<std::string>& problems);
// Empty when the reload worked, else the line saying why it did not.
std::string reload_failure_text(const std::optional<std::string>& failure);
// Command menus that nothing opens and that are not the main menu.
std::vector<std::string> unreachable_menus(const MenuEditor& ed, std::string_view main_menu);
std::string unreachable_notice(const std::vector<std::string>& codes);

// ---- Screens ----------------------------------------------------------------------

// The door "menuedit": the sysop only (level 90).
boost::asio::awaitable<void> menu_editor(Session& s);
boost::asio::awaitable<TreeOutcome> menu_tree(MenuEditor& ed);
boost::asio::awaitable<std::optional<std::string>> prompt_menu_code(MenuEditor& ed, std::string title,
                                                                    std::string initial);
boost::asio::awaitable<std::optional<std::string>> prompt_door_menu_code(MenuEditor& ed, std::string title,
                                                                         std::string initial);
// Outcome of the settings form: none back to the tree, else the code to
// preview.
boost::asio::awaitable<std::optional<std::string>> menu_settings_form(MenuEditor& ed, size_t menu);
boost::asio::awaitable<bool> save_menu_editor(MenuEditor& ed);
boost::asio::awaitable<void> show_not_saved(MenuEditor& ed, std::vector<std::string> problems);
boost::asio::awaitable<void> main_menu_key(MenuEditor& ed, size_t menu);
boost::asio::awaitable<void> edit_menu_items(MenuEditor& ed, size_t menu);
boost::asio::awaitable<void> edit_menu_item(MenuEditor& ed, size_t menu, size_t item);

struct PickedAction {
  std::string action;
  std::optional<size_t> new_menu;  // set when the picker made a menu for it
};
// `start`: none, or an action name whose argument is asked at once.
boost::asio::awaitable<std::optional<PickedAction>> pick_item_action(MenuEditor& ed, std::string current,
                                                                     std::optional<std::string> start);

boost::asio::awaitable<void> edit_door_menu(MenuEditor& ed, std::string code);
boost::asio::awaitable<void> add_to_door_menu(MenuEditor& ed, std::string code);
boost::asio::awaitable<void> edit_door_entry(MenuEditor& ed, size_t section, size_t door);
boost::asio::awaitable<void> remove_door_menu(MenuEditor& ed, std::string code);
boost::asio::awaitable<std::optional<std::string>> new_door_for_item(MenuEditor& ed);

boost::asio::awaitable<void> link_menu(MenuEditor& ed, TreeRow subject);
boost::asio::awaitable<std::optional<std::string>> prompt_new_key(MenuEditor& ed, size_t menu, std::string title);

void register_menuedit(Registry& r);

}  // namespace kestrove
