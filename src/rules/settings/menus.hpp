// The sysop's own menus as data, the [[menu]] tables of menus.toml: the
// vocabulary of item actions (parsing, descriptions), reading the file, and
// the check of a whole list of menus against the settings. No caller here:
// the runner that shows menus is the shell's (shell/menus.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace kestrove {


// ---- Actions ------------------------------------------------------------------

// What a keyword takes after its colon.
enum class ActionArg : uint8_t { None, Optional, MenuCode, DoorCode, SectionCode, ScreenName, ScriptName };

struct MenuActionRow {
  std::string_view name;  // lower-case ASCII
  ActionArg arg;
  std::string_view description;
};

// The 44 keywords an item's action may use, in their fixed order.
const std::array<MenuActionRow, 44>& menu_action_table();
// The row of a keyword (already lower-cased); none when there is none.
const MenuActionRow* find_menu_action_row(std::string_view name);

// A parsed item action. `text` is the code, door, section, screen or script
// name as written, or for Builtin the lower-cased keyword with ":" and the
// room for a groupchat with one.
struct MenuAction {
  enum class Kind : uint8_t {
    OpenMenu, Back, DoorSections, OpenSection, RunDoor, ShowScreen, Logoff, RunScript, Builtin,
  };
  Kind kind = Kind::Builtin;
  std::string text;
  bool operator==(const MenuAction&) const = default;
};

// Either an action or the plain text of what is wrong with it.
struct MenuActionParse {
  std::optional<MenuAction> action;
  std::string error;  // set exactly when action is empty
  explicit operator bool() const noexcept { return action.has_value(); }
};

MenuActionParse parse_menu_action(std::string_view text);
// A short lower-case text for previews and editors ("opens menu games").
std::string describe_menu_action(const MenuAction& a, const Config& c);

// The script file of a script menu: the menus folder, the name and ".rhai".
// Nothing is looked at on disk.
std::filesystem::path menu_script_path(const Config& c, std::string_view name);
// Whether that script exists as a regular file (find_menu_script: the exact
// name, then the name in any letter case in the menus folder).
bool menu_script_exists(const Config& c, std::string_view name);
// The script file of a script name in the menus folder: the name as given
// with ".rhai" (an empty name is the file ".rhai"), the exact name first,
// then a case-insensitive match for a plain file name. Only a regular file
// counts (links followed): none for a folder, a missing file, one that cannot
// be examined, and for names that would leave the menus folder (absolute, or
// with a ".." part). Reads the disk on every call.
std::optional<std::filesystem::path> find_menu_script(const Config& c, std::string_view name);

// Every problem of the menus against the settings, in the order found;
// empty when all is well. Never fails.
std::vector<std::string> validate_menus(const std::vector<Menu>& menus, const Config& c);

// The names of a section and its parents, top first, joined by " » ".
std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code);
// The door sections below `parent`, depth first, as (depth, section); with
// an empty parent and depth 0 the whole tree. Loops of parents and sections
// that name no section are left out; depths stop at 32.
void door_section_walk(const std::vector<DoorSection>& sections, std::string_view parent,
                       unsigned depth, std::vector<std::pair<unsigned, const DoorSection*>>& out);

// ---- Reading menus.toml ---------------------------------------------------------

// menus.toml of the menus folder; an absent file gives no menus. Errors
// carry "reading menus.toml" or "in menus.toml".
std::vector<Menu> load_menus(const Config& c);
// The same, kept while menus.toml is unchanged (base/file_cache.hpp): a
// question costs a `stat`, and an edit counts at the next one. It looks at
// the disk: from the blocking pool, never a loop thread.
std::shared_ptr<const std::vector<Menu>> cached_menus(const Config& c);

// The first menu whose code equals `code` trimmed, ASCII letters without
// case; none when there is none. The pointer is into `menus`.
const Menu* find_menu(const std::vector<Menu>& menus, std::string_view code);

// What `kestrove check` reports of the menus: the load error printed whole
// (and nothing else), or every problem of validate_menus.
std::vector<std::string> menus_check_problems(const Config& c);

}  // namespace kestrove
