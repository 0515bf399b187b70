/*
 * Edits menus.toml as a TOML document, so that comments and layout outlive a change.
 * read_menus_doc parses the file and remembers its text; the edit functions then change the
 * document in memory, addressing menus and items by index. save_menus_doc turns the result back
 * into menus, validates them and passes on to write_menus_toml, which compares the file with the
 * remembered text, backs it up and replaces it. Menus written as an inline array become [[menu]]
 * tables at the first edit that needs the array. The main_menu setting goes a separate way,
 * through the settings documents.
 */
#include "rules/settings/menusdoc.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <system_error>

#include "base/charset.hpp"
#include "base/textfit.hpp"
#include "config/configdocs.hpp"
#include "config/editlock.hpp"
#include "rules/settings/configsave.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "rules/settings/menus.hpp"
#include "base/safewrite.hpp"
#include "tomledit/helpers.hpp"

namespace fs = std::filesystem;
using tomledit::ArrayOfTables;
using tomledit::InlineTable;
using tomledit::Item;
using tomledit::Key;
using tomledit::PlainValue;
using tomledit::Table;

namespace kestrove {

namespace {

// The wording of the rule in is_menu_code, which validate_menus also applies with a message of its
// own. A change to the rule has to reach all three.
constexpr std::string_view kCodeRule = "A menu code is letters, digits, - and _ (up to 30).";


// ---- Menus written as an inline array ----------------------------------------------

const tomledit::Array* inline_menu_array(const Table& root) {
  // Null when there is no `menu` key, and also when it holds something other than an array value.
  const PlainValue* v = root.get_value("menu");
  return v ? v->as_array() : nullptr;
}

// The inline counterpart of toml_field_text and kept to the same rules, so a menu's code reads the
// same in both notations.
std::string inline_field_text(const InlineTable& t, std::string_view key) {
  const PlainValue* v = t.get(key);
  if (!v) return "";
  if (const std::string* s = v->as_string()) return *s;
  if (auto b = v->as_boolean()) return *b ? "true" : "false";
  return "";
}

// The value written afresh: no decoration or layout of the inline form.
PlainValue fresh_value(const PlainValue& v) {
  // Arrays and inline tables are rebuilt element by element, because the elements carry decoration
  // of their own that clearing the outer value would not reach.
  if (const tomledit::Array* a = v.as_array()) {
    tomledit::Array out;
    for (const PlainValue& e : *a) out.push_back(fresh_value(e));
    return PlainValue(std::move(out));
  }
  if (const InlineTable* t = v.as_inline_table()) {
    InlineTable out;
    for (const auto& e : t->entries()) out.insert(Key(e.key.name()), fresh_value(e.value));
    return PlainValue(std::move(out));
  }
  PlainValue copy = v;
  copy.decor().clear();
  return copy;
}

// The comment lines of some decoration text, each ending in a line break.
std::string comment_lines(const std::optional<std::string>& text, const std::string& nl) {
  // Keeps only lines that start with # once trimmed: "\n  # Games\n\n" becomes "# Games" and one
  // line break. The last line may lack its break, hence the fallback to the text's end.
  std::string out;
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = trim_unicode_space(std::string_view(*text).substr(start, end - start));
    if (line.starts_with('#')) out += std::string(line) + nl;
    start = end + 1;
  }
  return out;
}

// True for an empty array as well, which is why table_from_inline tests for emptiness separately.
bool all_inline_tables(const tomledit::Array& a) {
  for (const PlainValue& e : a)
    if (!e.is_inline_table()) return false;
  return true;
}

// Only the key named by `nested_array` turns into tables, and only when each element is an inline
// table. An empty or mixed array stays a plain value. The inner call passes an empty name, so the
// conversion goes one level down: the menu, then its items.
Table table_from_inline(const InlineTable& it, std::string_view nested_array) {
  Table t;
  for (const auto& e : it.entries()) {
    const tomledit::Array* arr = e.value.as_array();
    if (e.key.name() == nested_array && arr && !arr->empty() && all_inline_tables(*arr)) {
      ArrayOfTables items;
      for (const PlainValue& el : *arr) items.push_back(table_from_inline(*el.as_inline_table(), ""));
      t.insert(Key(e.key.name()), Item(std::move(items)));
      continue;
    }
    t.insert(Key(e.key.name()), Item(fresh_value(e.value)));
  }
  return t;
}

// The inline tables of an array as tables, each under the comments written
// before it in the array; the first also under `lead`, the text that stood
// above the key. What is not an inline table could never load as a menu or
// an item and is left out.
ArrayOfTables tables_from_inline_array(const tomledit::Array& a, std::string_view nested_array,
                                       const std::optional<std::string>& lead, const std::string& nl) {
  ArrayOfTables out;
  for (const PlainValue& el : a) {
    const InlineTable* it = el.as_inline_table();
    if (!it) continue;
    Table t = table_from_inline(*it, nested_array);
    const std::string comments = comment_lines(el.decor().prefix, nl);
    // `lead` is used as it stood, with its own blank lines. The later tables get a line break in
    // front of their comments to set them off from the table before.
    if (out.empty() && lead) t.decor().prefix = *lead + comments;
    else if (!comments.empty()) t.decor().prefix = nl + comments;
    out.push_back(std::move(t));
  }
  return out;
}

// Turns `key = [{...}, ...]` of a table into [[key]] tables; false when the
// key holds no inline array.
bool convert_inline_array(Table& owner, std::string_view key, std::string_view nested_array,
                          const std::string& nl) {
  tomledit::TableEntry* e = owner.entry(key);
  if (!e || !e->item.is_value() || !e->item.as_value()->as_array()) return false;
  // What stood above the key (blank and comment lines) goes above the first
  // table.
  const std::optional<std::string> lead = e->key.decor().prefix;
  // The tables are built completely before the insert below, which replaces the very item this
  // array lives in. `lead` is a copy for the same reason: the key's prefix is cleared next, so
  // that the comments are not written twice.
  ArrayOfTables tables = tables_from_inline_array(*e->item.as_value()->as_array(), nested_array, lead, nl);
  e->key.decor().prefix.reset();
  owner.insert(Key(std::string(key)), Item(std::move(tables)));
  return true;
}

// Looks without converting: null while the menus are still an inline array or there are none.
// menu_doc_menu_array is the one that creates or converts.
ArrayOfTables* existing_menu_array(MenusDoc& d) { return d.document.root().get_array_of_tables("menu"); }
const ArrayOfTables* existing_menu_array(const MenusDoc& d) {
  return d.document.root().get_array_of_tables("menu");
}

// A code trimmed and checked against the code rule; the error text else.
MenuDocResult<std::string> checked_code(std::string_view code) {
  MenuDocResult<std::string> r;
  std::string c = trimmed(code);
  if (!is_menu_code(c)) r.error = std::string(kCodeRule);
  else r.value = std::move(c);
  return r;
}

template <class T>
MenuDocResult<T> failed(std::string text) {
  MenuDocResult<T> r;
  r.error = std::move(text);
  return r;
}

template <class T>
MenuDocResult<T> done(T value) {
  MenuDocResult<T> r;
  r.value = std::move(value);
  return r;
}

// Holds views of string literals so that the table below can be constexpr.
// menu_doc_add_builtin_main copies each row into a MenuItem.
struct BuiltinItem {
  std::string_view key, description, action, access;
  bool hidden;
};

// The built-in main menu as items for menus.toml.
constexpr std::array<BuiltinItem, 27> kBuiltinMainItems{{
    {"N", "New message scan", "newscan", "", false},
    {"J", "Jump to new area", "jump", "", false},
    {"R", "Read this area", "read", "", false},
    {"L", "List messages", "list", "", false},
    {"P", "Post a message", "post", "", false},
    {"S", "Scan for mail to you", "scantoyou", "", false},
    {"F", "Find text", "findtext", "", false},
    {"Q", "QWK offline mail", "qwk", "", false},
    {"A", "Auto-message", "automsg", "", false},
    {"*", "List areas", "areas", "", false},
    {"{", "Previous area", "prevarea", "", false},
    {"}", "Next area", "nextarea", "", false},
    {"[", "Previous group", "prevgroup", "", false},
    {"]", "Next group", "nextgroup", "", false},
    {"#", "Pick an area by number", "pickarea", "", false},
    {"E", "Read/send e-mail", "email", "", false},
    {"D", "Your settings", "userconfig", "", false},
    {"U", "User list", "userlist", "", false},
    {"I", "Information", "info", "", false},
    {"T", "File section", "files", "", false},
    {"G", "Text files", "textfiles", "", false},
    {"C", "Chat", "chat", "", false},
    {"X", "Door games", "doors", "", false},
    {"V", "Polls", "polls", "", false},
    {"W", "Who's online", "who", "", true},
    {"O", "Log off", "logoff", "", false},
    {"!", "Sysop menu", "sysop", "SYSOP", false},
}};

}  // namespace

