// The door forms: the configuration editor's field lists over one door or
// one door section of doors.toml.
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"

using boost::asio::awaitable;

namespace kestrove::menuedit_detail {

awaitable<void> door_menu_settings_form(MenuEditor& ed, size_t, std::string) {
  co_await problem(ed, "The door forms are not built yet.");
}

awaitable<void> door_form(MenuEditor& ed, size_t, size_t, std::string) {
  co_await problem(ed, "The door forms are not built yet.");
}

awaitable<std::optional<tomledit::Table>> ask_new_door(MenuEditor& ed, size_t) {
  co_await problem(ed, "The door forms are not built yet.");
  co_return std::nullopt;
}

}  // namespace kestrove::menuedit_detail
