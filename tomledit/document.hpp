// A TOML document that can be edited in place: parsing keeps every byte of
// the text (comments, blank lines, spacing, line ends, key order, the way
// each value was written), so rendering an untouched document gives back the
// exact text, and an edit changes only the lines it touches.
//
// The model: a table holds items in key order; an item is nothing (a removed
// key), a plain value, a table or an array of tables. A plain value carries
// its decoration (the text after "=" before it, and the spaces and comment
// after it on its line); the comment lines above a key belong to the key. A
// table written under a header line has an optional position: the text lists
// header tables by position, and a table without one follows the table
// written before it.
//
//   tomledit::Document doc = tomledit::Document::parse(text);
//   tomledit::Table* bbs = doc.root().get_table("bbs");
//   bbs->insert("theme", tomledit::PlainValue("amber"));
//   std::string out = doc.render();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tomledit {

// Text that is not valid TOML. what() is the located message ("TOML parse
// error at line L, column C", the line with a caret under the place, the
// problem); line and column count from 1, the column in characters.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string message, std::string problem, size_t line, size_t column);
  const std::string& problem() const noexcept { return problem_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }

 private:
  std::string problem_;
  size_t line_;
  size_t column_;
};

// A value-semantic owning pointer, so that the recursive types below copy.
template <class T>
class Box {
 public:
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// Text around a key, a value or a table header. Unset parts take the
// editor's default form where they are written.
struct Decor {
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  void clear() {
    prefix.reset();
    suffix.reset();
  }
};

// A key as written: its name, the way it was spelled (bare or quoted) and
// its decoration. For a key-value line the prefix is the comment and blank
// lines above it and its indentation, the suffix the spaces before "=".
class Key {
 public:
  Key(std::string name) : name_(std::move(name)) {}
  Key(const char* name) : name_(name) {}
  const std::string& name() const noexcept { return name_; }
  // The key as written, or the default spelling: bare when it can be, else a
  // basic string.
  std::string repr() const;
  const std::optional<std::string>& raw_repr() const noexcept { return repr_; }
  void set_repr(std::optional<std::string> r) { repr_ = std::move(r); }
  Decor& decor() noexcept { return decor_; }
  const Decor& decor() const noexcept { return decor_; }

 private:
  std::string name_;
  std::optional<std::string> repr_;
  Decor decor_;
};

// The default spelling of a key name.
std::string key_repr(std::string_view name);
// A text as a TOML basic string, with escapes.
std::string basic_string_repr(std::string_view text);

// A date, a time or both, with or without an offset (the four TOML kinds).
struct Date {
  int year = 0, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};
struct Time {
  int hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  bool operator==(const Time&) const = default;
};
struct Offset {
  bool utc_z = false;  // written "Z"
  int minutes = 0;     // east of UTC
  bool operator==(const Offset&) const = default;
};
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;  // only with both a date and a time
  bool operator==(const Datetime&) const = default;
  // RFC 3339 form: "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5".
  std::string to_string() const;
};

class Array;
class InlineTable;

// A plain value: text, whole number, decimal number, boolean, date and time,
// array of values or inline table, with the text it was written as (kept
// until the value is replaced) and its decoration.
class PlainValue {
 public:
  enum class Kind { String, Integer, Float, Boolean, Datetime, Array, InlineTable };

  PlainValue(std::string s);
  PlainValue(std::string_view s);
  PlainValue(const char* s);
  PlainValue(bool b);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  PlainValue(I i) : PlainValue(static_cast<int64_t>(i), 0) {}
  PlainValue(double d);
  PlainValue(Datetime d);
  PlainValue(Array a);
  PlainValue(InlineTable t);

  PlainValue(const PlainValue&);
  PlainValue(PlainValue&&) noexcept;
  PlainValue& operator=(const PlainValue&);
  PlainValue& operator=(PlainValue&&) noexcept;
  ~PlainValue();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_integer() const noexcept { return kind() == Kind::Integer; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_boolean() const noexcept { return kind() == Kind::Boolean; }
  bool is_datetime() const noexcept { return kind() == Kind::Datetime; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_inline_table() const noexcept { return kind() == Kind::InlineTable; }

  // The value, or nothing when it is of another kind.
  const std::string* as_string() const;
  std::optional<int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_boolean() const;
  const Datetime* as_datetime() const;
  Array* as_array();
  const Array* as_array() const;
  InlineTable* as_inline_table();
  const InlineTable* as_inline_table() const;

  // The value as written (or in the default form), without decoration.
  std::string repr() const;
  const std::optional<std::string>& raw_repr() const noexcept { return repr_; }
  Decor& decor() noexcept { return decor_; }
  const Decor& decor() const noexcept { return decor_; }

 private:
  PlainValue(int64_t i, int);
  friend class Parser;
  using Storage = std::variant<std::string, int64_t, double, bool, Datetime, Box<Array>, Box<InlineTable>>;
  Storage v_;
  std::optional<std::string> repr_;
  Decor decor_;
};

// The part of a dotted key line before its last key ("a . b . " in
// "a . b . c = 1"), as written, with the key names it spells: written as is
// while the line still sits under those names.
struct DottedLead {
  std::vector<std::string> names;
  std::string text;
};

// An array of plain values. Each element's decoration is the text before it
// (after "[" or ",") and after it (before "," or "]"); `trailing` is what
// follows the last comma (or is inside an empty array).
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<PlainValue> values);

