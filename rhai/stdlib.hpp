// Helpers for writing the standard packages (internal to the engine).
#pragma once

#include <string>
#include <vector>

#include "rhai/interp.hpp"
#include "textkit/utf8.hpp"

namespace rhai::detail {
// Unicode case mapping (full mapping for strings: "ß" becomes "SS").
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);
char32_t unicode_upper_char(char32_t c);
char32_t unicode_lower_char(char32_t c);
}  // namespace rhai::detail

namespace rhai::detail::lib {

constexpr TypeMask kUnit = mask_of(Type::Unit);
constexpr TypeMask kBool = mask_of(Type::Bool);
constexpr TypeMask kInt = mask_of(Type::Int);
constexpr TypeMask kFloat = mask_of(Type::Float);
constexpr TypeMask kChar = mask_of(Type::Char);
constexpr TypeMask kStr = mask_of(Type::String);
constexpr TypeMask kText = kStr | kChar;
constexpr TypeMask kArray = mask_of(Type::Array);
constexpr TypeMask kMap = mask_of(Type::Map);
constexpr TypeMask kFn = mask_of(Type::FnPtr);
constexpr TypeMask kFnOrName = kFn | kStr;
constexpr TypeMask kRange = mask_of(Type::Range) | mask_of(Type::RangeInclusive);
constexpr TypeMask kNum = kInt | kFloat;
constexpr TypeMask kAny = kAnyType;

using Args = std::span<Value*>;

inline void add(Registry& r, const std::string& name, std::vector<TypeMask> params, NativeFn fn,
                bool mutates_first = false) {
  r.add(name, NativeOverload{std::move(params), std::move(fn), mutates_first});
}

// A function that is also a property (`x.len` as well as `x.len()`).
inline void add_prop(Registry& r, const std::string& name, TypeMask type, NativeFn fn) {
  add(r, name, {type}, fn);
  add(r, "get$" + name, {type}, std::move(fn));
}

[[noreturn]] inline void fail(ErrorKind k, std::string msg) { throw Error(k, std::move(msg)); }

inline std::string text_of(const Value& v) {
  if (v.is(Type::Char)) {
    std::string s;
    textkit::utf8_append(s, v.as_char());
    return s;
  }
  return v.as_string();
}

inline Value unit() { return Value(); }
inline Value boolean(bool b) { return Value::boolean(b); }
inline Value integer(INT i) { return Value::integer(i); }

// A range value as [start, end) positions, clamped at 0 below.
inline void range_bounds(const Value& r, INT& start, INT& end) {
  start = r.range_start();
  end = r.range_end();
  if (r.is(Type::RangeInclusive)) end = end == INT64_MAX ? end : end + 1;
  if (start < 0) start = 0;
  if (end < start) end = start;
}

}  // namespace rhai::detail::lib
