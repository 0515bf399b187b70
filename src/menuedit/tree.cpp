// The menu editor's entry and its home screen, the tree of all menus, with
// the code prompts the other screens share.
#include <fmt/format.h>

#include <utility>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "server/server.hpp"
#include "session/registry.hpp"
#include "session/services.hpp"
#include "session/session.hpp"
#include "shell/menus.hpp"
#include "term/term.hpp"
#include "tomledit/helpers.hpp"

using boost::asio::awaitable;
using tomledit::ArrayOfTables;

namespace kestrove {

namespace menuedit_detail {

awaitable<void> problem(MenuEditor& ed, std::string_view text) {
  std::string owned(text);
  // The last argument is the one difference from notice(): true marks the text as a refusal or
  // failure.
  co_await ui_message_box(screen(ed), std::move(owned), true);
}

awaitable<void> notice(MenuEditor& ed, std::string_view text) {
  std::string owned(text);
  co_await ui_message_box(screen(ed), std::move(owned), false);
}

awaitable<std::optional<std::string>> ask_text(MenuEditor& ed, std::string_view title, std::string_view label,
                                               std::string_view initial, size_t max_len) {
  std::string t(title), l(label), i(initial);
  std::optional<std::string> none;
  std::optional<std::string> got =
      co_await ui_prompt_text(screen(ed), std::move(t), std::move(l), std::move(i), max_len, std::move(none), false, false);
  co_return got;
}

awaitable<std::optional<size_t>> pick(MenuEditor& ed, std::string_view title, const std::vector<std::string>& choices,
                                      size_t start) {
  std::string t(title);
  std::vector<std::string> copy = choices;
  std::optional<size_t> got = co_await ui_pick(screen(ed), std::move(t), std::move(copy), start);
  co_return got;
}

awaitable<bool> confirm(MenuEditor& ed, std::string_view question) {
  std::string q(question);
  const bool yes = co_await ui_confirm(screen(ed), std::move(q));
  co_return yes;
}

void fresh_frame(MenuEditor& ed) { canvas_draw_frame(screen(ed).canvas, screen(ed).title); }

// Asks the server at each call instead of keeping one configuration, so a reload in between shows
// up. The result is a shared pointer, so a caller that needs a string from it beyond one statement
// copies the string or holds the pointer.
std::shared_ptr<const Config> running(const MenuEditor& ed) { return current_config(*ed.server); }

ListRow row_of(std::string label, std::string note) {
  ListRow r{std::move(label), {}, std::nullopt, false};
  // An empty note leaves the value unset, so the row has a label alone.
  if (!note.empty()) r.value = std::move(note);
  return r;
}

}  // namespace menuedit_detail

using namespace menuedit_detail;

namespace {

constexpr std::string_view kCommandMenusOnly = "That key works on menus of commands (the Menu lines).";

// "Rename GAMES" gives "GAMES"; a title without a space is returned whole. prompt_menu_code uses
// this to find the old code in a rename title.
std::string last_word(std::string_view title) {
  const std::string t = trimmed(title);
  const size_t sp = t.find_last_of(' ');
  return sp == std::string::npos ? t : t.substr(sp + 1);
}

// Exchanges two tables of an array of tables.
void swap_tables(ArrayOfTables& a, size_t i, size_t j) {
  if (i == j || i >= a.size() || j >= a.size()) return;
  // With i below j, the first move shifts the tables between them down by one, which is why the
  // second move starts at j - 1. For A B C D with i = 0 and j = 2, the first move gives B C A D,
  // and moving 1 to 0 gives C B A D.
  if (i > j) std::swap(i, j);
  a.move(i, j);
  a.move(j - 1, i);
}

// Asks for code, name and place before touching the document, so Esc at any of the three leaves
// nothing half added. When the section is in, its own screen opens.
awaitable<void> add_door_menu(MenuEditor& ed) {
  const std::string title = "New door menu";
  std::string t = title, empty;
  std::optional<std::string> code = co_await prompt_door_menu_code(ed, std::move(t), std::move(empty));
  if (!code) co_return;
  std::optional<std::string> name = co_await ask_text(ed, title, "Name:", "", 60);
  if (!name) co_return;
  const auto tree = menuedit_section_tree(ed.configs);
  const std::vector<SectionInfo> infos = door_section_infos(ed.configs);
  std::vector<std::string> places{"At the top level (callers see it after pressing D)"};
  // The tree gives each section's index and depth. Two spaces per level indent the choice, so a
  // section at depth 2 is set in by four.
  for (const auto& [index, depth] : tree)
    places.push_back(fmt::format("{}Inside {}", std::string(size_t(depth) * 2, ' '), infos[index].name));
  std::optional<size_t> where = co_await pick(ed, "Where does it go", places, 0);
  if (!where) co_return;
  std::string parent;
  std::optional<size_t> after;
  if (*where > 0) {
    // Choice 0 is the top level, so choice k stands for tree entry k - 1: picking 3 means tree[2].
    // The index found there also leads to the parent's code. For the top level, both parent and
    // after stay empty.
    after = tree[*where - 1].first;
    parent = infos[*after].code;
  }
  if (!door_section_add(ed.configs, *code, trimmed(*name), parent, after)) {
    co_await problem(ed, "doors.toml: section isn't a list of [[section]] tables.");
    co_return;
  }
  co_await edit_door_menu(ed, *code);
}

// The menu enters the document as soon as its code and title are given, with a Q item to go back
// as its first item. Item editing and linking follow on the menu already added, so Esc in those
// steps does not take it out again.
awaitable<void> add_command_menu(MenuEditor& ed) {
  const std::string title = "New menu";
  std::string t = title, empty;
  std::optional<std::string> code = co_await prompt_menu_code(ed, std::move(t), std::move(empty));
  if (!code) co_return;
  std::optional<std::string> menu_title = co_await ask_text(ed, title, "Title:", "", 60);
  if (!menu_title) co_return;
  MenuDocResult<size_t> added = menu_doc_add_menu(ed.menus, *code, *menu_title);
  if (!added) {
    co_await problem(ed, added.error);
    co_return;
  }
  const size_t n = *added.value;
  MenuItem back{"Q", "Back", "back", "", false};
  menu_doc_put_item(ed.menus, n, std::nullopt, back);
  // The remembered form line belongs to the menu edited before, so the new one starts at the top.
  ed.positions.form = RowPos{};
  co_await edit_menu_items(ed, n);
  // Asked only when nothing opens the menu yet. It may have been linked already, for example by an
  // item that names this code.
  if (!menu_opened_from(ed, *code).empty()) co_return;
  const std::string question = fmt::format("Put {} on another menu now (so callers can reach it)?", *code);
  const bool yes = co_await confirm(ed, question);
  if (yes) {
    TreeRow row{TreeRow::Kind::CommandMenu, n, {}, 0};
    co_await link_menu(ed, row);
  }
}

awaitable<void> add_menu(MenuEditor& ed) {
  std::vector<std::string> kinds{"A door menu (a list of doors and sub-menus, doors.toml)",
                                 "A menu of commands (any BBS command, menus.toml)"};
  std::optional<size_t> kind = co_await pick(ed, "Add", kinds, 0);
  if (!kind) co_return;
  if (*kind == 0) co_await add_door_menu(ed);
  else co_await add_command_menu(ed);
}

// The question names the menus that open this one, so the user sees what will be affected. It is
// cut to 70 columns because that list can be long.
awaitable<void> remove_command_menu(MenuEditor& ed, size_t n) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  if (n >= codes.size()) co_return;
  const std::vector<std::string> from = menu_opened_from(ed, codes[n]);
  std::string question = from.empty() ? fmt::format("Remove menu {}?", codes[n])
                                      : fmt::format("Remove menu {} (opened from {})?", codes[n], fmt::join(from, ", "));
  question = clip_to_width(question, 70);
  const bool yes = co_await confirm(ed, question);
  if (yes) menu_doc_remove_menu(ed.menus, n);
}

// Swaps the menu with its neighbour in the document and moves the selection one row with it, so
// pressing the key again carries the same menu further. At either end of the list nothing happens.
void move_command_menu(MenuEditor& ed, size_t n, bool up) {
  const size_t count = menu_doc_menus(ed.menus).size();
  if (up && n > 0) {
    menu_doc_swap_menus(ed.menus, n, n - 1);
    if (ed.positions.tree.selected > 0) --ed.positions.tree.selected;
  } else if (!up && n + 1 < count) {
    menu_doc_swap_menus(ed.menus, n, n + 1);
    ++ed.positions.tree.selected;
  }
}

void move_door_menu(MenuEditor& ed, const MenuTree& tree, size_t at, bool up) {
  const TreeRow& row = tree.rows[at];
  std::optional<size_t> neighbour;
  // Looks for the nearest row of the same depth. Deeper rows belong to a sibling and are passed
  // over; a shallower row or one of another kind ends the search. With depths 0 1 1 0, moving the
  // last row up passes both 1s and finds the first row, while moving the third row down stops at
  // the 0 and does nothing.
  for (size_t k = at; up ? k > 0 : k + 1 < tree.rows.size();) {
    k = up ? k - 1 : k + 1;
    const TreeRow& r = tree.rows[k];
    if (r.kind != TreeRow::Kind::DoorMenu || r.depth < row.depth) break;
    if (r.depth == row.depth) {
      neighbour = k;
      break;
    }
  }
  if (!neighbour) return;
  // Both rows are turned into section indexes through their codes, because a row's place in the
  // tree is not its place in the array of sections.
  const std::optional<size_t> a = door_section_index(ed.configs, row.code);
  const std::optional<size_t> b = door_section_index(ed.configs, tree.rows[*neighbour].code);
  ArrayOfTables* sections = door_sections_array(ed.configs);
  if (!a || !b || !sections) return;
  swap_tables(*sections, *a, *b);
  tomledit::toml_number_tables(ed.configs.documents[kDoorsDoc].document);
  // The tree is built again to find where the menu now stands. A menu moves past its sibling
  // together with that sibling's sub-menus, so the row can change by more than one: past a sibling
  // with two sub-menus it changes by three. The row is found by code; the old tree still holds it,
  // as only the documents changed.
  const MenuTree after = build_menu_tree(ed);
  for (size_t k = 0; k < after.rows.size(); ++k)
    if (after.rows[k].kind == TreeRow::Kind::DoorMenu && codes_equal(after.rows[k].code, row.code)) {
      ed.positions.tree.selected = k;
      break;
    }
}

// The prompt settles the new code before the document is touched, and a copy that is still refused
// shows its error and changes nothing else here.
awaitable<void> copy_menu(MenuEditor& ed, size_t n) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  if (n >= codes.size()) co_return;
  std::string title = fmt::format("Copy {}", codes[n]);
  std::string empty;
  std::optional<std::string> code = co_await prompt_menu_code(ed, std::move(title), std::move(empty));
  if (!code) co_return;
  MenuDocResult<size_t> copied = menu_doc_copy_menu(ed.menus, n, *code);
  if (!copied) co_await problem(ed, copied.error);
}

