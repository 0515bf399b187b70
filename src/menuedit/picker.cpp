// Choosing an item's action: the keyword from the list of all actions, then
// the argument it needs from a list of what exists (menus, doors, door
// menus, scripts) or a short prompt. The sysop never types an action text.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/blocking.hpp"
#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "shell/menus.hpp"

using boost::asio::awaitable;
namespace fs = std::filesystem;

namespace kestrove {

using namespace menuedit_detail;

namespace {

// The script names of the menus folder: NAME of every NAME.rhai, sorted.
std::vector<std::string> script_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".rhai")) out.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(out.begin(), out.end());
  return out;
}

awaitable<std::optional<PickedAction>> pick_menu(MenuEditor& ed, bool same, std::string_view arg) {
  const std::vector<std::string> codes = menu_doc_menus(ed.menus);
  std::vector<std::string> rows;
  size_t start = 0;
  bool found = false;
  for (size_t i = 0; i < codes.size(); ++i) {
    const tomledit::Table* t = menu_doc_menu_table(ed.menus, i);
    const tomledit::PlainValue* title = t ? t->get_value("title") : nullptr;
    const std::string* title_text = title ? title->as_string() : nullptr;
    rows.push_back(pad_right(codes[i], 14) + " " + (title_text ? *title_text : std::string()));
    if (same && !found && codes_equal(codes[i], trimmed(arg))) {
      start = i;
      found = true;
    }
  }
  rows.push_back("(a new menu ...)");
  const std::optional<size_t> c = co_await pick(ed, "Open which menu", rows, start);
  if (!c) co_return std::nullopt;
  if (*c < codes.size()) co_return PickedAction{"menu:" + codes[*c], std::nullopt};
  std::string title = "New menu", empty;
  const std::optional<std::string> code = co_await prompt_menu_code(ed, std::move(title), std::move(empty));
  if (!code) co_return std::nullopt;
  const std::optional<std::string> menu_title = co_await ask_text(ed, "New menu", "Title:", "", 60);
  if (!menu_title) co_return std::nullopt;
  MenuDocResult<size_t> added = menu_doc_add_menu(ed.menus, *code, *menu_title);
  if (!added) {
    co_await problem(ed, added.error);
    co_return std::nullopt;
  }
  const MenuItem back{"Q", "Back", "back", "", false};
  menu_doc_put_item(ed.menus, *added.value, std::nullopt, back);
  co_return PickedAction{"menu:" + *code, *added.value};
}

awaitable<std::optional<PickedAction>> pick_door(MenuEditor& ed, const std::vector<DoorSection>& sections, bool same,
                                                 std::string_view arg) {
  std::vector<std::string> rows, doors;
  size_t start = 0;
  bool found = false;
  for (const auto& [depth, s] : door_sections_in_tree_order(sections))
    for (const Door& d : s.door) {
      if (same && !found && codes_equal(d.code, trimmed(arg))) {
        start = rows.size();
        found = true;
      }
      rows.push_back(pad_right(d.code, 14) + " " + pad_right(clip_to_width(d.name, 30), 30) + " " +
                     door_section_trail(sections, s.code));
      doors.push_back(d.code);
    }
  if (rows.empty()) {
    co_await problem(ed, "There are no doors yet: add one to a door menu first.");
    co_return std::nullopt;
  }
  const std::optional<size_t> c = co_await pick(ed, "Which door", rows, start);
  if (!c) co_return std::nullopt;
  co_return PickedAction{"door:" + doors[*c], std::nullopt};
}

