// The full-screen screens over the open settings documents that the
// configuration editor and the menu editor share: the form over one table,
// the list over one array of tables with its add dialog, and the order of
// the door-section tree. They change the documents in memory only; saving
// is the caller's (save_toml_with_backup). A terminal failure (hang-up,
// idle or time limit) is thrown as the terminal's Error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/configdocs.hpp"
#include "rules/settings/confedit_fields.hpp"
#include "rules/settings/confedit_tables.hpp"
#include "term/ui.hpp"
#include "tomledit/document.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

// The form field for one key. `item` is the document's item under the key
// (nullptr when absent), `fallback` the defaults table's item.
Field make_form_field(const FieldSpec& spec, const tomledit::Item* item, const tomledit::Item* fallback,
                      const ConfigCodes& codes);
// Writes the edited field back under its FieldSpec's key, keeping the line's
// comment and place (the table is made by the caller when missing).
void write_field_value(tomledit::Table& table, const FieldSpec& spec, const Field& field);

// The door sections of a doors.toml document in display order: (index into
// [[section]], depth), every section once. Sections under their parent's
// code (parent trimmed, both upper-cased), siblings in array order, at most
// 32 deep; what no walk from the top reaches follows at depth 0.
std::vector<std::pair<size_t, unsigned>> door_section_tree(const tomledit::Document& doors);

// Whether `value` is already taken for the list's unique key: message area
// codes across all groups, door codes across all sections, everything else
// among the tables of the array at `list_path` (same length, ASCII letters
// folded).
bool config_code_in_use(const TableListSpec& spec, std::string_view value, const ConfigDocs& docs,
                        const tomledit::KeyPath& list_path);

// Asks, one question at a time, the list's add_keys for a new table; the
// table (the keys in asked order) or none when cancelled.
boost::asio::awaitable<std::optional<tomledit::Table>> new_table_dialog(UiScreen& s, const TableListSpec& spec,
                                                                        const ConfigCodes& codes,
                                                                        const ConfigDocs& docs,
                                                                        const tomledit::KeyPath& list_path);

// The form over the table at `path` of document `document`: one line per
// field, then one per child list (opening edit_table_list). Each accepted
// edit is written at once (making the missing tables); restart fields add
// their label to docs.restart_labels. Returns on Esc.
boost::asio::awaitable<void> edit_table_fields(UiScreen& s, ConfigDocs& docs, tomledit::KeyPath path,
                                               std::string title, std::span<const FieldSpec> fields,
                                               std::span<const TableListSpec* const> children,
                                               size_t document);

// The list over the array `spec.key` of the table at `parent` (empty: the
// document's top table): edit, add, remove, move. Returns on Esc.
boost::asio::awaitable<void> edit_table_list(UiScreen& s, ConfigDocs& docs, tomledit::KeyPath parent,
                                             const TableListSpec& spec);

// The first piece of a row (up to two spaces in a row), trimmed: the name
// in the titles "Section GAMES".
std::string row_first_piece(std::string_view row);

}  // namespace kestrove
