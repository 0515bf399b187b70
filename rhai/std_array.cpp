// The array package. Methods that change an array change the variable they
// are called on; the others give a new array.
#include <algorithm>

#include "rhai/stdlib.hpp"
#include "rhai/strutil.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

// Gives the writable array behind a receiver. The functions below call it only when they are about
// to change the array, and read sizes and elements through carr().
Array& arr(Value* v) { return v->array_mut(); }
const Array& carr(const Value* v) { return v->as_array(); }

// [start, start+count) of an array of len elements, with the clamping the
// array functions use (negative start from the end; count <= 0 is empty).
void span_of(INT start, INT count, std::size_t len, std::size_t& from, std::size_t& n) {
  // from must not exceed len, as len - from below is unsigned and would wrap round.
  from = clamp_start(start, len);
  if (count <= 0) {
    n = 0;
    return;
  }
  // Comparing count with what is left, rather than from + count with len, cannot overflow for a
  // huge count. With len 5, from 3 and count 10, two elements are left, so n is 2.
  n = static_cast<std::size_t>(count) > len - from ? len - from : static_cast<std::size_t>(count);
}

// Gives the same kind of span as span_of, but from a range value, with e taken as the exclusive
// end. With len 5, s 2 and e 9 give from 2 and n 3; s 4 and e 1 give n 0.
void range_span(const Value& r, std::size_t len, std::size_t& from, std::size_t& n) {
  INT s, e;
  range_bounds(r, s, e);
  // Both ends are cut to len, so from + n never passes the end of the array and callers can add it
  // to begin() directly.
  from = static_cast<std::size_t>(s) > len ? len : static_cast<std::size_t>(s);
  std::size_t to = static_cast<std::size_t>(e) > len ? len : static_cast<std::size_t>(e);
  n = to > from ? to - from : 0;
}

// Takes a callback's answer as a condition. Nothing is converted: an integer or unit is a type
// error reported at pos, not false.
bool truthy(const Value& v, Position pos) {
  if (!v.is(Type::Bool))
    throw Error(ErrorKind::MismatchType,
                std::string("Data type incorrect: ") + v.type_name() + " (expecting bool)", pos);
  return v.as_bool();
}

// elem is handed on by reference. The searching functions therefore pass a copy of the element,
// while partition_out passes the stored one.
bool test(CallContext& ctx, const Value& fn, Value& elem, INT i) {
  return truthy(ctx.call_with_element(fn, elem, i), ctx.position());
}

// Removes (and gives back) the elements for which keep() is false.
template <class Keep>
Array partition_out(Array& a, Keep keep) {
  // Each element is moved to exactly one of the two lists, in its old order, and the array gets
  // the kept list only after the last call of keep().
  Array kept, removed;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (keep(a[i], static_cast<INT>(i)))
      kept.push_back(std::move(a[i]));
    else
      removed.push_back(std::move(a[i]));
  }
  a = std::move(kept);
  return removed;
}

// Cuts a span out of the array and gives it back. Needs from + n <= a.size(), which span_of and
// range_span ensure. From [1, 2, 3, 4] with from 1 and n 2 it gives [2, 3] and leaves [1, 4].
Array take_span(Array& a, std::size_t from, std::size_t n) {
  Array out(std::make_move_iterator(a.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(a.begin() + static_cast<std::ptrdiff_t>(from + n)));
  // The moved-from slots are still in the array, so they are erased to close the gap.
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(from),
          a.begin() + static_cast<std::ptrdiff_t>(from + n));
  return out;
}

// The mirror of take_span: the span stays and the rest is given back. [1, 2, 3, 4] with from 1 and
// n 2 becomes [2, 3], and [1, 4] is returned.
Array keep_span(Array& a, std::size_t from, std::size_t n) {
  Array removed;
  Array kept;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= from && i < from + n)
      kept.push_back(std::move(a[i]));
    else
      removed.push_back(std::move(a[i]));
  }
  a = std::move(kept);
  return removed;
}

