/*
 * Turns settings held as TOML items into form fields, and edited fields back into TOML values.
 * make_form_field chooses the value to show, its text form, and the editor and check that suit the
 * setting's tag; write_field_value goes by the same tag to store the result. The two must agree on
 * each tag's text form, such as "Yes" and "No" for booleans or "\1" for the Ctrl-A byte. The check
 * functions return nothing for acceptable input and otherwise the message to show.
 * collect_config_codes gathers the names that reference fields offer as choices.
 */
#include "rules/confedit_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/charset.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "ftn/address.hpp"
#include "rules/configsave.hpp"
#include "rules/userrules.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

namespace te = tomledit;

namespace {

char ascii_fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// The optional sign and digits of check_whole_number, as a number.
std::optional<int64_t> whole_number(std::string_view text) {
  // " -12 " gives -12, while blank text, a lone sign and "1.5" give none. The digits are tested
  // without the sign, but the text handed on for parsing still has it.
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_field_integer(t);
}

const te::PlainValue* plain(const te::Item* item) { return item ? item->as_value() : nullptr; }

// The default_text as a value: "v = " and the text read as TOML.
std::optional<te::Item> default_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    // The default must be written as TOML: 30 gives an integer, and a string needs its quotes.
    te::Document d = te::Document::parse("v = " + std::string(text) + "\n");
    // Returned as a copy, because the document it belongs to ends with this block.
    if (const te::Item* v = d.root().get("v")) return *v;
  } catch (const std::exception&) {
    // A default that does not read gives none: the kind's empty text shows.
  }
  return std::nullopt;
}

// The numbers are the ones reference settings carry in their kind; 4 and above all mean the
// themes.
const std::vector<std::string>& ref_list(const ConfigCodes& c, uint8_t which) {
  switch (which) {
    case 0: return c.networks;
    case 1: return c.hubs;
    case 2: return c.areas;
    case 3: return c.sections;
    default: return c.themes;
  }
}

std::vector<std::pair<char, std::string>> flag_letters(uint8_t sub) {
  if (sub == 1) return exemption_letter_names();
  if (sub == 2) return restriction_letter_names();
  return {};
}

// The list elements of a value: an array's elements, or "key = value" for
// the plain entries of an inline table or a table of its own.
std::vector<std::string> list_elements(const te::Item* item) {
  // A single plain value, such as a number or a string, gives an empty list.
  std::vector<std::string> out;
  if (!item) return out;
  if (const te::PlainValue* v = item->as_value()) {
    if (const te::Array* a = v->as_array()) {
      for (const te::PlainValue& e : *a) out.push_back(ctrl_a_to_text(value_text(e)));
    } else if (const te::InlineTable* t = v->as_inline_table()) {
      for (const te::InlineEntry& e : t->entries())
        out.push_back(ctrl_a_to_text(e.key.name() + " = " + value_text(e.value)));
    }
  } else if (const te::Table* t = item->as_table()) {
    // Entries that are tables themselves have no one-line form and are passed over.
    for (const te::TableEntry& e : t->entries())
      if (const te::PlainValue* pv = e.item.as_value())
        out.push_back(ctrl_a_to_text(e.key.name() + " = " + value_text(*pv)));
  }
  return out;
}

}  // namespace

// Only ASCII letters are folded, so "Main" equals "MAIN" but accented letters must match byte for
// byte. Equal lengths are settled first, which keeps the index within both texts.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
  return true;
}

std::string ctrl_a_to_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x01') out += "\\1";
    else out += c;
  }
  return out;
}

std::string text_to_ctrl_a(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two typed characters become one byte, and the extra step skips the "1". A backslash at the
    // end of the text or before any other character stays as typed.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '1') {
      out += '\x01';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Booleans must read exactly "Yes" or "No", since write_field_value compares with "Yes". Values of
// the remaining types, such as dates, are shown as their TOML source.
std::string value_text(const te::PlainValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto d = v.as_float()) return decimal_text(*d);
  if (auto b = v.as_boolean()) return *b ? "Yes" : "No";
  return trimmed(v.repr());
}

ConfigCodes collect_config_codes(const ConfigDocs& docs) {
  ConfigCodes c;
  auto root = [&](size_t i) -> const te::Table* {
    // The documents are found by position: 1 holds the areas, 3 the sections, 4 the networks and 5
    // the hubs. A position past the end gives null, which the helper below skips.
    return i < docs.documents.size() ? &docs.documents[i].document.root() : nullptr;
  };
  auto each = [](const te::Table* t, std::string_view array, std::string_view key, std::vector<std::string>& out) {
    if (!t) return;
    const te::ArrayOfTables* a = t->get_array_of_tables(array);
    if (!a) return;
    for (const te::Table& e : *a) {
      std::string v = te::toml_value_text(e, key);
      // An entry with no code, or an empty one, cannot be referred to and is left out.
      if (!v.empty()) out.push_back(std::move(v));
    }
  };
  // Areas sit one level deeper than the others: each group has its own array of them.
  if (const te::Table* areas = root(1))
    if (const te::ArrayOfTables* groups = areas->get_array_of_tables("group"))
      for (const te::Table& g : *groups) each(&g, "area", "code", c.areas);
  each(root(4), "network", "name", c.networks);
  each(root(5), "hub", "id", c.hubs);
  each(root(3), "section", "code", c.sections);
  try {
    for (const Theme& t : list_themes(docs.folder)) c.themes.push_back(t.name);
  } catch (const std::exception&) {
    // An unreadable themes folder offers the built-ins only.
    c.themes.clear();
  }
  return c;
}