// Renames in three steps: the menu with the items that open it, then the door menu entries that
// lead to it, then a hint if it is the main menu. The old code is the text offered for editing.
awaitable<void> rename_menu(MenuEditor& ed, size_t n) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  if (n >= codes.size()) co_return;
  const std::string old_code = codes[n];
  std::string title = fmt::format("Rename {}", old_code);
  std::string initial = old_code;
  std::optional<std::string> code = co_await prompt_menu_code(ed, std::move(title), std::move(initial));
  if (!code) co_return;
  MenuDocResult<size_t> renamed = menu_doc_rename_menu(ed.menus, n, *code);
  if (!renamed) {
    co_await problem(ed, renamed.error);
    co_return;
  }
  // The value is the number of items that were pointed at the new code. At zero there is nothing
  // to tell, so no box is shown.
  if (*renamed.value > 0) {
    const std::string said = fmt::format("{} item(s) that opened {} now open {}.", *renamed.value, old_code, *code);
    co_await notice(ed, said);
  }
  relink_door_menu_entries(ed, old_code, *code);
  // The main menu's name is a setting in kestrove.toml, which a rename does not rewrite. The user
  // is told to press M, which saves first if needed and then sets the new code.
  if (codes_equal(running(ed)->main.bbs.main_menu, old_code)) {
    const std::string said =
        fmt::format("{} was the main menu: press M on {} after saving to keep it the main menu.", old_code, *code);
    co_await notice(ed, said);
  }
}

