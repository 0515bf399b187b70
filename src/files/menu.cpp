// The file section's hot-key menu and the area chooser.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "db/call.hpp"
#include "db/files.hpp"
#include "db/users.hpp"
#include "files/files.hpp"
#include "files/internal.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "session/services.hpp"
#include "shell/shell.hpp"
#include "term/term.hpp"
#include "term/styled.hpp"

namespace kestrove {

using boost::asio::awaitable;

namespace {

// The keys of the built-in menu, under its heading.
constexpr std::string_view kBuiltinMenuKeys =
    "\x01h\x01yL\x01n List files       \x01h\x01yN\x01n New files since your last call   "
    "\x01h\x01yF\x01n Find files\r\n"
    "\x01h\x01yD\x01n Download         \x01h\x01yB\x01n Download your batch queue        "
    "\x01h\x01yU\x01n Upload\r\n"
    "\x01h\x01yI\x01n File details     \x01h\x01y*\x01n List file areas    "
    "\x01h\x01y{ }\x01n Previous/next area\r\n"
    "\x01h\x01yP\x01n Protocol         \x01h\x01yQ\x01n Back to the main menu\r\n";


// What a key leaves the menu loop to do.
enum class After { NextPass, Quiet, Leave };

// Hands an action to the dispatcher (features of other modules); a "leave"
// answer there becomes the log-off request here.
awaitable<After> dispatch(Session& s, std::string_view action) {
  // A false answer means the caller is leaving: the request is set on the session for the code
  // above, and Leave ends the menu loop.
  const bool go_on = co_await shell_run_action(s, action);
  if (!go_on) s.logging_off = true;
  co_return go_on ? After::NextPass : After::Leave;
}

awaitable<After> choose_protocol(Session& s) {
  co_await term_print(s.term, "\x01n\x01yZ\x01nmodem, \x01yY\x01nmodem or \x01yX\x01nmodem: ");
  const char32_t k = co_await term_get_key_from(s.term, "ZYX", U'Z');
  // Copied before the change, because save_user_changes is given the row as it was and as it is
  // now.
  const User before = s.user;
  s.user.protocol = std::string(1, char(k));
  co_await db_call(save_user_changes, s.db, before, s.user);
  co_return After::NextPass;
}

awaitable<After> slash_key(Session& s) {
  const char32_t k = co_await term_get_key_from(s.term, "*LODU", std::nullopt);
  // D and U are accepted keys without a case of their own; both end in the notice under default.
  switch (k) {
    case U'O': {
      const bool yes = co_await term_yes_no(s.term, "Log off now", false);
      if (yes) {
        s.logging_off = true;
        co_return After::Leave;
      }
      co_return After::NextPass;
    }
    case U'L': {
      After a = co_await dispatch(s, "who");
      co_return a;
    }
    case U'*':
      co_await choose_file_area(s);
      co_return After::NextPass;
    default:
      co_await term_print(s.term,
                          "\r\n" + term_styled_line(s.term, Style::Notice, "User-to-user transfers aren't available on this BBS."));
      co_return After::NextPass;
  }
}

// The keys that act on the files of the current area need the right to use it.
awaitable<const FileArea*> usable_current_area(Session& s) {
  // Null when the current index is past the end of the list, so it is tested before the access
  // rule is asked.
  const FileArea* a = current_file_area(s);
  if (a && may_download_area(s, *a)) co_return a;
  const std::string closed = term_styled_line(s.term, Style::Refusal, "You can't use the files of this area. Try another one.");
  co_await term_print(s.term, closed);
  co_return nullptr;
}

// Runs one of those keys' screens on a copy of the current area, when the
// caller may use it.
awaitable<void> on_usable_area(Session& s, awaitable<void> (*screen)(Session&, const FileArea&)) {
  const FileArea* a = co_await usable_current_area(s);
  if (!a) co_return;
  // The screen takes the area by reference and suspends many times; the copy lives in this
  // coroutine until the screen is done, even if the settings list is replaced meanwhile.
  const FileArea area = *a;
  co_await screen(s, area);
}

// Expects the key in upper case, as file_section hands it over. The answer steers the loop there:
// NextPass shows the menu again, Quiet only the prompt, and Leave ends the section.
awaitable<After> run_key(Session& s, char32_t key) {
  const size_t n = s.settings->file_areas.size();
  switch (key) {
    case U'L':
      {
        // Written out instead of using on_usable_area, because show_file_list also takes a filter
        // and gives back its rows; the null filter lists everything visible.
        const FileArea* a = co_await usable_current_area(s);
        if (a) {
          const FileArea area = *a;
          co_await show_file_list(s, area, nullptr);
        }
      }
      co_return After::NextPass;
    case U'S':
      co_await list_area_files(s, true);
      co_return After::NextPass;
    case U'F':
      co_await list_area_files(s, false);
      co_return After::NextPass;
    case U'N':
      co_await list_new_files(s);
      co_return After::NextPass;
    case U'E':
      co_await on_usable_area(s, show_file_details);
      co_return After::NextPass;
    case U'V':
      co_await on_usable_area(s, view_text_file);
      co_return After::NextPass;
    case U'D':
      co_await on_usable_area(s, download_by_name);
      co_return After::NextPass;
    case U'B':
      // Needs no usable current area: each batch entry carries the area it was picked in.
      co_await download_files(s);
      co_return After::NextPass;
    case U'U': {
      const FileArea area = *current_file_area(s);
      co_await upload_files(s, area);
      co_return After::NextPass;
    }
    case U'R': {
      const FileArea area = *current_file_area(s);
      co_await edit_own_upload(s, area);
      co_return After::NextPass;
    }
    case U'J':
    case U'*':
      co_await choose_file_area(s);
      co_return After::NextPass;
    case U'{':
    case U'<':
      // Adds n - 1 rather than subtracting 1, since the index is unsigned: from area 0 of 5, (0 +
      // 5 - 1) % 5 gives 4, the last one. The step may land on an area the caller can't use;
      // usable_current_area then refuses the keys that need it.
      file_state(s).area = (file_state(s).area + n - 1) % n;
      co_return After::NextPass;
    case U'}':
    case U'>':
      // From the last of 5 areas, (4 + 1) % 5 wraps to 0.
      file_state(s).area = (file_state(s).area + 1) % n;
      co_return After::NextPass;
    case U'P': {
      After a = co_await choose_protocol(s);
      co_return a;
    }
    case U'C': {
      After a = co_await dispatch(s, "chat");
      co_return a;
    }
    case U'I': {
      After a = co_await dispatch(s, "info");
      co_return a;
    }
    case U'!': {
      // Below the sysop's level the key behaves like an unknown one, without a message.
      if (s.user.level < kSysopLevel) co_return After::Quiet;
      After a = co_await dispatch(s, "sysop");
      co_return a;
    }
    case U'/': {
      After a = co_await slash_key(s);
      co_return a;
    }
    case U'O': {
      const bool yes = co_await term_yes_no(s.term, "Do you wish to logoff", true);
      if (yes) {
        // Both steps are needed: Leave alone only ends this section, as Q does, and the flag is
        // what asks for the log-off.
        s.logging_off = true;
        co_return After::Leave;
      }
      co_return After::NextPass;
    }
    case U'Q':
      co_return After::Leave;
    // Nothing to do here: the next pass draws the menu.
    case U'?':
      co_return After::NextPass;
    case U'T':
    case U'Z':
    case U'&':
    case U'[':
    case U']': {
      const std::string not_here = term_styled_line(s.term, Style::Notice, "That isn't available on this BBS.");
      co_await term_print(s.term, not_here);
      // Quiet keeps the next pass from clearing the notice off the screen with the menu.
      co_return After::Quiet;
    }
    default:
      co_return After::Quiet;
  }
}

// A count column wide enough for its number.
std::string right(std::string_view text, size_t width) {
  // The width is a minimum, so a longer number pushes the line out and is not cut.
  return fmt::format("{:>{}}", text, width);
}

}  // namespace

awaitable<void> file_section(Session& s) {
  if (session_is_restricted(s, U'T')) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, "The file section is switched off for your account."));
    co_return;
  }
  if (s.settings->file_areas.empty()) {
    co_await term_print(s.term, term_styled_line(s.term, Style::Notice, "There are no file areas."));
    co_return;
  }
  // The index may be left over from a longer list of areas. It is put back in range before the
  // loop, because the keys look the current area up by it.
  if (file_state(s).area >= s.settings->file_areas.size()) file_state(s).area = 0;

  bool show_menu = true;
  bool first_pass = true;
  for (;;) {
    session_check_put_off(s);
    session_set_activity(s, "in the file section");
    if (show_menu && !s.user.expert) {
      // Lets the caller read what the last key printed before the screen is cleared; on the first
      // pass there is nothing to wait for.
      if (!first_pass && s.term.lines >= 2) co_await term_pause(s.term);
      term_cls(s.term);
      const bool shown = co_await show_screen(s, "menu/transfer");
      if (!shown) {
        const std::string menu = term_styled_line(s.term, Style::Heading, "File transfer section") + "\r\n" +
                                 std::string(kBuiltinMenuKeys);
        co_await term_print(s.term, menu);
      }
    }
    // A quiet key hides the menu for one pass only. Enter goes round again with this still true,
    // so it brings the menu back.
    show_menu = true;
    first_pass = false;
    co_await term_print(s.term, "\r\n");
    co_await shell_show_screen(s, s.settings->main.bbs.file_prompt);

    const Key k = co_await term_get_key(s.term);
    if (k.kind == KeyKind::Enter) continue;
    // Tested before the kinds below, where this key would be passed over as one without a meaning.
    if (k == Key::ctrl('U')) {
      co_await term_print(s.term, "\r\n");
      After a = co_await dispatch(s, "who");
      if (a == After::Leave) co_return;
      continue;
    }
    if (k.kind != KeyKind::Char) {
      show_menu = false;
      continue;
    }
    char32_t c = k.ch;
    // Folds ASCII letters only, so "l" and "L" are one key while "{" or "*" go through as they
    // are.
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    co_await term_print(s.term, utf8_encode(c) + "\r\n");
    const After a = co_await run_key(s, c);
    if (a == After::Leave) co_return;
    if (a == After::Quiet) show_menu = false;
  }
}

