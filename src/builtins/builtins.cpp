// Text files, and the helpers the built-in programs share.
#include "builtins/builtins.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "builtins/internal.hpp"
#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "term/display.hpp"
#include "base/fsutil.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "term/term.hpp"
#include "base/text.hpp"
#include "textkit/line.hpp"
#include "base/textfit.hpp"
#include "term/styled.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

namespace builtins {

// The text is converted first and padded afterwards, so the width applies to what is shown and not
// to the raw bytes. pad_cut_shown does the same but also cuts text that is too long.
std::string pad_shown(std::string_view raw, size_t width) {
  return pad_right(outside_text(raw, textkit::kLineChars), width);
}

std::string pad_cut_shown(std::string_view raw, size_t width) {
  return pad_cut(outside_text(raw, textkit::kLineChars), width);
}

// Shows a file and keeps a failure from ending the calling program: an error that ends the call
// goes up, any other Error is logged under `what` and the caller of this function carries on.
awaitable<void> show_sysop_file(Session& s, fs::path file, std::string_view what) {
  std::optional<Error> failed;
  try {
    co_await show_screen_file(*s.screens, file);
  } catch (const Error& e) {
    if (e.ends_call()) throw;
    failed = e;
  }
  if (failed) spdlog::warn("{}: {}", what, failed->joined());
}

}  // namespace builtins

using namespace builtins;

// ---- Text files ----------------------------------------------------------------

std::vector<fs::path> text_file_list(const Config& c) {
  std::vector<fs::path> files;
  for (const fs::path& base : {screens_dir(c), text_dir(c)}) {
    std::error_code ec;
    fs::directory_iterator it(find_folder_nocase(base, "textfiles"), ec);
    // A folder that is missing or can't be opened adds nothing, and the other one is still read.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A read error partway ends this folder's listing; the files found up to then stay in the
      // list.
      if (ec) break;
      // The entry's own kind: a link is not followed, so it is left out.
      std::error_code kind_ec;
      const fs::file_status st = it->symlink_status(kind_ec);
      if (kind_ec || !fs::is_regular_file(st)) continue;
      files.push_back(it->path());
    }
  }
  // Paths compare part by part.
  std::sort(files.begin(), files.end());
  return files;
}

std::string text_file_title(const fs::path& file) {
  // Only the last extension goes: "city_guide.v2.ans" becomes "city guide.v2". File names need not
  // be valid UTF-8, hence the conversion before the title reaches a terminal.
  std::string title = lossy_utf8(file.stem().string());
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

awaitable<void> text_files(Session& s) {
  Term& t = s.term;
  // Reading folders can block, so it goes through run_blocking. The lambda carries its own copy of
  // the settings pointer and does not reach into the session.
  auto list = [settings = s.settings] { return text_file_list(*settings); };
  const std::vector<fs::path> files = co_await run_blocking(std::move(list));
  if (files.empty()) {
    const std::string none = term_styled_line(t, Style::Notice, "There are no text files here yet.");
    co_await term_print(t, none);
    co_return;
  }
  // The folders are not read again while the caller stays here, so a number means the same file on
  // every turn.
  for (;;) {
    const std::string heading = "\r\n" + term_styled_line(t, Style::Heading, "Text files");
    co_await term_print(t, heading);
    for (size_t i = 0; i < files.size(); ++i)
      co_await term_print_line(t, fmt::format("\001h\001y{:3}\001n\001r: \001w{}", i + 1,
                                              text_file_title(files[i])));
    const std::string which = fmt::format("\r\n{0}Which or \001hQ{0}uit: {1}", term_style(t, Style::Prompt),
                                          term_style(t, Style::Input));
    co_await term_print(t, which);
    // No number means quit. The index below relies on an answer from 1 to files.size().
    const std::optional<uint64_t> n = co_await term_get_number(t, files.size(), std::nullopt);
    if (!n) co_return;
    term_cls(t);
    co_await show_sysop_file(s, files[*n - 1], "text files");
    co_await term_pause(t);
  }
}

// One name can stand for different behaviour in the three tables. "bulletins" passes true only as
// a logon step, which brings the unseen logon bulletins first, and "automsg" only shows the
// message at logon but opens the menu as an action or a door.
void register_builtins(Registry& r) {
  r.add_action("who", action_of<show_whos_online>);
  r.add_action("nodemsg", action_of<send_node_message>);
  r.add_action("bulletins", action_of<show_bulletins, false>);
  r.add_action("gazette", action_of<show_gazette>);
  r.add_action("lastcallers", action_of<show_last_callers>);
  r.add_action("automsg", action_of<automsg_menu>);
  r.add_action("userconfig", action_of<user_settings>);
  r.add_action("userlist", action_of<show_user_list>);
  r.add_action("info", action_of<info_menu>);
  r.add_action("textfiles", action_of<text_files>);

  r.add_logon_step("bulletins", logon_step_of<show_bulletins, true>);
  r.add_logon_step("gazette", logon_step_of<show_gazette>);
  r.add_logon_step("automsg", logon_step_of<show_automsg>);
  r.add_logon_step("lastcallers", logon_step_of<show_last_callers>);

  // The built-in doors of the door sections that start these programs.
  r.add_builtin_door("bulletins", logon_step_of<show_bulletins, false>);
  r.add_builtin_door("gazette", logon_step_of<show_gazette>);
  r.add_builtin_door("lastcallers", logon_step_of<show_last_callers>);
  r.add_builtin_door("who", logon_step_of<show_whos_online>);
  r.add_builtin_door("automsg", logon_step_of<automsg_menu>);
  // Wrapped by hand: the door's string argument is not used. The manager is registered as a door
  // alone, with no action or logon step of that name.
  r.add_builtin_door("bulletinmgr", [](Session& s, std::string) -> awaitable<void> { co_await bulletin_manager(s); });
}

}  // namespace kestrove