awaitable<void> builtin_copy(MenuEditor& ed) {
  // Uses the code main without asking when it is free. Otherwise a code is asked for, with main2
  // offered, and Esc there adds nothing.
  std::string code = "main";
  if (menu_doc_has_menu(ed.menus, "main")) {
    std::string title = "Copy of the built-in main menu";
    std::string initial = "main2";
    std::optional<std::string> asked = co_await prompt_menu_code(ed, std::move(title), std::move(initial));
    if (!asked) co_return;
    code = *asked;
  }
  // The copy gets the prompt of the running settings, so it starts with the prompt in force now.
  const std::string prompt = running(ed)->main.bbs.main_prompt;
  MenuDocResult<size_t> added = menu_doc_add_builtin_main(ed.menus, code, prompt);
  if (!added) {
    co_await problem(ed, added.error);
    co_return;
  }
  const std::string said = fmt::format(
      "Menu {} is a copy of the built-in main menu, with your menu/main screen. Change it, then S to save and M to "
      "make it the main menu.",
      code);
  co_await notice(ed, said);
}

// Esc on the tree: true when the tree should end.
awaitable<bool> leave(MenuEditor& ed) {
  if (!menu_editor_changed(ed)) co_return true;
  std::vector<std::string> choices{"Save changes", "Quit without saving", "Keep editing"};
  const std::optional<size_t> choice = co_await pick(ed, "Menus were changed", choices, 0);
  // Esc on this question counts as Keep editing, so pressing Esc twice does not throw work away.
  if (!choice || *choice == 2) co_return false;
  if (*choice == 1) co_return true;
  const bool saved = co_await save_menu_editor(ed);
  // A save that fails gives false, so the tree stays open with the edits still in it.
  co_return saved;
}

}  // namespace

