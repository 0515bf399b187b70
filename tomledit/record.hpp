// Turning parsed TOML into plain records by one set of rules, shared by every
// settings file: keys visited in ascending byte order and matched exactly,
// unknown keys skipped, absent keys taking the record's default (or failing
// when required), the positional (array) form of a record, and problems
// worded and located the same way everywhere.
//
// A record is described once by a `Record<T>` table (key, member, reader,
// required or not); the readers of the value kinds below are small function
// objects that can be nested (`list_of(u32)`, `list_of(record)`, ...).
//
//   static const auto& area_record() {
//     static const tomledit::Record<Area> r = tomledit::Record<Area>("Area")
//         .required("code", &Area::code, tomledit::text)
//         .field("read_level", &Area::read_level, tomledit::u8);
//     return r;
//   }
//   Areas a = tomledit::read_document(text, areas_record());
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace tomledit {

// A problem met while reading records: the bare problem text, the place in
// the document of the value (or table) that caused it, and the keys leading
// to it. what() is the bare text.
class RecordError : public std::runtime_error {
 public:
  RecordError(std::string message, toml::source_region where, std::string keys);
  const toml::source_region& where() const noexcept { return where_; }
  bool located() const noexcept { return where_.begin.line != 0; }
  // The keys (and array positions) from the root to the value, joined by ".".
  const std::string& keys() const noexcept { return keys_; }

 private:
  toml::source_region where_;
  std::string keys_;
};

// A document that did not parse or did not read: what() is the full located
// message ("TOML parse error at line ..., the line, the caret and the problem).
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a read failure for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
bool is_utf8(std::string_view bytes);

// The largest settings file read.
inline constexpr uint64_t kMaxSettingsFileBytes = 16u << 20;
// A settings file that exists but cannot be read; what() is the reason alone.
class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The whole bytes of a settings file; none when it does not exist (a missing
// folder on the way included). Only a regular file of at most
// kMaxSettingsFileBytes is read: a FIFO would hold the reader forever and a
// device such as /dev/zero would never end. The reasons: "not a regular
// file", "larger than 16 MiB", or the system's text (e.g. "Is a directory").
std::optional<std::string> read_settings_bytes(const char* path);

// One value being read, with the way to it (for messages without a place).
class Value {
 public:
  // The top-level table of a document. Problems of the root itself have no
  // place in the file.
  static Value root(const toml::node& node) { return Value(&node, nullptr, {}, 0, true); }
  // A value that is not part of a bigger record read (located by its node).
  static Value of(const toml::node& node) { return Value(&node, nullptr, {}, 0, false); }

  Value child(std::string_view key, const toml::node& node) const {
    return Value(&node, this, key, 0, false);
  }
  Value element(size_t index, const toml::node& node) const {
    return Value(&node, this, {}, index + 1, false);
  }

  const toml::node& node() const noexcept { return *node_; }
  bool is_root() const noexcept { return is_root_; }
  std::string keys() const;

  // Throws a RecordError placed at this value.
  [[noreturn]] void fail(std::string message) const;
  // "invalid type: <what was found>, expected <expected>"
  [[noreturn]] void invalid_type(std::string_view expected) const;
  // "invalid value: <what was found>, expected <expected>"
  [[noreturn]] void invalid_value(std::string_view expected) const;

 private:
  Value(const toml::node* node, const Value* parent, std::string_view key, size_t index,
        bool is_root)
      : node_(node), parent_(parent), key_(key), index_(index), is_root_(is_root) {}
  const toml::node* node_;
  const Value* parent_;
  std::string_view key_;
  size_t index_;  // 1 + position in the parent array, 0 for a key
  bool is_root_;
};

// A key that no record reader knows, skipped where it stands: the keys (and
// array positions) from the root to it joined by ".", and its line (1 up; 0
// when the document gives none).
struct SkippedKey {
  std::string keys;
  uint32_t line = 0;
  bool operator==(const SkippedKey&) const = default;
};

// While one of these lives, the record reads of this thread note every key
// they skip in it, so a settings check can name the keys nobody reads (a
// misspelt key otherwise passes unseen). They nest: the innermost notes.
class SkippedKeyNotes {
 public:
  SkippedKeyNotes();
  ~SkippedKeyNotes();
  SkippedKeyNotes(const SkippedKeyNotes&) = delete;
  SkippedKeyNotes& operator=(const SkippedKeyNotes&) = delete;
  const std::vector<SkippedKey>& keys() const noexcept { return keys_; }

  // Notes the key of `v` where notes are being taken.
  static void note(const Value& v);

 private:
  SkippedKeyNotes* outer_;
  std::vector<SkippedKey> keys_;
};

// A value outside the range or the choices its key allows: not applied, so
// the record's default holds. The keys as for SkippedKey, its line, the value
// as written (TOML text), what the key allows ("0 to 99", "`full` or
// `line`") and the default that holds (TOML text; empty when the reader
// cannot write one).
struct RefusedValue {
  std::string keys;
  uint32_t line = 0;
  std::string found;
  std::string allowed;
  std::string default_value;
  bool operator==(const RefusedValue&) const = default;
};

// While one of these lives, the record reads of this thread note each value
// a key's limit refuses and leave the default in its place; with none, such
// a value fails the read ("invalid value: ..., expected <allowed>"), so no
// reader applies it unseen. They nest: the innermost notes.
class RefusedValueNotes {
 public:
  RefusedValueNotes();
  ~RefusedValueNotes();
  RefusedValueNotes(const RefusedValueNotes&) = delete;
  RefusedValueNotes& operator=(const RefusedValueNotes&) = delete;
  const std::vector<RefusedValue>& values() const noexcept { return values_; }

  // Notes the refusal of `v` where notes are taken; fails the read where not.
  static void refuse(const Value& v, std::string found, std::string allowed, std::string default_value);

 private:
  RefusedValueNotes* outer_;
  std::vector<RefusedValue> values_;
};

// ---- Limits: what a key allows beyond its type ----------------------------
//
// A limit is given with the field (`.field("level", &Area::level, u8,
// within(0, 99))`); `refusal` gives what is allowed when the value is not.

// A whole number from lo to hi.
struct Within {
  int64_t lo, hi;
  template <class N>
  std::optional<std::string> refusal(const N& n) const {
    if (static_cast<int64_t>(n) >= lo && static_cast<int64_t>(n) <= hi) return std::nullopt;
    return allowed();
  }
  std::string allowed() const {
    if (hi == std::numeric_limits<int64_t>::max()) return std::to_string(lo) + " or more";
    return std::to_string(lo) + " to " + std::to_string(hi);
  }
};
constexpr Within within(int64_t lo, int64_t hi) { return Within{lo, hi}; }

// One of the words, exactly.
struct OneOf {
  std::vector<std::string_view> words;
  std::optional<std::string> refusal(const std::string& s) const {
    for (std::string_view w : words)
      if (s == w) return std::nullopt;
    return allowed();
  }
  std::string allowed() const;
};
inline OneOf one_of(std::initializer_list<std::string_view> words) { return OneOf{words}; }

// How a message names a value that was found: "integer `5`", "string \"x\"",
// "boolean `true`", "floating point `1.0`", "sequence", "map".
std::string describe_found(const toml::node& node);
// A date, a time or a date-time: read like a table wherever a record is
// expected, named "map" in messages.
bool is_date_time(const toml::node& node);

// ---- Readers of the value kinds -------------------------------------------

// Every reader can also write its kind back as TOML value text (`write`),
// so a record's descriptor serves for writing it out as well.

// TOML value text: a basic string with escapes, a float that reads back the
// same (with ".0" when it would look like an integer), a key (bare or quoted).
std::string toml_string(std::string_view s);
std::string toml_float(double d);
std::string toml_key(std::string_view k);

struct TextReader {
  std::string operator()(const Value& v) const;
  std::string write(const std::string& s) const { return toml_string(s); }
};
struct BoolReader {
  bool operator()(const Value& v) const;
  std::string write(bool b) const { return b ? "true" : "false"; }
};
// A whole number of the given width; `name` is how messages name the type.
template <class T>
struct IntReader {
  std::string_view name;
  T operator()(const Value& v) const;
  std::string write(T n) const { return std::to_string(n); }
};
struct FloatReader {
  double operator()(const Value& v) const;  // an integer is taken as a float
  std::string write(double d) const { return toml_float(d); }
};
// A file-system path written as a string; held as the text the file gives.
struct PathReader {
  std::string operator()(const Value& v) const;
  std::string write(const std::string& s) const { return toml_string(s); }
};
// A table whose values are all strings, held in ascending byte order of keys.
struct TextTableReader {
  std::map<std::string, std::string> operator()(const Value& v) const;
  std::string write(const std::map<std::string, std::string>& m) const;
};

inline constexpr TextReader text{};
inline constexpr BoolReader boolean{};
inline constexpr IntReader<uint8_t> u8{"u8"};
inline constexpr IntReader<uint16_t> u16{"u16"};
inline constexpr IntReader<uint32_t> u32{"u32"};
inline constexpr IntReader<uint64_t> u64{"u64"};
inline constexpr IntReader<uint64_t> usize{"usize"};
inline constexpr IntReader<int8_t> i8{"i8"};
inline constexpr IntReader<int16_t> i16{"i16"};
inline constexpr IntReader<int32_t> i32{"i32"};
inline constexpr IntReader<int64_t> i64{"i64"};
inline constexpr FloatReader f64{};
inline constexpr PathReader path{};
inline constexpr TextTableReader text_table{};

// A list: the value must be an array, each element read by `elem`.
template <class R>
struct ListReader {
  R elem;
  auto operator()(const Value& v) const {
    using Elem = std::decay_t<std::invoke_result_t<const R&, const Value&>>;
    const toml::array* a = v.node().as_array();
    if (!a) v.invalid_type("a sequence");
    std::vector<Elem> out;
    out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) out.push_back(std::invoke(elem, v.element(i, (*a)[i])));
    return out;
  }
  template <class E>
  std::string write(const std::vector<E>& list) const {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += elem.write(list[i]);
    }
    return out + "]";
  }
};
template <class R>
ListReader<R> list_of(R elem) {
  return ListReader<R>{std::move(elem)};
}
inline constexpr ListReader<TextReader> text_list{};

