/*
 * Holds the out-of-line half of the script value type: boxing and freeing heap contents, the hash
 * map behind object maps, UTF-8 reading, text output and strict comparison. A heap value is a type
 * tag plus a pointer to a counted box, and the tag alone tells which box type the pointer means,
 * so the two must change together. Mutators first pass through a copy-on-write step, and the last
 * release of a box ends in a per-thread freeing loop. The map finds entries by probing its slots
 * and sorts a separate list of entry pointers only when an ordered walk needs one. Printing and
 * comparing look through shared cells, recurse into arrays and maps, and carry a depth count that
 * stops them.
 */
#include "rhai/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "rhai/strutil.hpp"
#include "textkit/utf8.hpp"

namespace rhai {

namespace {
// The count starts at 1 for the Value about to hold the box, so the factories below store the
// pointer directly and must not retain it again.
template <class Box>
Box* new_box() {
  auto* b = new Box();
  b->refs = 1;
  return b;
}
}  // namespace

Value Value::string(std::string s) {
  Value v;
  auto* b = new_box<detail::StrBox>();
  b->s = std::move(s);
  // Set only once the box is filled, together with the pointer: from here on the destructor of v
  // reads b_.p as a counted box.
  v.type_ = Type::String;
  v.b_.p = b;
  return v;
}

Value Value::array(Array a) {
  Value v;
  auto* b = new_box<detail::ArrBox>();
  b->a = std::move(a);
  v.type_ = Type::Array;
  v.b_.p = b;
  return v;
}

Value Value::map(Map m) {
  Value v;
  auto* b = new_box<detail::MapBox>();
  b->m = std::move(m);
  v.type_ = Type::Map;
  v.b_.p = b;
  return v;
}

Value Value::fn_ptr(FnPtr f) {
  Value v;
  auto* b = new_box<detail::FnBox>();
  b->f = std::move(f);
  v.type_ = Type::FnPtr;
  v.b_.p = b;
  return v;
}

Value Value::iterator(IterSpec spec) {
  Value v;
  auto* b = new_box<detail::IterBox>();
  b->it = std::move(spec);
  v.type_ = Type::Iterator;
  v.b_.p = b;
  return v;
}

Value Value::make_shared(Value inner) {
  // A cell is handed back as it is, so capturing the same variable twice shares one cell, and
  // get(), which looks through a single level, still reaches the value.
  if (inner.is_shared()) return inner;
  Value v;
  auto* b = new_box<detail::SharedBox>();
  b->v = std::move(inner);
  v.type_ = Type::Shared;
  v.b_.p = b;
  return v;
}

namespace {
// Counted has no virtual destructor, so the pointer must be cast back to the exact box type before
// delete. Types without a box fall to the default and free nothing.
void free_box(Type t, detail::Counted* p) noexcept {
  switch (t) {
    case Type::String: delete static_cast<detail::StrBox*>(p); break;
    case Type::Array: delete static_cast<detail::ArrBox*>(p); break;
    case Type::Map: delete static_cast<detail::MapBox*>(p); break;
    case Type::FnPtr: delete static_cast<detail::FnBox*>(p); break;
    case Type::Iterator: delete static_cast<detail::IterBox*>(p); break;
    case Type::Shared: delete static_cast<detail::SharedBox*>(p); break;
    default: break;
  }
}
}  // namespace

// Freeing a value can free the values inside it, and so on: deeply nested
// arrays would recurse once per level. Boxes freed while another is being
// freed wait in a list instead, so the stack stays flat.
void Value::destroy() noexcept {
  // Both are per thread, matching the non-atomic counts. While active is set, some destroy()
  // further up this thread's stack is running the loop below and will pick up whatever is queued.
  thread_local bool active = false;
  thread_local std::vector<std::pair<Type, detail::Counted*>> pending;
  if (active) {
    try {
      // The queue takes over the box, whose count is already 0. The caller, release(), then turns
      // this Value to unit, so nothing else points to it.
      pending.emplace_back(type_, b_.p);
      return;
    } catch (...) {
      // out of memory for the list: free it right away instead
    }
  }
  // False only when queuing failed above. That nested call frees its one box and leaves the loop
  // and the flag to the outer call.
  bool outer = !active;
  active = true;
  free_box(type_, b_.p);
  if (outer) {
    while (!pending.empty()) {
      // Copied out and popped before freeing, because free_box can push more boxes and reallocate
      // the list. For [[[1]]], freeing the outer array queues the middle one, and freeing that
      // queues the innermost.
      auto [t, p] = pending.back();
      pending.pop_back();
      free_box(t, p);
    }
    active = false;
  }
}

namespace {
// Copy on write: a box other values still share is copied before a change.
template <class Box, class Field>
Field& unshared(detail::Counted*& p, Field Box::*field) {
  // The cast is unchecked: the caller must already know that the Value holds this type.
  auto* b = static_cast<Box*>(p);
  if (b->refs > 1) {
    auto* copy = new_box<Box>();
    // Copies one level only. Values inside an array or map copy raise their own counts and stay
    // shared until they are changed in turn.
    copy->*field = b->*field;
    // Cannot reach 0, since the count was above 1, so there is nothing to free here. With three
    // holders the old box keeps 2 and the new one starts at 1.
    --b->refs;
    p = copy;
    b = copy;
  }
  // The reference is for immediate use: if the Value is copied later, both holders share this box,
  // and a write through a kept reference would show in both.
  return b->*field;
}
}  // namespace

std::string& Value::string_mut() { return unshared(b_.p, &detail::StrBox::s); }
Array& Value::array_mut() { return unshared(b_.p, &detail::ArrBox::a); }
Map& Value::map_mut() { return unshared(b_.p, &detail::MapBox::m); }
FnPtr& Value::fn_ptr_mut() { return unshared(b_.p, &detail::FnBox::f); }

// Each entry is cloned into the same slot position, so no rehashing is needed. The sorted list is
// not copied, since its pointers lead to the entries of o; the copy sorts its own when first
// walked.
Map::Map(const Map& o) : slots_(o.slots_.size()), size_(o.size_) {
  std::size_t i = 0;
  try {
    for (; i < slots_.size(); ++i) {
      slots_[i].hash = o.slots_[i].hash;
      if (o.slots_[i].entry) slots_[i].entry = new Entry(*o.slots_[i].entry);
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the entries cloned so far must
    // be freed here. Slots not yet reached hold null, which delete accepts.
    free_entries();
    throw;
  }
}

// Linear probing: start at the home slot, the hash masked to the table size, and step forward,
// wrapping at the end, until the key or a free slot turns up. The loop ends only because the table
// is never completely full.
const Map::Slot* Map::slot_of(std::string_view key, std::size_t hash) const {
  // Stands in for a free slot when there is no table yet. It is const and shared by all maps, so
  // callers must never write to it: insert_at grows first, and take returns early.
  static const Slot kFree;
  if (slots_.empty()) return &kFree;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Comparing the stored hashes first avoids most string comparisons between different keys that
    // meet in the same run.
    if (!s.entry || (s.hash == hash && s.entry->first == key)) return &s;
  }
}

Map::Entry* Map::insert_at(Slot* s, std::size_t hash, std::string key, Value v) {
  // Keeps the table at most 3/4 full. With 8 slots the sixth entry still fits (24 > 24 is false),
  // while the seventh (28 > 24) doubles the table to 16. An empty map has 0 slots, so its first
  // insert grows too.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    grow();
    // Growing replaced the slot array, so the old pointer is dead and the place must be looked up
    // again. This has to happen before key is moved from.
    s = slot_of(key, hash);
  }
  // If this allocation throws, the slot is still free and the size unchanged, so the map stays
  // consistent.
  s->entry = new Entry(std::move(key), std::move(v));
  s->hash = hash;
  ++size_;
  // The sorted list lacks the new entry, so the next ordered walk must rebuild it. This also ends
  // any ordered walk in progress, as its iterators point into that list.
  forget_order();
  return s->entry;
}