awaitable<void> choose_file_area(Session& s) {
  co_await term_print(s.term, "\r\n\x01n\x01yNum \x01r│\x01y Files \x01r│\x01y Name\x01n\r\n");
  const bool sysop = s.user.level >= kSysopLevel;
  // All areas' counts in one trip to the database.
  const std::vector<std::pair<size_t, FileArea>> areas = usable_file_areas(s);
  // Works on copies, as it runs away from the session. It adds one count per area in the order of
  // `areas`, and the loop below relies on counts[i] belonging to areas[i]. The sysop's counts take
  // in files that file_visible_to would hide.
  auto count_job = [db = s.db, user = s.user, sysop, areas] {
    std::vector<size_t> counts;
    for (const auto& entry : areas) {
      size_t count = 0;
      for (const FileRec& r : files_in_area(db, entry.second.code))
        if (sysop || file_visible_to(r, user)) ++count;
      counts.push_back(count);
    }
    return counts;
  };
  const std::vector<size_t> counts = co_await db_call(std::move(count_job));
  // The number shown is the place in the full list plus one: with only the first and third areas
  // usable, the caller sees 1 and 3.
  for (size_t i = 0; i < areas.size(); ++i)
    co_await term_print(s.term, fmt::format("\x01h\x01y{}\x01n\x01r│\x01w{} \x01r│ \x01w{}\r\n",
                                            right(std::to_string(areas[i].first + 1), 3),
                                            right(std::to_string(counts[i]), 6), areas[i].second.name));
  co_await term_print(s.term, fmt::format("\r\n{p}Which, \x01hQ{p}uit or [\x01h{d}{p}]: {i}",
                                          fmt::arg("p", term_style(s.term, Style::Prompt)),
                                          fmt::arg("i", term_style(s.term, Style::Input)),
                                          fmt::arg("d", file_state(s).area + 1)));
  const std::optional<uint64_t> pick =
      co_await term_get_number(s.term, s.settings->file_areas.size(), std::nullopt);
  // No number, or 0, leaves the current area as it was.
  if (!pick || *pick == 0 || *pick > s.settings->file_areas.size()) co_return;
  const size_t index = size_t(*pick - 1);
  // The limit above is the full list, so the number of an unlisted area can be typed; the rule is
  // asked again and such a choice changes nothing.
  if (may_download_area(s, s.settings->file_areas[index])) file_state(s).area = index;
}

void register_files(Registry& r) {
  register_files_state(r);
  // The name under which the action dispatcher finds the section, as dispatch here finds "who" or
  // "chat".
  r.add_action("files", action_of<file_section>);
  r.add_start_sweep(sweep_upload_folders);
}

}  // namespace kestrove
