// The version texts built from constants of the build.
#pragma once

#include <string>

namespace kestrove {

// "Kestrove BBS for Linux  Version 0.3.7": the identification line.
std::string product_line();
// The identification line, two spaces and the notice.
std::string version_banner();

}  // namespace kestrove