// A value that may be left out (the key's absence means "no value").
template <class R>
struct OptionalReader {
  R inner;
  auto operator()(const Value& v) const {
    using Inner = std::decay_t<std::invoke_result_t<const R&, const Value&>>;
    return std::optional<Inner>(std::invoke(inner, v));
  }
  // No value leaves the key out (TOML has no null).
  template <class X>
  std::optional<std::string> write(const std::optional<X>& x) const {
    if (!x) return std::nullopt;
    return inner.write(*x);
  }
};
template <class R>
OptionalReader<R> optional_of(R inner) {
  return OptionalReader<R>{std::move(inner)};
}

// An enumeration: a string naming a variant exactly, or a table with exactly
// one entry whose key names the variant.
template <class E>
class Enumeration {
 public:
  Enumeration(std::initializer_list<std::pair<std::string_view, E>> variants)
      : variants_(variants) {}
  E operator()(const Value& v) const;
  // The variant's name, for writing it back.
  std::string_view name_of(E e) const;
  std::string write(E e) const { return toml_string(name_of(e)); }

 private:
  E lookup(const Value& v, std::string_view name) const;
  std::vector<std::pair<std::string_view, E>> variants_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_variants(const std::vector<std::string_view>& names);

// ---- Records ---------------------------------------------------------------

template <class T>
class Record {
 public:
  using Setter = std::function<void(T&, const Value&)>;
  // The value text of a field, or none to leave the key out.
  using Writer = std::function<std::optional<std::string>(const T&)>;

