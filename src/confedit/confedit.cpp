#include "confedit/confedit.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "confedit/screens.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "term/term.hpp"

namespace kestrove {

using boost::asio::awaitable;

awaitable<std::optional<std::string>> confedit_load(ConfigDocs& docs, std::filesystem::path folder) {
  try {
    auto load = [folder = std::move(folder)] { return load_config_documents(folder); };
    docs = co_await run_blocking(std::move(load));
  } catch (const std::exception& e) {
    co_return to_error(e).joined();
  }
  co_return std::nullopt;
}

awaitable<void> confedit_entry(Session& s) {
  if (s.user.level < 90) {
    const std::string refused =
        fmt::format("{}Configuration is for the sysop.{}\r\n",
                    term_style(s.term, Style::Refusal), term_style(s.term, Style::Plain));
    co_await term_print(s.term, refused);
    co_return;
  }
  session_set_activity(s, "in Configuration");
  std::shared_ptr<const Config> snapshot = s.server ? current_config(*s.server) : s.settings;
  if (!snapshot) co_return;
  ConfigDocs docs;
  const std::optional<std::string> unreadable = co_await confedit_load(docs, snapshot->home);
  if (unreadable) {
    std::string line = fmt::format("{}Can't read the settings: {}{}\r\n",
                                   term_style(s.term, Style::Refusal), *unreadable,
                                   term_style(s.term, Style::Plain));
    co_await term_print(s.term, line);
    co_return;
  }
  std::string title = fmt::format("Kestrove Configuration \u2502 {}", snapshot->main.bbs.name);
  std::optional<UiScreen> screen = co_await ui_begin(s.term, title);
  if (!screen) co_return;
  ConfeditCtx ctx{s.server, s.db, s.node, [&s] { session_refresh_settings(s); }};
  std::optional<Error> failed;
  try {
    co_await confedit_menu(*screen, docs, ctx);
  } catch (const Error& e) {
    failed = e;
  }
  // A failure to close the screen is what the caller hears of.
  co_await ui_end(*screen);
  // What the sysop saved applies to this session at once.
  session_refresh_settings(s);
  if (failed) throw *failed;
}

void register_confedit(Registry& r) {
  r.add_builtin_door("config", [](Session& s, std::string) -> awaitable<void> { co_await confedit_entry(s); });
}

}  // namespace kestrove
