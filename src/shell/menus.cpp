// The menu runner: reads menus.toml on every pass, draws the current menu,
// reads the caller's choice and carries out the chosen item.
#include "shell/menus.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/charset.hpp"
#include "base/log.hpp"
#include "base/unicase.hpp"
#include "db/call.hpp"
#include "session/session.hpp"
#include "shell/shell.hpp"
#include "session/doors.hpp"
#include "session/services.hpp"
#include "term/styled.hpp"
#include "term/term.hpp"
#include "shell/script.hpp"
#include "base/text.hpp"

using boost::asio::awaitable;

namespace kestrove {

namespace {
// The process log of this module.
constexpr auto plog = &module_logger<"kestrove::menus">;
}  // namespace

MenuTrail menu_trail_start(std::string_view code) { return MenuTrail{std::string(code)}; }

// Cuts the trail back to a menu already on it instead of adding it twice, so menus that open each
// other can't make it grow without end. With A, B, C on the trail, going to "b" leaves A, B, and
// the entry keeps its old spelling.
void menu_trail_go(MenuTrail& trail, std::string_view code) {
  for (size_t i = 0; i < trail.size(); ++i) {
    if (codes_equal(trail[i], code)) {
      trail.resize(i + 1);
      return;
    }
  }
  trail.emplace_back(code);
}

// `last` is taken before the pop, so a trail of one entry, or an empty one, answers true. After
// false at least one entry remains, which menu_pass needs for its trail.back().
bool menu_trail_back(MenuTrail& trail) {
  const bool last = trail.size() <= 1;
  if (!trail.empty()) trail.pop_back();
  return last;
}

std::vector<MenuItem> allowed_menu_items(Session& s, const Menu& m) {
  std::vector<MenuItem> out;
  for (const auto& i : m.item)
    if (session_allows(s, i.access)) out.push_back(clone_menu_item(i));
  return out;
}

Menu clone_menu(const Menu& m) { return m; }
MenuItem clone_menu_item(const MenuItem& i) { return i; }

// The job holds its own share of the configuration, so the settings stay alive on the pool thread
// even if the session lets go of them meanwhile.
awaitable<std::shared_ptr<const std::vector<Menu>>> menus_now(std::shared_ptr<const Config> c) {
  auto job = [c = std::move(c)] { return cached_menus(*c); };
  co_return co_await run_blocking(std::move(job));
}

namespace {

// With duplicate keys the first item in menu order wins. The result points into `items`, so that
// vector must outlive it unchanged. Only the item's key is trimmed here; `typed` must come in
// trimmed.
const MenuItem* match_item(const std::vector<MenuItem>& items, std::string_view typed) {
  for (const auto& i : items)
    if (codes_equal(trim_unicode_space(i.key), typed)) return &i;
  return nullptr;
}

std::string char_text(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

// What one pass of the runner decided.
enum class Pass { Next, ReturnTrue, ReturnFalse };

// `preview` is borrowed and must outlive the run; null means the live menus. The trail holds at
// least one entry whenever a pass starts. `draw` goes false only for the pass after an unmatched
// choice.
struct MenuRun {
  Session& s;
  MenuTrail trail;
  const std::vector<Menu>* preview;
  bool draw = true;
};

// Back one menu after a problem with the current one.
awaitable<Pass> refuse_menu(MenuRun& run, std::string text) {
  co_await term_print(run.s.term, text);
  co_await term_pause(run.s.term);
  // Stepping back is what keeps the runner from refusing the same menu forever: with the trail
  // unchanged, Next would come straight back here. When the first menu is refused, the run ends
  // with true.
  co_return menu_trail_back(run.trail) ? Pass::ReturnTrue : Pass::Next;
}

awaitable<Pass> say_and_pause(Session& s, std::string text) {
  co_await term_print(s.term, text);
  co_await term_pause(s.term);
  co_return Pass::Next;
}

// Needs run.preview to be set. Moving between the previewed menus and going back really happen;
// other actions are only described, including an OpenMenu whose code is not among those menus.
awaitable<Pass> preview_item(MenuRun& run, const MenuItem& item, const MenuAction& action) {
  using K = MenuAction::Kind;
  if (action.kind == K::OpenMenu && find_menu(*run.preview, action.text)) {
    menu_trail_go(run.trail, action.text);
    co_return Pass::Next;
  }
  if (action.kind == K::Back) co_return menu_trail_back(run.trail) ? Pass::ReturnTrue : Pass::Next;
  if (action.kind == K::Logoff) {
    co_await say_and_pause(run.s, "\001n\001h\001c(Preview) This would log off; the preview ends here.\001n\r\n");
    // True and not false, because false would tell run_menu's caller to end the call itself.
    co_return Pass::ReturnTrue;
  }
  Pass p = co_await say_and_pause(
      run.s, fmt::format("\001n\001h\001c(Preview) {}: {}\001n\r\n", item.key,
                         describe_menu_action(action, *run.s.settings)));
  co_return p;
}

awaitable<Pass> run_item(MenuRun& run, const std::vector<Menu>& menus, const MenuAction& action) {
  Session& s = run.s;
  using K = MenuAction::Kind;
  switch (action.kind) {
    case K::OpenMenu: {
      if (find_menu(menus, action.text)) {
        menu_trail_go(run.trail, action.text);
        co_return Pass::Next;
      }
      // A code missing from the loaded menus goes to the shell's dispatcher as an action, so code
      // NEWS is passed on as "menu:NEWS".
      bool go_on = co_await shell_run_action(s, "menu:" + action.text);
      co_return go_on ? Pass::Next : Pass::ReturnFalse;
    }
    case K::Back: co_return menu_trail_back(run.trail) ? Pass::ReturnTrue : Pass::Next;
    // The answer is dropped, but a log-off flagged meanwhile still ends the run, since menu_pass
    // looks at logging_off first.
    case K::DoorSections: co_await shell_run_action(s, "doors"); co_return Pass::Next;
    case K::OpenSection: {
      bool opened = co_await open_door_section(s, action.text);
      if (!opened)
        co_await say_and_pause(s, term_styled_line(s.term, Style::Refusal, "That section isn't open to you."));
      co_return Pass::Next;
    }
    case K::RunDoor: {
      const Door* d = find_door(*s.settings, action.text);
      if (!d) {
        co_await say_and_pause(
            s, term_styled_line(s.term, Style::Refusal, fmt::format("There is no door {}.", action.text)));
        co_return Pass::Next;
      }
      // The pointer from find_door is only borrowed, so run_door is given a door of its own to
      // keep while it is suspended.
      Door copy = *d;
      co_await run_door(s, std::move(copy));
      co_return Pass::Next;
    }
    case K::ShowScreen: {
      term_cls(s.term);
      bool shown = co_await show_screen(s, action.text);
      if (!shown)
        co_await term_print(
            s.term, term_styled_line(s.term, Style::Refusal, fmt::format("There is no screen {}.", action.text)));
      // Pauses after the screen and after the refusal alike, as the next pass may clear either
      // away.
      co_await term_pause(s.term);
      co_return Pass::Next;
    }
    case K::Logoff: {
      bool yes = co_await term_yes_no(s.term, "Do you wish to logoff", true);
      if (!yes) co_return Pass::Next;
      // The flag is needed besides the false answer: run_menu_boxed drops the answer, and outer
      // menus check the flag at their next pass.
      s.logging_off = true;
      co_return Pass::ReturnFalse;
    }
    case K::RunScript: {
      bool go_on = co_await run_script(s, action.text);
      co_return go_on ? Pass::Next : Pass::ReturnFalse;
    }
    case K::Builtin: {
      bool go_on = co_await shell_run_action(s, action.text);
      co_return go_on ? Pass::Next : Pass::ReturnFalse;
    }
  }
  co_return Pass::Next;
}

// What the caller typed at the prompt, or what ends the pass without one.
struct Choice {
  // When this is set, `end` is ignored and menu_pass looks the text up among the items.
  std::optional<std::string> typed;
  Pass end = Pass::Next;  // when nothing was typed
};

awaitable<Choice> read_choice(MenuRun& run, const Menu& menu, const std::vector<MenuItem>& allowed) {
  Session& s = run.s;
  if (!menu.hotkeys) {
    std::string line = co_await term_get_line(s.term, "", 8, LineOpts::upper);
    // Before the choice is acted on: a caller whose password was changed
    // elsewhere goes, whatever the choice.
    co_await session_check_credentials(s);
    std::string_view typed = trim_unicode_space(line);
    // An empty line ends a preview but only brings up the live menu again.
    if (typed.empty()) co_return Choice{std::nullopt, run.preview ? Pass::ReturnTrue : Pass::Next};
    co_return Choice{std::string(typed)};
  }
  for (;;) {
    // Checked before every wait, because ignored keys keep the caller in this loop without
    // starting a new pass.
    session_check_put_off(s);
    Key k = co_await term_get_key(s.term);
    co_await session_check_credentials(s);
    if (k.kind == KeyKind::Enter) co_return Choice{};
    if (k.kind == KeyKind::Esc && run.preview) co_return Choice{std::nullopt, Pass::ReturnTrue};
    if (k.kind != KeyKind::Char) continue;
    const std::string c = char_text(k.ch);
    // Let through before matching, so "?" works without an item of that key; menu_pass still
    // prefers such an item if there is one.
    if (c == "?") {
      co_await term_print(s.term, "?");
      co_return Choice{c};
    }
    // A key that fits no allowed item is dropped without echo, and the wait goes on.
    if (!match_item(allowed, c)) continue;
    co_await term_print(s.term, unicode_upper(c));
    co_return Choice{c};
  }
}

awaitable<Pass> menu_pass(MenuRun& run) {
  Session& s = run.s;
  if (s.logging_off) co_return Pass::ReturnFalse;
  session_check_put_off(s);

  // Stays empty when loading fails. The current menu is then not found and refuse_menu steps back,
  // so if the failure lasts, a trail of three gives three refusals before the run ends with true.
  // It also keeps the list alive for `menus` until the pass is over.
  std::shared_ptr<const std::vector<Menu>> loaded = std::make_shared<const std::vector<Menu>>();
  if (!run.preview) {
    session_refresh_settings(s);
    try {
      loaded = co_await menus_now(s.settings);
    } catch (const std::exception& e) {
      plog()->warn("menus: {}", to_error(e).joined());
    }
  }
  const std::vector<Menu>& menus = run.preview ? *run.preview : *loaded;

  const Menu* found = find_menu(menus, run.trail.back());
  if (!found) {
    // The code comes from menus.toml, a script or a caller: it is shown cut
    // and without codes.
    Pass p = co_await refuse_menu(
        run, "\r\n" + term_styled_line(s.term, Style::Refusal, fmt::format("There is no menu called {}.",
                                                                            outside_text(run.trail.back(), 40))));
    co_return p;
  }
  // Checked on every pass, so a menu already on the trail is refused once the caller no longer
  // passes its access.
  if (!session_allows(s, found->access)) {
    Pass p =
        co_await refuse_menu(run, "\r\n" + term_styled_line(s.term, Style::Refusal, "That menu isn't open to you."));
    co_return p;
  }
  const Menu menu = clone_menu(*found);
  std::string doing = "editing menus";
  if (!run.preview) doing = menu_activity_text(menu);
  session_set_activity(s, doing);
  const std::vector<MenuItem> allowed = allowed_menu_items(s, menu);

  if (run.draw && (run.preview || !s.user.expert)) {
    // What the last item printed (or, on the first pass, the log-on) is
    // read before the menu is drawn over it.
    co_await term_pause_before_clear(s.term);
    term_cls(s.term);
    bool shown = false;
    const std::string screen(trim_unicode_space(menu.screen));
    if (!screen.empty()) shown = co_await show_screen(s, screen);
    // The box stands in both when no screen is named and when the named one can't be shown. It is
    // drawn from the visible items only, while matching uses `allowed`, so hidden items can still
    // be chosen.
    if (!shown) co_await term_print(s.term, render_menu_box(menu, visible_menu_items(allowed), s.term.cols));
  }
  // Skipping the drawing lasts for one pass only.
  run.draw = true;

  if (run.preview)
    co_await term_print(s.term, fmt::format("\r\n\001n\001h\001k[Preview of {} - nothing runs; {} ends it]\001n",
                                            menu.code, menu.hotkeys ? "Esc" : "an empty line"));
  co_await term_print(s.term, "\r\n");
  std::string prompt = menu.prompt;
  if (trim_unicode_space(prompt).empty()) prompt = menu_title_text(menu);
  co_await shell_show_screen(s, prompt);

  Choice choice = co_await read_choice(run, menu, allowed);
  if (!choice.typed) co_return choice.end;
  const std::string& typed = *choice.typed;

  // Looked up before the "?" test below, so an item keyed "?" runs; without one, "?" just draws
  // the menu again.
  const MenuItem* match = match_item(allowed, typed);
  if (!match) {
    if (typed == "?") co_return Pass::Next;
    run.draw = false;
    if (!menu.hotkeys) co_await term_print(s.term, term_styled_line(s.term, Style::Refusal, "No such item."));
    co_return Pass::Next;
  }
  const MenuItem item = clone_menu_item(*match);
  if (menu.hotkeys) co_await term_print(s.term, "\r\n");
  // Parsed only once chosen, so a bad action costs the caller a notice and leaves the menu's other
  // items usable.
  auto parsed = parse_menu_action(item.action);
  if (!parsed) {
    Pass p = co_await say_and_pause(
        s, term_styled_line(s.term, Style::Refusal, fmt::format("That item doesn't work ({}).", parsed.error)));
    co_return p;
  }
  if (run.preview) {
    Pass p = co_await preview_item(run, item, *parsed.action);
    co_return p;
  }
  // Comes after the preview branch, so previews leave no entry, and before the action, so the
  // choice is on record even if the action ends the call.
  co_await db_log_async(s.db, s.node,
                        fmt::format("{} menu {}: {}", s.user.alias, menu.code, item.action));
  Pass p = co_await run_item(run, menus, *parsed.action);
  co_return p;
}

}  // namespace

// Each pass leaves its outcome in `run`, and the loop repeats until one returns something other
// than Next. Exceptions that a pass doesn't catch, such as those from actions, end the run and
// reach the caller.
awaitable<bool> run_menu(Session& s, std::string code, const std::vector<Menu>* preview) {
  MenuRun run{s, menu_trail_start(code), preview};
  for (;;) {
    Pass p = co_await menu_pass(run);
    if (p == Pass::ReturnTrue) co_return true;
    if (p == Pass::ReturnFalse) co_return false;
  }
}

awaitable<void> run_menu_boxed(Session& s, std::string code) {
  co_await run_menu(s, std::move(code));
}

}  // namespace kestrove
