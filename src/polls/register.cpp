/*
 * Registers the booth as an action and its offer as a logon step.
 */
#include "polls/polls.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_polls(Registry& r) {
  r.add_action("polls", action_of<polls_booth>);
  r.add_logon_step("polls", logon_step_of<polls_logon_step>);
}

}  // namespace kestrove
