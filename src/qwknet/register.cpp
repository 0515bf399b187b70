/*
 * Registers the offline mail menu under the action name "qwk".
 */
#include "qwknet/qwknet.hpp"
#include "session/registry.hpp"

namespace kestrove {

void register_qwknet(Registry& r) {
  r.add_action("qwk", action_of<qwk_offline_menu>);
}

}  // namespace kestrove