  // `name` is the record's name in messages ("struct <name>"); `make_default`
  // gives the record whose members fill every key left out.
  explicit Record(std::string name, std::function<T()> make_default = [] { return T{}; })
      : name_(std::move(name)), make_default_(std::move(make_default)) {}

  // A key that takes the default record's value when left out.
  template <class M, class R>
  Record& field(std::string key, M T::*member, R reader) {
    Writer w = member_writer(member, reader);
    return add(std::move(key), member_setter(member, std::move(reader)), false, std::move(w));
  }
  // A key that must be given ("missing field `key`").
  template <class M, class R>
  Record& required(std::string key, M T::*member, R reader) {
    Writer w = member_writer(member, reader);
    return add(std::move(key), member_setter(member, std::move(reader)), true, std::move(w));
  }
  // A key whose value must also pass `limit` (Within, OneOf): a value it
  // refuses is noted (RefusedValueNotes) and the default stays.
  template <class M, class R, class L>
  Record& field(std::string key, M T::*member, R reader, L limit) {
    Writer w = member_writer(member, reader);
    std::string allowed = limit.allowed();
    Setter set = [make_default = make_default_, member, reader = std::move(reader),
                  limit = std::move(limit)](T& obj, const Value& v) {
      auto x = std::invoke(reader, v);
      if (auto allowed_text = limit.refusal(x)) {
        std::string found, fallback;
        if constexpr (requires(const R& r, const M& m) { r.write(m); }) {
          found = reader.write(x);
          fallback = reader.write(make_default().*member);
        } else {
          found = describe_found(v.node());
        }
        RefusedValueNotes::refuse(v, std::move(found), std::move(*allowed_text), std::move(fallback));
        return;
      }
      obj.*member = std::move(x);
    };
    add(std::move(key), std::move(set), false, std::move(w));
    fields_.back().allowed = std::move(allowed);
    return *this;
  }
  // A key read by a function of its own.
  Record& custom(std::string key, Setter set, bool is_required = false, Writer write = nullptr) {
    return add(std::move(key), std::move(set), is_required, std::move(write));
  }
  // A second key name for the field declared last; giving both is refused
  // with "duplicate field `<first name>`".
  Record& alias(std::string key) {
    fields_.back().aliases.push_back(std::move(key));
    return *this;
  }