void Map::grow() {
  // Allocated at the new size and then swapped in, so a failed allocation leaves the map
  // untouched. Sizes run 8, 16, 32 and so on; the masks rely on powers of two.
  std::vector<Slot> old(slots_.empty() ? 8 : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.entry) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].entry) i = (i + 1) & mask;
    // Only the pointer and hash move, not the entry itself, so references to values survive
    // growth. Keys are known to be distinct, so no comparison is needed.
    slots_[i] = s;
  }
}

Value& Map::operator[](std::string_view key) {
  const std::size_t h = hash_of(key);
  Slot* s = slot_of(key, h);
  // Changing the value of an existing key leaves the sorted list valid, so it is kept.
  if (s->entry) return s->entry->second;
  return insert_at(s, h, std::string(key), Value())->second;
}

bool Map::emplace(std::string key, Value v) {
  const std::size_t h = hash_of(key);
  Slot* s = slot_of(key, h);
  // The existing value stays as it was, and the v passed in is dropped.
  if (s->entry) return false;
  insert_at(s, h, std::move(key), std::move(v));
  return true;
}

const Value& Map::at(std::string_view key) const {
  const Value* v = find(key);
  if (!v) throw std::out_of_range("no such key in the map");
  return *v;
}

Value Map::take(std::string_view key) {
  Slot* s = slot_of(key, hash_of(key));
  if (!s->entry) return Value();
  // Owns the entry until the return below has moved its value out, then frees the entry and its
  // key.
  std::unique_ptr<Entry> gone(s->entry);
  s->entry = nullptr;
  --size_;
  forget_order();
  // Later entries of the same run move back into the gap, so every key
  // stays reachable from its home slot without markers for removed ones.
  const std::size_t mask = slots_.size() - 1;
  // Worked example with 8 slots: the hole is at 6 and the run goes on through 7, 0 and 1. An entry
  // at 1 whose home is 7 stays, since a probe from 7 never crosses 6. One whose home is 6 moves
  // into the hole, and slot 1 becomes the new hole.
  std::size_t hole = static_cast<std::size_t>(s - slots_.data());
  for (std::size_t j = (hole + 1) & mask; slots_[j].entry; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    // Moves when its home is not within (hole, j], going round the end.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j].entry = nullptr;
    hole = j;
  }
  return std::move(gone->second);
}

