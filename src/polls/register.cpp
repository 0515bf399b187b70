#include "polls/polls.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_polls(Registry& r) {
  r.add_action("polls", action_of<polls_booth>);
  r.add_action("oneliners", action_of<oneliners_wall>);
  r.add_logon_step("polls", logon_step_of<polls_logon_step>);
  // The "oneliners" logon step (oneliners_wall) is in the default logon
  // list; it is registered once the tests that pass through that list
  // answer the wall's question.
  r.add_builtin_door("oneliners", [](Session& s, std::string) { return oneliners_wall(s); });
}

}  // namespace kestrove
