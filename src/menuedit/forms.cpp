// The door forms: the configuration editor's field lists over one door or
// one door section of doors.toml, without its nested lists (the door menu
// screen lists the doors).
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "rules/settings/confedit_fields.hpp"
#include "editforms/forms.hpp"
#include "rules/settings/confedit_tables.hpp"

using boost::asio::awaitable;
using tomledit::KeyPath;

namespace kestrove::menuedit_detail {

awaitable<void> door_menu_settings_form(MenuEditor& ed, size_t section, std::string title) {
  KeyPath path = KeyPath().key("section").index(section);
  std::span<const TableListSpec* const> no_children;
  co_await edit_table_fields(screen(ed), ed.configs, std::move(path), std::move(title), kDoorSectionList.fields,
                             no_children, kDoorsDoc);
}

awaitable<void> door_form(MenuEditor& ed, size_t section, size_t door, std::string title) {
  KeyPath path = KeyPath().key("section").index(section).key("door").index(door);
  std::span<const TableListSpec* const> no_children;
  co_await edit_table_fields(screen(ed), ed.configs, std::move(path), std::move(title), kDoorList.fields, no_children,
                             kDoorsDoc);
}

awaitable<std::optional<tomledit::Table>> ask_new_door(MenuEditor& ed, size_t section) {
  const ConfigCodes codes = collect_config_codes(ed.configs);
  const KeyPath list = KeyPath().key("section").index(section).key("door");
  std::optional<tomledit::Table> door = co_await new_table_dialog(screen(ed), kDoorList, codes, ed.configs, list);
  co_return door;
}

}  // namespace kestrove::menuedit_detail