// Replaces a span by the elements of with, which may be more or fewer. with must not be the
// storage of a itself, as the erase would invalidate it; the callers hold it in a Value of their
// own.
void splice(CallContext& ctx, Array& a, std::size_t from, std::size_t n, const Array& with) {
  // The final size is checked before anything is changed. Since n is at most a.size(), the
  // subtraction cannot wrap: 5 elements, less 2, plus 4 gives 7.
  ctx.check_array(a.size() - n + with.size());
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(from),
          a.begin() + static_cast<std::ptrdiff_t>(from + n));
  // begin() is taken afresh because the erase invalidated iterators from the span onwards; the
  // index from still marks the gap.
  a.insert(a.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
}

// Serves every form of index_of: predicate chooses between calling what on each element and
// comparing with it. Gives the index in the whole array, even when the search starts later, or -1
// when nothing matches.
INT find_index(CallContext& ctx, Value* self, const Value& what, INT start, bool predicate) {
  Value keep = *self;  // the array may not change under the search
  const Array& a = keep.as_array();
  std::size_t from = clamp_start(start, a.size());
  for (std::size_t i = from; i < a.size(); ++i) {
    if (predicate) {
      // The callback takes its element by writable reference, so it gets a copy and the array
      // being searched stays as it was.
      Value e = a[i];
      if (test(ctx, what, e, static_cast<INT>(i))) return static_cast<INT>(i);
    } else if (ctx.interp().values_equal(a[i], what)) {
      return static_cast<INT>(i);
    }
  }
  return -1;
}

// Folds the array into acc, from the last element backwards when reverse is set. An empty array
// gives acc back untouched and fn is never called.
Value reduce(CallContext& ctx, Value* self, const Value& fn, Value acc, bool reverse) {
  Value keep = *self;
  const Array& a = keep.as_array();
  // The number of parameters decides how fn is called: with one, the element becomes this and acc
  // is the only argument; with three or more, the index follows the element; otherwise it gets acc
  // and the element.
  int arity = ctx.interp().arity_of(fn, ctx.frame());
  for (std::size_t k = 0; k < a.size(); ++k) {
    // i stays the element's real position in either direction: for 3 elements in reverse, k 0, 1,
    // 2 visits 2, 1, 0, and that is the index fn is given.
    std::size_t i = reverse ? a.size() - 1 - k : k;
    Value e = a[i];
    if (arity == 1)
      acc = ctx.call_with_this(fn, e, {acc});
    else if (arity >= 3)
      acc = ctx.call(fn, {acc, e, integer(static_cast<INT>(i))});
    else
      acc = ctx.call(fn, {acc, e});
  }
  return acc;
}

// The order sort() gives arrays of one comparable type.
bool sortable_less(const Value& x, const Value& y) {
  // Only the type of x is looked at, so both values must have the same type; sort() checks this
  // first. Unit values reach the default and count as equal, so their order does not change.
  switch (x.type()) {
    case Type::Int: return x.as_int() < y.as_int();
    case Type::Float: return x.as_float() < y.as_float();
    case Type::String: return x.as_string() < y.as_string();
    case Type::Char: return x.as_char() < y.as_char();
    // False comes before true, and two equal booleans are not less than each other.
    case Type::Bool: return !x.as_bool() && y.as_bool();
    default: return false;
  }
}

}  // namespace