  size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  PlainValue& operator[](size_t i) { return values_[i]; }
  const PlainValue& operator[](size_t i) const { return values_[i]; }
  auto begin() { return values_.begin(); }
  auto end() { return values_.end(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

  // Adds a value at the end, laid out like the elements before it.
  void push_back(PlainValue v);
  void insert(size_t index, PlainValue v);
  void erase(size_t index);
  void clear();

  bool trailing_comma() const noexcept { return trailing_comma_; }
  void set_trailing_comma(bool on) { trailing_comma_ = on; }
  const std::string& trailing() const noexcept { return trailing_; }
  void set_trailing(std::string t) { trailing_ = std::move(t); }

 private:
  friend class Parser;
  std::vector<PlainValue> values_;
  bool trailing_comma_ = false;
  std::string trailing_;
};

// One key of an inline table with its value. `lead` and `seq` keep a dotted
// key's spelling and the order of the entries as written.
struct InlineEntry {
  Key key;
  PlainValue value;
  std::optional<DottedLead> lead;
  std::optional<int64_t> seq;
};

// An inline table ("{ a = 1, b.c = 2 }"). A dotted inline table is one made
// by dotted keys inside its parent ("b" above).
class InlineTable {
 public:
  InlineTable() = default;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  PlainValue* get(std::string_view key);
  const PlainValue* get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Replaces the value of an existing key in place (the key keeps its place
  // and spelling) or adds the key at the end.
  PlainValue& insert(Key key, PlainValue v);
  bool remove(std::string_view key);
  std::vector<InlineEntry>& entries() noexcept { return entries_; }
  const std::vector<InlineEntry>& entries() const noexcept { return entries_; }

  bool is_dotted() const noexcept { return dotted_; }
  void set_dotted(bool on) { dotted_ = on; }
  // The spaces inside an empty "{ }".
  const std::string& preamble() const noexcept { return preamble_; }
  void set_preamble(std::string p) { preamble_ = std::move(p); }

 private:
  friend class Parser;
  std::vector<InlineEntry> entries_;
  bool dotted_ = false;
  std::string preamble_;
};

inline PlainValue::PlainValue(const PlainValue&) = default;
inline PlainValue::PlainValue(PlainValue&&) noexcept = default;
inline PlainValue& PlainValue::operator=(const PlainValue&) = default;
inline PlainValue& PlainValue::operator=(PlainValue&&) noexcept = default;
inline PlainValue::~PlainValue() = default;

class Table;
class ArrayOfTables;

// One item of a table.
class Item {
 public:
  enum class Kind { None, Value, Table, ArrayOfTables };

  Item() = default;
  Item(PlainValue v);
  Item(Table t);
  Item(ArrayOfTables a);
  template <class V, std::enable_if_t<std::is_constructible_v<PlainValue, V&&> &&
                                          !std::is_same_v<std::decay_t<V>, PlainValue>,
                                      int> = 0>
  Item(V&& v) : Item(PlainValue(std::forward<V>(v))) {}

  Item(const Item&);
  Item(Item&&) noexcept;
  Item& operator=(const Item&);
  Item& operator=(Item&&) noexcept;
  ~Item();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_value() const noexcept { return kind() == Kind::Value; }
  bool is_table() const noexcept { return kind() == Kind::Table; }
  bool is_array_of_tables() const noexcept { return kind() == Kind::ArrayOfTables; }

  PlainValue* as_value();
  const PlainValue* as_value() const;
  Table* as_table();
  const Table* as_table() const;
  ArrayOfTables* as_array_of_tables();
  const ArrayOfTables* as_array_of_tables() const;

 private:
  std::variant<std::monostate, PlainValue, Box<Table>, Box<ArrayOfTables>> v_;
};

// The text of a header line between its brackets, as written, with the key
// names it spells.
struct HeaderText {
  std::vector<std::string> names;
  std::string text;
};

// One key of a table with its item. For a key-value line: `lead` keeps a
// dotted key's spelling, `line_end` the line end as written (unset: the
// document's) and `seq` the order of the lines as written under their header.
struct TableEntry {
  Key key;
  Item item;
  std::optional<DottedLead> lead;
  std::optional<std::string> line_end;
  std::optional<int64_t> seq;
};

// A table: the top table of a document, a table under a header, an element
// of an array of tables, or a table made by dotted keys.
class Table {
 public:
  Table() = default;

  // Number of keys that hold something.
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // The item of a key, or nullptr when the key is missing or holds nothing.
  Item* get(std::string_view key);
  const Item* get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  PlainValue* get_value(std::string_view key);
  const PlainValue* get_value(std::string_view key) const;
  Table* get_table(std::string_view key);
  const Table* get_table(std::string_view key) const;
  ArrayOfTables* get_array_of_tables(std::string_view key);
  const ArrayOfTables* get_array_of_tables(std::string_view key) const;

  // The entry of a key, also one that holds nothing.
  TableEntry* entry(std::string_view key);
  const TableEntry* entry(std::string_view key) const;
  // The item of a key; a missing key is added at the end holding nothing.
  Item& operator[](std::string_view key);
  // Puts an item under a key: an existing key keeps its place, spelling and
  // comment lines and gets the new item; a missing key is added at the end.
  Item& insert(Key key, Item item);
  // Removes the key with its comment lines; false when it was not there.
  bool remove(std::string_view key);
  // Removes the key and gives its item.
  std::optional<Item> take(std::string_view key);
  void clear() { entries_.clear(); }

  std::vector<TableEntry>& entries() noexcept { return entries_; }
  const std::vector<TableEntry>& entries() const noexcept { return entries_; }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // A table only named on the way to another header ("a" of "[a.b]") is
  // implicit: it gets no header of its own while it holds no values.
  bool is_implicit() const noexcept { return implicit_; }
  void set_implicit(bool on) { implicit_ = on; }
  // A table made by dotted keys is written as dotted key lines, not under a
  // header.
  bool is_dotted() const noexcept { return dotted_; }
  void set_dotted(bool on) { dotted_ = on; }
  // Where the header is written among the document's header tables.
  std::optional<size_t> position() const noexcept { return position_; }
  void set_position(std::optional<size_t> p) { position_ = p; }

  // The header line: prefix (comment and blank lines above it), suffix
  // (spaces and comment after the closing bracket), the text between the
  // brackets and the line end.
  Decor& decor() noexcept { return decor_; }
  const Decor& decor() const noexcept { return decor_; }
  const std::optional<HeaderText>& header_text() const noexcept { return header_; }
  void set_header_text(std::optional<HeaderText> h) { header_ = std::move(h); }
  const std::optional<std::string>& header_line_end() const noexcept { return header_end_; }
  void set_header_line_end(std::optional<std::string> e) { header_end_ = std::move(e); }

 private:
  friend class Parser;
  std::vector<TableEntry> entries_;
  bool implicit_ = false;
  bool dotted_ = false;
  std::optional<size_t> position_;
  Decor decor_;
  std::optional<HeaderText> header_;
  std::optional<std::string> header_end_;
};

// The elements of an array of tables ("[[name]]" headers).
class ArrayOfTables {
 public:
  ArrayOfTables() = default;
  size_t size() const noexcept { return tables_.size(); }
  bool empty() const noexcept { return tables_.empty(); }
  Table& operator[](size_t i) { return tables_[i]; }
  const Table& operator[](size_t i) const { return tables_[i]; }
  auto begin() { return tables_.begin(); }
  auto end() { return tables_.end(); }
  auto begin() const { return tables_.begin(); }
  auto end() const { return tables_.end(); }
  Table& push_back(Table t);
  Table& insert(size_t index, Table t);
  void erase(size_t index);
  // Moves the element at `from` so that it ends up at `to`.
  void move(size_t from, size_t to);
  void clear() { tables_.clear(); }

 private:
  std::vector<Table> tables_;
};

inline Item::Item(const Item&) = default;
inline Item::Item(Item&&) noexcept = default;
inline Item& Item::operator=(const Item&) = default;
inline Item& Item::operator=(Item&&) noexcept = default;
inline Item::~Item() = default;

// A whole document: the top table, the leading text (written before
// everything else), the trailing text (comment and blank lines after the
// last item) and the line end used for new lines (the first one of the text,
// else "\n").
class Document {
 public:
  Document() = default;
  // Parses TOML text; throws ParseError.
  static Document parse(std::string_view text);

  Table& root() noexcept { return root_; }
  const Table& root() const noexcept { return root_; }

  // The document as TOML text.
  std::string render() const;

  const std::string& leading() const noexcept { return leading_; }
  void set_leading(std::string t) { leading_ = std::move(t); }
  const std::string& trailing() const noexcept { return trailing_; }
  void set_trailing(std::string t) { trailing_ = std::move(t); }
  const std::string& newline() const noexcept { return newline_; }
  void set_newline(std::string nl) { newline_ = std::move(nl); }

 private:
  friend class Parser;
  Table root_;
  bool bom_ = false;
  std::string leading_;
  std::string trailing_;
  std::string newline_ = "\n";
};

}  // namespace tomledit
