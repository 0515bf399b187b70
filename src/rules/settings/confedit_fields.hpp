// The settings keys the full-screen settings editors know, as constant data:
// each key's kind decides how its TOML value is shown in a form field, which
// check a typed text must pass and how the edited text goes back into the
// document without disturbing its comments. Shared by the configuration
// editor and the menu editor; the field tables themselves are in
// rules/settings/confedit_tables.hpp, the forms and lists in editforms/forms.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/configdocs.hpp"
#include "tomledit/document.hpp"

namespace kestrove {

// The kinds of settings value. The numbers are part of the data.
enum class SettingTag : uint8_t {
  Text = 0,          // a = longest text
  Code = 1,          // a = longest text; typed in capitals, stored trimmed
  Password = 2,      // a = longest text
  Number = 3,        // a = smallest, b = largest value
  Decimal = 4,
  YesNo = 5,
  Choice = 6,        // `words`
  AccessString = 7,
  Time = 8,
  Address = 9,
  TextList = 10,
  ZoneList = 11,
  AddressList = 12,
  CommandTable = 13,
  OptionalText = 14,  // a = longest text; empty removes the key
  OptionalNumber = 15,
  FlagLetters = 16,  // sub: 0 flag set, 1 exemptions, 2 restrictions
  Reference = 17,    // sub: a ConfigCodes list (RefList)
};

// Which list of names a reference field offers.
enum class RefList : uint8_t { Networks = 0, Hubs = 1, Areas = 2, Sections = 3, Themes = 4 };

// A settings value's kind with its parameters. (The widgets' own FieldKind
// is the form field a kind turns into.)
struct SettingKind {
  SettingTag tag = SettingTag::Text;
  uint8_t sub = 0;
  int64_t a = 0;
  int64_t b = 0;
  std::span<const std::string_view> words;  // the words of a Choice, in order
};

// One editable key of a settings table.
struct FieldSpec {
  SettingKind kind;
  std::string_view key;
  std::string_view label;
  std::string_view help;
  // TOML source of the value shown while the key is absent (and the
  // defaults give nothing): `true`, `60`, `"dos"`, `["Sysop"]`.
  std::string_view default_text;
  bool restart = false;  // takes effect only after a restart
};

// The names a reference field offers, read from the open documents.
struct ConfigCodes {
  std::vector<std::string> networks;  // ftn.toml [[network]] name
  std::vector<std::string> hubs;      // qwk.toml [[hub]] id
  std::vector<std::string> areas;     // areas.toml [[group.area]] code, all groups
  std::vector<std::string> sections;  // doors.toml [[section]] code
  std::vector<std::string> themes;    // built-in themes, then the theme folders
};

// Gathers the five lists from the documents as they are now (and the themes
// of the BBS folder). Array order kept; nothing sorted or de-duplicated; a
// missing or empty key adds nothing.
ConfigCodes collect_config_codes(const ConfigDocs& docs);
// The empty text (none), then the list `which` selects.
std::vector<std::string> reference_options(const ConfigCodes& codes, uint8_t which);

// A value's display text: strings as stored, integers in decimal, floats
// as decimal_text, booleans "Yes"/"No", anything else its TOML text.
std::string value_text(const tomledit::PlainValue& v);
// Byte 1 (a Ctrl-A colour code) as the two characters "\1", and back.
std::string ctrl_a_to_text(std::string_view text);
std::string text_to_ctrl_a(std::string_view text);

// The defaults of the main settings as a TOML table (empty if they don't
// render and read back).
tomledit::Table defaults_document();


// The checks on a typed text (already trimmed): none when it is accepted,
// else the message shown.
std::optional<std::string> check_time(std::string_view text);
std::optional<std::string> parse_fido_address_input(std::string_view text);
std::optional<std::string> check_whole_number(std::string_view text);
std::optional<std::string> check_optional_whole_number(std::string_view text);
std::optional<std::string> check_command_entry(std::string_view text);
// The setting check of an access-string field (check_access_string).
std::optional<std::string> check_access_input(std::string_view text);

// Two codes are the same when they have the same length and match with the
// ASCII letters folded to one case.
bool same_code(std::string_view a, std::string_view b);

}  // namespace kestrove