std::vector<std::string> reference_options(const ConfigCodes& codes, uint8_t which) {
  // The empty first choice lets a reference be cleared.
  std::vector<std::string> out{""};
  const auto& list = ref_list(codes, which);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

te::Table defaults_document() {
  try {
    // The built-in configuration is written out and parsed again, so defaults can be looked up by
    // key like the settings of a loaded document.
    te::Document d = te::Document::parse(main_to_toml(default_config()));
    return d.root();
  } catch (const std::exception&) {
    return te::Table();
  }
}

// ---- Checks ---------------------------------------------------------------------

std::optional<std::string> check_time(std::string_view text) {
  if (text.empty() || is_clock_time(text)) return std::nullopt;
  return "Enter a time as HH:MM (24-hour), or leave it empty.";
}

std::optional<std::string> parse_fido_address_input(std::string_view text) {
  // Parsed only to see whether it throws; the exception's text becomes part of the message.
  try {
    (void)ftn::parse_ftn_address(text);
    return std::nullopt;
  } catch (const std::exception& e) {
    return fmt::format("Not a FidoNet address (zone:net/node): {}", e.what());
  }
}

std::optional<std::string> check_whole_number(std::string_view text) {
  if (whole_number(text)) return std::nullopt;
  return "Enter a whole number.";
}

std::optional<std::string> check_optional_whole_number(std::string_view text) {
  // Blank is allowed here because write_field_value then removes the key.
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return check_whole_number(text);
}

std::optional<std::string> check_command_entry(std::string_view text) {
  // Only the name must be there: "arj =" passes, "= arj t" does not.
  size_t eq = text.find('=');
  if (eq != std::string_view::npos && !trim_unicode_space(text.substr(0, eq)).empty()) return std::nullopt;
  return "Write it as name = text, e.g. arj = arj t %f";
}

std::optional<std::string> check_access_input(std::string_view text) { return check_access_string(text); }

// ---- Form fields ------------------------------------------------------------------

Field make_form_field(const FieldSpec& spec, const te::Item* item, const te::Item* fallback,
                      const ConfigCodes& codes) {
  const SettingKind& k = spec.kind;
  // An item that is present but holds nothing counts as missing, so the next source gets its turn.
  if (item && item->is_none()) item = nullptr;
  if (fallback && fallback->is_none()) fallback = nullptr;
  // Declared out here because the value pointer may point into it until the list elements are read
  // at the end.
  std::optional<te::Item> own_default;
  // The setting itself wins, then the fallback, and last the default text of the spec.
  const te::Item* value = item ? item : fallback;
  if (!value) {
    own_default = default_value(spec.default_text);
    if (own_default) value = &*own_default;
  }
  std::string text;
  const te::PlainValue* pv = plain(value);
  if (k.tag == SettingTag::YesNo) {
    // Anything but a true boolean shows as "No", a missing value included.
    text = (pv && pv->as_boolean() == std::optional<bool>(true)) ? "Yes" : "No";
  } else {
    // With no plain value, numbers start at 0 and decimals at 0.0, the same values
    // write_field_value stores for text it cannot parse.
    if (pv) text = value_text(*pv);
    else if (k.tag == SettingTag::Number) text = "0";
    else if (k.tag == SettingTag::Decimal) text = "0.0";
    text = ctrl_a_to_text(text);
  }
  // Without the floor of 1, a negative length would turn into a huge size_t.
  const size_t longest = k.a > 0 ? size_t(k.a) : 1;
  FieldKind kind = FieldKind::Info{};
  switch (k.tag) {
    case SettingTag::Text: kind = FieldKind::Text{false, longest, nullptr}; break;
    case SettingTag::Code: kind = FieldKind::Text{true, longest, nullptr}; break;
    case SettingTag::Password: kind = FieldKind::Password{longest}; break;
    case SettingTag::Number: kind = FieldKind::Number{k.a, k.b}; break;
    case SettingTag::Decimal: kind = FieldKind::Decimal{}; break;
    case SettingTag::YesNo: kind = FieldKind::YesNo{}; break;
    case SettingTag::Choice: {
      FieldKind::Choice c;
      for (std::string_view w : k.words) c.options.emplace_back(w);
      kind = std::move(c);
      break;
    }
    case SettingTag::AccessString: kind = FieldKind::Text{false, 250, check_access_input}; break;
    case SettingTag::Time: kind = FieldKind::Text{false, 5, check_time}; break;
    case SettingTag::Address: kind = FieldKind::Text{false, 40, parse_fido_address_input}; break;
    case SettingTag::TextList: kind = FieldKind::Lines{250, nullptr}; break;
    case SettingTag::ZoneList: kind = FieldKind::Lines{12, check_whole_number}; break;
    case SettingTag::AddressList: kind = FieldKind::Lines{40, parse_fido_address_input}; break;
    case SettingTag::CommandTable: kind = FieldKind::Lines{250, check_command_entry}; break;
    case SettingTag::OptionalText: kind = FieldKind::Text{false, longest, nullptr}; break;
    // A text field with a check, not a number field, so that it can be left blank.
    case SettingTag::OptionalNumber: kind = FieldKind::Text{false, 12, check_optional_whole_number}; break;
    case SettingTag::FlagLetters: kind = FieldKind::Flags{flag_letters(k.sub)}; break;
    case SettingTag::Reference: {
      FieldKind::Choice c;
      c.options = reference_options(codes, k.sub);
      // A code that is not among the known ones is added as a choice, so opening and saving the
      // form does not lose it. The comparison is exact, so a difference in case also adds one.
      if (!text.empty() && std::find(c.options.begin(), c.options.end(), text) == c.options.end())
        c.options.push_back(text);
      kind = std::move(c);
      break;
    }
  }
  std::string label(spec.label);
  if (spec.restart) label += " *";
  Field f = form_field_owned(label, std::move(text), std::move(kind), spec.help);
  // Filled for all kinds, from the same value as the text; write_field_value reads the lines only
  // for the list and table kinds.
  f.lines = list_elements(value);
  return f;
}

void write_field_value(te::Table& table, const FieldSpec& spec, const Field& field) {
  const SettingKind& k = spec.kind;
  const std::string key(spec.key);
  // Plain text keeps its leading and trailing spaces, which may be part of the value; the other
  // kinds are trimmed.
  const std::string text =
      text_to_ctrl_a(k.tag == SettingTag::Text ? std::string_view(field.value) : trim_unicode_space(field.value));
  auto set = [&](te::PlainValue v) { te::toml_set_keep_decor(table, key, std::move(v)); };
  switch (k.tag) {
    case SettingTag::Number: set(te::PlainValue(parse_field_integer(text).value_or(0))); return;
    case SettingTag::Decimal: set(te::PlainValue(parse_field_decimal(text).value_or(0.0))); return;
    case SettingTag::YesNo: set(te::PlainValue(field.value == "Yes")); return;
    case SettingTag::TextList:
    case SettingTag::AddressList: {
      te::Array a;
      for (const std::string& e : field.lines) a.push_back(te::PlainValue(text_to_ctrl_a(e)));
      set(te::PlainValue(std::move(a)));
      return;
    }
    case SettingTag::ZoneList: {
      te::Array a;
      // Lines that are not whole numbers are dropped, not stored as 0.
      for (const std::string& e : field.lines)
        if (auto n = whole_number(e)) a.push_back(te::PlainValue(*n));
      set(te::PlainValue(std::move(a)));
      return;
    }
    case SettingTag::CommandTable: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const std::string& e : field.lines) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first "=", so the text may hold more of them: "a = b=c" gives the name "a"
        // and the text "b=c".
        pairs.emplace_back(trimmed(e.substr(0, eq)), text_to_ctrl_a(trim_unicode_space(e.substr(eq + 1))));
      }
      // A table with its own header stays one: it is emptied and refilled, which also drops the
      // entries deleted in the form. In other cases an inline table is written.
      if (te::Item* old = table.get(key); old && old->is_table()) {
        te::Table* sub = old->as_table();
        sub->clear();
        for (auto& [name, value] : pairs) sub->insert(te::Key(name), te::Item(te::PlainValue(value)));
        return;
      }
      te::InlineTable t;
      for (auto& [name, value] : pairs) t.insert(te::Key(name), te::PlainValue(value));
      set(te::PlainValue(std::move(t)));
      return;
    }
    case SettingTag::OptionalText:
      // Empty means unset, so the key goes away instead of holding an empty string.
      if (text.empty()) table.remove(key);
      else set(te::PlainValue(text));
      return;
    case SettingTag::OptionalNumber:
      if (auto n = whole_number(text)) set(te::PlainValue(*n));
      else table.remove(key);
      return;
    case SettingTag::Reference:
      // An empty reference is written only over an existing key, so saving an untouched field adds
      // nothing to the document.
      if (!text.empty() || table.get(key)) set(te::PlainValue(text));
      return;
    // The remaining kinds, such as Code, Choice and FlagLetters, are stored as strings, even when
    // empty.
    default: set(te::PlainValue(text)); return;
  }
}

}  // namespace kestrove
