// Stand-ins and borrowed helpers of the shell; see shell_hooks.hpp.
#include "shell_hooks.hpp"

#include <fmt/format.h>

#include "access.hpp"
#include "charset.hpp"
#include "menus.hpp"
#include "script.hpp"
#include "session_services.hpp"
#include "text.hpp"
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

// ---- Message areas ----------------------------------------------------------------

namespace {

// The level and the access rule must both allow the group.
bool group_visible(const Session& s, const Group& g) {
  return s.user.level >= g.level && session_allows(s, g.access);
}

}  // namespace

bool area_readable(const Session& s, size_t group, const Area& a) {
  const auto& groups = s.settings->groups;
  // A group index past the end counts as not readable, and it is tested before it is used. An area
  // is also closed when its group is, whatever its own read level says.
  if (group >= groups.size() || !group_visible(s, groups[group])) return false;
  return s.user.level >= a.read_level && session_allows(s, a.read_access);
}

void step_area(Session& s, int step) {
  const auto& groups = s.settings->groups;
  if (s.area_group >= groups.size()) return;
  const auto n = int64_t(groups[s.area_group].area.size());
  if (n == 0) return;
  // The index is first brought into range, in case it lies past the end of the group. C++ keeps
  // the sign of a remainder, so with 5 areas a step of -1 from 0 gives -1, and adding 5 makes it
  // 4.
  int64_t v = (int64_t(s.area_index % size_t(n)) + step) % n;
  s.area_index = size_t(v < 0 ? v + n : v);
}

void step_group(Session& s, int step) {
  const auto& groups = s.settings->groups;
  const auto n = int64_t(groups.size());
  if (n == 0) return;
  const size_t start = s.area_group;
  // A start outside the groups is placed so that the first step lands on an end of the list: group
  // 0 going forward, the last one going back.
  int64_t pos = start < groups.size() ? int64_t(start) : (step > 0 ? n - 1 : 0);
  bool found = false;
  for (int64_t i = 0; i < n && !found; ++i) {
    // With a step of 1 or -1 the loop tries each group once and comes to the starting group last.
    // With 4 groups, 3 steps forward to 0.
    pos = ((pos + step) % n + n) % n;
    found = group_visible(s, groups[size_t(pos)]);
  }
  // When no group is visible the old one stays, but the area index goes back to 0 in either case.
  s.area_group = found ? size_t(pos) : start;
  s.area_index = 0;
}

// The first match in the order of the settings wins. The result points into the Config, so it may
// be used only while that Config lives.
std::optional<MsgAreaPlace> find_msg_area(const Config& c, std::string_view code) {
  for (size_t g = 0; g < c.groups.size(); ++g)
    for (size_t a = 0; a < c.groups[g].area.size(); ++a)
      if (codes_equal(c.groups[g].area[a].code, code))
        return MsgAreaPlace{g, a, &c.groups[g].area[a]};
  return std::nullopt;
}

std::vector<NewscanArea> newscan_areas(const Session& s) {
  std::vector<NewscanArea> out;
  const auto& groups = s.settings->groups;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const Area& a : groups[g].area)
      if (area_readable(s, g, a) && get_scan(s.db, s.user.id, a.code, a.default_scan))
        out.push_back(NewscanArea{g, a});
  return out;
}

awaitable<void> read_messages(Session& s, std::string, int64_t, bool) {
  co_await show_unknown_command(s, "read");
}

awaitable<void> list_messages(Session& s, std::string, int64_t) {
  co_await show_unknown_command(s, "list");
}

awaitable<void> msgs_show_new_counts(Session& s, size_t) {
  co_await show_unknown_command(s, "areas");
}

awaitable<void> show_message_header(Session& s, const Msg&) {
  co_await show_unknown_command(s, "read");
}

awaitable<void> edit_new_scan(Session& s) { co_await show_unknown_command(s, "&"); }

awaitable<void> read_email(Session& s, bool) { co_await show_unknown_command(s, "email"); }

awaitable<void> send_email(Session& s, std::optional<std::string>) {
  co_await show_unknown_command(s, "email");
}

// ---- Doors ----------------------------------------------------------------------------

std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code) {
  // An unknown code gives null, which ends the walk below: an unknown code at the start gives an
  // empty trail, an unknown parent cuts it there.
  auto by_code = [&](std::string_view c) -> const DoorSection* {
    for (const auto& s : sections)
      if (codes_equal(s.code, c)) return &s;
    return nullptr;
  };
  std::vector<const DoorSection*> chain;
  for (const DoorSection* at = by_code(code); at;) {
    bool seen = false;
    // Sections that name each other as parent would loop for ever, so the walk stops at the first
    // one met again. With A under B and B under A, the trail for A is "B » A".
    for (const DoorSection* c : chain) seen = seen || c == at;
    if (seen) break;
    chain.push_back(at);
    std::string_view parent = trim_unicode_space(at->parent);
    at = parent.empty() ? nullptr : by_code(parent);
  }
  std::string out;
  // The chain was gathered from the section upwards, so it is read backwards to put the outermost
  // name first. The separator is "»" in UTF-8.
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
  // Only built-in doors without a charge are looked at here; all others go to the line at the end.
  if (door.kind == DoorKind::Builtin && !charged) {
    const std::string_view builtin = door.builtin;
    const bool script = builtin.starts_with("script:");
    const bool menu = builtin.starts_with("menu:");
    if (script || menu) {
      // A door the caller may not open returns without a word, while the restriction below is
      // explained to the caller.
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
