// The action dispatcher, the built-in main menu and the prompt display.
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <limits>

#include "session/avatars.hpp"
#include "builtins/builtins.hpp"
#include "base/charset.hpp"
#include "files/files.hpp"
#include "shell/menus.hpp"
#include "msgs/msgs.hpp"
#include "shell/script.hpp"
#include "session/session.hpp"
#include "db/call.hpp"
#include "shell/hooks.hpp"
#include "term/term.hpp"
#include "base/text.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

const Area* current_area(const Session& s) {
  const auto& groups = s.settings->groups;
  if (s.area_group >= groups.size()) return nullptr;
  const auto& areas = groups[s.area_group].area;
  return s.area_index < areas.size() ? &areas[s.area_index] : nullptr;
}

// ---- The dispatcher's table -----------------------------------------------------

struct ActionCall {
  Session& s;
  std::string_view action;  // the whole text, as given
  std::string_view arg;     // after the first ":", possibly empty
};

using ActionFn = awaitable<bool> (*)(ActionCall&);

struct ShellAction {
  std::string_view keyword;
  ActionFn run;
};

// An action whose feature this build does not carry yet.
awaitable<bool> unbuilt(ActionCall& c) {
  co_await show_unknown_command(c.s, c.action);
  co_return true;
}

// A feature that takes the session (and fixed arguments) and whose own
// result, if any, does not matter here.
template <auto F, auto... Args>
awaitable<bool> feature(ActionCall& c) {
  co_await F(c.s, Args...);
  co_return true;
}

// A feature that takes a chat room: the argument, or "Main" when it is empty.
template <auto F>
awaitable<bool> with_room(ActionCall& c) {
  std::string room(c.arg);
  if (room.empty()) room = "Main";
  co_await F(c.s, std::move(room));
  co_return true;
}

// For sysops only; anyone else gets the unknown-command text.
template <ActionFn F>
awaitable<bool> sysop_only(ActionCall& c) {
  if (c.s.user.level < kSysopLevel) {
    co_await show_unknown_command(c.s, c.action);
    co_return true;
  }
  bool go_on = co_await F(c);
  co_return go_on;
}

template <auto F, int Step>
awaitable<bool> stepping(ActionCall& c) {
  F(c.s, Step);
  co_return true;
}

awaitable<bool> act_read(ActionCall& c) {
  Session& s = c.s;
  const Area* a = current_area(s);
  std::string code = a ? a->code : std::string();
  int64_t last = co_await db_call(get_lastread, s.db, s.user.id, code);
  co_await read_messages(s, code, last, false);
  co_return true;
}

awaitable<bool> act_list(ActionCall& c) {
  Session& s = c.s;
  const Area* a = current_area(s);
  if (!a || !can_read_area(s, s.area_group, *a)) co_return true;
  const std::string code = a->code;
  const int64_t last = co_await db_call(get_lastread, s.db, s.user.id, code);
  const auto [count, highest] = co_await db_call(area_counts, s.db, code);
  if (highest == 0) {
    co_await term_print(s.term, "\001n\001h\001yNo messages in this area.\001n\r\n");
    co_return true;
  }
  const int64_t dflt = last >= highest ? highest : last + 1;
  co_await term_print(s.term, fmt::format("\001n\001yList messages from (1-{}) [\001h{}\001n\001y]: \001h\001w",
                                          highest, dflt));
  std::string line = co_await term_get_line(s.term, "", 6, LineOpts::digits);
  int64_t start = parse_signed(line).value_or(dflt);
  if (start < 1) start = 1;
  co_await list_messages(s, code, start);
  co_await term_print(s.term, fmt::format("\r\n\001n\001yRead from message number [\001h{}\001n\001y] or "
                                          "\001hQ\001n\001yuit: \001h\001w",
                                          start));
  line = co_await term_get_line(s.term, "", 6, LineOpts::upper);
  if (!line.empty() && line.front() == 'Q') co_return true;
  const int64_t from = parse_signed(line).value_or(start);
  const int64_t after = from == std::numeric_limits<int64_t>::min() ? from : from - 1;
  co_await read_messages(s, code, after, false);
  co_return true;
}

awaitable<bool> act_post(ActionCall& c) {
  co_await post_in_area(c.s, std::nullopt);
  co_return true;
}

