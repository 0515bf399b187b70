#include "session/doors.hpp"

#include "base/text.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// A free built-in door of a registered kind: its runner and the text after
// the kind's ":"; none for every other door.
const BuiltinDoorFn* builtin_runner(const Session& s, const Door& door, std::string_view& arg) {
  // A door that costs credits waits for the door runner, which charges for
  // it.
  const bool charged = door.cost > 0 && s.settings->main.credits.enabled;
  if (door.kind != DoorKind::Builtin || charged) return nullptr;
  const std::string_view builtin = door.builtin;
  const size_t colon = builtin.find(':');
  if (colon == std::string_view::npos) return nullptr;
  arg = builtin.substr(colon + 1);
  return session_registry(s).builtin_door(builtin.substr(0, colon));
}

}  // namespace

awaitable<void> run_door(Session& s, Door door) {
  if (const DoorRunFn* runner = session_registry(s).door_runner()) {
    co_await (*runner)(s, std::move(door));
    co_return;
  }
  std::string_view arg;
  if (const BuiltinDoorFn* run = builtin_runner(s, door, arg)) {
    if (s.user.level < door.level || !session_allows(s, door.access) ||
        (door.sysop_only && s.user.level < kSysopLevel))
      co_return;
    if (session_is_restricted(s, U'X')) {
      co_await term_print(s.term,
                          term_styled_line(s.term, Style::Refusal, "Doors are switched off for your account."));
      co_return;
    }
    // A script or menu that logged the caller off has set the session's
    // flag: the menu or logon step that started the door ends the call.
    co_await (*run)(s, std::string(arg));
    co_return;
  }
  co_await show_unknown_command(s, "door:" + door.code);
}

std::optional<Door> find_caller_door(Session& s, std::string_view code) {
  if (const DoorFindFn* find = session_registry(s).door_finder()) return (*find)(s, code);
  return std::nullopt;
}

awaitable<bool> open_door_section(Session& s, std::string code) {
  if (const DoorSectionFn* open = session_registry(s).door_sections()) {
    bool opened = co_await (*open)(s, std::move(code));
    co_return opened;
  }
  co_await show_unknown_command(s, "doorsection:" + code);
  co_return true;
}

}  // namespace kestrove
