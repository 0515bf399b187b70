// The math package: integer and float functions, parsing and formatting
// numbers, and integers as bit-fields.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "rhai/stdlib.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

constexpr FLOAT kPi = 3.14159265358979323846;
constexpr FLOAT kE = 2.71828182845904523536;

using F1 = FLOAT (*)(FLOAT);

// Registers a one-argument float function as a method or, with property set, as a property. F1 is
// a plain function pointer, so the lambdas passed in must not capture anything; they also pick the
// FLOAT overload of the std functions.
void float_fn(Registry& r, const char* name, F1 fn, bool property = false) {
  NativeFn f = [fn](CallContext&, Args a) { return Value::floating(fn(a[0]->as_float())); };
  if (property)
    add_prop(r, name, kFloat, f);
  else
    add(r, name, {kFloat}, f);
}

// Drops the fraction towards zero, so -2.9 gives -2, and fails if the result does not fit. The
// test has to come before the cast, because casting an out-of-range float to an integer is
// undefined.
INT to_int_checked(FLOAT x) {
  FLOAT t = std::trunc(x);
  // The bounds are -2^63, which is a valid integer, and 2^63, which is one too large; hence < on
  // one side and >= on the other. INT64_MAX itself has no exact double and would round up to 2^63.
  if (std::isnan(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0)
    fail(ErrorKind::Arithmetic, "Integer overflow: " + format_float(x) + " cannot be an integer");
  return static_cast<INT>(t);
}

// Writes v in a base that is a power of two, with bits_per_digit at most 4 because the table has
// 16 digits. Digits come out lowest first and are inserted at the front: 10 with one bit per digit
// grows as 0, 10, 010, 1010.
std::string to_radix(INT v, int bits_per_digit) {
  // Working unsigned makes the right shift bring in zeros, so the loop ends for negative numbers
  // as well. They show their two's complement bits: -1 in hex is sixteen f digits.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  // Zero would skip the loop and give an empty string.
  if (u == 0) return "0";
  std::string out;
  const char* digits = "0123456789abcdef";
  std::uint64_t mask = (std::uint64_t{1} << bits_per_digit) - 1;
  while (u != 0) {
    out.insert(out.begin(), digits[u & mask]);
    u >>= bits_per_digit;
  }
  return out;
}

// Reads an optionally signed integer in the given radix, ignoring white space around it. The
// magnitude is collected unsigned and the sign applied last. "ff" in radix 16 gives 15, then 15 *
// 16 + 15 = 255.
Value parse_int(const std::string& text, INT radix) {
  if (radix < 2 || radix > 36)
    fail(ErrorKind::Arithmetic, "Invalid radix for parse_int: " + std::to_string(radix));
  std::string s = text;
  // surrounding white space is allowed
  std::size_t b = s.find_first_not_of(" \t\r\n");
  std::size_t e = s.find_last_not_of(" \t\r\n");
  // Text made up of white space alone has no first character to keep, so it becomes empty and
  // fails below as having no digits.
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Catches both empty text and a lone sign.
  if (i >= s.size())
    fail(ErrorKind::Runtime, "Error parsing integer number '" + text + "': no digits");
  std::uint64_t v = 0;
  // The negative side reaches one further than the positive side, so "-9223372036854775808" is
  // accepted while the same digits without the sign are too large.
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters stand for 10 to 35 in either case. 99 is above the largest radix, so other
    // characters fail the digit test that follows.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= radix)
      fail(ErrorKind::Runtime, "Error parsing integer number '" + text + "': invalid digit");
    // Rearranged so that v * radix + d is not computed before it is known to fit. For the positive
    // limit, v = 922337203685477580 and d = 8, the right side is 922337203685477579, so the number
    // is refused; with a minus sign it is 922337203685477580 and passes.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(radix))
      fail(ErrorKind::Runtime, "Error parsing integer number '" + text + "': too large");
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  // A magnitude of 2^63 does not fit in INT, so it cannot be cast and negated like the others and
  // is mapped to INT64_MIN directly.
  if (neg) return integer(v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                         : -static_cast<INT>(v));
  return integer(static_cast<INT>(v));
}

// Bit positions: negative counts from the most significant bit.
INT bit_number(INT n) {
  // Gives a position from 0 to 63: -1 becomes 63 and -64 becomes 0, while -65 becomes -1 and
  // fails. Callers shift by the result, and a shift by 64 or more would be undefined.
  INT b = n < 0 ? n + 64 : n;
  if (b < 0 || b >= 64)
    fail(ErrorKind::IndexOutOfBounds, "Bit-field index " + std::to_string(n) +
                                          " out of bounds: only 64 bits");
  return b;
}

// Turns a start and length into a position and count that stay inside 64 bits. A length reaching
// too far is cut, so start 60 with length 10 gives 4 bits; a length below 1 gives none. A bad
// start fails even then.
void bits_span(INT start, INT len, INT& from, INT& count) {
  from = bit_number(start);
  count = len < 1 ? 0 : (len > 64 - from ? 64 - from : len);
}

// Range counterpart of bits_span. Negative starts are refused here and do not count from the top.
// 4..8 gives 4 bits and 4..=8 gives 5; an end beyond 64 is cut, so 60..100 gives 4.
void range_span(const Value& r, INT& from, INT& count) {
  INT s = r.range_start(), e = r.range_end();
  if (r.is(Type::RangeInclusive)) e = e == INT64_MAX ? e : e + 1;
  if (s < 0 || s >= 64)
    fail(ErrorKind::IndexOutOfBounds, "Bit-field range out of bounds: only 64 bits");
  from = s;
  if (e > 64) e = 64;
  // With the start in 0 to 63 and the end at most 64, the subtraction cannot overflow. A backward
  // range counts as empty.
  count = e > s ? e - s : 0;
}

// Returns the selected bits moved down to position 0. From 52 (binary 110100), position 2 and
// count 3: 52 >> 2 is 13, and 13 & 7 is 5. Expects from in 0 to 63, as the two span helpers
// deliver it.
INT get_bits(INT x, INT from, INT count) {
  if (count <= 0) return 0;
  std::uint64_t u = static_cast<std::uint64_t>(x) >> from;
  // Shifting 1 by 64 is undefined, so the full width needs no mask and returns early.
  if (count >= 64) return static_cast<INT>(u);
  return static_cast<INT>(u & ((std::uint64_t{1} << count) - 1));
}

// Clears the field and then writes value into it. With x = 255, from = 4, count = 4 and value = 2,
// clearing leaves 15 and the result is 47. An empty field leaves x unchanged.
INT set_bits(INT x, INT from, INT count, INT value) {
  if (count <= 0) return x;
  std::uint64_t mask = count >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1);
  std::uint64_t u = static_cast<std::uint64_t>(x);
  u &= ~(mask << from);
  // The mask drops bits of value that do not fit the field, so they cannot spill into its
  // neighbours.
  u |= (static_cast<std::uint64_t>(value) & mask) << from;
  return static_cast<INT>(u);
}