// ---- Reading and saving ----------------------------------------------------------

fs::path menus_toml_path(const Config& c) { return menus_dir(c) / "menus.toml"; }

MenusDoc read_menus_doc(const Config& c) {
  const fs::path path = menus_toml_path(c);
  const std::optional<std::string> text =
      with_context("reading menus.toml", [&] { return read_settings_file(path); });
  MenusDoc d;
  // A missing file is parsed as empty text, so the first menu can be added before menus.toml
  // exists.
  d.document = with_context("in menus.toml", [&] { return tomledit::Document::parse(text.value_or("")); });
  // The rendered text is kept, not the text read. menus_unchanged_on_disk compares it with the raw
  // file, so the two must agree byte for byte when nothing was edited.
  d.saved_text = d.document.render();
  return d;
}

// Compares texts instead of keeping a flag, so an edit that was taken back counts as no change.
bool menu_doc_changed(const MenusDoc& d) { return d.document.render() != d.saved_text; }

namespace {

// FNV-1a, 64 bits: stable from one run of the program to the next, so a
// form shown before a restart still matches its text.
std::string text_stamp(std::string_view text) {
  // The bytes are taken as unsigned char; sign extension of values above 127 would give another
  // hash. The result is padded to 16 hex digits, so stamps have one length.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace

// Made from the text as read or last saved, not from the edits since, as it is meant to be
// compared with the file.
std::string menus_doc_stamp(const MenusDoc& d) { return text_stamp(d.saved_text); }

// Has to be called with settings_edit_mutex held when a write follows, as write_menus_toml does;
// otherwise another save could slip in between the answer and the write.
bool menus_unchanged_on_disk(const Config& c, const MenusDoc& d) {
  std::optional<std::string> now;
  try {
    now = read_settings_file(menus_toml_path(c));
  } catch (const std::exception& e) {
    spdlog::warn("menus.toml could not be read to compare before a save: {}", to_error(e).joined());
    return false;  // unreadable now: not what was read
  }
  // The document's own text as the file: a missing file read as empty.
  const std::string on_disk = now.value_or("");
  if (on_disk != d.saved_text) return false;
  // The document may have been read again after the form was shown, and then matches the disk
  // although the user saw something older. The stamp catches that case; an empty one means there
  // is no form to compare with.
  return d.shown_stamp.empty() || text_stamp(on_disk) == d.shown_stamp;
}

// Goes through the rendered text and the normal parser, so what is validated is what a later load
// of the file would see. Throws when the text does not load as menus.
std::vector<Menu> menus_from_doc(const MenusDoc& d) {
  const std::string text = d.document.render();
  return with_context("in menus.toml", [&] { return parse_menus_toml(text).menu; });
}

// Does not validate; save_menus_doc does that first. An empty result means the file was written.
std::vector<std::string> write_menus_toml(MenusDoc& d, const Config& c, const fs::path& backup_folder) {
  const fs::path target = menus_toml_path(c);
  const std::string text = d.document.render();
  // Taken before the comparison and held to the end, so no other holder of the lock can change the
  // file between the check and the write.
  std::lock_guard edit(settings_edit_mutex());
  if (!menus_unchanged_on_disk(c, d)) return {std::string(kMenusChangedOnDisk)};
  try {
    std::error_code ec;
    // Asks about the entry itself without following it, so a link whose target is gone still
    // counts as present.
    if (fs::exists(fs::symlink_status(target, ec))) {
      backup_copy(target, backup_folder, "menus.toml." + backup_stamp());
    } else {
      // A new BBS folder may not have its menus folder yet.
      fs::create_directories(target.parent_path(), ec);
    }
    // The error of creating the folder is ignored above, because a folder that is really missing
    // makes this write fail with a message of its own.
    write_file_safely(target, text);
  } catch (const std::exception& e) {
    return {"menus.toml: could not write: " + to_error(e).joined()};
  }
  // Updated only once the write went through, so after a failure the document still counts as
  // changed. The stamp is dropped because it describes the replaced text and would make the next
  // save of this document be refused.
  d.saved_text = text;
  d.shown_stamp.clear();
  return {};
}

std::vector<std::string> save_menus_doc(MenusDoc& d, const Config& c, const fs::path& backup_folder) {
  std::vector<Menu> menus;
  try {
    // Wrong types or keys that cannot load show up here as a single problem, before validate_menus
    // looks at the meaning.
    menus = menus_from_doc(d);
  } catch (const std::exception& e) {
    return {to_error(e).joined()};
  }
  std::vector<std::string> problems = validate_menus(menus, c);
  if (!problems.empty()) return problems;
  return write_menus_toml(d, c, backup_folder);
}

// ---- Structure -------------------------------------------------------------------

ArrayOfTables& menu_doc_menu_array(MenusDoc& d) {
  // Gives back a reference into the document in each case. Code that held a pointer to the inline
  // array must not use it after this call.
  Table& root = d.document.root();
  if (ArrayOfTables* a = root.get_array_of_tables("menu")) return *a;
  if (const tomledit::Array* inline_menus = inline_menu_array(root)) {
    // An array with no inline table in it, such as `menu = []`, has nothing worth converting and
    // is replaced by an empty list of tables below. It cannot stay, since TOML does not let
    // [[menu]] extend an array written as a value.
    bool any_table = false;
    for (const PlainValue& e : *inline_menus) any_table = any_table || e.is_inline_table();
    if (any_table) {
      // Menus written inline are kept, as [[menu]] tables.
      convert_inline_array(root, "menu", "item", d.document.newline());
      tomledit::toml_number_tables(d.document);
      // Looked up again because the conversion put a new item under the key; `inline_menus` points
      // to the old one.
      return *root.get_array_of_tables("menu");
    }
  }
  // The header comment goes only into a file with no text at all. One that holds nothing but
  // comments has no keys either, yet keeps its own text.
  if (root.empty() && trim_unicode_space(d.document.render()).empty())
    d.document.set_leading(std::string(kMenusHeaderComment));
  return *root.insert(Key("menu"), Item(ArrayOfTables())).as_array_of_tables();
}

std::vector<std::string> menu_doc_menus(const MenusDoc& d) {
  std::vector<std::string> codes;
  if (const ArrayOfTables* a = existing_menu_array(d)) {
    for (const Table& t : *a) codes.push_back(toml_field_text(t, "code"));
  } else if (const tomledit::Array* inline_menus = inline_menu_array(d.document.root())) {
    // Skips what is not an inline table, just as the conversion does, so an index into this list
    // names the same menu before and after menu_doc_menu_array has run.
    for (const PlainValue& e : *inline_menus)
      if (const InlineTable* t = e.as_inline_table()) codes.push_back(inline_field_text(*t, "code"));
  }
  return codes;
}

// The answer is an optional index: test whether it holds a value, as 0 is a valid place. `code` is
// trimmed, the codes in the file are compared as written.
std::optional<size_t> menu_doc_has_menu(const MenusDoc& d, std::string_view code) {
  const std::string want = trimmed(code);
  const std::vector<std::string> codes = menu_doc_menus(d);
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes_equal(codes[i], want)) return i;
  return std::nullopt;
}

// Null for an index past the end and for menus still written inline, as nothing is converted here.
// The pointer is good only until menus are added or removed.
tomledit::Table* menu_doc_menu_table(MenusDoc& d, size_t n) {
  ArrayOfTables* a = existing_menu_array(d);
  return a && n < a->size() ? &(*a)[n] : nullptr;
}

const tomledit::Table* menu_doc_menu_table(const MenusDoc& d, size_t n) {
  const ArrayOfTables* a = existing_menu_array(d);
  return a && n < a->size() ? &(*a)[n] : nullptr;
}

ArrayOfTables* menu_doc_item_array(MenusDoc& d, size_t n) {
  // May change the notation of the whole menu list even when `n` turns out to be too large.
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n >= menus.size()) return nullptr;
  Table& menu = menus[n];
  if (ArrayOfTables* items = menu.get_array_of_tables("item")) return items;
  const PlainValue* v = menu.get_value("item");
  // A menu can be a [[menu]] table and still hold `item = [{...}]`, which is converted on its own
  // here.
  if (v && v->as_array()) {
    convert_inline_array(menu, "item", "", d.document.newline());
    tomledit::toml_number_tables(d.document);
    if (ArrayOfTables* items = menu.get_array_of_tables("item")) return items;
  }
  // Reached by a menu without items; it gets an empty list so that the caller can insert into it.
  // A value of another kind under `item` is replaced.
  return menu.insert(Key("item"), Item(ArrayOfTables())).as_array_of_tables();
}

