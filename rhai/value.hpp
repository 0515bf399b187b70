// Script values: the dynamic type every Rhai expression produces.
//
// Heap values (strings, arrays, maps, function pointers) are reference
// counted and copied on write, so copying a Value is cheap and a value
// never changes behind another holder's back. Values belong to the thread
// that runs the engine: the counts are not atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rhai {

using INT = std::int64_t;
using FLOAT = double;

enum class Type : std::uint8_t {
  Unit,
  Bool,
  Int,
  Float,
  Char,
  Range,           // start..end
  RangeInclusive,  // start..=end
  // The types from here on live on the heap.
  String,
  Array,
  Map,
  FnPtr,
  Iterator,        // what range(), chars() and bits() give for `for`
  Shared,          // a variable captured by a closure (never seen by scripts)
};

// A set of types, for the parameters of native functions.
using TypeMask = std::uint32_t;
constexpr TypeMask mask_of(Type t) { return TypeMask{1} << static_cast<unsigned>(t); }
constexpr TypeMask kAnyType = ~TypeMask{0};

class Value;
class Map;
using Array = std::vector<Value>;

namespace detail {
struct Lib;          // the compiled functions of one script
struct Environment;  // a script's run-time globals and imports
struct FnDef;        // one script-defined function

struct Counted {
  std::uint32_t refs = 0;
};
}  // namespace detail

// A function pointer: a function name, arguments curried into it and, for a
// closure, the variables it captured.
struct FnPtr {
  std::string name;
  std::vector<Value> curried;
  // Captured variables of a closure: interned name and the shared cell.
  std::vector<std::pair<std::uint32_t, Value>> captures;
  const detail::FnDef* anon = nullptr;  // the closure's own definition
  std::shared_ptr<const detail::Lib> lib;
  std::weak_ptr<detail::Environment> env;

  bool is_anonymous() const { return anon != nullptr; }
};

// The lazily walked sequences that `range`, `chars` and `bits` return.
struct IterSpec {
  enum class Kind : std::uint8_t { IntStep, FloatStep, Chars, Bits } kind = Kind::IntStep;
  INT from = 0, to = 0, step = 1;  // IntStep; Bits: from = first bit, to = bit count
  FLOAT ffrom = 0, fto = 0, fstep = 1;
  std::string text;  // Chars: the characters to walk (already cut)
  INT bits_value = 0;
};

namespace detail {
struct StrBox : Counted {
  std::string s;
};
struct ArrBox : Counted {
  Array a;
};
struct MapBox;
struct FnBox : Counted {
  FnPtr f;
};
struct IterBox : Counted {
  IterSpec it;
};
struct SharedBox;
}  // namespace detail

class Value {
 public:
  Value() noexcept : type_(Type::Unit) { a_.i = 0; b_.p = nullptr; }
  Value(const Value& o) noexcept : type_(o.type_), a_(o.a_), b_(o.b_) { retain(); }
  Value(Value&& o) noexcept : type_(o.type_), a_(o.a_), b_(o.b_) {
    o.type_ = Type::Unit;
    o.b_.p = nullptr;
  }
  // Both assignments take the new contents before letting go of the old, so
  // assigning a value held inside the old one is safe.
  Value& operator=(const Value& o) noexcept {
    Type t = o.type_;
    auto a = o.a_;
    auto b = o.b_;
    if (t >= Type::String) ++b.p->refs;
    release();
    type_ = t;
    a_ = a;
    b_ = b;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    Type t = o.type_;
    auto a = o.a_;
    auto b = o.b_;
    o.type_ = Type::Unit;
    o.b_.p = nullptr;
    release();
    type_ = t;
    a_ = a;
    b_ = b;
    return *this;
  }
  ~Value() { release(); }

  // Back to unit, letting go of what was held.
  void reset() noexcept { release(); }
  // Becomes the integer `i` (cheap when it held no heap value).
  void assign_int(INT i) noexcept {
    release();
    type_ = Type::Int;
    a_.i = i;
  }
  // A new integer for a value that holds one already.
  void set_int(INT i) noexcept { a_.i = i; }
  void swap(Value& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(a_, o.a_);
    std::swap(b_, o.b_);
  }