// The trailing true goes with each function that writes through a[0]; those without it leave the
// receiver alone and give a result. Names registered more than once differ in their parameter
// types.
void register_arrays(Registry& r) {
  add(r, "get", {kArray, kInt}, [](CallContext&, Args a) {
    std::size_t i;
    // An index that does not fit the array gives unit rather than an error; set and remove do the
    // same.
    if (!normalize(a[1]->as_int(), carr(a[0]).size(), i)) return unit();
    return carr(a[0])[i];
  });
  add(r, "set", {kArray, kInt, kAny}, [](CallContext&, Args a) {
    std::size_t i;
    if (!normalize(a[1]->as_int(), carr(a[0]).size(), i)) return unit();
    arr(a[0])[i] = *a[2];
    return unit();
  }, true);
  add(r, "push", {kArray, kAny}, [](CallContext& ctx, Args a) {
    // The limit is checked for the size the array is about to have, before the element goes in.
    ctx.check_array(carr(a[0]).size() + 1);
    arr(a[0]).push_back(*a[1]);
    return unit();
  }, true);
  add(r, "append", {kArray, kArray}, [](CallContext& ctx, Args a) {
    // A vector must not be given its own elements as an insert range, so the source is held in a
    // separate Value before the receiver is opened for writing. This matters when an array is
    // appended to itself.
    Value other = *a[1];
    ctx.check_array(carr(a[0]).size() + other.as_array().size());
    Array& x = arr(a[0]);
    x.insert(x.end(), other.as_array().begin(), other.as_array().end());
    return unit();
  }, true);
  add(r, "insert", {kArray, kInt, kAny}, [](CallContext& ctx, Args a) {
    ctx.check_array(carr(a[0]).size() + 1);
    // A position equal to the length is valid here and puts the new element at the end.
    std::size_t at = clamp_start(a[1]->as_int(), carr(a[0]).size());
    Array& x = arr(a[0]);
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), *a[2]);
    return unit();
  }, true);
  add(r, "pop", {kArray}, [](CallContext&, Args a) {
    // back() and front() are undefined on an empty vector, so pop and shift answer unit before
    // touching it.
    if (carr(a[0]).empty()) return unit();
    Array& x = arr(a[0]);
    Value v = std::move(x.back());
    x.pop_back();
    return v;
  }, true);
  add(r, "shift", {kArray}, [](CallContext&, Args a) {
    if (carr(a[0]).empty()) return unit();
    Array& x = arr(a[0]);
    Value v = std::move(x.front());
    // All remaining elements move down one place, so shift costs time in proportion to the length,
    // unlike pop.
    x.erase(x.begin());
    return v;
  }, true);
  add(r, "extract", {kArray, kInt}, [](CallContext&, Args a) {
    const Array& x = carr(a[0]);
    std::size_t from = clamp_start(a[1]->as_int(), x.size());
    return Value::array(Array(x.begin() + static_cast<std::ptrdiff_t>(from), x.end()));
  });
  add(r, "extract", {kArray, kInt, kInt}, [](CallContext&, Args a) {
    const Array& x = carr(a[0]);
    std::size_t from, n;
    span_of(a[1]->as_int(), a[2]->as_int(), x.size(), from, n);
    return Value::array(Array(x.begin() + static_cast<std::ptrdiff_t>(from),
                              x.begin() + static_cast<std::ptrdiff_t>(from + n)));
  });
  add(r, "extract", {kArray, kRange}, [](CallContext&, Args a) {
    const Array& x = carr(a[0]);
    std::size_t from, n;
    range_span(*a[1], x.size(), from, n);
    return Value::array(Array(x.begin() + static_cast<std::ptrdiff_t>(from),
                              x.begin() + static_cast<std::ptrdiff_t>(from + n)));
  });
  add(r, "remove", {kArray, kInt}, [](CallContext&, Args a) {
    std::size_t i;
    if (!normalize(a[1]->as_int(), carr(a[0]).size(), i)) return unit();
    Array& x = arr(a[0]);
    // The value is moved out before the erase, which destroys its slot.
    Value v = std::move(x[i]);
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  }, true);
  add(r, "reverse", {kArray}, [](CallContext&, Args a) {
    Array& x = arr(a[0]);
    std::reverse(x.begin(), x.end());
    return unit();
  }, true);
  add_prop(r, "len", kArray, [](CallContext&, Args a) {
    return integer(static_cast<INT>(carr(a[0]).size()));
  });
  add_prop(r, "is_empty", kArray, [](CallContext&, Args a) { return boolean(carr(a[0]).empty()); });
  add(r, "pad", {kArray, kInt, kAny}, [](CallContext& ctx, Args a) {
    INT target = a[1]->as_int();
    // Never shortens the array. A negative target also ends here, so the casts to an unsigned size
    // below only see positive numbers.
    if (target <= static_cast<INT>(carr(a[0]).size())) return unit();
    ctx.check_array(static_cast<std::size_t>(target));
    arr(a[0]).resize(static_cast<std::size_t>(target), *a[2]);
    return unit();
  }, true);
  add(r, "clear", {kArray}, [](CallContext&, Args a) {
    arr(a[0]).clear();
    return unit();
  }, true);
  add(r, "truncate", {kArray, kInt}, [](CallContext&, Args a) {
    INT n = a[1]->as_int();
    if (n < 0) n = 0;
    // Only a smaller size is applied, so truncate cannot grow the array. A negative n counts as 0
    // and empties it.
    if (static_cast<std::size_t>(n) < carr(a[0]).size()) arr(a[0]).resize(static_cast<std::size_t>(n));
    return unit();
  }, true);
  add(r, "chop", {kArray, kInt}, [](CallContext&, Args a) {
    INT n = a[1]->as_int();
    if (n < 0) n = 0;
    std::size_t len = carr(a[0]).size();
    if (static_cast<std::size_t>(n) < len) {
      Array& x = arr(a[0]);
      // Keeps the last n elements by erasing from the front: with 5 elements and n 2, the first 3
      // go.
      x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len - static_cast<std::size_t>(n)));
    }
    return unit();
  }, true);
  add(r, "split", {kArray, kInt}, [](CallContext&, Args a) {
    std::size_t at = clamp_start(a[1]->as_int(), carr(a[0]).size());
    Array& x = arr(a[0]);
    // The receiver keeps the elements before at, and the rest are returned as a new array.
    return Value::array(take_span(x, at, x.size() - at));
  }, true);
  add(r, "for_each", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value fn = *a[1];
    int arity = ctx.interp().arity_of(fn, ctx.frame());
    Array& x = arr(a[0]);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The stored element itself is passed as this, not a copy. The index is passed only when the
      // function has a parameter for it.
      if (arity >= 1)
        ctx.call_with_this(fn, x[i], {integer(static_cast<INT>(i))});
      else
        ctx.call_with_this(fn, x[i], {});
    }
    return unit();
  }, true);
  add(r, "drain", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value fn = *a[1];
    Array& x = arr(a[0]);
    // partition_out keeps what its test accepts, so the answer is negated. Draining [1, 2, 3, 4]
    // of values above 2 leaves [1, 2] and gives [3, 4].
    return Value::array(partition_out(x, [&](Value& e, INT i) { return !test(ctx, fn, e, i); }));
  }, true);
  add(r, "drain", {kArray, kInt, kInt}, [](CallContext&, Args a) {
    std::size_t from, n;
    span_of(a[1]->as_int(), a[2]->as_int(), carr(a[0]).size(), from, n);
    return Value::array(take_span(arr(a[0]), from, n));
  }, true);
  add(r, "drain", {kArray, kRange}, [](CallContext&, Args a) {
    std::size_t from, n;
    range_span(*a[1], carr(a[0]).size(), from, n);
    return Value::array(take_span(arr(a[0]), from, n));
  }, true);
  add(r, "retain", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value fn = *a[1];
    Array& x = arr(a[0]);
    // With the same test as drain the two results swap: values above 2 stay in [1, 2, 3, 4], and
    // [1, 2] is returned.
    return Value::array(partition_out(x, [&](Value& e, INT i) { return test(ctx, fn, e, i); }));
  }, true);
  add(r, "retain", {kArray, kInt, kInt}, [](CallContext&, Args a) {
    std::size_t from, n;
    span_of(a[1]->as_int(), a[2]->as_int(), carr(a[0]).size(), from, n);
    return Value::array(keep_span(arr(a[0]), from, n));
  }, true);
  add(r, "retain", {kArray, kRange}, [](CallContext&, Args a) {
    std::size_t from, n;
    range_span(*a[1], carr(a[0]).size(), from, n);
    return Value::array(keep_span(arr(a[0]), from, n));
  }, true);
  add(r, "splice", {kArray, kInt, kInt, kArray}, [](CallContext& ctx, Args a) {
    // Held apart from the receiver, because splice erases before it inserts and the new elements
    // must outlive that step.
    Value with = *a[3];
    std::size_t from, n;
    span_of(a[1]->as_int(), a[2]->as_int(), carr(a[0]).size(), from, n);
    splice(ctx, arr(a[0]), from, n, with.as_array());
    return unit();
  }, true);
  add(r, "splice", {kArray, kRange, kArray}, [](CallContext& ctx, Args a) {
    Value with = *a[2];
    std::size_t from, n;
    range_span(*a[1], carr(a[0]).size(), from, n);
    splice(ctx, arr(a[0]), from, n, with.as_array());
    return unit();
  }, true);
  add(r, "filter", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value keep = *a[0], fn = *a[1];
    Array out;
    const Array& x = keep.as_array();
    for (std::size_t i = 0; i < x.size(); ++i) {
      Value e = x[i];
      // The stored element is added, not e, so whatever the callback did to its copy does not
      // reach the result.
      if (test(ctx, fn, e, static_cast<INT>(i))) out.push_back(x[i]);
    }
    return Value::array(std::move(out));
  });
  add(r, "map", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value keep = *a[0], fn = *a[1];
    Array out;
    const Array& x = keep.as_array();
    out.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      Value e = x[i];
      out.push_back(ctx.call_with_element(fn, e, static_cast<INT>(i)));
    }
    return Value::array(std::move(out));
  });
  add(r, "contains", {kArray, kAny}, [](CallContext& ctx, Args a) {
    for (const Value& e : carr(a[0]))
      if (ctx.interp().values_equal(e, *a[1])) return boolean(true);
    return boolean(false);
  });
  // Predicate forms first: a function pointer searches by predicate.
  add(r, "index_of", {kArray, kFn}, [](CallContext& ctx, Args a) {
    return integer(find_index(ctx, a[0], *a[1], 0, true));
  });
  add(r, "index_of", {kArray, kFn, kInt}, [](CallContext& ctx, Args a) {
    return integer(find_index(ctx, a[0], *a[1], a[2]->as_int(), true));
  });
  // Reached when the second argument is not a function pointer; the search then compares values.
  add(r, "index_of", {kArray, kAny}, [](CallContext& ctx, Args a) {
    return integer(find_index(ctx, a[0], *a[1], 0, false));
  });
  add(r, "index_of", {kArray, kAny, kInt}, [](CallContext& ctx, Args a) {
    return integer(find_index(ctx, a[0], *a[1], a[2]->as_int(), false));
  });
  // Builds the callback for find and find_map, with and without a start position; the argument
  // count tells whether one was given. Both stop at the first hit and give unit when there is
  // none.
  auto find = [](bool map_result) {
    return [map_result](CallContext& ctx, Args a) -> Value {
      Value keep = *a[0], fn = *a[1];
      const Array& x = keep.as_array();
      std::size_t from = a.size() > 2 ? clamp_start(a[2]->as_int(), x.size()) : 0;
      for (std::size_t i = from; i < x.size(); ++i) {
        Value e = x[i];
        if (map_result) {
          Value v = ctx.call_with_element(fn, e, static_cast<INT>(i));
          // For find_map a unit result means no match, and the first other result is returned in
          // place of the element.
          if (!v.is_unit()) return v;
        } else if (test(ctx, fn, e, static_cast<INT>(i))) {
          return x[i];
        }
      }
      return Value();
    };
  };
  add(r, "find", {kArray, kFnOrName}, find(false));
  add(r, "find", {kArray, kFnOrName, kInt}, find(false));
  add(r, "find_map", {kArray, kFnOrName}, find(true));
  add(r, "find_map", {kArray, kFnOrName, kInt}, find(true));
  // Drops only repeats that stand next to each other, since each element is compared with the last
  // one kept: [1, 1, 2, 1] becomes [1, 2, 1].
  add(r, "dedup", {kArray}, [](CallContext& ctx, Args a) {
    Array& x = arr(a[0]);
    Array out;
    for (auto& e : x)
      if (out.empty() || !ctx.interp().values_equal(out.back(), e)) out.push_back(std::move(e));
    x = std::move(out);
    return unit();
  }, true);
  add(r, "dedup", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value fn = *a[1];
    Array& x = arr(a[0]);
    Array out;
    for (auto& e : x) {
      // The function gets the last kept element, not the direct neighbour. If it accepts
      // differences below 2, [1, 2, 3] becomes [1, 3]: 2 is dropped against 1, then 3 is compared
      // with 1 and kept.
      if (!out.empty() && truthy(ctx.call(fn, {out.back(), e}), ctx.position())) continue;
      out.push_back(std::move(e));
    }
    x = std::move(out);
    return unit();
  }, true);
  // Without a start value the fold begins with unit, not the first element, so fn must accept unit
  // on its first call.
  add(r, "reduce", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    return reduce(ctx, a[0], *a[1], Value(), false);
  });
  add(r, "reduce", {kArray, kFnOrName, kAny}, [](CallContext& ctx, Args a) {
    return reduce(ctx, a[0], *a[1], *a[2], false);
  });
  add(r, "reduce_rev", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    return reduce(ctx, a[0], *a[1], Value(), true);
  });
  add(r, "reduce_rev", {kArray, kFnOrName, kAny}, [](CallContext& ctx, Args a) {
    return reduce(ctx, a[0], *a[1], *a[2], true);
  });
  add(r, "zip", {kArray, kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value x = *a[0], y = *a[1], fn = *a[2];
    int arity = ctx.interp().arity_of(fn, ctx.frame());
    // Stops at the end of the shorter array: lengths 3 and 5 give 3 results, and the extra
    // elements are ignored.
    std::size_t n = std::min(x.as_array().size(), y.as_array().size());
    Array out;
    for (std::size_t i = 0; i < n; ++i) {
      if (arity >= 3)
        out.push_back(ctx.call(fn, {x.as_array()[i], y.as_array()[i], integer(static_cast<INT>(i))}));
      else
        out.push_back(ctx.call(fn, {x.as_array()[i], y.as_array()[i]}));
    }
    return Value::array(std::move(out));
  });
  // Stops at the first element that passes; an empty array gives false.
  add(r, "some", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value keep = *a[0], fn = *a[1];
    const Array& x = keep.as_array();
    for (std::size_t i = 0; i < x.size(); ++i) {
      Value e = x[i];
      if (test(ctx, fn, e, static_cast<INT>(i))) return boolean(true);
    }
    return boolean(false);
  });
  // Stops at the first element that fails; an empty array gives true.
  add(r, "all", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value keep = *a[0], fn = *a[1];
    const Array& x = keep.as_array();
    for (std::size_t i = 0; i < x.size(); ++i) {
      Value e = x[i];
      if (!test(ctx, fn, e, static_cast<INT>(i))) return boolean(false);
    }
    return boolean(true);
  });
  add(r, "sort", {kArray, kFnOrName}, [](CallContext& ctx, Args a) {
    Value fn = *a[1];
    Array work = carr(a[0]);  // sorted apart, so a failing comparison leaves the array whole
    std::stable_sort(work.begin(), work.end(), [&](const Value& x, const Value& y) {
      Value v = ctx.call(fn, {x, y});
      if (!v.is(Type::Int))
        throw Error(ErrorKind::MismatchType,
                    std::string("Data type incorrect: ") + v.type_name() + " (expecting i64)",
                    ctx.position());
      // A negative result puts x before y. Zero counts as equal, and the stable sort then keeps
      // the two in their old order.
      return v.as_int() < 0;
    });
    arr(a[0]) = std::move(work);
    return unit();
  }, true);
  add(r, "sort", {kArray}, [](CallContext&, Args a) {
    const Array& x = carr(a[0]);
    // Must come before x[0] is read for the type.
    if (x.empty()) return unit();
    Type t = x[0].type();
    bool ok = t == Type::Int || t == Type::Float || t == Type::String || t == Type::Char ||
              t == Type::Bool || t == Type::Unit;
    // Every element must have exactly the type of the first, so integers mixed with floats are
    // refused.
    for (const Value& e : x)
      if (e.type() != t) ok = false;
    if (!ok)
      fail(ErrorKind::MismatchType,
           "sort() needs an array of one comparable type (numbers, strings, characters or booleans)");
    // Opened for writing only after the type check, so a refused array is left unchanged.
    Array& w = arr(a[0]);
    std::stable_sort(w.begin(), w.end(), sortable_less);
    return unit();
  }, true);
}

}  // namespace rhai::detail