awaitable<bool> act_scantoyou(ActionCall& c) {
  Session& s = c.s;
  bool shown = false;
  const std::vector<NewscanArea> areas = co_await load_newscan_areas(s);
  for (const NewscanArea& na : areas) {
    const int64_t last = co_await db_call(get_lastread, s.db, s.user.id, na.area.code);
    const auto to_you = co_await db_call(msgs_to_name_after, s.db, na.area.code, 0, s.user.alias);
    for (const Msg& m : to_you) {
      if (m.num <= last && m.read) continue;
      shown = true;
      co_await show_message_header(s, m);
      co_await db_call(mark_msg_read, s.db, m.id);
      bool more = co_await term_yes_no(s.term, "Continue", true);
      if (!more) co_return true;
    }
  }
  if (!shown) co_await term_print(s.term, "\001n\001h\001yNo new messages to you.\001n\r\n");
  co_return true;
}

awaitable<bool> act_areas(ActionCall& c) {
  co_await msgs_show_new_counts(c.s, c.s.area_group);
  co_return true;
}

awaitable<bool> act_groups(ActionCall& c) {
  Session& s = c.s;
  const auto& groups = s.settings->groups;
  std::string text = "\r\n\001n\001h\001wNum  Group\001n\r\n";
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    if (s.user.level < g.level || !session_allows(s, g.access)) continue;
    text += fmt::format("{}\001n\001h\001y{:3}  \001n\001w{:<20} \001c{}\001n\r\n",
                        i == s.area_group ? "\001h\001y*" : " ", i + 1, g.name, g.description);
  }
  co_await term_print(s.term, text);
  co_await term_print(s.term, fmt::format("\r\n\001n\001yWhich, \001hQ\001n\001yuit or [\001h{}\001n\001y]: \001h\001w",
                                          s.area_group + 1));
  // With no groups at all there is nothing to choose; the caller can still
  // answer, and an answer past the list changes nothing.
  auto n = co_await term_get_number(s.term, std::max<uint64_t>(1, groups.size()), std::nullopt);
  if (!n || *n > groups.size()) co_return true;
  s.area_group = size_t(*n - 1);
  s.area_index = 0;
  co_await msgs_show_new_counts(s, s.area_group);
  co_return true;
}

awaitable<bool> act_pickarea(ActionCall& c) {
  Session& s = c.s;
  co_await term_print(s.term, "\001n\001yArea number: \001h\001w");
  std::string line = co_await term_get_line(s.term, "", 4, LineOpts::digits);
  auto n = parse_unsigned(line);
  const auto& groups = s.settings->groups;
  if (!n || *n == 0 || s.area_group >= groups.size() || *n > groups[s.area_group].area.size())
    co_return true;
  s.area_index = size_t(*n - 1);
  co_return true;
}

awaitable<bool> act_jump(ActionCall& c) {
  Session& s = c.s;
  const std::vector<NewscanArea> areas = co_await load_newscan_areas(s);
  for (const NewscanArea& na : areas) {
    const int64_t last = co_await db_call(get_lastread, s.db, s.user.id, na.area.code);
    const int64_t fresh = co_await db_call(count_new_msgs, s.db, na.area.code, last);
    if (fresh < 1) continue;
    if (auto place = find_msg_area(*s.settings, na.area.code)) {
      s.area_group = place->group;
      s.area_index = place->area;
    }
    co_await term_print(s.term, fmt::format("\001n\001h\001yNow in \001w{}\001y.\001n\r\n", na.area.name));
    co_return true;
  }
  co_await term_print(s.term, "\001n\001h\001yNo areas with new messages.\001n\r\n");
  co_return true;
}

awaitable<bool> act_door(ActionCall& c) {
  Session& s = c.s;
  const Door* d = find_door(*s.settings, c.arg);
  if (!d) co_return true;
  Door copy = *d;
  co_await run_door(s, std::move(copy));
  co_return true;
}

awaitable<bool> act_menu(ActionCall& c) {
  Session& s = c.s;
  std::vector<Menu> menus;
  try {
    menus = load_menus(*s.settings);
  } catch (const std::exception&) {
    // A menus.toml that cannot be read counts as holding no menus here; the
    // menu runner reports it when it reads the file itself.
  }
  if (find_menu(menus, c.arg)) {
    bool go_on = co_await run_menu(s, std::string(c.arg));
    co_return go_on;
  }
  bool go_on = co_await run_script(s, std::string(c.arg));
  co_return go_on;
}

awaitable<bool> act_logoff(ActionCall&) { co_return false; }

