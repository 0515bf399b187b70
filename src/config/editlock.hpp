// One lock for every writer of the settings files in this process (the
// sysop's editors, the web pages, the echo area auto-add), so two edits never
// read the same old text and the later save drops the earlier change.
// Recursive: a page holds it from its read to its write and the checked save
// it calls takes it again on the same thread.
#pragma once

#include <mutex>

namespace kestrove {

inline std::recursive_mutex& settings_edit_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace kestrove
