// The document model: values, keys, tables and their edits.
#include "tomledit/document.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace tomledit {

ParseError::ParseError(std::string message, std::string problem, size_t line, size_t column)
    : std::runtime_error(std::move(message)), problem_(std::move(problem)), line_(line), column_(column) {}

// ---- Spelling ----------------------------------------------------------------

namespace {

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool blank_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool space_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::string basic_string_repr(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string key_repr(std::string_view name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), bare_key_char)) return std::string(name);
  return basic_string_repr(name);
}

std::string Key::repr() const { return repr_ ? *repr_ : key_repr(name_); }

std::string Datetime::to_string() const {
  std::string out;
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out += 'T';
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    if (time->nanosecond) {
      std::string frac = fmt::format("{:09}", time->nanosecond);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.' + frac;
    }
  }
  if (date && time && offset) {
    if (offset->utc_z) {
      out += 'Z';
    } else {
      int m = offset->minutes;
      char sign = m < 0 ? '-' : '+';
      m = std::abs(m);
      out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return out;
}

// ---- Plain values ---------------------------------------------------------------

PlainValue::PlainValue(std::string s) : v_(std::move(s)) {}
PlainValue::PlainValue(std::string_view s) : v_(std::string(s)) {}
PlainValue::PlainValue(const char* s) : v_(std::string(s)) {}
PlainValue::PlainValue(bool b) : v_(b) {}
PlainValue::PlainValue(int64_t i, int) : v_(i) {}
PlainValue::PlainValue(double d) : v_(d) {}
PlainValue::PlainValue(Datetime d) : v_(std::move(d)) {}
PlainValue::PlainValue(Array a) : v_(Box<Array>(std::move(a))) {}
PlainValue::PlainValue(InlineTable t) : v_(Box<InlineTable>(std::move(t))) {}

const std::string* PlainValue::as_string() const { return std::get_if<std::string>(&v_); }
std::optional<int64_t> PlainValue::as_integer() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  return std::nullopt;
}
std::optional<double> PlainValue::as_float() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  return std::nullopt;
}
std::optional<bool> PlainValue::as_boolean() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}
const Datetime* PlainValue::as_datetime() const { return std::get_if<Datetime>(&v_); }
Array* PlainValue::as_array() {
  auto p = std::get_if<Box<Array>>(&v_);
  return p ? &**p : nullptr;
}
const Array* PlainValue::as_array() const {
  auto p = std::get_if<Box<Array>>(&v_);
  return p ? &**p : nullptr;
}
InlineTable* PlainValue::as_inline_table() {
  auto p = std::get_if<Box<InlineTable>>(&v_);
  return p ? &**p : nullptr;
}
const InlineTable* PlainValue::as_inline_table() const {
  auto p = std::get_if<Box<InlineTable>>(&v_);
  return p ? &**p : nullptr;
}

// repr() of arrays and inline tables lives with the renderer.

// ---- Arrays ---------------------------------------------------------------------

namespace {

// The text that starts an element after the first: a copy of the line break
// and indentation of `model`'s prefix, else one space.
std::string element_prefix_like(const PlainValue& model, bool model_is_first) {
  const auto& p = model.decor().prefix;
  if (p) {
    size_t nl = p->rfind('\n');
    if (nl != std::string::npos) {
      std::string indent = p->substr(nl + 1);
      if (blank_text(indent)) return (nl > 0 && (*p)[nl - 1] == '\r' ? "\r\n" : "\n") + indent;
    } else if (!model_is_first && blank_text(*p) && !p->empty()) {
      return *p;
    }
  }
  return " ";
}

}  // namespace

Array::Array(std::initializer_list<PlainValue> values) {
  for (const auto& v : values) push_back(v);
}

void Array::push_back(PlainValue v) {
  if (!values_.empty()) {
    PlainValue& last = values_.back();
    if (!v.decor().prefix) v.decor().prefix = element_prefix_like(last, values_.size() == 1);
    // The space before "]" stays at the end.
    if (!v.decor().suffix && last.decor().suffix && space_text(*last.decor().suffix)) {
      v.decor().suffix = std::move(*last.decor().suffix);
      last.decor().suffix = "";
    }
  }
  values_.push_back(std::move(v));
}

void Array::insert(size_t index, PlainValue v) {
  if (index >= values_.size()) return push_back(std::move(v));
  if (index == 0) {
    if (!v.decor().prefix) v.decor().prefix = values_[0].decor().prefix;
    values_[0].decor().prefix = element_prefix_like(values_.size() > 1 ? values_[1] : values_[0], values_.size() == 1);
  } else if (!v.decor().prefix) {
    v.decor().prefix = element_prefix_like(values_[index], false);
  }
  values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
}

void Array::erase(size_t index) {
  if (index >= values_.size()) return;
  if (index == 0 && values_.size() > 1) {
    values_[1].decor().prefix = values_[0].decor().prefix;
  } else if (index + 1 == values_.size() && index > 0) {
    auto& before = values_[index - 1].decor().suffix;
    const auto& gone = values_[index].decor().suffix;
    if ((!before || before->empty()) && gone && space_text(*gone)) before = *gone;
  }
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
  if (values_.empty()) trailing_comma_ = false;
}

void Array::clear() {
  values_.clear();
  trailing_comma_ = false;
}

// ---- Inline tables ----------------------------------------------------------------

PlainValue* InlineTable::get(std::string_view key) {
  for (auto& e : entries_)
    if (e.key.name() == key) return &e.value;
  return nullptr;
}

