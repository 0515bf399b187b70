/*
 * Changes kestrove.toml in place: the text is read, parsed, handed to the caller's edit and
 * written back, with a helper that finds or makes the table to edit.
 */
#include "config/settings_edit.hpp"

#include <cerrno>

#include "config/config.hpp"
#include "base/error.hpp"
#include "base/safewrite.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

void edit_main_settings(const std::filesystem::path& folder, const std::function<void(tomledit::Document&)>& edit) {
  const std::filesystem::path file = folder / "kestrove.toml";
  std::string text = with_context("reading " + file.string(), [&] {
    auto t = read_settings_file(file);
    // A missing file is reported as an error; none is created.
    if (!t) throw Error(system_error_text(ENOENT));
    return std::move(*t);
  });
  tomledit::Document doc = with_context("kestrove.toml", [&] { return tomledit::Document::parse(text); });
  // When parsing or the edit throws, the write below is not reached and the file stays as it was.
  edit(doc);
  write_file_safely(file, doc.render());
}

tomledit::Table& settings_section(tomledit::Document& doc, const std::string& key) {
  if (tomledit::Table* t = tomledit::toml_table_at_path(doc.root(), tomledit::KeyPath().key(key), true)) return *t;
  // The comment lines above the old key, and one after its value, go with
  // the table's header: the sysop's notes stay.
  tomledit::Table table;
  if (const tomledit::TableEntry* old = doc.root().entry(key)) {
    // Copied before the insert below puts the new table under the same key.
    table.decor().prefix = old->key.decor().prefix;
    if (const tomledit::PlainValue* v = old->item.as_value()) table.decor().suffix = v->decor().suffix;
  }
  return *doc.root().insert(tomledit::Key(key), tomledit::Item(std::move(table))).as_table();
}

}  // namespace kestrove