// For this kind of iterator, to carries the number of bits and not an end position. Callers pass a
// position and count already fitted to 64 bits.
Value bits_iter(INT value, INT from, INT count) {
  IterSpec s;
  s.kind = IterSpec::Kind::Bits;
  s.bits_value = value;
  s.from = from;
  s.to = count;
  return Value::iterator(std::move(s));
}

}  // namespace

void register_math(Registry& r) {
  // integers and floats
  add(r, "abs", {kInt}, [](CallContext&, Args a) {
    INT x = a[0]->as_int();
    // The magnitude of INT64_MIN is one more than INT64_MAX, so negating it would overflow.
    if (x == INT64_MIN) fail(ErrorKind::Arithmetic, "Integer overflow: abs(" + std::to_string(x) + ")");
    return integer(x < 0 ? -x : x);
  });
  add(r, "abs", {kFloat}, [](CallContext&, Args a) { return Value::floating(std::fabs(a[0]->as_float())); });
  add(r, "sign", {kInt}, [](CallContext&, Args a) {
    INT x = a[0]->as_int();
    return integer(x < 0 ? -1 : x > 0 ? 1 : 0);
  });
  // Returns an integer, not a float. NaN fails both comparisons and gives 0.
  add(r, "sign", {kFloat}, [](CallContext&, Args a) {
    FLOAT x = a[0]->as_float();
    return integer(x < 0 ? -1 : x > 0 ? 1 : 0);
  });
  add_prop(r, "is_zero", kInt, [](CallContext&, Args a) { return boolean(a[0]->as_int() == 0); });
  add_prop(r, "is_zero", kFloat, [](CallContext&, Args a) { return boolean(a[0]->as_float() == 0); });
  // Testing the lowest bit works for negative numbers too, where x % 2 would give -1 for odd
  // values.
  add_prop(r, "is_odd", kInt, [](CallContext&, Args a) { return boolean((a[0]->as_int() & 1) != 0); });
  add_prop(r, "is_even", kInt, [](CallContext&, Args a) { return boolean((a[0]->as_int() & 1) == 0); });
  add(r, "min", {kInt, kInt}, [](CallContext&, Args a) {
    return integer(a[1]->as_int() < a[0]->as_int() ? a[1]->as_int() : a[0]->as_int());
  });
  add(r, "max", {kInt, kInt}, [](CallContext&, Args a) {
    return integer(a[1]->as_int() > a[0]->as_int() ? a[1]->as_int() : a[0]->as_int());
  });
  auto num = [](const Value& v) {
    return v.is(Type::Int) ? static_cast<FLOAT>(v.as_int()) : v.as_float();
  };
  // Handles pairs with at least one float. The integer is converted, so the result is a float even
  // when the integer wins: min(1, 2.5) gives 1.0. If either argument is NaN the comparison is
  // false and the first argument is returned.
  add(r, "min", {kNum, kNum}, [num](CallContext&, Args a) {
    FLOAT x = num(*a[0]), y = num(*a[1]);
    return Value::floating(y < x ? y : x);
  });
  add(r, "max", {kNum, kNum}, [num](CallContext&, Args a) {
    FLOAT x = num(*a[0]), y = num(*a[1]);
    return Value::floating(y > x ? y : x);
  });

  // conversion
  add(r, "to_float", {kInt}, [](CallContext&, Args a) {
    return Value::floating(static_cast<FLOAT>(a[0]->as_int()));
  });
  add(r, "to_float", {kFloat}, [](CallContext&, Args a) { return *a[0]; });
  add(r, "to_int", {kInt}, [](CallContext&, Args a) { return *a[0]; });
  add(r, "to_int", {kFloat}, [](CallContext&, Args a) { return integer(to_int_checked(a[0]->as_float())); });

  // floats
  float_fn(r, "sin", [](FLOAT x) { return std::sin(x); });
  float_fn(r, "cos", [](FLOAT x) { return std::cos(x); });
  float_fn(r, "tan", [](FLOAT x) { return std::tan(x); });
  float_fn(r, "sinh", [](FLOAT x) { return std::sinh(x); });
  float_fn(r, "cosh", [](FLOAT x) { return std::cosh(x); });
  float_fn(r, "tanh", [](FLOAT x) { return std::tanh(x); });
  float_fn(r, "asin", [](FLOAT x) { return std::asin(x); });
  float_fn(r, "acos", [](FLOAT x) { return std::acos(x); });
  float_fn(r, "atan", [](FLOAT x) { return std::atan(x); });
  float_fn(r, "asinh", [](FLOAT x) { return std::asinh(x); });
  float_fn(r, "acosh", [](FLOAT x) { return std::acosh(x); });
  float_fn(r, "atanh", [](FLOAT x) { return std::atanh(x); });
  float_fn(r, "sqrt", [](FLOAT x) { return std::sqrt(x); });
  float_fn(r, "exp", [](FLOAT x) { return std::exp(x); });
  float_fn(r, "ln", [](FLOAT x) { return std::log(x); });
  // With one argument log is base 10, the same as log10; the natural logarithm is ln.
  float_fn(r, "log", [](FLOAT x) { return std::log10(x); });
  float_fn(r, "log10", [](FLOAT x) { return std::log10(x); });
  // From here to fraction the functions are registered as properties and yield floats. int
  // therefore still gives a float, whereas to_int gives an integer. round takes halves away from
  // zero, so -2.5 becomes -3.0.
  float_fn(r, "floor", [](FLOAT x) { return std::floor(x); }, true);
  float_fn(r, "ceiling", [](FLOAT x) { return std::ceil(x); }, true);
  float_fn(r, "round", [](FLOAT x) { return std::round(x); }, true);
  float_fn(r, "int", [](FLOAT x) { return std::trunc(x); }, true);
  // Keeps the sign of the number: -2.75 gives -0.75.
  float_fn(r, "fraction", [](FLOAT x) { return x - std::trunc(x); }, true);
  float_fn(r, "to_degrees", [](FLOAT x) { return x * 180.0 / kPi; });
  float_fn(r, "to_radians", [](FLOAT x) { return x * kPi / 180.0; });
  // The first argument is y and the second x. Having both signs lets the result cover the full
  // circle, so atan(1.0, -1.0) is three quarters of pi.
  add(r, "atan", {kFloat, kFloat}, [](CallContext&, Args a) {
    return Value::floating(std::atan2(a[0]->as_float(), a[1]->as_float()));
  });
  add(r, "hypot", {kFloat, kFloat}, [](CallContext&, Args a) {
    return Value::floating(std::hypot(a[0]->as_float(), a[1]->as_float()));
  });
  // The second argument is the base: log(8.0, 2.0) is about 3.
  add(r, "log", {kFloat, kFloat}, [](CallContext&, Args a) {
    return Value::floating(std::log(a[0]->as_float()) / std::log(a[1]->as_float()));
  });
  add_prop(r, "is_nan", kFloat, [](CallContext&, Args a) { return boolean(std::isnan(a[0]->as_float())); });
  add_prop(r, "is_finite", kFloat, [](CallContext&, Args a) { return boolean(std::isfinite(a[0]->as_float())); });
  add_prop(r, "is_infinite", kFloat, [](CallContext&, Args a) { return boolean(std::isinf(a[0]->as_float())); });
  add(r, "PI", {}, [](CallContext&, Args) { return Value::floating(kPi); });
  add(r, "E", {}, [](CallContext&, Args) { return Value::floating(kE); });

  // parsing and formatting
  add(r, "parse_int", {kStr}, [](CallContext&, Args a) { return parse_int(a[0]->as_string(), 10); });
  add(r, "parse_int", {kStr, kInt}, [](CallContext&, Args a) {
    return parse_int(a[0]->as_string(), a[1]->as_int());
  });
  add(r, "parse_float", {kStr}, [](CallContext&, Args a) {
    const std::string& s = a[0]->as_string();
    std::size_t b = s.find_first_not_of(" \t\r\n");
    std::size_t e = s.find_last_not_of(" \t\r\n");
    std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    char* end = nullptr;
    errno = 0;
    FLOAT v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so end must reach the end of the trimmed
    // text; "1.5x" is refused. Empty text is tested apart, since it has no number to read.
    if (t.empty() || end != t.c_str() + t.size())
      fail(ErrorKind::Runtime, "Error parsing floating-point number '" + s + "'");
    return Value::floating(v);
  });
  add(r, "to_binary", {kInt}, [](CallContext&, Args a) { return Value::string(to_radix(a[0]->as_int(), 1)); });
  // Takes three bits per digit from the unsigned form: 8 gives 0, then 1, hence "10". Since 64 is
  // 21 * 3 + 1, a negative number comes out as 22 digits starting with 1.
  add(r, "to_octal", {kInt}, [](CallContext&, Args a) {
    std::uint64_t u = static_cast<std::uint64_t>(a[0]->as_int());
    if (u == 0) return Value::string("0");
    std::string out;
    while (u != 0) {
      out.insert(out.begin(), static_cast<char>('0' + (u & 7)));
      u >>= 3;
    }
    return Value::string(out);
  });
  add(r, "to_hex", {kInt}, [](CallContext&, Args a) { return Value::string(to_radix(a[0]->as_int(), 4)); });

  // bit-fields
  add(r, "get_bit", {kInt, kInt}, [](CallContext&, Args a) {
    INT b = bit_number(a[1]->as_int());
    return boolean(((static_cast<std::uint64_t>(a[0]->as_int()) >> b) & 1) != 0);
  });
  add(r, "set_bit", {kInt, kInt, kBool}, [](CallContext&, Args a) {
    INT b = bit_number(a[1]->as_int());
    std::uint64_t u = static_cast<std::uint64_t>(a[0]->as_int());
    // The 1 is widened to 64 bits before the shift; a plain int could not reach the upper
    // positions.
    u = a[2]->as_bool() ? (u | (std::uint64_t{1} << b)) : (u & ~(std::uint64_t{1} << b));
    *a[0] = integer(static_cast<INT>(u));
    return unit();
  }, true);
  add(r, "get_bits", {kInt, kInt, kInt}, [](CallContext&, Args a) {
    INT from, count;
    // Fills in from and count, which are uninitialised until this call.
    bits_span(a[1]->as_int(), a[2]->as_int(), from, count);
    return integer(get_bits(a[0]->as_int(), from, count));
  });
  add(r, "get_bits", {kInt, kRange}, [](CallContext&, Args a) {
    INT from, count;
    range_span(*a[1], from, count);
    return integer(get_bits(a[0]->as_int(), from, count));
  });
  // Stores the changed number back through a[0], so the script's variable changes and the call
  // itself returns unit.
  add(r, "set_bits", {kInt, kInt, kInt, kInt}, [](CallContext&, Args a) {
    INT from, count;
    bits_span(a[1]->as_int(), a[2]->as_int(), from, count);
    *a[0] = integer(set_bits(a[0]->as_int(), from, count, a[3]->as_int()));
    return unit();
  }, true);
  add(r, "set_bits", {kInt, kRange, kInt}, [](CallContext&, Args a) {
    INT from, count;
    range_span(*a[1], from, count);
    *a[0] = integer(set_bits(a[0]->as_int(), from, count, a[2]->as_int()));
    return unit();
  }, true);
  add_prop(r, "bits", kInt, [](CallContext&, Args a) { return bits_iter(a[0]->as_int(), 0, 64); });
  add(r, "bits", {kInt, kInt}, [](CallContext&, Args a) {
    INT from, count;
    // Asks for 64 bits and lets bits_span cut that to what remains above the start: start 60
    // leaves 4.
    bits_span(a[1]->as_int(), 64, from, count);
    return bits_iter(a[0]->as_int(), from, count);
  });
  add(r, "bits", {kInt, kInt, kInt}, [](CallContext&, Args a) {
    INT from, count;
    bits_span(a[1]->as_int(), a[2]->as_int(), from, count);
    return bits_iter(a[0]->as_int(), from, count);
  });
  add(r, "bits", {kInt, kRange}, [](CallContext&, Args a) {
    INT from, count;
    range_span(*a[1], from, count);
    return bits_iter(a[0]->as_int(), from, count);
  });
}

}  // namespace rhai::detail
