// Stand-ins and borrowed helpers of the shell; see shell_hooks.hpp.
#include "shell_hooks.hpp"

#include <fmt/format.h>

#include "charset.hpp"
#include "menus.hpp"
#include "server.hpp"
#include "session.hpp"
#include "term.hpp"

using boost::asio::awaitable;

namespace kestrove {

awaitable<void> show_unknown_command(Session& s, std::string_view action) {
  co_await term_print(s.term, fmt::format("\001n\001h\001rUnknown command {}.\001n\r\n", action));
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
  co_await show_unknown_command(s, "door:" + door.code);
}

// ---- Scripts ----------------------------------------------------------------------------

awaitable<bool> run_script(Session& s, std::string name) {
  if (!menu_script_exists(*s.settings, name)) {
    co_await term_print(s.term,
                        fmt::format("\001n\001h\001rThere is no menu called {}.\001n\r\n", name));
    co_return true;
  }
  co_await show_unknown_command(s, "script:" + name);
  co_return true;
}

awaitable<void> run_script_boxed(Session& s, std::string name) {
  co_await run_script(s, std::move(name));
}

}  // namespace kestrove