  // Constructors by kind.
  static Value unit() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.type_ = Type::Bool;
    v.a_.b = b;
    return v;
  }
  static Value integer(INT i) {
    Value v;
    v.type_ = Type::Int;
    v.a_.i = i;
    return v;
  }
  static Value floating(FLOAT f) {
    Value v;
    v.type_ = Type::Float;
    v.a_.f = f;
    return v;
  }
  static Value character(char32_t c) {
    Value v;
    v.type_ = Type::Char;
    v.a_.c = c;
    return v;
  }
  static Value string(std::string s);
  static Value array(Array a);
  static Value map(Map m);
  static Value fn_ptr(FnPtr f);
  static Value range(INT start, INT end, bool inclusive) {
    Value v;
    v.type_ = inclusive ? Type::RangeInclusive : Type::Range;
    v.a_.i = start;
    v.b_.end = end;
    return v;
  }
  static Value iterator(IterSpec spec);

  Type type() const { return type_; }
  bool is(Type t) const { return type_ == t; }
  bool is_unit() const { return type_ == Type::Unit; }
  bool is_string() const { return type_ == Type::String; }
  bool is_shared() const { return type_ == Type::Shared; }
  bool is_range() const { return type_ == Type::Range || type_ == Type::RangeInclusive; }

  bool as_bool() const { return a_.b; }
  INT as_int() const { return a_.i; }
  FLOAT as_float() const { return a_.f; }
  char32_t as_char() const { return a_.c; }
  const std::string& as_string() const { return static_cast<const detail::StrBox*>(b_.p)->s; }
  const Array& as_array() const { return static_cast<const detail::ArrBox*>(b_.p)->a; }
  const Map& as_map() const;
  const FnPtr& as_fn_ptr() const { return static_cast<const detail::FnBox*>(b_.p)->f; }
  const IterSpec& as_iter() const { return static_cast<const detail::IterBox*>(b_.p)->it; }
  INT range_start() const { return a_.i; }
  INT range_end() const { return b_.end; }

  // Mutable access: copies the heap value first when another holder shares it.
  std::string& string_mut();
  Array& array_mut();
  Map& map_mut();
  FnPtr& fn_ptr_mut();

  // Shared cells (closure captures).
  static Value make_shared(Value inner);
  detail::SharedBox* shared_box() const;
  // The value itself, looking through a shared cell.
  const Value& get() const;
  Value& get_mut();
  Value flatten() const { return get(); }

  // The name `type_of` gives.
  static const char* type_name(Type t);
  const char* type_name() const { return type_name(get().type_); }

 private:
  void retain() const noexcept {
    if (type_ >= Type::String) ++b_.p->refs;
  }
  void release() noexcept {
    if (type_ >= Type::String && --b_.p->refs == 0) destroy();
    type_ = Type::Unit;
  }
  void destroy() noexcept;  // frees the heap value whose count reached 0

  Type type_;
  union {
    bool b;
    INT i;
    FLOAT f;
    char32_t c;
  } a_;
  union {
    detail::Counted* p;
    INT end;
  } b_;
};

// An object map. Keys are hashed (open addressing, each slot holding the
// key's hash and its entry), so a look-up or an insert takes the same time
// however large the map grows; walking a map (printing, keys, values, JSON)
// still visits the keys in byte order, as scripts have always seen them.
// That order is sorted only when a walk asks for it after keys came or
// went, and kept until they change again. Entries never move while they
// are in the map: a pointer to a value stays good until its key is removed.
class Map {
 public:
  using Entry = std::pair<const std::string, Value>;

 private:
  struct Slot {
    std::size_t hash = 0;
    Entry* entry = nullptr;  // null: the slot is free
  };
  using Order = std::vector<const Entry*>;

 public:
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = const Entry&;
    using pointer = const Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    reference operator*() const { return **it_; }
    pointer operator->() const { return *it_; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class Map;
    explicit const_iterator(Order::const_iterator it) : it_(it) {}
    Order::const_iterator it_;
  };

  // The entries in no particular order.
  class Entries {
   public:
    class iterator {
     public:
      using value_type = Entry;
      using reference = const Entry&;
      using pointer = const Entry*;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::forward_iterator_tag;
      iterator() = default;
      reference operator*() const { return *p_->entry; }
      pointer operator->() const { return p_->entry; }
      iterator& operator++() {
        ++p_;
        skip();
        return *this;
      }
      bool operator==(const iterator& o) const { return p_ == o.p_; }

     private:
      friend class Entries;
      iterator(const Slot* p, const Slot* end) : p_(p), end_(end) { skip(); }
      void skip() {
        while (p_ != end_ && !p_->entry) ++p_;
      }
      const Slot* p_ = nullptr;
      const Slot* end_ = nullptr;
    };
    iterator begin() const { return iterator(b_, e_); }
    iterator end() const { return iterator(e_, e_); }

