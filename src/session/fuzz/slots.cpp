// The two slots the telnet layer fills, for the fuzz target: kept as given,
// without the terminal and session code the program's own come with.
#include <mutex>
#include <string>

#include "session/session.hpp"
#include "term/term.hpp"

namespace kestrove {

void WindowSlot::store(uint16_t new_cols, uint16_t new_rows) {
  std::lock_guard lk(mutex);
  pending = true;
  cols = new_cols;
  rows = new_rows;
}

void TermTypeSlot::store(std::string text) {
  std::lock_guard lk(mutex_);
  text_ = std::move(text);
}

std::string TermTypeSlot::get() const {
  std::lock_guard lk(mutex_);
  return text_;
}

}  // namespace kestrove
