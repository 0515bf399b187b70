/*
 * Keeps the functions that features register and hands them out again by name, key or slot. The
 * adding methods check what they are given and throw Error on an empty function, a taken name or
 * an unusable one, then move it into a map, a single slot or an ordered list. Lookups point into
 * the registry itself, so it must outlive their use. At start server_tasks gathers the lists for
 * the server, and session_registry serves the sessions.
 */
#include "session/registry.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "session/session.hpp"

namespace kestrove {

namespace {

// Refuses a second registration under one name: two features claiming one
// keyword or step is a build mistake, found at start instead of a feature
// silently going missing.
template <class Map, class Key, class Fn>
void add_once(Map& map, std::string_view what, Key key, Fn fn, std::string_view shown) {
  // An empty function in the map would be found by a lookup and returned as a non-null pointer,
  // and calling it would throw std::bad_function_call.
  if (!fn) throw Error(fmt::format("{} {}: nothing to register", what, shown));
  // emplace leaves an existing entry alone, so the first registration stays when the second one
  // throws. The key may already be moved from by then, which is why the message uses shown.
  if (!map.emplace(std::move(key), std::move(fn)).second)
    throw Error(fmt::format("{} {} is registered twice", what, shown));
}

// The name maps compare with std::less<>, so a string_view is searched without building a
// std::string. The match is exact in case, and the pointer stays good while entries are added,
// since std::map does not move its nodes.
template <class Map>
auto find_in(const Map& map, std::string_view name) -> const typename Map::mapped_type* {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

template <class Fn>
void set_once(Fn& slot, Fn fn, std::string_view what) {
  if (!fn) throw Error(fmt::format("{}: nothing to register", what));
  if (slot) throw Error(fmt::format("{} is registered twice", what));
  slot = std::move(fn);
}

// False for empty text too. With 'a' to 'z', bytes outside ASCII fail whether char is signed or
// not.
bool all_of_range(std::string_view s, char lo, char hi) {
  for (char c : s)
    if (c < lo || c > hi) return false;
  return !s.empty();
}

}  // namespace

void Registry::add_action(std::string keyword, ActionFn run) {
  // The dispatcher looks up 3 to 11 letters, made lower case.
  if (keyword.size() < 3 || keyword.size() > 11 || !all_of_range(keyword, 'a', 'z'))
    throw Error(fmt::format("action {}: a keyword is 3 to 11 letters a-z", keyword));
  // The keyword is moved away in the next call, so the error text needs a copy that lives until
  // that call returns.
  const std::string shown = keyword;
  add_once(actions_, "action", std::move(keyword), std::move(run), shown);
}

void Registry::add_logon_step(std::string name, LogonStepFn run) {
  // A setting such as "door:X" is looked up as "door", so a name holding a colon would never be
  // found.
  if (name.empty() || name.find(':') != std::string::npos)
    throw Error(fmt::format("logon step \"{}\": a name without \":\"", name));
  const std::string shown = name;
  add_once(logon_steps_, "logon step", std::move(name), std::move(run), shown);
}

void Registry::add_at_code(std::string name, AtCodeFn value) {
  // The screens look codes up in upper case.
  for (char c : name)
    if (c >= 'a' && c <= 'z') throw Error(fmt::format("@-code {}: the name is upper case", name));
  if (name.empty()) throw Error("@-code: an empty name");
  const std::string shown = name;
  add_once(at_codes_, "@-code", std::move(name), std::move(value), shown);
}

void Registry::add_builtin_door(std::string kind, BuiltinDoorFn run) {
  if (kind.empty() || kind.find(':') != std::string::npos)
    throw Error(fmt::format("built-in door kind \"{}\": a name without \":\"", kind));
  const std::string shown = kind;
  add_once(builtin_doors_, "built-in door kind", std::move(kind), std::move(run), shown);
}

void Registry::add_menu_key(char32_t key, SessionFn run) {
  add_once(menu_keys_, "main menu key", key, std::move(run), std::to_string(uint32_t(key)));
}

void Registry::set_main_menu(SessionFn run) { set_once(main_menu_, std::move(run), "the main menu"); }
void Registry::set_door_runner(DoorRunFn run) { set_once(door_runner_, std::move(run), "the door runner"); }
void Registry::set_door_finder(DoorFindFn find) { set_once(door_finder_, std::move(find), "the door finder"); }
void Registry::set_door_sections(DoorSectionFn open) {
  set_once(door_sections_, std::move(open), "the door sections");
}
void Registry::set_scheduler(SchedulerFn run) { set_once(scheduler_, std::move(run), "the scheduler"); }

void Registry::add_call_state(CallStateHooks hooks) {
  // One hook is enough, since the code that walks the list tests each hook before calling it.
  if (!hooks.logged_on && !hooks.reloaded && !hooks.logging_off && !hooks.place && !hooks.move)
    throw Error("call state: nothing to register");
  call_states_.push_back(std::move(hooks));
}

void Registry::set_user_tools(UserTools tools) {
  if (!tools.editor || !tools.record_screen || !tools.inactive_users)
    throw Error("the user editor's tools: nothing to register");
  // All three tools are required above, so the editor alone tells whether the set is filled;
  // user_tools() relies on the same.
  if (user_tools_.editor) throw Error("the user editor's tools are registered already");
  user_tools_ = std::move(tools);
}

void Registry::set_msg_services(MsgServices ops) {
  if (!ops.show_header || !ops.move || !ops.edit_body)
    throw Error("the message services: nothing to register");
  if (msg_services_.show_header) throw Error("the message services are registered already");
  msg_services_ = std::move(ops);
}

void Registry::add_start_sweep(StartSweepFn sweep) {
  if (!sweep) throw Error("start sweep: nothing to register");
  start_sweeps_.push_back(std::move(sweep));
}

void Registry::add_listener(ListenerEntry listener) {
  if (!listener.run) throw Error(fmt::format("listener {}: nothing to register", listener.name));
  for (const auto& l : listeners_)
    if (l.name == listener.name) throw Error(fmt::format("listener {} is registered twice", l.name));
  listeners_.push_back(std::move(listener));
}

const ActionFn* Registry::action(std::string_view keyword) const { return find_in(actions_, keyword); }
const LogonStepFn* Registry::logon_step(std::string_view name) const { return find_in(logon_steps_, name); }
const AtCodeFn* Registry::at_code(std::string_view name) const { return find_in(at_codes_, name); }
const BuiltinDoorFn* Registry::builtin_door(std::string_view kind) const {
  return find_in(builtin_doors_, kind);
}
const SessionFn* Registry::menu_key(char32_t key) const {
  auto it = menu_keys_.find(key);
  return it == menu_keys_.end() ? nullptr : &it->second;
}

ServerTasks server_tasks(std::shared_ptr<const Registry> r) {
  ServerTasks t;
  t.listeners = r->listeners();
  t.scheduler = r->scheduler() ? *r->scheduler() : SchedulerFn(hold_event_queue);
  t.start_sweeps = r->start_sweeps();
  // Moved last, because the lines above still read through r.
  t.features = std::move(r);
  return t;
}

const Registry& session_registry(const Session& s) {
  // One shared empty registry, static so that the returned reference outlives the call; every
  // lookup in it gives null or an empty list.
  static const Registry none;
  return s.features ? *s.features : none;
}

}  // namespace kestrove