// Unlike menu_doc_item_array this neither converts nor creates: items still written inline give
// null.
tomledit::Table* menu_doc_item(MenusDoc& d, size_t n, size_t i) {
  Table* menu = menu_doc_menu_table(d, n);
  if (!menu) return nullptr;
  ArrayOfTables* items = menu->get_array_of_tables("item");
  return items && i < items->size() ? &(*items)[i] : nullptr;
}

// ---- Menus -----------------------------------------------------------------------

MenuDocResult<size_t> menu_doc_add_menu(MenusDoc& d, std::string_view code, std::string_view title) {
  // The code is checked for form and for being taken before the document is touched, so a refused
  // menu leaves no trace.
  auto c = checked_code(code);
  if (!c) return failed<size_t>(c.error);
  if (menu_doc_has_menu(d, *c.value)) return failed<size_t>(fmt::format("There is already a menu {}.", *c.value));
  Table t;
  t.insert(Key("code"), Item(PlainValue(*c.value)));
  t.insert(Key("title"), Item(PlainValue(trimmed(title))));
  ArrayOfTables& menus = menu_doc_menu_array(d);
  menus.push_back(std::move(t));
  const size_t index = menus.size() - 1;
  tomledit::toml_number_tables(d.document);
  return done(index);
}

MenuDocResult<size_t> menu_doc_copy_menu(MenusDoc& d, size_t n, std::string_view code) {
  auto c = checked_code(code);
  if (!c) return failed<size_t>(c.error);
  if (menu_doc_has_menu(d, *c.value)) return failed<size_t>(fmt::format("There is already a menu {}.", *c.value));
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n >= menus.size()) return failed<size_t>("No such menu.");
  // A full copy, items included. It is taken before push_back, which may move the tables that
  // menus[n] refers to.
  Table copy = menus[n];
  const std::string old_code = toml_field_text(menus[n], "code");
  tomledit::toml_set_keep_decor(copy, "code", PlainValue(*c.value));
  // The original's own screen would show the wrong menu's picture.
  if (ascii_iequals(toml_field_text(copy, "screen"), "menu/" + old_code)) copy.remove("screen");
  // Replaces the copied prefix by a single line break; the comments above the original would
  // otherwise appear a second time.
  copy.decor().prefix = d.document.newline();
  menus.push_back(std::move(copy));
  const size_t index = menus.size() - 1;
  tomledit::toml_number_tables(d.document);
  return done(index);
}