// One row per keyword. A module that builds one of the `unbuilt` features
// changes its row to call it, e.g. {"files", feature<file_section>}.
const std::array<ShellAction, 40> kShellActions{{
    {"newscan", feature<new_message_scan, true>},
    {"scan", feature<new_message_scan, false>},
    {"read", act_read},
    {"list", act_list},
    {"post", act_post},
    {"email", feature<email_menu>},
    {"findtext", feature<message_search>},
    {"scantoyou", act_scantoyou},
    {"areas", act_areas},
    {"groups", act_groups},
    {"files", feature<file_section>},
    {"qwk", unbuilt},          // qwk_offline_menu
    {"who", feature<show_whos_online>},
    {"chat", unbuilt},         // chat_menu
    {"groupchat", unbuilt},    // with_room<chat_enter_room>
    {"pagesysop", unbuilt},    // page_sysop
    {"nodemsg", feature<send_node_message>},
    {"oneliners", unbuilt},    // oneliners_wall
    {"bulletins", feature<show_bulletins, false>},
    {"gazette", feature<show_gazette>},
    {"lastcallers", feature<show_last_callers>},
    {"bbslist", unbuilt},      // show_bbs_list
    {"automsg", feature<automsg_menu>},
    {"polls", unbuilt},        // polls_booth
    {"userconfig", feature<user_settings>},
    {"userlist", feature<show_user_list>},
    {"info", feature<info_menu>},
    {"textfiles", feature<text_files>},
    {"avatar", feature<avatar_settings>},
    {"sysop", sysop_only<unbuilt>},  // sysop_only<feature<sysop_menu>>
    {"jump", act_jump},
    {"nextarea", stepping<step_area, +1>},
    {"prevarea", stepping<step_area, -1>},
    {"nextgroup", stepping<step_group, +1>},
    {"prevgroup", stepping<step_group, -1>},
    {"pickarea", act_pickarea},
    {"door", act_door},
    {"doors", feature<door_sections_menu>},
    {"menu", act_menu},
    {"logoff", act_logoff},
}};

const ShellAction* find_shell_action(std::string_view keyword) {
  for (const auto& row : kShellActions)
    if (row.keyword == keyword) return &row;
  return nullptr;
}

}  // namespace

bool shell_has_action(std::string_view keyword) { return find_shell_action(keyword) != nullptr; }

awaitable<bool> shell_run_action(Session& s, std::string_view action) {
  const size_t colon = action.find(':');
  const std::string_view keyword = action.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
  const ShellAction* row = nullptr;
  if (keyword.size() >= 3 && keyword.size() <= 11) row = find_shell_action(ascii_lower(keyword));
  ActionCall call{s, action, arg};
  if (!row) {
    bool go_on = co_await unbuilt(call);
    co_return go_on;
  }
  bool go_on = co_await row->run(call);
  co_return go_on;
}

awaitable<void> shell_show_screen(Session& s, std::string_view text) {
  // A prompt always shows, even after the caller stopped a listing.
  s.term.abort = false;
  co_await display_screen_text(s, encode_cp437(text));
  co_await term_flush(s.term);
}

// ---- The built-in main menu ------------------------------------------------------

namespace {

constexpr std::string_view kCtrlKeyHelp =
    "\001n\001h\001yCtrl-key menu\001n\r\n\001h\001wCtrl-U\001n  Who's online\r\n\001h\001wCtrl-P\001n  "
    "Send a private message to another node\r\n\001h\001wCtrl-C\001n  Stop a listing or "
    "command\r\n\001h\001wCtrl-K\001n  This menu\r\n";

bool echoes(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c < 0x80 && std::string_view("/*{}[]#&!?;").find(char(c)) != std::string_view::npos);
}