// Repeats until the code is usable. Esc and a blank entry both give nothing, which callers take as
// cancelled. After a refusal the text just typed is offered again, so it can be corrected instead
// of retyped.
awaitable<std::optional<std::string>> prompt_menu_code(MenuEditor& ed, std::string title, std::string initial) {
  for (;;) {
    std::optional<std::string> typed = co_await ask_text(ed, title, "Code:", initial, 30);
    if (!typed) co_return std::nullopt;
    const std::string code = trimmed(*typed);
    if (code.empty()) co_return std::nullopt;
    initial = *typed;
    if (!is_menu_code(code)) {
      co_await problem(ed, "A menu code is letters, digits, - and _ (up to 30).");
      continue;
    }
    // A code already in use is refused unless it is the last word of the title. That lets a rename
    // keep its own code: under "Rename GAMES", typing GAMES is accepted. The wording of the title
    // is therefore part of this check, and the old code must stay its last word.
    if (menu_doc_has_menu(ed.menus, code) && !codes_equal(code, last_word(title))) {
      const std::string said = fmt::format("There is already a menu {}.", code);
      co_await problem(ed, said);
      continue;
    }
    co_return code;
  }
}

awaitable<std::optional<std::string>> prompt_door_menu_code(MenuEditor& ed, std::string title, std::string initial) {
  for (;;) {
    std::optional<std::string> typed = co_await ask_text(ed, title, "Code:", initial, 30);
    if (!typed) co_return std::nullopt;
    // Put in upper case before the checks, so arcade is checked and returned as ARCADE.
    // prompt_menu_code keeps the letters as typed.
    const std::string code = ascii_upper(trimmed(*typed));
    if (code.empty()) co_return std::nullopt;
    initial = *typed;
    if (!is_menu_code(code)) {
      co_await problem(ed, "A code is letters, digits, - and _ (up to 30).");
      continue;
    }
    if (door_section_index(ed.configs, code)) {
      const std::string said = fmt::format("There is already a door menu {}.", code);
      co_await problem(ed, said);
      continue;
    }
    co_return code;
  }
}

