// The action dispatcher, the built-in main menu and the prompt display.
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/call.hpp"
#include "session/doors.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "shell/menus.hpp"
#include "shell/script.hpp"
#include "term/display.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

// The process log of this module.
constexpr auto shell_log = &module_logger<"kestrove::shell">;

// The caller sees this one text whatever went wrong; the cause goes only to the process log and
// the activity log.
constexpr std::string_view kActionFailed =
    "That could not be read or saved just now (the sysop can see why in the log). Please try again later.";

// ---- The shell's own actions ------------------------------------------------------

awaitable<bool> act_door(ActionCall& c) {
  // A code that names no door is passed over in silence and the call goes on. The entry is copied
  // out of the settings because run_door takes a Door of its own, which stays valid while the door
  // is suspended, however long that lasts.
  Session& s = c.s;
  const Door* d = find_door(*s.settings, c.arg);
  if (!d) co_return true;
  Door copy = *d;
  co_await run_door(s, std::move(copy));
  co_return true;
}

// A name found in menus.toml wins over a script of the same name; only a name the file does not
// hold reaches run_script. Either way the answer is handed back unchanged, so a menu or script
// that gives false ends the call through the dispatcher.
awaitable<bool> act_menu(ActionCall& c) {
  Session& s = c.s;
  // A menus.toml that does not read is the action's failure (logged and
  // shown by the dispatcher), not a file without the menu: the name must
  // not be taken for a script's.
  std::shared_ptr<const std::vector<Menu>> menus = co_await menus_now(s.settings);
  if (find_menu(*menus, c.arg)) {
    bool go_on = co_await run_menu(s, std::string(c.arg));
    co_return go_on;
  }
  bool go_on = co_await run_script(s, std::string(c.arg));
  co_return go_on;
}

// False is the dispatcher's "end the call" answer, so nothing else has to be done here.
awaitable<bool> act_logoff(ActionCall&) { co_return false; }

// The "script" logon step, and the built-in doors that hand the caller to
// a script or a menu.
awaitable<void> script_step(Session& s, std::string name) { co_await run_script_boxed(s, std::move(name)); }
// The spaces around the code are cut, so a door written "menu: games" opens the menu "games".
awaitable<void> menu_door(Session& s, std::string code) {
  co_await run_menu_boxed(s, std::string(trim_unicode_space(code)));
}

}  // namespace

// Action keywords must be registered in lower case and be 3 to 11 characters long:
// shell_run_action lower-cases what it looks up and does not ask the registry about any other
// length.
void register_shell(Registry& r) {
  r.add_action("door", act_door);
  r.add_action("menu", act_menu);
  r.add_action("logoff", act_logoff);
  r.add_logon_step("script", script_step);
  r.add_builtin_door("script", script_step);
  r.add_builtin_door("menu", menu_door);
  r.set_main_menu(builtin_main_menu);
}

awaitable<bool> shell_run_action(Session& s, std::string_view action) {
  // Only the first colon splits, so "door:a:b" gives the keyword "door" and the argument "a:b".
  // Without a colon, substr takes the whole text as the keyword and the argument is empty.
  const size_t colon = action.find(':');
  const std::string_view keyword = action.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
  const ActionFn* run = nullptr;
  if (keyword.size() >= 3 && keyword.size() <= 11) run = session_registry(s).action(ascii_lower(keyword));
  if (!run) {
    co_await show_unknown_command(s, action);
    co_return true;
  }
  // The one place an action's failure stops: logged with the action and
  // its cause, and the caller told in a line, and the call goes on. What
  // ends the call (a hang-up, the time up, the session stopped) passes.
  ActionCall call{s, action, arg};
  // Stays true when the action throws an error that is stopped below, so a failed action never
  // logs the caller off.
  bool go_on = true;
  // The failure is kept here and dealt with after the handlers, because C++ does not allow
  // co_await inside a catch block and both the activity log and the terminal need it.
  std::optional<Error> failed;
  try {
    go_on = co_await (*run)(call);
  } catch (const Error& e) {
    if (e.ends_call()) throw;
    // Errors that do not end the call are only remembered; the rest have left by the throw above.
    failed = e;
  } catch (const boost::system::system_error&) {
    // This handler has to stand before the one for std::exception, from which system_error
    // derives; otherwise a lost connection would be logged as a failed action and the call would
    // go on.
    throw;  // the connection or the runtime: the session ends the call
  } catch (const std::exception& e) {
    failed = to_error(e);
  }
  if (failed) {
    const std::string line = fmt::format("action {} failed: {}", action, failed->joined());
    spdlog::warn("node {}: {}", s.node, line);
    // The activity log gets a try of its own, so that a database which cannot be written still
    // lets the refusal line reach the caller. The process log already has the line by then.
    try {
      co_await db_log_async(s.db, s.node, line);
    } catch (const std::exception& e) {
      spdlog::warn("node {}: the activity log could not be written: {}", s.node, to_error(e).joined());
    }
    co_await term_print(s.term, "\r\n" + term_styled_line(s.term, Style::Refusal, kActionFailed));
  }
  co_return go_on;
}

