// The menus of menus.toml as data: the item keyword table, the parser, the
// short descriptions, reading the file and the check of a whole list.
#include <fmt/format.h>

#include <set>
#include <system_error>

#include "rules/access.hpp"
#include "base/charset.hpp"
#include "base/file_cache.hpp"
#include "base/fsutil.hpp"
#include "base/offloop.hpp"
#include "rules/settings/menus.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace kestrove {

namespace {

using A = ActionArg;

// The name column is compared with the lower-cased keyword, so a capital letter here would make a
// row unreachable. The size 44 also stands in menu_action_table here and in the header. Raising it
// without adding a row would leave an entry with an empty name, which an empty action would then
// match.
constexpr std::array<MenuActionRow, 44> kActions{{
    {"menu", A::MenuCode, "Open another menu (sub-menu)"},
    {"back", A::None, "Back to the menu before"},
    {"doors", A::None, "The door sections"},
    {"doorsection", A::SectionCode, "One door section"},
    {"door", A::DoorCode, "Run one door"},
    {"screen", A::ScreenName, "Show a screen, then Hit a key"},
    {"logoff", A::None, "Log off (asks first)"},
    {"newscan", A::None, "Scan for new messages"},
    {"scan", A::None, "Scan messages (all areas)"},
    {"read", A::None, "Read the current area"},
    {"list", A::None, "List messages in the current area"},
    {"post", A::None, "Post a message"},
    {"email", A::None, "E-mail (private mail)"},
    {"findtext", A::None, "Find text in messages"},
    {"scantoyou", A::None, "Scan for messages to you"},
    {"areas", A::None, "List message areas"},
    {"groups", A::None, "List message groups"},
    {"files", A::None, "The file areas"},
    {"qwk", A::None, "QWK offline mail"},
    {"who", A::None, "Who's online"},
    {"chat", A::None, "The chat menu"},
    {"groupchat", A::Optional, "Group chat (optional room name)"},
    {"pagesysop", A::None, "Page the sysop"},
    {"nodemsg", A::None, "Message another node"},
    {"oneliners", A::None, "Oneliners"},
    {"bulletins", A::None, "Bulletins"},
    {"gazette", A::None, "The Gazette"},
    {"lastcallers", A::None, "Last callers"},
    {"bbslist", A::None, "The BBS list"},
    {"automsg", A::None, "Write the auto-message"},
    {"polls", A::None, "Polls"},
    {"userconfig", A::None, "The caller's settings"},
    {"userlist", A::None, "User list"},
    {"info", A::None, "System information"},
    {"textfiles", A::None, "Text files"},
    {"sysop", A::None, "The sysop menu (sysops only)"},
    {"jump", A::None, "Jump to the next area with new messages"},
    {"nextarea", A::None, "Next message area"},
    {"prevarea", A::None, "Previous message area"},
    {"nextgroup", A::None, "Next message group"},
    {"prevgroup", A::None, "Previous message group"},
    {"pickarea", A::None, "Pick a message area by number"},
    {"avatar", A::None, "The caller's avatar"},
    {"script", A::ScriptName, "A Rhai menu (menus/NAME.rhai)"},
}};

// Fills the "needs" part of the error in parse_menu_action. None and Optional give no text because
// the parser has returned before it asks for them.
std::string_view needs_text(ActionArg a) {
  switch (a) {
    case A::MenuCode: return "a menu code";
    case A::DoorCode: return "a door code";
    case A::SectionCode: return "a door section code";
    case A::ScreenName: return "a screen name";
    case A::ScriptName: return "a script name";
    case A::None:
    case A::Optional: break;
  }
  return "";
}

// Looks at whole UTF-8 characters, so a wide or no-break space inside a key is found as well as
// the ASCII ones. The loop relies on utf8_next moving pos forward.
bool has_unicode_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size())
    if (is_unicode_space(utf8_next(s, pos))) return true;
  return false;
}

// Spelled out as ASCII ranges so the locale has no say. The bytes of a multi-byte character all
// fail, so for a code that passes, the 30-byte limit in validate_menus is also a 30-character
// limit.
bool is_menu_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The first section with the code wins. The pointer leads into the config's own list and lasts no
// longer than that list does.
const DoorSection* section_by_code(const Config& c, std::string_view code) {
  for (const auto& s : c.door_sections)
    if (codes_equal(s.code, code)) return &s;
  return nullptr;
}

bool menu_code_listed(const std::vector<Menu>& menus, std::string_view code) {
  for (const auto& m : menus)
    if (codes_equal(m.code, code)) return true;
  return false;
}

}  // namespace

const std::array<MenuActionRow, 44>& menu_action_table() { return kActions; }

const MenuActionRow* find_menu_action_row(std::string_view name) {
  for (const auto& row : kActions)
    if (row.name == name) return &row;
  return nullptr;
}

