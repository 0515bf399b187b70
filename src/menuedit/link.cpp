// Putting a menu where callers can reach it: a new key on the main menu (on
// an editable copy of the built-in one when that is still in use), an entry
// in a door menu, a door menu moved inside another, or a key on any other
// command menu.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "server/server.hpp"
#include "tomledit/helpers.hpp"

using boost::asio::awaitable;
using tomledit::PlainValue;
using tomledit::Table;

namespace kestrove {

using namespace menuedit_detail;

namespace {

struct LinkTarget {
  enum class Kind : uint8_t { BuiltinMain, MenuKey, DoorMenuTarget };
  Kind kind = Kind::BuiltinMain;
  size_t menu = 0;
  std::string section;
};

std::string title_text(const MenusDoc& d, size_t n) {
  const Table* t = menu_doc_menu_table(d, n);
  const PlainValue* v = t ? t->get_value("title") : nullptr;
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

awaitable<void> link_to_builtin_copy(MenuEditor& ed, const std::string& name, const std::string& action) {
  std::string code = "main";
  if (menu_doc_has_menu(ed.menus, "main")) {
    std::string title = "Copy of the built-in main menu";
    std::string initial = "main2";
    const std::optional<std::string> asked = co_await prompt_menu_code(ed, std::move(title), std::move(initial));
    if (!asked) co_return;
    code = *asked;
  }
  const std::string prompt = running(ed)->main.bbs.main_prompt;
  MenuDocResult<size_t> added = menu_doc_add_builtin_main(ed.menus, code, prompt);
  if (!added) {
    co_await notice(ed, added.error);
    co_return;
  }
  const size_t copy = *added.value;
  std::string key_title = "New key on the main menu";
  const std::optional<std::string> key = co_await prompt_new_key(ed, copy, std::move(key_title));
  if (!key) {
    // A cancelled link leaves no copy behind.
    menu_doc_remove_menu(ed.menus, copy);
    co_return;
  }
  const MenuItem item{*key, name, action, "", false};
  menu_add_item_before_back(ed.menus, copy, item);
  const std::string said = fmt::format(
      "Menu {0} is a copy of the built-in main menu (every key works as before) with {1} added for {2}. Next it "
      "asks to save and make {0} the main menu. If your main screen (menu/main) lists the keys, add {1} to it in "
      "the ANSI editor.",
      code, *key, name);
  co_await notice(ed, said);
  co_await main_menu_key(ed, copy);
}

}  // namespace

awaitable<std::optional<std::string>> prompt_new_key(MenuEditor& ed, size_t menu, std::string title) {
  const bool hot = menu_uses_hotkeys(ed.menus, menu);
  for (;;) {
    const std::optional<std::string> typed = co_await ask_text(ed, title, "Key:", "", hot ? 1 : 8);
    if (!typed) co_return std::nullopt;
    const std::string key = trimmed(*typed);
    if (key.empty()) co_return std::nullopt;
    bool taken = false;
    for (size_t i = 0;; ++i) {
      const Table* item = menu_doc_item(ed.menus, menu, i);
      if (!item) break;
      taken = taken || codes_equal(toml_field_text(*item, "key"), key);
    }
    if (!taken) co_return key;
    const std::string said = fmt::format("Key {} is already used in that menu.", key);
    co_await notice(ed, said);
  }
}

awaitable<void> link_menu(MenuEditor& ed, TreeRow subject) {
  std::string code, name, action;
  const bool command = subject.kind == TreeRow::Kind::CommandMenu;
  if (command) {
    const std::vector<std::string> codes = menu_doc_menus(ed.menus);
    if (subject.menu_index >= codes.size()) co_return;
    code = codes[subject.menu_index];
    const std::string title = title_text(ed.menus, subject.menu_index);
    name = trimmed(title).empty() ? code : title;
    action = "menu:" + code;
  } else {
    code = subject.code;
    name = door_section_name(ed.configs, code);
    action = "doorsection:" + code;
  }
  const std::string main_menu = running(ed)->main.bbs.main_menu;
  std::vector<std::string> labels;
  std::vector<LinkTarget> targets;
  const std::optional<size_t> main_index =
      main_menu.empty() ? std::nullopt : menu_doc_has_menu(ed.menus, main_menu);
  if (main_index) {
    labels.push_back(fmt::format("The main menu ({}): a new key", main_menu));
    targets.push_back(LinkTarget{LinkTarget::Kind::MenuKey, *main_index, {}});
  } else {
    labels.push_back("The main menu: a new key (makes an editable copy of the built-in one)");
    targets.push_back(LinkTarget{LinkTarget::Kind::BuiltinMain, 0, {}});
  }
  const std::vector<SectionInfo> infos = door_section_infos(ed.configs);
  for (const auto& [index, depth] : menuedit_section_tree(ed.configs)) {
    const SectionInfo& s = infos[index];
    const std::string indent(size_t(depth) * 2, ' ');
    if (command) {
      labels.push_back(fmt::format("{}Door menu {}: a new entry", indent, s.name));
    } else {
      if (section_is_within(ed.configs, s.code, code)) continue;
      labels.push_back(fmt::format("{}Door menu {}: move it inside", indent, s.name));
    }
    targets.push_back(LinkTarget{LinkTarget::Kind::DoorMenuTarget, 0, s.code});
  }
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  for (size_t i = 0; i < codes.size(); ++i) {
    if (!main_menu.empty() && codes_equal(codes[i], main_menu)) continue;
    if (command && i == subject.menu_index) continue;
    labels.push_back(fmt::format("Menu {} ({}): a new key", codes[i], title_text(ed.menus, i)));
    targets.push_back(LinkTarget{LinkTarget::Kind::MenuKey, i, {}});
  }
  const std::string pick_title = clip_to_width(fmt::format("Where should {} go", name), 60);
  const std::optional<size_t> c = co_await pick(ed, pick_title, labels, 0);
  if (!c) co_return;
  const LinkTarget target = targets[*c];
  switch (target.kind) {
    case LinkTarget::Kind::MenuKey: {
      const std::string target_code = target.menu < codes.size() ? codes[target.menu] : std::string();
      std::string key_title = fmt::format("New key on {}", target_code);
      const std::optional<std::string> key = co_await prompt_new_key(ed, target.menu, std::move(key_title));
      if (!key) co_return;
      const MenuItem item{*key, name, action, "", false};
      menu_add_item_before_back(ed.menus, target.menu, item);
      const std::string said = fmt::format("Key {} on menu {} now opens {}. S saves.", *key, target_code, name);
      co_await notice(ed, said);
      break;
    }
    case LinkTarget::Kind::DoorMenuTarget: {
      if (command) {
        const std::optional<size_t> at = door_section_index(ed.configs, target.section);
        if (!at) co_return;
        add_menu_door(ed.configs, ed.menus, *at, code);
        const std::string said = fmt::format("Door menu {} now has an entry for {}. S saves.",
                                             door_section_name(ed.configs, target.section), name);
        co_await notice(ed, said);
      } else {
        const std::optional<size_t> at = door_section_index(ed.configs, code);
        tomledit::ArrayOfTables* sections = door_sections_array(ed.configs);
        if (!at || !sections || *at >= sections->size()) co_return;
        tomledit::toml_set_keep_decor((*sections)[*at], "parent", PlainValue(target.section));
        const std::string said =
            fmt::format("{} is now inside {}. S saves.", name, door_section_name(ed.configs, target.section));
        co_await notice(ed, said);
      }
      break;
    }
    case LinkTarget::Kind::BuiltinMain: co_await link_to_builtin_copy(ed, name, action); break;
  }
}

}  // namespace kestrove
