#include "polls/polls.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_polls(Registry& r) {
  r.add_action("polls", action_of<polls_booth>);
  r.add_action("oneliners", action_of<oneliners_wall>);
  r.add_logon_step("polls", logon_step_of<polls_logon_step>);
  r.add_logon_step("oneliners", logon_step_of<oneliners_wall>);
  r.add_builtin_door("oneliners", [](Session& s, std::string) { return oneliners_wall(s); });
}

}  // namespace kestrove
