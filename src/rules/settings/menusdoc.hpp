// menus.toml as an editable document for the sysop's tools (the menu
// editor, the web menus page): menus and items are added, copied, renamed,
// changed, moved and removed in place, keeping every comment and the layout
// of what is not touched; the result is proved to load and check, and
// written with a dated backup copy. menus.toml lies in the menus folder
// ([paths] menus).
//
// Menus and items are addressed by their index in the file. An operation on
// a menu or item that does not exist changes nothing and reports nothing
// unless it says otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "tomledit/document.hpp"

namespace kestrove {

struct MenusDoc {
  tomledit::Document document;
  std::string saved_text;  // the text when read, and after every write
  // When the change came through a form shown earlier (the web's menu
  // page), the menus_doc_stamp of the text that form showed; empty when the
  // change was made on saved_text itself.
  std::string shown_stamp;
};

// A result that is a value or the text of what is wrong.
template <class T>
struct MenuDocResult {
  std::optional<T> value;
  std::string error;  // set exactly when value is empty
  explicit operator bool() const noexcept { return value.has_value(); }
};

// The header comment a new menus.toml starts with.
inline constexpr std::string_view kMenusHeaderComment =
    "# Menus for Kestrove (see the sysop guide, \"Menus\"). Edit them with the Menu Editor in the\n"
    "# Operator section, the web admin's Menus page, or by hand.\n\n";

// ---- Reading and saving ----------------------------------------------------------

// The menus.toml of the settings' menus folder.
std::filesystem::path menus_toml_path(const Config& c);
// The file as a document; a missing file is an empty one. Errors carry
// "reading menus.toml" or "in menus.toml".
MenusDoc read_menus_doc(const Config& c);
// The document renders differently from the text last read or written.
bool menu_doc_changed(const MenusDoc& d);
// A short stamp of the text last read or written, for a form to carry back
// (MenusDoc::shown_stamp); the same text always gives the same stamp.
std::string menus_doc_stamp(const MenusDoc& d);
// menus.toml on disk is still the text the document was read from (or last
// wrote), and the text its form showed when it has a shown_stamp: a save
// then drops nothing another editor, or a hand edit, wrote meanwhile. An
// unreadable file is not what was read.
bool menus_unchanged_on_disk(const Config& c, const MenusDoc& d);
// The problem a save refused for that reason reports.
inline constexpr std::string_view kMenusChangedOnDisk =
    "menus.toml: changed on disk since it was read (by another editor); nothing was saved";
// The menus the document holds, proving that it loads ("in menus.toml").
std::vector<Menu> menus_from_doc(const MenusDoc& d);
// Writes the document: a backup copy of the old file into `backup_folder`
// (menus.toml.%Y%m%d-%H%M%S, never over an earlier copy), then the text
// through menus.toml.new. Empty, or the one problem: kMenusChangedOnDisk
// when the file is no longer what the document was read from (checked
// under the settings edit lock, held from the look to the replacement), or
// "menus.toml: could not write: " and the cause; a failed backup leaves the
// file untouched.
std::vector<std::string> write_menus_toml(MenusDoc& d, const Config& c, const std::filesystem::path& backup_folder);
// Proves the document loads, checks the menus against the settings, then
// writes it; the problems, empty when the file was written.
std::vector<std::string> save_menus_doc(MenusDoc& d, const Config& c, const std::filesystem::path& backup_folder);

// ---- Structure -------------------------------------------------------------------

// The root array of [[menu]] tables, made when missing. Menus written as an
// inline array (menu = [{ code = ... }]) become [[menu]] tables with their
// keys and items; a `menu` key of any other kind is replaced.
tomledit::ArrayOfTables& menu_doc_menu_array(MenusDoc& d);
// The codes of all menus in order (an inline array's too). Changes nothing.
std::vector<std::string> menu_doc_menus(const MenusDoc& d);
// The first menu whose code equals `code` trimmed, ASCII letters without
// case (an inline array's too). Changes nothing.
std::optional<size_t> menu_doc_has_menu(const MenusDoc& d, std::string_view code);
// Menu n as a [[menu]] table; none for menus still in an inline array (any
// editing operation turns those into tables first). Changes nothing.
tomledit::Table* menu_doc_menu_table(MenusDoc& d, size_t n);
const tomledit::Table* menu_doc_menu_table(const MenusDoc& d, size_t n);
// The [[menu.item]] tables of menu n, made (with the menu array) when
// missing; none when there is no menu n.
tomledit::ArrayOfTables* menu_doc_item_array(MenusDoc& d, size_t n);
// Item i of menu n. Changes nothing.
tomledit::Table* menu_doc_item(MenusDoc& d, size_t n, size_t i);

// ---- Menus -----------------------------------------------------------------------

MenuDocResult<size_t> menu_doc_add_menu(MenusDoc& d, std::string_view code, std::string_view title);
MenuDocResult<size_t> menu_doc_copy_menu(MenusDoc& d, size_t n, std::string_view code);
// The number of item actions "menu:OLD" rewritten to the new code.
MenuDocResult<size_t> menu_doc_rename_menu(MenusDoc& d, size_t n, std::string_view code);
void menu_doc_remove_menu(MenusDoc& d, size_t n);
// One text key; an empty "screen", "prompt" or "access" removes the key.
void menu_doc_set_menu_field(MenusDoc& d, size_t n, std::string_view key, std::string_view value);
void menu_doc_set_menu_bool(MenusDoc& d, size_t n, std::string_view key, bool value);
// A copy of the built-in main menu (27 items) under `code`.
MenuDocResult<size_t> menu_doc_add_builtin_main(MenusDoc& d, std::string_view code, std::string_view prompt);

// ---- Items -----------------------------------------------------------------------

// Adds an item at `position` (the end when none or past it); where it went,
// or none when there is no menu n.
std::optional<size_t> menu_doc_put_item(MenusDoc& d, size_t n, std::optional<size_t> position, const MenuItem& item);
void menu_doc_set_item(MenusDoc& d, size_t n, size_t i, const MenuItem& item);
void menu_doc_remove_item(MenusDoc& d, size_t n, size_t i);
enum class MoveDirection { Up, Down };
// The item's index afterwards (the one given when it could not move).
size_t menu_doc_move_item(MenusDoc& d, size_t n, size_t i, MoveDirection dir);

// ---- Readers of a table ----------------------------------------------------------

// A string unchanged, "true"/"false" for a boolean, else an empty text.
std::string toml_field_text(const tomledit::Table& t, std::string_view key);
bool toml_field_bool(const tomledit::Table& t, std::string_view key, bool dflt);
MenuItem menu_item_from_table(const tomledit::Table& t);
// 1 to 30 bytes, each an ASCII letter, a digit, "-" or "_".
bool is_menu_code(std::string_view text);

// ---- The main settings file ------------------------------------------------------

// Writes [bbs] main_menu of kestrove.toml (the code trimmed) through the
// checked save; the problems, empty when written.
std::vector<std::string> set_main_menu_setting(const std::filesystem::path& bbs_folder, std::string_view code,
                                               const std::filesystem::path& backup_folder);

}  // namespace kestrove
