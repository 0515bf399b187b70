// Built-in doors: a door's `builtin` text names one of the system's own
// features, which the modules that own them register as built-in door kinds.
#include <array>

#include "base/charset.hpp"
#include "doors/doors.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;

namespace kestrove::doors {

namespace {

constexpr std::array<std::string_view, 14> kWords = {
    "bulletins", "oneliners", "gazette",  "lastcallers", "who",      "automsg", "bbslist",
    "minefield", "vuzazodar", "useredit", "config",      "menuedit", "fileman", "bulletinmgr"};

}  // namespace

awaitable<void> run_builtin_door(Session& s, std::string text) {
  const Registry& r = session_registry(s);
  const BuiltinDoorFn* run = nullptr;
  std::string arg;
  for (std::string_view w : kWords)
    if (text == w) run = r.builtin_door(w);
  if (!run && text.size() >= 5 && text.starts_with("menu:")) {
    run = r.builtin_door("menu");
    arg = std::string(trim_unicode_space(std::string_view(text).substr(5)));
  } else if (!run && text.size() >= 7 && text.starts_with("script:")) {
    run = r.builtin_door("script");
    arg = text.substr(7);
  }
  if (!run) {
    // A word whose feature this build does not carry reads as unknown too.
    co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, "Unknown built-in program " + text + "."));
    co_return;
  }
  co_await (*run)(s, std::move(arg));
}

}  // namespace kestrove::doors
