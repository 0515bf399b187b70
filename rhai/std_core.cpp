// The core package: type_of, print/debug, text conversion, function
// pointers, ranges and the iterators `for` walks.
#include <cmath>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "rhai/stdlib.hpp"
#include "rhai/strutil.hpp"

namespace rhai::detail {

using namespace lib;

// Applies full case mapping, so the text can change length: "ß" becomes "SS". The root locale
// keeps the result independent of the host's language settings; under a Turkish locale "i" would
// become a dotted capital. toUTF8String appends, so out has to start empty.
std::string unicode_upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Lowercase counterpart of unicode_upper with the same root locale. The mapping looks at
// neighbouring letters, so a capital sigma at the end of a word gets its word-final form.
std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Maps one code point to one code point, so a character whose uppercase form is longer stays as it
// is: 'ß' gives 'ß' here but "SS" through unicode_upper.
char32_t unicode_upper_char(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }
char32_t unicode_lower_char(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

namespace {

Value step_range(INT from, INT to, INT step) {
  // A zero step would leave the iterator at its first value for ever, so it is refused before the
  // spec is built.
  if (step == 0) fail(ErrorKind::Arithmetic, "The step of a range cannot be zero");
  IterSpec s;
  s.kind = IterSpec::Kind::IntStep;
  s.from = from;
  s.to = to;
  s.step = step;
  return Value::iterator(std::move(s));
}

Value float_range(FLOAT from, FLOAT to, FLOAT step) {
  // NaN compares unequal to zero, so it needs its own test; adding it to the position would never
  // lead to the end. Negative zero is caught by the comparison.
  if (step == 0 || std::isnan(step)) fail(ErrorKind::Arithmetic, "The step of a range cannot be zero");
  IterSpec s;
  s.kind = IterSpec::Kind::FloatStep;
  s.ffrom = from;
  s.fto = to;
  s.fstep = step;
  return Value::iterator(std::move(s));
}

}  // namespace

void register_core(Registry& r) {
  add(r, "type_of", {kAny}, [](CallContext&, Args a) {
    return Value::string(a[0]->type_name());
  });
  add(r, "print", {kAny}, [](CallContext& ctx, Args a) {
    ctx.interp().print(to_display(*a[0]));
    return unit();
  });
  add(r, "debug", {kAny}, [](CallContext& ctx, Args a) {
    ctx.interp().debug(to_debug(*a[0]), ctx.position(), ctx.frame());
    return unit();
  });
  add(r, "to_string", {kAny}, [](CallContext& ctx, Args a) {
    std::string s = to_display(*a[0]);
    // The length is checked before the text is handed to the script as a value.
    ctx.check_string(s.size());
    return Value::string(std::move(s));
  });
  add(r, "to_debug", {kAny}, [](CallContext& ctx, Args a) {
    std::string s = to_debug(*a[0]);
    ctx.check_string(s.size());
    return Value::string(std::move(s));
  });

  // function pointers
  add_prop(r, "name", kFn, [](CallContext&, Args a) {
    return Value::string(a[0]->as_fn_ptr().name);
  });
  add_prop(r, "is_anonymous", kFn, [](CallContext&, Args a) {
    return boolean(a[0]->as_fn_ptr().is_anonymous());
  });

  // ranges
  add(r, "range", {kInt, kInt}, [](CallContext&, Args a) {
    return Value::range(a[0]->as_int(), a[1]->as_int(), false);
  });
  add(r, "range", {kInt, kInt, kInt}, [](CallContext&, Args a) {
    return step_range(a[0]->as_int(), a[1]->as_int(), a[2]->as_int());
  });
  // Turns the range and step into a plain from/to pair for step_range. An inclusive end is moved
  // one past itself in the direction of travel: 1..=10 with step 3 gives to = 11, and 10..=1 with
  // step -3 gives to = 0.
  add(r, "range", {kRange, kInt}, [](CallContext&, Args a) {
    INT from = a[0]->range_start(), to = a[0]->range_end(), step = a[1]->as_int();
    if (a[0]->is(Type::RangeInclusive)) {
      // The INT64_MAX and INT64_MIN tests keep the adjustment from overflowing a signed integer. A
      // zero step leaves the end alone, because step_range rejects it anyway.
      if (step > 0) to = to == INT64_MAX ? to : to + 1;
      else if (step < 0) to = to == INT64_MIN ? to : to - 1;
    }
    return step_range(from, to, step);
  });
  add(r, "range", {kFloat, kFloat}, [](CallContext&, Args a) {
    return float_range(a[0]->as_float(), a[1]->as_float(), 1.0);
  });
  add(r, "range", {kFloat, kFloat, kFloat}, [](CallContext&, Args a) {
    return float_range(a[0]->as_float(), a[1]->as_float(), a[2]->as_float());
  });
  add_prop(r, "start", kRange, [](CallContext&, Args a) { return integer(a[0]->range_start()); });
  add_prop(r, "end", kRange, [](CallContext&, Args a) { return integer(a[0]->range_end()); });
  add_prop(r, "is_inclusive", kRange, [](CallContext&, Args a) {
    return boolean(a[0]->is(Type::RangeInclusive));
  });
  add_prop(r, "is_exclusive", kRange, [](CallContext&, Args a) {
    return boolean(a[0]->is(Type::Range));
  });
  // With equal bounds the two kinds differ: 5..5 is empty, while 5..=5 holds one value. A start
  // above the end is empty for both.
  add_prop(r, "is_empty", kRange, [](CallContext&, Args a) {
    INT s = a[0]->range_start(), e = a[0]->range_end();
    return boolean(a[0]->is(Type::RangeInclusive) ? s > e : s >= e);
  });
  // The start belongs to both kinds of range, the end just to the inclusive one: 5 is in 1..=5 but
  // not in 1..5.
  add(r, "contains", {kRange, kInt}, [](CallContext&, Args a) {
    INT s = a[0]->range_start(), e = a[0]->range_end(), x = a[1]->as_int();
    return boolean(a[0]->is(Type::RangeInclusive) ? (x >= s && x <= e) : (x >= s && x < e));
  });

  // characters
  add(r, "to_upper", {kChar}, [](CallContext&, Args a) {
    return Value::character(unicode_upper_char(a[0]->as_char()));
  });
  add(r, "to_lower", {kChar}, [](CallContext&, Args a) {
    return Value::character(unicode_lower_char(a[0]->as_char()));
  });
  // Replaces the value behind a[0] and returns unit. The trailing true accompanies the functions
  // in these packages that write to their first argument.
  add(r, "make_upper", {kChar}, [](CallContext&, Args a) {
    *a[0] = Value::character(unicode_upper_char(a[0]->as_char()));
    return unit();
  }, true);
  add(r, "make_lower", {kChar}, [](CallContext&, Args a) {
    *a[0] = Value::character(unicode_lower_char(a[0]->as_char()));
    return unit();
  }, true);
  // Gives the code point number, so 'A' becomes 65. char32_t is unsigned, so the result is not
  // negative.
  add(r, "to_int", {kChar}, [](CallContext&, Args a) {
    return integer(static_cast<INT>(a[0]->as_char()));
  });
}

}  // namespace rhai::detail