  const std::string& name() const noexcept { return name_; }
  size_t size() const noexcept { return fields_.size(); }
  // The keys the record reads, in declared order (second names left out):
  // what an editor of the file must offer.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.push_back(f.key);
    return out;
  }

  // What a key allows beyond its type ("0 to 99"), or none when it has no
  // limit or is not a key of the record.
  std::optional<std::string> allowed(std::string_view key) const {
    int i = find(key);
    if (i < 0 || fields_[size_t(i)].allowed.empty()) return std::nullopt;
    return fields_[size_t(i)].allowed;
  }

  // Reads the record from a table, an array (the positional form) or a
  // date-time (a table without keys); anything else is an invalid type.
  T read(const Value& v) const {
    const toml::node& n = v.node();
    if (const toml::table* t = n.as_table()) return read_table(v, *t);
    if (const toml::array* a = n.as_array()) return read_array(v, *a);
    if (is_date_time(n)) return finish(v, make_default_(), std::vector<char>(fields_.size(), 0));
    v.invalid_type("struct " + name_);
  }
  T operator()(const Value& v) const { return read(v); }

  // Reads the top-level table of a document as this record.
  T read_root(const toml::table& root) const { return read(Value::root(root)); }

  // The record's keys and values as "key = value" lines, in declared order.
  std::string write_body(const T& obj) const {
    std::string out;
    for (const auto& f : fields_) {
      if (!f.write) continue;
      if (auto v = f.write(obj)) out += toml_key(f.key) + " = " + *v + "\n";
    }
    return out;
  }
  // The record as an inline table, keys in declared order.
  std::string write(const T& obj) const {
    std::string out;
    for (const auto& f : fields_) {
      if (!f.write) continue;
      if (auto v = f.write(obj)) out += (out.empty() ? "" : ", ") + toml_key(f.key) + " = " + *v;
    }
    return out.empty() ? "{}" : "{ " + out + " }";
  }

 private:
  struct FieldDesc {
    std::string key;
    std::vector<std::string> aliases;
    Setter set;
    bool required;
    Writer write;
    std::string allowed;  // the limit's text; empty: none
  };

  template <class M, class R>
  static Setter member_setter(M T::*member, R reader) {
    return [member, reader = std::move(reader)](T& obj, const Value& v) {
      obj.*member = std::invoke(reader, v);
    };
  }

  template <class M, class R>
  static Writer member_writer(M T::*member, const R& reader) {
    if constexpr (requires(const R& r, const M& m) { r.write(m); }) {
      return [member, reader](const T& obj) -> std::optional<std::string> {
        return reader.write(obj.*member);
      };
    } else {
      return nullptr;
    }
  }

  Record& add(std::string key, Setter set, bool is_required, Writer write) {
    fields_.push_back(FieldDesc{std::move(key), {}, std::move(set), is_required, std::move(write), {}});
    return *this;
  }

