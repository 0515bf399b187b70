// The settings form of one command menu: title, screen, prompt, hot keys
// and access, and the ways on to its items, its openers and a preview.
// Every change goes into the document at once.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "menuedit/menuedit.hpp"
#include "menuedit/screens.hpp"
#include "server/server.hpp"
#include "rules/settings/configsave.hpp"
#include "tomledit/helpers.hpp"

using boost::asio::awaitable;
using tomledit::PlainValue;
using tomledit::Table;

namespace kestrove {

using namespace menuedit_detail;

namespace {

// The positions of the fields in form_of, counted from 0. The form reports a field by its index,
// so the order here and the order of the push_back calls there must stay the same: kAccess is 5
// and Access is the sixth field pushed.
enum FieldNo : size_t { kCode, kTitle, kScreen, kPrompt, kHotkeys, kAccess, kItems, kOpenedFrom, kPreview };

// Ctrl-A shown as the two characters \1, and back.
std::string show_ctrl_a(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\001') out += "\\1";
    else out += ch;
  }
  return out;
}

std::string typed_ctrl_a(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Typing \1h, three characters, stores two: Ctrl-A and h. The length test comes before s[i +
    // 1] is read, so a backslash at the very end is kept as it is.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '1') {
      out += '\001';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> access_text_check(std::string_view text) { return check_access_string(text); }

std::string opened_from_text(const MenuEditor& ed, std::string_view code) {
  // The main menu is looked up in the running settings and answered first, before the links in the
  // edited documents are searched. A long list of links is cut to 40 columns.
  if (codes_equal(running(ed)->main.bbs.main_menu, code)) return "the main menu";
  const std::vector<std::string> from = menu_opened_from(ed, code);
  if (from.empty()) return "nowhere yet: Enter links it";
  return clip_to_width(fmt::format("{}", fmt::join(from, ", ")), 40);
}

// Builds the form anew from the menu's table on each round, so the values shown are those in the
// document and not the ones left in the last form.
std::vector<Field> form_of(const MenuEditor& ed, const Table& menu) {
  const std::string code = toml_field_text(menu, "code");
  const tomledit::ArrayOfTables* items = menu.get_array_of_tables("item");
  const PlainValue* hot = menu.get_value("hotkeys");
  // Hot keys count as on when the key is missing. Only an explicit false turns them off.
  const bool hotkeys = !(hot && hot->as_boolean() == std::optional<bool>(false));
  std::vector<Field> f;
  f.push_back(form_field_new("Code", code, FieldKind::ReadOnly{}, ""));
  f.push_back(text_field("Title", toml_field_text(menu, "title"), 60, "Shown in the menu box and the standard prompt"));
  f.push_back(text_field("Screen", toml_field_text(menu, "screen"), 60,
                         "A screen such as menu/games shown instead of the box (empty = drawn from the items)"));
  f.push_back(text_field("Prompt", show_ctrl_a(toml_field_text(menu, "prompt")), 250,
                         "\\1 = Ctrl-A colour code, @-codes work (empty = a standard prompt)"));
  f.push_back(yes_no_field("Hot keys", hotkeys, "Yes: one key picks an item; No: the caller types a key word and Enter"));
  f.push_back(text_field_checked("Access", toml_field_text(menu, "access"), 250, access_text_check,
                                 "Who may use this menu, e.g. !GUEST or LEVEL 60 (empty = everyone)"));
  f.push_back(action_field("Items", fmt::format("{} \u00bb", items ? items->size() : 0), "Enter opens the list of items"));
  f.push_back(action_field("Opened from", opened_from_text(ed, code),
                           "Enter puts this menu on another menu (a key or a door menu entry)"));
  f.push_back(action_field("Preview", "Enter: try it on your screen",
                           "Runs the menu read-only: sub-menus and back work, nothing else runs"));
  return f;
}

// Takes the text of the changed field from the form and stores it under that field's key. Fields
// without a case here, such as Items and Preview, change nothing.
void apply_change(MenuEditor& ed, size_t n, size_t field, const std::string& value) {
  Table* menu = menu_doc_menu_table(ed.menus, n);
  if (!menu) return;
  switch (field) {
    case kTitle: tomledit::toml_set_keep_decor(*menu, "title", PlainValue(value)); break;
    case kScreen: menu_doc_set_menu_field(ed.menus, n, "screen", trimmed(value)); break;
    // Turned back from the shown \1 form into real Ctrl-A. Unlike screen and access, the prompt is
    // passed on untrimmed, so a space typed at its end is not cut off here.
    case kPrompt: menu_doc_set_menu_field(ed.menus, n, "prompt", typed_ctrl_a(value)); break;
    case kHotkeys: tomledit::toml_set_keep_decor(*menu, "hotkeys", PlainValue(value == "Yes")); break;
    case kAccess: menu_doc_set_menu_field(ed.menus, n, "access", trimmed(value)); break;
    default: break;
  }
}

}  // namespace

// Gives the menu's code when a preview is wanted, and nothing when the user is done. The preview
// can't run from here, because it needs the editor screen closed first: the code travels up
// through menu_tree to menu_editor, which closes it.
awaitable<std::optional<std::string>> menu_settings_form(MenuEditor& ed, size_t n) {
  const std::vector<CanvasCell> under = canvas_snapshot(screen(ed).canvas);
  // Menus written inline become tables here, so the form can edit them.
  if (n < menu_doc_menus(ed.menus).size()) menu_doc_menu_array(ed.menus);
  for (;;) {
    // Fetched again on each round, because the item and link screens work on the same documents
    // between rounds. A menu that is no longer there ends the form.
    const Table* menu = menu_doc_menu_table(ed.menus, n);
    if (!menu) break;
    const std::string code = toml_field_text(*menu, "code");
    std::vector<Field> fields = form_of(ed, *menu);
    std::string title = fmt::format("Menu {}", code);
    std::string extra = "P";
    std::string hint = "~Enter~ Edit  ~Y~/~N~ Yes/No  ~P~review  ~Esc~ Back";
    ListPos pos{ed.positions.form.selected, ed.positions.form.top};
    const FormResult r =
        co_await ui_edit_fields(screen(ed), std::move(title), fields, std::move(extra), std::move(hint), CellPos{2, 2}, pos);
    // Stored before the result is acted on, so the next round, or the form reopened after a
    // preview, starts on the same line.
    ed.positions.form = RowPos{pos.selected, pos.top};
    using K = FormResult::Kind;
    if (r.kind == K::Failed) throw *r.error;
    if (r.kind == K::Done) break;
    if (r.kind == K::Changed) {
      apply_change(ed, n, r.index, fields[r.index].value);
      continue;
    }
    const bool preview = (r.kind == K::Key && r.key == U'P') || (r.kind == K::Activated && r.index == kPreview);
    if (preview) {
      // Remembers which form to open when the editor screen comes back: menu_tree looks at this
      // first and goes straight to menu n instead of the tree.
      ed.positions.reopen_menu = n;
      co_return code;
    }
    if (r.kind == K::Activated && r.index == kItems) {
      co_await edit_menu_items(ed, n);
    } else if (r.kind == K::Activated && r.index == kOpenedFrom) {
      TreeRow row{TreeRow::Kind::CommandMenu, n, {}, 0};
      co_await link_menu(ed, row);
    }
  }
  // Reached by Esc or when the menu is gone. The preview return skips it, since the whole screen
  // is ended right after that.
  canvas_restore(screen(ed).canvas, under);
  co_return std::nullopt;
}

}  // namespace kestrove