   private:
    friend class Map;
    Entries(const Slot* b, const Slot* e) : b_(b), e_(e) {}
    const Slot* b_;
    const Slot* e_;
  };

  Map() = default;
  Map(const Map& o);
  Map(Map&& o) noexcept
      : slots_(std::move(o.slots_)), size_(o.size_), order_(std::move(o.order_)),
        ordered_(o.ordered_) {
    o.slots_.clear();
    o.size_ = 0;
    o.forget_order();
  }
  Map& operator=(const Map& o) {
    if (this != &o) {
      Map copy(o);
      swap(copy);
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      Map gone(std::move(*this));
      swap(o);
    }
    return *this;
  }
  ~Map() { free_entries(); }
  void swap(Map& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(size_, o.size_);
    order_.swap(o.order_);
    std::swap(ordered_, o.ordered_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, or null.
  const Value* find(std::string_view key) const {
    const Slot* s = slot_of(key, hash_of(key));
    return s->entry ? &s->entry->second : nullptr;
  }
  Value* find(std::string_view key) {
    const Slot* s = slot_of(key, hash_of(key));
    return s->entry ? &s->entry->second : nullptr;
  }
  // The value under `key`; throws std::out_of_range when there is none.
  const Value& at(std::string_view key) const;
  // The value under `key`, a new unit value when there was none.
  Value& operator[](std::string_view key);
  // Adds `key` only when it is not there yet; says whether it was added.
  bool emplace(std::string key, Value v);
  // Takes the value under `key` out; unit when there was none.
  Value take(std::string_view key);
  void clear();

  // In key order.
  const_iterator begin() const {
    if (!ordered_) sort_order();
    return const_iterator(order_.begin());
  }
  const_iterator end() const {
    if (!ordered_) sort_order();
    return const_iterator(order_.end());
  }
  // In no particular order, for work that does not show it (comparing,
  // merging, following references).
  Entries entries() const { return Entries(slots_.data(), slots_.data() + slots_.size()); }

 private:
  static std::size_t hash_of(std::string_view key) {
    return std::hash<std::string_view>{}(key);
  }
  // The slot holding `key`, or the free slot where it would go. The table
  // always has a free slot (an empty map points at a shared one).
  const Slot* slot_of(std::string_view key, std::size_t hash) const;
  Slot* slot_of(std::string_view key, std::size_t hash) {
    return const_cast<Slot*>(std::as_const(*this).slot_of(key, hash));
  }
  // Puts a new entry in the free slot `s` found for its hash.
  Entry* insert_at(Slot* s, std::size_t hash, std::string key, Value v);
  void grow();
  void free_entries() noexcept;
  void forget_order() noexcept {
    order_.clear();
    ordered_ = false;
  }
  void sort_order() const;

  std::vector<Slot> slots_;  // empty or a power of two, at most 3/4 full
  std::size_t size_ = 0;
  // The entries by key, valid while ordered_.
  mutable Order order_;
  mutable bool ordered_ = false;
};

namespace detail {
struct MapBox : Counted {
  Map m;
};
struct SharedBox : Counted {
  Value v;
  std::uint32_t borrows = 0;  // > 0 while a call holds a reference into v
};
}  // namespace detail

inline const Map& Value::as_map() const { return static_cast<const detail::MapBox*>(b_.p)->m; }

inline detail::SharedBox* Value::shared_box() const {
  return static_cast<detail::SharedBox*>(b_.p);
}
inline const Value& Value::get() const {
  return type_ == Type::Shared ? shared_box()->v : *this;
}
inline Value& Value::get_mut() { return type_ == Type::Shared ? shared_box()->v : *this; }

// Text forms: what print and to_string give, and what debug and to_debug give.
std::string to_display(const Value& v);
std::string to_debug(const Value& v);
// A float the way scripts see it (always with a decimal point or exponent).
std::string format_float(FLOAT f);
// A string quoted and escaped as debug output shows it.
std::string quote_string(std::string_view s);

// `==` between two values of the same type, as switch cases compare them:
// same type and same contents (integers and floats are different types here).
bool strict_equal(const Value& a, const Value& b);

// UTF-8 helpers shared by the library; textkit::utf8_append encodes.
std::size_t utf8_length(std::string_view s);
// Decodes one character at s[i] and advances i; invalid bytes give U+FFFD.
char32_t decode_utf8(std::string_view s, std::size_t& i);
bool valid_utf8(std::string_view s);

}  // namespace rhai
