/*
 * Turns settings values into the text a form shows, checks what was typed and collects the names
 * that reference fields offer. collect_config_codes walks the open TOML documents and the themes
 * folder into five lists, and reference_options puts an empty choice before the one asked for. The
 * check functions share one convention: no value means the text is accepted, a string is the
 * message for the sysop. Nothing here writes to a document, and no state is kept between calls.
 */
#include "rules/settings/confedit_fields.hpp"

#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/charset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/textfit.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "ftn/address.hpp"
#include "rules/settings/configsave.hpp"
#include "rules/users/userrules.hpp"
#include "tomledit/helpers.hpp"

namespace kestrove {

namespace te = tomledit;

namespace {

char ascii_fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }


// The optional sign and digits of check_whole_number, as a number.
std::optional<int64_t> whole_number(std::string_view text) {
  // The shape is tested before parse_field_integer is called, so that call sees nothing but an
  // optional sign and ASCII digits. " -12 " is trimmed and parsed as "-12"; "", "+" and "1.5" give
  // no value.
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_field_integer(t);
}

// The numbers are those of RefList, and a number above 3 selects the themes. The result refers
// into c, so c must outlive it.
const std::vector<std::string>& ref_list(const ConfigCodes& c, uint8_t which) {
  switch (which) {
    case 0: return c.networks;
    case 1: return c.hubs;
    case 2: return c.areas;
    case 3: return c.sections;
    default: return c.themes;
  }
}

}  // namespace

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
    // Both characters are consumed: "\1H" becomes byte 1 and "H", and "\10" becomes byte 1 and
    // "0". A backslash that ends the text, or stands before another character, is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '1') {
      out += '\x01';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string value_text(const te::PlainValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto d = v.as_float()) return decimal_text(*d);
  if (auto b = v.as_boolean()) return *b ? "Yes" : "No";
  return trimmed(v.repr());
}

ConfigCodes collect_config_codes(const ConfigDocs& docs) {
  ConfigCodes c;
  // A document that is not in the list gives a null table, which `each` skips, so its codes stay
  // empty.
  auto root = [&](size_t i) -> const te::Table* {
    return i < docs.documents.size() ? &docs.documents[i].document.root() : nullptr;
  };
  auto each = [](const te::Table* t, std::string_view array, std::string_view key, std::vector<std::string>& out) {
    if (!t) return;
    const te::ArrayOfTables* a = t->get_array_of_tables(array);
    if (!a) return;
    for (const te::Table& e : *a) {
      std::string v = te::toml_value_text(e, key);
      if (!v.empty()) out.push_back(std::move(v));
    }
  };
  // Areas sit one level deeper than the other names, so each group's own array is walked, in group
  // order.
  if (const te::Table* areas = root(1))
    if (const te::ArrayOfTables* groups = areas->get_array_of_tables("group"))
      for (const te::Table& g : *groups) each(&g, "area", "code", c.areas);
  each(root(4), "network", "name", c.networks);
  each(root(5), "hub", "id", c.hubs);
  each(root(3), "section", "code", c.sections);
  try {
    for (const Theme& t : list_themes(docs.folder)) c.themes.push_back(t.name);
  } catch (const std::exception& e) {
    // list_themes lists the built-ins itself when the themes folder does not
    // read; should it fail all the same, no theme is offered and the field
    // keeps its own value as its one choice.
    spdlog::warn("settings editor: the themes could not be listed: {}", to_error(e).joined());
    c.themes.clear();
  }
  return c;
}

std::vector<std::string> reference_options(const ConfigCodes& codes, uint8_t which) {
  // Entry 0 is the empty text, so name i of the list is at position i + 1.
  std::vector<std::string> out{""};
  const auto& list = ref_list(codes, which);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

te::Table defaults_document() {
  try {
    // The built-in configuration is rendered to TOML and parsed again, so defaults can be looked
    // up by key just like the sysop's own document.
    te::Document d = te::Document::parse(main_to_toml(default_config()));
    return d.root();
  } catch (const std::exception& e) {
    spdlog::error("settings editor: the built-in defaults do not read: {}", e.what());
    return te::Table();
  }
}

// ---- Checks ---------------------------------------------------------------------

std::optional<std::string> check_time(std::string_view text) {
  if (text.empty() || is_clock_time(text)) return std::nullopt;
  return "Enter a time as HH:MM (24-hour), or leave it empty.";
}

std::optional<std::string> parse_fido_address_input(std::string_view text) {
  // The parsed address is dropped; only whether parsing throws matters, and its reason goes into
  // the message.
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
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return check_whole_number(text);
}

std::optional<std::string> check_command_entry(std::string_view text) {
  // The first "=" divides name from text, so the text may hold more of them. "arj =" passes, while
  // "= arj t" fails for want of a name.
  size_t eq = text.find('=');
  if (eq != std::string_view::npos && !trim_unicode_space(text.substr(0, eq)).empty()) return std::nullopt;
  return "Write it as name = text, e.g. arj = arj t %f";
}

std::optional<std::string> check_access_input(std::string_view text) { return check_access_string(text); }

}  // namespace kestrove