awaitable<void> shell_show_screen(Session& s, std::string_view text) {
  // A prompt always shows, even after the caller stopped a listing.
  s.term.abort = false;
  co_await display_screen_text(*s.screens, encode_cp437(text), std::nullopt, false);
  co_await term_flush(s.term);
}

// ---- The built-in main menu ------------------------------------------------------

namespace {

// Ctrl-U, Ctrl-P and Ctrl-K are handled by cases in main_menu_key; a change there needs its line
// changed here too.
constexpr std::string_view kCtrlKeyHelp =
    "\001n\001h\001yCtrl-key menu\001n\r\n\001h\001wCtrl-U\001n  Who's online\r\n\001h\001wCtrl-P\001n  "
    "Send a private message to another node\r\n\001h\001wCtrl-C\001n  Stop a listing or "
    "command\r\n\001h\001wCtrl-K\001n  This menu\r\n";

// Expects the key already in upper case. The test for c below 0x80 must come before the cast to
// char: U+012F, for one, would be cut down to 0x2F and pass for "/".
bool echoes(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c < 0x80 && std::string_view("/*{}[]#&!?;").find(char(c)) != std::string_view::npos);
}

// Changes ASCII letters only ('a', 97, becomes 'A', 65); any other character comes back as it is.
char32_t upper_ascii(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Serves both as the echo of a key and as the leading digit handed to the number entries.
std::string typed_char_text(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

// The number typed: the digit from the menu, if any, then the line; an
// empty text is 0.
std::optional<uint64_t> entry_number(std::string_view digit, std::string_view line) {
  // The digit that opened the entry belongs to the number: "1" from the menu and "2" from the line
  // give 12. The empty text becomes 0, which is below each range, so the caller gets the range
  // notice rather than a silent return.
  std::string text = std::string(digit) + std::string(line);
  if (text.empty()) return 0;
  return parse_digits(text);
}

// The area-number entry; false when the text was no number (no redraw).
awaitable<bool> area_number_entry(Session& s, std::string_view digit) {
  // With a digit there is no prompt, because main_menu_key has already echoed that digit and the
  // line simply continues it.
  if (digit.empty())
    co_await term_print(s.term, "\r\n\001n\001h\001yArea number\001n (\001h*\001n at the menu lists them): ");
  std::string line = co_await term_get_line(s.term, "", 4, LineOpts::digits);
  auto n = entry_number(digit, line);
  if (!n) co_return false;
  const auto& groups = s.settings->groups;
  CallPlace place = session_place(s);
  // The stored group is checked before it is used as an index. One past the end of the groups
  // gives a bound of 0, which no number can meet.
  const size_t bound = place.area_group < groups.size() ? groups[place.area_group].area.size() : 0;
  if (*n >= 1 && *n <= bound) {
    // Callers count from 1 and the index from 0, so area 12 is stored as 11. The group in the
    // place stays as it was.
    place.area_index = size_t(*n - 1);
    session_move_to(s, place);
  } else {
    co_await term_print(s.term,
                        term_styled_line(s.term, Style::Notice, fmt::format("This group has areas 1 to {}.", bound)));
  }
  // A number out of range also counts as read, so the menu is drawn again after the notice.
  co_return true;
}

awaitable<bool> group_number_entry(Session& s, std::string_view digit) {
  const size_t count = s.settings->groups.size();
  // Unlike the area entry this prompts in both cases, since slash_command has ended the line after
  // the key. The digit is therefore repeated behind the prompt: "/2" shows "2" there and the
  // typing goes on after it.
  co_await term_print(s.term, fmt::format("\001n\001h\001yGroup number\001n (1-{}): \001h{}", count, digit));
  std::string line = co_await term_get_line(s.term, "", 3, LineOpts::digits);
  auto n = entry_number(digit, line);
  if (!n) co_return false;
  if (*n >= 1 && *n <= count) {
    CallPlace place = session_place(s);
    place.area_group = size_t(*n - 1);
    // The old area index belongs to the group being left, so the new group starts at its first
    // area.
    place.area_index = 0;
    session_move_to(s, place);
  } else {
    co_await term_print(s.term,
                        term_styled_line(s.term, Style::Notice, fmt::format("There are groups 1 to {}.", count)));
  }
  co_return true;
}

// Runs a dispatcher keyword after the new line the key table asks for.
awaitable<void> key_action(Session& s, std::string_view keyword) {
  // The action's answer is not passed on. For builtin_loop the call ends by KeyOutcome::LogOff, by
  // the session's logging_off or by an exception.
  co_await term_print(s.term, "\r\n");
  co_await shell_run_action(s, keyword);
}

// What builtin_loop does after a key: draw the menu and prompt again, show only the prompt, or
// return and so end the main menu.
enum class KeyOutcome { Redraw, NoRedraw, LogOff };

awaitable<KeyOutcome> slash_command(Session& s) {
  Key k = co_await term_get_key(s.term);
  // A key that is no character becomes a space, which matches no case below and so ends in
  // NoRedraw.
  char32_t c = k.kind == KeyKind::Char ? upper_ascii(k.ch) : U' ';
  co_await term_print(s.term, typed_char_text(c) + "\r\n");
  switch (c) {
    // "/O" leaves at once, without the question that "O" alone asks.
    case 'O': co_return KeyOutcome::LogOff;
    case 'L': co_await shell_run_action(s, "who"); break;
    case 'A': co_await shell_run_action(s, "avatar"); break;
    case '*': co_await shell_run_action(s, "groups"); break;
    case '#': {
      bool read = co_await group_number_entry(s, "");
      co_return read ? KeyOutcome::Redraw : KeyOutcome::NoRedraw;
    }
    default:
      if (c >= '0' && c <= '9') {
        bool read = co_await group_number_entry(s, typed_char_text(c));
        co_return read ? KeyOutcome::Redraw : KeyOutcome::NoRedraw;
      }
      co_return KeyOutcome::NoRedraw;
  }
  co_return KeyOutcome::Redraw;
}

awaitable<KeyOutcome> main_menu_key(Session& s, Key k) {
  if (k.kind == KeyKind::Enter) co_return KeyOutcome::Redraw;
  if (k.kind == KeyKind::Ctrl) {
    switch (k.ch) {
      case 'K':
        co_await term_print(s.term, "\r\n");
        co_await term_print(s.term, kCtrlKeyHelp);
        // The pause keeps the help on the screen until the caller has read it, as the redraw that
        // follows clears it.
        co_await term_pause(s.term);
        co_return KeyOutcome::Redraw;
      case 'P':
        co_await key_action(s, "nodemsg");
        co_return KeyOutcome::Redraw;
      case 'U':
        co_await key_action(s, "who");
        co_return KeyOutcome::Redraw;
      default: co_return KeyOutcome::NoRedraw;
    }
  }
  if (k.kind != KeyKind::Char) co_return KeyOutcome::NoRedraw;

  const char32_t c = upper_ascii(k.ch);
  // The echo comes before the dispatch, so a key that is then refused, such as "!" below sysop
  // level, has been shown all the same.
  if (echoes(c)) co_await term_print(s.term, typed_char_text(c));
  std::string_view keyword;
  switch (c) {
    case 'N': keyword = "scan"; break;
    case 'J': keyword = "jump"; break;
    case 'R': keyword = "read"; break;
    case 'L': keyword = "list"; break;
    case 'P': keyword = "post"; break;
    case 'S': keyword = "scantoyou"; break;
    case 'F': keyword = "findtext"; break;
    case 'Q': keyword = "qwk"; break;
    case 'A': keyword = "automsg"; break;
    case '*': keyword = "areas"; break;
    case 'E': keyword = "email"; break;
    case 'D': keyword = "userconfig"; break;
    case 'U': keyword = "userlist"; break;
    case 'I': keyword = "info"; break;
    case 'T': keyword = "files"; break;
    case 'G': keyword = "textfiles"; break;
    case 'C': keyword = "chat"; break;
    case 'X': keyword = "doors"; break;
    case 'V': keyword = "polls"; break;
    case 'W': keyword = "who"; break;
    // These four keys go straight to the dispatcher, without the new line that key_action prints
    // first.
    case '{': co_await shell_run_action(s, "prevarea"); co_return KeyOutcome::Redraw;
    case '}': co_await shell_run_action(s, "nextarea"); co_return KeyOutcome::Redraw;
    case '[': co_await shell_run_action(s, "prevgroup"); co_return KeyOutcome::Redraw;
    case ']': co_await shell_run_action(s, "nextgroup"); co_return KeyOutcome::Redraw;
    case 'O': {
      co_await term_print(s.term, "\r\n");
      bool yes = co_await term_yes_no(s.term, "Do you wish to logoff", true);
      co_return yes ? KeyOutcome::LogOff : KeyOutcome::Redraw;
    }
    case '!':
      if (s.user.level < kSysopLevel) co_return KeyOutcome::NoRedraw;
      keyword = "sysop";
      break;
    case '?':
    case ';': co_return KeyOutcome::Redraw;
    case '#': {
      bool read = co_await area_number_entry(s, "");
      co_return read ? KeyOutcome::Redraw : KeyOutcome::NoRedraw;
    }
    case '/': {
      KeyOutcome o = co_await slash_command(s);
      co_return o;
    }
    default:
      // A feature's own key (the new-scan flags' "&"), for a program with no
      // action keyword.
      if (const SessionFn* run = session_registry(s).menu_key(c)) {
        co_await term_print(s.term, "\r\n");
        co_await (*run)(s);
        co_return KeyOutcome::Redraw;
      }
      // Digits are tried after the registered keys, so a feature that registered one gets it
      // first. Otherwise "1" opens the area entry and a following "2" makes it area 12.
      if (c >= '0' && c <= '9') {
        bool read = co_await area_number_entry(s, typed_char_text(c));
        co_return read ? KeyOutcome::Redraw : KeyOutcome::NoRedraw;
      }
      co_return KeyOutcome::NoRedraw;
  }
  // Only the cases that left the switch by break arrive here, and each of them has set a keyword.
  co_await key_action(s, keyword);
  co_return KeyOutcome::Redraw;
}

awaitable<void> builtin_loop(Session& s) {
  bool draw = true;
  for (;;) {
    // Checked on each round because an action, script or door run by the last key may have set the
    // flag.
    if (s.logging_off) co_return;
    session_check_put_off(s);
    session_refresh_settings(s);
    session_set_activity(s, "at the main menu");
    // Expert callers never get the menu screen, only the prompt. For the others a key that gave
    // NoRedraw skips the screen once.
    if (draw && !s.user.expert) {
      co_await term_pause_before_clear(s.term);
      term_cls(s.term);
      bool shown = co_await show_screen(s, "menu/main");
      if (!shown)
        co_await term_print(s.term, "\001n\001h\001yMain menu \001n(no menu/main screen found)\r\n");
    }
    draw = true;
    co_await term_print(s.term, "\r\n");
    co_await shell_show_screen(s, s.settings->main.bbs.main_prompt);
    Key k = co_await term_get_key(s.term);
    // Before the choice is acted on: a caller whose password was changed
    // elsewhere goes, whatever the key.
    co_await session_check_credentials(s);
    KeyOutcome o = co_await main_menu_key(s, k);
    if (o == KeyOutcome::LogOff) co_return;
    draw = o == KeyOutcome::Redraw;
  }
}

}  // namespace

// Tries the configured menu, then main.rhai, then the built-in loop. Only a configured menu that
// answers true leads to another round, which reads the settings again, so a changed main_menu
// takes effect there. Every other way out returns and ends the main menu.
awaitable<void> builtin_main_menu(Session& s) {
  for (;;) {
    // A logon step or a door may have ended the call already.
    if (s.logging_off) co_return;
    session_refresh_settings(s);
    const std::string name(trim_unicode_space(s.settings->main.bbs.main_menu));
    if (!name.empty() && !s.logging_off) {
      // Starts as an empty list rather than a null pointer, so find_menu has something to search
      // when the file could not be read. That failure then leads to the warning and the fallback
      // instead of ending the call.
      std::shared_ptr<const std::vector<Menu>> menus = std::make_shared<const std::vector<Menu>>();
      std::string problem;
      try {
        menus = co_await menus_now(s.settings);
      } catch (const std::exception& e) {
        problem = to_error(e).joined();
      }
      const Menu* m = find_menu(*menus, name);
      if (m && session_allows(s, m->access)) {
        // The entry points into the list, so both are let go together. run_menu needs only the
        // name, and the list is not held for as long as the caller stays in the menu.
        m = nullptr;
        menus.reset();
        bool go_on = co_await run_menu(s, name);
        if (go_on) continue;
        co_return;
      }
      // The problem is empty when the file was read but the menu is not in it or is closed to this
      // caller.
      shell_log()->warn(
          "shell: main menu {} is missing from menus.toml or not open to this caller ({}); using "
          "the built-in one",
          name, problem);
    }
    // The look at the disk runs on the blocking pool. The job holds its own copy of the settings
    // pointer, so it does not reach into the session from another thread.
    auto script_job = [c = s.settings] { return menu_script_exists(*c, "main"); };
    if (co_await run_blocking(std::move(script_job))) {
      co_await run_script_boxed(s, "main");
      co_return;
    }
    co_await builtin_loop(s);
    co_return;
  }
}

}  // namespace kestrove