const PlainValue* InlineTable::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key.name() == key) return &e.value;
  return nullptr;
}

PlainValue& InlineTable::insert(Key key, PlainValue v) {
  for (auto& e : entries_) {
    if (e.key.name() == key.name()) {
      // The spacing around an inline value is layout, not content: keep it.
      if (!v.decor().prefix) v.decor().prefix = e.value.decor().prefix;
      if (!v.decor().suffix) v.decor().suffix = e.value.decor().suffix;
      e.value = std::move(v);
      return e.value;
    }
  }
  if (!entries_.empty()) {
    auto& last = entries_.back().value.decor().suffix;
    if (!v.decor().suffix && last && space_text(*last)) {
      v.decor().suffix = std::move(*last);
      last = "";
    }
  }
  entries_.push_back(InlineEntry{std::move(key), std::move(v), std::nullopt, std::nullopt});
  return entries_.back().value;
}

bool InlineTable::remove(std::string_view key) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key.name() != key) continue;
    if (i == 0 && entries_.size() > 1) {
      entries_[1].key.decor().prefix = entries_[0].key.decor().prefix;
    } else if (i + 1 == entries_.size() && i > 0) {
      auto& before = entries_[i - 1].value.decor().suffix;
      const auto& gone = entries_[i].value.decor().suffix;
      if ((!before || before->empty()) && gone && space_text(*gone)) before = *gone;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// ---- Items --------------------------------------------------------------------

Item::Item(PlainValue v) : v_(std::move(v)) {}
Item::Item(Table t) : v_(Box<Table>(std::move(t))) {}
Item::Item(ArrayOfTables a) : v_(Box<ArrayOfTables>(std::move(a))) {}

PlainValue* Item::as_value() { return std::get_if<PlainValue>(&v_); }
const PlainValue* Item::as_value() const { return std::get_if<PlainValue>(&v_); }
Table* Item::as_table() {
  auto p = std::get_if<Box<Table>>(&v_);
  return p ? &**p : nullptr;
}
const Table* Item::as_table() const {
  auto p = std::get_if<Box<Table>>(&v_);
  return p ? &**p : nullptr;
}
ArrayOfTables* Item::as_array_of_tables() {
  auto p = std::get_if<Box<ArrayOfTables>>(&v_);
  return p ? &**p : nullptr;
}
const ArrayOfTables* Item::as_array_of_tables() const {
  auto p = std::get_if<Box<ArrayOfTables>>(&v_);
  return p ? &**p : nullptr;
}

// ---- Tables ---------------------------------------------------------------------

size_t Table::size() const noexcept {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const TableEntry& e) { return !e.item.is_none(); }));
}

TableEntry* Table::entry(std::string_view key) {
  for (auto& e : entries_)
    if (e.key.name() == key) return &e;
  return nullptr;
}

const TableEntry* Table::entry(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key.name() == key) return &e;
  return nullptr;
}

Item* Table::get(std::string_view key) {
  TableEntry* e = entry(key);
  return e && !e->item.is_none() ? &e->item : nullptr;
}

const Item* Table::get(std::string_view key) const {
  const TableEntry* e = entry(key);
  return e && !e->item.is_none() ? &e->item : nullptr;
}

PlainValue* Table::get_value(std::string_view key) {
  Item* i = get(key);
  return i ? i->as_value() : nullptr;
}
const PlainValue* Table::get_value(std::string_view key) const {
  const Item* i = get(key);
  return i ? i->as_value() : nullptr;
}
Table* Table::get_table(std::string_view key) {
  Item* i = get(key);
  return i ? i->as_table() : nullptr;
}
const Table* Table::get_table(std::string_view key) const {
  const Item* i = get(key);
  return i ? i->as_table() : nullptr;
}
ArrayOfTables* Table::get_array_of_tables(std::string_view key) {
  Item* i = get(key);
  return i ? i->as_array_of_tables() : nullptr;
}
const ArrayOfTables* Table::get_array_of_tables(std::string_view key) const {
  const Item* i = get(key);
  return i ? i->as_array_of_tables() : nullptr;
}

Item& Table::operator[](std::string_view key) {
  if (TableEntry* e = entry(key)) return e->item;
  entries_.push_back(TableEntry{Key(std::string(key)), Item(), std::nullopt, std::nullopt, std::nullopt});
  return entries_.back().item;
}

Item& Table::insert(Key key, Item item) {
  if (TableEntry* e = entry(key.name())) {
    e->item = std::move(item);
    return e->item;
  }
  entries_.push_back(TableEntry{std::move(key), std::move(item), std::nullopt, std::nullopt, std::nullopt});
  return entries_.back().item;
}

bool Table::remove(std::string_view key) { return take(key).has_value(); }

std::optional<Item> Table::take(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key.name() == key) {
      std::optional<Item> out;
      if (!it->item.is_none()) out = std::move(it->item);
      entries_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

// ---- Arrays of tables -------------------------------------------------------------

Table& ArrayOfTables::push_back(Table t) {
  tables_.push_back(std::move(t));
  return tables_.back();
}

Table& ArrayOfTables::insert(size_t index, Table t) {
  if (index > tables_.size()) index = tables_.size();
  return *tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(t));
}

void ArrayOfTables::erase(size_t index) {
  if (index < tables_.size()) tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ArrayOfTables::move(size_t from, size_t to) {
  if (from >= tables_.size() || to >= tables_.size() || from == to) return;
  Table t = std::move(tables_[from]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(from));
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(to), std::move(t));
}

}  // namespace tomledit
