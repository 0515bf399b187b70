// The small operations every settings editor shares on top of the document
// model: walking a path of keys and array positions to a table or an array
// of tables, reading a key as text, setting a key without losing its line's
// comment, and numbering the header tables so that the text follows the
// order the editor arranged them in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tomledit/document.hpp"

namespace tomledit {

// Steps from a table to a table or an array of tables inside it: a key of
// the current table, or (right after a key that holds an array of tables)
// an element of that array.
//   KeyPath().key("group").index(2).key("area").index(0)
class KeyPath {
 public:
  struct Step {
    enum class Kind { Key, Index };
    Kind kind;
    std::string key;
    size_t index = 0;
  };

  KeyPath() = default;
  KeyPath& key(std::string k) {
    steps_.push_back(Step{Step::Kind::Key, std::move(k), 0});
    return *this;
  }
  KeyPath& index(size_t i) {
    steps_.push_back(Step{Step::Kind::Index, {}, i});
    return *this;
  }
  const std::vector<Step>& steps() const noexcept { return steps_; }
  size_t size() const noexcept { return steps_.size(); }
  bool empty() const noexcept { return steps_.empty(); }

 private:
  std::vector<Step> steps_;
};

// The table the path names, or nullptr. With `create`, a missing key (or
// one that holds nothing) on the way gets a new empty table, added after
// the table's other keys; array elements are never made. A key holding
// anything but a table gives nullptr and is left as it is.
Table* toml_table_at_path(Table& table, const KeyPath& path, bool create);

// The array of tables named by the path's last key, or nullptr. With
// `create`, the tables on the way and a missing array are made (an empty
// array writes nothing until a table is added to it). An existing value or
// table under the key is never replaced.
ArrayOfTables* toml_array_at_path(Table& table, const KeyPath& path, bool create);

// A text value as it stands, a whole number in decimal; an empty text for
// any other value, a table, an array of tables or a missing key.
std::string toml_value_text(const Table& table, std::string_view key);

// Sets a key to a plain value. A key holding a plain value keeps its place,
// its comment lines and the old value's decoration (the spaces after "="
// and the line's comment); a key holding a table or an array of tables
// gets the value in its place; a missing key is added at the end of the
// table in the default form ("key = value").
void toml_set_keep_decor(Table& table, std::string_view key, PlainValue value);

// Gives every header table a fresh position, depth first in key and array
// order (the top table 0), so that the text lists them in that order.
// Tables made by dotted keys get none.
void toml_number_tables(Document& doc);

}  // namespace tomledit
