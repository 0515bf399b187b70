// The sysop's web menu editor over menus.toml: the list of menus with their
// operations (add, copy the built-in main menu, copy, rename, remove, make
// main), one menu's edit page and its save, the preview of what a caller
// sees, and the "Edit screen" step that opens the menu's screen in the
// screen editor. Every change goes through the comment-keeping menus
// document, is checked before anything is written, keeps a dated copy of
// the old file, and is followed by a reload of the running settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "rules/settings/menusdoc.hpp"
#include "web/http.hpp"
#include "web/records.hpp"

namespace kestrove {

class WebRouter;
struct Server;

// The menu routes.
WebRouter menus_router();

// The folder of the dated copies of the files the menu editor replaces:
// "config-backup" in the data folder.
std::filesystem::path config_backup_dir(const Config& c);

// menus.toml as a document, or the "Menus" error page to answer with.
std::variant<MenusDoc, HttpResponse> menus_doc_for_page(const Config& c);

// What a save did: the problems that kept it from being written, or (when
// written) the reload's failure, which is logged and must be shown.
struct MenusSaveOutcome {
  std::vector<std::string> problems;
  std::string reload_failure;  // empty when the settings reloaded
};
// Checks and writes the document with its dated copy; when written, logs
// "web: menus.toml saved (LOG)" and reloads the running settings.
MenusSaveOutcome save_menus_and_reload(Server& server, MenusDoc& d, std::string_view log_text);

// ---- Pages, as blocking work (they read and write files) ---------------------------

// The list page's body (before the frame).
std::string menus_list_body(const Config& c, MenusDoc& d, const std::vector<std::string>& problems,
                            std::string_view message, std::string_view warning);
// GET /admin/menus and POST /admin/menus/op, after the sysop check.
HttpResponse menus_list_answer(Server& server);
HttpResponse menus_op_answer(Server& server, const web::menus::OpForm& f);

// The edit page of menu `n`: 404 when it is not a [[menu]] table.
HttpResponse menu_edit_page(const Config& c, MenusDoc& d, size_t n, const std::vector<std::string>& problems,
                            bool saved, std::string_view warning = {});
// GET /admin/menus/edit and POST /admin/menus/save, after the sysop check.
using MenuForm = std::map<std::string, std::string, std::less<>>;
HttpResponse menu_edit_answer(Server& server, const web::CodeQ& q);
HttpResponse menu_save_form(Server& server, const MenuForm& form);

// A prompt as the form shows it (Ctrl-A as "\1") and back.
std::string prompt_to_form(std::string_view prompt);
std::string prompt_from_form(std::string_view text);
// The form's item count: digits with an optional leading "+", else 0.
size_t parse_item_count(std::string_view text);
// The suggestion list of the action fields, as (value, label).
std::vector<std::pair<std::string, std::string>> menu_action_suggestions(const Config& c, MenusDoc& d);

// ---- Preview and menu screens --------------------------------------------------------

// The menu's items that are drawn (not hidden), in order.
std::vector<MenuItem> visible_menu_items(const Menu& m);
// The menu's drawn box as the text of an ANSI screen file.
std::string menu_box_ansi(const Menu& m);
// A menu screen's bytes as a sysop's call draws them: each @INCLUDE:@ (and
// @MENU:@, @TYPE:@) replaced by the screen it names, as deep and as many as
// a call goes; the @SYSONLY@ codes dropped and the text between them kept
// (a caller below level 90 does not see it) and listed in `sysop_only`;
// every other @-code left as written. `file` is the screen's own path.
struct MenuPreviewText {
  std::string text;
  std::vector<std::string> sysop_only;
  std::vector<std::filesystem::path> included;
};
MenuPreviewText menu_preview_text(const Config& c, std::string_view bytes, const std::filesystem::path& file);
// GET /admin/menus/preview and POST /admin/menus/screen, after the sysop
// check.
HttpResponse menu_preview_answer(Server& server, const web::CodeQ& q);
HttpResponse menu_screen_answer(Server& server, const web::menus::CodeForm& f);
// The file "Edit screen" writes for a screen name: the name and ".ans",
// leading "/" removed; none when it is not a relative path of plain names.
std::optional<std::string> menu_screen_file_name(std::string_view name);
// Creates the file with these bytes only when nothing is at the path (the
// parent folders made first); false, with nothing touched, when something
// is there already. A failed write removes what it made and throws.
bool create_file_exclusively(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrove
