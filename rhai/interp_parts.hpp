// The interpreter's parts (statements, expressions, places, calls, modules)
// share these helpers and the types behind Interp's nested names.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rhai/interp.hpp"
#include "rhai/parser.hpp"
#include "rhai/stack_guard.hpp"
#include "rhai/strutil.hpp"
#include "textkit/utf8.hpp"

namespace rhai::detail {

namespace interp_util {

[[noreturn]] inline void fail(ErrorKind k, std::string msg, Position pos) {
  throw Error(k, std::move(msg), pos);
}

[[noreturn]] inline void type_mismatch(const Value& v, const char* expected, Position pos) {
  fail(ErrorKind::MismatchType,
       std::string("Data type incorrect: ") + v.type_name() + " (expecting " + expected + ")",
       pos);
}

inline bool is_comparison(Op op) {
  return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt ||
         op == Op::Ge;
}

inline bool is_numeric(Type t) { return t == Type::Int || t == Type::Float; }

inline FLOAT as_number(const Value& v) {
  return v.is(Type::Int) ? static_cast<FLOAT>(v.as_int()) : v.as_float();
}

inline std::string int_text(INT i) { return std::to_string(i); }

[[noreturn]] inline void overflow(INT x, Op op, INT y, Position pos) {
  fail(ErrorKind::Arithmetic,
       "Integer overflow: " + int_text(x) + " " + op_text(op) + " " + int_text(y), pos);
}

template <class T>
inline __attribute__((always_inline)) bool cmp_result(Op op, const T& x, const T& y) {
  switch (op) {
    case Op::Eq: return x == y;
    case Op::Ne: return x != y;
    case Op::Lt: return x < y;
    case Op::Le: return x <= y;
    case Op::Gt: return x > y;
    case Op::Ge: return x >= y;
    default: return false;
  }
}

// Turns a char into its UTF-8 bytes, so 'a' and "a" name the same map key. Other types go straight
// to as_string, so callers check for a string or char first.
inline std::string as_text(const Value& v) {
  if (v.is(Type::Char)) {
    std::string s;
    textkit::utf8_append(s, v.as_char());
    return s;
  }
  return v.as_string();
}

inline void remove_all(std::string& s, const std::string& what) {
  // An empty pattern would match at i again and again without moving forward, so the loop would
  // not end.
  if (what.empty()) return;
  std::string out;
  std::size_t i = 0;
  // Matches are taken left to right, and text joined by a removal is not searched again: removing
  // "ab" from "aabb" leaves "ab".
  for (;;) {
    std::size_t j = s.find(what, i);
    if (j == std::string::npos) break;
    out.append(s, i, j - i);
    i = j + what.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// Bits [start, start+len) of x, shifted down.
inline INT extract_bits(INT x, INT start, INT len) {
  if (len <= 0) return 0;
  // The shift is unsigned so that a negative x does not drag sign bits in. For x = 44, start 2 and
  // len 3, 44 >> 2 is 11, and 11 & 7 gives 3.
  std::uint64_t u = static_cast<std::uint64_t>(x) >> start;
  if (len >= 64) return static_cast<INT>(u);
  return static_cast<INT>(u & ((std::uint64_t{1} << len) - 1));
}

inline INT insert_bits(INT x, INT start, INT len, INT value) {
  if (len <= 0) return x;
  // A length of 64 gets its own mask because shifting a 64-bit value by 64 is undefined. Bits of
  // value beyond len are cut off by the mask.
  std::uint64_t mask = len >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << len) - 1);
  std::uint64_t u = static_cast<std::uint64_t>(x);
  u &= ~(mask << start);
  u |= (static_cast<std::uint64_t>(value) & mask) << start;
  return static_cast<INT>(u);
}

inline bool bit_index(INT i, INT& out) {
  // Negative indexes count from the top: -1 becomes 63 and -64 becomes 0, while -65 stays negative
  // and is refused.
  if (i < 0) i += 64;
  if (i < 0 || i >= 64) return false;
  out = i;
  return true;
}

// A range used to index bits: [start, start+len), counted from the LSB.
inline bool bit_range(const Value& r, INT& start, INT& len) {
  INT a = r.range_start();
  INT b = r.range_end();
  if (r.is(Type::RangeInclusive)) {
    // The inclusive end is turned into an exclusive one by adding 1, which would overflow here.
    if (b == INT64_MAX) return false;
    ++b;
  }
  // A start outside 0 to 63 is refused, but an end past 64 is clipped: 60..100 gives start 60 and
  // len 4. An end at or before the start gives len 0, which reads as 0 and writes nothing.
  if (a < 0 || a >= 64) return false;
  if (b > 64) b = 64;
  start = a;
  len = b > a ? b - a : 0;
  return true;
}

struct DepthCount {
  explicit DepthCount(std::size_t& d) : d_(d) { ++d_; }
  ~DepthCount() { --d_; }
  std::size_t& d_;
};

}  // namespace interp_util

using namespace interp_util;

// ---------------------------------------------------------------- helpers

struct Interp::Step {
  // Chooses between key and prop. The key is evaluated before the step is stored, so walking a
  // path a second time runs no index expression again.
  bool is_index = false;
  Value key;
  std::uint32_t prop = 0;
  bool elvis = false;
  Position pos;
};

struct Interp::Path {
  const Expr* root = nullptr;
  boost::container::small_vector<Step, 4> steps;
};

// Where a method call's object or an assignment's target lives.
struct Interp::Target {
  Value* ptr = nullptr;
  Value temp;
  bool is_const = false;
  // False once ptr points at temp, so that a change made through ptr would not reach the variable.
  bool addressable = true;
  bool short_circuit = false;
  SharedBox* box = nullptr;       // the root variable's cell, when it is shared
  SharedBox* borrowed = nullptr;  // the cell held while a call runs

