// The switch between the BBS's own oneliner wall and the shared InterBBS
// wall, as [oneliners] interbbs of kestrove.toml.
#pragma once

#include <filesystem>

namespace kestrove {

// Sets [oneliners] interbbs in the folder's kestrove.toml, keeping the rest
// of the file as it was (an [oneliners] table is made when there is none).
void config_set_interbbs_oneliners(const std::filesystem::path& folder, bool on);

}  // namespace kestrove