MenuDocResult<size_t> menu_doc_rename_menu(MenusDoc& d, size_t n, std::string_view code) {
  auto c = checked_code(code);
  if (!c) return failed<size_t>(c.error);
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n >= menus.size()) return failed<size_t>("No such menu.");
  const std::string old_code = toml_field_text(menus[n], "code");
  // Finding the menu itself is no clash, which lets a rename change only the letter case, such as
  // "games" to "Games".
  if (auto other = menu_doc_has_menu(d, *c.value); other && *other != n)
    return failed<size_t>(fmt::format("There is already a menu {}.", *c.value));
  // Counts the items changed, and that count is the result, not an index. Renaming "games" to
  // "arcade" turns "menu:Games" in any [[menu.item]] into "menu:arcade". The main_menu setting
  // lives in kestrove.toml and is not touched; set_main_menu_setting is there for it.
  size_t rewritten = 0;
  for (Table& menu : menus) {
    ArrayOfTables* items = menu.get_array_of_tables("item");
    if (!items) continue;
    for (Table& item : *items) {
      const MenuActionParse p = parse_menu_action(toml_field_text(item, "action"));
      if (!p || p.action->kind != MenuAction::Kind::OpenMenu || !codes_equal(p.action->text, old_code)) continue;
      tomledit::toml_set_keep_decor(item, "action", PlainValue("menu:" + *c.value));
      ++rewritten;
    }
  }
  tomledit::toml_set_keep_decor(menus[n], "code", PlainValue(*c.value));
  return done(rewritten);
}