char32_t upper_ascii(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

std::string char_text(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

// The number typed: the digit from the menu, if any, then the line; an
// empty text is 0.
std::optional<uint64_t> entry_number(std::string_view digit, std::string_view line) {
  std::string text = std::string(digit) + std::string(line);
  if (text.empty()) return 0;
  return parse_digits(text);
}

// The area-number entry; false when the text was no number (no redraw).
awaitable<bool> area_number_entry(Session& s, std::string_view digit) {
  if (digit.empty())
    co_await term_print(s.term, "\r\n\001n\001h\001yArea number\001n (\001h*\001n at the menu lists them): ");
  std::string line = co_await term_get_line(s.term, "", 4, LineOpts::digits);
  auto n = entry_number(digit, line);
  if (!n) co_return false;
  const auto& groups = s.settings->groups;
  const size_t bound = s.area_group < groups.size() ? groups[s.area_group].area.size() : 0;
  if (*n >= 1 && *n <= bound) {
    s.area_index = size_t(*n - 1);
  } else {
    co_await term_print(s.term, fmt::format("\001n\001h\001yThis group has areas 1 to {}.\001n\r\n", bound));
  }
  co_return true;
}

awaitable<bool> group_number_entry(Session& s, std::string_view digit) {
  const size_t count = s.settings->groups.size();
  co_await term_print(s.term, fmt::format("\001n\001h\001yGroup number\001n (1-{}): \001h{}", count, digit));
  std::string line = co_await term_get_line(s.term, "", 3, LineOpts::digits);
  auto n = entry_number(digit, line);
  if (!n) co_return false;
  if (*n >= 1 && *n <= count) {
    s.area_group = size_t(*n - 1);
    s.area_index = 0;
  } else {
    co_await term_print(s.term, fmt::format("\001n\001h\001yThere are groups 1 to {}.\001n\r\n", count));
  }
  co_return true;
}

// Runs a dispatcher keyword after the new line the key table asks for.
awaitable<void> key_action(Session& s, std::string_view keyword) {
  co_await term_print(s.term, "\r\n");
  co_await shell_run_action(s, keyword);
}

enum class KeyOutcome { Redraw, NoRedraw, LogOff };

awaitable<KeyOutcome> slash_command(Session& s) {
  Key k = co_await term_get_key(s.term);
  char32_t c = k.kind == KeyKind::Char ? upper_ascii(k.ch) : U' ';
  co_await term_print(s.term, char_text(c) + "\r\n");
  switch (c) {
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
        bool read = co_await group_number_entry(s, char_text(c));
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
  if (echoes(c)) co_await term_print(s.term, char_text(c));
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
    case '{': step_area(s, -1); co_return KeyOutcome::Redraw;
    case '}': step_area(s, +1); co_return KeyOutcome::Redraw;
    case '[': step_group(s, -1); co_return KeyOutcome::Redraw;
    case ']': step_group(s, +1); co_return KeyOutcome::Redraw;
    case '&':
      co_await term_print(s.term, "\r\n");
      co_await edit_new_scan(s);
      co_return KeyOutcome::Redraw;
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
      if (c >= '0' && c <= '9') {
        bool read = co_await area_number_entry(s, char_text(c));
        co_return read ? KeyOutcome::Redraw : KeyOutcome::NoRedraw;
      }
      co_return KeyOutcome::NoRedraw;
  }
  co_await key_action(s, keyword);
  co_return KeyOutcome::Redraw;
}

awaitable<void> builtin_loop(Session& s) {
  bool draw = true;
  bool first = true;
  for (;;) {
    if (s.logging_off) co_return;
    session_check_put_off(s);
    session_refresh_settings(s);
    session_set_activity(s, "at the main menu");
    if (draw && !s.user.expert) {
      if (!first && s.term.lines > 1) co_await term_pause(s.term);
      term_cls(s.term);
      bool shown = co_await show_screen(s, "menu/main");
      if (!shown)
        co_await term_print(s.term, "\001n\001h\001yMain menu \001n(no menu/main screen found)\r\n");
    }
    draw = true;
    first = false;
    co_await term_print(s.term, "\r\n");
    co_await shell_show_screen(s, s.settings->main.bbs.main_prompt);
    Key k = co_await term_get_key(s.term);
    KeyOutcome o = co_await main_menu_key(s, k);
    if (o == KeyOutcome::LogOff) co_return;
    draw = o == KeyOutcome::Redraw;
  }
}

}  // namespace

awaitable<void> builtin_main_menu(Session& s) {
  for (;;) {
    // A logon step or a door may have ended the call already.
    if (s.logging_off) co_return;
    session_refresh_settings(s);
    const std::string name(trim_unicode_space(s.settings->main.bbs.main_menu));
    if (!name.empty() && !s.logging_off) {
      std::vector<Menu> menus;
      std::string problem;
      try {
        menus = load_menus(*s.settings);
      } catch (const std::exception& e) {
        problem = to_error(e).joined();
      }
      const Menu* m = find_menu(menus, name);
      if (m && session_allows(s, m->access)) {
        menus.clear();
        bool go_on = co_await run_menu(s, name);
        if (go_on) continue;
        co_return;
      }
      spdlog::warn(
          "shell: main menu {} is missing from menus.toml or not open to this caller ({}); using "
          "the built-in one",
          name, problem);
    }
    if (menu_script_exists(*s.settings, "main")) {
      co_await run_script_boxed(s, "main");
      co_return;
    }
    co_await builtin_loop(s);
    co_return;
  }
}

}  // namespace kestrove
