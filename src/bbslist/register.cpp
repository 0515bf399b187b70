#include "bbslist/viewer.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_bbslist(Registry& r) {
  // Callers open the viewer from a menu or as the door section's built-in door.
  r.add_action("bbslist", action_of<show_bbs_list>);
  r.add_builtin_door("bbslist", logon_step_of<show_bbs_list>);
}

}  // namespace kestrove
