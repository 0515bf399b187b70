// Stand-ins and borrowed helpers of the shell; see shell_hooks.hpp.
#include "shell/hooks.hpp"

#include <fmt/format.h>

#include "session/access.hpp"
#include "base/charset.hpp"
#include "shell/menus.hpp"
#include "shell/script.hpp"
#include "server/server.hpp"
#include "session/services.hpp"
#include "base/text.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

awaitable<void> show_unknown_command(Session& s, std::string_view action) {
  co_await term_print(s.term, fmt::format("\001n\001h\001rUnknown command {}.\001n\r\n", outside_text(action, 40)));
}

// ---- Screens ----------------------------------------------------------------------

awaitable<void> display_screen_text(Session& s, std::string_view bytes) {
  co_await display_screen_text(*s.screens, bytes, std::nullopt, false);
}

// ---- Doors ----------------------------------------------------------------------------

std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code) {
  auto by_code = [&](std::string_view c) -> const DoorSection* {
    for (const auto& s : sections)
      if (codes_equal(s.code, c)) return &s;
    return nullptr;
  };
  std::vector<const DoorSection*> chain;
  for (const DoorSection* at = by_code(code); at;) {
    bool seen = false;
    for (const DoorSection* c : chain) seen = seen || c == at;
    if (seen) break;
    chain.push_back(at);
    std::string_view parent = trim_unicode_space(at->parent);
    at = parent.empty() ? nullptr : by_code(parent);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += " \xC2\xBB ";
    out += (*it)->name;
  }
  return out;
}

awaitable<void> door_sections_menu(Session& s) { co_await show_unknown_command(s, "doors"); }

awaitable<bool> open_door_section(Session& s, std::string code) {
  co_await show_unknown_command(s, "doorsection:" + code);
  co_return true;
}

awaitable<void> run_door(Session& s, Door door) {
  // Until the door runner is built, the built-in doors that hand the caller
  // to a script or a menu run here, behind the door's own refusals. A door
  // that costs credits waits for the runner, which charges for it.
  const bool charged = door.cost > 0 && s.settings->main.credits.enabled;
  if (door.kind == DoorKind::Builtin && !charged) {
    const std::string_view builtin = door.builtin;
    const bool script = builtin.starts_with("script:");
    const bool menu = builtin.starts_with("menu:");
    if (script || menu) {
      if (s.user.level < door.level || !session_allows(s, door.access) ||
          (door.sysop_only && s.user.level < kSysopLevel))
        co_return;
      if (session_is_restricted(s, U'X')) {
        co_await term_print(s.term, "\001n\001h\001rDoors are switched off for your account.\001n\r\n");
        co_return;
      }
      // A script or menu that logged the caller off has set the session's
      // flag: the menu or logon step that started the door ends the call.
      if (script)
        co_await run_script_boxed(s, std::string(builtin.substr(7)));
      else
        co_await run_menu_boxed(s, std::string(trim_unicode_space(builtin.substr(5))));
      co_return;
    }
  }
  co_await show_unknown_command(s, "door:" + door.code);
}

}  // namespace kestrove
