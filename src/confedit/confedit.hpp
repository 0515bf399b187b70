// The sysop's full-screen configuration editor: the six settings files
// edited in place (comments and layout kept), checked together, saved with
// a dated backup and taken up by the running BBS at once. The screens are
// in confedit/screens.hpp; the forms and lists it shares with the menu
// editor are in editforms/forms.hpp.
#pragma once

namespace kestrove {

class Registry;

// The built-in door "config".
void register_confedit(Registry& r);

}  // namespace kestrove