// Later menus move down by one index. Items that open the removed menu are left alone, and
// validate_menus reports them at the next save unless a script has that name.
void menu_doc_remove_menu(MenusDoc& d, size_t n) {
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n < menus.size()) menus.erase(n);
}

void menu_doc_set_menu_field(MenusDoc& d, size_t n, std::string_view key, std::string_view value) {
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n >= menus.size()) return;
  Table& menu = menus[n];
  // For these three keys an empty value removes the key from the file. Others, such as the title,
  // are written as an empty string.
  if (value.empty() && (key == "screen" || key == "prompt" || key == "access")) {
    menu.remove(key);
    return;
  }
  tomledit::toml_set_keep_decor(menu, key, PlainValue(std::string(value)));
}

// Writes false out as well, where an item's `hidden` is removed when it is off.
void menu_doc_set_menu_bool(MenusDoc& d, size_t n, std::string_view key, bool value) {
  ArrayOfTables& menus = menu_doc_menu_array(d);
  if (n >= menus.size()) return;
  tomledit::toml_set_keep_decor(menus[n], key, PlainValue(value));
}

MenuDocResult<size_t> menu_doc_add_builtin_main(MenusDoc& d, std::string_view code, std::string_view prompt) {
  // A bad or taken code ends the whole call here, before any field or item is written.
  MenuDocResult<size_t> added = menu_doc_add_menu(d, code, "Main menu");
  if (!added) return added;
  const size_t n = *added.value;
  menu_doc_set_menu_field(d, n, "screen", "menu/main");
  // Hot keys ask for keys of one character in validate_menus, which each row of kBuiltinMainItems
  // keeps to; a longer key added there would make the new menu fail its check.
  menu_doc_set_menu_bool(d, n, "hotkeys", true);
  if (!prompt.empty()) menu_doc_set_menu_field(d, n, "prompt", prompt);
  for (const BuiltinItem& b : kBuiltinMainItems) {
    MenuItem item;
    item.key = b.key;
    item.description = b.description;
    item.action = b.action;
    item.access = b.access;
    item.hidden = b.hidden;
    // No position means append, so the items land in the order of the table. The result can be
    // ignored because `n` was just created.
    menu_doc_put_item(d, n, std::nullopt, item);
  }
  return added;
}