  int find(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return static_cast<int>(i);
      for (const auto& a : fields_[i].aliases)
        if (a == key) return static_cast<int>(i);
    }
    return -1;
  }

  T read_table(const Value& v, const toml::table& t) const {
    T out = make_default_();
    std::vector<char> seen(fields_.size(), 0);
    // toml::table keeps its keys sorted, so this visits them in byte order.
    for (const auto& [key, node] : t) {
      int i = find(key.str());
      Value child = v.child(key.str(), node);
      if (i < 0) {
        SkippedKeyNotes::note(child);
        continue;
      }
      if (seen[i]) child.fail("duplicate field `" + fields_[i].key + "`");
      seen[i] = 1;
      fields_[i].set(out, child);
    }
    return finish(v, std::move(out), seen);
  }

  T finish(const Value& v, T out, const std::vector<char>& seen) const {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !seen[i]) v.fail("missing field `" + fields_[i].key + "`");
    return out;
  }

  T read_array(const Value& v, const toml::array& a) const {
    T out = make_default_();
    size_t given = std::min(a.size(), fields_.size());
    for (size_t i = 0; i < given; ++i) fields_[i].set(out, v.element(i, a[i]));
    for (size_t i = given; i < fields_.size(); ++i)
      if (fields_[i].required)
        v.fail("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " +
               std::to_string(fields_.size()) + " elements");
    return out;
  }

  std::string name_;
  std::function<T()> make_default_;
  std::vector<FieldDesc> fields_;
};

// A reader of a list of records that refers to a long-lived descriptor.
template <class T>
struct RecordRef {
  const Record<T>* record;
  T operator()(const Value& v) const { return record->read(v); }
  std::string write(const T& obj) const { return record->write(obj); }
};
template <class T>
RecordRef<T> ref(const Record<T>& r) {
  return RecordRef<T>{&r};
}
template <class T>
ListReader<RecordRef<T>> record_list(const Record<T>& r) {
  return ListReader<RecordRef<T>>{RecordRef<T>{&r}};
}

// ---- Documents -------------------------------------------------------------

// Parses TOML text. A syntax error becomes a DocumentError with its place.
toml::table parse_text(std::string_view text);

// The located message: "TOML parse error at line L, column C", the gutter,
// the line of `text` with its number, the carets under the offending text,
// and the problem. A problem without a place is its text, followed by
// "in `keys`" when keys lead to it.
std::string located_message(std::string_view problem, const toml::source_region& where,
                            std::string_view keys, std::string_view text);
std::string located_message(const RecordError& e, std::string_view text);

// Parses `text` and reads its top-level table with `read_root`; every
// problem, of the syntax or of a record, becomes a DocumentError.
template <class F>
auto read_text(std::string_view text, F&& read_root) {
  toml::table root = parse_text(text);
  try {
    return std::invoke(std::forward<F>(read_root), static_cast<const toml::table&>(root));
  } catch (const RecordError& e) {
    throw DocumentError(located_message(e, text));
  }
}

template <class T>
T read_document(std::string_view text, const Record<T>& root) {
  return read_text(text, [&](const toml::table& t) { return root.read_root(t); });
}

// ---- Template definitions --------------------------------------------------

template <class T>
T IntReader<T>::operator()(const Value& v) const {
  const auto* i = v.node().as_integer();
  if (!i) v.invalid_type(name);
  int64_t n = i->get();
  if constexpr (std::is_unsigned_v<T>) {
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) v.invalid_value(name);
  } else {
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      v.invalid_value(name);
  }
  return static_cast<T>(n);
}

template <class E>
E Enumeration<E>::lookup(const Value& v, std::string_view name) const {
  for (const auto& [n, e] : variants_)
    if (n == name) return e;
  std::vector<std::string_view> names;
  for (const auto& p : variants_) names.push_back(p.first);
  v.fail("unknown variant `" + std::string(name) + "`, expected " + expected_variants(names));
}

template <class E>
E Enumeration<E>::operator()(const Value& v) const {
  const toml::node& n = v.node();
  if (const auto* s = n.as_string()) return lookup(v, s->get());
  if (const auto* t = n.as_table()) {
    if (t->empty()) v.fail("expected table with exactly 1 entry, found empty table");
    if (t->size() > 1)
      v.fail("expected table with exactly 1 entry, found table with " + std::to_string(t->size()) +
             " entries");
    auto first = t->begin();
    std::string_view key = first->first.str();
    return lookup(v.child(key, first->second), key);
  }
  v.fail("wanted string or table");
}

template <class E>
std::string_view Enumeration<E>::name_of(E e) const {
  for (const auto& [n, x] : variants_)
    if (x == e) return n;
  return {};
}

}  // namespace tomledit