// Splits at the first colon only and trims both halves: " Menu : Games " gives the keyword "menu"
// and the argument "Games", while "screen:a:b" keeps "a:b" as its argument. Only the keyword is
// lower-cased; the argument stays as written.
MenuActionParse parse_menu_action(std::string_view text) {
  const std::string_view whole = trim_unicode_space(text);
  std::string_view keyword = whole;
  std::string_view arg;
  if (size_t colon = whole.find(':'); colon != std::string_view::npos) {
    keyword = trim_unicode_space(whole.substr(0, colon));
    arg = trim_unicode_space(whole.substr(colon + 1));
  }
  const std::string name = ascii_lower(keyword);
  const MenuActionRow* row = find_menu_action_row(name);
  MenuActionParse r;
  // A blank text is told apart from a wrong one. ":x" has an empty keyword but is not blank, so it
  // reports "unknown action :x".
  if (!row) {
    r.error = whole.empty() ? std::string("no action") : fmt::format("unknown action {}", whole);
    return r;
  }
  using K = MenuAction::Kind;
  switch (row->arg) {
    case A::None:
      // A bare colon is tolerated, since "back:" leaves the argument empty; "back:main" is
      // refused.
      if (!arg.empty()) {
        r.error = fmt::format("{} takes nothing after it", name);
        return r;
      }
      // Three of the keywords without an argument have a kind of their own. The rest stay Builtin
      // and are told apart by their name in `text`.
      if (name == "back") r.action = MenuAction{K::Back, ""};
      else if (name == "doors") r.action = MenuAction{K::DoorSections, ""};
      else if (name == "logoff") r.action = MenuAction{K::Logoff, ""};
      else r.action = MenuAction{K::Builtin, name};
      return r;
    case A::Optional:
      // "GroupChat: Lobby" becomes "groupchat:Lobby". describe_menu_action cuts at that colon to
      // get back to the table row, so the keyword has to come first.
      r.action = MenuAction{K::Builtin, arg.empty() ? name : name + ":" + std::string(arg)};
      return r;
    default: break;
  }
  if (arg.empty()) {
    // For a bare "menu" this reads "menu needs a menu code (menu:...)".
    r.error = fmt::format("{0} needs {1} ({0}:...)", name, needs_text(row->arg));
    return r;
  }
  // OpenMenu is the starting value and the switch below has no case for MenuCode. A new ActionArg
  // that takes a name needs its own case there, or its items would be parsed as opening a menu.
  K kind = K::OpenMenu;
  switch (row->arg) {
    case A::DoorCode: kind = K::RunDoor; break;
    case A::SectionCode: kind = K::OpenSection; break;
    case A::ScreenName: kind = K::ShowScreen; break;
    case A::ScriptName: kind = K::RunScript; break;
    default: break;
  }
  r.action = MenuAction{kind, std::string(arg)};
  return r;
}

// Only doors and door sections are looked up in the settings, to show their names or "(missing)".
// Menus, screens and scripts are named as written without checking that they exist.
std::string describe_menu_action(const MenuAction& a, const Config& c) {
  using K = MenuAction::Kind;
  switch (a.kind) {
    case K::OpenMenu: return fmt::format("opens menu {}", a.text);
    case K::Back: return "goes back to the menu before";
    case K::DoorSections: return "opens the door sections";
    case K::OpenSection:
      if (section_by_code(c, a.text))
        return fmt::format("opens door section {}", door_section_trail(c.door_sections, a.text));
      return fmt::format("opens door section {} (missing)", a.text);
    case K::RunDoor:
      if (const Door* d = find_door(c, a.text))
        return fmt::format("runs the door {}", d->name);
      return fmt::format("runs door {} (missing)", a.text);
    case K::ShowScreen: return fmt::format("shows the screen {}", a.text);
    case K::Logoff: return "logs off";
    case K::RunScript: return fmt::format("runs menus/{}.rhai", a.text);
    case K::Builtin: {
      // Without a colon find gives npos, and substr then keeps the whole text, so "who" and
      // "groupchat:Lobby" both end up with a keyword from the table.
      std::string_view name = std::string_view(a.text).substr(0, a.text.find(':'));
      const MenuActionRow* row = find_menu_action_row(name);
      return fmt::format("runs {} ({})", a.text, row ? row->description : "");
    }
  }
  return "";
}

fs::path menu_script_path(const Config& c, std::string_view name) {
  return menus_dir(c) / (std::string(name) + ".rhai");
}

bool menu_script_exists(const Config& c, std::string_view name) {
  return find_menu_script(c, name).has_value();
}