void Map::clear() {
  free_entries();
  // Drops the table as well, so the map is back to having no slots and the next insert starts
  // again at 8.
  slots_.clear();
  size_ = 0;
  forget_order();
}

void Map::free_entries() noexcept {
  for (Slot& s : slots_) {
    delete s.entry;
    s.entry = nullptr;
  }
}

// Const because it only refills the mutable cache behind begin() and end(). The list holds
// pointers to the entries, which stay put when the table grows.
void Map::sort_order() const {
  order_.clear();
  order_.reserve(size_);
  for (const Entry& e : entries()) order_.push_back(&e);
  std::sort(order_.begin(), order_.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  // Set last, so a failed allocation above leaves the list marked as stale.
  ordered_ = true;
}

namespace detail {
// The tail must not view s itself, because reserve may move the text before append reads it.
void append_growing(std::string& s, std::string_view tail) {
  const std::size_t need = s.size() + tail.size();
  if (need > s.capacity()) {
    // Below kLarge doubling is cheap. Above it the string may grow to 16
    // times its room before it moves again; the room a block has but the
    // text never reaches is address space the kernel never backs with pages.
    constexpr std::size_t kLarge = 64 * 1024;
    constexpr std::size_t kMaxSpare = 32 * 1024 * 1024;  // room beyond doubling at most
    const std::size_t cap = s.capacity();
    std::size_t grown = std::max(need, cap * 2);
    // From 64 KiB of room, one more byte gives 1 MiB, 16 times as much. From 4 MiB the spare limit
    // wins, giving about 36 MiB instead of 64. From 64 MiB plain doubling to 128 MiB is larger and
    // is used.
    if (cap >= kLarge) grown = std::max(grown, std::min(cap * 16, need + kMaxSpare));
    s.reserve(grown);
  }
  s.append(tail);
}
}  // namespace detail

const char* Value::type_name(Type t) {
  switch (t) {
    case Type::Unit: return "()";
    case Type::Bool: return "bool";
    case Type::Int: return "i64";
    case Type::Float: return "f64";
    case Type::Char: return "char";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::FnPtr: return "Fn";
    case Type::Range: return "range";
    case Type::RangeInclusive: return "range=";
    case Type::Iterator: return "iterator";
    case Type::Shared: return "shared";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "?";
}

// ---------------------------------------------------------------- UTF-8

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The caller must ensure i < s.size(), as the first byte is read unchecked. Each call advances i
// by at least one, so loops over a string always finish.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      // Skips only the lead byte, so the bytes after it are looked at afresh and a good character
      // following a cut-off one is not lost.
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    char32_t min;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
      // refused as an overlong form.
      min = 0x80;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Also refuses surrogates, such as ED A0 80 (0xD800), and values past the Unicode range, such
    // as F4 90 80 80 (0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// ---------------------------------------------------------------- text forms

std::string format_float(FLOAT f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a format argument, to_chars writes the shortest text that reads back as the same
  // double, independent of locale, and adds no terminating zero; r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // 1e+20 -> 1e20, 1.5e-07 -> 1.5e-7
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  // Keeps whole floats distinct from integers: 5 becomes 5.0. Exponent forms have already returned
  // without this suffix.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          textkit::utf8_append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
std::string char_debug(char32_t c) {
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      } else {
        textkit::utf8_append(out, c);
      }
  }
  out += '\'';
  return out;
}

// Values nested deeper than this print as "..." (they can only come from
// scripts building them in a loop).
constexpr int kMaxPrintDepth = 256;

void write_value(std::string& out, const Value& raw, bool debug, int depth = 0) {
  // Prints the content of a shared cell, so a captured variable looks like a plain one.
  const Value& v = raw.get();
  if (depth > kMaxPrintDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Type::Unit:
      // In display form unit prints as nothing at all.
      if (debug) out += "()";
      break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: out += std::to_string(v.as_int()); break;
    case Type::Float: out += format_float(v.as_float()); break;
    case Type::Char:
      if (debug)
        out += char_debug(v.as_char());
      else
        textkit::utf8_append(out, v.as_char());
      break;
    case Type::String:
      if (debug)
        out += quote_string(v.as_string());
      else
        out += v.as_string();
      break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        // Elements always use the debug form, even under to_display: a string prints bare on its
        // own but quoted inside an array.
        write_value(out, e, true, depth + 1);
      }
      out += ']';
      break;
    }
    case Type::Map: {
      out += "#{";
      bool first = true;
      // Walks in key order, which may sort first, so equal maps print alike whatever order their
      // keys were added in.
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += quote_string(k);
        out += ": ";
        write_value(out, e, true, depth + 1);
      }
      out += '}';
      break;
    }
    case Type::FnPtr:
      out += "Fn(";
      out += v.as_fn_ptr().name;
      out += ')';
      break;
    case Type::Range:
      out += std::to_string(v.range_start()) + ".." + std::to_string(v.range_end());
      break;
    case Type::RangeInclusive:
      out += std::to_string(v.range_start()) + "..=" + std::to_string(v.range_end());
      break;
    case Type::Iterator: out += "<iterator>"; break;
    case Type::Shared: break;  // get() never yields a shared cell
  }
}
}  // namespace

