// The sysop's user editor: a full-screen list of the accounts (find,
// filter by access string, add, delete or undelete, quick validation) and a
// form over one record; and, for terminals that can't show it, the
// line-mode record screen and the inactive-users list of the sysop menu.
// The screens are in useredit/screens.hpp.
#pragma once

namespace kestrove {

class Registry;

// The built-in door "useredit", and the editor, the record screen and the
// inactive-users list for the sysop menu (Registry::set_user_tools).
void register_useredit(Registry& r);

}  // namespace kestrove