// Goes on after a problem so that one run reports as much as it can. It may look at the disk,
// because targets can be script files, so it falls under the same off-loop rule as
// find_menu_script.
std::vector<std::string> validate_menus(const std::vector<Menu>& menus, const Config& c) {
  std::vector<std::string> out;
  std::set<std::string> codes;
  for (const Menu& m : menus) {
    const std::string_view code = trim_unicode_space(m.code);
    // Without a code there is nothing to name the menu by in further messages, so its items are
    // not checked at all.
    if (code.empty()) {
      out.emplace_back("menus.toml: a menu has no code");
      continue;
    }
    bool code_ok = code.size() <= 30;
    for (char ch : code) code_ok = code_ok && is_menu_code_char(ch);
    if (!code_ok)
      out.push_back(fmt::format(
          "menus.toml: menu code {} may only have letters, digits, - and _ (up to 30)", code));
    // Lower-cased before the insert, so "Main" and "MAIN" count as the same code. A code that
    // broke the character rule above is still entered, and can be reported twice over.
    if (!codes.insert(ascii_lower(code)).second)
      out.push_back(fmt::format("menus.toml: menu code {} is used twice", code));

    const std::string label = fmt::format("menus.toml: menu {}", code);
    // A blank access string admits everyone and never goes to the parser.
    if (!trim_unicode_space(m.access).empty()) {
      auto parsed = access_parse(m.access);
      if (!parsed) out.push_back(fmt::format("{}: access: {}", label, parsed.error));
    }

    // Made afresh for each menu, as two menus may use the same key.
    std::set<std::string> keys;
    for (const MenuItem& item : m.item) {
      const std::string_view key = trim_unicode_space(item.key);
      // Stays the menu's label when the item has no key, so later problems of that item still say
      // which menu they belong to.
      std::string item_label = label;
      if (key.empty()) {
        out.push_back(fmt::format("{}: an item ({}) has no key", label,
                                  item.description.empty() ? item.action : item.description));
      } else {
        // Counted in characters, not bytes, so an accented letter is one character to both the
        // limit of 8 and the hot key rule.
        const size_t chars = utf8_length(key);
        if (has_unicode_space(key) || chars > 8)
          out.push_back(fmt::format("{}: key {} must be one word of up to 8 characters", label, key));
        else if (m.hotkeys && chars >= 2)
          out.push_back(fmt::format(
              "{}: key {} is longer than one character, but the menu uses hot keys", label, key));
        // "a" and "A" are one key here. Letters outside ASCII are not folded, so "ä" and "Ä"
        // remain two.
        if (!keys.insert(ascii_upper(key)).second)
          out.push_back(fmt::format("{}: key {} is used twice", label, key));
        item_label = fmt::format("{} key {}", label, key);
      }

      if (!trim_unicode_space(item.access).empty()) {
        auto parsed = access_parse(item.access);
        if (!parsed) out.push_back(fmt::format("{}: access: {}", item_label, parsed.error));
      }

      auto action = parse_menu_action(item.action);
      // An action that did not parse holds no value, so the target check below must not be reached
      // with it.
      if (!action) {
        out.push_back(fmt::format("{}: {}", item_label, action.error));
        continue;
      }
      const std::string& target = action.action->text;
      using K = MenuAction::Kind;
      switch (action.action->kind) {
        case K::OpenMenu:
          // "menu:games" may also mean the script games.rhai. The list is asked first, which saves
          // the disk lookup when a menu has that code.
          if (!menu_code_listed(menus, target) && !menu_script_exists(c, target))
            out.push_back(fmt::format("{}: there is no menu {}", item_label, target));
          break;
        case K::OpenSection:
          if (!section_by_code(c, target))
            out.push_back(fmt::format("{}: there is no door section {}", item_label, target));
          break;
        case K::RunDoor:
          if (!find_door(c, target))
            out.push_back(fmt::format("{}: there is no door {}", item_label, target));
          break;
        case K::RunScript:
          if (!menu_script_exists(c, target))
            out.push_back(fmt::format("{}: there is no script menus/{}.rhai", item_label, target));
          break;
        // Nothing is looked up for the other kinds, so an item that names a missing screen passes
        // this check.
        default: break;
      }
    }
  }

  // An empty main_menu is accepted. Unlike the target of a "menu:" item, it has to be a menu of
  // menus.toml; a script of that name does not count.
  const std::string_view main_menu = trim_unicode_space(c.main.bbs.main_menu);
  if (!main_menu.empty() && !menu_code_listed(menus, main_menu))
    out.push_back(fmt::format(
        "kestrove.toml: [bbs] main_menu is {}, which isn't a menu in menus.toml", main_menu));
  return out;
}

