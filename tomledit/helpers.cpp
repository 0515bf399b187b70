#include "tomledit/helpers.hpp"

namespace tomledit {

namespace {

// A key that holds nothing counts as missing: its empty entry goes, so that
// what is put under the key lands at the end of the table.
void drop_nothing(Table& table, std::string_view key) {
  if (const TableEntry* e = table.entry(key); e && e->item.is_none()) table.remove(key);
}

void number(Table& t, size_t& next) {
  if (!t.is_dotted()) t.set_position(next++);
  for (TableEntry& e : t) {
    if (Table* sub = e.item.as_table()) {
      number(*sub, next);
    } else if (ArrayOfTables* arr = e.item.as_array_of_tables()) {
      for (Table& el : *arr) number(el, next);
    }
  }
}

}  // namespace

Table* toml_table_at_path(Table& table, const KeyPath& path, bool create) {
  using Kind = KeyPath::Step::Kind;
  const auto& steps = path.steps();
  Table* cur = &table;
  for (size_t i = 0; i < steps.size();) {
    const auto& step = steps[i];
    if (step.kind != Kind::Key) return nullptr;
    if (i + 1 < steps.size() && steps[i + 1].kind == Kind::Index) {
      ArrayOfTables* arr = cur->get_array_of_tables(step.key);
      if (!arr || steps[i + 1].index >= arr->size()) return nullptr;
      cur = &(*arr)[steps[i + 1].index];
      i += 2;
      continue;
    }
    if (Item* item = cur->get(step.key)) {
      cur = item->as_table();
      if (!cur) return nullptr;
    } else {
      if (!create) return nullptr;
      drop_nothing(*cur, step.key);
      cur = cur->insert(Key(step.key), Item(Table())).as_table();
    }
    ++i;
  }
  return cur;
}

ArrayOfTables* toml_array_at_path(Table& table, const KeyPath& path, bool create) {
  const auto& steps = path.steps();
  if (steps.empty() || steps.back().kind != KeyPath::Step::Kind::Key) return nullptr;
  KeyPath before;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i].kind == KeyPath::Step::Kind::Key)
      before.key(steps[i].key);
    else
      before.index(steps[i].index);
  }
  Table* holder = toml_table_at_path(table, before, create);
  if (!holder) return nullptr;
  const std::string& key = steps.back().key;
  if (Item* item = holder->get(key)) return item->as_array_of_tables();
  if (!create) return nullptr;
  drop_nothing(*holder, key);
  return holder->insert(Key(key), Item(ArrayOfTables())).as_array_of_tables();
}

std::string toml_value_text(const Table& table, std::string_view key) {
  const PlainValue* v = table.get_value(key);
  if (!v) return {};
  if (const std::string* s = v->as_string()) return *s;
  if (auto i = v->as_integer()) return std::to_string(*i);
  return {};
}

void toml_set_keep_decor(Table& table, std::string_view key, PlainValue value) {
  if (TableEntry* e = table.entry(key); e && !e->item.is_none()) {
    if (const PlainValue* old = e->item.as_value()) {
      value.decor() = old->decor();
    } else {
      value.decor().clear();
    }
    e->item = Item(std::move(value));
    return;
  }
  drop_nothing(table, key);
  value.decor().clear();
  table.insert(Key(std::string(key)), Item(std::move(value)));
}

void toml_number_tables(Document& doc) {
  size_t next = 0;
  number(doc.root(), next);
}

}  // namespace tomledit
