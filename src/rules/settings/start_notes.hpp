// What the sysop is told when the server starts and by `kestrove check`
// beside the problems: the keys nothing reads, and the board's own details
// still left as `kestrove init` wrote them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace kestrove {

// One sentence naming the `[bbs]` keys among name, sysop and hostname that
// still hold the values of the starter kestrove.toml, or none when every
// one of them has been changed.
std::optional<std::string> starter_values_note(const Bbs& bbs);

// The lines `kestrove run` logs at start as warnings: each value the load
// refused ("Problem: " and refused_value_text), each key of the
// settings files that no reader knows ("FILE:LINE: unknown key KEY
// (skipped)", as `check` prints them), then the starter-values note.
std::vector<std::string> settings_start_notes(const Config& config);

}  // namespace kestrove