// Runs the tree until the user leaves or asks for a preview. A preview ends this function too,
// with the code in the outcome: menu_editor shows it and then calls here again, and the place is
// kept in ed.positions.
awaitable<TreeOutcome> menu_tree(MenuEditor& ed) {
  if (ed.positions.reopen_menu) {
    const size_t n = *ed.positions.reopen_menu;
    // Cleared before the form opens, so leaving the form by Esc falls through to the tree, and a
    // later call starts there. Another preview from the form sets it again.
    ed.positions.reopen_menu.reset();
    fresh_frame(ed);
    std::optional<std::string> preview = co_await menu_settings_form(ed, n);
    if (preview) co_return TreeOutcome{true, *preview};
  }
  ListOptions o;
  o.extra_keys = "CRSPMBL";
  o.editable = true;
  o.movable = true;
  for (;;) {
    // Built anew on each round, because every action below can add, remove, move or rename menus,
    // and the indexes held in the old rows would then point at the wrong ones.
    const MenuTree tree = build_menu_tree(ed);
    o.hint = tree.footer;
    fresh_frame(ed);
    std::string title = "All menus";
    std::vector<ListRow> lines;
    for (const auto& [label, note] : tree.lines) lines.push_back(row_of(label, note));
    ListPos pos{ed.positions.tree.selected, ed.positions.tree.top};
    const ListAction a = co_await ui_list_select(screen(ed), std::move(title), lines, 0, 1, pos, o);
    // Stored before the action runs, because moving a menu changes the selection itself. Storing
    // it afterwards would undo that.
    ed.positions.tree = RowPos{pos.selected, pos.top};
    using K = ListAction::Kind;
    if (a.kind == K::Back) {
      const bool done = co_await leave(ed);
      if (done) co_return TreeOutcome{};
      continue;
    }
    if (a.kind == K::Insert) {
      co_await add_menu(ed);
      continue;
    }
    // Leaving and adding are handled above because they need no row. Lines that stand for no menu
    // give no row here, and the keys below do nothing on them.
    const std::optional<TreeRow> row = tree_row_at(tree, a.index);
    if (!row) continue;
    const bool command = row->kind == TreeRow::Kind::CommandMenu;
    switch (a.kind) {
      case K::Select:
        if (command) {
          std::optional<std::string> preview = co_await menu_settings_form(ed, row->menu_index);
          if (preview) co_return TreeOutcome{true, *preview};
        } else {
          co_await edit_door_menu(ed, row->code);
        }
        break;
      case K::Delete:
        if (command) co_await remove_command_menu(ed, row->menu_index);
        else co_await remove_door_menu(ed, row->code);
        break;
      case K::MoveUp:
      case K::MoveDown:
        if (command) move_command_menu(ed, row->menu_index, a.kind == K::MoveUp);
        else move_door_menu(ed, tree, a.index, a.kind == K::MoveUp);
        break;
      case K::Key:
        switch (a.key) {
          case U'C':
            if (command) co_await copy_menu(ed, row->menu_index);
            else co_await notice(ed, kCommandMenusOnly);
            break;
          case U'R':
            if (command) co_await rename_menu(ed, row->menu_index);
            else co_await notice(ed, kCommandMenusOnly);
            break;
          case U'M':
            if (command) co_await main_menu_key(ed, row->menu_index);
            else co_await notice(ed, kCommandMenusOnly);
            break;
          case U'P':
            if (command) {
              const std::vector<std::string> codes = menu_doc_menus(ed.menus);
              // reopen_menu is left unset here, unlike in the settings form, so the user comes
              // back to the tree after the preview. The index is checked against a fresh list of
              // codes first.
              if (row->menu_index < codes.size()) co_return TreeOutcome{true, codes[row->menu_index]};
            } else {
              co_await notice(ed, "Door menus show as callers see them: try it from the D key after saving.");
            }
            break;
          case U'L': co_await link_menu(ed, *row); break;
          // The result is not needed: the save shows its own report or problems, and the tree goes
          // on either way.
          case U'S': co_await save_menu_editor(ed); break;
          case U'B': co_await builtin_copy(ed); break;
          default: break;
        }
        break;
      default: break;
    }
  }
}