std::string to_display(const Value& v) {
  std::string out;
  write_value(out, v, false);
  return out;
}

std::string to_debug(const Value& v) {
  std::string out;
  write_value(out, v, true);
  return out;
}

namespace {
bool strict_equal_at(const Value& ra, const Value& rb, int depth);
}

bool strict_equal(const Value& ra, const Value& rb) { return strict_equal_at(ra, rb, 0); }

namespace {
bool strict_equal_at(const Value& ra, const Value& rb, int depth) {
  const Value& a = ra.get();
  const Value& b = rb.get();
  if (a.type() != b.type()) return false;
  // Bounds the recursion. The outermost pair is depth 0, so pairs down to depth 256 are compared
  // and anything below makes the whole result false.
  if (depth > 256) return false;  // absurdly deep values are not compared
  switch (a.type()) {
    case Type::Unit: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    case Type::Int: return a.as_int() == b.as_int();
    // Follows IEEE rules: NaN differs from itself, so an array holding NaN is not equal to itself,
    // while 0.0 equals -0.0.
    case Type::Float: return a.as_float() == b.as_float();
    case Type::Char: return a.as_char() == b.as_char();
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!strict_equal_at(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case Type::Map: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (x.size() != y.size()) return false;
      // With equal sizes and unique keys, finding each key of x in y is enough. The unordered walk
      // avoids sorting either map.
      for (const auto& [k, v] : x.entries()) {
        const Value* w = y.find(k);
        if (!w || !strict_equal_at(v, *w, depth + 1)) return false;
      }
      return true;
    }
    case Type::FnPtr: return a.as_fn_ptr().name == b.as_fn_ptr().name;
    case Type::Range:
    case Type::RangeInclusive:
      return a.range_start() == b.range_start() && a.range_end() == b.range_end();
    // Iterators end up here, so one is not equal even to itself.
    default: return false;
  }
}

}  // namespace

}  // namespace rhai
