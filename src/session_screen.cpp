// The one place the session finds and shows screen files.
#include <fstream>
#include <sstream>

#include "session.hpp"
#include "session_internal.hpp"

namespace kestrove {

std::optional<std::string> session_read_screen(const Config& c, std::string_view name) {
  for (const auto& dir : {screens_dir(c), text_dir(c)}) {
    for (const char* ext : {".msg", ".ans", ".asc", ".pcb", ".pip", ".txt"}) {
      std::ifstream in(dir / (std::string(name) + ext), std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in.bad()) return std::nullopt;
      return std::move(ss).str();
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> session_show_screen(Session& s, std::string_view name) {
  if (!s.settings) co_return false;
  std::optional<std::string> bytes = session_read_screen(*s.settings, name);
  if (!bytes) co_return false;
  s.term.abort = false;
  co_await term_print_bytes(s.term, *bytes);
  co_return true;
}

}  // namespace kestrove