// Climbs from the section to its top parent, then joins the names in reverse. With "rpg" (RPG)
// under "games" (Games), the code "rpg" gives "Games » RPG". An unknown code gives an empty text.
std::string door_section_trail(const std::vector<DoorSection>& sections, std::string_view code) {
  auto by_code = [&](std::string_view c) -> const DoorSection* {
    for (const auto& s : sections)
      if (codes_equal(s.code, c)) return &s;
    return nullptr;
  };
  std::vector<const DoorSection*> chain;
  for (const DoorSection* at = by_code(code); at;) {
    // Sections can name each other as parents. With A under B and B under A, starting at A
    // collects A and B and stops on meeting A again; without this the climb would never end.
    bool seen = false;
    for (const DoorSection* c : chain) seen = seen || c == at;
    if (seen) break;
    chain.push_back(at);
    std::string_view parent = trim_unicode_space(at->parent);
    // A parent code that names no section ends the climb just as an empty one does, so the trail
    // begins at the last section found.
    at = parent.empty() ? nullptr : by_code(parent);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += " \xC2\xBB ";
    out += (*it)->name;
  }
  return out;
}

void door_section_walk(const std::vector<DoorSection>& sections, std::string_view parent,
                       unsigned depth, std::vector<std::pair<unsigned, const DoorSection*>>& out) {
  // Depth 32 is still listed and 33 is not, which bounds the recursion.
  if (depth > 32) return;
  const std::string_view want = trim_unicode_space(parent);
  for (const DoorSection& s : sections) {
    if (!codes_equal(trim_unicode_space(s.parent), want)) continue;
    // `out` doubles as the record of what has been visited: a code already in it is skipped, which
    // ends parent loops and drops a repeated code. A caller that wants the full tree must
    // therefore pass an empty list.
    bool listed = false;
    for (const auto& [d, seen] : out) listed = listed || codes_equal(seen->code, s.code);
    if (listed) continue;
    // Entered before its children are walked, so a parent comes right ahead of its subtree. The
    // pointers lead into `sections`, which must outlive `out` unchanged.
    out.emplace_back(depth, &s);
    door_section_walk(sections, s.code, depth + 1, out);
  }
}

// ---- Reading menus.toml ----------------------------------------------------------

std::vector<Menu> load_menus(const Config& c) {
  // An empty result stands for an absent file. A file that fails to load raises an exception
  // instead, which menus_check_problems turns into text.
  auto menus = load_settings_file(menus_dir(c) / "menus.toml", "menus.toml", parse_menus_toml);
  if (!menus) return {};
  return std::move(menus->menu);
}

// One cache serves the whole process. Its loader captures nothing from `c` and works from the path
// it is handed, so it does not hold on to the config of the first call.
std::shared_ptr<const std::vector<Menu>> cached_menus(const Config& c) {
  static FileCache<std::vector<Menu>> cache([](const std::filesystem::path& file) {
    auto menus = load_settings_file(file, "menus.toml", parse_menus_toml);
    return menus ? std::move(menus->menu) : std::vector<Menu>{};
  });
  auto menus = cache.get(menus_dir(c) / "menus.toml");
  // Callers get an empty list instead of a null pointer and can dereference the result without a
  // test.
  if (!menus) return std::make_shared<const std::vector<Menu>>();
  return menus;
}

const Menu* find_menu(const std::vector<Menu>& menus, std::string_view code) {
  const std::string_view want = trim_unicode_space(code);
  for (const Menu& m : menus)
    if (codes_equal(m.code, want)) return &m;
  return nullptr;
}

std::vector<std::string> menus_check_problems(const Config& c) {
  std::vector<Menu> menus;
  try {
    menus = load_menus(c);
  } catch (const std::exception& e) {
    return {to_error(e).joined()};
  }
  return validate_menus(menus, c);
}


std::optional<std::filesystem::path> find_menu_script(const Config& c, std::string_view name) {
  namespace fs = std::filesystem;
  check_off_loop("looking for the menu script " + std::string(name));
  // The name is taken as given (an empty one is the file ".rhai"), with one
  // guard: script names can come from a script's own `run`, which may build
  // them from what the caller typed, so they stay inside the menus folder.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  // A NUL cannot be part of a file name; the path would end early.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Walks the parts between slashes of either kind: "a/../b" is refused at its second part, while
  // "a..b" is an ordinary name. The loop also visits an empty last part and ends once `from` is
  // past the size.
  for (size_t from = 0; from <= name.size();) {
    size_t to = name.find_first_of("/\\", from);
    if (to == std::string_view::npos) to = name.size();
    if (name.substr(from, to - from) == "..") return std::nullopt;
    from = to + 1;
  }
  const fs::path folder = menus_dir(c);
  // With the error code overload a failed lookup counts as "not a regular file" instead of
  // throwing.
  std::error_code ec;
  const fs::path exact = folder / (std::string(name) + ".rhai");
  // Links are followed; a folder, or anything that cannot be examined, is no script.
  if (fs::is_regular_file(exact, ec)) return exact;
  // The case-insensitive match is for a plain file name in the menus folder.
  if (name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return find_file_nocase(folder, std::string(name) + ".rhai");
}


}  // namespace kestrove
