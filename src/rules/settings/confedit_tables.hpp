// The field tables of the settings files and the descriptions of their
// arrays of tables (what each list shows, asks on adding, keeps unique and
// nests), all constant data, with the one-line row text of each list.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "rules/settings/confedit_fields.hpp"
#include "tomledit/document.hpp"

namespace kestrove {

// One editable array of tables.
struct TableListSpec {
  std::string_view key;    // the array's key inside its parent table
  std::string_view title;  // the list's title; the item noun comes from it
  std::string (*row_text)(const tomledit::Table&) = nullptr;
  std::span<const FieldSpec> fields;
  std::span<const TableListSpec* const> children;  // arrays nested in each table
  std::span<const std::string_view> add_keys;      // asked, in order, on adding
  std::string_view unique_key;                     // empty: none
  size_t document = 0;
};

// One section of kestrove.toml edited as a form from the top menu.
struct SettingsSection {
  std::string_view title;
  std::string_view key;
  std::span<const FieldSpec> fields;
};

// The twelve sections, in menu order.
std::span<const SettingsSection> settings_sections();

// Field tables edited as forms of their own.
std::span<const FieldSpec> ftn_settings_fields();  // the top level of ftn.toml
std::span<const FieldSpec> qwk_node_fields();      // [node] of qwk.toml

// The twelve lists.
extern const TableListSpec kValidationList;   // kestrove.toml validation
extern const TableListSpec kEventList;        // kestrove.toml event
extern const TableListSpec kQuestionList;     // kestrove.toml newuser_question
extern const TableListSpec kGroupList;        // areas.toml group (children: kMessageAreaList)
extern const TableListSpec kMessageAreaList;  // areas.toml group.area
extern const TableListSpec kFileAreaList;     // files.toml area
extern const TableListSpec kDoorSectionList;  // doors.toml section (children: kDoorList); shown as a tree
extern const TableListSpec kDoorList;         // doors.toml section.door
extern const TableListSpec kNetworkList;      // ftn.toml network
extern const TableListSpec kLinkList;         // ftn.toml link
extern const TableListSpec kHubList;          // qwk.toml hub (children: kConferenceList)
extern const TableListSpec kConferenceList;   // qwk.toml hub.conference

// The row texts of the lists (a key's text by toml_value_text; padding
// counts characters and never cuts).
std::string validation_row_text(const tomledit::Table& t);
std::string hub_row_text(const tomledit::Table& t);
std::string area_row_text(const tomledit::Table& t);
std::string conference_row_text(const tomledit::Table& t);
std::string door_row_text(const tomledit::Table& t);
std::string link_row_text(const tomledit::Table& t);
std::string group_row_text(const tomledit::Table& t);
std::string event_row_text(const tomledit::Table& t);
std::string network_row_text(const tomledit::Table& t);
std::string question_row_text(const tomledit::Table& t);
std::string code_name_row_text(const tomledit::Table& t);

// The noun for one item of a list ("Door sections" gives "Section").
std::string list_item_noun(std::string_view title);

}  // namespace kestrove