  Target() = default;
  // Copying is barred because ptr may point at the object's own temp, and a second owner of
  // borrowed would lower the count twice.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target() { release(); }
  void release() {
    if (borrowed) {
      --borrowed->borrows;
      borrowed = nullptr;
    }
  }
  void set_temp(Value v) {
    temp = std::move(v);
    ptr = &temp;
    addressable = false;
  }
  void reset() {
    release();
    box = nullptr;
    ptr = nullptr;
    temp = Value();
    is_const = false;
    addressable = true;
    short_circuit = false;
  }
};

struct Interp::ScopeLease {
  __attribute__((always_inline)) explicit ScopeLease(Interp& i) : in(i) {
    // Scopes are held by pointer, so growing the pool does not move one that is in use. Leases
    // must end in reverse order, as the destructor just lowers the count.
    if (in.pool_used_ == in.pool_.size()) in.pool_.push_back(std::make_unique<Scope>());
    s = in.pool_[in.pool_used_++].get();
  }
  __attribute__((always_inline)) ~ScopeLease() {
    s->clear();
    --in.pool_used_;
  }
  Interp& in;
  Scope* s;
};

struct Interp::BlockGuard {
  explicit BlockGuard(Frame& fr)
      : f(fr), vars(fr.scope->vars.size()), imports(fr.scope->imports.size()) {
    ++f.block_depth;
  }
  __attribute__((always_inline)) ~BlockGuard() {
    // The guard remembers sizes and not entries, so code inside the block may add variables and
    // imports but must not remove older ones.
    if (f.scope->vars.size() > vars || f.scope->imports.size() > imports) drop();
    --f.block_depth;
  }
  // What the block declared goes.
  __attribute__((noinline)) void drop() {
    auto& v = f.scope->vars;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(vars), v.end());
    auto& im = f.scope->imports;
    im.erase(im.begin() + static_cast<std::ptrdiff_t>(imports), im.end());
  }
  Frame& f;
  std::size_t vars;
  std::size_t imports;
};

}  // namespace rhai::detail