// ---- Items -----------------------------------------------------------------------

std::optional<size_t> menu_doc_put_item(MenusDoc& d, size_t n, std::optional<size_t> position,
                                        const MenuItem& item) {
  Table t;
  t.insert(Key("key"), Item(PlainValue(trimmed(item.key))));
  t.insert(Key("description"), Item(PlainValue(item.description)));
  t.insert(Key("action"), Item(PlainValue(trimmed(item.action))));
  const std::string access = trimmed(item.access);
  // Access and hidden are left out at their defaults, which keeps the written item short;
  // menu_item_from_table reads the missing keys back as empty and false.
  if (!access.empty()) t.insert(Key("access"), Item(PlainValue(access)));
  if (item.hidden) t.insert(Key("hidden"), Item(PlainValue(true)));
  ArrayOfTables* items = menu_doc_item_array(d, n);
  if (!items) return std::nullopt;
  // A position past the end appends instead of failing: among 3 items, position 1 goes between the
  // first two, while 7 ends up at 3. The place really used is returned.
  size_t at = items->size();
  if (position && *position <= items->size()) at = *position;
  items->insert(at, std::move(t));
  tomledit::toml_number_tables(d.document);
  return at;
}

void menu_doc_set_item(MenusDoc& d, size_t n, size_t i, const MenuItem& item) {
  ArrayOfTables* items = menu_doc_item_array(d, n);
  if (!items || i >= items->size()) return;
  // Changed in place instead of being replaced, so the comments around the item and keys that
  // MenuItem does not know remain.
  Table& t = (*items)[i];
  tomledit::toml_set_keep_decor(t, "key", PlainValue(trimmed(item.key)));
  tomledit::toml_set_keep_decor(t, "description", PlainValue(item.description));
  tomledit::toml_set_keep_decor(t, "action", PlainValue(trimmed(item.action)));
  const std::string access = trimmed(item.access);
  if (access.empty()) t.remove("access");
  else tomledit::toml_set_keep_decor(t, "access", PlainValue(access));
  if (item.hidden) tomledit::toml_set_keep_decor(t, "hidden", PlainValue(true));
  else t.remove("hidden");
}

