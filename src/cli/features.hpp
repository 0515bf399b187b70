// The one place that puts the features of this build into a registry.
#pragma once

#include <memory>

namespace kestrove {

class Registry;

// Every feature module's registrations: the session's and the shell's own,
// the listeners, the message bases, the file section and the built-in
// programs. A new feature adds its one register call here.
void register_features(Registry& r);

// A registry with all of them, for a command that runs the server.
std::shared_ptr<const Registry> build_features();

}  // namespace kestrove
