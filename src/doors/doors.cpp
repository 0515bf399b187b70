/*
 * Hooks the door functions into the session registry, so that callers reach them through it rather
 * than by direct calls.
 */
#include "doors/doors.hpp"

#include "session/registry.hpp"
#include "session/session.hpp"

using boost::asio::awaitable;

namespace kestrove {

void register_doors(Registry& r) {
  CallStateHooks state;
  // A session with no door menu state leaves `p` untouched.
  state.place = [](const Session& s, CallPlace& p) {
    if (const DoorMenuState* st = s.state_if<DoorMenuState>()) p.door_menu_text = st->text;
  };
  r.add_call_state(std::move(state));
  // `d` is taken by value: the coroutine keeps its own door while suspended.
  r.set_door_runner([](Session& s, Door d) -> awaitable<void> { co_await doors::run_door(s, std::move(d)); });
  r.set_door_finder([](Session& s, std::string_view code) { return doors::find_door_by_code(s, code); });
  r.set_door_sections([](Session& s, std::string code) -> awaitable<bool> {
    bool opened = co_await doors::open_door_section(s, std::move(code));
    co_return opened;
  });
  // Gives true however the menu ended.
  r.add_action("doors", [](ActionCall& c) -> awaitable<bool> {
    co_await doors::door_sections_menu(c.s);
    co_return true;
  });
}

}  // namespace kestrove