awaitable<std::optional<PickedAction>> pick_section(MenuEditor& ed, const std::vector<DoorSection>& sections,
                                                    bool same, std::string_view arg) {
  std::vector<std::string> rows, codes;
  size_t start = 0;
  bool found = false;
  for (const auto& [depth, s] : door_sections_in_tree_order(sections)) {
    if (same && !found && codes_equal(s.code, trimmed(arg))) {
      start = rows.size();
      found = true;
    }
    rows.push_back(std::string(size_t(depth) * 2, ' ') + (depth > 0 ? "» " : "") + pad_right(s.code, 14) + " " + s.name);
    codes.push_back(s.code);
  }
  if (rows.empty()) {
    co_await problem(ed, "There are no door menus yet.");
    co_return std::nullopt;
  }
  const std::optional<size_t> c = co_await pick(ed, "Which door section", rows, start);
  if (!c) co_return std::nullopt;
  co_return PickedAction{"doorsection:" + codes[*c], std::nullopt};
}

awaitable<std::optional<PickedAction>> pick_script(MenuEditor& ed, bool same, std::string_view arg) {
  auto job = [folder = menus_dir(*running(ed))] { return script_names(folder); };
  const std::vector<std::string> names = co_await run_blocking(std::move(job));
  if (names.empty()) {
    co_await problem(ed, "There are no Rhai menus (menus/*.rhai).");
    co_return std::nullopt;
  }
  size_t start = 0;
  if (same)
    if (auto it = std::find(names.begin(), names.end(), arg); it != names.end()) start = size_t(it - names.begin());
  const std::optional<size_t> c = co_await pick(ed, "Which script", names, start);
  if (!c) co_return std::nullopt;
  co_return PickedAction{"script:" + names[*c], std::nullopt};
}

}  // namespace

awaitable<std::optional<PickedAction>> pick_item_action(MenuEditor& ed, std::string current,
                                                        std::optional<std::string> start) {
  const size_t colon = current.find(':');
  const std::string keyword = ascii_lower(std::string_view(current).substr(0, colon));
  const std::string arg = colon == std::string::npos ? std::string() : current.substr(colon + 1);
  const std::vector<DoorSection> sections = edited_door_sections(ed);
  const auto& table = menu_action_table();
  const MenuActionRow* row = nullptr;
  if (start)
    for (const MenuActionRow& r : table)
      if (r.name == *start) row = &r;
  if (!row) {
    std::vector<std::string> rows;
    size_t at = 0;
    for (size_t i = 0; i < table.size(); ++i) {
      rows.push_back(pad_right(table[i].name, 12) + " " + std::string(table[i].description));
      if (table[i].name == keyword) at = i;
    }
    const std::optional<size_t> c = co_await pick(ed, "Action", rows, at);
    if (!c) co_return std::nullopt;
    row = &table[*c];
  }
  const bool same = row->name == keyword;
  const std::string name(row->name);
  switch (row->arg) {
    case ActionArg::None: co_return PickedAction{name, std::nullopt};
    case ActionArg::Optional: {
      const std::string offered = same ? arg : std::string();
      const std::optional<std::string> room = co_await ask_text(ed, "Group chat", "Room (empty = Main):", offered, 30);
      if (!room) co_return std::nullopt;
      const std::string r = trimmed(*room);
      co_return PickedAction{r.empty() ? name : name + ":" + r, std::nullopt};
    }
    case ActionArg::ScreenName: {
      const std::string offered = same ? arg : std::string();
      const std::optional<std::string> screen_name = co_await ask_text(ed, "Show a screen", "Screen:", offered, 60);
      if (!screen_name || trimmed(*screen_name).empty()) co_return std::nullopt;
      co_return PickedAction{name + ":" + trimmed(*screen_name), std::nullopt};
    }
    case ActionArg::MenuCode: {
      std::optional<PickedAction> r = co_await pick_menu(ed, same, arg);
      co_return r;
    }
    case ActionArg::DoorCode: {
      std::optional<PickedAction> r = co_await pick_door(ed, sections, same, arg);
      co_return r;
    }
    case ActionArg::SectionCode: {
      std::optional<PickedAction> r = co_await pick_section(ed, sections, same, arg);
      co_return r;
    }
    case ActionArg::ScriptName: {
      std::optional<PickedAction> r = co_await pick_script(ed, same, arg);
      co_return r;
    }
  }
  co_return std::nullopt;
}

}  // namespace kestrove
