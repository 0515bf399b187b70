// One lock for every writer of the settings files in this process (the
// sysop's editors, the echo area auto-add), so two edits never read the
// same old text and the later save drops the earlier change.
#pragma once

#include <mutex>

namespace kestrove {

inline std::mutex& settings_edit_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace kestrove