// The items after it move down by one, so indices a caller kept beyond `i` are stale. An index out
// of range does nothing.
void menu_doc_remove_item(MenusDoc& d, size_t n, size_t i) {
  ArrayOfTables* items = menu_doc_item_array(d, n);
  if (items && i < items->size()) items->erase(i);
}

// Returns where the item is afterwards, so a caller can keep it selected: index 2 moved up gives
// 1. At either end, or with a bad index, it stays and `i` comes back unchanged.
size_t menu_doc_move_item(MenusDoc& d, size_t n, size_t i, MoveDirection dir) {
  ArrayOfTables* items = menu_doc_item_array(d, n);
  if (!items || i >= items->size()) return i;
  if (dir == MoveDirection::Up && i == 0) return i;
  if (dir == MoveDirection::Down && i + 1 >= items->size()) return i;
  const size_t to = dir == MoveDirection::Up ? i - 1 : i + 1;
  items->move(i, to);
  tomledit::toml_number_tables(d.document);
  return to;
}

// ---- Readers of a table ----------------------------------------------------------

std::string toml_field_text(const Table& t, std::string_view key) {
  // A missing key, an empty string and a value of another type, such as a number, all read as
  // empty text and cannot be told apart by the caller.
  const PlainValue* v = t.get_value(key);
  if (!v) return "";
  if (const std::string* s = v->as_string()) return *s;
  if (auto b = v->as_boolean()) return *b ? "true" : "false";
  return "";
}

bool toml_field_bool(const Table& t, std::string_view key, bool dflt) {
  const PlainValue* v = t.get_value(key);
  if (!v) return dflt;
  // A value that is not a boolean counts as the default, so the text "true" in quotes does not
  // switch anything on.
  return v->as_boolean().value_or(dflt);
}

// Takes the text as it stands in the file; trimming happens when menu_doc_put_item or
// menu_doc_set_item writes it.
MenuItem menu_item_from_table(const Table& t) {
  MenuItem item;
  item.key = toml_field_text(t, "key");
  item.description = toml_field_text(t, "description");
  item.action = toml_field_text(t, "action");
  item.access = toml_field_text(t, "access");
  item.hidden = toml_field_bool(t, "hidden", false);
  return item;
}

// Does not trim, so a code with a space around it fails. checked_code trims first and is what the
// edit functions use.
bool is_menu_code(std::string_view text) {
  if (text.empty() || text.size() > 30) return false;
  for (char ch : text) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- The main settings file ------------------------------------------------------

std::vector<std::string> set_main_menu_setting(const fs::path& bbs_folder, std::string_view code,
                                               const fs::path& backup_folder) {
  ConfigDocs docs;
  try {
    docs = load_config_documents(bbs_folder);
  } catch (const std::exception& e) {
    return {to_error(e).joined()};
  }
  // The first document is the one the message below calls kestrove.toml.
  Table& root = docs.documents.at(0).document.root();
  if (!root.contains("bbs")) root.insert(Key("bbs"), Item(Table()));
  // Null when `bbs` exists but is a plain value, for instance `bbs = 5`. That is reported instead
  // of overwritten.
  Table* bbs = root.get_table("bbs");
  if (!bbs) return {"kestrove.toml: [bbs] isn't a table"};
  tomledit::toml_set_keep_decor(*bbs, "main_menu", PlainValue(trimmed(code)));
  // The save checks all the settings documents, so a problem in another one stops this change too.
  // No menus are passed, so main_menu is checked against menus.toml on disk: a new menu has to be
  // saved there first.
  return save_toml_with_backup(docs, backup_folder).problems;
}

}  // namespace kestrove