awaitable<void> menu_editor(Session& s) {
  // Level 90 gets in and level 89 is refused, before any file is read.
  if (s.user.level < 90) {
    const std::string refused =
        fmt::format("{}The Menu Editor is for the sysop.{}\r\n",
                    term_style(s.term, Style::Refusal), term_style(s.term, Style::Plain));
    co_await term_print(s.term, refused);
    co_return;
  }
  session_set_activity(s, "in the Menu Editor");
  const std::shared_ptr<const Config> settings = s.server ? current_config(*s.server) : s.settings;
  MenuEditor ed;
  std::optional<std::string> failure;
  try {
    // Reading a file can block, so it runs on the pool. The job holds its own shared pointer to
    // the settings, which keeps them alive while it reads.
    auto job = [settings] { return read_menus_doc(*settings); };
    ed.menus = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = fmt::format("{}Can't read {}: {}{}\r\n",
                          term_style(s.term, Style::Refusal), "menus.toml", to_error(e).joined(),
                          term_style(s.term, Style::Plain));
  }
  // Skipped when menus.toml could not be read, so the first failure is the one shown. Both
  // handlers only build the message; it is printed below, where waiting is allowed.
  if (!failure) try {
    auto job = [home = settings->home] { return load_config_documents(home); };
    ed.configs = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = fmt::format("{}Can't read the settings: {}{}\r\n",
                          term_style(s.term, Style::Refusal), to_error(e).joined(),
                          term_style(s.term, Style::Plain));
  }
  if (failure) {
    co_await term_print(s.term, *failure);
    co_return;
  }
  ed.server = s.server;
  ed.node = s.node;
  // Each pass opens the screen, runs the tree, closes the screen, and then either ends or runs one
  // preview. The documents live in ed outside the loop, so unsaved edits last through any number
  // of previews.
  for (;;) {
    const std::string title = fmt::format("Kestrove Menu Editor \u2502 {}", running(ed)->main.bbs.name);
    std::optional<UiScreen> scr = co_await ui_begin(s.term, title);
    if (!scr) co_return;
    // Points into scr, which lives for this pass only. It is set back to null before the screen is
    // ended, so ed holds no pointer to a screen that is gone.
    ed.screen = &*scr;
    std::optional<Error> failed;
    TreeOutcome outcome;
    try {
      outcome = co_await menu_tree(ed);
    } catch (const Error& e) {
      // Kept instead of passed on at once, so the screen is ended first and the error is thrown
      // after that. Ending the screen has to wait, which a handler can't do.
      failed = e;
    }
    ed.screen = nullptr;
    co_await ui_end(*scr);
    if (failed) throw *failed;
    if (!outcome.preview) {
      session_refresh_settings(s);
      co_return;
    }
    std::vector<Menu> menus;
    std::optional<std::string> broken;
    try {
      // The preview is made from the document as edited, so unsaved changes can be tried out. The
      // list is a local of this pass and is passed by address, so it must last until run_menu has
      // finished.
      menus = menus_from_doc(ed.menus);
    } catch (const std::exception& e) {
      broken = to_error(e).joined();
    }
    if (broken) {
      const std::string text =
          fmt::format("{}{}{}\r\n", term_style(s.term, Style::Refusal), *broken, term_style(s.term, Style::Plain));
      co_await term_print(s.term, text);
      // Waits for the user, because the next pass opens the editor screen again and the message
      // would be gone before it could be read.
      co_await term_pause(s.term);
      continue;
    }
    co_await run_menu(s, outcome.code, &menus);
  }
}

void register_menuedit(Registry& r) {
  // The door's text argument is not used. The coroutine holds only a reference to the session,
  // which must therefore outlast the editor's run.
  r.add_builtin_door("menuedit", [](Session& s, std::string) -> awaitable<void> { co_await menu_editor(s); });
}

}  // namespace kestrove
