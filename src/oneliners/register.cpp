#include "oneliners/oneliners.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_oneliners(Registry& r) {
  r.add_action("oneliners", action_of<oneliners_wall>);
  r.add_logon_step("oneliners", logon_step_of<oneliners_wall>);
  r.add_builtin_door("oneliners", [](Session& s, std::string) { return oneliners_wall(s); });
}

}  // namespace kestrove
